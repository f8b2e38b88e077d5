// Watches whether the server was replaced since this page loaded: GET api/server-revision
// with the instance and this page's client id. When the server says "reload_required" it
// also holds this client's terminal input back; the page then takes no input either, keeps
// that lock set while it waits, and offers the reload. A page's first answer for an
// instance speaks of the page that had its client id before (a reload keeps the id): that
// page's lock is lifted instead.
import { h, fetchText } from './util.js';

// Each poll runs a command in the instance: a few a minute are enough.
const EVERY_MS = 20_000;

// watchRevision({ selector: () => current instance or '', clientId, onLock(locked) })
export function watchRevision({ selector, clientId, onLock }) {
  const bar = h(
    'div',
    { id: 'reload-bar', role: 'alert', hidden: true },
    h('span', { id: 'reload-text' }, 'Reload required: the web terminal was updated. Terminal input is paused until the page is reloaded.'),
  );
  const button = h('button', { type: 'button', id: 'reload-button' }, 'Reload');
  button.addEventListener('click', () => location.reload());
  bar.append(button);
  document.getElementById('notice-bar').after(bar);

  const seen = new Set(); // instances polled once already
  let required = false;
  let running = false;

  async function poll(clear = false) {
    const name = selector();
    if (!name || running) return;
    running = true;
    try {
      const first = !seen.has(name);
      const params = { name, client_id: clientId };
      if (first || clear) params.terminal_input_blocked = '0';
      else if (required) params.terminal_input_blocked = '1';
      const r = await fetchText(`api/server-revision?${new URLSearchParams(params)}`);
      if (!r.ok || name !== selector()) return;
      let body;
      try {
        body = JSON.parse(r.text);
      } catch {
        return;
      }
      seen.add(name);
      if (body?.reload_required !== true || required) return;
      if (first) {
        // The revision is now recorded for this page: asking again lifts the lock.
        running = false;
        await poll(true);
        return;
      }
      required = true;
      bar.hidden = false;
      onLock(true);
    } finally {
      running = false;
    }
  }

  setInterval(() => {
    if (!document.hidden) poll().catch(() => {});
  }, EVERY_MS);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) poll().catch(() => {});
  });

  return {
    // An instance was opened: its first answer comes at once.
    opened: () => poll().catch(() => {}),
    get locked() {
      return required;
    },
  };
}
