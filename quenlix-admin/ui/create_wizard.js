// The create wizard: three form steps for a new instance, one for a clone, and the build view
// that follows a streamed create live or a stored build by polling. Also the network fields and
// address checks that the settings dialog shares. Server text always goes in as text.
(function () {
  'use strict';

  var i18n = window.quenlixI18n;
  var t = i18n.t;
  var tf = i18n.tf;
  var home = window.quenlixHome;

  var dom = window.quenlixDom;
  var $ = dom.$;
  var str = dom.str;
  var num = dom.num;
  var el = dom.el;
  var syncToggles = dom.syncToggles;

  // ---------------------------------------------------------------- address checks

  function isIPv4(text) {
    var parts = text.split('.');
    if (parts.length !== 4) return false;
    return parts.every(function (p) {
      return /^[0-9]{1,3}$/.test(p) && Number(p) <= 255;
    });
  }

  function isIPv6(text) {
    if (!text || /\s/.test(text) || text.indexOf('%') >= 0) return false;
    var doubles = text.split('::').length - 1;
    if (doubles > 1) return false;
    var groups = 0;
    var halves = doubles ? text.split('::') : [text];
    for (var h = 0; h < halves.length; h++) {
      if (halves[h] === '') continue;
      var parts = halves[h].split(':');
      for (var i = 0; i < parts.length; i++) {
        var last = h === halves.length - 1 && i === parts.length - 1;
        if (last && parts[i].indexOf('.') >= 0) {
          if (!isIPv4(parts[i])) return false;
          groups += 2;
        } else if (/^[0-9a-fA-F]{1,4}$/.test(parts[i])) {
          groups += 1;
        } else {
          return false;
        }
      }
    }
    return doubles ? groups < 8 : groups === 8;
  }

  function isIP(text) {
    return isIPv4(text) || isIPv6(text);
  }

  function isCIDR(text) {
    var parts = text.split('/');
    if (parts.length !== 2 || !/^[0-9]+$/.test(parts[1])) return false;
    var prefix = Number(parts[1]);
    if (isIPv4(parts[0])) return prefix <= 32;
    if (isIPv6(parts[0])) return prefix <= 128;
    return false;
  }

  // ---------------------------------------------------------------- network fields

  var MODES = [
    ['nat', 'Nat'],
    ['host', 'Host'],
    ['macvlan', 'Macvlan'],
    ['ipvlan', 'Ipvlan'],
  ];
  var MODE_NOTES = {
    host:
      'Host mode shares the platform host\u2019s network stack. Applications that install firewalld or change iptables can break the platform\u2019s networking. Nat is the default; macvlan or ipvlan give the instance its own address.',
    macvlan: 'Macvlan works only on wired interfaces and cannot reach the platform host.',
    ipvlan: 'Ipvlan should use a static IP: very few routers support ipvlan with DHCP.',
  };
  var PARENT_LABELS = {
    used_by_macvlan: 'Used by MacVLAN',
    used_by_ipvlan: 'Used by IPVLAN',
    wireless_macvlan_unsupported: 'Macvlan requires a wired NIC',
  };

  var parentItems = [];
  var parentsLoaded = null;

  // The parent interfaces, fetched once; a failed request leaves only "Auto".
  function loadParents() {
    if (parentsLoaded) return parentsLoaded;
    parentsLoaded = (async function () {
      try {
        var response = await window.quenlixFetch('/api/network/parents');
        if (!response.ok) return;
        var reply = await window.readJSONSafe(response);
        var seen = new Set();
        var items = reply && Array.isArray(reply.items) ? reply.items : [];
        items.forEach(function (item) {
          if (!item || typeof item !== 'object') return;
          var name = str(item.name).trim();
          if (!name || seen.has(name)) return;
          seen.add(name);
          parentItems.push({
            name: name,
            kind: str(item.kind).trim() || 'other',
            modes: Array.isArray(item.supported_modes) ? item.supported_modes.map(str) : [],
            blocked: item.blocked_reasons && typeof item.blocked_reasons === 'object' ? item.blocked_reasons : {},
            status: Array.isArray(item.status_reasons) ? item.status_reasons.map(str) : [],
          });
        });
      } catch (err) {
        // Only "Auto" then.
      }
    })();
    return parentsLoaded;
  }

  function blockedReason(item, mode) {
    var reason = str(item.blocked[mode]).trim();
    if (reason) return reason;
    if (mode === 'macvlan' && item.kind === 'wireless') return 'wireless_macvlan_unsupported';
    return '';
  }

  function parentLabel(item, mode) {
    var labels = [];
    var blocked = blockedReason(item, mode);
    Object.keys(PARENT_LABELS).forEach(function (key) {
      if (blocked === key || str(item.blocked[mode]) === key) labels.push(t(PARENT_LABELS[key]));
    });
    if (item.status.indexOf('no_carrier') >= 0) labels.push(t('No carrier'));
    var unique = labels.filter(function (l, i) {
      return labels.indexOf(l) === i;
    });
    return unique.length ? item.name + ' (' + unique.join(', ') + ')' : item.name;
  }

  function option(value, label) {
    var o = el('option', '', label);
    o.value = value;
    return o;
  }

  var networkSerial = 0;

  // The network fields under root: mode pills, IP mode, static address, gateway, DNS servers,
  // parent interface and the mode note. onChange runs after every change by the user.
  function createNetworkFields(root, onChange) {
    var id = 'net' + ++networkSerial;
    root.replaceChildren();
    var modeField = el('div', 'field');
    modeField.appendChild(el('span', 'field-label', t('Network mode')));
    var modeGroup = el('div', 'choice-group');
    modeGroup.setAttribute('data-select', id + '-mode');
    var modeSelect = el('select', 'qx-native-hidden');
    modeSelect.id = id + '-mode';
    modeSelect.name = 'network_mode';
    modeSelect.setAttribute('aria-label', t('Network mode'));
    MODES.forEach(function (m) {
      var b = el('button', 'btn choice', t(m[1]));
      b.type = 'button';
      b.setAttribute('data-value', m[0]);
      modeGroup.appendChild(b);
      modeSelect.appendChild(option(m[0], t(m[1])));
    });
    var modeNote = el('p', 'field-note mode-note');
    modeField.appendChild(modeGroup);
    modeField.appendChild(modeSelect);
    modeField.appendChild(modeNote);

    var ipModeField = el('div', 'field');
    ipModeField.appendChild(el('span', 'field-label', t('IP mode')));
    var ipGroup = el('div', 'choice-group');
    ipGroup.setAttribute('data-select', id + '-ipmode');
    var ipSelect = el('select', 'qx-native-hidden');
    ipSelect.id = id + '-ipmode';
    ipSelect.name = 'ip_mode';
    ipSelect.setAttribute('aria-label', t('IP mode'));
    [['dhcp', 'DHCP'], ['static', 'Static']].forEach(function (m) {
      var b = el('button', 'btn choice', t(m[1]));
      b.type = 'button';
      b.setAttribute('data-value', m[0]);
      ipGroup.appendChild(b);
      ipSelect.appendChild(option(m[0], t(m[1])));
    });
    ipModeField.appendChild(ipGroup);
    ipModeField.appendChild(ipSelect);

    function textField(label, name, placeholder) {
      var field = el('div', 'field');
      var input = el('input', 'text-field');
      input.type = 'text';
      input.name = name;
      input.id = id + '-' + name;
      input.spellcheck = false;
      input.autocapitalize = 'off';
      input.placeholder = placeholder;
      var l = el('label', 'field-label', t(label));
      l.htmlFor = input.id;
      field.appendChild(l);
      field.appendChild(input);
      return { field: field, input: input };
    }
    var ip = textField('Static IP', 'network_ip', '192.168.1.50/24');
    var gateway = textField('Gateway', 'network_gateway', '192.168.1.1');
    var dns = textField('DNS Servers', 'network_dns', '1.1.1.1, 8.8.8.8');

    var parentField = el('div', 'field');
    var parentSelect = el('select');
    parentSelect.name = 'network_parent';
    parentSelect.id = id + '-parent';
    var parentLabelNode = el('label', 'field-label', t('Parent interface'));
    parentLabelNode.htmlFor = parentSelect.id;
    parentField.appendChild(parentLabelNode);
    parentField.appendChild(parentSelect);

    [modeField, ipModeField, ip.field, gateway.field, dns.field, parentField].forEach(function (n) {
      root.appendChild(n);
    });
    window.quenlixEnhanceControls(root);

    var state = { ipModePicked: false, disabled: false };

    function defaultIPMode(mode) {
      return mode === 'ipvlan' ? 'static' : 'dhcp';
    }

    function fillParents(keep) {
      var mode = modeSelect.value;
      var current = keep === undefined ? parentSelect.value : keep;
      var options = [option('', t('Auto'))];
      var listed = false;
      parentItems.forEach(function (item) {
        if (item.modes.indexOf(mode) < 0) return;
        var o = option(item.name, parentLabel(item, mode));
        o.disabled = !!blockedReason(item, mode);
        if (item.name === current) listed = true;
        options.push(o);
      });
      if (current && !listed) options.splice(1, 0, option(current, current));
      parentSelect.replaceChildren.apply(parentSelect, options);
      parentSelect.value = current;
    }

    function sync() {
      var mode = modeSelect.value;
      var own = mode === 'macvlan' || mode === 'ipvlan';
      if (mode === 'nat') ipSelect.value = 'dhcp';
      var isStatic = own && ipSelect.value === 'static';
      ipModeField.hidden = !own;
      ip.field.hidden = gateway.field.hidden = dns.field.hidden = !isStatic;
      parentField.hidden = !own;
      modeNote.textContent = MODE_NOTES[mode] ? t(MODE_NOTES[mode]) : '';
      modeNote.hidden = !MODE_NOTES[mode];
      modeSelect.disabled = ipSelect.disabled = parentSelect.disabled = state.disabled;
    }

    // Changes by the page carry qxInternal; the others are the user's.
    modeSelect.addEventListener('change', function (ev) {
      if (ev.qxInternal) return;
      var mode = modeSelect.value;
      if (mode === 'nat') {
        ip.input.value = gateway.input.value = dns.input.value = '';
        fillParents('');
      } else {
        if (!state.ipModePicked) ipSelect.value = defaultIPMode(mode);
        fillParents();
      }
      dispatchSelect(ipSelect);
      sync();
      if (onChange) onChange('mode');
    });
    ipSelect.addEventListener('change', function (ev) {
      if (ev.qxInternal) return;
      state.ipModePicked = true;
      if (ipSelect.value !== 'static') ip.input.value = gateway.input.value = dns.input.value = '';
      sync();
      if (onChange) onChange('ipmode');
    });
    parentSelect.addEventListener('change', function () {
      if (onChange) onChange('parent');
    });

    // Lets the pills follow a value set by the page without counting it as the user's pick.
    function dispatchSelect(select) {
      var ev = new Event('change', { bubbles: true });
      ev.qxInternal = true;
      select.dispatchEvent(ev);
    }

    loadParents().then(function () {
      fillParents();
    });

    return {
      // values: {mode, ipMode (or ''), ip, gateway, dns, parent}
      set: function (values) {
        state.ipModePicked = false;
        modeSelect.value = values.mode || 'nat';
        var mode = modeSelect.value;
        ipSelect.value = mode === 'nat' ? 'dhcp' : values.ipMode || defaultIPMode(mode);
        ip.input.value = str(values.ip);
        gateway.input.value = str(values.gateway);
        dns.input.value = str(values.dns);
        fillParents(str(values.parent));
        dispatchSelect(modeSelect);
        dispatchSelect(ipSelect);
        sync();
      },
      setDisabled: function (disabled) {
        state.disabled = !!disabled;
        sync();
        dispatchSelect(modeSelect);
      },
      mode: function () {
        return modeSelect.value;
      },
      values: function () {
        var mode = modeSelect.value;
        if (mode === 'nat') return { network_mode: mode, network_ip: '', network_gateway: '', network_dns: '', network_parent: '' };
        var own = mode === 'macvlan' || mode === 'ipvlan';
        var isStatic = own && ipSelect.value === 'static';
        return {
          network_mode: mode,
          network_ip: isStatic ? ip.input.value.trim() : '',
          network_gateway: isStatic ? gateway.input.value.trim() : '',
          network_dns: isStatic ? dns.input.value.trim() : '',
          network_parent: own ? parentSelect.value.trim() : '',
        };
      },
      // The address checks for macvlan and ipvlan with a static IP: '' or the message,
      // with the offending field focused.
      check: function () {
        var mode = modeSelect.value;
        if ((mode !== 'macvlan' && mode !== 'ipvlan') || ipSelect.value !== 'static') return '';
        var ipText = ip.input.value.trim();
        if (ipText && !isCIDR(ipText)) {
          ip.input.focus();
          return 'Enter a valid IPv4 or IPv6 CIDR for Static IP.';
        }
        var gw = gateway.input.value.trim();
        if (gw && !isIP(gw)) {
          gateway.input.focus();
          return 'Enter a valid IPv4 or IPv6 address for Gateway.';
        }
        var entries = dns.input.value.split(/[\s,]+/).filter(Boolean);
        if (!entries.every(isIP)) {
          dns.input.focus();
          return 'Enter valid IPv4 or IPv6 addresses for DNS Servers.';
        }
        return '';
      },
    };
  }

  // ---------------------------------------------------------------- server checks

  var NAME_RE = /^[a-z0-9][a-z0-9-]{0,62}$/;

  // {ok, text, style}: the note of a name check; stale answers come back as null.
  async function checkName(name, isCurrent) {
    if (!name) return { ok: false, text: '', style: '' };
    if (!NAME_RE.test(name)) return { ok: false, text: 'Name must use lowercase letters, numbers, or hyphen', style: 'warn' };
    var message;
    try {
      var response = await home.postJSON('/api/check-name', { name: name });
      if (!isCurrent()) return null;
      if (response.ok) {
        var reply = (await window.readJSONSafe(response)) || {};
        if (!isCurrent()) return null;
        if (reply.available === true) return { ok: true, text: 'Name is available', style: 'ok' };
        message = str(reply.message).trim() || 'name check failed (' + response.status + ')';
      } else {
        message = str(await window.readError(response)).trim() || 'name check failed (' + response.status + ')';
      }
    } catch (err) {
      message = 'name check failed';
    }
    if (!isCurrent()) return null;
    var text = message === 'name check failed' ? t('Name check failed') : t('Name check: ' + message);
    return { ok: false, text: text, style: 'warn' };
  }

  // {available, message} of POST /api/check-port; a port outside 0..65535 is answered here.
  async function checkPort(port, kind, name) {
    if (port < 0 || port > 65535) return { available: false, message: 'invalid port' };
    try {
      var response = await home.postJSON('/api/check-port', { port: port, kind: kind, name: name });
      if (!response.ok) return { available: false, message: str(await window.readError(response)).trim() };
      var reply = (await window.readJSONSafe(response)) || {};
      return { available: reply.available === true, message: str(reply.message).trim() };
    } catch (err) {
      return { available: false, message: '' };
    }
  }

  // ---------------------------------------------------------------- wizard state

  var IMAGES = ['library/archlinux:latest', 'library/debian:bookworm', 'library/debian:bullseye', 'library/debian:stable', 'library/debian:testing'];
  var REGISTRIES = [
    ['registry.qorapp.local', 'Platform registry'],
    ['docker.m.daocloud.io', 'Docker Hub mirror'],
    ['registry-1.docker.io', 'Docker Hub'],
  ];
  var PACKAGES = ['package_base', 'package_golang', 'package_npm', 'package_cli', 'package_pelgrin', 'package_yay', 'package_codex', 'package_claude', 'package_kde', 'package_xfce'];
  var SEARCH_FIRST = 2022;
  var SEARCH_LAST = 3022;
  // The port search asks a few ports at a time and gives up after a bounded number of them.
  var SEARCH_PARALLEL = 4;
  var SEARCH_LIMIT = 128;
  var POLL_MS = 1000;
  var RESULT_MARK = '__QUENLIX_RESULT__:';

  var W = {
    flow: 'new',
    source: '',
    step: 1,
    outcome: 'idle',
    busy: false,
    sshTouched: false,
    sshOk: false,
    cloneNeedsPort: false,
    clonePortOk: false,
    nameOk: false,
    cloneNameOk: false,
    nameToken: 0,
    cloneNameToken: 0,
    portToken: 0,
    clonePortToken: 0,
    buffer: '',
    session: null,
    followed: '',
    pollTimer: 0,
    pollToken: 0,
    percent: 0,
    hint: '',
    error: '',
    streamError: '',
    open: false,
  };

  var form = $('create-form');
  var N = {
    root: $('create-modal'),
    card: document.querySelector('#create-modal .modal-card'),
    backdrop: document.querySelector('#create-modal .modal-backdrop'),
    close: $('wizard-close'),
    marks: $('wizard-marks'),
    notice: $('wizard-notice'),
    title: $('wizard-title'),
    body: $('wizard-body'),
    build: $('wizard-build'),
    success: $('wizard-success'),
    hint: $('build-hint'),
    percent: $('build-percent'),
    bar: $('build-bar'),
    log: $('build-log'),
    del: $('wizard-delete'),
    back: $('wizard-back'),
    next: $('wizard-next'),
    create: $('wizard-create'),
    done: $('wizard-done'),
    sshNote: $('ssh-port-note'),
    nameNote: $('name-note'),
    cloneSource: $('clone-source'),
    cloneNameNote: $('clone-name-note'),
    clonePortNote: $('clone-port-note'),
  };

  function field(name) {
    return form.elements.namedItem(name);
  }

  var registrySelect = field('registry');
  REGISTRIES.forEach(function (r) {
    registrySelect.appendChild(option(r[0], t(r[1]) + ' (' + r[0] + ')'));
  });
  registrySelect.appendChild(option('custom', t('Custom')));

  var network = createNetworkFields(form.querySelector('[data-network-root]'), function () {
    clearNotice();
    syncForm();
  });
  window.quenlixEnhanceControls(form);

  function setNote(node, text, style) {
    node.textContent = text || '';
    node.classList.toggle('is-ok', style === 'ok');
    node.classList.toggle('is-warning', style === 'warn');
  }

  function showWhen(key, visible) {
    form.querySelectorAll('[data-when="' + key + '"]').forEach(function (n) {
      n.hidden = !visible;
    });
  }

  // ---------------------------------------------------------------- notices

  function notice(message) {
    var text = t(str(message));
    if (!W.open) {
      window.showToast(message);
      return;
    }
    N.notice.textContent = text;
    N.notice.hidden = !text;
  }

  function clearNotice() {
    N.notice.textContent = '';
    N.notice.hidden = true;
  }

  // ---------------------------------------------------------------- form rules

  function normalisedImage(text) {
    var name = text.trim();
    if (name && name.indexOf('/') < 0) name = 'library/' + name;
    return name;
  }

  function imageText() {
    var choice = field('image').value;
    return choice === 'custom' ? field('image_custom').value.trim() : choice;
  }

  // {distro, version} derived from an image name.
  function deriveDistro(text) {
    var image = text.trim();
    var m = /^(?:library\/)?debian:(.+)$/.exec(image);
    if (m) return { distro: 'debian', version: m[1] };
    if (image === 'library/debian' || image === 'debian') return { distro: 'debian', version: 'bookworm' };
    if (image === 'archlinux' || image.indexOf('archlinux:') === 0 || image.indexOf('library/archlinux') === 0) {
      return { distro: 'archlinux', version: '' };
    }
    return { distro: '', version: '' };
  }

  function sshPortShown() {
    return field('enable_ssh').checked && network.mode() === 'host';
  }

  function syncForm() {
    field('image_custom').hidden = field('image').value !== 'custom';
    field('registry_custom').hidden = field('registry').value !== 'custom';
    var image = normalisedImage(imageText());
    var listed = IMAGES.indexOf(image) >= 0;
    var distro = deriveDistro(image).distro;
    $('package-panel').hidden = !listed;
    PACKAGES.forEach(function (key) {
      var input = field(key);
      var allowed = listed && (key !== 'package_yay' || distro === 'archlinux');
      if (!allowed) input.checked = false;
      input.disabled = !allowed;
      var label = input.closest('label');
      if (label && key === 'package_yay') label.hidden = distro !== 'archlinux';
    });
    showWhen('mirror_packages', field('mirror_packages').checked);
    var desktop = field('package_kde').checked || field('package_xfce').checked;
    if (desktop) field('mount_dev').checked = true;
    field('mount_dev').disabled = desktop;
    if (!field('mount_dev').checked) field('allow_disk_device').checked = false;
    if (!field('mount_document').checked) field('mount_document_readonly').checked = false;
    showWhen('allow_disk_device', field('mount_dev').checked);
    showWhen('mount_document_readonly', field('mount_document').checked);
    var portShown = sshPortShown();
    showWhen('ssh_port', portShown);
    if (!portShown) {
      W.portToken++;
      W.searching = false;
      W.sshTouched = false;
      W.sshOk = false;
      setNote(N.sshNote, '');
      if (field('enable_ssh').checked && network.mode() !== 'host') field('ssh_port').value = '22';
    } else if (!W.sshTouched && !W.searching && !W.sshOk) {
      searchPort();
    }
    showWhen('clone_port', W.cloneNeedsPort);
    syncToggles(form);
    renderButtons();
  }

  // The first free port from 2022 on: a few requests at a time, in port order, at most
  // SEARCH_LIMIT ports; a typed port, SSH off or a newer search stops it.
  async function searchPort() {
    var token = ++W.portToken;
    W.searching = true;
    W.sshOk = false;
    field('ssh_port').value = '';
    setNote(N.sshNote, t('Searching for available port...'));
    renderButtons();
    var last = Math.min(SEARCH_LAST, SEARCH_FIRST + SEARCH_LIMIT - 1);
    var found = 0;
    try {
      for (var base = SEARCH_FIRST; base <= last && !found; base += SEARCH_PARALLEL) {
        var batch = [];
        for (var p = base; p < base + SEARCH_PARALLEL && p <= last; p++) batch.push(p);
        var answers = await Promise.all(
          batch.map(function (port) {
            return checkPort(port, 'ssh_service', '');
          }),
        );
        if (token !== W.portToken) return;
        for (var i = 0; i < answers.length; i++) {
          if (answers[i].available) {
            found = batch[i];
            break;
          }
        }
      }
    } finally {
      if (token === W.portToken) W.searching = false;
    }
    if (token !== W.portToken) return;
    if (found) {
      field('ssh_port').value = String(found);
      W.sshOk = true;
      setNote(N.sshNote, t('Port is available'), 'ok');
    } else {
      setNote(N.sshNote, 'No available port between ' + SEARCH_FIRST + ' and ' + last, 'warn');
    }
    renderButtons();
  }

  // Checks a typed port; sets okKey of W and the note. Returns the outcome (null when stale).
  async function checkTypedPort(input, note, tokenKey, okKey, name) {
    var token = ++W[tokenKey];
    W[okKey] = false;
    renderButtons();
    var text = input.value.trim();
    var port = text === '' ? NaN : Number(text);
    if (!isFinite(port) || port === 0 || Math.floor(port) !== port) {
      setNote(note, t('Invalid port'), 'warn');
      return { available: false, message: 'Invalid port' };
    }
    setNote(note, t('Checking port...'));
    var answer = await checkPort(port, 'ssh_service', name);
    if (token !== W[tokenKey]) return null;
    W[okKey] = answer.available;
    if (answer.available) setNote(note, t('Port is available'), 'ok');
    else setNote(note, answer.message ? t('Port check: ') + t(answer.message) : t('Port check failed'), 'warn');
    renderButtons();
    return answer;
  }

  async function runNameCheck(input, note, tokenKey, okKey) {
    var token = ++W[tokenKey];
    W[okKey] = false;
    var name = input.value.trim();
    if (name && NAME_RE.test(name)) setNote(note, t('Checking name...'));
    var result = await checkName(name, function () {
      return token === W[tokenKey];
    });
    if (!result) return null;
    W[okKey] = result.ok;
    setNote(note, t(result.text), result.style);
    renderButtons();
    return result;
  }

  // ---------------------------------------------------------------- defaults

  function browserLocale() {
    var lang = str(window.navigator.language).toLowerCase();
    if (lang.indexOf('zh-cn') === 0 || lang.indexOf('zh-hans') === 0 || lang === 'zh') return 'zh_CN.UTF-8';
    if (lang.indexOf('zh-tw') === 0 || lang.indexOf('zh-hant') === 0) return 'zh_TW.UTF-8';
    var short = { ja: 'ja_JP.UTF-8', ko: 'ko_KR.UTF-8', fr: 'fr_FR.UTF-8', de: 'de_DE.UTF-8', es: 'es_ES.UTF-8' };
    var head = lang.split('-')[0];
    return short[head] || 'en_US.UTF-8';
  }

  function setSelect(name, value) {
    var select = field(name);
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function resetForm() {
    form.reset();
    setSelect('image', IMAGES[0]);
    setSelect('registry', REGISTRIES[0][0]);
    setSelect('package_mirror', 'ustc');
    setSelect('locale', browserLocale());
    ['mirror_npm', 'mirror_golang', 'mirror_packages', 'enable_ssh'].forEach(function (key) {
      field(key).checked = true;
    });
    field('username').value = home.defaultAccountName || 'admin';
    network.set({ mode: 'nat' });
    W.sshTouched = false;
    W.sshOk = false;
    W.searching = false;
    W.portToken++;
    W.nameToken++;
    W.cloneNameToken++;
    W.clonePortToken++;
    W.nameOk = false;
    W.cloneNameOk = false;
    W.clonePortOk = false;
    W.cloneNeedsPort = false;
    [N.sshNote, N.nameNote, N.cloneNameNote, N.clonePortNote].forEach(function (n) {
      setNote(n, '');
    });
    clearNotice();
    W.error = '';
    W.buffer = '';
    logView.reset('');
    W.percent = 0;
    W.hint = '';
  }

  // ---------------------------------------------------------------- build log

  // The log box: text in blocks of about BLOCK characters that end at a line end, so an
  // appended chunk lays out only the last block, however long the log grows.
  var BLOCK = 32768;
  var logView = (function () {
    var blocks = [];
    var shown = '';
    var pending = '';
    var frame = 0;

    function newBlock() {
      var node = el('div', 'log-block');
      var text = document.createTextNode('');
      node.appendChild(text);
      N.log.appendChild(node);
      var block = { node: node, text: text, len: 0 };
      blocks.push(block);
      return block;
    }

    function put(data) {
      var cur = blocks.length && !blocks[blocks.length - 1].closed ? blocks[blocks.length - 1] : newBlock();
      var rest = data;
      while (rest.length) {
        var room = BLOCK - cur.len;
        if (rest.length <= room) {
          cur.text.appendData(rest);
          cur.len += rest.length;
          return;
        }
        var cut = rest.indexOf('\n', Math.max(0, room - 1));
        if (cut < 0) {
          cur.text.appendData(rest);
          cur.len += rest.length;
          return;
        }
        cur.text.appendData(rest.slice(0, cut + 1));
        cur.len += cut + 1;
        cur.closed = true;
        rest = rest.slice(cut + 1);
        if (rest.length) cur = newBlock();
      }
    }

    // Appends what arrived since the last frame and keeps the box scrolled to its end.
    function flush() {
      frame = 0;
      if (!pending) return;
      var data = pending;
      pending = '';
      put(data);
      N.log.scrollTop = N.log.scrollHeight;
    }

    function schedule() {
      if (!frame) frame = window.requestAnimationFrame(flush);
    }

    return {
      text: function () {
        return shown;
      },
      append: function (data) {
        if (!data) return;
        shown += data;
        pending += data;
        schedule();
      },
      reset: function (data) {
        if (frame) window.cancelAnimationFrame(frame);
        frame = 0;
        pending = '';
        blocks = [];
        shown = '';
        N.log.replaceChildren();
        this.append(data);
      },
      // Shows target, appending when what is shown is its beginning.
      show: function (target) {
        if (target === shown) return;
        if (target.length > shown.length && target.slice(0, shown.length) === shown) {
          this.append(target.slice(shown.length));
        } else if (target.length < shown.length && shown.slice(0, target.length) === target && !pending) {
          this.truncate(target.length);
        } else {
          this.reset(target);
        }
      },
      truncate: function (length) {
        flush();
        var extra = shown.length - length;
        while (extra > 0 && blocks.length) {
          var last = blocks[blocks.length - 1];
          if (last.len <= extra) {
            extra -= last.len;
            last.node.remove();
            blocks.pop();
          } else {
            last.text.deleteData(last.len - extra, extra);
            last.len -= extra;
            last.closed = false;
            extra = 0;
          }
        }
        if (blocks.length) blocks[blocks.length - 1].closed = false;
        shown = shown.slice(0, length);
      },
    };
  })();

  // The log up to the result line, without trailing white space. A relayed stream may carry an
  // earlier result line too (the core's, before the service's own): no result line is shown.
  function visibleLog(text) {
    var at = text.lastIndexOf(RESULT_MARK);
    var head = at >= 0 ? text.slice(0, at) : text;
    if (head.indexOf(RESULT_MARK) >= 0) {
      head = head
        .split('\n')
        .filter(function (line) {
          return line.indexOf(RESULT_MARK) !== 0;
        })
        .join('\n');
    }
    return head.replace(/\s+$/, '');
  }

  // ---------------------------------------------------------------- rendering

  function marks() {
    return W.flow === 'clone' ? ['Clone', 'Build'] : ['Base', 'Network', 'Identity', 'Build'];
  }

  function markIndex() {
    var all = marks();
    if (W.step === 5) return all.length - 1;
    return W.step - 1;
  }

  function titleText() {
    if (W.step === 5) {
      if (W.outcome === 'success') return 'Build Complete';
      if (W.outcome === 'failed') return 'Build Failed';
      return 'Building...';
    }
    if (W.flow === 'clone') return 'Clone Quenlix container';
    return ['Welcome to VAXO Quenlix Installer!', 'Network and Filesystem', 'Account Settings'][W.step - 1];
  }

  function render() {
    var current = markIndex();
    N.marks.replaceChildren.apply(
      N.marks,
      marks().map(function (label, i) {
        var li = el('li', 'wizard-mark' + (i === current ? ' is-current' : i < current ? ' is-done' : ''), t(label));
        if (i === current) li.setAttribute('aria-current', 'step');
        return li;
      }),
    );
    N.title.textContent = t(titleText());
    form.hidden = W.step === 5;
    form.querySelectorAll('.wizard-step').forEach(function (section) {
      section.hidden = !(section.getAttribute('data-flow') === W.flow && Number(section.getAttribute('data-step')) === W.step);
    });
    N.build.hidden = W.step !== 5 || W.outcome === 'success';
    N.success.hidden = W.step !== 5 || W.outcome !== 'success';
    renderProgress();
    renderButtons();
  }

  function renderProgress() {
    var percent = Math.max(0, Math.min(100, num(W.percent)));
    N.bar.style.width = percent + '%';
    N.percent.textContent = Math.round(percent) + '%';
    N.hint.textContent = t(W.hint || (W.outcome === 'failed' ? 'Build failed' : 'Building...'));
    N.build.classList.toggle('is-failed', W.outcome === 'failed');
  }

  function renderButtons() {
    var step = W.step;
    var clone = W.flow === 'clone';
    N.back.hidden = !(step === 2 || step === 3);
    N.next.hidden = !(!clone && (step === 1 || step === 2));
    N.create.hidden = !((!clone && step === 3) || (clone && step === 1));
    if (!clone) {
      N.create.disabled = W.busy || (sshPortShown() && !W.sshOk);
    } else {
      N.create.disabled = W.busy || !W.source || (W.cloneNeedsPort && !W.clonePortOk);
    }
    N.del.hidden = step !== 5 || W.outcome === 'success';
    N.del.disabled = W.busy || !(W.session && W.session.name);
    var doneShown = step === 5 && W.outcome !== 'failed';
    N.done.hidden = !doneShown;
    if (W.outcome === 'success') {
      N.done.textContent = t('Got it');
      N.done.disabled = false;
    } else {
      N.done.textContent = t(clone ? 'Cloning...' : 'Building...');
      N.done.disabled = true;
    }
  }

  // ---------------------------------------------------------------- opening and closing

  function isOpen() {
    return !N.root.hidden;
  }

  function showDialog() {
    var wasOpen = isOpen();
    N.root.hidden = false;
    W.open = true;
    if (!wasOpen) home.noteOverlayOpened('create', { step: W.step, flow: W.flow });
    window.syncQuenlixOverlayEnvironment();
  }

  function hideDialog() {
    stopPolling();
    N.root.hidden = true;
    W.open = false;
    clearNotice();
    if (W.outcome === 'success') {
      W.outcome = 'idle';
      W.session = null;
    }
    window.syncQuenlixOverlayEnvironment();
  }

  function closeModal() {
    if (!isOpen()) return;
    if (W.step === 5 && W.outcome === 'success') return;
    if (!home.closeOverlayThroughHistory('create', 'close')) hideDialog();
  }

  function finishSuccess() {
    if (!home.closeOverlayThroughHistory('create', 'close')) hideDialog();
  }

  // The running build to show instead of a new form: the local one, else a listed one.
  function runningBuild() {
    var local = home.localBuild();
    if (local && local.status === 'building' && local.build_active !== false && local.active !== false) return local.name;
    var rows = home.rows() || [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      // A row fetched while this page's own build ran is older than the page's session.
      if (local && row && local.name === row.name) continue;
      if (row && row.status === 'building' && row.build_active !== false) return str(row.name);
    }
    return '';
  }

  function openModal() {
    var running = runningBuild();
    if (running) {
      openBuildProgress(running);
      return;
    }
    stopPolling();
    W.flow = 'new';
    W.source = '';
    W.step = 1;
    W.outcome = 'idle';
    W.session = null;
    resetForm();
    syncForm();
    render();
    showDialog();
    field('image').focus();
  }

  function openCloneModal(name) {
    var running = runningBuild();
    if (running) {
      openBuildProgress(running);
      return;
    }
    var source = home.storedRow(name);
    if (!source) {
      window.showToast('Clone source not found');
      return;
    }
    if (source.status !== 'stopped') {
      window.showToast('Clone source must be stopped');
      return;
    }
    stopPolling();
    W.flow = 'clone';
    W.source = str(source.name);
    W.step = 1;
    W.outcome = 'idle';
    W.session = null;
    resetForm();
    N.cloneSource.textContent = W.source;
    var mode = str(source.network_mode) || 'host';
    W.cloneNeedsPort = source.enable_ssh !== false && mode === 'host';
    if (W.cloneNeedsPort) {
      var base = num(source.ssh_service_port) > 0 ? num(source.ssh_service_port) : num(source.ssh_port);
      field('clone_port').value = String(base > 0 ? Math.min(65535, base + 1) : 2022);
      checkTypedPort(field('clone_port'), N.clonePortNote, 'clonePortToken', 'clonePortOk', '');
    }
    syncForm();
    render();
    showDialog();
    field('clone_name').focus();
  }

  // ---------------------------------------------------------------- steps

  async function next() {
    clearNotice();
    if (W.step === 1) {
      if (!imageText()) {
        notice('Image name is required');
        (field('image').value === 'custom' ? field('image_custom') : field('image')).focus();
        return;
      }
      W.step = 2;
      render();
      syncForm();
      noteStep();
      return;
    }
    if (W.step === 2) {
      var problem = network.check();
      if (problem) {
        notice(problem);
        return;
      }
      if (sshPortShown()) {
        var answer = W.sshOk
          ? { available: true }
          : await checkTypedPort(field('ssh_port'), N.sshNote, 'portToken', 'sshOk', '');
        if (!answer || !answer.available) {
          notice((answer && answer.message) || 'Port is not available');
          return;
        }
      }
      W.step = 3;
      render();
      noteStep();
      field('name').focus();
    }
  }

  function back() {
    clearNotice();
    if (W.step === 2 || W.step === 3) {
      W.step--;
      render();
      noteStep();
    }
  }

  // The wizard's history entry names the step shown (replaced, not added).
  function noteStep() {
    if (isOpen()) home.noteOverlayOpened('create', { step: W.step, flow: W.flow });
  }

  function checkbox(name) {
    return !!field(name).checked;
  }

  async function createNew() {
    clearNotice();
    var name = field('name').value.trim();
    if (!name) {
      notice('OS name is required');
      field('name').focus();
      return;
    }
    var result = W.nameOk ? { ok: true } : await runNameCheck(field('name'), N.nameNote, 'nameToken', 'nameOk');
    if (!result || !result.ok) {
      if (result && result.text) notice(result.text);
      field('name').focus();
      return;
    }
    var image = normalisedImage(imageText());
    if (!image) {
      notice('Image name is required');
      return;
    }
    var problem = network.check();
    if (problem) {
      notice(problem);
      return;
    }
    var password = field('password').value;
    if (!password.trim()) {
      notice('Password is required');
      field('password').focus();
      return;
    }
    var ssh = checkbox('enable_ssh');
    var mode = network.mode();
    var port = 0;
    if (ssh && mode === 'host') {
      port = Number(field('ssh_port').value.trim());
      if (!isFinite(port) || Math.floor(port) !== port || port < 1 || port > 65535) {
        notice('Invalid SSH port');
        return;
      }
      if (!W.sshOk) {
        notice('Port is not available');
        return;
      }
    } else if (ssh) {
      port = 22;
    }
    var derived = deriveDistro(image);
    var registry = field('registry').value === 'custom' ? field('registry_custom').value.trim() : field('registry').value;
    var net = network.values();
    var payload = {
      name: name,
      image_name: image,
      distro: derived.distro,
      debian_version: derived.version,
      image_registry: registry,
      package_mirror: field('package_mirror').value,
      locale: field('locale').value,
      username: field('username').value.trim(),
      password: password,
      network_mode: net.network_mode,
      network_ip: net.network_ip,
      network_gateway: net.network_gateway,
      network_dns: net.network_dns,
      network_parent: net.network_parent,
      enable_ssh: ssh,
      ssh_port: port,
      mount_dev: checkbox('mount_dev'),
      allow_disk_device: checkbox('mount_dev') && checkbox('allow_disk_device'),
      mount_document: checkbox('mount_document'),
      mount_document_readonly: checkbox('mount_document') && checkbox('mount_document_readonly'),
      mirror_npm: checkbox('mirror_npm'),
      mirror_golang: checkbox('mirror_golang'),
      mirror_packages: checkbox('mirror_packages'),
    };
    PACKAGES.forEach(function (key) {
      payload[key] = checkbox(key);
    });
    payload.auto_start = checkbox('auto_start');
    submit(payload, 'Building...', null);
  }

  async function createClone() {
    clearNotice();
    var name = field('clone_name').value.trim();
    if (!name) {
      notice('OS name is required');
      field('clone_name').focus();
      return;
    }
    var result = W.cloneNameOk
      ? { ok: true }
      : await runNameCheck(field('clone_name'), N.cloneNameNote, 'cloneNameToken', 'cloneNameOk');
    if (!result || !result.ok) {
      if (result && result.text) notice(result.text);
      return;
    }
    if (!W.source) {
      notice('Clone source is required');
      return;
    }
    var port = 0;
    if (W.cloneNeedsPort) {
      var text = field('clone_port').value.trim();
      if (!text) {
        notice('SSH port is required');
        return;
      }
      if (!W.clonePortOk) {
        var answer = await checkTypedPort(field('clone_port'), N.clonePortNote, 'clonePortToken', 'clonePortOk', '');
        if (!answer || !answer.available) {
          notice((answer && answer.message) || 'Port is not available');
          return;
        }
      }
      port = Number(text);
    }
    submit({ name: name, clone_from: W.source, ssh_port: port }, 'Cloning...', home.storedRow(W.source));
  }

  // ---------------------------------------------------------------- the create stream

  function localSession(payload, label, source) {
    var session = {};
    if (source) {
      Object.keys(source).forEach(function (key) {
        session[key] = source[key];
      });
    }
    Object.keys(payload).forEach(function (key) {
      if (key !== 'password') session[key] = payload[key];
    });
    session.name = payload.name;
    session.status = 'building';
    session.build_progress = 0;
    session.build_hint = label;
    session.build_mode = source ? 'clone' : 'new';
    session.build_source = source ? str(source.name) : '';
    session.build_active = true;
    session.active = true;
    session.owner_is_current_app = true;
    session.auto_start = payload.auto_start === true;
    ['cpu_usage_usec', 'memory_bytes', 'io_read_bytes', 'io_write_bytes', 'uptime_sec', 'pid'].forEach(function (key) {
      delete session[key];
    });
    session.log = '';
    session.error = '';
    return session;
  }

  // The bar and hint from one chunk of progress text.
  function progressFrom(chunk) {
    var m = /STEP\s+(\d)\/4/i.exec(chunk);
    if (m && Number(m[1]) > 0) {
      W.percent = Math.min(100, Number(m[1]) * 25);
      W.hint = 'Step ' + m[1] + ' of 4';
    } else if (chunk.indexOf('Bundle created') >= 0) {
      W.percent = 100;
      W.hint = 'Complete';
    } else if (W.percent === 0) {
      W.percent = 10;
      W.hint = 'Building...';
    }
    if (W.session) {
      W.session.build_progress = W.percent;
      W.session.build_hint = W.hint;
    }
  }

  var progressFrame = 0;
  function scheduleProgress() {
    if (!progressFrame) {
      progressFrame = window.requestAnimationFrame(function () {
        progressFrame = 0;
        renderProgress();
      });
    }
  }

  // The stream is read with the methods of the stream itself, taken before any other script
  // could patch them: a debugging tool that wraps fetch and the reader of a reply (the debug
  // console's network panel does, and throws at the stream's end) cannot break the read.
  var streamGetReader = ReadableStream.prototype.getReader;
  var streamRead = ReadableStreamDefaultReader.prototype.read;

  async function submit(payload, label, source) {
    W.fromForm = true;
    W.outcome = 'building';
    W.error = '';
    W.buffer = '';
    W.percent = 0;
    W.hint = label;
    W.step = 5;
    clearNotice();
    logView.reset('');
    var session = localSession(payload, label, source);
    W.session = session;
    W.followed = session.name;
    stopPolling();
    home.setLocalBuild(session);
    W.busy = true;
    render();
    home.noteOverlayOpened('create', { step: 5, flow: W.flow });

    var streamError = '';
    var refused = false;
    var result = null;
    try {
      var response = await home.postJSON('/api/create-stream', payload);
      if (!response.ok) {
        refused = true;
        throw new Error(str(await window.readError(response)).trim() || 'Create failed');
      }
      var stream = response.body;
      if (!(stream instanceof ReadableStream)) throw new Error('Create failed');
      var reader = streamGetReader.call(stream);
      var decoder = new TextDecoder('utf-8');
      var carry = '';
      for (;;) {
        var part = await streamRead.call(reader);
        var chunk = part.done || !part.value ? decoder.decode() : decoder.decode(part.value, { stream: true });
        chunk = carry + chunk;
        carry = '';
        // A backslash at the end may begin "\r" in the next chunk.
        if (!part.done && chunk.charAt(chunk.length - 1) === '\\') {
          carry = '\\';
          chunk = chunk.slice(0, -1);
        }
        if (chunk) {
          chunk = chunk.split('\\r').join('\n');
          W.buffer += chunk;
          session.log = W.buffer;
          if (W.followed === session.name && W.step === 5) logView.append(chunk);
          progressFrom(chunk);
          scheduleProgress();
        }
        if (part.done) break;
      }
      var at = W.buffer.lastIndexOf(RESULT_MARK);
      if (at < 0) throw new Error('Missing build result');
      var parsed = null;
      try {
        parsed = JSON.parse(W.buffer.slice(at + RESULT_MARK.length).trim());
      } catch (err) {
        throw new Error('');
      }
      result = parsed && typeof parsed === 'object' ? parsed : {};
      if (result.ok !== true) throw new Error(str(result.error));
    } catch (err) {
      streamError = str(err && err.message);
      result = null;
    }
    // A session that the server reports failed later may carry no error text of its own.
    W.streamError = streamError;

    if (W.followed === session.name) logView.show(visibleLog(W.buffer));
    if (result) {
      W.busy = false;
      succeed(session.name);
    } else if (refused) {
      // Nothing was built for this request: no session to follow or delete.
      W.busy = false;
      home.setLocalBuild(null);
      if (W.followed === session.name) {
        W.session = null;
        fail(streamError || 'Create failed', '');
      } else {
        window.showToast(streamError || 'Create failed');
      }
    } else {
      var fate = await whatBecame(session.name);
      W.busy = false;
      if (fate.result === 'building') {
        render();
      } else if (fate.result === 'success') {
        succeed(session.name);
      } else {
        var error = fate.error || streamError || 'Create failed';
        session.status = 'failed';
        session.build_active = false;
        session.active = false;
        session.error = error;
        session.build_hint = 'Build failed';
        session.build_progress = 100;
        home.setLocalBuild(session);
        // The view may follow another build by now; this one stays a failed row of the list.
        if (W.followed === session.name) {
          W.session = session;
          fail(error, visibleLog(W.buffer));
        }
        // The rows fetched while it ran still say "building".
        home.fetchList({ silent: true });
      }
    }
    home.redraw();
  }

  function succeed(name) {
    if (W.followed !== name) return;
    W.percent = 100;
    W.hint = 'Complete';
    W.outcome = 'success';
    W.step = 5;
    stopPolling();
    home.setLocalBuild(null);
    home.fetchList({ silent: true });
    render();
  }

  function fail(error, log) {
    W.outcome = 'failed';
    W.percent = 100;
    W.hint = 'Build failed';
    W.error = error;
    // The list's row keeps the error for "View log".
    var local = home.localBuild();
    if (local && local.name === W.followed) local.error = error;
    if (W.session && W.session.name === W.followed) W.session.error = error;
    W.step = 5;
    logView.show(log || t(error));
    render();
    notice(error);
  }

  // What became of a build whose stream broke or failed: {result: building|success|failed, error}.
  async function whatBecame(name) {
    var response;
    try {
      response = await window.quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
    } catch (err) {
      return { result: 'failed' };
    }
    if (response.status !== 404) {
      if (!response.ok) return { result: 'failed' };
      var session = await window.readJSONSafe(response);
      if (!session || typeof session !== 'object') return { result: 'failed' };
      adoptSession(session);
      if (session.status === 'building' && session.active !== false) {
        startPolling(name);
        return { result: 'building' };
      }
      if (session.status === 'failed') return { result: 'failed', error: str(session.error).trim() };
    }
    var rows = await home.fetchList({ silent: true });
    var row = (rows || []).find(function (r) {
      return r && r.name === name;
    });
    if (row && row.status !== 'building' && row.status !== 'failed') return { result: 'success' };
    return { result: 'failed' };
  }

  // A session from the server replaces the local one and redraws the build view.
  function adoptSession(session) {
    var local = {};
    Object.keys(session).forEach(function (key) {
      local[key] = session[key];
    });
    local.build_active = session.active !== false;
    W.session = local;
    W.flow = session.build_mode === 'clone' ? 'clone' : 'new';
    W.source = str(session.build_source);
    if (session.status === 'failed') W.outcome = 'failed';
    else if (session.status === 'building') W.outcome = 'building';
    W.percent = num(session.build_progress);
    W.hint = str(session.build_hint);
    if (!W.hint && session.status === 'failed') W.hint = 'Build failed';
    var local0 = home.localBuild();
    if (local0 && local0.name === local.name) home.setLocalBuild(local);
    if (W.followed === local.name && W.step === 5) {
      logView.show(visibleLog(str(session.log)));
      render();
    }
  }

  // ---------------------------------------------------------------- stored builds

  function stopPolling() {
    W.pollToken++;
    if (W.pollTimer) window.clearTimeout(W.pollTimer);
    W.pollTimer = 0;
  }

  function startPolling(name) {
    stopPolling();
    var token = W.pollToken;
    W.followed = name;
    function tick() {
      W.pollTimer = window.setTimeout(poll, POLL_MS);
    }
    async function poll() {
      if (token !== W.pollToken) return;
      if (W.busy || !isOpen() || W.followed !== name) {
        tick();
        return;
      }
      var response;
      try {
        response = await window.quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
      } catch (err) {
        stopPolling();
        return;
      }
      if (token !== W.pollToken) return;
      if (response.status === 404) {
        stopPolling();
        var rows = await home.fetchList({ silent: true });
        var row = (rows || []).find(function (r) {
          return r && r.name === name;
        });
        if (row && row.status !== 'building' && row.status !== 'failed' && W.followed === name) succeed(name);
        return;
      }
      if (!response.ok) {
        stopPolling();
        return;
      }
      var session = await window.readJSONSafe(response);
      if (token !== W.pollToken) return;
      if (!session || typeof session !== 'object') {
        stopPolling();
        return;
      }
      adoptSession(session);
      if (session.status === 'building' && session.active !== false) {
        tick();
      } else {
        stopPolling();
        if (session.status === 'failed') {
          fail(str(session.error).trim() || W.streamError || 'Create failed', visibleLog(str(session.log)));
          home.fetchList({ silent: true });
        }
      }
    }
    tick();
  }

  async function openBuildProgress(name) {
    stopPolling();
    var local = home.localBuild();
    var session = local && local.name === name ? local : null;
    if (!session) {
      try {
        var response = await window.quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
        if (!response.ok) {
          window.showToast(str(await window.readError(response)).trim() || 'Build session not found');
          return;
        }
        session = await window.readJSONSafe(response);
      } catch (err) {
        session = null;
      }
      if (!session || typeof session !== 'object') {
        window.showToast('Build session not found');
        return;
      }
    }
    W.followed = name;
    W.step = 5;
    W.fromForm = false;
    W.streamError = '';
    W.session = session;
    W.flow = session.build_mode === 'clone' ? 'clone' : 'new';
    W.source = str(session.build_source);
    W.outcome = session.status === 'failed' ? 'failed' : 'building';
    W.percent = num(session.build_progress);
    W.hint = str(session.build_hint);
    W.error = str(session.error);
    clearNotice();
    // The build this page is streaming goes on appending raw chunks.
    logView.reset(session === local && W.busy ? W.buffer : visibleLog(str(session.log)));
    render();
    showDialog();
    if (W.outcome === 'failed' && W.error) notice(W.error);
    var active = session.active !== false && session.build_active !== false;
    if (session.status === 'building' && active && session !== local) startPolling(name);
  }

  // After the list or the build view deleted a build.
  function buildDeleted(name) {
    if (W.session && W.session.name === name) {
      stopPolling();
      W.session = null;
      if (isOpen() && W.step === 5) {
        W.outcome = 'idle';
        closeModal();
      }
    }
  }

  // ---------------------------------------------------------------- events

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
  });
  form.addEventListener('input', function (ev) {
    clearNotice();
    var target = ev.target;
    if (target === field('ssh_port')) {
      W.sshTouched = true;
      W.portToken++;
      W.searching = false;
      W.sshOk = false;
      setNote(N.sshNote, '');
      renderButtons();
    } else if (target === field('clone_port')) {
      W.clonePortToken++;
      W.clonePortOk = false;
      setNote(N.clonePortNote, '');
      renderButtons();
    } else if (target === field('name')) {
      W.nameToken++;
      W.nameOk = false;
      setNote(N.nameNote, '');
    } else if (target === field('clone_name')) {
      W.cloneNameToken++;
      W.cloneNameOk = false;
      setNote(N.cloneNameNote, '');
    }
  });
  form.addEventListener('change', function (ev) {
    var target = ev.target;
    if (target === field('ssh_port')) {
      checkTypedPort(field('ssh_port'), N.sshNote, 'portToken', 'sshOk', '');
    } else if (target === field('clone_port')) {
      checkTypedPort(field('clone_port'), N.clonePortNote, 'clonePortToken', 'clonePortOk', '');
    } else if (target === field('name')) {
      runNameCheck(field('name'), N.nameNote, 'nameToken', 'nameOk');
    } else if (target === field('clone_name')) {
      runNameCheck(field('clone_name'), N.cloneNameNote, 'cloneNameToken', 'cloneNameOk');
    } else if (target.name !== 'network_mode' && target.name !== 'ip_mode' && target.name !== 'network_parent') {
      clearNotice();
      syncForm();
    }
  });

  N.next.addEventListener('click', next);
  N.back.addEventListener('click', back);
  N.create.addEventListener('click', function () {
    if (W.flow === 'clone') createClone();
    else createNew();
  });
  N.done.addEventListener('click', function () {
    if (W.outcome === 'success') finishSuccess();
  });
  N.del.addEventListener('click', function () {
    if (W.session && W.session.name && !W.busy) home.deleteBuild(W.session.name);
  });
  N.close.addEventListener('click', closeModal);
  N.backdrop.addEventListener('click', function () {
    if (!window.isQuenlixMobileViewport()) closeModal();
  });

  home.registerOverlay('create', {
    isOpen: isOpen,
    escape: closeModal,
    // The phone's back button walks the wizard: a running build keeps it, a failed build goes
    // back to the form it came from with its values, the form steps go back one by one, and
    // the first step and the success screen close it. Where it stays, its entry is added again,
    // so the page itself is never left.
    closeFromHistory: function (pending) {
      if (pending) {
        hideDialog();
        return;
      }
      if (W.step === 5) {
        if (W.outcome === 'building' || W.busy) {
          noteStep();
          return;
        }
        if (W.outcome === 'failed' && W.fromForm) {
          W.outcome = 'idle';
          W.step = W.flow === 'clone' ? 1 : 3;
          clearNotice();
          render();
          noteStep();
          return;
        }
        hideDialog();
        return;
      }
      if (W.flow !== 'clone' && (W.step === 2 || W.step === 3)) {
        back();
        return;
      }
      hideDialog();
    },
  });
  window.quenlixAttachOverlayScrollbar(N.body, N.card, 26);
  loadParents();

  window.quenlixNetworkFields = { create: createNetworkFields, isCIDR: isCIDR, isIP: isIP };
  window.quenlixCreateWizard = {
    openModal: openModal,
    openCloneModal: openCloneModal,
    openBuildProgress: openBuildProgress,
    deleteBuildSession: function (name) {
      return home.deleteBuild(name);
    },
    buildDeleted: buildDeleted,
    closeModal: closeModal,
  };
})();
