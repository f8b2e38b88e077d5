// Terminal settings panel: reads the server's settings view, changes it, uploads,
// deletes and hides fonts, loads the selected font into the page and hands every
// new view to the page (onApply) so the open terminals follow.
// Everything that comes from the server (font labels, shortcut labels, kinds,
// icons, accessible names, error texts) enters the page as text, never as markup.

const API = 'api/settings';

// The actions a desktop shortcut can run.
const DESKTOP_ACTIONS = [
  'new_tab', 'close_tab', 'close_other_tabs', 'rename_tab', 'next_tab', 'previous_tab', 'last_tab',
  'tab_1', 'tab_2', 'tab_3', 'tab_4', 'tab_5', 'tab_6', 'tab_7', 'tab_8', 'tab_9',
  'move_tab_to_first', 'move_tab_left', 'move_tab_right', 'move_tab_to_last',
  'vertical_split', 'horizontal_split', 'select_up', 'select_down', 'select_left', 'select_right', 'close_pane',
  'copy_terminal', 'paste_terminal', 'search_terminal', 'select_all_terminal',
  'attachment_clipboard', 'attachment_file', 'fullscreen', 'theme', 'switch_container',
];
const actionText = (name) => {
  const text = name.replace(/_/g, ' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
};

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null) continue;
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('aria') || key === 'role' || key === 'for') node.setAttribute(key === 'for' ? 'for' : key.replace(/^aria/, 'aria-').toLowerCase(), value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function call(url, init) {
  try {
    const r = await fetch(url, { cache: 'no-store', ...init });
    const text = await r.text();
    return { ok: r.ok, status: r.status, text };
  } catch (e) {
    return { ok: false, status: 0, text: e.message };
  }
}

function failureText(r) {
  const body = (r.text ?? '').trim();
  if (r.status === 0) return `The server cannot be reached (${body || 'network error'}).`;
  return body ? `${body} (HTTP ${r.status})` : `HTTP ${r.status}`;
}

function ensureStyles() {
  if (document.querySelector('link[data-settings-panel]')) return;
  const link = el('link', { rel: 'stylesheet', href: new URL('./settings-panel.css', import.meta.url).href });
  link.dataset.settingsPanel = '';
  document.head.append(link);
}

// Each font family is registered once per URL.
const registered = new Map();
export function registerFont(font) {
  if (!font || typeof font.family !== 'string' || typeof font.url !== 'string' || !font.family) {
    return Promise.resolve(false);
  }
  const key = `${font.family}\n${font.url}`;
  if (!registered.has(key)) {
    registered.set(
      key,
      (async () => {
        const face = new FontFace(font.family, `url(${JSON.stringify(new URL(font.url, document.baseURI).href)})`);
        await face.load();
        document.fonts.add(face);
        return true;
      })().catch(() => {
        registered.delete(key);
        return false;
      }),
    );
  }
  return registered.get(key);
}

export function mountSettingsPanel(container, { onApply } = {}) {
  ensureStyles();
  const root = el('div', { className: 'settings-panel' });
  const status = el('p', { className: 'settings-status', role: 'status' });
  const body = el('div', { className: 'settings-body' });
  root.append(el('h2', {}, 'Terminal settings'), status, body);
  container.replaceChildren(root);

  let view = null;
  // The desktop shortcuts being edited; null shows the stored ones. A refused save keeps
  // the edits on screen.
  let draft = null;

  function say(text, isError = false) {
    status.textContent = text;
    status.classList.toggle('error', isError);
  }

  async function adopt(next) {
    view = next;
    render();
    const fonts = Array.isArray(view.fonts) ? view.fonts : [];
    await Promise.all([registerFont(fonts.find((f) => f.id === view.terminal_font_id)), registerFont(view.terminal_symbol_font)]);
    if (typeof onApply === 'function') await onApply(view);
  }

  // One request at a time, in the order they were asked for (a save clicked
  // while an upload is still being applied waits for it instead of being
  // lost); each answer (a settings view) replaces the panel's.
  let queue = Promise.resolve();
  function run(...args) {
    const next = queue.then(() => runNow(...args));
    queue = next.catch(() => {});
    return next;
  }

  async function runNow(label, url, init, expect = 'view') {
    root.classList.add('busy');
    say(`${label}…`);
    try {
      const r = await call(url, init);
      if (!r.ok) {
        if (view) render(); // the controls show the stored values again
        say(failureText(r), true);
        return;
      }
      if (expect === 'view') {
        if (label === 'Shortcuts saved') draft = null;
        await adopt(JSON.parse(r.text));
      } else {
        const again = await call(API);
        if (!again.ok) {
          say(failureText(again), true);
          return;
        }
        await adopt(JSON.parse(again.text));
      }
      say(`${label}: done.`);
    } catch (e) {
      say(e.message, true);
    } finally {
      root.classList.remove('busy');
    }
  }

  const put = (label, patch) =>
    run(label, API, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(patch) });

  function fontSection() {
    const fonts = Array.isArray(view.fonts) ? view.fonts : [];
    const select = el('select', { name: 'terminal_font_id', ariaLabel: 'Terminal font' });
    select.append(el('option', { value: '' }, 'System default font'));
    for (const f of fonts) select.append(el('option', { value: f.id }, f.label));
    select.value = view.terminal_font_id ?? '';
    select.addEventListener('change', () => put('Font selected', { terminal_font_id: select.value }));

    const list = el('ul', { className: 'settings-fonts' });
    for (const f of fonts) {
      const button = el('button', { type: 'button', dataset: { fontId: f.id } }, f.builtin ? 'Hide' : 'Delete');
      button.addEventListener('click', () =>
        run(f.builtin ? 'Font hidden' : 'Font deleted', `${API}/fonts/${encodeURIComponent(f.id)}`, { method: 'DELETE' }, 'none'),
      );
      list.append(el('li', {}, el('span', { className: 'settings-font-label' }, f.label), button));
    }

    const upload = el('input', { type: 'file', name: 'font', accept: '.ttf,.otf,.woff,.woff2', multiple: true });
    upload.addEventListener('change', () => {
      if (!upload.files.length) return;
      const form = new FormData();
      for (const file of upload.files) form.append('font', file, file.name);
      upload.value = '';
      run('Font uploaded', `${API}/fonts`, { method: 'POST', body: form });
    });

    return el(
      'section',
      {},
      el('h3', {}, 'Font'),
      el('label', {}, 'Terminal font ', select),
      list,
      el('label', { className: 'settings-upload' }, 'Upload fonts (.ttf, .otf, .woff, .woff2) ', upload),
    );
  }

  function displaySection() {
    const scrollback = el('input', {
      type: 'number', name: 'terminal_scrollback', min: 100, max: 100000, step: 1, value: view.terminal_scrollback,
    });
    const lineHeight = el('input', {
      type: 'number', name: 'terminal_line_height_percent', min: 100, max: 160, step: 1,
      value: view.terminal_line_height_percent,
    });
    const switches = [
      ['desktop_mouse_clipboard_enabled', 'Copy on mouse selection'],
      ['mobile_pixel_scroll_enabled', 'Smooth scrolling on phones'],
      ['mobile_double_tap_reminder_enabled', 'Double-tap reminder on phones'],
    ].map(([key, text]) => {
      const box = el('input', { type: 'checkbox', name: key, checked: view[key] !== false });
      return [key, box, el('label', { className: 'settings-switch' }, box, ` ${text}`)];
    });
    const save = el('button', { type: 'submit' }, 'Save');
    const form = el(
      'form',
      {},
      el('h3', {}, 'Display'),
      el('label', {}, 'Scrollback lines ', scrollback),
      el('label', {}, 'Line height (%) ', lineHeight),
      ...switches.map(([, , label]) => label),
      save,
    );
    // A value the browser refuses never reaches the server: say so instead of leaving the
    // last answer on screen.
    form.addEventListener('invalid', (event) => {
      say(`${event.target.name}: ${event.target.validationMessage}`, true);
    }, true);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const patch = {
        terminal_scrollback: Number(scrollback.value),
        terminal_line_height_percent: Number(lineHeight.value),
      };
      for (const [key, box] of switches) patch[key] = box.checked;
      put('Settings saved', patch);
    });
    return form;
  }

  function shortcutSection() {
    const rows = Array.isArray(view.mobile_shortcuts) ? view.mobile_shortcuts : [];
    const section = el('section', {}, el('h3', {}, 'Phone keyboard bar'));
    rows.forEach((row, i) => {
      const list = el('ul', { className: 'settings-shortcuts', dataset: { row: String(i + 1) } });
      for (const s of Array.isArray(row) ? row : []) {
        const item = el('li', { title: s.aria_label ?? '' }, el('span', { className: 'shortcut-label' }, s.label ?? ''));
        if (s.kind) item.append(el('span', { className: 'shortcut-kind' }, s.kind));
        if (s.icon) item.append(el('span', { className: 'shortcut-icon' }, s.icon));
        if (s.aria_label) item.append(el('span', { className: 'shortcut-aria' }, s.aria_label));
        list.append(item);
      }
      section.append(list);
    });
    return section;
  }

  // Desktop shortcuts: each row a label, an action and a key combination; the server checks
  // and stores the whole list (its refusal is shown as it words it).
  function desktopSection() {
    if (draft === null) draft = (Array.isArray(view.desktop_shortcuts) ? view.desktop_shortcuts : []).map((s) => ({ ...s }));
    const list = el('ul', { className: 'settings-desktop-shortcuts' });
    draft.forEach((s, i) => {
      const label = el('input', { type: 'text', name: 'label', value: s.label ?? '', ariaLabel: 'Shortcut name', maxLength: 32 });
      label.addEventListener('input', () => (s.label = label.value));
      const action = el('select', { name: 'action', ariaLabel: 'Action' });
      for (const a of DESKTOP_ACTIONS) action.append(el('option', { value: a }, actionText(a)));
      if (!DESKTOP_ACTIONS.includes(s.action)) action.append(el('option', { value: s.action ?? '' }, s.action ?? ''));
      action.value = s.action ?? '';
      action.addEventListener('change', () => (s.action = action.value));
      const combo = el('input', { type: 'text', name: 'shortcut', value: s.shortcut ?? '', ariaLabel: 'Keys', placeholder: 'Ctrl + Shift + t' });
      combo.addEventListener('input', () => (s.shortcut = combo.value));
      const remove = el('button', { type: 'button', className: 'shortcut-remove', ariaLabel: 'Remove shortcut' }, 'Remove');
      remove.addEventListener('click', () => {
        draft.splice(i, 1);
        render();
      });
      list.append(el('li', { dataset: { index: String(i) } }, label, action, combo, remove));
    });
    const add = el('button', { type: 'button', className: 'shortcut-add' }, 'Add shortcut');
    add.addEventListener('click', () => {
      const id = `shortcut-${Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => b.toString(16).padStart(2, '0')).join('')}`;
      draft.push({ id, label: '', action: 'new_tab', shortcut: '' });
      render();
      list.parentNode?.querySelector('li:last-child input[name="shortcut"]')?.focus();
    });
    const save = el('button', { type: 'button', className: 'shortcut-save' }, 'Save shortcuts');
    save.addEventListener('click', () =>
      put('Shortcuts saved', {
        desktop_shortcuts: draft.map((s) => ({ id: s.id, label: (s.label ?? '').trim() || actionText(s.action ?? ''), action: s.action, shortcut: s.shortcut ?? '' })),
      }),
    );
    return el('section', { className: 'settings-desktop' }, el('h3', {}, 'Desktop shortcuts'), list, el('div', { className: 'settings-row' }, add, save));
  }

  function render() {
    body.replaceChildren(fontSection(), displaySection(), shortcutSection(), desktopSection());
  }

  (async () => {
    say('Loading settings…');
    const r = await call(API);
    if (!r.ok) {
      say(failureText(r), true);
      return;
    }
    try {
      await adopt(JSON.parse(r.text));
      say('');
    } catch (e) {
      say(e.message, true);
    }
  })();

  return {
    refresh: async () => {
      const r = await call(API);
      if (r.ok) await adopt(JSON.parse(r.text));
      else say(failureText(r), true);
    },
  };
}
