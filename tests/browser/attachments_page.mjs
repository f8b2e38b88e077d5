// Attachments in the web terminal's browser client against the run command's whole system:
// two picked files, a pasted text and a dropped file go into the instance's /tmp (mode 600,
// owned by the login user, as the instance's own shell reports), the file browser lists them,
// one downloads byte for byte and a directory tree downloads as a zip that passes unzip -t
// with the expected names. A screenshot of the panel goes to SCREENSHOT_DIR.
//
// Usage: node attachments_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BASE, GUARD_MS, SELECTOR, check, launchBrowser, live, rows, run, startSystem } from './run_system.mjs';
import { requireArgs } from './harness.mjs';

const [runSystem, buildDir, seed, shotDir] = requireArgs(4, 'node attachments_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-attachments-page-'));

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

async function shell(page, command, tag) {
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.type(`${command}; echo ${tag}-$((6*7))`);
  await page.keyboard.press('Enter');
  await rows(page).filter({ hasText: `${tag}-42` }).first().waitFor();
  return rows(page).first().textContent();
}

let page;
await run('attachments page', async () => {
  await startSystem(runSystem, buildDir, seed);
  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  ctx.setDefaultTimeout(GUARD_MS);
  page = await ctx.newPage();
  watch(page);
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await live(page);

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
}, {
  onError: async () => {
    if (!page) return;
    // What the page showed when it stopped.
    const shown = await page
      .evaluate(() => `${document.getElementById('files-status')?.textContent} | ${document.getElementById('error-bar')?.textContent}`)
      .catch((err) => err.message);
    console.error(`page: ${shown}`);
  },
  cleanup: () => fs.rmSync(work, { recursive: true, force: true }),
});
