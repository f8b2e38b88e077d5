// The cards of the instance list and the drawing of the list.
import { pruneOverlayScrollbars } from '../kit/controls.js';
import { actAsButton, button, el, iconButton, num, str, t, tf } from '../kit/dom.js';
import { closeActionMenu, deleteBuild, markActionControl, openWebShell, runInstanceAction, syncToggle, toggleActionMenu, updateAutoStart } from './actions.js';
import { openStatusDetailModal, refreshStatusDetail } from './details.js';
import { buildSSHCell } from './ssh.js';
import { displayStatus, isBuildRow, isForeign, isInitializing, list, nodes, rebuildStore, renderListWithBuild, settingHelpers, settingsAvailable, signatureOf, statusClass } from './store.js';
import { clampPercent, flowLabel, footprintLabel, formatCPU, formatMemory, formatRate, memoryBarPercent, networkLabel, osLabel, paintLiveValues, statusLabel, updateUsage } from './values.js';
import { openBuildProgress } from '../wizard/build_view.js';
import { openCloneModal } from '../wizard/wizard.js';

// ---------------------------------------------------------------- cards

export function infoRow(container, label, value) {
  var row = el('div', 'info-row');
  row.appendChild(el('dt', '', t(label)));
  var dd = el('dd');
  if (value instanceof Node) dd.appendChild(value);
  else dd.textContent = str(value);
  row.appendChild(dd);
  container.appendChild(row);
  return dd;
}

export function progressBlock(label, percent, extraClass) {
  var p = clampPercent(percent);
  var block = el('div', 'progress-block ' + (extraClass || ''));
  var head = el('div', 'progress-head');
  head.appendChild(el('span', '', t(label)));
  head.appendChild(el('span', 'progress-value', Math.round(p) + '%'));
  block.appendChild(head);
  var bar = el('div', 'bar');
  var fill = el('div', 'bar-fill');
  fill.style.width = p + '%';
  bar.appendChild(fill);
  block.appendChild(bar);
  return block;
}

function usageCard(kind, title) {
  var card = el('div', 'usage-card usage-' + kind);
  var head = el('div', 'usage-head');
  head.appendChild(el('span', 'usage-title', t(title)));
  card.appendChild(head);
  return card;
}

function buildUsage(row) {
  var name = str(row.name);
  var usage = list.usage.get(name) || { cpu: null, memory: num(row.memory_bytes), read: null, write: null, processes: num(row.process_count) };
  var live = list.live.get(name) || {};
  var wrap = el('div', 'usage-grid');

  var cpuShown = live.cpu ? live.cpu.shown : usage.cpu;
  var cpu = usageCard('cpu', 'CPU');
  cpu.appendChild(el('div', 'usage-value', formatCPU(cpuShown))).dataset.value = 'cpu';
  var cpuBar = el('div', 'bar');
  var cpuFill = el('div', 'bar-fill');
  cpuFill.dataset.bar = 'cpu';
  cpuFill.style.width = clampPercent(cpuShown) + '%';
  cpuBar.appendChild(cpuFill);
  cpu.appendChild(cpuBar);
  cpu.appendChild(el('div', 'usage-trail', tf('Proc {count}', { count: usage.processes })));
  wrap.appendChild(cpu);

  var memShown = live.memory ? live.memory.shown : usage.memory;
  var mem = usageCard('memory', 'Memory');
  mem.appendChild(el('div', 'usage-value', formatMemory(memShown))).dataset.value = 'memory';
  var memBar = el('div', 'bar');
  var memFill = el('div', 'bar-fill');
  memFill.dataset.bar = 'memory';
  memFill.style.width = memoryBarPercent(memShown) + '%';
  memBar.appendChild(memFill);
  mem.appendChild(memBar);
  mem.appendChild(el('div', 'usage-trail', t(footprintLabel(usage.memory))));
  wrap.appendChild(mem);

  var io = usageCard('io', 'IO');
  io.appendChild(el('div', 'usage-io', tf('Read {value}', { value: formatRate(usage.read) })));
  io.appendChild(el('div', 'usage-io', tf('Write {value}', { value: formatRate(usage.write) })));
  io.appendChild(el('div', 'usage-trail', t(flowLabel(usage.read, usage.write))));
  wrap.appendChild(io);
  return wrap;
}

function buildCardBody(row) {
  var name = str(row.name);
  var own = !isForeign(row);
  var bodyNode = el('div', 'card-body');
  if (isBuildRow(row)) {
    var failed = row.status === 'failed';
    var panel = el('div', 'state-panel build-panel' + (failed ? ' is-failed' : ''));
    panel.appendChild(el('div', 'state-title', t(failed ? 'Build failed' : 'Build in progress')));
    panel.appendChild(el('div', 'state-hint', t(str(row.build_hint).trim() || (failed ? 'Build failed' : 'Building...'))));
    if (!failed) {
      var progress = clampPercent(row.build_progress);
      var block = progressBlock('Build status', progress);
      if (progress === 0) block.querySelector('.progress-value').textContent = t('Queued');
      panel.appendChild(block);
    }
    var source = str(row.build_source).trim();
    if (source) {
      var chip = el('span', 'chip');
      chip.appendChild(el('span', 'chip-label', t('Source')));
      chip.appendChild(el('span', 'chip-value', source));
      panel.appendChild(chip);
    }
    var buttons = el('div', 'state-actions');
    var view = button('', t(failed ? 'View log' : 'View build'));
    view.addEventListener('click', function () {
      openBuildProgress(name);
    });
    buttons.appendChild(view);
    var del = button('danger-ghost', t('Delete'));
    markActionControl(del, name, 'build-delete', false);
    del.addEventListener('click', function () {
      deleteBuild(name);
    });
    buttons.appendChild(del);
    panel.appendChild(buttons);
    bodyNode.appendChild(panel);
    return bodyNode;
  }
  if (isInitializing(row)) {
    var init = el('div', 'state-panel init-panel');
    init.appendChild(el('div', 'state-title', t('Initialization in progress')));
    init.appendChild(el('div', 'state-hint', t(str(row.init_hint).trim() || 'Preparing instance...')));
    init.appendChild(progressBlock('Init status', row.init_progress));
    if (own) {
      var details = button('', t('View details'));
      details.addEventListener('click', function () {
        openStatusDetailModal(name);
      });
      init.appendChild(details);
    }
    bodyNode.appendChild(init);
    return bodyNode;
  }
  if (row.status === 'stopping') {
    var stop = el('div', 'state-panel stop-panel');
    stop.appendChild(el('div', 'state-title', t('Stopping in progress')));
    stop.appendChild(el('div', 'state-hint', t(str(row.stop_hint).trim() || 'Waiting for runtime to stop...')));
    stop.appendChild(progressBlock('Stop status', row.stop_progress));
    if (own) {
      stop.classList.add('is-clickable');
      actAsButton(stop, function () {
        openStatusDetailModal(name);
      });
    }
    bodyNode.appendChild(stop);
    return bodyNode;
  }
  if (row.status === 'running') bodyNode.appendChild(buildUsage(row));
  return bodyNode;
}

function buildCard(row) {
  var name = str(row.name);
  var own = !isForeign(row);
  var build = isBuildRow(row);
  var initializing = isInitializing(row);
  var status = displayStatus(row);
  var card = el('article', 'instance-card ' + statusClass(status) + (own ? '' : ' is-foreign'));
  card.dataset.name = name;
  if (row.status === 'running' && !initializing && !build) card.dataset.live = '1';

  var head = el('header', 'card-head');
  var title = el('div', 'card-title');
  var dot = el('span', 'status-dot');
  dot.title = statusLabel(status);
  title.appendChild(dot);
  title.appendChild(el('h3', 'instance-name', name));
  if (build || initializing || row.status === 'stopping') {
    title.appendChild(el('span', 'status-badge ' + statusClass(status), statusLabel(status)));
  }
  head.appendChild(title);

  var actions = el('div', 'card-actions');
  var stopHint = t(str(row.stop_hint).trim() || 'Waiting for runtime to stop...');
  var initHint = t(str(row.init_hint).trim() || 'Preparing instance...');
  if (build) {
    var unavailable = button('primary-action', t('Start'), 'play');
    unavailable.disabled = true;
    unavailable.title = t('Unavailable while building');
    actions.appendChild(unavailable);
  } else if (own) {
    var primary;
    if (row.status === 'stopping') {
      primary = button('primary-action', t('Stop'), 'pause');
      primary.title = stopHint;
      markActionControl(primary, name, 'primary', true);
    } else if (row.status === 'running') {
      primary = button('primary-action', t('Stop'), 'pause');
      markActionControl(primary, name, 'primary', false);
      primary.addEventListener('click', function () {
        runInstanceAction(name, 'stop');
      });
    } else {
      primary = button('primary-action accent', t('Start'), 'play');
      markActionControl(primary, name, 'primary', false);
      primary.addEventListener('click', function () {
        runInstanceAction(name, 'start');
      });
    }
    actions.appendChild(primary);
  }

  var terminal;
  if (row.status === 'running' && !initializing) {
    terminal = iconButton('terminal-btn', 'terminal', t('Quenlix Web Shell'));
    terminal.addEventListener('click', function () {
      openWebShell(row);
    });
  } else {
    var why = t('Web Shell unavailable');
    if (initializing) why = initHint;
    else if (row.status === 'stopping') why = stopHint;
    terminal = iconButton('terminal-btn', 'terminal', why);
    terminal.disabled = true;
  }
  actions.appendChild(terminal);

  if (build) {
    var noSettings = iconButton('settings-btn', 'settings', t('Settings unavailable'));
    noSettings.disabled = true;
    actions.appendChild(noSettings);
  } else if (own) {
    var settings = iconButton('settings-btn', 'settings', t('Settings'));
    if (settingsAvailable) {
      settings.addEventListener('click', function () {
        settingHelpers.openSettings(row, 'ssh');
      });
    } else {
      settings.disabled = true;
    }
    actions.appendChild(settings);
  }

  if (own && !build) {
    var wrap = el('div', 'menu-wrap');
    var trigger = iconButton('menu-btn', 'menu', t('More actions'));
    trigger.setAttribute('aria-haspopup', 'menu');
    trigger.setAttribute('aria-expanded', list.openMenu === name ? 'true' : 'false');
    var menu = el('div', 'action-menu');
    menu.setAttribute('role', 'menu');
    menu.hidden = list.openMenu !== name;
    var clone = button('menu-item', t('Clone'));
    clone.setAttribute('role', 'menuitem');
    // A clone needs a stopped source; the entry says so instead of only being greyed out.
    clone.disabled = row.status !== 'stopped';
    if (clone.disabled) {
      clone.title = t('Stop the instance to clone it.');
      clone.appendChild(el('span', 'menu-hint', t('Stop the instance to clone it.')));
    }
    clone.addEventListener('click', function () {
      closeActionMenu();
      openCloneModal(name);
    });
    menu.appendChild(clone);
    var del = button('menu-item danger-text', t('Delete'));
    del.setAttribute('role', 'menuitem');
    markActionControl(del, name, 'delete', row.status !== 'stopped' && row.status !== 'running');
    del.addEventListener('click', function () {
      runInstanceAction(name, 'delete');
    });
    menu.appendChild(del);
    trigger.addEventListener('click', function (ev) {
      ev.stopPropagation();
      toggleActionMenu(name, menu, trigger);
    });
    wrap.appendChild(trigger);
    wrap.appendChild(menu);
    actions.appendChild(wrap);
  }
  head.appendChild(actions);
  card.appendChild(head);

  var info = el('dl', 'card-info');
  if (!own) {
    infoRow(info, 'App', str(row.owner_app_name).trim() || str(row.owner_deploy_id).trim() || '-');
  }
  infoRow(info, 'OS', osLabel(row));
  infoRow(info, 'User', str(row.username).trim() || '-');
  infoRow(info, 'SSH', buildSSHCell(row));
  infoRow(info, 'Network', networkLabel(row));
  var uptime = Number(row.uptime_sec);
  if ((status === 'running' || status === 'initializing' || status === 'stopping') && isFinite(uptime) && row.uptime_sec !== null && row.uptime_sec !== undefined && uptime >= 0) {
    infoRow(info, 'Started', new Date(Date.now() - uptime * 1000).toLocaleString());
  }
  if (own) {
    var label = el('label', 'toggle');
    var input = el('input');
    input.type = 'checkbox';
    input.checked = row.auto_start === true;
    input.disabled = build;
    label.appendChild(input);
    label.appendChild(el('span', 'toggle-track'));
    label.appendChild(el('span', 'toggle-state'));
    syncToggle(label, input);
    input.addEventListener('change', function () {
      updateAutoStart(name, input, label);
    });
    infoRow(info, 'Auto Start', label);
  } else {
    infoRow(info, 'Auto Start', t(row.auto_start === true ? 'ON' : 'OFF'));
  }
  card.appendChild(info);
  card.appendChild(buildCardBody(row));
  // A build's card opens its build view, as its "View build" button does.
  if (build && own) {
    card.classList.add('is-build');
    card.addEventListener('click', function (ev) {
      if (ev.target.closest && ev.target.closest('button, a, input, label, select')) return;
      openBuildProgress(name);
    });
  }
  return card;
}

export function drawList(rows) {
  var now = performance.now();
  updateUsage(rows, now);
  var signature = signatureOf(rows);
  if (signature === list.signature) {
    rebuildStore(rows);
    paintLiveValues();
    return;
  }
  list.signature = signature;
  rebuildStore(rows);
  var own = [];
  var foreign = [];
  rows.forEach(function (row) {
    if (row && typeof row === 'object') (isForeign(row) ? foreign : own).push(row);
  });

  if (!own.length && !foreign.length) {
    nodes.empty.hidden = false;
    nodes.ownSection.hidden = true;
    nodes.otherSection.hidden = true;
    nodes.loadMore.hidden = true;
    nodes.ownList.replaceChildren();
    nodes.otherList.replaceChildren();
    list.store = new Map();
    list.live = new Map();
    list.samples = new Map();
    list.usage = new Map();
    closeActionMenu();
    refreshStatusDetail();
    return;
  }
  nodes.empty.hidden = true;
  nodes.ownSection.hidden = own.length === 0;
  var cards = own.slice(0, list.renderLimit).map(buildCard);
  nodes.ownList.replaceChildren.apply(nodes.ownList, cards);
  var remaining = own.length - Math.min(own.length, list.renderLimit);
  nodes.loadMore.hidden = remaining <= 0;
  if (remaining > 0) nodes.loadMore.textContent = t('Load more') + ' (' + remaining + ')';
  nodes.otherSection.hidden = foreign.length === 0;
  nodes.otherList.replaceChildren.apply(nodes.otherList, foreign.map(buildCard));
  if (list.openMenu && !list.store.has(list.openMenu)) closeActionMenu();
  pruneOverlayScrollbars();
  paintLiveValues();
  refreshStatusDetail();
}

export function redrawAll() {
  list.signature = null;
  renderListWithBuild(list.rows);
}
