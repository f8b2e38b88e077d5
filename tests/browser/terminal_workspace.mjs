// The web terminal's workspace in a real browser against the run command's whole system: a
// second tab, a split, a pane moved to a tab of its own, a pane closed, a tab renamed and moved
// from its menu, a tab label that follows its shell's directory, and a reload that shows the
// same tabs, layouts and histories, a divider dragged (live, stored, the same after a reload
// and in a second browser). A screenshot goes to SCREENSHOT_DIR.
//
// Usage: node terminal_workspace.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import fs from 'node:fs';
import path from 'node:path';
import { BASE, GUARD_MS, SELECTOR, check, launchBrowser, live, pageProblems, rows, run, send, startSystem, until, watch } from './run_system.mjs';
import { requireArgs } from './harness.mjs';

const [runSystem, buildDir, seed, shotDir] = requireArgs(4, 'node terminal_workspace.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED SCREENSHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });

const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">evil';

const paneSel = (id) => `.pane[data-pane-id="${id}"]`;
async function typeInto(page, paneId, text) {
  await page.locator(`${paneSel(paneId)} .xterm-helper-textarea`).focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}
async function paneShows(page, paneId, text) {
  await page.locator(`${paneSel(paneId)} .xterm-rows`).filter({ hasText: text }).first().waitFor();
}
async function paneIds(page) {
  return page.locator('#workspace .pane').evaluateAll((els) => els.map((e) => e.dataset.paneId));
}
async function tabs(page) {
  return page.locator('.tab').evaluateAll((els) =>
    els.map((e) => ({ id: e.dataset.tabId, label: e.querySelector('.tab-label').textContent, active: e.classList.contains('active') })),
  );
}
async function tabCount(page, n) {
  await until(`${n} tabs`, async () => (await page.locator('.tab').count()) === n);
}
async function paneCount(page, n) {
  await until(`${n} panes`, async () => (await page.locator('#workspace .pane').count()) === n);
}
async function livePanes(page) {
  await until('every pane live', async () => {
    const all = await page.locator('#workspace .pane').evaluateAll((els) => els.map((e) => e.dataset.status));
    return all.length > 0 && all.every((s) => s === 'live');
  });
}
async function openTab(page, id) {
  await page.locator(`.tab[data-tab-id="${id}"]`).click();
  await until(`tab ${id} active`, async () => (await page.locator(`.tab.active[data-tab-id="${id}"]`).count()) === 1);
  await livePanes(page);
}
// Tabs, and for each tab its panes in layout order and the history text each pane shows.
async function picture(page) {
  const list = await tabs(page);
  const out = { tabs: list.map((t) => `${t.id}:${t.label}`), active: list.find((t) => t.active)?.id, panes: {} };
  for (const t of list) {
    await openTab(page, t.id);
    out.panes[t.id] = await paneIds(page);
  }
  await openTab(page, out.active);
  return out;
}

let page;
await run('terminal workspace', async () => {
  await startSystem(runSystem, buildDir, seed);
  const browser = await launchBrowser();
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  ctx.setDefaultTimeout(GUARD_MS);
  page = await ctx.newPage();
  watch(page, 'desktop');
  page.on('dialog', (d) => d.accept('work'));
  await page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await live(page);
  const [first] = await paneIds(page);
  const [tab1] = (await tabs(page)).map((t) => t.id);
  await typeInto(page, first, 'echo first-$((1+1))');
  await paneShows(page, first, 'first-2');

  // A second tab.
  await page.locator('#new-tab-button').click();
  await tabCount(page, 2);
  await livePanes(page);
  const [second] = await paneIds(page);
  check(second !== first, 'the new tab shows a new pane', second);
  const tab2 = (await tabs(page)).find((t) => t.active).id;
  await typeInto(page, second, 'echo second-$((2+2))');
  await paneShows(page, second, 'second-4');

  // Split it: two panes side by side, the new one focused.
  await page.locator(`${paneSel(second)} button[title="Split side by side"]`).click();
  await paneCount(page, 2);
  await livePanes(page);
  const third = (await paneIds(page)).find((id) => id !== second);
  await typeInto(page, third, 'echo third-$((3+3))');
  await paneShows(page, third, 'third-6');
  const box = async (id) => page.locator(paneSel(id)).boundingBox();
  const [b2, b3] = [await box(second), await box(third)];
  check(b2.x < b3.x && Math.abs(b2.y - b3.y) < 2, 'the split panes stand side by side', { b2, b3 });

  // Move the new pane to a tab of its own: its shell and history go along.
  await page.locator(`${paneSel(third)} button[title="Move to a new tab"]`).click();
  await tabCount(page, 3);
  await paneCount(page, 1);
  await livePanes(page);
  check((await paneIds(page))[0] === third, 'the moved pane has its own tab', await paneIds(page));
  await paneShows(page, third, 'third-6');
  const tab3 = (await tabs(page)).find((t) => t.active).id;
  check(JSON.stringify((await tabs(page)).map((t) => t.id)) === JSON.stringify([tab1, tab2, tab3]), 'the new tab follows its source tab', await tabs(page));

  // Split the second tab again and close the new pane.
  await openTab(page, tab2);
  check(JSON.stringify(await paneIds(page)) === JSON.stringify([second]), 'the source tab keeps its other pane');
  await page.locator(`${paneSel(second)} button[title="Split above and below"]`).click();
  await paneCount(page, 2);
  await livePanes(page);
  const fourth = (await paneIds(page)).find((id) => id !== second);
  await page.locator(`${paneSel(fourth)} button[title="Close pane"]`).click();
  await paneCount(page, 1);
  check((await paneIds(page))[0] === second, 'closing a pane leaves the other');

  // Tab menu: rename the second tab, move the third to the left.
  await page.locator(`.tab[data-tab-id="${tab2}"]`).click({ button: 'right' });
  await page.locator('.tab-menu button', { hasText: 'Rename' }).click();
  await until('the renamed tab', async () => (await tabs(page)).find((t) => t.id === tab2)?.label === 'work');
  await page.locator(`.tab[data-tab-id="${tab3}"]`).click({ button: 'right' });
  await page.locator('.tab-menu button', { hasText: 'Move left' }).click();
  await until('the moved tab', async () => JSON.stringify((await tabs(page)).map((t) => t.id)) === JSON.stringify([tab1, tab3, tab2]));
  check(true, 'a tab is renamed and moved from its menu');

  // Labels follow the activity: the first tab is named after its shell's directory.
  await openTab(page, tab1);
  await typeInto(page, first, 'd=$(mktemp -d /tmp/label-dir.XXXXXX) && cd "$d"');
  await until('the label from the directory', async () => /^label-dir\.\w+$/.test((await tabs(page)).find((t) => t.id === tab1)?.label));
  check(true, 'the tab label follows the directory of its shell');
  await typeInto(page, first, 'sleep 30');
  await until('the activity in the tab title', async () =>
    /sleep 30 — \/tmp\/label-dir\./.test((await page.locator(`.tab[data-tab-id="${tab1}"]`).getAttribute('title')) ?? ''));
  check(true, 'the tab title names the foreground command and its directory');

  const before = await picture(page);
  const shot = path.join(shotDir, 'terminal-workspace-1280.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // A reload shows the same tabs, layouts and histories.
  await page.reload();
  await live(page);
  const after = await picture(page);
  check(JSON.stringify(after) === JSON.stringify(before), 'after a reload the tabs and layouts are the same', { before, after });
  await paneShows(page, first, 'first-2');
  await openTab(page, tab2);
  await paneShows(page, second, 'second-4');
  await openTab(page, tab3);
  await paneShows(page, third, 'third-6');
  check(true, 'after a reload every pane shows its history');

  // The directory made above goes again.
  await openTab(page, tab1);
  await page.locator(`${paneSel(first)} .xterm-helper-textarea`).focus();
  await page.keyboard.press('Control+C');
  await typeInto(page, first, 'cd ~ && rmdir "$d" && echo cleaned-$((4+4))');
  await paneShows(page, first, 'cleaned-8');

  // A divider drag: the panes follow live, the layout is stored, and a reload and a second
  // browser show the same sizes.
  await page.locator(`${paneSel(first)} button[title="Split side by side"]`).click();
  await paneCount(page, 2);
  await livePanes(page);
  const fifth = (await paneIds(page)).find((id) => id !== first);
  const divider = page.locator('#workspace .split-divider');
  // The split is laid out at the next frame, which a busy machine delays.
  await divider.waitFor();
  await page.locator('#workspace > .split').waitFor();
  const d = await divider.boundingBox();
  const whole = await page.locator('#workspace > .split').boundingBox();
  const before1 = (await box(first)).width;
  await page.mouse.move(d.x + d.width / 2, d.y + d.height / 2);
  await page.mouse.down();
  await page.mouse.move(whole.x + whole.width * 0.3, d.y + d.height / 2, { steps: 8 });
  const during = (await box(first)).width;
  check(during < before1 * 0.8, 'the panes follow the divider while it is dragged', { before1, during });
  await page.mouse.up();
  const stored = async () => {
    const ws = JSON.parse((await send('GET', `/api/workspace?name=${encodeURIComponent(SELECTOR)}`)).body);
    return ws.tabs.find((t) => t.id === tab1)?.layout;
  };
  await until('the stored layout', async () => (await stored())?.children?.[0]?.size < 40);
  const layout = await stored();
  const [s1, s2] = layout.children.map((c) => c.size);
  check(layout.type === 'split' && Math.abs(s1 + s2 - 100) < 0.5 && s1 > 20 && s1 < 40, 'the layout is stored with the new shares', layout);
  const widths = async (p) => Promise.all([first, fifth].map(async (id) => Math.round((await p.locator(paneSel(id)).boundingBox()).width)));
  const dragged = await widths(page);
  await page.reload();
  await live(page);
  await livePanes(page);
  const reloaded = await widths(page);
  check(reloaded.every((w, i) => Math.abs(w - dragged[i]) <= 2), 'after a reload the panes keep their sizes', { dragged, reloaded });
  const other = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  other.setDefaultTimeout(GUARD_MS);
  const second2 = await other.newPage();
  watch(second2, 'second browser');
  await second2.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
  await live(second2);
  await until('the second browser on the first tab', async () => (await second2.locator(paneSel(fifth)).count()) === 1);
  const elsewhere = await widths(second2);
  check(elsewhere.every((w, i) => Math.abs(w - dragged[i]) <= 2), 'a second browser shows the same sizes', { dragged, elsewhere });
  await other.close();
  await page.locator(`${paneSel(fifth)} button[title="Close pane"]`).click();
  await paneCount(page, 1);

  check(pageProblems.length === 0, 'no script or console errors', pageProblems);
  await browser.close();
}, {
  onError: async () => {
    if (pageProblems.length) console.error('page problems:', pageProblems);
    if (page) await page.screenshot({ path: path.join(shotDir, 'terminal-workspace-failure.png') });
  },
});
