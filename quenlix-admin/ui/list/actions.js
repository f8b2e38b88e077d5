// The actions of the cards: copy, the web terminal, start, stop, delete, builds, autostart
// and the action menu.
import { postJSON, readError, readJSONSafe } from '../kit/api.js';
import { confirmPending, openConfirmDialog, openMobileStopSheet, sheetPending } from '../kit/dialogs.js';
import { body, str, t, tf } from '../kit/dom.js';
import { isQuenlixMobileViewport, showToast } from '../kit/overlays.js';
import { fetchList, findRow, list, pauseListRefresh, resumeListRefresh, waitForStatus } from './store.js';
import { statusLabel } from './values.js';
import { buildDeleted } from '../wizard/build_view.js';

// ---------------------------------------------------------------- copy

function copyWithCommand(text) {
  var area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'offscreen';
  body.appendChild(area);
  area.select();
  var ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (err) {
    ok = false;
  }
  area.remove();
  return ok;
}

export function copyText(text) {
  var done = function (ok) {
    showToast(ok ? 'Copied' : 'Copy failed');
  };
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    navigator.clipboard.writeText(text).then(
      function () {
        done(true);
      },
      function () {
        done(copyWithCommand(text));
      }
    );
    return;
  }
  done(copyWithCommand(text));
}

// ---------------------------------------------------------------- web terminal

export function openWebShell(row) {
  var address = str(row.webshell_url).trim();
  var url = null;
  if (address) {
    try {
      url = new URL(address, window.location.href);
    } catch (err) {
      url = null;
    }
  }
  // Only web addresses: a provider entry must not run script in this page.
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
    showToast('WebShell provider entry is unavailable.');
    return;
  }
  window.quenlixIOSCloseButton.setVisible(false);
  if (row.webshell_provider_supports_home === true) {
    window.location.assign(url.href);
  } else {
    window.open(url.href, '_blank', 'noopener,noreferrer');
  }
}

// ---------------------------------------------------------------- actions

function confirmAction(action, name) {
  var texts =
    action === 'delete'
      ? { title: 'Delete Instance', message: 'Delete ' + name + '?', confirmText: 'Delete', danger: true }
      : { title: 'Stop Instance', message: 'Stop ' + name + '?', confirmText: 'Stop', danger: false };
  if (isQuenlixMobileViewport()) {
    return openMobileStopSheet({
      name: name,
      title: texts.title,
      message: texts.message,
      confirmText: texts.confirmText,
      danger: texts.danger,
    });
  }
  return openConfirmDialog({
    title: texts.title,
    message: texts.message,
    confirmText: texts.confirmText,
    danger: texts.danger,
    hideCloseButtonOnMobile: true,
  });
}

async function postAction(action, name) {
  var response = await postJSON('/api/' + action, { name: name });
  if (!response.ok) {
    var message = str(await readError(response)).trim();
    throw new Error(message || 'Action failed (' + response.status + ')');
  }
  return (await readJSONSafe(response)) || {};
}

function setBusy(name, key, busy) {
  var id = name + '\n' + key;
  if (busy) list.busy.set(id, true);
  else list.busy.delete(id);
  var selector = '[data-action-key="' + CSS.escape(id) + '"]';
  document.querySelectorAll(selector).forEach(function (node) {
    node.disabled = busy || node.dataset.baseDisabled === '1';
  });
}

function isBusy(name, key) {
  return list.busy.has(name + '\n' + key);
}

export function markActionControl(node, name, key, baseDisabled) {
  node.dataset.actionKey = name + '\n' + key;
  node.dataset.baseDisabled = baseDisabled ? '1' : '0';
  node.disabled = !!baseDisabled || isBusy(name, key);
}

export async function runInstanceAction(name, action) {
  var confirmed = true;
  if (action === 'delete' || action === 'stop') {
    var keepMenu = action === 'delete' && isQuenlixMobileViewport();
    if (!keepMenu) closeActionMenu();
    confirmed = await confirmAction(action, name);
    if (keepMenu) closeActionMenu();
  }
  if (!confirmed) return;
  var key = action === 'delete' ? 'delete' : 'primary';
  setBusy(name, key, true);
  pauseListRefresh();
  try {
    var current = list.store.get(name);
    if (action === 'delete' && current && current.status === 'running') {
      await postAction('stop', name);
      var waited = await waitForStatus(name, 'stopped', 120000);
      if (!waited.row || waited.row.status !== 'stopped') {
        var status = waited.row ? statusLabel(waited.row.status) : t('unknown');
        throw new Error(tf('Stop before delete did not finish for {name}: status {status}', { name: name, status: status }));
      }
    }
    var wasLast = action === 'delete' && list.rows.length <= 1 && !!findRow(list.rows, name);
    var reply = await postAction(action, name);
    if (!wasLast) {
      var message = reply && typeof reply === 'object' ? str(reply.message).trim() : '';
      showToast(message || action + ' success');
    }
    var warning = reply && typeof reply === 'object' ? str(reply.warning).trim() : '';
    if (action === 'start' && warning) showToast('start warning: ' + warning);
    await fetchList({});
    if (action === 'start') {
      var result = await waitForStatus(name, 'running');
      if (!result.row || result.row.status !== 'running') {
        showToast(action + ' ' + name + ' not ready: status ' + (result.row ? str(result.row.status) : 'unknown'));
      }
    }
  } catch (err) {
    showToast((err && err.message) || 'Action failed');
  } finally {
    resumeListRefresh();
    setBusy(name, key, false);
  }
}

export async function deleteBuild(name) {
  var confirmed = await openConfirmDialog({
    title: 'Delete Build',
    message: 'Delete build ' + name + '?',
    confirmText: 'Delete',
    danger: true,
    hideCloseButtonOnMobile: true,
  });
  if (!confirmed) return;
  setBusy(name, 'build-delete', true);
  pauseListRefresh();
  try {
    var response = await postJSON('/api/build/delete', { name: name });
    if (!response.ok) {
      var message = str(await readError(response)).trim();
      throw new Error(message || 'Delete failed (' + response.status + ')');
    }
    if (list.localBuild && list.localBuild.name === name) list.localBuild = null;
    showToast('Build deleted');
    buildDeleted(name);
    await fetchList({ silent: true });
  } catch (err) {
    showToast((err && err.message) || 'Action failed');
  } finally {
    resumeListRefresh();
    setBusy(name, 'build-delete', false);
  }
}

export async function updateAutoStart(name, input, label) {
  var wanted = input.checked;
  input.disabled = true;
  syncToggle(label, input);
  try {
    var response = await postJSON('/api/instance/update', { name: name, auto_start: wanted });
    if (!response.ok) {
      var message = str(await readError(response)).trim();
      throw new Error(message || 'Update failed (' + response.status + ')');
    }
    showToast('Auto start updated');
    fetchList({ silent: true });
  } catch (err) {
    input.checked = !wanted;
    showToast((err && err.message) || 'Update failed');
  } finally {
    input.disabled = false;
    syncToggle(label, input);
  }
}

export function syncToggle(label, input) {
  label.classList.toggle('is-checked', input.checked);
  label.classList.toggle('is-disabled', input.disabled);
  var state = label.querySelector('.toggle-state');
  if (state) state.textContent = t(input.checked ? 'ON' : 'OFF');
}

// ---------------------------------------------------------------- action menu

export function closeActionMenu() {
  if (!list.openMenu) return;
  list.openMenu = '';
  document.querySelectorAll('.action-menu').forEach(function (menu) {
    menu.hidden = true;
  });
  document.querySelectorAll('.menu-btn').forEach(function (b) {
    b.setAttribute('aria-expanded', 'false');
  });
}

export function toggleActionMenu(name, menu, trigger) {
  var opening = list.openMenu !== name;
  closeActionMenu();
  if (!opening) return;
  list.openMenu = name;
  menu.hidden = false;
  trigger.setAttribute('aria-expanded', 'true');
}

document.addEventListener('click', function (ev) {
  if (!list.openMenu) return;
  if (ev.target.closest && ev.target.closest('.menu-wrap')) return;
  if (confirmPending || sheetPending) return;
  closeActionMenu();
});
