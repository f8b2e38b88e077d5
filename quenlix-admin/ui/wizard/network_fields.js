// Address checks and the network fields that the create wizard and the settings dialog
// share; the parent interfaces are asked for once.
import { quenlixFetch, readJSONSafe } from '../kit/api.js';
import { enhanceControls } from '../kit/controls.js';
import { $, el, str, t } from '../kit/dom.js';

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
export function loadParents() {
  if (parentsLoaded) return parentsLoaded;
  parentsLoaded = (async function () {
    try {
      var response = await quenlixFetch('/api/network/parents');
      if (!response.ok) return;
      var reply = await readJSONSafe(response);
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

export function option(value, label) {
  var o = el('option', '', label);
  o.value = value;
  return o;
}

var networkSerial = 0;

// The network fields under root: mode pills, IP mode, static address, gateway, DNS servers,
// parent interface and the mode note. onChange runs after every change by the user.
export function createNetworkFields(root, onChange) {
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
  enhanceControls(root);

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
