// The web terminal's browser client against the run command's whole system on the platform
// simulator, through the front door at http://terminal.localhost:<port>/: the instance list
// (names shown as text), the start-up error of a stopped instance, a shell in the picked instance ("echo hello-$((6*7))" shows
// "hello-42", a character split across two outputs stays whole), and a page reload that
// brings the same shell back with its history; on a phone, the key bar's Ctrl+C stops a
// program, and a divider dragged with a finger keeps its sizes across a reload. Screenshots
// at desktop and phone widths.
//
// Usage: node terminal_page.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import fs from 'node:fs';
import path from 'node:path';
import { BASE, GUARD_MS, SELECTOR, check, get, launchBrowser, live, pageProblems, rows, run, shellPid, startSystem, typeIntoTerminal, until, watch } from './run_system.mjs';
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
  // The key bar's Ctrl+C stops a program (one that would outlast the test's guard).
  await typeIntoTerminal(page, 'sleep 1000');
  await page.locator('.pane .xterm-rows', { hasText: 'sleep 1000' }).waitFor();
  await page.locator('#key-bar .key', { hasText: /^Ctrl\+C$/ }).tap();
  await typeIntoTerminal(page, 'echo back-$((5*5))');
  await rows(page).filter({ hasText: 'back-25' }).waitFor();
  check(true, "the bar's Ctrl+C brings the prompt back");

  // Split, drag the divider with a finger, reload: the sizes are kept.
  await page.locator('.pane button[title="Split above and below"]').tap();
  await page.locator('#workspace .pane').nth(1).waitFor();
  await page.locator('#workspace .pane[data-status="live"]').nth(1).waitFor();
  const heights = () => page.locator('#workspace .pane').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().height)));
  const split0 = await heights();
  await page.locator('#workspace .split-divider').waitFor();
  const d = await page.locator('#workspace .split-divider').boundingBox();
  const cdp = await phone.newCDPSession(page);
  const touch = (type, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x: d.x + d.width / 2, y }] });
  await touch('touchStart', d.y + d.height / 2);
  for (let i = 1; i <= 8; i++) await touch('touchMove', d.y + d.height / 2 - i * 20);
  await touch('touchEnd');
  const sized = await heights();
  check(sized[0] < split0[0] - 100, 'a finger on the divider resizes the panes', { split0, sized });
  await until('the stored sizes', async () => {
    const ws = JSON.parse((await get(`/api/workspace?name=${encodeURIComponent(SELECTOR)}`)).body);
    return ws.tabs.find((t) => t.id === ws.active_tab_id)?.layout?.children?.[0]?.size < 45;
  });
  await page.reload();
  await live(page);
  await page.locator('#workspace .pane').nth(1).waitFor();
  const kept = await heights();
  check(kept.every((h, i) => Math.abs(h - sized[i]) <= 2), 'after a reload the phone shows the same sizes', { sized, kept });
  await page.locator('#workspace .pane').nth(1).locator('button[title="Close pane"]').tap();
  await until('one pane again', async () => (await page.locator('#workspace .pane').count()) === 1);

  const phoneShot = path.join(shotDir, 'terminal-390.png');
  await page.screenshot({ path: phoneShot });
  console.log(`screenshot: ${phoneShot}`);
  await page.close();

  check(pageProblems.length === 0, 'no script or console errors', pageProblems);
  await browser.close();
});
