// The run command's whole system on the platform simulator, for browser tests of the web
// terminal through the front door at http://terminal.localhost:<port>/: starting and stopping
// it, requests through the front door, and the terminal helpers the pages share (the check
// tally and the waits come from harness.mjs). Tests run in a private network namespace (scripts/run-in-netns.sh): the fixed ports
// are theirs.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { check, failed, finish, launchChromium, until as untilEvent } from './harness.mjs';

export { check };

export const PORT = 18080;
export const HOST = `terminal.localhost:${PORT}`;
export const BASE = `http://${HOST}/`;
export const SELECTOR = 'devbox@quenlix-admin-dev';
// Only a last guard against a hang; every wait ends on an event.
export const GUARD_MS = Number(process.env.QX_TEST_GUARD_MS) || 180_000;

// One request to the web terminal through the front door; a body is sent as JSON.
export function send(method, pathname, body) {
  return new Promise((resolve, reject) => {
    const headers = { Host: HOST };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path: pathname, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
export const get = (pathname) => send('GET', pathname);

let system = null;
let systemExited = false;
let browser = null;

export function until(what, probe) {
  return untilEvent(what, probe, { guardMs: GUARD_MS, gone: () => systemExited, everyMs: 100 });
}

// Starts scripts/run-system.sh on the build and waits until `readyPath` answers 200.
export async function startSystem(runSystem, buildDir, seed, readyPath = '/api/instances') {
  system = spawn(runSystem, [buildDir], {
    env: {
      ...process.env,
      QX_RUN_SEED: seed,
      QX_RUN_SIM_ARGS: '--init-delay-ms=0 --start-delay-ms=0 --stop-delay-ms=0',
      QX_RUN_PORT: String(PORT),
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  system.once('exit', () => (systemExited = true));
  await until('the web terminal behind the front door', async () => (await get(readyPath)).status === 200);
}

// hostRules: more "MAP host address" rules of the browser's resolver.
export async function launchBrowser(hostRules = []) {
  const rules = ['MAP terminal.localhost 127.0.0.1', ...hostRules].join(', ');
  browser = await launchChromium([`--host-resolver-rules=${rules}`], GUARD_MS);
  return browser;
}

// Page problems of the terminal pages: script errors, and console errors other than the optional
// pieces that a build may lack (the settings panel module, the settings route) and the failure
// provoked (the stopped instance's workspace).
export const pageProblems = [];
export function watch(page, label) {
  page.on('pageerror', (e) => pageProblems.push(`${label}: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (/\/static\/settings-panel\.js$|\/api\/settings(\?|$)/.test(url)) return;
    // The stopped instance's workspace fails on purpose.
    if (url.includes('/api/workspace?name=%3Cimg')) return;
    pageProblems.push(`${label}: ${msg.text()} ${url}`);
  });
}

export const rows = (page) => page.locator('.pane .xterm-rows');
export async function typeIntoTerminal(page, text) {
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The shell's pid, asked by typing into the pane.
export async function shellPid(page, tag) {
  await typeIntoTerminal(page, `echo ${tag}-$$`);
  const re = new RegExp(`${tag}-(\\d+)`);
  await rows(page).filter({ hasText: re }).first().waitFor();
  return (await rows(page).first().textContent()).match(re)[1];
}

// Waits until the pane's terminal is live, or fails at once with the error the page shows.
export async function live(page) {
  const errorBar = page.locator('#error-bar:not([hidden])');
  await page.locator('.pane[data-status="live"]').or(errorBar).first().waitFor();
  if (await errorBar.isVisible()) throw new Error(`the page shows an error: ${await errorBar.textContent()}`);
}

// Runs the checks, then closes the browser and stops the system (also after a failure), and
// ends the process with the tally.
export async function run(name, body, { onError, cleanup } = {}) {
  try {
    await body();
  } catch (e) {
    failed(e);
    if (onError) await onError().catch((err) => console.error(err));
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (system && !systemExited) {
      const gone = new Promise((r) => system.once('exit', r));
      system.kill('SIGTERM');
      await gone;
    }
    if (cleanup) cleanup();
  }
  finish(name);
}
