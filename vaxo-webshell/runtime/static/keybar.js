// The phone key bar: the settings view's two rows of "mobile_shortcuts" as buttons under the
// terminal (above the on-screen keyboard), sending each key's bytes to the focused pane.
// Ctrl, Alt and Shift are sticky: they apply to the next key, from the bar or typed.
import { h } from './util.js';
import { keyBytes, applyModifiers } from './keys.js';

// createKeyBar({ session: () => the focused pane's session or null, actions: { copy, paste,
// swapTab, zoom(step), openMenu(anchor) } }) → { element, setRows(rows), filter(text) }
export function createKeyBar({ session, actions }) {
  const element = h('div', { id: 'key-bar', role: 'toolbar', ariaLabel: 'Terminal keys', hidden: true });
  const sticky = { ctrl: false, alt: false, shift: false };
  const stickyButtons = { ctrl: [], alt: [], shift: [] };
  let feedback = true;

  function showSticky() {
    for (const [mod, buttons] of Object.entries(stickyButtons)) {
      for (const b of buttons) b.setAttribute('aria-pressed', String(sticky[mod]));
    }
  }

  // The sticky modifiers, taken: each applies once.
  function takeSticky() {
    const mods = { ...sticky };
    sticky.ctrl = sticky.alt = sticky.shift = false;
    showSticky();
    return mods;
  }

  function send(text) {
    session()?.sendInput(text);
  }

  function press(s) {
    if (feedback) navigator.vibrate?.(10);
    if (s.input_key) {
      const own = s.input_modifiers ?? {};
      const held = takeSticky();
      const mods = { ctrl: own.ctrl || held.ctrl, alt: own.alt || held.alt, shift: own.shift || held.shift };
      send(keyBytes(s.input_key, mods, session()?.applicationCursor ?? false));
      return;
    }
    switch (s.action) {
      case 'sticky_ctrl':
      case 'sticky_alt':
      case 'sticky_shift': {
        const mod = s.action.slice('sticky_'.length);
        sticky[mod] = !sticky[mod];
        showSticky();
        break;
      }
      case 'page_up':
      case 'page_down':
        send(keyBytes(s.action, takeSticky()));
        break;
      case 'copy':
        actions.copy();
        break;
      case 'paste':
        actions.paste();
        break;
      case 'swap_tab':
        actions.swapTab();
        break;
      case 'zoom_in':
        actions.zoom(1);
        break;
      case 'zoom_out':
        actions.zoom(-1);
        break;
      case 'toggle_touch_feedback':
        feedback = !feedback;
        for (const b of element.querySelectorAll('[data-action="toggle_touch_feedback"]')) b.setAttribute('aria-pressed', String(feedback));
        break;
      case 'open_mobile_menu':
        actions.openMenu(element.querySelector('[data-action="open_mobile_menu"]'));
        break;
      default:
        break;
    }
  }

  function button(s) {
    const b = h(
      'button',
      {
        type: 'button',
        className: `key${s.kind ? ` key-${String(s.kind).replace(/[^a-z0-9_-]/gi, '')}` : ''}`,
        title: s.aria_label || s.label,
        ariaLabel: s.aria_label || s.label,
        dataset: { id: s.id ?? '', action: s.action ?? '', key: s.input_key ?? '' },
      },
      String(s.label ?? ''),
    );
    // The terminal keeps the focus, so the on-screen keyboard stays open.
    b.addEventListener('mousedown', (event) => event.preventDefault());
    b.addEventListener('click', () => press(s));
    const mod = /^sticky_(ctrl|alt|shift)$/.exec(s.action ?? '')?.[1];
    if (mod) {
      stickyButtons[mod].push(b);
      b.setAttribute('aria-pressed', String(sticky[mod]));
    }
    if (s.action === 'toggle_touch_feedback') b.setAttribute('aria-pressed', String(feedback));
    return b;
  }

  function setRows(rows) {
    for (const list of Object.values(stickyButtons)) list.length = 0;
    const list = Array.isArray(rows) ? rows : [];
    element.replaceChildren(
      ...list.map((row, i) =>
        h('div', { className: 'key-row', dataset: { row: String(i + 1) } }, ...(Array.isArray(row) ? row : []).filter((s) => s && typeof s === 'object').map(button)),
      ),
    );
    showSticky();
  }

  // Typed text passes here: a held modifier applies to its first character.
  function filter(text) {
    if (!sticky.ctrl && !sticky.alt && !sticky.shift) return text;
    return applyModifiers(text, takeSticky());
  }

  return { element, setRows, filter };
}

// A touch screen: the bar is shown there only.
export function touchScreen() {
  return matchMedia('(pointer: coarse)').matches || navigator.maxTouchPoints > 0;
}
