// The admin API's origin gate in a real browser: a page of another origin must not get past the
// preflight by claiming the admin's public host (or a user) in a request header, while the
// admin's own pages still drive the API.
//
// Usage: node origin_gate.mjs QUENLIX_ADMIN_BINARY
// Runs inside scripts/with-platform-root.sh (the simulated core answers on its socket, seeded
// with the running instance "web") and in a private network namespace, so the fixed loopback
// ports below are ours alone.
import http from 'node:http';
import { check, coreRequest, eventQueue, failed, finish, launchChromium, listen, profileInPlatformRoot, requireArgs, startAdmin, until, within, GUARD_MS } from './harness.mjs';

const [adminBin] = requireArgs(1, 'node origin_gate.mjs QUENLIX_ADMIN_BINARY');
profileInPlatformRoot();

const ADMIN = 'http://127.0.0.1:18931';
const OTHER_HOST = '127.0.0.2:18932';
const OTHER = `http://${OTHER_HOST}`;

async function coreStatus(name) {
  const r = await coreRequest('GET', '/api/list');
  const row = JSON.parse(r.body).find((x) => x.name === name);
  return row ? row.status : '';
}

const admin = startAdmin(adminBin, '127.0.0.1:18931', {
  MORVITH_APP_DEPLOY_ID: 'app.me',
  QUENLIX_HUX_DISABLE_RESTORE: '1',
});

// The other site: any page will do, the attack runs as its script.
const other = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>another site</title><p>another site</p>');
});

let browser;
try {
  await listen(other, 18932, '127.0.0.2');
  await admin.ready();
  check((await coreStatus('web')) === 'running', 'the instance runs before the test');

  browser = await launchChromium();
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
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  other.close();
  await admin.stop();
}

finish('origin gate');
