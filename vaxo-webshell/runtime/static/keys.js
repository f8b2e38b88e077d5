// Keys as terminal bytes (the phone key bar's keys with their modifiers) and desktop key
// combinations in the server's canonical form ("Ctrl + Shift + t"), read from key events.

const CSI = '\x1b[';

// Cursor-style keys: the final byte, and whether application cursor mode sends SS3 instead.
const CURSOR_KEYS = {
  arrow_up: 'A',
  arrow_down: 'B',
  arrow_right: 'C',
  arrow_left: 'D',
  home: 'H',
  end: 'F',
};

// xterm's modifier parameter: 1 + shift + 2·alt + 4·ctrl.
function modifierParam({ ctrl, alt, shift }) {
  return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
}

// The bytes a key sends: `key` is a named key of the bar ("tab", "arrow_up", ...) or one
// character; `mods` holds ctrl, alt and shift; `appCursor` is the terminal's cursor key mode.
export function keyBytes(key, mods = {}, appCursor = false) {
  const m = modifierParam(mods);
  if (key in CURSOR_KEYS) {
    const final = CURSOR_KEYS[key];
    if (m > 1) return `${CSI}1;${m}${final}`;
    return appCursor ? `\x1bO${final}` : `${CSI}${final}`;
  }
  if (key === 'page_up' || key === 'page_down') {
    const n = key === 'page_up' ? 5 : 6;
    return m > 1 ? `${CSI}${n};${m}~` : `${CSI}${n}~`;
  }
  const alt = mods.alt ? '\x1b' : '';
  switch (key) {
    case 'tab':
      return mods.shift ? `${CSI}Z` : `${alt}\t`;
    case 'enter':
      return `${alt}\r`;
    case 'escape':
      return `${alt}\x1b`;
    case 'space':
      return mods.ctrl ? `${alt}\x00` : `${alt} `;
    default:
      break;
  }
  return alt + charBytes(key, mods);
}

// One typed character with Ctrl and Shift applied (Alt is the caller's ESC prefix).
function charBytes(ch, { ctrl, shift } = {}) {
  let c = shift && ch.length === 1 ? ch.toUpperCase() : ch;
  if (ctrl && c.length === 1) {
    const up = c.toUpperCase();
    const code = up.charCodeAt(0);
    if (code >= 0x40 && code <= 0x5f) return String.fromCharCode(code & 0x1f); // @ A-Z [ \ ] ^ _
    if (c === ' ' || c === '2') return '\x00';
    if (c === '?' || c === '8') return '\x7f';
    if (c >= '3' && c <= '7') return String.fromCharCode(c.charCodeAt(0) - 0x18); // ESC FS GS RS US
    if (c === '/') return '\x1f';
    if (c === '~') return '\x1e';
  }
  return c;
}

// Typed text (from the on-screen keyboard) with sticky modifiers applied to its first
// character; the rest goes as typed.
export function applyModifiers(text, mods) {
  if (!text) return text;
  const [first, ...rest] = Array.from(text);
  const alt = mods.alt ? '\x1b' : '';
  let head;
  if (first === '\r') head = keyBytes('enter', mods);
  else if (first === '\t') head = keyBytes('tab', mods);
  else if (first === '\x7f') head = alt + first;
  else head = alt + charBytes(first, mods);
  return head + rest.join('');
}

// ------------------------------------------------------------------ desktop combinations

const MODIFIER_TOKENS = { alt: 'alt', option: 'alt', ctrl: 'ctrl', control: 'ctrl', shift: 'shift', super: 'super', meta: 'super', cmd: 'super', command: 'super' };
const KEY_ALIASES = { esc: 'escape', escape: 'escape', return: 'enter', pageup: 'page_up', pagedown: 'page_down' };

function token(piece) {
  const t = piece.trim();
  const lower = t.toLowerCase();
  if (lower in MODIFIER_TOKENS) return MODIFIER_TOKENS[lower];
  if (lower in KEY_ALIASES) return KEY_ALIASES[lower];
  if (new TextEncoder().encode(t).length === 1) return lower;
  if (lower.startsWith('f') && new TextEncoder().encode(lower).length <= 3) return lower;
  return lower.replace(/ /g, '_');
}

// The canonical form of a stored combination, or '' when it has no key (the server's rule).
export function canonicalShortcut(text) {
  if (typeof text !== 'string' || !text.trim()) return '';
  const mods = new Set();
  let key = '';
  for (const piece of text.split('+')) {
    const t = token(piece);
    if (t === 'ctrl' || t === 'shift' || t === 'alt' || t === 'super') mods.add(t);
    else key = t;
  }
  if (!key) return '';
  return combo(mods, key);
}

function combo(mods, key) {
  const names = [['ctrl', 'Ctrl'], ['shift', 'Shift'], ['alt', 'Alt'], ['super', 'Command']]
    .filter(([m]) => mods.has(m))
    .map(([, n]) => n);
  return [...names, key].join(' + ');
}

// Names of the key of a key event that a stored combination may use for it.
const EVENT_KEY_NAMES = {
  ' ': ['space'],
  arrowup: ['arrow_up', 'arrowup', 'up'],
  arrowdown: ['arrow_down', 'arrowdown', 'down'],
  arrowleft: ['arrow_left', 'arrowleft', 'left'],
  arrowright: ['arrow_right', 'arrowright', 'right'],
  escape: ['escape'],
  enter: ['enter'],
  pageup: ['page_up'],
  pagedown: ['page_down'],
  delete: ['delete', 'del'],
  insert: ['insert', 'ins'],
};

// Every canonical combination that a key event matches (several when its key has aliases,
// or when the layout's character differs from the physical key's).
export function eventCombos(event) {
  const lower = String(event.key ?? '').toLowerCase();
  if (['control', 'shift', 'alt', 'meta', 'os', 'altgraph', 'dead', 'unidentified', ''].includes(lower)) return [];
  const mods = new Set();
  if (event.ctrlKey) mods.add('ctrl');
  if (event.shiftKey) mods.add('shift');
  if (event.altKey) mods.add('alt');
  if (event.metaKey) mods.add('super');
  const keys = new Set(EVENT_KEY_NAMES[lower] ?? [token(lower === '+' ? 'plus' : lower)]);
  const code = String(event.code ?? '');
  let m;
  if ((m = /^Key([A-Z])$/.exec(code))) keys.add(m[1].toLowerCase());
  else if ((m = /^Digit([0-9])$/.exec(code))) keys.add(m[1]);
  return [...keys].map((k) => combo(mods, k));
}
