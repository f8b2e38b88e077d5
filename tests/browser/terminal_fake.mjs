// The fake server of the web terminal client's browser tests: the page and its files come
// from the real vaxo-webshell, while the API routes and "/ws" are answered by the test
// (Playwright's request and WebSocket routing), so every server message can be played exactly.
import http from 'node:http';

export const BASE = 'http://127.0.0.1:8080/';
export const SELECTOR = 'devbox@app.me';
export const MARKUP = '<img src=x onerror="window.__pwned=1">';
// Only a last guard against a hang; every wait ends on an event.
export const GUARD_MS = 60_000;

// ------------------------------------------------------------------ fixtures

export const leaf = (paneId) => ({ type: 'leaf', paneId });
export const split = (direction, ...children) => ({ type: 'split', direction, children });
export const paneSummary = (id) => ({ id, cols: 80, rows: 24, busy: false, exited: false, exit_code: 0 });
export function state(tabs, activeTabId, extra = {}) {
  return {
    selector: SELECTOR,
    server_revision: 'rev',
    ...extra,
    active_tab_id: activeTabId,
    recent_tab_ids: [activeTabId],
    tabs: tabs.map(([id, label, layout, panes, active]) => ({
      id,
      label,
      custom_label: false,
      active_pane_id: active ?? panes[0],
      layout,
      panes: panes.map(paneSummary),
    })),
  };
}
export const oneTab = (paneId, extra) => state([['tab-1', 'Shell 1', leaf(paneId), [paneId]]], 'tab-1', extra);
export const replayStart = (pane, allow) =>
  JSON.stringify({ allow_generated_input: allow, pane_id: pane, selector: SELECTOR, type: 'history-replay-start' });
export const replayComplete = (pane) => JSON.stringify({ pane_id: pane, selector: SELECTOR, type: 'history-replay-complete' });

// An event log that tests wait on.
export function eventLog() {
  const items = [];
  let waiters = [];
  return {
    items,
    push(item) {
      items.push(item);
      waiters = waiters.filter((w) => !w.probe());
    },
    until(what, pred) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), GUARD_MS);
        const probe = () => {
          const hit = items.find(pred);
          if (!hit) return false;
          clearTimeout(timer);
          resolve(hit);
          return true;
        };
        if (!probe()) waiters.push({ probe });
      });
    },
  };
}

// A page whose API and WebSocket are played by the test. `workspace(method, body)` answers
// the workspace route with { status, body }; `socket(conn)` plays one terminal connection.
// `settings()`, `revision(query)` and `activity()` answer those routes ({ status, body }; the
// settings may give a promise of one, a late answer); by default the settings route is
// missing, the revision never changes and no pane is busy.
export async function fakePage(context, { workspace, socket, startupError = '', settingsPanel = null, settings = null, revision = null, activity = null }) {
  const page = await context.newPage();
  const log = eventLog();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (msg) => {
    const url = msg.location()?.url ?? '';
    if (msg.type() === 'error' && !/\/static\/settings-panel\.js$|\/api\/(settings|workspace|agent)/.test(url)) {
      problems.push(`${msg.text()} ${url}`);
    }
  });
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    log.push({ kind: 'http', method: req.method(), path: url.pathname, query: url.searchParams, body: req.postData() });
    const text = (status, body, type = 'text/plain; charset=utf-8') =>
      route.fulfill({ status, contentType: type, body: typeof body === 'string' ? body : `${JSON.stringify(body)}\n` });
    if (url.pathname === '/api/instances') return text(200, [{ name: 'devbox', owner_deploy_id: 'app.me', status: 'running' }], 'application/json');
    if (url.pathname === '/api/workspace') {
      const r = workspace(req.method(), req.postData());
      return text(r.status, r.status === 200 ? r.body : `${r.body}\n`, r.status === 200 ? 'application/json' : undefined);
    }
    if (url.pathname === '/api/agent/startup-error') return text(200, { error: startupError }, 'application/json');
    const reply = (r) => text(r.status, r.status === 200 ? r.body : `${r.body}\n`, r.status === 200 ? 'application/json' : undefined);
    if (url.pathname === '/api/server-revision') return reply(revision ? revision(url.searchParams) : { status: 200, body: { server_revision: 'rev' } });
    if (url.pathname === '/api/workspace/activity') return reply(activity ? activity() : { status: 200, body: { selector: SELECTOR, panes: [] } });
    if (url.pathname === '/api/settings' && settings) return reply(await settings(req.method(), req.postData()));
    return text(404, '404 page not found\n');
  });
  // The page plays a build with the given panel module, or one without any.
  await page.route('**/static/settings-panel.js', (route) =>
    settingsPanel
      ? route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: settingsPanel })
      : route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' }));
  await page.routeWebSocket(/\/ws\?/, (ws) => {
    const url = new URL(ws.url());
    const conn = { ws, url, pane: url.searchParams.get('pane') };
    ws.onMessage((data) => log.push({ kind: 'message', conn, pane: conn.pane, data }));
    ws.onClose(() => log.push({ kind: 'close', conn, pane: conn.pane }));
    log.push({ kind: 'open', conn, pane: conn.pane });
    socket(conn);
  });
  return { page, log, problems };
}

// The usual terminal: an empty history, then a prompt.
export function liveSocket(conn, allow = true) {
  conn.ws.send(replayStart(conn.pane, allow));
  conn.ws.send(replayComplete(conn.pane));
  conn.ws.send(Buffer.from(`${conn.pane}$ `));
}

export const isText = (data) => typeof data === 'string';
export const json = (data) => {
  try {
    return isText(data) ? JSON.parse(data) : null;
  } catch {
    return null;
  }
};
export const rows = (page, paneId) => page.locator(`.pane[data-pane-id="${paneId}"] .xterm-rows`);
export async function typeInto(page, paneId, text) {
  await page.locator(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(text);
}

export async function httpOK(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200));
    }).on('error', () => resolve(false));
  });
}
