// The web terminal client's side of the terminal protocol, in a real browser: the page and its
// files come from the real vaxo-webshell, while the workspace routes and "/ws" are answered by
// this test (Playwright's request and WebSocket routing), so every server message can be
// played exactly: layouts drawn from the state, one socket per visible pane, detach on
// hiding, output bytes, generated replies marked (and held back while replaying a history
// that must not answer), pings, resizes, reconnects on "retryable", a pane that is gone,
// start-up errors with their trace, notices, and the settings panel contract. Text from the
// server is checked to land as text.
//
// Usage: node terminal_protocol.mjs VAXO_WEBSHELL_BINARY SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed port is ours.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, failed, finish, launchChromium, requireArgs, until } from './harness.mjs';
import {
  BASE, GUARD_MS, MARKUP, SELECTOR, fakePage, httpOK, isText, json, leaf, liveSocket, oneTab, replayComplete, replayStart, rows, split, state, typeInto,
} from './terminal_fake.mjs';

const [webshellBin, shotDir] = requireArgs(2, 'node terminal_protocol.mjs VAXO_WEBSHELL_BINARY SCREENSHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });



// ------------------------------------------------------------------ cases

async function layoutAndTabs(context) {
  const tabs = [
    ['tab-1', 'Shell 1', split('vertical', leaf('pane-1'), { ...split('horizontal', leaf('pane-2'), leaf('pane-3')), size: 40 }), ['pane-1', 'pane-2', 'pane-3'], 'pane-2'],
    ['tab-2', `${MARKUP}tab`, leaf('pane-4'), ['pane-4']],
  ];
  let current = state(tabs, 'tab-1', { agent_notice: `notice ${MARKUP}` });
  const { page, log, problems } = await fakePage(context, {
    workspace: (method, body) => {
      if (method === 'POST' && JSON.parse(body).action === 'activate_tab') current = state(tabs, 'tab-2');
      return { status: 200, body: current };
    },
    socket: liveSocket,
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  for (const p of ['pane-1', 'pane-2', 'pane-3']) await rows(page, p).filter({ hasText: `${p}$` }).waitFor();
  const opened = log.items.filter((e) => e.kind === 'open');
  check(
    JSON.stringify(opened.map((e) => e.pane).sort()) === '["pane-1","pane-2","pane-3"]',
    'one socket for each visible pane, none for the hidden tab',
    opened.map((e) => e.pane),
  );
  const q = opened[0].conn.url.searchParams;
  check(
    q.get('name') === SELECTOR && Number(q.get('cols')) > 0 && Number(q.get('rows')) > 0 && /^[0-9a-f]{32}$/.test(q.get('client_id') ?? ''),
    'the socket names the instance, its size and the client id',
    Object.fromEntries(q),
  );
  check((await page.locator('.split-row > .split-child .split-column .pane').count()) === 2, '"vertical" puts panes side by side, "horizontal" above each other');
  check((await page.locator('.pane.active').getAttribute('data-pane-id')) === 'pane-2', 'the tab\'s active pane is marked');
  const [w1, w2] = await Promise.all(['pane-1', 'pane-2'].map((p) => page.locator(`.pane[data-pane-id="${p}"]`).boundingBox()));
  check(w1.width > w2.width, 'split sizes give the shares', { w1: w1.width, w2: w2.width });
  check((await page.locator('#notice-text').textContent()) === `notice ${MARKUP}`, 'the agent notice is shown as text');
  check((await page.locator('.tab-label').nth(1).textContent()) === `${MARKUP}tab`, 'a tab label is shown as text');
  check((await page.locator('img').count()) === 0 && (await page.evaluate(() => window.__pwned)) === undefined, 'no markup from the server is made into elements');

  const shot = path.join(shotDir, 'terminal-split-1280.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  await page.locator('.tab[data-tab-id="tab-2"]').click();
  const post = await log.until('the activate action', (e) => e.kind === 'http' && e.method === 'POST');
  check(JSON.parse(post.body).action === 'activate_tab' && JSON.parse(post.body).tab_id === 'tab-2', 'a click on a tab posts activate_tab', post.body);
  await rows(page, 'pane-4').filter({ hasText: 'pane-4$' }).waitFor();
  for (const p of ['pane-1', 'pane-2', 'pane-3']) await log.until(`${p} closed`, (e) => e.kind === 'close' && e.pane === p);
  const detached = ['pane-1', 'pane-2', 'pane-3'].every((p) =>
    log.items.some((e) => e.kind === 'message' && e.pane === p && json(e.data)?.type === 'detach'));
  check(detached, 'panes that are hidden detach and close their sockets');
  check((await page.locator('.pane').count()) === 1, 'the other tab\'s layout is drawn');
  check(problems.length === 0, 'layout: no page errors', problems);
  await page.close();
}

async function bytesRepliesPingsResize(context) {
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-7') }),
    socket: (conn) => {
      // A history whose status query must not be answered (this is not the first client).
      conn.ws.send(replayStart(conn.pane, false));
      conn.ws.send(Buffer.from('old\x1b[5n-\xe2', 'latin1'));
      conn.ws.send(Buffer.from('\x9c\x93-whole\r\n', 'latin1'));
      conn.ws.send(replayComplete(conn.pane));
      conn.ws.send(Buffer.from('$ '));
    },
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await rows(page, 'pane-7').filter({ hasText: '\u2713-whole' }).waitFor();
  check(true, 'a character split across two binary messages is drawn whole');
  const conn = (await log.until('the socket', (e) => e.kind === 'open')).conn;

  // A live cursor position query: its answer goes out marked as generated. Messages keep
  // their order, so an answer to the replayed status query would have come first.
  conn.ws.send(Buffer.from('\x1b[6n'));
  const reply = await log.until('a generated reply', (e) => e.kind === 'message' && /^\x1b\[\d+;\d+R$/.test(json(e.data)?.data ?? ''));
  const sent = json(reply.data);
  check(
    Object.keys(sent).join() === 'type,data,generated' && sent.type === 'input' && sent.generated === true,
    'a cursor position report is sent as generated input',
    reply.data,
  );
  const early = log.items.filter((e) => e.kind === 'message' && json(e.data)?.type === 'input' && e !== reply);
  check(early.length === 0, 'the query inside a replayed history is not answered', early.map((e) => e.data));

  await typeInto(page, 'pane-7', 'ls é');
  const typed = () =>
    Buffer.concat(log.items.filter((x) => x.kind === 'message' && !isText(x.data)).map((x) => x.data)).toString('utf8');
  await log.until('typed input', () => typed() === 'ls é');
  check(true, 'typed input is sent as binary UTF-8');

  const cols = Number(conn.url.searchParams.get('cols'));
  await page.setViewportSize({ width: 500, height: 400 });
  const resize = await log.until('a resize', (e) => json(e.data)?.type === 'resize' && json(e.data).cols < cols);
  const r = json(resize.data);
  check(r.cols > 0 && r.rows > 0, 'a smaller window sends its new size', { before: cols, after: r });

  await log.until('a ping', (e) => json(e.data)?.type === 'ping');
  conn.ws.send('{"type":"pong"}');
  check(true, 'an idle terminal sends pings');
  check(problems.length === 0, 'protocol: no page errors', problems);
  await page.close();
}

async function retries(context) {
  // Two retryable failures, then a live terminal.
  let attempts = 0;
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-3') }),
    socket: (conn) => {
      attempts++;
      if (attempts <= 2) {
        conn.ws.send(JSON.stringify({ exit_code: -1, message: 'dial unix: connection refused', retryable: true, type: 'process-exit' }));
        conn.ws.close();
      } else {
        liveSocket(conn);
      }
    },
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await rows(page, 'pane-3').filter({ hasText: 'pane-3$' }).waitFor();
  check(log.items.filter((e) => e.kind === 'open').length === 3, 'a retryable end reconnects until the terminal is live');
  check(await page.locator('.pane-banner').isHidden(), 'no failure is shown after a successful retry');
  await page.close();

  // Always retryable: the client gives up and says why.
  const endless = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-3') }),
    socket: (conn) => {
      conn.ws.send(JSON.stringify({ exit_code: -1, message: `agent gone ${MARKUP}`, retryable: true, type: 'process-exit' }));
      conn.ws.close();
    },
  });
  await endless.page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await endless.page.locator('.pane-banner', { hasText: 'agent gone' }).waitFor();
  const tries = endless.log.items.filter((e) => e.kind === 'open').length;
  check(tries > 1 && tries < 10, 'retries are bounded', tries);
  check((await endless.page.locator('.pane-banner span').textContent()) === `agent gone ${MARKUP}`, 'the last failure is shown as text');
  // "Reconnect" starts over.
  await endless.page.locator('.pane-banner button').click();
  await endless.log.until('a new attempt', (e) => e.kind === 'open' && endless.log.items.filter((x) => x.kind === 'open').length > tries);
  check(true, 'the reconnect button tries again');
  await endless.page.close();

  // A live terminal whose connection drops without a message comes back by itself.
  let opens = 0;
  const dropping = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-5') }),
    socket: (conn) => {
      opens++;
      liveSocket(conn);
      if (opens === 1) conn.ws.close();
    },
  });
  await dropping.page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await dropping.log.until('a second connection', () => dropping.log.items.filter((e) => e.kind === 'open').length === 2);
  await dropping.page.locator('.pane[data-status="live"]').waitFor();
  check(true, 'a dropped live connection reconnects');
  check(
    problems.length + endless.problems.length + dropping.problems.length === 0,
    'retries: no page errors',
    [...problems, ...endless.problems, ...dropping.problems],
  );
  await dropping.page.close();
}

async function paneGoneAndShellExit(context) {
  // "pane not found" (not retryable): the workspace is read again and its new pane attached.
  let gets = 0;
  const { page, log, problems } = await fakePage(context, {
    workspace: () => {
      gets++;
      return { status: 200, body: oneTab(gets === 1 ? 'pane-1' : 'pane-2') };
    },
    socket: (conn) => {
      if (conn.pane === 'pane-1') {
        conn.ws.send(JSON.stringify({ exit_code: -1, message: 'pane not found', retryable: false, type: 'process-exit' }));
        conn.ws.close();
      } else {
        liveSocket(conn);
        conn.ws.send(Buffer.from('exit\r\n'));
        conn.ws.send(JSON.stringify({ exit_code: 0, type: 'process-exit' }));
      }
    },
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await log.until('pane-2 attached', (e) => e.kind === 'open' && e.pane === 'pane-2');
  check(true, 'a pane that is gone makes the page read the workspace again');
  // The shell of pane-2 exits: the workspace is read once more.
  const stateReads = () => log.items.filter((e) => e.kind === 'http' && e.path === '/api/workspace').length;
  await log.until('a third state read', () => stateReads() >= 3);
  check(true, 'a shell that exits makes the page read the workspace again');
  check(problems.length === 0, 'pane gone: no page errors', problems);
  await page.close();
}

async function startupErrors(context) {
  // The workspace cannot be read: the error and the stored start-up trace are shown as text.
  let fail = true;
  const trace = `agent start failed\nagent startup trace:\n${MARKUP} step 1`;
  const { page, log, problems } = await fakePage(context, {
    workspace: () => (fail ? { status: 502, body: `agent start failed ${MARKUP}` } : { status: 200, body: oneTab('pane-1') }),
    socket: liveSocket,
    startupError: trace,
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await page.locator('#error-bar:not([hidden])').waitFor();
  check((await page.locator('#error-text').textContent()).includes(`agent start failed ${MARKUP}`), 'the start-up error is shown as text');
  check((await page.locator('#error-detail').textContent()) === trace, 'the start-up trace is shown as text');
  const asked = log.items.find((e) => e.kind === 'http' && e.path === '/api/agent/startup-error');
  check(asked?.query.get('name') === SELECTOR, 'the trace is asked for the instance');
  fail = false;
  await page.locator('button.retry').click();
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  check(true, '"Try again" opens the terminal once the agent runs');
  await page.close();

  // The server's own failure text on the socket.
  const failing = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-1') }),
    socket: (conn) => {
      conn.ws.send(`\r\n[webshell error]\r\nensure failed ${MARKUP}\r\n`);
      conn.ws.close();
    },
  });
  await failing.page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await failing.page.locator('#error-bar:not([hidden])').waitFor();
  check((await failing.page.locator('#error-text').textContent()) === `ensure failed ${MARKUP}`, 'a webshell error on the socket is shown as text');
  await rows(failing.page, 'pane-1').filter({ hasText: 'ensure failed' }).waitFor();
  check(true, 'the webshell error is written into the terminal');
  check(
    (await failing.page.locator('img').count()) === 0 && (await failing.page.evaluate(() => window.__pwned)) === undefined,
    'no markup from errors is made into elements',
  );
  check(problems.length + failing.problems.length === 0, 'errors: no page errors', [...problems, ...failing.problems]);
  await failing.page.close();
}

async function settingsPanel(context) {
  // Without the module the button stays hidden.
  const plain = await fakePage(context, { workspace: () => ({ status: 200, body: oneTab('pane-1') }), socket: liveSocket });
  await plain.page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await rows(plain.page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  await plain.page.locator('html[data-settings-panel="missing"]').waitFor({ state: 'attached' });
  check(await plain.page.locator('#settings-button').isHidden(), 'without a settings panel the button stays hidden');
  await plain.page.close();

  // With it: the button mounts the panel, and its view changes every open terminal.
  const module = `export function mountSettingsPanel(container, { onApply }) {
    const b = document.createElement('button');
    b.id = 'apply-tall';
    b.textContent = 'tall';
    b.onclick = () => onApply({ terminal_font_id: '', fonts: [], terminal_scrollback: 300, terminal_line_height_percent: 160 });
    container.append(b);
  }`;
  const { page, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-1') }),
    socket: liveSocket,
    settingsPanel: module,
  });
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  await page.locator('#settings-button:not([hidden])').click();
  const rowHeight = () => page.locator('.pane[data-pane-id="pane-1"] .xterm-rows > div').first().evaluate((el) => el.getBoundingClientRect().height);
  const before = await rowHeight();
  await page.locator('#settings-drawer #apply-tall').click();
  await page.waitForFunction(
    (h) => document.querySelector('.xterm-rows > div').getBoundingClientRect().height > h * 1.4,
    before,
  );
  check(true, 'the panel\'s line height reaches the open terminal');
  check(problems.length === 0, 'settings: no page errors', problems);
  await page.close();
}

// ------------------------------------------------------------------ run

const server = spawn(webshellBin, [], { stdio: ['ignore', 'inherit', 'inherit'], env: { PATH: '/usr/bin:/bin' } });
let serverExited = false;
server.on('exit', () => (serverExited = true));
let browser;
try {
  await until('vaxo-webshell', () => httpOK(BASE), { guardMs: GUARD_MS, gone: () => serverExited });
  browser = await launchChromium([], GUARD_MS);
  for (const run of [layoutAndTabs, bytesRepliesPingsResize, retries, paneGoneAndShellExit, startupErrors, settingsPanel]) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(GUARD_MS);
    try {
      await run(context);
    } catch (e) {
      console.error(e);
      check(false, `${run.name} ran to its end`);
    }
    await context.close();
  }
} catch (e) {
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (!serverExited) {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await gone;
  }
}
finish('terminal protocol');
