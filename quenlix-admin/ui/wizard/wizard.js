// The create wizard: rendering, opening and closing, the steps, create and clone, and its
// events (the back button on a phone included).
import { attachOverlayScrollbar } from '../kit/controls.js';
import { el, num, str, t } from '../kit/dom.js';
import { closeOverlayThroughHistory, isQuenlixMobileViewport, noteOverlayOpened, registerOverlay, showToast, syncQuenlixOverlayEnvironment } from '../kit/overlays.js';
import { deleteBuild } from '../list/actions.js';
import { list, localBuild, storedRow } from '../list/store.js';
import { openBuildProgress, stopPolling, submit } from './build_view.js';
import { checkTypedPort, clearNotice, deriveDistro, imageText, normalisedImage, notice, resetForm, runNameCheck, sshPortShown, syncForm } from './form.js';
import { loadParents } from './network_fields.js';
import { N, PACKAGES, W, field, form, network, setNote } from './state.js';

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

export function render() {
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

export function renderProgress() {
  var percent = Math.max(0, Math.min(100, num(W.percent)));
  N.bar.style.width = percent + '%';
  N.percent.textContent = Math.round(percent) + '%';
  N.hint.textContent = t(W.hint || (W.outcome === 'failed' ? 'Build failed' : 'Building...'));
  N.build.classList.toggle('is-failed', W.outcome === 'failed');
}

export function renderButtons() {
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

export function isOpen() {
  return !N.root.hidden;
}

export function showDialog() {
  var wasOpen = isOpen();
  N.root.hidden = false;
  W.open = true;
  if (!wasOpen) noteOverlayOpened('create', { step: W.step, flow: W.flow });
  syncQuenlixOverlayEnvironment();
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
  syncQuenlixOverlayEnvironment();
}

export function closeModal() {
  if (!isOpen()) return;
  if (W.step === 5 && W.outcome === 'success') return;
  if (!closeOverlayThroughHistory('create', 'close')) hideDialog();
}

function finishSuccess() {
  if (!closeOverlayThroughHistory('create', 'close')) hideDialog();
}

// The running build to show instead of a new form: the local one, else a listed one.
function runningBuild() {
  var local = localBuild();
  if (local && local.status === 'building' && local.build_active !== false && local.active !== false) return local.name;
  var rows = list.rows || [];
  for (var i = 0; i < rows.length; i++) {
    var row = rows[i];
    // A row fetched while this page's own build ran is older than the page's session.
    if (local && row && local.name === row.name) continue;
    if (row && row.status === 'building' && row.build_active !== false) return str(row.name);
  }
  return '';
}

export function openModal() {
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

export function openCloneModal(name) {
  var running = runningBuild();
  if (running) {
    openBuildProgress(running);
    return;
  }
  var source = storedRow(name);
  if (!source) {
    showToast('Clone source not found');
    return;
  }
  if (source.status !== 'stopped') {
    showToast('Clone source must be stopped');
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
  if (isOpen()) noteOverlayOpened('create', { step: W.step, flow: W.flow });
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
  submit({ name: name, clone_from: W.source, ssh_port: port }, 'Cloning...', storedRow(W.source));
}

// ---------------------------------------------------------------- events

// Binds the wizard's controls and asks for the parent interfaces.
export function initWizard() {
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
    if (W.session && W.session.name && !W.busy) deleteBuild(W.session.name);
  });
  N.close.addEventListener('click', closeModal);
  N.backdrop.addEventListener('click', function () {
    if (!isQuenlixMobileViewport()) closeModal();
  });

  registerOverlay('create', {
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
  attachOverlayScrollbar(N.body, N.card, 26);
  loadParents();
}
