// The admin API's origin gate in a real browser: a page of another origin must not get past the
// preflight by claiming the admin's public host (or a user) in a request header, while the
// admin's own pages still drive the API.
//
// Usage: node origin_gate.mjs QUENLIX_ADMIN_BINARY
// Runs inside scripts/with-platform-root.sh (the simulated core answers on its socket, seeded
// with the running instance "web") and in a private network namespace, so the fixed loopback
// ports below are ours alone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const adminBin = process.argv[2];
if (!adminBin) {
  console.error('usage: node origin_gate.mjs QUENLIX_ADMIN_BINARY');
  process.exit(2);
}

// The browser's profile goes into the platform root's temporary directory, which is removed
// however the test ends.
if (process.env.QX_PLATFORM_TMP) {
  process.env.TMPDIR = path.join(process.env.QX_PLATFORM_TMP, 'browser-tmp');
  fs.mkdirSync(process.env.TMPDIR, { recursive: true });
}

const ADMIN = 'http://127.0.0.1:18931';
const OTHER_HOST = '127.0.0.2:18932';
const OTHER = `http://${OTHER_HOST}`;
const CORE_SOCKET = '/qorapp/run/sys/quenlix-core.sock';
// Only a last guard against a hang; every wait below ends on an event.
const GUARD_MS = 120_000;

let failures = 0;
function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok || detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures++;
}

function get(options) {
  return new Promise((resolve, reject) => {
    const req = http.request({ method: 'GET', ...options }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function coreStatus(name) {
  const r = await get({ socketPath: CORE_SOCKET, path: '/api/list', headers: { Host: 'core' } });
  const row = JSON.parse(r.body).find((x) => x.name === name);
  return row ? row.status : '';
}

// Retries a probe until it holds; each try waits for the previous one to finish.
async function until(what, probe) {
  const end = Date.now() + GUARD_MS;
  for (;;) {
    try {
      if (await probe()) return;
    } catch {
      // not there yet
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A queue of events: next() resolves with the oldest one not taken yet, as soon as it exists.
function eventQueue() {
  const items = [];
  const takers = [];
  return {
    push(item) {
      const take = takers.shift();
      if (take) take(item);
      else items.push(item);
    },
    next() {
      return items.length ? Promise.resolve(items.shift()) : new Promise((r) => takers.push(r));
    },
  };
}

function within(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), GUARD_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

const admin = spawn(adminBin, [], {
  env: {
    QUENLIX_HUX_LISTEN: '127.0.0.1:18931',
    MORVITH_APP_DEPLOY_ID: 'app.me',
    QUENLIX_HUX_DISABLE_RESTORE: '1',
    PATH: '/usr/bin:/bin',
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
let adminExited = false;
admin.on('exit', (code, signal) => {
  adminExited = true;
  if (code !== null || signal !== 'SIGKILL') console.error(`quenlix-admin exited: ${code ?? signal}`);
});

// The other site: any page will do, the attack runs as its script.
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>another site</title><p>another site</p>');
});

let browser;
try {
  await new Promise((resolve, reject) => {
    other.once('error', reject);
    other.listen(18932, '127.0.0.2', resolve);
  });
  await until('quenlix-admin', async () => {
    if (adminExited) throw new Error('quenlix-admin exited during start-up');
    return (await get({ host: '127.0.0.1', port: 18931, path: '/api/list' })).status === 200;
  }).catch((e) => {
    if (adminExited) throw new Error('quenlix-admin exited during start-up');
    throw e;
  });
  check((await coreStatus('web')) === 'running', 'the instance runs before the test');

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    timeout: GUARD_MS,
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(GUARD_MS);
  const page = await context.newPage();

  // The browser's own account of the page's POSTs to the admin: the CORS reason of a failure.
  // Its events may come after the page's fetch has settled; they are awaited one by one.
  const cdp = await context.newCDPSession(page);
  const posts = eventQueue();
  const outcomes = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.type === 'Fetch' && e.request.method === 'POST' && e.request.url === `${ADMIN}/api/stop`) {
      posts.push(e.requestId);
    }
  });
  const settle = (id, outcome) => {
    if (!outcomes.has(id)) outcomes.set(id, eventQueue());
    outcomes.get(id).push(outcome);
  };
  const outcomeOf = (id) => {
    if (!outcomes.has(id)) outcomes.set(id, eventQueue());
    return outcomes.get(id).next();
  };
  cdp.on('Network.loadingFailed', (e) => settle(e.requestId, { failed: true, cors: e.corsErrorStatus ?? null }));
  cdp.on('Network.loadingFinished', (e) => settle(e.requestId, { failed: false }));
  await cdp.send('Network.enable');

  // The page script: a credentialed cross-origin POST that names a header of the front door.
  const attack = (args) =>
    page.evaluate(async ({ url, header, value }) => {
      try {
        const r = await fetch(url, {
          method: 'POST',
          credentials: 'include',
          headers: { [header]: value, 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'web' }),
        });
        return { fetched: true, status: r.status, body: await r.text() };
      } catch (e) {
        return { fetched: false, error: String(e) };
      }
    }, args);

  await page.goto(`${OTHER}/`);
  const claims = [
    ['X-Forwarded-Host', OTHER_HOST],
    ['X-Original-Host', OTHER_HOST],
    ['Forwarded', `host="${OTHER_HOST}"`],
    ['X-QX-USER-ID', '1000'],
  ];
  for (const [header, value] of claims) {
    const got = await attack({ url: `${ADMIN}/api/stop`, header, value });
    check(!got.fetched, `${header}: the cross-origin stop is refused`, got);
    const outcome = await within(outcomeOf(await within(posts.next(), 'the POST event')), 'the POST outcome');
    check(
      outcome.failed &&
        outcome.cors?.corsError === 'HeaderDisallowedByPreflightResponse' &&
        outcome.cors?.failedParameter === header.toLowerCase(),
      `${header}: refused at the preflight`,
      outcome,
    );
    check((await coreStatus('web')) === 'running', `${header}: the instance is untouched`);
  }

  // Without such a header the preflight passes and the request itself meets the origin gate,
  // which refuses another site (403 without CORS headers, so the page cannot read it).
  const plain = await attack({ url: `${ADMIN}/api/stop`, header: 'X-Token', value: 't' });
  check(!plain.fetched, 'a plain cross-origin stop is refused', plain);
  const plainOutcome = await within(outcomeOf(await within(posts.next(), 'the POST event')), 'the POST outcome');
  check(
    plainOutcome.failed && plainOutcome.cors?.corsError === 'MissingAllowOriginHeader',
    'a plain cross-origin stop passes the preflight and is refused by the gate',
    plainOutcome,
  );
  check((await coreStatus('web')) === 'running', 'the instance is untouched by the plain stop');

  // The admin's own origin still stops it (the browser sends Origin on this POST too).
  await page.goto(`${ADMIN}/api/list`);
  const own = await page.evaluate(async () => {
    const r = await fetch('/api/stop', {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'web' }),
    });
    return { status: r.status, body: await r.text() };
  });
  check(own.status === 200, 'a same-origin stop is served', own);
  await until('the instance to stop', async () => (await coreStatus('web')) === 'stopped');
  check((await coreStatus('web')) === 'stopped', 'the same-origin stop reached the core');
} catch (e) {
  console.error(e);
  failures++;
} finally {
  if (browser) await browser.close().catch(() => {});
  other.close();
  if (!adminExited) {
    const gone = new Promise((r) => admin.once('exit', r));
    admin.kill('SIGKILL');
    await gone;
  }
}

console.log(failures === 0 ? 'origin gate: all checks passed' : `origin gate: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
