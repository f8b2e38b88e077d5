// The create wizard's state, its nodes and the form's fixed choices.
import { enhanceControls } from '../kit/controls.js';
import { $, t } from '../kit/dom.js';
import { clearNotice, syncForm } from './form.js';
import { createNetworkFields, option } from './network_fields.js';

// ---------------------------------------------------------------- wizard state

export var IMAGES = ['library/archlinux:latest', 'library/debian:bookworm', 'library/debian:bullseye', 'library/debian:stable', 'library/debian:testing'];
export var REGISTRIES = [
  ['registry.qorapp.local', 'Platform registry'],
  ['docker.m.daocloud.io', 'Docker Hub mirror'],
  ['registry-1.docker.io', 'Docker Hub'],
];
export var PACKAGES = ['package_base', 'package_golang', 'package_npm', 'package_cli', 'package_pelgrin', 'package_yay', 'package_codex', 'package_claude', 'package_kde', 'package_xfce'];
export var SEARCH_FIRST = 2022;
export var SEARCH_LAST = 3022;
// The port search asks a few ports at a time and gives up after a bounded number of them.
export var SEARCH_PARALLEL = 4;
export var SEARCH_LIMIT = 128;
export var POLL_MS = 1000;
export var RESULT_MARK = '__QUENLIX_RESULT__:';

export var W = {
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

export var form = $('create-form');
export var N = {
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

export function field(name) {
  return form.elements.namedItem(name);
}

var registrySelect = field('registry');
REGISTRIES.forEach(function (r) {
  registrySelect.appendChild(option(r[0], t(r[1]) + ' (' + r[0] + ')'));
});
registrySelect.appendChild(option('custom', t('Custom')));

export var network = createNetworkFields(form.querySelector('[data-network-root]'), function () {
  clearNotice();
  syncForm();
});
enhanceControls(form);

export function setNote(node, text, style) {
  node.textContent = text || '';
  node.classList.toggle('is-ok', style === 'ok');
  node.classList.toggle('is-warning', style === 'warn');
}

export function showWhen(key, visible) {
  form.querySelectorAll('[data-when="' + key + '"]').forEach(function (n) {
    n.hidden = !visible;
  });
}
