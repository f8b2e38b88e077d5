// The terminal settings of the page: the server's settings view, read at start, again now
// and then (an edited view applies without a reload), and from the settings panel (loaded
// when the build has it); each view and the terminal options it gives go to the page.
import { fetchText } from './util.js';

async function viewOptions(view) {
  const options = {};
  const families = [];
  const fonts = Array.isArray(view.fonts) ? view.fonts : [];
  const font = fonts.find((f) => f && f.id === view.terminal_font_id);
  for (const f of [font, view.terminal_symbol_font]) {
    if (f && typeof f.family === 'string' && typeof f.url === 'string' && (await loadFont(f.family, f.url))) {
      families.push(f.family);
    }
  }
  options.fontFamily = [...families.map(cssString), 'ui-monospace', '"DejaVu Sans Mono"', 'Menlo', 'Consolas', 'monospace'].join(', ');
  if (Number.isInteger(view.terminal_line_height_percent) && view.terminal_line_height_percent > 0) {
    options.lineHeight = view.terminal_line_height_percent / 100;
  }
  if (Number.isInteger(view.terminal_scrollback) && view.terminal_scrollback >= 0) options.scrollback = view.terminal_scrollback;
  return options;
}

async function applyView(view) {
  if (!view || typeof view !== 'object') return;
  hooks.apply(view, await viewOptions(view));
}

const loadedFonts = new Map();
function loadFont(family, url) {
  const key = `${family}\n${url}`;
  if (!loadedFonts.has(key)) {
    loadedFonts.set(
      key,
      (async () => {
        const r = await fetch(url);
        if (!r.ok) return false;
        const face = new FontFace(family, await r.arrayBuffer());
        await face.load();
        document.fonts.add(face);
        return true;
      })().catch(() => false),
    );
  }
  return loadedFonts.get(key);
}

function cssString(text) {
  return `"${text.replace(/["\\\n]/g, (c) => `\\${c === '\n' ? 'a ' : c}`)}"`;
}

// The settings view as the server has it now; a changed one applies at once (rows of the
// key bar, shortcuts, switches, font).
let lastSettingsText = '';
async function readSettings() {
  const r = await fetchText('api/settings');
  if (!r.ok || r.text === lastSettingsText) return;
  try {
    await applyView(JSON.parse(r.text));
    lastSettingsText = r.text;
  } catch {
    // terminals keep what they have
  }
}

let hooks = null;

// setUpSettings({ apply(view, terminal options), active() → whether a workspace is open })
export async function setUpSettings(given) {
  hooks = given;
  await readSettings();
  setInterval(() => {
    if (!document.hidden && hooks.active()) readSettings().catch(() => {});
  }, 10_000);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) readSettings().catch(() => {});
  });
  let panel = null;
  try {
    panel = await import('./settings-panel.js');
  } catch {
    // no settings panel in this build
  }
  const ready = typeof panel?.mountSettingsPanel === 'function';
  document.documentElement.dataset.settingsPanel = ready ? 'ready' : 'missing';
  if (!ready) return;
  const button = document.getElementById('settings-button');
  const drawer = document.getElementById('settings-drawer');
  let mounted = false;
  button.hidden = false;
  button.addEventListener('click', () => {
    drawer.hidden = !drawer.hidden;
    if (!drawer.hidden && !mounted) {
      mounted = true;
      panel.mountSettingsPanel(drawer, {
        onApply: (view) => {
          lastSettingsText = '';
          return applyView(view);
        },
      });
    }
  });
}
