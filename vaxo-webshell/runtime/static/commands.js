// What the stored desktop shortcuts do ("desktop_shortcuts" of the settings view), and the
// key listener that runs them. Only a combination that is bound is taken from the terminal;
// every other key reaches the program in the focused pane.
import { canonicalShortcut, eventCombos } from './keys.js';

// ops: the page's operations (see app.js, `ops`).
export function makeCommands(ops) {
  const tabs = () => ops.tabs();
  const active = () => ops.activeTab();
  const activateAt = (index) => {
    const list = tabs();
    const tab = list[index];
    if (tab && tab !== active()) ops.act({ action: 'activate_tab', tab_id: tab.id });
  };
  const step = (delta) => {
    const list = tabs();
    const i = list.indexOf(active());
    if (list.length > 1 && i >= 0) activateAt((i + delta + list.length) % list.length);
  };
  const moveTab = (position) => {
    const tab = active();
    if (tab) ops.act({ action: 'move_tab', tab_id: tab.id, position });
  };
  const commands = {
    fullscreen: () => {
      if (document.fullscreenElement) document.exitFullscreen?.();
      else document.documentElement.requestFullscreen?.().catch(() => {});
    },
    new_tab: () => ops.newTab(),
    close_tab: () => active() && ops.closeTab(active()),
    close_other_tabs: () => active() && ops.closeOtherTabs(active()),
    rename_tab: () => active() && ops.renameTab(active()),
    next_tab: () => step(1),
    previous_tab: () => step(-1),
    last_tab: () => activateAt(tabs().length - 1),
    move_tab_to_first: () => moveTab('first'),
    move_tab_left: () => moveTab('left'),
    move_tab_right: () => moveTab('right'),
    move_tab_to_last: () => moveTab('last'),
    vertical_split: () => ops.split('vertical'),
    horizontal_split: () => ops.split('horizontal'),
    select_up: () => focusToward(ops, 0, -1),
    select_down: () => focusToward(ops, 0, 1),
    select_left: () => focusToward(ops, -1, 0),
    select_right: () => focusToward(ops, 1, 0),
    close_pane: () => ops.closeFocusedPane(),
    theme: () => ops.toggleTheme(),
    switch_container: () => ops.showPicker(),
    copy_terminal: () => ops.copy(),
    paste_terminal: () => ops.paste(),
    search_terminal: () => ops.search(),
    select_all_terminal: () => ops.session()?.term.selectAll(),
    attachment_clipboard: () => ops.uploadClipboard(),
    attachment_file: () => document.getElementById('files-picker')?.click(),
  };
  for (let n = 1; n <= 9; n++) commands[`tab_${n}`] = () => activateAt(n - 1);
  return commands;
}

// The pane whose box lies nearest in the given direction from the focused one.
function focusToward(ops, dx, dy) {
  const boxes = [...document.querySelectorAll('#workspace .pane')];
  const current = document.querySelector('#workspace .pane.active') ?? boxes[0];
  if (!current) return;
  const c = current.getBoundingClientRect();
  const [cx, cy] = [c.left + c.width / 2, c.top + c.height / 2];
  let best = null;
  for (const box of boxes) {
    if (box === current) continue;
    const r = box.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    const along = (x - cx) * dx + (y - cy) * dy;
    if (along <= 0) continue;
    const across = Math.abs((x - cx) * dy) + Math.abs((y - cy) * dx);
    const score = along + 2 * across;
    if (!best || score < best.score) best = { box, score };
  }
  if (best) ops.focusPane(best.box.dataset.paneId);
}

// Runs the bound shortcuts of `list()` (the stored records) from key presses anywhere in
// the page except in the page's own form fields.
export function bindShortcuts(list, commands) {
  let bound = new Map();
  let source = null;
  document.addEventListener(
    'keydown',
    (event) => {
      const records = list();
      if (records !== source) {
        source = records;
        bound = new Map();
        for (const r of Array.isArray(records) ? records : []) {
          const combo = canonicalShortcut(r?.shortcut);
          if (combo && typeof commands[r.action] === 'function' && !bound.has(combo)) bound.set(combo, r.action);
        }
      }
      if (!bound.size || event.isComposing) return;
      const target = event.target;
      const inTerminal = target?.classList?.contains('xterm-helper-textarea');
      if (!inTerminal && target?.closest?.('input, textarea, select, [contenteditable="true"]')) return;
      const action = eventCombos(event).map((c) => bound.get(c)).find(Boolean);
      if (!action) return;
      event.preventDefault();
      event.stopPropagation();
      commands[action]();
    },
    true,
  );
}
