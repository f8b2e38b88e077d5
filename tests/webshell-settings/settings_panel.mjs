// The terminal settings panel in a real browser against the run command's whole system
// (front door, web terminal, simulator): with a shell open in an instance, the panel uploads
// a font (its name read from the file), which becomes the open terminal's font, and a new
// scrollback length, which the open terminal keeps from then on. Shortcut kinds, icons and
// accessible names that hold markup are shown as text.
//
// Usage: node settings_panel.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED FONT_FILE
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';

// playwright-core lives in the browser tests' npm folder (scripts/install-deps.sh fills it).
const { chromium } = createRequire(new URL('../browser/package.json', import.meta.url))('playwright-core');

const [runSystem, buildDir, seed, fontFile] = process.argv.slice(2);
if (!runSystem || !buildDir || !seed || !fontFile) {
  console.error('usage: node settings_panel.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED FONT_FILE');
  process.exit(2);
}

const PORT = 18080;
const HOST = `terminal.localhost:${PORT}`;
const BASE = `http://${HOST}/`;
const MARKUP = '<img src=x onerror="window.__pwned=1">';
const FONT_ID = crypto.createHash('sha256').update(fs.readFileSync(fontFile)).digest('hex');
const FAMILY = `WebShellFont_${FONT_ID.slice(0, 12)}`;
// Only a last guard against a hang; every wait below ends on an event.
const GUARD_MS = 180_000;

let failures = 0;
function check(ok, what, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} - ${what}${ok || detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  if (!ok) failures++;
}

function send(method, pathname, body) {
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

const rows = (page) => page.locator('.pane .xterm-rows');
async function typeIntoTerminal(page, text) {
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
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
  await until('the web terminal behind the front door', async () => (await send('GET', '/api/settings')).status === 200);

  // Shortcut values with markup, stored before the page opens.
  const rowsWithMarkup = [
    [{ id: 'x', label: 'X', input_key: 'x', kind: `${MARKUP}kind`, icon: `${MARKUP}icon`, aria_label: `${MARKUP}aria` }],
    [],
  ];
  const stored = await send('PUT', '/api/settings', { mobile_shortcuts: rowsWithMarkup });
  check(stored.status === 200, 'shortcuts with markup are stored', stored);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', `--host-resolver-rules=MAP terminal.localhost 127.0.0.1`],
    timeout: GUARD_MS,
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(GUARD_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));

  await page.goto(BASE);
  await page.locator('.instance', { has: page.locator('.instance-name', { hasText: /^devbox$/ }) }).click();
  const errorBar = page.locator('#error-bar:not([hidden])');
  await page.locator('.pane[data-status="live"]').or(errorBar).first().waitFor();
  if (await errorBar.isVisible()) throw new Error(`the page shows an error: ${await errorBar.textContent()}`);
  await typeIntoTerminal(page, 'echo ready-$((6*7))');
  await rows(page).filter({ hasText: 'ready-42' }).waitFor();

  // ------------------------------------------------------------ the panel
  await page.locator('#settings-button').click();
  const panel = page.locator('#settings-drawer .settings-panel');
  await panel.locator('select[name="terminal_font_id"]').waitFor();
  const kind = panel.locator('.shortcut-kind').first();
  check((await kind.textContent()) === `${MARKUP}kind`, 'a shortcut kind with markup is shown as text', await kind.textContent());
  check((await panel.locator('.shortcut-icon').first().textContent()) === `${MARKUP}icon`, 'an icon is shown as text');
  check((await panel.locator('.shortcut-aria').first().textContent()) === `${MARKUP}aria`, 'an accessible name is shown as text');
  check((await page.locator('#settings-drawer img').count()) === 0, 'no element is made from shortcut values');
  check((await page.evaluate(() => window.__pwned)) === undefined, 'no script runs from shortcut values');

  // Font: uploaded through the panel, named from the file, selected, drawn by the open terminal.
  await panel.locator('input[type="file"]').setInputFiles(fontFile);
  await page.waitForFunction((id) => document.querySelector('#settings-drawer select[name="terminal_font_id"]')?.value === id, FONT_ID);
  const label = await panel.locator('select[name="terminal_font_id"] option:checked').textContent();
  check(label === 'DejaVu Sans Mono', 'the uploaded font is listed under the name in its file', label);
  await page.waitForFunction((family) => getComputedStyle(document.querySelector('.pane .xterm-rows')).fontFamily.includes(family), FAMILY);
  check(true, "the open terminal's font family is the uploaded font");
  check(await page.evaluate((family) => document.fonts.check(`14px "${family}"`), FAMILY), 'the font face is loaded in the page');
  const view = JSON.parse((await send('GET', '/api/settings')).body);
  check(view.terminal_font_id === FONT_ID, 'the server keeps the selection', view.terminal_font_id);

  // Scrollback: saved through the panel; the open terminal then keeps only that many lines.
  await panel.locator('input[name="terminal_scrollback"]').fill('200');
  await panel.locator('button[type="submit"]').click();
  await panel.locator('.settings-status', { hasText: 'Settings saved: done.' }).waitFor();
  const saved = JSON.parse((await send('GET', '/api/settings')).body);
  check(saved.terminal_scrollback === 200, 'the server keeps the scrollback', saved.terminal_scrollback);

  await typeIntoTerminal(page, 'seq 1 1000');
  await page.waitForFunction(() =>
    Array.from(document.querySelectorAll('.pane .xterm-rows > div')).some((r) => r.textContent.trim() === '1000'),
  );
  const termRows = await page.locator('.pane .xterm-rows > div').count();
  // Scroll to the very top of what the terminal kept.
  const box = await page.locator('.pane .xterm-screen').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // Wheel up until a drawn frame shows the same top row twice in a row.
  const topRow = async () => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return (await page.locator('.pane .xterm-rows > div').first().textContent()).trim();
  };
  let top = await topRow();
  let still = 0;
  await until('the top of the scrollback', async () => {
    await page.mouse.wheel(0, -5000);
    const now = await topRow();
    still = now === top ? still + 1 : 0;
    top = now;
    return still >= 2;
  });
  const first = Number(top);
  // 200 lines of history plus one screen: the earliest lines (and the prompt before seq) are gone.
  const lowest = 1000 - 200 - termRows - 2;
  check(first >= lowest && first <= 1000 - 200, 'the open terminal keeps 200 lines of history', { first, termRows });

  check(problems.length === 0, 'no script errors', problems);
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

console.log(failures === 0 ? 'settings panel: all checks passed' : `settings panel: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
