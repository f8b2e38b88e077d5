// The web terminal's browser client against the run command's whole system on the platform
// simulator, through the front door at http://terminal.localhost:<port>/: the instance list
// (names shown as text), the start-up error of a stopped instance, a shell in the picked instance ("echo hello-$((6*7))" shows
// "hello-42", a character split across two outputs stays whole), and a page reload that
// brings the same shell back with its history. Screenshots at desktop and phone widths.
//
// Usage: node terminal_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import fs from 'node:fs';
import path from 'node:path';
import { BASE, GUARD_MS, SELECTOR, check, launchBrowser, live, pageProblems, rows, run, shellPid, startSystem, typeIntoTerminal, watch } from './run_system.mjs';
import { requireArgs } from './harness.mjs';

const [runSystem, buildDir, seed, shotDir] = requireArgs(4, 'node terminal_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">evil';

await run('terminal page', async () => {
  await startSystem(runSystem, buildDir, seed);

  const browser = await launchBrowser();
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
});
