// The web terminal's browser client against the run command's whole system on the platform
// simulator, through the front door at http://terminal.localhost:<port>/: the instance list
// (names shown as text), the start-up error of a stopped instance, a shell in the picked instance ("echo hello-$((6*7))" shows
// "hello-42", a character split across two outputs stays whole), and a page reload that
// brings the same shell back with its history. Screenshots at desktop and phone widths.
//
// Usage: node terminal_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [runSystem, buildDir, seed, shotDir] = process.argv.slice(2);
if (!runSystem || !buildDir || !seed || !shotDir) {
  console.error('usage: node terminal_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR');
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });

const PORT = 18080;
const HOST = `terminal.localhost:${PORT}`;
const BASE = `http://${HOST}/`;
const SELECTOR = 'devbox@quenlix-admin-dev';
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">evil';
// Only a last guard against a hang; every wait below ends on an event.
const GUARD_MS = 180_000;

let failures = 0;
function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok || detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures++;
}

function get(pathname) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: PORT, path: pathname, headers: { Host: HOST } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end();
  });
}

let system = null;
let systemExited = false;
async function until(what, probe) {
  const end = Date.now() + GUARD_MS;
  for (;;) {
    if (systemExited) throw new Error(`the system ended while waiting for ${what}`);
    try {
      if (await probe()) return;
    } catch {
      // not there yet
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Page problems: script errors, and console errors other than the optional pieces that a
// build may lack (the settings panel module, the settings route) and the failure provoked.
const pageProblems = [];
function watch(page, label) {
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

const rows = (page) => page.locator('.pane .xterm-rows');
async function typeIntoTerminal(page, text) {
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}
async function shellPid(page, tag) {
  await typeIntoTerminal(page, `echo ${tag}-$$`);
  const re = new RegExp(`${tag}-(\\d+)`);
  await rows(page).filter({ hasText: re }).first().waitFor();
  return (await rows(page).first().textContent()).match(re)[1];
}

// Waits until the pane's terminal is live, or fails at once with the error the page shows.
async function live(page) {
  const errorBar = page.locator('#error-bar:not([hidden])');
  await page.locator('.pane[data-status="live"]').or(errorBar).first().waitFor();
  if (await errorBar.isVisible()) throw new Error(`the page shows an error: ${await errorBar.textContent()}`);
}

let browser;
try {
  system = spawn(runSystem, [buildDir], {
    env: {
      ...process.env,
      QX_RUN_SEED: seed,
      QX_RUN_SIM_ARGS: '--init-delay-ms=0 --start-delay-ms=0 --stop-delay-ms=0',
      QX_RUN_PORT: String(PORT),
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const systemDone = new Promise((r) => system.once('exit', (code, signal) => r(code ?? signal)));
  system.once('exit', () => (systemExited = true));
  await until('the web terminal behind the front door', async () => (await get('/api/instances')).status === 200);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', `--host-resolver-rules=MAP terminal.localhost 127.0.0.1`],
    timeout: GUARD_MS,
  });

  // ---------------------------------------------------------------- desktop
  const desk = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  desk.setDefaultTimeout(GUARD_MS);
  let page = await desk.newPage();
  watch(page, 'desktop');
  await page.goto(BASE);
  const devbox = page.locator('.instance', { has: page.locator('.instance-name', { hasText: /^devbox$/ }) });
  await devbox.waitFor();
  const evil = page.locator('.instance-name', { hasText: 'evil' });
  check((await evil.textContent()) === MARKUP_NAME, 'an instance name with markup is shown as text', await evil.textContent());
  check((await page.locator('#instance-list img').count()) === 0, 'no element is made from an instance name');
  check((await page.evaluate(() => window.__pwned)) === undefined, 'no script runs from an instance name');
  check((await devbox.locator('.instance-status').textContent()) === 'running', 'the status is listed');

  // An instance that is not running: the start-up error reaches the page, as text.
  await page.locator('.instance', { has: evil }).click();
  await page.locator('#error-bar:not([hidden])').waitFor();
  const startError = await page.locator('#error-bar').textContent();
  check(/not running/.test(startError) && startError.includes(MARKUP_NAME), 'a start-up error is shown with the instance name as text', startError);
  check((await page.locator('img').count()) === 0 && (await page.evaluate(() => window.__pwned)) === undefined, 'no markup from the error is made into elements');
  await page.locator('#instances-button').click();
  await devbox.waitFor();

  await devbox.click();
  await live(page);
  check(new URL(page.url()).searchParams.get('name') === SELECTOR, 'the page address names the instance', page.url());
  check((await page.locator('.tab').count()) === 1, 'the workspace shows its one tab');
  const paneId = await page.locator('.pane').getAttribute('data-pane-id');
  check(/^pane-\d+$/.test(paneId ?? ''), 'the pane carries its id', paneId);

  await typeIntoTerminal(page, 'echo hello-$((6*7))');
  await rows(page).filter({ hasText: 'hello-42' }).waitFor();
  check(true, 'typing "echo hello-$((6*7))" shows hello-42');

  // Output bytes are written as bytes: the three bytes of U+2713 arrive in two pieces.
  await typeIntoTerminal(page, "printf '\\342'; sleep 0.3; printf '\\234\\223-whole\\n'");
  await rows(page).filter({ hasText: '\u2713-whole' }).waitFor();
  check(true, 'a character split across two outputs is drawn whole');

  const pid = await shellPid(page, 'pid');
  const deskShot = path.join(shotDir, 'terminal-1280.png');
  await page.screenshot({ path: deskShot });
  console.log(`screenshot: ${deskShot}`);

  // ---------------------------------------------------------------- reload
  await page.reload();
  await live(page);
  await rows(page).filter({ hasText: 'hello-42' }).waitFor();
  check(true, 'after a reload the history is back');
  check((await page.locator('.pane').getAttribute('data-pane-id')) === paneId, 'after a reload the same pane is shown');
  check((await shellPid(page, 'again')) === pid, 'after a reload the same shell answers', pid);
  await page.close();

  // ---------------------------------------------------------------- phone
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  phone.setDefaultTimeout(GUARD_MS);
  page = await phone.newPage();
  watch(page, 'phone');
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await live(page);
  await rows(page).filter({ hasText: 'hello-42' }).waitFor();
  check(true, 'a phone opens the same shell with its history');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 390, 'nothing is wider than the phone', width);
  const phoneShot = path.join(shotDir, 'terminal-390.png');
  await page.screenshot({ path: phoneShot });
  console.log(`screenshot: ${phoneShot}`);
  await page.close();

  check(pageProblems.length === 0, 'no script or console errors', pageProblems);
  await browser.close();
  browser = null;

  system.kill('SIGTERM');
  await systemDone;
  system = null;
} catch (e) {
  console.error(e);
  failures++;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (system && !systemExited) {
    const gone = new Promise((r) => system.once('exit', r));
    system.kill('SIGTERM');
    await gone;
  }
}

console.log(failures === 0 ? 'terminal page: all checks passed' : `terminal page: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
