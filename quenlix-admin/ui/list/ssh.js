// SSH access of a card: ports, the forward's state and errors, the command and its cell.
import { button, el, iconButton, num, str, t, tf } from '../kit/dom.js';
import { copyText } from './actions.js';
import { openStatusDetailModal } from './details.js';
import { boxDomain, isForeign, settingHelpers, settingsAvailable } from './store.js';

// ---------------------------------------------------------------- SSH

function servicePort(row) {
  var port = num(row.ssh_service_port);
  return port > 0 ? port : num(row.ssh_port);
}

function sshEnabled(row) {
  return row.enable_ssh !== false;
}

function isHostSSH(row) {
  return row.network_mode === 'host' && sshEnabled(row) && servicePort(row) > 0;
}

function detectedPort(row) {
  var p = num(row.ssh_service_detected_port);
  return p >= 1 && p <= 65535 ? p : 0;
}

export function forwardTargetPort(row) {
  var configured = num(row.ssh_forward_target_port);
  if (configured > 0) return configured;
  var detected = detectedPort(row);
  if (detected > 0) return detected;
  if (str(row.network_mode) !== 'host') return 22;
  var service = servicePort(row);
  return service > 0 ? service : 22;
}

var FORWARD_ERROR_SHORT = [
  ['prefix', 'SSH target is not reachable:', 'SSH target is not reachable.'],
  ['exact', 'SSH target closed before sending a banner', 'SSH target closed before sending a banner.'],
  ['prefix', 'SSH target did not send a banner:', 'SSH target did not send a banner.'],
  ['exact', 'SSH target port is not an SSH service', 'SSH target port is not an SSH service.'],
];

// A forward error as a translation key: the known errors shortened, any other as it came.
export function forwardErrorKey(row) {
  var raw = str(row.ssh_forward_error).trim();
  if (!raw) return '';
  for (var i = 0; i < FORWARD_ERROR_SHORT.length; i++) {
    var rule = FORWARD_ERROR_SHORT[i];
    if ((rule[0] === 'prefix' && raw.indexOf(rule[1]) === 0) || (rule[0] === 'exact' && raw === rule[1])) {
      return rule[2];
    }
  }
  return raw;
}

export function forwardErrorText(row) {
  var key = forwardErrorKey(row);
  return key ? t(key) : '';
}

function forwardWarning(row) {
  if (row.ssh_forward_enabled !== true || !sshEnabled(row) || row.status !== 'running') return '';
  var detected = detectedPort(row);
  var target = forwardTargetPort(row);
  if (detected > 0 && detected !== target) {
    return tf('Configured SSH forward target port {configured} does not match detected SSHD port {detected}.', {
      configured: target,
      detected: detected,
    });
  }
  var serviceError = str(row.ssh_service_error).trim();
  if (serviceError) return t(serviceError);
  if (row.ssh_service_ready !== true) return t('SSHD is not ready.');
  return '';
}

function sshSummary(row) {
  var running = row.status === 'running';
  if (running && forwardErrorText(row)) return t('SSH forward failed');
  var warning = forwardWarning(row);
  if (warning) return warning;
  if (running && row.ssh_forward_enabled === true && row.ssh_forward_ready !== true) {
    return t('SSH forward is not ready.');
  }
  if (isForeign(row)) return '';
  if (!sshEnabled(row)) return t('Disabled');
  if (running && str(row.ssh_service_error).trim()) return t('SSHD error');
  return '';
}

function sshCommand(row) {
  var running = row.status === 'running';
  var hostSSH = isHostSSH(row);
  var direct = running && hostSSH;
  var forward =
    running && !hostSSH && row.ssh_forward_enabled === true && row.ssh_forward_ready === true &&
    num(row.ssh_forward_port) > 0;
  if (!direct && !forward) return { kind: '', text: '' };
  var kind = direct ? 'direct' : 'forward';
  var given = str(row.ssh_command).trim();
  if (given) return { kind: kind, text: given };
  var host = str(row.ssh_host).trim() || boxDomain;
  if (!host) return { kind: kind, text: '' };
  var port = direct ? servicePort(row) : num(row.ssh_forward_port);
  return { kind: kind, text: 'ssh -p ' + port + ' ' + str(row.username) + '@' + host };
}

// A control that opens the settings or the SSH forward dialog (setting.js); without
// them it stays disabled.
function dialogOpener(label, panel, row, className) {
  var b = button('link-btn ' + (className || ''), label);
  if (settingsAvailable) {
    b.addEventListener('click', function () {
      if (panel === 'ssh-forward') settingHelpers.openSSHForward(row);
      else settingHelpers.openSettings(row, panel);
    });
  } else {
    b.disabled = true;
  }
  return b;
}

export function buildSSHCell(row) {
  var cell = el('div', 'ssh-cell');
  var command = sshCommand(row);
  var running = row.status === 'running';
  var panel = isHostSSH(row) ? 'ssh' : 'ssh-forward';
  if (command.text) {
    var code = dialogOpener(command.text, panel, row, 'ssh-command');
    cell.appendChild(code);
    var copy = iconButton('copy-btn', 'copy', t('Copy SSH command'));
    copy.addEventListener('click', function () {
      copyText(command.text);
    });
    cell.appendChild(copy);
    return cell;
  }
  var summary = sshSummary(row);
  if (isHostSSH(row)) {
    var hostText = str(row.ssh_service_error).trim() ? summary || t('SSHD is not ready.') : t('Open SSH settings');
    cell.appendChild(dialogOpener(hostText, 'ssh', row));
  } else if (row.ssh_forward_enabled === true) {
    var text;
    if (running) {
      text = forwardErrorText(row) ? summary || t('SSH forward failed') : forwardWarning(row) || t('SSH forward is not ready.');
    } else {
      text = t('SSH Forward');
    }
    cell.appendChild(dialogOpener(text, 'ssh-forward', row));
  } else {
    cell.appendChild(dialogOpener(t('Forward off'), 'ssh-forward', row));
  }
  if (summary) {
    var details = button('link-btn details-btn', t('View details'));
    details.addEventListener('click', function () {
      openStatusDetailModal(str(row.name));
    });
    cell.appendChild(details);
  }
  return cell;
}
