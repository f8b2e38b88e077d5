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
