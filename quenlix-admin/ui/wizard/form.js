// The create wizard's form: the name and port checks with the server, the rules between
// fields, the defaults and the wizard's notices.
import { postJSON, readError, readJSONSafe } from '../kit/api.js';
import { $, str, syncToggles, t } from '../kit/dom.js';
import { showToast } from '../kit/overlays.js';
import { defaultAccountName } from '../list/store.js';
import { logView } from './build_view.js';
import { IMAGES, N, PACKAGES, REGISTRIES, SEARCH_FIRST, SEARCH_LAST, SEARCH_LIMIT, SEARCH_PARALLEL, W, field, form, network, setNote, showWhen } from './state.js';
import { renderButtons } from './wizard.js';

// ---------------------------------------------------------------- server checks

var NAME_RE = /^[a-z0-9][a-z0-9-]{0,62}$/;

// {ok, text, style}: the note of a name check; stale answers come back as null.
async function checkName(name, isCurrent) {
  if (!name) return { ok: false, text: '', style: '' };
  if (!NAME_RE.test(name)) return { ok: false, text: 'Name must use lowercase letters, numbers, or hyphen', style: 'warn' };
  var message;
  try {
    var response = await postJSON('/api/check-name', { name: name });
    if (!isCurrent()) return null;
    if (response.ok) {
      var reply = (await readJSONSafe(response)) || {};
      if (!isCurrent()) return null;
      if (reply.available === true) return { ok: true, text: 'Name is available', style: 'ok' };
      message = str(reply.message).trim() || 'name check failed (' + response.status + ')';
    } else {
      message = str(await readError(response)).trim() || 'name check failed (' + response.status + ')';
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
    var response = await postJSON('/api/check-port', { port: port, kind: kind, name: name });
    if (!response.ok) return { available: false, message: str(await readError(response)).trim() };
    var reply = (await readJSONSafe(response)) || {};
    return { available: reply.available === true, message: str(reply.message).trim() };
  } catch (err) {
    return { available: false, message: '' };
  }
}

// ---------------------------------------------------------------- notices

export function notice(message) {
  var text = t(str(message));
  if (!W.open) {
    showToast(message);
    return;
  }
  N.notice.textContent = text;
  N.notice.hidden = !text;
}

export function clearNotice() {
  N.notice.textContent = '';
  N.notice.hidden = true;
}

// ---------------------------------------------------------------- form rules

export function normalisedImage(text) {
  var name = text.trim();
  if (name && name.indexOf('/') < 0) name = 'library/' + name;
  return name;
}

export function imageText() {
  var choice = field('image').value;
  return choice === 'custom' ? field('image_custom').value.trim() : choice;
}

// {distro, version} derived from an image name.
export function deriveDistro(text) {
  var image = text.trim();
  var m = /^(?:library\/)?debian:(.+)$/.exec(image);
  if (m) return { distro: 'debian', version: m[1] };
  if (image === 'library/debian' || image === 'debian') return { distro: 'debian', version: 'bookworm' };
  if (image === 'archlinux' || image.indexOf('archlinux:') === 0 || image.indexOf('library/archlinux') === 0) {
    return { distro: 'archlinux', version: '' };
  }
  return { distro: '', version: '' };
}

export function sshPortShown() {
  return field('enable_ssh').checked && network.mode() === 'host';
}

export function syncForm() {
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
export async function checkTypedPort(input, note, tokenKey, okKey, name) {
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

export async function runNameCheck(input, note, tokenKey, okKey) {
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

export function resetForm() {
  form.reset();
  setSelect('image', IMAGES[0]);
  setSelect('registry', REGISTRIES[0][0]);
  setSelect('package_mirror', 'ustc');
  setSelect('locale', browserLocale());
  ['mirror_npm', 'mirror_golang', 'mirror_packages', 'enable_ssh'].forEach(function (key) {
    field(key).checked = true;
  });
  field('username').value = defaultAccountName || 'admin';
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
