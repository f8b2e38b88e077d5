// The terminal settings panel in a real browser against the run command's whole system
// (front door, web terminal, simulator): with a shell open in an instance, the panel uploads
// a font (its name read from the file), which becomes the open terminal's font, and a new
// scrollback length, which the open terminal keeps from then on, and desktop shortcuts (added,
// refused as duplicates in the server's words, bound at once, changed, removed). Shortcut
// kinds, icons and accessible names that hold markup are shown as text; a value the browser
// refuses is not reported as saved; the phone keys fit the drawer of a phone.
//
// Usage: node settings_panel.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED FONT_FILE
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { BASE, GUARD_MS, check, launchBrowser, live, rows, run, send, startSystem, typeIntoTerminal, until } from '../browser/run_system.mjs';

const [runSystem, buildDir, seed, fontFile] = process.argv.slice(2);
if (!runSystem || !buildDir || !seed || !fontFile) {
  console.error('usage: node settings_panel.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED FONT_FILE');
  process.exit(2);
}

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const FONT_ID = crypto.createHash('sha256').update(fs.readFileSync(fontFile)).digest('hex');
const FAMILY = `WebShellFont_${FONT_ID.slice(0, 12)}`;

await run('settings panel', async () => {
  await startSystem(runSystem, buildDir, seed, '/api/settings');

  // Shortcut values with markup, stored before the page opens.
  const rowsWithMarkup = [
    [{ id: 'x', label: 'X', input_key: 'x', kind: `${MARKUP}kind`, icon: `${MARKUP}icon`, aria_label: `${MARKUP}aria` }],
    [],
  ];
  const stored = await send('PUT', '/api/settings', { mobile_shortcuts: rowsWithMarkup });
  check(stored.status === 200, 'shortcuts with markup are stored', stored);

  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(GUARD_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));

  await page.goto(BASE);
  await page.locator('.instance', { has: page.locator('.instance-name', { hasText: /^devbox$/ }) }).click();
  await live(page);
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

  // A value the browser refuses is not reported as saved.
  await panel.locator('input[name="terminal_scrollback"]').fill('50');
  await panel.locator('button[type="submit"]').click();
  await panel.locator('.settings-status.error').waitFor();
  const refused = await panel.locator('.settings-status').textContent();
  check(!/done/.test(refused) && /terminal_scrollback/.test(refused), 'a save the browser refused is not shown as done', refused);

  // Desktop shortcuts: added in the panel, a duplicate refused with the server's words, then
  // stored and bound at once; changed and removed again.
  const editor = panel.locator('.settings-desktop');
  const addShortcut = async (action, keys) => {
    await editor.locator('button.shortcut-add').click();
    const row = editor.locator('.settings-desktop-shortcuts li').last();
    await row.locator('select[name="action"]').selectOption(action);
    await row.locator('input[name="shortcut"]').fill(keys);
  };
  await addShortcut('new_tab', 'ctrl+shift+y');
  await addShortcut('close_tab', 'Shift+Control+Y');
  await editor.locator('button.shortcut-save').click();
  await panel.locator('.settings-status.error', { hasText: 'duplicate desktop shortcut' }).waitFor();
  check(true, 'a duplicate combination is refused with the server\'s text');
  check((await editor.locator('.settings-desktop-shortcuts li').count()) === 2, 'a refused save keeps the edits');
  await editor.locator('.settings-desktop-shortcuts li').last().locator('button.shortcut-remove').click();
  await editor.locator('button.shortcut-save').click();
  await panel.locator('.settings-status', { hasText: 'Shortcuts saved: done.' }).waitFor();
  const withShortcut = JSON.parse((await send('GET', '/api/settings')).body);
  const storedShortcut = withShortcut.desktop_shortcuts?.[0];
  check(withShortcut.desktop_shortcuts?.length === 1 && storedShortcut.action === 'new_tab' && storedShortcut.shortcut === 'Ctrl + Shift + y',
    'the shortcut is stored in its canonical form', withShortcut.desktop_shortcuts);
  check((await editor.locator('input[name="shortcut"]').inputValue()) === 'Ctrl + Shift + y', 'the editor shows the stored form');
  await page.locator('.pane .xterm-helper-textarea').first().focus();
  await page.keyboard.press('Control+Shift+KeyY');
  await until('the tab the shortcut opened', async () => (await page.locator('.tab').count()) === 2);
  check(true, 'the stored shortcut opens a tab');
  await editor.locator('input[name="shortcut"]').fill('alt+shift+y');
  await editor.locator('button.shortcut-save').click();
  await until('the changed shortcut', async () => JSON.parse((await send('GET', '/api/settings')).body).desktop_shortcuts?.[0]?.shortcut === 'Shift + Alt + y');
  await page.locator('.shortcut-remove').click();
  await editor.locator('button.shortcut-save').click();
  await until('no shortcut', async () => JSON.parse((await send('GET', '/api/settings')).body).desktop_shortcuts?.length === 0);
  check(true, 'a shortcut is changed and removed');

  // A phone: the default phone keys fit the settings drawer.
  check((await send('PUT', '/api/settings', { mobile_shortcuts: null })).status === 200, 'the default phone keys again');
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  phone.setDefaultTimeout(GUARD_MS);
  const phonePage = await phone.newPage();
  phonePage.on('pageerror', (e) => problems.push(`phone: ${e.message}`));
  await phonePage.goto(BASE);
  await phonePage.locator('#settings-button:not([hidden])').click();
  await phonePage.locator('#settings-drawer .settings-shortcuts li', { hasText: 'Shift+Tab' }).waitFor();
  const fit = await phonePage.locator('#settings-drawer').evaluate((d) => ({ scroll: d.scrollWidth, client: d.clientWidth }));
  check(fit.scroll <= fit.client, 'the phone keys fit the settings drawer', fit);
  await phone.close();

  check(problems.length === 0, 'no script errors', problems);
  await browser.close();
});
