// The web terminal page: instance picker, tabs and split panes drawn from the workspace state
// that the scope's agent keeps, one terminal session per visible pane. Every text that comes
// from the server (names, labels, errors, notices) enters the page as text, never as markup.
import { h, clientId, fetchText, errorText, popupMenu, closePopupMenu } from './util.js';
import { setUpFiles } from './files.js';
import { createKeyBar, touchScreen } from './keybar.js';
import { makeCommands, bindShortcuts } from './commands.js';
import { withDividers } from './dividers.js';
import { watchRevision } from './revision.js';
import { setUpSettings } from './page-settings.js';
import { setUpTouch } from './touch.js';

let TerminalSession = null;
let sessionLoadError = '';
try {
  ({ TerminalSession } = await import('./terminal-session.js'));
} catch (e) {
  sessionLoadError = `The terminal library could not be loaded: ${e.message}`;
}

const $ = (id) => document.getElementById(id);

const app = {
  selector: '',
  state: null,
  panes: new Map(), // pane id -> { box, session, banner }
  terminalOptions: {},
  busy: null,
  activity: new Map(), // pane id -> its last activity summary
  settings: null, // the last settings view
  dragging: false, // a divider is being dragged: redraws wait for its end
  pendingState: false,
  zoom: 0, // font size steps of the key bar's Zoom keys
  inputLocked: false,
};
const phone = touchScreen();

// ------------------------------------------------------------------ messages

function showError(text, detail = '') {
  $('error-text').textContent = text;
  $('error-detail').textContent = detail;
  $('error-detail').hidden = !detail;
  $('error-bar').hidden = false;
}

function clearError() {
  $('error-bar').hidden = true;
}

function showNotice(text) {
  $('notice-text').textContent = text;
  $('notice-bar').hidden = false;
}

// ------------------------------------------------------------------ instance picker

function selectorOf(row) {
  const name = typeof row?.name === 'string' ? row.name.trim() : '';
  const owner = typeof row?.owner_deploy_id === 'string' ? row.owner_deploy_id.trim() : '';
  return name && owner ? `${name}@${owner}` : '';
}

async function showPicker() {
  closeWorkspace();
  $('picker').hidden = false;
  $('instance-title').textContent = '';
  document.title = 'Web terminal';
  const list = $('instance-list');
  list.replaceChildren();
  $('picker-status').textContent = 'Loading instances…';
  $('picker-status').hidden = false;
  const r = await fetchText('api/instances');
  if (!r.ok) {
    $('picker-status').textContent = 'The instances could not be listed.';
    showError(errorText(r));
    return;
  }
  let rows;
  try {
    rows = JSON.parse(r.text);
  } catch (e) {
    showError(`The instance list is not readable: ${e.message}`);
    return;
  }
  rows = Array.isArray(rows) ? rows : [];
  $('picker-status').textContent = rows.length ? '' : 'No instance is available.';
  $('picker-status').hidden = rows.length > 0;
  for (const row of rows) {
    const selector = selectorOf(row);
    const status = typeof row.status === 'string' ? row.status : '';
    const button = h(
      'button',
      { type: 'button', className: 'instance', disabled: !selector, dataset: { selector, status } },
      h('span', { className: 'instance-name' }, String(row.name ?? '')),
      h('span', { className: 'instance-owner' }, String(row.owner_deploy_id ?? '')),
      h('span', { className: `instance-status status-${status === 'running' ? 'running' : 'other'}` }, status),
      row.username ? h('span', { className: 'instance-user' }, String(row.username)) : null,
    );
    button.addEventListener('click', () => openInstance(selector));
    list.append(h('li', {}, button));
  }
}

// ------------------------------------------------------------------ workspace

function workspaceURL(path) {
  return `${path}?${new URLSearchParams({ name: app.selector })}`;
}

async function openInstance(selector) {
  if (!selector) return;
  clearError();
  closeWorkspace();
  app.selector = selector;
  const url = new URL(location.href);
  url.searchParams.set('name', selector);
  history.replaceState(null, '', url);
  $('picker').hidden = true;
  $('instance-title').textContent = selector;
  document.title = `${selector} – Web terminal`;
  $('workspace').hidden = false;
  $('workspace').replaceChildren(h('div', { className: 'workspace-status' }, 'Starting the terminal…'));
  keyBar.element.hidden = !phone;
  await refreshState();
  revision.opened();
}

function closeWorkspace() {
  for (const pane of app.panes.values()) pane.session?.dispose();
  app.panes.clear();
  app.activity = new Map();
  closeTabMenu();
  app.state = null;
  app.selector = '';
  $('tab-strip').replaceChildren();
  $('new-tab-button').hidden = true;
  $('tab-more').hidden = true;
  keyBar.element.hidden = true;
  $('workspace').hidden = true;
  $('workspace').replaceChildren();
}

// One workspace request at a time; a later refresh waits for the one in flight.
function serial(fn) {
  const run = (app.busy ?? Promise.resolve()).then(fn, fn);
  app.busy = run.catch(() => {});
  return run;
}

async function refreshState() {
  const selector = app.selector;
  return serial(async () => {
    if (selector !== app.selector) return;
    const r = await fetchText(workspaceURL('api/workspace'));
    if (selector !== app.selector) return;
    if (!r.ok) {
      await showStartupError(r);
      return;
    }
    applyState(r.text);
  });
}

async function act(action) {
  const selector = app.selector;
  return serial(async () => {
    if (selector !== app.selector) return;
    const r = await fetchText(workspaceURL('api/workspace'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(action),
    });
    if (selector !== app.selector) return;
    if (!r.ok) {
      showError(errorText(r));
      return;
    }
    applyState(r.text);
  });
}

async function showStartupError(r) {
  const text = errorText(r);
  // The server's text may already carry the start-up trace; the stored trace is the full one.
  const trace = await fetchText(workspaceURL('api/agent/startup-error'));
  let stored = '';
  if (trace.ok) {
    try {
      const body = JSON.parse(trace.text);
      if (typeof body?.error === 'string') stored = body.error.trim();
    } catch {
      // no stored trace then
    }
  }
  const [summary, ...rest] = text.split('\n');
  showError(`The terminal could not be started: ${summary}`, stored || rest.join('\n').trim());
  $('workspace').replaceChildren(
    h('div', { className: 'workspace-status' }, h('p', {}, 'The terminal is not available.'), retryButton()),
  );
}

function retryButton() {
  const b = h('button', { type: 'button', className: 'retry' }, 'Try again');
  b.addEventListener('click', () => {
    clearError();
    refreshState();
  });
  return b;
}

function applyState(text) {
  let state;
  try {
    state = JSON.parse(text);
  } catch (e) {
    showError(`The workspace state is not readable: ${e.message}`);
    return;
  }
  if (!state || typeof state !== 'object') return;
  if (typeof state.agent_notice === 'string' && state.agent_notice) showNotice(state.agent_notice);
  app.state = state;
  if (app.dragging) {
    app.pendingState = true;
    return;
  }
  const tabs = Array.isArray(state.tabs) ? state.tabs : [];
  if (!tabs.length) {
    // The agent gives an empty workspace a new tab on its next request.
    if (!app.emptyOnce) {
      app.emptyOnce = true;
      refreshState();
    }
    return;
  }
  app.emptyOnce = false;
  renderTabs(state, tabs);
  renderLayout(activeTab(state, tabs));
}

function activeTab(state, tabs) {
  return tabs.find((t) => t.id === state.active_tab_id) ?? tabs[0];
}

function renderTabs(state, tabs) {
  const strip = $('tab-strip');
  const active = activeTab(state, tabs);
  strip.replaceChildren(
    ...tabs.map((tab) => {
      const label = h('span', { className: 'tab-label' }, String(tab.label || tab.id));
      const close = h('span', { className: 'tab-close', role: 'button', title: 'Close terminal', ariaLabel: 'Close terminal' }, '×');
      const el = h('div', {
        className: `tab${tab === active ? ' active' : ''}`,
        role: 'tab',
        tabIndex: 0,
        ariaSelected: String(tab === active),
        dataset: { tabId: tab.id },
      }, label, close);
      el.addEventListener('click', (event) => {
        if (event.target === close) closeTab(tab);
        else if (tab !== active) act({ action: 'activate_tab', tab_id: tab.id });
      });
      el.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          el.click();
        } else if (event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10')) {
          event.preventDefault();
          openTabMenu(tab, el);
        }
      });
      el.addEventListener('dblclick', () => renameTab(tab));
      el.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openTabMenu(tab, el);
      });
      const activity = tabActivity(tab);
      if (activity) el.title = activity;
      return el;
    }),
  );
  $('new-tab-button').hidden = false;
  fitTabStrip();
}

// The active tab is kept whole in the strip: scrolled into it, and narrowed (its label cut)
// where the strip is narrower than the tab; then the tabs left out are counted.
function fitTabStrip() {
  const strip = $('tab-strip');
  const active = strip.querySelector('.tab.active');
  if (active) {
    active.style.maxWidth = '';
    const box = strip.getBoundingClientRect();
    if (box.width > 0 && active.getBoundingClientRect().width > box.width) active.style.maxWidth = `${box.width}px`;
    const r = active.getBoundingClientRect();
    if (r.left < box.left) strip.scrollLeft -= box.left - r.left;
    else if (r.right > box.right) strip.scrollLeft += r.right - box.right;
  }
  showHiddenTabs();
}

// Tabs that the strip cannot show are counted on a button that lists them all.
function showHiddenTabs() {
  const strip = $('tab-strip');
  const more = $('tab-more');
  const box = strip.getBoundingClientRect();
  const hidden = [...strip.querySelectorAll('.tab')].filter((el) => {
    const r = el.getBoundingClientRect();
    return r.left < box.left - 1 || r.right > box.right + 1;
  }).length;
  more.hidden = hidden === 0;
  more.textContent = `+${hidden}`;
  more.title = `${hidden} more terminal${hidden === 1 ? '' : 's'}: show all`;
  more.setAttribute('aria-label', more.title);
}

function openTabList() {
  const state = app.state;
  const tabs = Array.isArray(state?.tabs) ? state.tabs : [];
  const current = activeTab(state ?? {}, tabs);
  popupMenu($('tab-more'), tabs.map((tab) => ({
    label: `${tab === current ? '● ' : ''}${tab.label || tab.id}`,
    run: () => tab !== current && act({ action: 'activate_tab', tab_id: tab.id }),
  })), 'tab-list');
}

// Panes that run a program (the activity says busy), asked fresh from the agent.
async function busyPanes(ids) {
  let panes = [...app.activity.values()];
  const r = await fetchText(workspaceURL('api/workspace/activity'));
  if (r.ok) {
    try {
      const body = JSON.parse(r.text);
      if (Array.isArray(body?.panes)) panes = body.panes;
    } catch {
      // the last answer then
    }
  }
  return panes.filter((p) => p && ids.includes(p.id) && p.busy === true);
}

async function confirmClose(ids, what) {
  const busy = await busyPanes(ids);
  if (!busy.length) return true;
  const names = busy.map((p) => p.command_line || p.command || 'a program').join(', ');
  return confirm(`${what} runs ${names}. Close it anyway?`);
}

async function closeTab(tab) {
  const ids = (tab.panes ?? []).map((p) => p.id);
  if (await confirmClose(ids, 'This terminal')) act({ action: 'close_tab', tab_id: tab.id });
}

async function closeOtherTabs(tab) {
  const ids = (app.state?.tabs ?? []).filter((t) => t.id !== tab.id).flatMap((t) => (t.panes ?? []).map((p) => p.id));
  if (await confirmClose(ids, 'Another terminal')) act({ action: 'close_other_tabs', tab_id: tab.id });
}

async function closePane(tabId, paneId) {
  if (await confirmClose([paneId], 'This pane')) act({ action: 'close_pane', tab_id: tabId, pane_id: paneId });
}

function renameTab(tab) {
  const next = prompt('Terminal name', String(tab.label ?? ''));
  if (next !== null && next.trim()) act({ action: 'rename_tab', tab_id: tab.id, label: next });
}

// What runs in the tab's focused pane, from the last activity answer.
function tabActivity(tab) {
  const pane = app.activity.get(tab.active_pane_id);
  if (!pane) return '';
  return [pane.command_line || pane.command, pane.cwd].filter(Boolean).join(' — ');
}

function closeTabMenu() {
  document.querySelector('.tab-menu')?.remove();
  closePopupMenu();
}

function openTabMenu(tab, anchor) {
  closeTabMenu();
  const item = (label, onClick) => {
    const b = h('button', { type: 'button', role: 'menuitem' }, label);
    b.addEventListener('click', () => {
      closeTabMenu();
      onClick();
    });
    return b;
  };
  const menu = h(
    'div',
    { className: 'tab-menu', role: 'menu', dataset: { tabId: tab.id } },
    item('Rename…', () => renameTab(tab)),
    item('Move left', () => act({ action: 'move_tab', tab_id: tab.id, position: 'left' })),
    item('Move right', () => act({ action: 'move_tab', tab_id: tab.id, position: 'right' })),
    item('Close other terminals', () => closeOtherTabs(tab)),
  );
  const r = anchor.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(r.left, innerWidth - 200))}px`;
  menu.style.top = `${r.bottom}px`;
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      closeTabMenu();
      anchor.focus();
    }
  });
  document.body.append(menu);
  menu.querySelector('button').focus();
}

document.addEventListener('pointerdown', (event) => {
  if (!event.target.closest?.('.tab-menu')) closeTabMenu();
});

// Labels follow what runs in the panes: the agent names a tab after its focused pane's
// directory or command once it has scanned them, so a change seen here asks for the state.
const activityEveryMs = 4000;
async function pollActivity() {
  const selector = app.selector;
  if (!selector || document.hidden || !app.state) return;
  const r = await fetchText(workspaceURL('api/workspace/activity'));
  if (!r.ok || selector !== app.selector) return;
  let body;
  try {
    body = JSON.parse(r.text);
  } catch {
    return;
  }
  const panes = Array.isArray(body?.panes) ? body.panes : [];
  let changed = false;
  const next = new Map();
  for (const p of panes) {
    if (!p || typeof p.id !== 'string') continue;
    next.set(p.id, p);
    const old = app.activity.get(p.id);
    if (!old || old.cwd !== p.cwd || old.command !== p.command || old.command_line !== p.command_line) changed = true;
  }
  app.activity = next;
  if (changed) await refreshState();
}
setInterval(() => {
  pollActivity().catch(() => {});
}, activityEveryMs);

// Draws the tab's layout tree; pane boxes (and their terminal sessions) outlive the redraw
// as long as their pane stays visible.
function renderLayout(tab) {
  const visible = new Set();
  const paneIds = new Set((tab.panes ?? []).map((p) => p.id));
  const layout = tab.layout ?? (tab.panes?.length ? { type: 'leaf', paneId: tab.panes[0].id } : null);
  const build = (node) => {
    if (!node || typeof node !== 'object') return null;
    if (node.type === 'leaf') {
      if (typeof node.paneId !== 'string' || !paneIds.has(node.paneId)) return null;
      visible.add(node.paneId);
      return paneBox(tab, node.paneId);
    }
    const list = (Array.isArray(node.children) ? node.children : []).filter((c) => c && typeof c === 'object');
    // Sizes are percent shares that need not add up to 100; a child without one gets an
    // even part of what the others leave.
    const sizeOf = (c) => (Number.isFinite(Number(c.size)) && Number(c.size) > 0 ? Number(c.size) : 0);
    const given = list.reduce((sum, c) => sum + sizeOf(c), 0);
    const unsized = list.filter((c) => !sizeOf(c)).length;
    const fill = unsized ? Math.max(5, given < 100 ? (100 - given) / unsized : 100 / list.length) : 0;
    const items = list
      .map((child) => {
        const el = build(child);
        if (!el) return null;
        const wrap = h('div', { className: 'split-child' }, el);
        const share = sizeOf(child) || fill;
        wrap.style.flex = `${share} 1 0`;
        return { node: child, wrap, share };
      })
      .filter(Boolean);
    if (!items.length) return null;
    // "vertical" splits put the panes side by side, "horizontal" ones above each other.
    const direction = node.direction === 'horizontal' ? 'column' : 'row';
    return h('div', { className: `split split-${direction}` }, ...withDividers(items, direction, dragHooks(tab)));
  };
  const root = build(layout);
  for (const [id, pane] of app.panes) {
    if (!visible.has(id)) {
      pane.session?.dispose();
      app.panes.delete(id);
    }
  }
  $('workspace').replaceChildren(...(root ? [root] : []));
  for (const [id, pane] of app.panes) {
    pane.box.classList.toggle('active', id === tab.active_pane_id);
    pane.box.dataset.single = String((tab.panes ?? []).length < 2);
    pane.tabId = tab.id;
    if (!pane.session && !pane.failed) startSession(id, pane);
  }
  const focused = app.panes.get(tab.active_pane_id);
  if (focused?.session && !document.activeElement?.closest?.('#settings-drawer')) focused.session.focus();
}

// A divider drag holds redraws back; its end stores the tab's new tree, and the answer
// (or the state that came meanwhile) is drawn.
function dragHooks(tab) {
  return {
    start: () => {
      app.dragging = true;
    },
    move: () => {},
    end: (changed) => {
      app.dragging = false;
      const pending = app.pendingState;
      app.pendingState = false;
      if (changed && tab.layout) {
        act({ action: 'update_layout', tab_id: tab.id, layout: tab.layout, active_pane_id: tab.active_pane_id ?? '' });
      } else if (pending && app.state) {
        applyState(JSON.stringify(app.state));
      }
    },
  };
}

function paneBox(tab, paneId) {
  let pane = app.panes.get(paneId);
  if (pane) return pane.box;
  const tools = h('div', { className: 'pane-tools' });
  const addTool = (label, title, onClick) => {
    const b = h('button', { type: 'button', title, ariaLabel: title }, label);
    b.addEventListener('click', (event) => {
      event.stopPropagation();
      onClick();
    });
    tools.append(b);
  };
  const banner = h('div', { className: 'pane-banner', hidden: true });
  const body = h('div', { className: 'pane-body' });
  const box = h('div', { className: 'pane', dataset: { paneId } }, tools, body, banner);
  pane = { box, body, banner, session: null, tabId: tab.id };
  const size = () => ({ cols: pane.session?.term.cols ?? 0, rows: pane.session?.term.rows ?? 0 });
  addTool('◫', 'Split side by side', () =>
    act({ action: 'split_pane', tab_id: pane.tabId, pane_id: paneId, direction: 'vertical', cols: Math.floor(size().cols / 2), rows: size().rows }));
  addTool('⊟', 'Split above and below', () =>
    act({ action: 'split_pane', tab_id: pane.tabId, pane_id: paneId, direction: 'horizontal', cols: size().cols, rows: Math.floor(size().rows / 2) }));
  addTool('⇱', 'Move to a new tab', () => act({ action: 'move_pane_to_tab', tab_id: pane.tabId, pane_id: paneId }));
  tools.lastChild.classList.add('pane-move');
  addTool('×', 'Close pane', () => closePane(pane.tabId, paneId));
  app.panes.set(paneId, pane);
  return box;
}

function startSession(paneId, pane) {
  if (!TerminalSession) {
    pane.failed = true;
    setBanner(pane, sessionLoadError);
    return;
  }
  const session = new TerminalSession({
    selector: app.selector,
    paneId,
    clientId,
    terminalOptions: app.terminalOptions,
    inputFilter: (text) => keyBar.filter(text),
    inputLocked: app.inputLocked,
    onFocus: () => {
      const state = app.state;
      const tab = state?.tabs?.find((t) => t.id === pane.tabId);
      if (tab && (tab.active_pane_id !== paneId || state.active_tab_id !== tab.id)) {
        tab.active_pane_id = paneId; // no second request while this one runs
        for (const [id, p] of app.panes) p.box.classList.toggle('active', id === paneId);
        act({ action: 'activate_pane', tab_id: pane.tabId, pane_id: paneId });
      }
    },
    onStatus: (status) => {
      pane.box.dataset.status = status;
      if (status === 'live' || status === 'connecting' || status === 'reconnecting') setBanner(pane, '');
      else if (status === 'disconnected') setBanner(pane, 'Disconnected.', 'Reconnect', () => session.reconnect());
    },
    onExit: ({ message, code, fatal }) => {
      if (fatal) {
        setBanner(pane, message || 'The terminal could not be started.', 'Try again', () => session.reconnect());
        showError(message || 'The terminal could not be started.');
        return;
      }
      if (code >= 0 || /pane not found|pane has exited/i.test(message)) {
        // The agent removes a pane whose shell ended: draw the workspace again.
        refreshState();
        return;
      }
      setBanner(pane, message || 'The terminal ended.', 'Reconnect', () => session.reconnect());
    },
  });
  pane.session = session;
  session.open(pane.body);
  // Copy on mouse selection: a selection made with the mouse goes to the clipboard when the
  // button is let go.
  session.element.addEventListener('mouseup', () => {
    if (app.settings?.desktop_mouse_clipboard_enabled === false || phone) return;
    const text = session.term.hasSelection() ? session.term.getSelection() : '';
    if (text) writeClipboard(text);
  });
}

function writeClipboard(text) {
  navigator.clipboard?.writeText(text).catch(() => {});
}

function focusedSession() {
  const tabs = app.state?.tabs ?? [];
  const tab = activeTab(app.state ?? {}, tabs);
  return tab ? app.panes.get(tab.active_pane_id)?.session ?? null : null;
}

function setBanner(pane, text, actionLabel, onAction) {
  pane.banner.replaceChildren();
  pane.banner.hidden = !text;
  if (!text) return;
  pane.banner.append(h('span', {}, text));
  if (actionLabel) {
    const b = h('button', { type: 'button' }, actionLabel);
    b.addEventListener('click', () => {
      setBanner(pane, '');
      onAction();
    });
    pane.banner.append(b);
  }
}

function newTab() {
  const tabs = app.state?.tabs ?? [];
  const tab = activeTab(app.state ?? {}, tabs);
  const source = tab ? app.panes.get(tab.active_pane_id)?.session : null;
  act({
    action: 'create_tab',
    tab_id: tab?.id ?? '',
    pane_id: tab?.active_pane_id ?? '',
    cols: source?.term.cols ?? 0,
    rows: source?.term.rows ?? 0,
  });
}

// ------------------------------------------------------------------ settings

const BASE_FONT_SIZE = 14;
const THEMES = {
  dark: { background: '#101318', foreground: '#d8dee9', cursor: '#d8dee9', selectionBackground: '#3b4b63' },
  light: { background: '#fbfbfa', foreground: '#1f2328', cursor: '#1f2328', selectionBackground: '#b6d4fe' },
};

// A settings view (with the terminal options it gives) reaches the key bar, the shortcuts,
// the switches and every open terminal.
function applySettingsView(view, options) {
  app.settings = view;
  keyBar.setRows(view.mobile_shortcuts);
  setTerminalOptions({ ...options, fontSize: BASE_FONT_SIZE + app.zoom });
}

function setTerminalOptions(options) {
  app.terminalOptions = { ...app.terminalOptions, ...options };
  for (const pane of app.panes.values()) pane.session?.setOptions(options);
}

// ------------------------------------------------------------------ start

$('instances-button').addEventListener('click', () => {
  const url = new URL(location.href);
  url.searchParams.delete('name');
  history.replaceState(null, '', url);
  clearError();
  showPicker();
});
$('new-tab-button').addEventListener('click', newTab);
$('notice-close').addEventListener('click', () => {
  $('notice-bar').hidden = true;
});
$('error-close').addEventListener('click', clearError);

$('tab-more').addEventListener('click', openTabList);
$('tab-strip').addEventListener('scroll', showHiddenTabs, { passive: true });
// The strip's width follows the window and the controls beside it (some show only once the
// settings are in; the hint itself takes room). In the next frame: a hint shown from the
// observer's callback would resize the strip within it.
let tabStripFrame = 0;
new ResizeObserver(() => {
  tabStripFrame ||= requestAnimationFrame(() => {
    tabStripFrame = 0;
    fitTabStrip();
  });
}).observe($('tab-strip'));

const files = setUpFiles({ selector: () => app.selector, showError, showNotice });

function split(direction) {
  const tab = activeTab(app.state ?? {}, app.state?.tabs ?? []);
  const session = tab ? app.panes.get(tab.active_pane_id)?.session : null;
  if (!session) return;
  const { cols, rows } = session.term;
  act({
    action: 'split_pane', tab_id: tab.id, pane_id: tab.active_pane_id, direction,
    cols: direction === 'vertical' ? Math.floor(cols / 2) : cols,
    rows: direction === 'horizontal' ? Math.floor(rows / 2) : rows,
  });
}

// What the shortcuts, the key bar and its menu act on.
const ops = {
  tabs: () => app.state?.tabs ?? [],
  activeTab: () => activeTab(app.state ?? {}, app.state?.tabs ?? []),
  session: focusedSession,
  act,
  newTab,
  closeTab,
  closeOtherTabs,
  renameTab,
  split,
  closeFocusedPane: () => {
    const tab = ops.activeTab();
    if (tab?.active_pane_id) closePane(tab.id, tab.active_pane_id);
  },
  focusPane: (paneId) => app.panes.get(paneId)?.session?.focus(),
  showPicker: () => $('instances-button').click(),
  copy: () => {
    const term = focusedSession()?.term;
    if (term?.hasSelection()) writeClipboard(term.getSelection());
  },
  paste: async () => {
    const session = focusedSession();
    const text = await navigator.clipboard?.readText().catch(() => '');
    if (session && text) session.term.paste(text);
  },
  search: () => {
    const session = focusedSession();
    const text = session ? prompt('Find in the terminal') : null;
    if (text && !findInTerminal(session.term, text)) showNotice(`Not found: ${text}`);
  },
  uploadClipboard: async () => {
    try {
      const items = await navigator.clipboard.read();
      const parts = [];
      for (const item of items) {
        const type = item.types.find((t) => t !== 'text/plain' && t !== 'text/html') ?? item.types[0];
        if (!type) continue;
        const blob = await item.getType(type);
        const ext = type === 'text/plain' ? '' : type.split('/')[1]?.replace(/[^a-z0-9]/gi, '');
        parts.push({ blob, name: ext ? `clipboard.${ext}` : '' });
      }
      if (parts.length) files.upload(parts);
      else showNotice('The clipboard is empty.');
    } catch (e) {
      showError(`The clipboard cannot be read: ${e.message}`);
    }
  },
  toggleTheme: () => {
    const next = app.theme === 'light' ? 'dark' : 'light';
    app.theme = next;
    try {
      localStorage.setItem('webshell-theme', next);
    } catch {
      // this page only
    }
    setTerminalOptions({ theme: THEMES[next] });
  },
};

// The last match of the text, searching from the bottom of the history up; it is selected
// and scrolled into view.
function findInTerminal(term, text) {
  const buffer = term.buffer.active;
  for (let y = buffer.length - 1; y >= 0; y--) {
    const x = buffer.getLine(y)?.translateToString(true).indexOf(text) ?? -1;
    if (x >= 0) {
      term.select(x, y, text.length);
      term.scrollToLine(Math.max(0, y - Math.floor(term.rows / 2)));
      return true;
    }
  }
  return false;
}

function mobileMenu(anchor) {
  const tab = ops.activeTab();
  popupMenu(anchor, [
    { label: 'New terminal', run: newTab },
    { label: 'Split side by side', run: () => split('vertical') },
    { label: 'Split above and below', run: () => split('horizontal') },
    { label: 'Rename terminal…', run: () => tab && renameTab(tab) },
    { label: 'Close pane', run: ops.closeFocusedPane },
    { label: 'Files', run: () => $('files-button')?.click() },
    { label: 'Settings', run: () => $('settings-button').click() },
    { label: 'Instances', run: ops.showPicker },
  ], 'mobile-menu');
}

const keyBar = createKeyBar({
  session: focusedSession,
  actions: {
    copy: ops.copy,
    paste: ops.paste,
    swapTab: () => {
      const recent = (app.state?.recent_tab_ids ?? []).filter((id) => id !== app.state?.active_tab_id);
      const other = recent[0] ?? ops.tabs().find((t) => t.id !== app.state?.active_tab_id)?.id;
      if (other) act({ action: 'activate_tab', tab_id: other });
    },
    zoom: (step) => {
      app.zoom = Math.max(8 - BASE_FONT_SIZE, Math.min(32 - BASE_FONT_SIZE, app.zoom + step));
      setTerminalOptions({ fontSize: BASE_FONT_SIZE + app.zoom });
    },
    openMenu: mobileMenu,
  },
});
$('main').after(keyBar.element);
bindShortcuts(() => app.settings?.desktop_shortcuts, makeCommands(ops));

try {
  app.theme = localStorage.getItem('webshell-theme') === 'light' ? 'light' : 'dark';
} catch {
  app.theme = 'dark';
}
app.terminalOptions.theme = THEMES[app.theme];

const revision = watchRevision({
  // Only a workspace that answered: one that cannot start has its own error on screen.
  selector: () => (app.state ? app.selector : ''),
  clientId,
  onLock: (locked) => {
    app.inputLocked = locked;
    for (const pane of app.panes.values()) pane.session?.setInputLocked(locked);
  },
});

if (phone) {
  document.documentElement.dataset.touch = 'true';
  setUpTouch({
    workspace: $('workspace'),
    session: (box) => app.panes.get(box?.dataset.paneId)?.session ?? null,
    pixelScroll: () => app.settings?.mobile_pixel_scroll_enabled !== false,
    reminder: () => app.settings?.mobile_double_tap_reminder_enabled !== false,
    showNotice,
  });
}

setUpSettings({ apply: applySettingsView, active: () => Boolean(app.selector) });
const initial = new URLSearchParams(location.search).get('name')?.trim() ?? '';
if (sessionLoadError) showError(sessionLoadError);
if (initial) openInstance(initial);
else showPicker();
