// The status details dialog of an instance.
import { $, el, str, t, tf } from '../kit/dom.js';
import { closeOverlayThroughHistory, historyOverlayName, isQuenlixMobileViewport, noteOverlayOpened, overlays, syncQuenlixOverlayEnvironment } from '../kit/overlays.js';
import { infoRow, progressBlock } from './cards.js';
import { forwardErrorText } from './ssh.js';
import { displayStatus, isForeign, list, statusClass } from './store.js';
import { networkLabel, statusLabel } from './values.js';

// ---------------------------------------------------------------- status details

export var detailNodes = {
  root: $('status-detail-modal'),
  backdrop: document.querySelector('#status-detail-modal .modal-backdrop'),
  title: $('status-detail-title'),
  intro: $('status-detail-intro'),
  content: $('status-detail-content'),
  close: $('status-detail-close'),
};

function renderStatusDetail() {
  var name = list.detailName;
  var row = list.store.get(name) || null;
  detailNodes.title.textContent = row ? tf('Instance details - {name}', { name: name }) : t('Instance details');
  detailNodes.intro.textContent = row
    ? tf('View the current runtime status for {name}.', { name: name })
    : t('View the current runtime status.');
  var content = [];
  if (!row) {
    content.push(el('p', 'detail-hint', t('Instance not found.')));
    detailNodes.content.replaceChildren.apply(detailNodes.content, content);
    return;
  }
  var status = displayStatus(row);
  var heading = 'Runtime status';
  var hint = t('No runtime details are available for the current state.');
  if (status === 'initializing') {
    heading = 'Initializing';
    hint = t(str(row.init_hint).trim() || 'Preparing instance...');
  } else if (status === 'stopping') {
    heading = 'Stopping';
    hint = t(str(row.stop_hint).trim() || 'Waiting for instance to stop...');
  }
  var section = el('section', 'detail-section');
  var head = el('div', 'detail-head');
  head.appendChild(el('h4', '', t(heading)));
  head.appendChild(el('span', 'status-badge ' + statusClass(status), statusLabel(status)));
  section.appendChild(head);
  section.appendChild(el('p', 'detail-hint', hint));
  if (status === 'initializing') section.appendChild(progressBlock('Initialization status', row.init_progress));
  if (status === 'stopping') section.appendChild(progressBlock('Stopping status', row.stop_progress));
  content.push(section);
  var facts = el('dl', 'card-info detail-facts');
  infoRow(facts, 'Name', name);
  infoRow(facts, 'Network', networkLabel(row));
  infoRow(facts, 'User', str(row.username).trim() || '-');
  infoRow(facts, 'Owner', isForeign(row) ? str(row.owner_app_name).trim() || str(row.owner_deploy_id).trim() || '-' : t('Current app'));
  content.push(facts);
  var serviceError = str(row.ssh_service_error).trim();
  var forwardError = forwardErrorText(row);
  if (serviceError || forwardError) {
    var ssh = el('section', 'detail-ssh');
    ssh.appendChild(el('h4', '', t('SSH details')));
    var sshFacts = el('dl', 'card-info');
    if (serviceError) infoRow(sshFacts, 'SSHD error', t(serviceError));
    if (forwardError) infoRow(sshFacts, 'SSH forward error', forwardError);
    ssh.appendChild(sshFacts);
    content.push(ssh);
  }
  detailNodes.content.replaceChildren.apply(detailNodes.content, content);
}

export function isStatusDetailOpen() {
  return !detailNodes.root.hidden;
}

export function refreshStatusDetail() {
  if (isStatusDetailOpen()) renderStatusDetail();
}

export function openStatusDetailModal(name) {
  list.detailName = str(name);
  renderStatusDetail();
  var wasOpen = isStatusDetailOpen();
  detailNodes.root.hidden = false;
  if (!wasOpen || historyOverlayName() !== 'status-detail') noteOverlayOpened('status-detail', { name: list.detailName });
  syncQuenlixOverlayEnvironment();
  detailNodes.close.focus();
}

function hideStatusDetail() {
  detailNodes.root.hidden = true;
  list.detailName = '';
  syncQuenlixOverlayEnvironment();
}

export function closeStatusDetailModal() {
  if (!isStatusDetailOpen()) return;
  if (!closeOverlayThroughHistory('status-detail', 'close')) hideStatusDetail();
}

overlays['status-detail'] = {
  isOpen: isStatusDetailOpen,
  closeFromHistory: hideStatusDetail,
};

detailNodes.close.addEventListener('click', closeStatusDetailModal);
detailNodes.backdrop.addEventListener('click', function () {
  if (!isQuenlixMobileViewport()) closeStatusDetailModal();
});
