// Attachments in the web terminal's browser client against the run command's whole system:
// two picked files, a pasted text and a dropped file go into the instance's /tmp (mode 600,
// owned by the login user, as the instance's own shell reports), the file browser lists them,
// one downloads byte for byte and a directory tree downloads as a zip that passes unzip -t
// with the expected names. A screenshot of the panel goes to SCREENSHOT_DIR.
//
// Usage: node attachments_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [runSystem, buildDir, seed, shotDir] = process.argv.slice(2);
if (!runSystem || !buildDir || !seed || !shotDir) {
  console.error('usage: node attachments_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR');
  process.exit(2);
}
fs.mkdirSync(shotDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-attachments-page-'));

const PORT = 18080;
const HOST = `terminal.localhost:${PORT}`;
const BASE = `http://${HOST}/`;
const SELECTOR = 'devbox@quenlix-admin-dev';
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
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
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

const pageProblems = [];
function watch(page) {
  page.on('pageerror', (e) => pageProblems.push(e.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    if (/\/static\/settings-panel\.js$|\/api\/settings(\?|$)/.test(url)) return;
    pageProblems.push(`${msg.text()} ${url}`);
  });
}

const rows = (page) => page.locator('.pane .xterm-rows');
async function shell(page, command, tag) {
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.type(`${command}; echo ${tag}-$((6*7))`);
  await page.keyboard.press('Enter');
  await rows(page).filter({ hasText: `${tag}-42` }).first().waitFor();
  return rows(page).first().textContent();
}

let browser;
let page;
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
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  ctx.setDefaultTimeout(GUARD_MS);
  page = await ctx.newPage();
  watch(page);
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  const errorBar = page.locator('#error-bar:not([hidden])');
  await page.locator('.pane[data-status="live"]').or(errorBar).first().waitFor();
  if (await errorBar.isVisible()) throw new Error(`the page shows an error: ${await errorBar.textContent()}`);

  // A directory tree made by the instance's own shell, for the zip.
  await shell(page, 'mkdir -p /tmp/tree/sub && printf x > /tmp/tree/sub/f.txt && printf yy > /tmp/tree/top.txt', 'tree');

  await page.locator('#files-button').click();
  await page.locator('#files-panel:not([hidden])').waitFor();
  const status = page.locator('#files-upload-status');

  // Two picked files.
  const binary = crypto.randomBytes(200_000);
  await page.locator('#files-picker').setInputFiles([
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('first file\n') },
    { name: 'b.bin', mimeType: 'application/octet-stream', buffer: binary },
  ]);
  await status.filter({ hasText: /^Stored |failed|HTTP/ }).waitFor();
  check((await status.textContent()) === 'Stored /tmp/a.txt, /tmp/b.bin', 'two picked files are stored', await status.textContent());

  // A pasted text in the panel: no file name, stored as clipboard.txt.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'pasted text');
    document.getElementById('files-list').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
  });
  await status.filter({ hasText: /clipboard|failed|HTTP/ }).waitFor();
  check((await status.textContent()) === 'Stored /tmp/clipboard.txt', 'a pasted text is stored', await status.textContent());

  // A file dropped on the page.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], 'dropped.txt', { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await status.filter({ hasText: /dropped|failed|HTTP/ }).waitFor();
  check((await status.textContent()) === 'Stored /tmp/dropped.txt', 'a dropped file is stored', await status.textContent());

  // Listed under /tmp; the instance's shell sees them as the login user's, mode 600.
  const entry = (name) => page.locator('.files-entry', { has: page.locator('.files-name, .files-dir', { hasText: new RegExp(`^${name}$`) }) });
  for (const name of ['a.txt', 'b.bin', 'clipboard.txt', 'dropped.txt', 'tree/']) await entry(name).waitFor();
  check(true, 'the file browser lists the stored files under /tmp');
  const owners = await shell(page, 'stat -c "owner=%U:%a" /tmp/a.txt /tmp/b.bin /tmp/clipboard.txt /tmp/dropped.txt | tr "\\n" " "', 'owners');
  check((owners.match(/owner=admin:600/g) ?? []).length === 4, 'the stored files belong to the login user with mode 600', owners);

  // One file downloads byte for byte.
  await entry('b.bin').locator('input[type=checkbox]').check();
  let [download] = await Promise.all([page.waitForEvent('download'), page.locator('#files-download').click()]);
  check(download.suggestedFilename() === 'b.bin', 'the single download keeps its name', download.suggestedFilename());
  const single = path.join(work, 'b.bin');
  await download.saveAs(single);
  check(Buffer.compare(fs.readFileSync(single), binary) === 0, 'the downloaded file equals the uploaded bytes');
  await entry('b.bin').locator('input[type=checkbox]').uncheck();

  // A directory tree downloads as a zip.
  await entry('tree/').locator('input[type=checkbox]').check();
  [download] = await Promise.all([page.waitForEvent('download'), page.locator('#files-download').click()]);
  check(download.suggestedFilename() === 'tree.zip', 'a directory downloads as its zip', download.suggestedFilename());
  const zip = path.join(work, 'tree.zip');
  await download.saveAs(zip);
  let tested = '';
  try {
    tested = execFileSync('unzip', ['-t', zip], { encoding: 'utf8' });
  } catch (e) {
    tested = `${e.stdout ?? ''}${e.message}`;
  }
  check(/No errors detected/.test(tested), 'the zip passes unzip -t', tested);
  const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n');
  check(JSON.stringify(names) === JSON.stringify(['tree/', 'tree/sub/', 'tree/sub/f.txt', 'tree/top.txt']), 'the zip holds the tree', names);

  const shot = path.join(shotDir, 'attachments-1280.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  check(pageProblems.length === 0, 'no script or console errors', pageProblems);
  await browser.close();
  browser = null;
  system.kill('SIGTERM');
  await systemDone;
  system = null;
} catch (e) {
  console.error(e);
  failures++;
  if (page) {
    // What the page showed when it stopped.
    const shown = await page
      .evaluate(() => `${document.getElementById('files-status')?.textContent} | ${document.getElementById('error-bar')?.textContent}`)
      .catch((err) => err.message);
    console.error(`page: ${shown}`);
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  if (system && !systemExited) {
    const gone = new Promise((r) => system.once('exit', r));
    system.kill('SIGTERM');
    await gone;
  }
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(failures === 0 ? 'attachments page: all checks passed' : `attachments page: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
