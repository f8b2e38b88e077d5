// What the browser tests share: the check tally, waits that end on an event (with a last guard
// against a hang), plain HTTP requests, a headless Chromium, and a quenlix-admin started
// directly (inside scripts/with-platform-root.sh) and stopped however the test ends.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// Only a last guard against a hang; every wait ends on an event.
export const GUARD_MS = 120_000;
export const CORE_SOCKET = '/qorapp/run/sys/quenlix-core.sock';

let failures = 0;
export function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok || detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures++;
}

// An exception that ended the checks counts as a failure.
export function failed(e) {
  console.error(e);
  failures++;
}

// Ends the process with the tally.
export function finish(name) {
  console.log(failures === 0 ? `${name}: all checks passed` : `${name}: ${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

// The command line's arguments, all required; otherwise the usage line and exit status 2.
export function requireArgs(count, usage) {
  const args = process.argv.slice(2, 2 + count);
  if (args.length < count || args.some((a) => !a)) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return args;
}

// The browser's profile goes into the platform root's temporary directory, which is removed
// however the test ends.
export function profileInPlatformRoot() {
  if (process.env.QX_PLATFORM_TMP) {
    process.env.TMPDIR = path.join(process.env.QX_PLATFORM_TMP, 'browser-tmp');
    fs.mkdirSync(process.env.TMPDIR, { recursive: true });
  }
}

// Retries a probe until it holds; each try waits for the previous one to finish. `gone` says
// when waiting is pointless (what should answer has ended).
export async function until(what, probe, { guardMs = GUARD_MS, gone = () => false, everyMs = 50 } = {}) {
  const end = Date.now() + guardMs;
  for (;;) {
    if (gone()) throw new Error(`the system ended while waiting for ${what}`);
    try {
      if (await probe()) return;
    } catch {
      // not there yet
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Waits until the admin page has written a notice with this text. A notice is on screen for a
// few seconds only, which a busy machine can outlast between two looks; its text stays behind.
export async function noticeShown(page, text) {
  await page.locator('#toast', { hasText: text }).waitFor({ state: 'attached' });
}

export function within(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), GUARD_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// A queue of events: next() resolves with the oldest one not taken yet, as soon as it exists.
export function eventQueue() {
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
    get pending() {
      return items.length;
    },
  };
}

// One HTTP request (a URL, or http.request's options; GET unless told); the reply's body as
// bytes (raw) and as text.
export function request(target, body) {
  return new Promise((resolve, reject) => {
    const onReply = (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, raw, body: raw.toString('utf8') });
      });
    };
    const req = typeof target === 'string' ? http.request(target, onReply) : http.request({ method: 'GET', ...target }, onReply);
    req.on('error', reject);
    req.end(body);
  });
}

// A request to the simulated core on its socket; a body is sent as JSON.
export function coreRequest(method, target, body) {
  const data = body === undefined ? '' : JSON.stringify(body);
  const headers = { Host: 'core', 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) };
  return request({ socketPath: CORE_SOCKET, method, path: target, headers }, data);
}

// Starts listening; resolves once the server listens.
export function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
}

// playwright-core is loaded here only, so tests without a browser run without it.
export async function launchChromium(extraArgs = [], guardMs = GUARD_MS) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', ...extraArgs],
    timeout: guardMs,
  });
}

// quenlix-admin listening on `listen` ("127.0.0.1:port") with env added to a bare PATH.
// ready() resolves once GET /api/list answers 200; stop() kills it and waits for its end.
export function startAdmin(bin, listenAddr, env) {
  const proc = spawn(bin, [], {
    env: { QUENLIX_HUX_LISTEN: listenAddr, PATH: '/usr/bin:/bin', ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let exited = false;
  proc.on('exit', (code, signal) => {
    exited = true;
    if (code !== null || signal !== 'SIGKILL') console.error(`quenlix-admin exited: ${code ?? signal}`);
  });
  const [host, port] = [listenAddr.slice(0, listenAddr.lastIndexOf(':')), Number(listenAddr.split(':').pop())];
  return {
    async ready() {
      await until('quenlix-admin', async () => (await request({ host, port, path: '/api/list' })).status === 200, {
        gone: () => exited,
      }).catch((e) => {
        if (exited) throw new Error('quenlix-admin exited during start-up');
        throw e;
      });
    },
    async stop() {
      if (exited) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await gone;
    },
  };
}
