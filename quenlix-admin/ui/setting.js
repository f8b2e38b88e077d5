// The settings dialog (SSH, WebShell provider, mounts and network panels) and the SSH forward
// dialog of an instance card. Both read the instance's values from the page's instance store
// and save through POST /api/instance/update. Server text always goes in as text.
import { postJSON, quenlixFetch, readError, readJSONSafe } from './kit/api.js';
import { enhanceControls } from './kit/controls.js';
import { $, num, str, syncToggles, t, tf } from './kit/dom.js';
import { closeOverlayThroughHistory, isQuenlixMobileViewport, noteOverlayOpened, registerOverlay, showToast, syncQuenlixOverlayEnvironment } from './kit/overlays.js';
import { forwardErrorKey, forwardTargetPort } from './list/ssh.js';
import { fetchList, pauseListRefresh, resolveInstanceSelector, resumeListRefresh, storedRow } from './list/store.js';
import { createNetworkFields } from './wizard/network_fields.js';

export function createHomeSettingHelpers() {
  var ready = false;
  var S = {
    name: '',
    panel: 'ssh',
    sshBusy: false,
    providerBusy: false,
    forwardBusy: false,
    sshEnabled: true,
    hostNetwork: true,
    foreign: false,
    forward: null,
  };
  var catalogue = { items: [], loaded: false, loading: null, error: '' };
  var N = {};
  var network = null;

  function panelNode(name) {
    return N.root.querySelector('.settings-panel[data-panel="' + name + '"]');
  }

  function panelNote(name, text) {
    panelNode(name).querySelector('.panel-note').textContent = text ? t(text) : '';
  }

  function saveButton(name) {
    return panelNode(name).querySelector('.panel-save');
  }

  function input(name) {
    return N.root.querySelector('[name="' + name + '"]');
  }

  function validPort(text) {
    var s = str(text).trim();
    if (!/^[0-9]+$/.test(s)) return 0;
    var n = Number(s);
    return n >= 1 && n <= 65535 ? n : 0;
  }

  function isForeign(row) {
    return !!row && row.owner_is_current_app === false;
  }

  function servicePort(row) {
    var p = num(row && row.ssh_service_port);
    if (p > 0) return p;
    p = num(row && row.ssh_port);
    return p > 0 ? p : 0;
  }

  async function update(payload) {
    var response = await postJSON('/api/instance/update', payload);
    if (!response.ok) {
      var message = str(await readError(response)).trim();
      throw new Error(message || 'Save failed (' + response.status + ')');
    }
  }

  async function portAvailable(port, kind, name, fallback) {
    try {
      var response = await postJSON('/api/check-port', { port: port, kind: kind, name: name });
      if (!response.ok) return str(await readError(response)).trim() || fallback;
      var reply = (await readJSONSafe(response)) || {};
      return reply.available === true ? '' : str(reply.message).trim() || fallback;
    } catch (err) {
      return fallback;
    }
  }

  // ------------------------------------------------------------ provider catalogue

  function selectionKey(sel) {
    var pkg = str(sel && sel.package_id).trim();
    var res = str(sel && sel.resource_id).trim();
    return pkg && res ? pkg + '/' + res : '';
  }

  function selectionFromKey(key) {
    var parts = str(key).split('/');
    if (parts.length !== 2 || !parts[0].trim() || !parts[1].trim()) return { package_id: '', resource_id: '' };
    return { package_id: parts[0].trim(), resource_id: parts[1].trim() };
  }

  function providerLabel(item) {
    if (item.builtin === true) return t('Built-in WebShell');
    return str(item.label).trim() || str(item.id).trim() || selectionKey(item);
  }

  function loadCatalogue() {
    if (catalogue.loaded) return Promise.resolve(catalogue);
    if (catalogue.loading) return Promise.resolve(catalogue);
    catalogue.loading = (async function () {
      try {
        var response = await quenlixFetch('/api/webshell/providers');
        if (!response.ok) {
          catalogue.error = str(await readError(response)).trim() || 'Failed to load WebShell providers.';
          return catalogue;
        }
        var reply = await readJSONSafe(response);
        var items = reply && Array.isArray(reply.providers) ? reply.providers : null;
        if (!items) {
          catalogue.error = 'Failed to load WebShell providers.';
          return catalogue;
        }
        catalogue.items = items.filter(function (item) {
          return item && typeof item === 'object' && selectionKey(item);
        });
        catalogue.error = '';
        catalogue.loaded = true;
      } catch (err) {
        catalogue.error = 'Failed to load WebShell providers.';
      } finally {
        catalogue.loading = null;
      }
      return catalogue;
    })();
    return catalogue.loading;
  }

  function webshellPanelAvailable() {
    return catalogue.items.some(function (item) {
      return item.builtin !== true;
    });
  }

  // ------------------------------------------------------------ panels

  var PANELS = ['ssh', 'webshell', 'mounts', 'network'];

  function visiblePanels(row) {
    if (isForeign(row)) return ['ssh'];
    return PANELS.filter(function (p) {
      return p !== 'webshell' || webshellPanelAvailable();
    });
  }

  function selectPanel(name, fromNav) {
    var row = storedRow(S.name);
    var visible = visiblePanels(row);
    var panel = visible.indexOf(name) >= 0 ? name : 'ssh';
    S.panel = panel;
    N.nav.querySelectorAll('.settings-tab').forEach(function (tab) {
      var p = tab.getAttribute('data-panel');
      tab.hidden = visible.indexOf(p) < 0;
      tab.classList.toggle('active', p === panel);
      tab.setAttribute('aria-pressed', p === panel ? 'true' : 'false');
    });
    N.nav.hidden = visible.length < 2;
    PANELS.forEach(function (p) {
      panelNode(p).hidden = p !== panel;
    });
    if (fromNav) noteOverlayOpened('settings', { name: S.name, panel: panel });
  }

  function titleFor(panel) {
    var name = S.name;
    if (panel === 'ssh') return t('SSH Settings - ' + name);
    if (panel === 'webshell') return tf('WebShell Settings - {name}', { name: name });
    if (panel === 'mounts') return tf('Mount Options - {name}', { name: name });
    return tf('Network Options - {name}', { name: name });
  }

  function prepareSSH(row) {
    S.foreign = isForeign(row);
    S.hostNetwork = !row || (str(row.network_mode) || 'host') === 'host';
    S.sshEnabled = !row || row.enable_ssh !== false;
    var sw = input('settings_enable_ssh');
    sw.checked = S.sshEnabled;
    sw.disabled = S.foreign;
    N.root.querySelector('[data-role="ssh-switch"]').hidden = S.foreign;
    var port = servicePort(row);
    input('settings_ssh_port').value = port > 0 ? String(port) : '';
    syncSSH();
    var note = '';
    if (!S.foreign && row) {
      var running = row.status === 'running';
      if (!S.sshEnabled) note = 'SSH is disabled for this instance.';
      else if (running && str(row.ssh_service_error).trim()) note = str(row.ssh_service_error).trim();
      else if (running && row.ssh_service_ready !== true) note = 'SSHD is not ready.';
    }
    panelNote('ssh', note);
    saveButton('ssh').disabled = false;
  }

  function syncSSH() {
    var on = input('settings_enable_ssh').checked;
    var shown = !S.foreign && on && S.hostNetwork;
    N.root.querySelector('[data-role="ssh-port-field"]').hidden = !shown;
    input('settings_ssh_port').disabled = !shown;
    syncToggles(panelNode('ssh'));
  }

  function providerSelection() {
    var select = input('settings_provider');
    return select.selectedIndex >= 0 ? selectionFromKey(select.value) : { package_id: '', resource_id: '' };
  }

  function syncProviderNote() {
    var select = input('settings_provider');
    var note = panelNode('webshell').querySelector('.provider-note');
    var key = select.selectedIndex >= 0 ? select.value : '';
    var item = catalogue.items.find(function (i) {
      return selectionKey(i) === key;
    });
    if (!item) note.textContent = t('Install a WebShell provider HUX before selecting one.');
    else if (item.builtin === true) note.textContent = t("The admin service's built-in web terminal is used.");
    else note.textContent = providerLabel(item);
    saveButton('webshell').disabled = S.providerBusy || !item;
  }

  function prepareProvider(row) {
    var select = input('settings_provider');
    var options = catalogue.items.map(function (item) {
      var o = document.createElement('option');
      o.value = selectionKey(item);
      o.textContent = providerLabel(item);
      return o;
    });
    select.replaceChildren.apply(select, options);
    var current = selectionKey(row && row.webshell_provider);
    var listed = options.some(function (o) {
      return o.value === current;
    });
    if (listed) select.value = current;
    else select.selectedIndex = -1;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    panelNote('webshell', catalogue.error);
    syncProviderNote();
  }

  function prepareMounts(row) {
    input('settings_mount_dev').checked = !!(row && row.mount_dev === true);
    input('settings_allow_disk_device').checked = !!(row && row.mount_dev === true && row.allow_disk_device === true);
    input('settings_mount_document').checked = !!(row && row.mount_document === true);
    input('settings_mount_document_readonly').checked = !!(row && row.mount_document === true && row.mount_document_readonly === true);
    syncMounts();
    panelNote('mounts', '');
    saveButton('mounts').disabled = false;
  }

  function syncMounts() {
    var dev = input('settings_mount_dev').checked;
    var doc = input('settings_mount_document').checked;
    if (!dev) input('settings_allow_disk_device').checked = false;
    if (!doc) input('settings_mount_document_readonly').checked = false;
    input('settings_allow_disk_device').disabled = !dev;
    input('settings_mount_document_readonly').disabled = !doc;
    input('settings_allow_disk_device').closest('label').hidden = !dev;
    input('settings_mount_document_readonly').closest('label').hidden = !doc;
    syncToggles(panelNode('mounts'));
  }

  function prepareNetwork(row) {
    if (!network) {
      network = createNetworkFields(panelNode('network').querySelector('[data-network-root]'), function () {
        panelNote('network', S.networkStopped ? '' : 'Stop instance to update network settings.');
      });
    }
    var mode = str(row && row.network_mode) || 'host';
    network.set({
      mode: mode,
      ipMode: mode === 'nat' ? 'dhcp' : str(row && row.network_ip).trim() ? 'static' : '',
      ip: row && row.network_ip,
      gateway: row && row.network_gateway,
      dns: row && row.network_dns,
      parent: row && row.network_parent,
    });
    S.networkStopped = !!row && row.status === 'stopped';
    network.setDisabled(!S.networkStopped);
    saveButton('network').disabled = !S.networkStopped;
    panelNote('network', S.networkStopped ? '' : 'Stop instance to update network settings.');
    // A running instance is told once, by the panel's note, to stop first.
    panelNode('network').querySelector('.network-stop-note').hidden = !S.networkStopped;
  }

  function renderTitles() {
    N.title.textContent = t('Settings - ' + S.name);
    PANELS.forEach(function (p) {
      panelNode(p).querySelector('.panel-title').textContent = titleFor(p);
    });
  }

  // ------------------------------------------------------------ settings dialog

  function isSettingsOpen() {
    return !N.root.hidden;
  }

  function hideSettings() {
    N.root.hidden = true;
    syncQuenlixOverlayEnvironment();
  }

  function closeSettingsModal() {
    if (!isSettingsOpen()) return;
    if (!closeOverlayThroughHistory('settings', 'close')) hideSettings();
  }

  function openSettingsModal(name, panel) {
    init();
    S.name = str(name);
    var row = storedRow(S.name);
    renderTitles();
    prepareSSH(row);
    prepareMounts(row);
    prepareNetwork(row);
    prepareProvider(row);
    var wanted = panel || 'ssh';
    if (!catalogue.loaded) {
      loadCatalogue().then(function () {
        if (!isSettingsOpen() || S.name !== str(name)) return;
        prepareProvider(storedRow(S.name));
        selectPanel(S.panel === 'ssh' && wanted === 'webshell' ? wanted : S.panel, false);
      });
    }
    N.root.hidden = false;
    syncQuenlixOverlayEnvironment();
    noteOverlayOpened('settings', { name: S.name, panel: wanted });
    selectPanel(wanted, false);
  }

  async function saveSSH() {
    if (S.sshBusy) return;
    var row = storedRow(S.name);
    var on = S.foreign ? S.sshEnabled : input('settings_enable_ssh').checked;
    var host = !S.foreign && on && S.hostNetwork;
    var port = 0;
    if (on) {
      if (host) {
        port = validPort(input('settings_ssh_port').value);
        if (!port) {
          panelNote('ssh', 'Invalid SSHD port');
          return;
        }
      } else {
        port = 22;
      }
    }
    var currentPort = S.hostNetwork ? servicePort(row) : 22;
    if (on === S.sshEnabled && (!on || port === currentPort || S.foreign)) {
      closeSettingsModal();
      return;
    }
    S.sshBusy = true;
    var button = saveButton('ssh');
    button.disabled = true;
    panelNote('ssh', 'Saving...');
    try {
      if (host) {
        var refusal = await portAvailable(port, 'ssh_service', S.name, 'SSHD port is not available');
        if (refusal) {
          panelNote('ssh', refusal);
          return;
        }
      }
      await update({ name: S.name, enable_ssh: on, ssh_port: on ? port : 0 });
      showToast('SSH settings updated');
      fetchList({ silent: true });
      closeSettingsModal();
    } catch (err) {
      panelNote('ssh', (err && err.message) || 'Save failed');
    } finally {
      S.sshBusy = false;
      button.disabled = false;
    }
  }

  async function saveProvider() {
    if (S.providerBusy) return;
    var row = storedRow(S.name);
    var chosen = providerSelection();
    if (selectionKey(chosen) === selectionKey(row && row.webshell_provider)) {
      closeSettingsModal();
      return;
    }
    S.providerBusy = true;
    saveButton('webshell').disabled = true;
    panelNote('webshell', 'Saving...');
    try {
      await update({ name: S.name, webshell_provider: chosen });
      showToast('WebShell settings updated');
      fetchList({ silent: true });
      closeSettingsModal();
    } catch (err) {
      panelNote('webshell', (err && err.message) || 'Save failed');
    } finally {
      S.providerBusy = false;
      syncProviderNote();
    }
  }

  async function saveMounts() {
    var button = saveButton('mounts');
    var dev = input('settings_mount_dev').checked;
    var doc = input('settings_mount_document').checked;
    button.disabled = true;
    panelNote('mounts', 'Saving...');
    try {
      await update({
        name: S.name,
        mount_dev: dev,
        allow_disk_device: dev && input('settings_allow_disk_device').checked,
        mount_document: doc,
        mount_document_readonly: doc && input('settings_mount_document_readonly').checked,
      });
      showToast('Mounts updated. Restart required.');
      fetchList({ silent: true });
      closeSettingsModal();
    } catch (err) {
      panelNote('mounts', (err && err.message) || 'Save failed');
    } finally {
      button.disabled = false;
    }
  }

  async function saveNetwork() {
    var button = saveButton('network');
    var problem = network.check();
    if (problem) {
      panelNote('network', problem);
      return;
    }
    button.disabled = true;
    panelNote('network', 'Saving...');
    try {
      var payload = network.values();
      payload.name = S.name;
      await update(payload);
      showToast('Network updated. Restart required.');
      fetchList({ silent: true });
      closeSettingsModal();
    } catch (err) {
      panelNote('network', (err && err.message) || 'Save failed');
    } finally {
      var row = storedRow(S.name);
      button.disabled = !(row && row.status === 'stopped');
    }
  }

  // ------------------------------------------------------------ SSH forward dialog

  // The target port and the error text's translation key come from the instance list's own
  // reading of the row (js), so the card and the dialog agree.

  function isForwardOpen() {
    return !N.ssh.root.hidden;
  }

  function hideForward() {
    N.ssh.root.hidden = true;
    syncQuenlixOverlayEnvironment();
  }

  function closeSshModal() {
    if (!isForwardOpen()) return;
    if (!closeOverlayThroughHistory('ssh-forward', 'close')) hideForward();
  }

  function syncForward() {
    var on = N.ssh.enabled.checked;
    N.ssh.fields.hidden = !on;
    N.ssh.port.disabled = N.ssh.target.disabled = !on;
    var row = storedRow(S.forward.name);
    var warning = '';
    if (on && row) {
      var detected = num(row.ssh_service_detected_port);
      var configured = validPort(N.ssh.target.value);
      if (detected >= 1 && detected <= 65535 && configured && detected !== configured) {
        warning = tf('Configured SSH forward target port {configured} does not match detected SSHD port {detected}.', {
          configured: configured,
          detected: detected,
        });
      }
    }
    N.ssh.warning.textContent = warning;
    N.ssh.warning.hidden = !warning;
    syncToggles(N.ssh.root);
  }

  function openSshModal(name, selector) {
    init();
    var row = storedRow(name) || { name: name };
    var port = num(row.ssh_forward_port);
    var target = forwardTargetPort(row);
    S.forward = {
      name: str(name),
      selector: str(selector),
      enabled: row.ssh_forward_enabled === true,
      port: port > 0 ? port : 0,
      target: target,
    };
    N.ssh.title.textContent = t('SSH Forward - ' + S.forward.name);
    N.ssh.intro.textContent = t(
      isForeign(row)
        ? 'Forward the SSH service inside the instance to a host port. Enable the SSHD service in the corresponding HUX or manually after entering the instance.'
        : 'Forward the SSH service inside the instance to a host port. Enable the SSHD service in Settings.',
    );
    N.ssh.enabled.checked = S.forward.enabled;
    N.ssh.port.value = port > 0 ? String(port) : '';
    N.ssh.target.value = String(target || 22);
    var status = '';
    if (row.status === 'running' && S.forward.enabled) {
      if (row.ssh_forward_ready === true) status = 'SSH forward is ready.';
      else status = forwardErrorKey(row) || 'SSH forward is not ready.';
    }
    setForwardStatus(status, row.ssh_forward_ready === true ? 'ok' : status ? 'warn' : '');
    syncForward();
    N.ssh.save.disabled = false;
    N.ssh.root.hidden = false;
    syncQuenlixOverlayEnvironment();
    noteOverlayOpened('ssh-forward', { name: S.forward.name });
  }

  function setForwardStatus(text, style) {
    N.ssh.status.textContent = text ? t(text) : '';
    N.ssh.status.classList.toggle('is-ok', style === 'ok');
    N.ssh.status.classList.toggle('is-warning', style === 'warn');
  }

  async function saveForward() {
    if (S.forwardBusy || !S.forward) return;
    var f = S.forward;
    var on = N.ssh.enabled.checked;
    var port = 0;
    var target = 0;
    if (on) {
      port = validPort(N.ssh.port.value);
      if (!port) {
        setForwardStatus('Invalid SSH forward port', 'warn');
        return;
      }
      target = validPort(N.ssh.target.value);
      if (!target) {
        setForwardStatus('Invalid target port', 'warn');
        return;
      }
    }
    var samePorts = on ? port === f.port && target === f.target : true;
    if (on === f.enabled && samePorts) return;
    S.forwardBusy = true;
    N.ssh.save.disabled = true;
    setForwardStatus('Saving...');
    pauseListRefresh();
    var saved = false;
    try {
      if (on) {
        var refusal = await portAvailable(port, 'ssh_forward', f.name, 'SSH forward port is not available');
        if (refusal) {
          setForwardStatus(refusal, 'warn');
          return;
        }
      }
      var row = storedRow(f.name);
      var selector = on ? f.selector || (row ? resolveInstanceSelector(row) : '') || f.name : '';
      await update({
        name: f.name,
        ssh_forward_enabled: on,
        ssh_forward_port: on ? port : 0,
        ssh_forward_target_port: on ? target : 0,
        ssh_forward_target_selector: selector,
      });
      saved = true;
      showToast('SSH settings updated');
      await fetchList({ silent: true });
      closeSshModal();
      if (on) await waitForForward(f.name);
    } catch (err) {
      if (!saved) setForwardStatus((err && err.message) || 'Save failed', 'warn');
    } finally {
      S.forwardBusy = false;
      N.ssh.save.disabled = false;
      resumeListRefresh();
    }
  }

  // Follows a new forward until it is ready, failed, off or gone (at most 15 s).
  async function waitForForward(name) {
    var deadline = Date.now() + 15000;
    for (;;) {
      var rows = await fetchList({ silent: true });
      var row = (rows || []).find(function (r) {
        return r && r.name === name;
      });
      if (!row || row.ssh_forward_enabled !== true || row.ssh_forward_ready === true || str(row.ssh_forward_error).trim()) return;
      if (Date.now() >= deadline) return;
      await new Promise(function (resolve) {
        window.setTimeout(resolve, 1000);
      });
    }
  }

  // ------------------------------------------------------------ wiring

  function init() {
    if (ready) return;
    ready = true;
    N.root = $('settings-modal');
    N.title = $('settings-title');
    N.nav = $('settings-nav');
    N.ssh = {
      root: $('ssh-modal'),
      title: $('ssh-title'),
      intro: $('ssh-intro'),
      enabled: document.querySelector('#ssh-modal [name="forward_enabled"]'),
      fields: document.querySelector('#ssh-modal [data-role="forward-fields"]'),
      port: $('forward-port'),
      target: $('forward-target'),
      warning: $('forward-target-warning'),
      status: $('ssh-status'),
      save: $('ssh-save'),
    };
    enhanceControls(N.root);
    N.nav.addEventListener('click', function (ev) {
      var tab = ev.target.closest ? ev.target.closest('.settings-tab') : null;
      if (tab) selectPanel(tab.getAttribute('data-panel'), true);
    });
    $('settings-close').addEventListener('click', closeSettingsModal);
    N.root.querySelector('.modal-backdrop').addEventListener('click', function () {
      if (!isQuenlixMobileViewport()) closeSettingsModal();
    });
    input('settings_enable_ssh').addEventListener('change', function () {
      panelNote('ssh', '');
      syncSSH();
    });
    input('settings_provider').addEventListener('change', function () {
      panelNote('webshell', '');
      syncProviderNote();
    });
    ['settings_mount_dev', 'settings_mount_document'].forEach(function (key) {
      input(key).addEventListener('change', function () {
        panelNote('mounts', '');
        syncMounts();
      });
    });
    ['settings_allow_disk_device', 'settings_mount_document_readonly'].forEach(function (key) {
      input(key).addEventListener('change', function () {
        syncToggles(panelNode('mounts'));
      });
    });
    saveButton('ssh').addEventListener('click', saveSSH);
    saveButton('webshell').addEventListener('click', saveProvider);
    saveButton('mounts').addEventListener('click', saveMounts);
    saveButton('network').addEventListener('click', saveNetwork);

    N.ssh.enabled.addEventListener('change', function () {
      setForwardStatus('');
      syncForward();
    });
    N.ssh.target.addEventListener('input', syncForward);
    N.ssh.save.addEventListener('click', saveForward);
    $('ssh-cancel').addEventListener('click', closeSshModal);
    $('ssh-close').addEventListener('click', closeSshModal);
    N.ssh.root.querySelector('.modal-backdrop').addEventListener('click', closeSshModal);

    registerOverlay('settings', { isOpen: isSettingsOpen, escape: closeSettingsModal, closeFromHistory: hideSettings });
    registerOverlay('ssh-forward', { isOpen: isForwardOpen, escape: closeSshModal, closeFromHistory: hideForward });
  }

  return {
    available: true,
    openSettings: function (row, panel) {
      openSettingsModal(str(row && row.name), panel);
    },
    openSSHForward: function (row, selector) {
      openSshModal(str(row && row.name), selector || resolveInstanceSelector(row));
    },
    openSettingsModal: openSettingsModal,
    closeSettingsModal: closeSettingsModal,
    openSshModal: openSshModal,
    closeSshModal: closeSshModal,
    init: init,
  };
}
