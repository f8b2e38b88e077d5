// Small helpers of the page: elements built from text only, requests that never throw.

// h('div', { className, dataset, hidden, ... }, ...children): children are nodes or text,
// and text always becomes a text node.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null) continue;
    if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'ariaLabel') el.setAttribute('aria-label', value);
    else if (key === 'ariaSelected') el.setAttribute('aria-selected', value);
    else if (key === 'role') el.setAttribute('role', value);
    else el[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// One id per browser tab: the server keys terminal input locks by it.
export const clientId = (() => {
  const key = 'webshell-client-id';
  let id = '';
  try {
    id = sessionStorage.getItem(key) ?? '';
  } catch {
    // storage disabled: a fresh id per page
  }
  if (!/^[0-9a-f]{32}$/.test(id)) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    try {
      sessionStorage.setItem(key, id);
    } catch {
      // kept for this page only
    }
  }
  return id;
})();

// fetch that answers { ok, status, text } and reports a network failure as status 0.
export async function fetchText(url, init) {
  try {
    const r = await fetch(url, { cache: 'no-store', ...init });
    return { ok: r.ok, status: r.status, text: await r.text() };
  } catch (e) {
    return { ok: false, status: 0, text: e.message };
  }
}

export function errorText(r) {
  const body = (r.text ?? '').trim();
  if (r.status === 0) return `The server cannot be reached (${body || 'network error'}).`;
  return body ? `${body} (HTTP ${r.status})` : `HTTP ${r.status}`;
}

// A small menu under (or, near the bottom of the screen, over) `anchor`: items are
// { label, run }; a choice, Escape or a press elsewhere closes it.
export function popupMenu(anchor, items, className = '') {
  closePopupMenu();
  const menu = h('div', { className: `popup-menu tab-menu ${className}`, role: 'menu' });
  for (const { label, run } of items) {
    const b = h('button', { type: 'button', role: 'menuitem' }, label);
    b.addEventListener('mousedown', (event) => event.preventDefault());
    b.addEventListener('click', () => {
      closePopupMenu();
      run();
    });
    menu.append(b);
  }
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closePopupMenu();
  });
  document.body.append(menu);
  const r = anchor.getBoundingClientRect();
  const height = menu.getBoundingClientRect().height;
  menu.style.left = `${Math.max(0, Math.min(r.left, innerWidth - menu.offsetWidth))}px`;
  menu.style.top = `${r.bottom + height > innerHeight ? Math.max(0, r.top - height) : r.bottom}px`;
  const away = (event) => {
    if (!menu.contains(event.target) && event.target !== anchor) closePopupMenu();
  };
  setTimeout(() => document.addEventListener('pointerdown', away, true));
  menu.dataset.open = 'true';
  closePopupMenu.current = { menu, away };
}

export function closePopupMenu() {
  const current = closePopupMenu.current;
  if (!current) return;
  closePopupMenu.current = null;
  document.removeEventListener('pointerdown', current.away, true);
  current.menu.remove();
}
