// The device bridge's frame page in a real browser: its script walks a stand-in of the local
// bridge on the user's computer (versions, install, running, attach, with refusals and 505)
// and reports each step, which GET provider-status shows while the walk is held at that step.
// The admin finds the bridge through the simulated system API's end-device service. The
// browser reaches the admin through a small front door that signs the user in on this device,
// as the platform's does.
//
// Usage: node device_bridge.mjs QUENLIX_ADMIN_BINARY
// Runs inside scripts/with-platform-root.sh (the simulated core and system API; the latter
// seeded so that user 1000's device "laptop-1" names the stand-in bridge as its API URL) and
// in a private network namespace, so the fixed loopback ports below are ours alone.
import fs from 'node:fs';
import http from 'node:http';
import { check, eventQueue, failed, finish, launchChromium, listen, profileInPlatformRoot, request, requireArgs, startAdmin, until, within, GUARD_MS } from './harness.mjs';

const [adminBin] = requireArgs(1, 'node device_bridge.mjs QUENLIX_ADMIN_BINARY');
profileInPlatformRoot();

const ADMIN_HOST = '127.0.0.1:18951';
const ADMIN = `http://${ADMIN_HOST}`;
const DOOR_PORT = 18950;
const DOOR_HOST = `127.0.0.1:${DOOR_PORT}`;
const DOOR = `http://${DOOR_HOST}`;
const BRIDGE_PORT = 18952;
const SELECTOR = 'web@app.me';
const FRAME_PATH = `/api/webshell/vostrel/provider-frame?name=${encodeURIComponent(SELECTOR)}`;
const STATE_DIR = '/qorapp/var/quenlix/instances';
// What the front door adds to every request of the signed-in user on this device.
const USER = '1000';
const DEVICE = 'laptop-1';
// Headless Chromium on Linux names its platform "Linux ...".
const REQUIRED = 'v0.6.9';
const CONFIG = [
  '# auto generated for Quenlix WebShell provider',
  'quality=100',
  'min-quality=90',
  'speed=0',
  'min-speed=20',
  '',
  'open-files=yes',
  'open-url=yes',
  'headerbar=no',
  'mousewheel=coarse',
  '',
  'bandwidth-limit=auto',
  'microphone=no',
  'speaker=yes',
  'webcam=no',
  'desktop-scaling=os',
  'dpi=96',
  'encoding=stream',
  'encodings=vp9',
  '',
].join('\n');

// The status a provider page on the admin's own host reads.
async function providerStatus() {
  const r = await request({
    host: '127.0.0.1',
    port: 18951,
    path: `/api/webshell/vostrel/provider-status?name=${encodeURIComponent(SELECTOR)}`,
    headers: { Origin: ADMIN },
  });
  if (r.status !== 200) throw new Error(`provider-status answered ${r.status}: ${r.body}`);
  return JSON.parse(r.body);
}

// The stand-in of the local bridge: every request waits in a queue until the test answers it,
// so the test holds the page's walk at each step. Answers carry CORS headers as a bridge
// reachable from the admin's pages must.
const bridgeRequests = eventQueue();
const bridge = http.createServer((req, res) => {
  const cors = { 'Access-Control-Allow-Origin': '*' };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, { ...cors, 'Access-Control-Allow-Methods': 'GET, POST', 'Access-Control-Allow-Headers': '*' });
    res.end();
    return;
  }
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const url = new URL(req.url, `http://127.0.0.1:${BRIDGE_PORT}`);
    bridgeRequests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      rawQuery: url.search,
      body,
      answer(status, text = '', type = 'application/json') {
        res.writeHead(status, { ...cors, 'Content-Type': type });
        res.end(text);
      },
    });
  });
});

// The front door: passes every request on to the admin with the signed-in user and this
// device (a client's own values dropped). A frame request marked "hostile=1" goes on with a
// hostile Host (the door's own host as X-Forwarded-Host), as a front door may pass a Host on.
let deviceHeader = DEVICE;
const hostileHost = 'h"\'\\</script><script>window.pwned=1</script><!--&amp;\u2028x\u2029y';
const door = http.createServer((req, res) => {
  const headers = { ...req.headers, 'x-qx-user-id': USER };
  delete headers['x-qx-device-id'];
  if (deviceHeader) headers['x-qx-device-id'] = deviceHeader;
  if (new URL(req.url, DOOR).searchParams.get('hostile') === '1') {
    headers.host = Buffer.from(hostileHost, 'utf8').toString('latin1');
    headers['x-forwarded-host'] = DOOR_HOST;
  }
  const upstream = http.request({ host: '127.0.0.1', port: 18951, method: req.method, path: req.url, headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  upstream.on('error', () => res.destroy());
  req.pipe(upstream);
});

// The next request the page sends to the bridge, checked against what the walk should ask.
async function bridgeAsks(method, pathname, query, what) {
  const r = await within(bridgeRequests.next(), `the page to ask the bridge for ${what}`);
  check(
    r.method === method && r.path === `/bridge${pathname}` && JSON.stringify(r.query) === JSON.stringify(query),
    `the page asks for ${what}`,
    { method: r.method, path: r.path, query: r.query },
  );
  return r;
}

// The provider status once the page's report of `status` has arrived.
async function statusBecomes(status, what) {
  let last;
  await until(`the status "${status}" (${what})`, async () => {
    last = await providerStatus();
    return last.status === status;
  }).catch((e) => {
    console.error(JSON.stringify(last));
    throw e;
  });
  return last;
}

function sameFields(got, want, what) {
  const picked = Object.fromEntries(Object.keys(want).map((k) => [k, got[k]]));
  check(JSON.stringify(picked) === JSON.stringify(want), what, got);
}

fs.mkdirSync(STATE_DIR, { recursive: true });
fs.writeFileSync(`${STATE_DIR}/web.json`, JSON.stringify({ name: 'web', vostrel_enabled: true }));

const admin = startAdmin(adminBin, ADMIN_HOST, {
  MORVITH_APP_DEPLOY_ID: 'app.me',
  QUENLIX_HUX_DISABLE_RESTORE: '1',
});

let browser;
try {
  await listen(bridge, BRIDGE_PORT, '127.0.0.1');
  await listen(door, DOOR_PORT, '127.0.0.1');
  await admin.ready();

  browser = await launchChromium();
  const context = await browser.newContext();
  context.setDefaultTimeout(GUARD_MS);
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') console.log(`page console: ${m.text()}`);
  });
  await page.goto(`${DOOR}/api/list`);

  // Loads the frame as a provider page embeds it; the script starts at once.
  let frames = 0;
  const openFrame = async (src = FRAME_PATH) => {
    const id = `bridge-frame-${++frames}`;
    await page.evaluate(
      ({ id, src }) => {
        document.querySelectorAll('iframe').forEach((f) => f.remove());
        const f = document.createElement('iframe');
        f.id = id;
        f.src = src;
        document.body.appendChild(f);
      },
      { id, src },
    );
    return id;
  };

  const before = await providerStatus();
  sameFields(
    before,
    { enabled: true, status: 'unknown', server_host: ADMIN_HOST, message: 'Vostrel attach status is not available yet.' },
    'before any report the status is unknown',
  );

  // 1. Nothing suitable installed: install, attach, connected; each step seen in the status.
  await openFrame();
  const versions1 = await bridgeAsks('GET', '/s/zvk/vostrel/versions', {}, 'the installed versions');
  sameFields(
    await providerStatus(),
    { enabled: true, status: 'checking', required_version: REQUIRED, message: 'Checking Local Vostrel on this device.' },
    'step "checking" is reported before the versions are listed',
  );
  versions1.answer(200, JSON.stringify(['v0.6.8', 'junk', ' ', null, 'v0.5.99']));
  const install = await bridgeAsks('GET', '/s/zvk/vostrel/install', { v: REQUIRED }, 'the install');
  sameFields(
    await providerStatus(),
    { status: 'installing', required_version: REQUIRED, message: `Installing Local Vostrel ${REQUIRED}.` },
    'step "installing" is reported before the install',
  );
  install.answer(200, 'installed', 'text/plain');
  (await bridgeAsks('GET', '/s/zvk/vostrel/versions', {}, 'the versions after the install')).answer(
    200,
    JSON.stringify(['v0.6.8', ' v0.6.9 ']),
  );
  (await bridgeAsks('GET', '/s/zvk/running', { s: DOOR_HOST }, 'the running check')).answer(200, 'false');
  const attach = await bridgeAsks('POST', '/s/zvk/attach', { v: REQUIRED, s: DOOR_HOST }, 'the attach');
  check(attach.body === CONFIG, 'the attach carries the client configuration', attach.body);
  check(attach.rawQuery === `?v=${REQUIRED}&s=${encodeURIComponent(DOOR_HOST)}`, 'the attach query', attach.rawQuery);
  attach.answer(200, '');
  (await bridgeAsks('GET', '/s/zvk/running', { s: DOOR_HOST }, 'the running check after the attach')).answer(
    200,
    'true',
  );
  const connected = await statusBecomes('connected', 'after install and attach');
  sameFields(
    connected,
    {
      enabled: true,
      status: 'connected',
      server_host: ADMIN_HOST,
      required_version: REQUIRED,
      active_version: REQUIRED,
      message: 'Local Vostrel is connected for this server.',
    },
    'the walk ends connected',
  );
  check(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(connected.updated_at || ''), 'the report carries its UTC time', connected);

  // The admin asked the system API's end-device service for the signed-in user's devices.
  if (process.env.QX_PLATFORM_SYSAPI_CALLS) {
    const calls = fs
      .readFileSync(process.env.QX_PLATFORM_SYSAPI_CALLS, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((c) => c.method.endsWith('/ListEndDevices'));
    check(calls.length >= 1, 'the devices were listed through the system API', calls.length);
    check(
      calls.every((c) => c.request.uid === USER && c.metadata['x-qx-user-id'] === USER),
      'the listing names the user and carries the user id as call metadata',
      calls[0],
    );
  }

  // The walk's other endings, each on a fresh load of the frame. `answers` reply in turn to
  // the requests listed; the last report is the walk's outcome.
  const walks = [
    {
      what: 'the highest suitable version is chosen and the bridge already runs',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, JSON.stringify(['v0.6.8', '0.6.12', 'v0.7', 'V0.6.10'])],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 200, '"yes"'],
      ],
      want: { status: 'connected', active_version: 'v0.7', message: 'Local Vostrel is already connected for this server.' },
    },
    {
      what: 'an attach answered 505 is pending without a second running check',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, JSON.stringify(['v0.7'])],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 200, '0'],
        ['POST', '/s/zvk/attach', { v: 'v0.7', s: DOOR_HOST }, 505, ''],
      ],
      want: {
        status: 'pending',
        required_version: REQUIRED,
        active_version: 'v0.7',
        message: 'Attach was requested, but the local bridge did not confirm the connection.',
      },
    },
    {
      what: 'an attach that does not connect yet is pending',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, JSON.stringify(['v0.7'])],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 200, 'null'],
        ['POST', '/s/zvk/attach', { v: 'v0.7', s: DOOR_HOST }, 204, ''],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 200, '""'],
      ],
      want: { status: 'pending', message: 'Attach was requested. Waiting for Local Vostrel to finish connecting.' },
    },
    {
      what: 'a refused attach',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, JSON.stringify(['v0.7'])],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 200, 'false'],
        ['POST', '/s/zvk/attach', { v: 'v0.7', s: DOOR_HOST }, 403, 'no'],
      ],
      want: { status: 'error', required_version: REQUIRED, active_version: undefined, message: 'attach failed: 403' },
    },
    {
      what: 'a refused versions lookup',
      answers: [['GET', '/s/zvk/vostrel/versions', {}, 500, 'broken']],
      want: { status: 'error', message: 'installed versions lookup failed: 500' },
    },
    {
      what: 'a versions reply that is no JSON',
      answers: [['GET', '/s/zvk/vostrel/versions', {}, 200, 'v0.7']],
      wantError: true,
    },
    {
      what: 'a refused install names the bridge\'s text',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, '{"v0.7": true}'],
        ['GET', '/s/zvk/vostrel/install', { v: REQUIRED }, 409, '  disk full \n'],
      ],
      want: { status: 'error', message: 'disk full' },
    },
    {
      what: 'a refused install without a text',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, '[]'],
        ['GET', '/s/zvk/vostrel/install', { v: REQUIRED }, 500, ''],
      ],
      want: { status: 'error', message: 'install failed: 500' },
    },
    {
      what: 'an install that leaves no suitable version',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, '["v0.6.8"]'],
        ['GET', '/s/zvk/vostrel/install', { v: REQUIRED }, 200, ''],
        ['GET', '/s/zvk/vostrel/versions', {}, 200, '["v0.6.8"]'],
      ],
      want: { status: 'error', message: `install ${REQUIRED} did not finish successfully` },
    },
    {
      what: 'a refused running check',
      answers: [
        ['GET', '/s/zvk/vostrel/versions', {}, 200, '["v0.6.9"]'],
        ['GET', '/s/zvk/running', { s: DOOR_HOST }, 403, ''],
      ],
      want: { status: 'error', message: 'running check failed: 403' },
    },
  ];
  for (const walk of walks) {
    await openFrame();
    for (const [method, pathname, query, status, text] of walk.answers) {
      (await bridgeAsks(method, pathname, query, `${pathname} (${walk.what})`)).answer(status, text);
    }
    const want = walk.want || { status: 'error' };
    const got = await statusBecomes(want.status, walk.what);
    sameFields(got, want, walk.what);
    if (walk.wantError) check(typeof got.message === 'string' && got.message.length > 0, `${walk.what}: a message`, got);
    check(bridgeRequests.pending === 0, `${walk.what}: nothing more is asked`, bridgeRequests.pending);
  }

  // Without the device header the page gets no bridge address and says so; the bridge is not asked.
  deviceHeader = '';
  await openFrame();
  sameFields(
    await statusBecomes('unavailable', 'without a device'),
    { status: 'unavailable', required_version: REQUIRED, message: 'This page cannot reach the local device bridge.' },
    'without the device header the page reports "unavailable"',
  );
  check(bridgeRequests.pending === 0, 'the bridge is not asked without a device', bridgeRequests.pending);
  deviceHeader = DEVICE;

  // Hostile text in the frame's values stays inside its script strings: the Host the front
  // door passes on holds quotes, a backslash, "</script>", "<!--", "&" and U+2028/U+2029. The
  // script must hand the exact text to the bridge and run nothing of it.
  const hostileURL = `${DOOR}${FRAME_PATH}&hostile=1`;
  await openFrame(hostileURL);
  (await bridgeAsks('GET', '/s/zvk/vostrel/versions', {}, 'versions (hostile host)')).answer(200, '["v0.7"]');
  const running = await within(bridgeRequests.next(), 'the running check (hostile host)');
  check(running.path === '/bridge/s/zvk/running' && running.query.s === hostileHost,
    'the script holds the hostile host exactly', running.query);
  running.answer(200, 'true');
  await statusBecomes('connected', 'hostile host');
  const frame = page.frame({ url: hostileURL });
  check((await frame.evaluate(() => window.pwned)) === undefined, 'nothing of the hostile host ran');
  check((await frame.evaluate(() => document.scripts.length)) === 1, 'the page keeps its one script');
} catch (e) {
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  bridge.close();
  bridge.closeAllConnections?.();
  door.close();
  door.closeAllConnections?.();
  await admin.stop();
  fs.rmSync(STATE_DIR, { recursive: true, force: true });
}

finish('device bridge');
