// The admin page in a real browser, against the real quenlix-admin on the platform simulator
// (seeded with two instances of this application and one of another): the live list, start,
// stop and delete from the cards, language, theme, the phone layout and its back button,
// values shown as text, no console errors, and the versioned asset addresses.
//
// Usage: node admin_page.mjs QUENLIX_ADMIN_BINARY UI_SOURCE_DIR VCONSOLE_FILE SCREENSHOT_DIR
// Runs inside scripts/with-platform-root.sh and a private network namespace (scripts/run-in-netns.sh),
// so the fixed loopback port below is ours alone. Screenshots at 1280 and 390 px in both
// themes are written to SCREENSHOT_DIR.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { check, coreRequest, failed, finish, launchChromium, noticeShown, profileInPlatformRoot, request, requireArgs, startAdmin, CORE_SOCKET, GUARD_MS } from './harness.mjs';

const [adminBin, uiDir, vconsoleFile, shotDir] = requireArgs(
  4,
  'node admin_page.mjs QUENLIX_ADMIN_BINARY UI_SOURCE_DIR VCONSOLE_FILE SCREENSHOT_DIR',
);
fs.mkdirSync(shotDir, { recursive: true });
profileInPlatformRoot();

const ADMIN = 'http://127.0.0.1:18941';
const ME = 'quenlix-admin-dev';
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">evil';
const MARKUP_ERROR = '<b id="boom">boom</b> & <i>co</i>';

async function sim(target, body) {
  const r = await coreRequest('POST', target, body);
  if (r.status !== 200) throw new Error(`${target}: ${r.status} ${r.body}`);
  return JSON.parse(r.body);
}

async function coreRow(name) {
  const r = await coreRequest('GET', '/api/list');
  return JSON.parse(r.body).find((x) => x.name === name) ?? null;
}

async function coreCalls() {
  const r = await coreRequest('GET', '/sim/requests');
  return JSON.parse(r.body).map((x) => `${x.method} ${x.target} ${x.body}`);
}

// The page tree as the build embeds it: the ui folder (without its build files) and vConsole.
function uiTreeFiles() {
  const files = new Map();
  const walk = (dir, prefix) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.')) continue;
      const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(path.join(dir, entry.name), rel);
      else if (rel !== 'CMakeLists.txt' && rel !== 'embed_tree.cmake') files.set(rel, fs.readFileSync(path.join(dir, entry.name)));
    }
  };
  walk(uiDir, '');
  files.set('assets/vendor/vconsole.min.js', fs.readFileSync(vconsoleFile));
  return files;
}

// The content version: SHA-256 over path, NUL, bytes, NUL in byte order of the paths.
function treeVersion(files) {
  const hash = crypto.createHash('sha256');
  for (const p of [...files.keys()].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))) {
    hash.update(Buffer.from(p));
    hash.update(Buffer.from([0]));
    hash.update(files.get(p));
    hash.update(Buffer.from([0]));
  }
  return hash.digest('hex').slice(0, 16);
}

const admin = startAdmin(adminBin, '127.0.0.1:18941', {
  MORVITH_APP_DEPLOY_ID: ME,
  MORVITH_APP_DEPLOY_UID: '1000',
  MORVITH_BOX_DOMAIN: 'box.test',
  QUENLIX_HUX_DISABLE_RESTORE: '1',
  QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC: '1',
  QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH: '1',
});

const consoleErrors = [];
let expectedFailedLoads = 0;
// While the test holds the core away, the list requests fail on purpose.
let listFailuresExpected = false;
function watchConsole(page, label) {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (listFailuresExpected && msg.text().startsWith('Failed to load resource') && msg.text().includes('502')) return;
    // The browser reports a failed request of the page itself; only the one that this test
    // provokes on purpose is expected.
    if (expectedFailedLoads > 0 && msg.text().startsWith('Failed to load resource')) {
      expectedFailedLoads--;
      return;
    }
    consoleErrors.push(`${label}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`${label}: ${err.message}`));
}

const card = (page, name) => page.locator('.instance-card').filter({ has: page.locator('.instance-name', { hasText: name }) });

let browser;
try {
  await admin.ready();

  // ---------------------------------------------------------------- asset addresses
  const pageHTML = (await request(`${ADMIN}/`)).body;
  const assetRefs = [...pageHTML.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  const versioned = assetRefs.filter((u) => u.includes('?v='));
  const version = versioned.length ? versioned[0].split('?v=')[1] : '';
  check(/^[0-9a-f]{16}$/.test(version), 'the page names a 16-digit asset version', version);
  check(
    JSON.stringify(versioned.map((u) => u.split('?v=')[0])) ===
      JSON.stringify([
        'home.css',
        'quenlix_i18n_data.js',
        'quenlix_i18n.js',
        'ios_close_button.js',
        'instance_selector.js',
        'assets/vendor/vconsole.min.js',
        'home_vconsole.js',
        'home.js',
      ]),
    'the stylesheet, the six scripts and the module entry carry the version, in load order',
    versioned,
  );
  check(versioned.every((u) => u.endsWith(`?v=${version}`)), 'every versioned address carries the same version', versioned);
  const tree = uiTreeFiles();
  check(treeVersion(tree) === version, 'the version is the content digest of the page tree', { version, tree: treeVersion(tree) });
  let served = true;
  for (const [rel, bytes] of tree) {
    if (rel === 'home.html') continue;
    const r = await request(`${ADMIN}/${rel}?v=${version}`);
    if (r.status !== 200 || Buffer.compare(r.raw, bytes) !== 0) {
      served = false;
      console.log(`  ${rel}: status ${r.status}, ${r.raw.length} bytes`);
    }
  }
  check(served, 'every file of the tree is served as built');
  const changed = new Map(tree);
  const css = Buffer.from(changed.get('home.css'));
  css[css.length - 1] ^= 1;
  changed.set('home.css', css);
  check(treeVersion(changed) !== version, 'one changed byte in one asset changes the version');

  browser = await launchChromium();

  // ---------------------------------------------------------------- desktop, English
  const desk = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  desk.setDefaultTimeout(GUARD_MS);
  await desk.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ADMIN });
  const page = await desk.newPage();
  watchConsole(page, 'desktop');
  await page.goto(`${ADMIN}/`);
  await card(page, 'devbox').waitFor();
  check((await page.locator('html').getAttribute('lang')) === 'en', 'an English browser gets the English page');
  check(await page.locator('#loading-card').isHidden(), 'the loading card gives way to the list');
  check((await page.locator('#instances-heading').textContent()) === 'Quenlix Instances', 'own section heading');
  check(await page.locator('#instance-list').locator(card(page, 'devbox')).isVisible(), 'own running instance listed');
  check(await page.locator('#instance-list').locator(card(page, 'archlab')).isVisible(), 'own stopped instance listed');
  check(await page.locator('#other-list').locator(card(page, 'notes-db')).isVisible(), 'foreign instance in the other section');
  check(
    (await page.locator('#other-section .section-note').textContent()) === '(Instance lifecycle is managed by the app itself)',
    'the other section carries its note',
  );
  check((await card(page, 'notes-db').locator('.primary-action').count()) === 0, 'a foreign card offers no start or stop');
  check(
    (await card(page, 'devbox').locator('.usage-card').count()) === 3,
    'a running card shows its CPU, memory and IO',
  );
  check((await card(page, 'devbox').locator('.info-row dd').first().textContent()) === 'debian:bookworm', 'image label without "library/"');
  check((await page.locator('html').getAttribute('data-theme')) === 'dark', 'dark is the default theme');
  // Every module of the tree is loaded once, with the version (the import map), none without.
  const modules = [...tree.keys()].filter((p) => p.endsWith('.js') && (p.includes('/') ? !p.startsWith('assets/') : p === 'setting.js' || p === 'home.js'));
  const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname + new URL(e.name).search));
  const missing = modules.filter((m) => !loaded.includes(`/${m}?v=${version}`));
  const unversioned = loaded.filter((u) => u.endsWith('.js') && !u.endsWith(`?v=${version}`));
  check(missing.length === 0 && unversioned.length === 0, 'every module is loaded with the asset version', { missing, unversioned });
  await page.screenshot({ path: path.join(shotDir, 'admin-1280-dark.png'), fullPage: true });

  // Clone needs a stopped instance: on a running one the entry says so.
  await card(page, 'devbox').locator('.menu-btn').click();
  const runningClone = card(page, 'devbox').locator('.menu-item', { hasText: 'Clone' });
  check(
    (await runningClone.isDisabled()) &&
      (await runningClone.locator('.menu-hint').count()) === 1 &&
      (await runningClone.locator('.menu-hint').textContent()) === 'Stop the instance to clone it.',
    'Clone of a running instance says why it is unavailable',
    await runningClone.textContent(),
  );
  await card(page, 'archlab').locator('.menu-btn').click();
  const stoppedClone = card(page, 'archlab').locator('.menu-item', { hasText: 'Clone' });
  check((await stoppedClone.isEnabled()) && (await stoppedClone.locator('.menu-hint').count()) === 0, 'Clone of a stopped instance is offered plainly');
  await page.keyboard.press('Escape');
  await stoppedClone.waitFor({ state: 'hidden' });

  // The core stopped (its connections closed, its socket gone): the open page says so with the service's error,
  // marks the cards it still shows as not up to date and offers no create; a fresh load says
  // the same instead of an empty list; all of it clears when the core answers again.
  const coreNotice = page.locator('#core-notice');
  listFailuresExpected = true;
  // The service keeps connections to the core alive: the core closes them, then goes away.
  await sim('/sim/fault', { route: '/api/list', drop: true });
  fs.renameSync(CORE_SOCKET, `${CORE_SOCKET}.away`);
  try {
    const down = await request(`${ADMIN}/api/list`);
    const downText = String(down.headers['content-type']).includes('application/json') ? JSON.parse(down.body).error : down.body.trim();
    check(down.status === 502 && downText !== '', 'without its core the service answers the list with 502 and a reason', down.body);
    await coreNotice.waitFor({ state: 'visible' });
    check(
      (await page.locator('#core-notice-title').textContent()) === 'The core service cannot be reached.' &&
        (await page.locator('#core-notice-detail').textContent()) === downText,
      'the open page says that the core cannot be reached, with the error',
      await coreNotice.textContent(),
    );
    check(
      (await page.locator('#main-view').getAttribute('class')).includes('is-stale') &&
        (await page.locator('#core-notice-stale').isVisible()) &&
        (await card(page, 'devbox').isVisible()),
      'the cards still shown are marked as not up to date',
    );
    check(await page.locator('#create-btn').isDisabled(), 'no create while the core is away');
    await page.screenshot({ path: path.join(shotDir, 'admin-1280-dark-core-down.png'), fullPage: true });
    const fresh = await desk.newPage();
    watchConsole(fresh, 'core down');
    await fresh.goto(`${ADMIN}/`);
    await fresh.locator('#main-view:not([hidden])').waitFor();
    await fresh.locator('#core-notice').waitFor({ state: 'visible' });
    check(
      (await fresh.locator('#core-notice-detail').textContent()) === downText &&
        (await fresh.locator('#create-btn').isDisabled()) &&
        (await fresh.locator('#empty-view').isHidden()) &&
        (await fresh.locator('#core-notice-stale').isHidden()),
      'a fresh load says that the core cannot be reached instead of showing an empty list',
    );
    await fresh.close();
  } finally {
    fs.renameSync(`${CORE_SOCKET}.away`, CORE_SOCKET);
    await sim('/sim/fault/clear', {});
  }
  await coreNotice.waitFor({ state: 'hidden' });
  check(
    !(await page.locator('#main-view').getAttribute('class')).includes('is-stale') && (await page.locator('#create-btn').isEnabled()),
    'when the core answers again the notice and the stale mark go and create is offered',
  );
  listFailuresExpected = false;

  // The list follows the core without any action on the page (the 3 s refresh).
  await sim('/sim/instance', { name: 'fresh', owner_deploy_id: ME, status: 'stopped', username: 'ops', network_mode: 'host' });
  await page.locator('#instance-list').locator(card(page, 'fresh')).waitFor();
  check(true, 'an instance added in the core appears on its own');
  await sim('/sim/instance', { name: MARKUP_NAME, owner_deploy_id: 'demo.notes-app', status: 'stopped', username: '<u>x</u>' });
  const evil = page.locator('#other-list .instance-name', { hasText: 'evil' });
  await evil.waitFor();
  check((await evil.textContent()) === MARKUP_NAME, 'markup in an instance name is shown as text', await evil.textContent());
  check((await page.locator('#other-list img, #other-list u').count()) === 0, 'no element is made from a name');
  check((await page.evaluate(() => window.__pwned)) === undefined, 'no script ran from a name');

  // A running host-network instance with SSH on shows its command, which copies.
  await sim('/sim/instance', {
    name: 'hostnet', owner_deploy_id: ME, status: 'running', uptime_sec: 60, username: 'dev',
    network_mode: 'host', enable_ssh: true, ssh_port: 2022,
  });
  const command = card(page, 'hostnet').locator('.ssh-command');
  await command.waitFor();
  check((await command.textContent()) === 'ssh -p 2022 dev@box.test', 'the SSH command names port, user and host', await command.textContent());
  await card(page, 'hostnet').locator('.copy-btn').click();
  await noticeShown(page, 'Copied');
  check((await page.evaluate(() => navigator.clipboard.readText())) === 'ssh -p 2022 dev@box.test', 'the copy button copies it');

  // A notice shown while another is up stays its full time: the first one's timer must not
  // hide it. The page's clock is held, so only the test moves time on.
  const toast = page.locator('#toast');
  await toast.waitFor({ state: 'hidden' });
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60_000);
  const copyNotice = async () => {
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await card(page, 'hostnet').locator('.copy-btn').click();
    await noticeShown(page, 'Copied');
  };
  await copyNotice();
  await page.clock.runFor(2000);
  await copyNotice();
  await page.clock.runFor(1500);
  check(await toast.isVisible(), 'a second notice outlives the first one\'s time');
  await page.clock.runFor(1500);
  check(await toast.isHidden(), 'a notice goes when its own time is up');
  await page.clock.resume();

  // Start from the card.
  await card(page, 'archlab').locator('.primary-action', { hasText: 'Start' }).click();
  await card(page, 'archlab').locator('.primary-action', { hasText: 'Stop' }).waitFor();
  check((await coreRow('archlab'))?.status === 'running', 'start from the card started the instance');

  // An error from the server is shown as text.
  await sim('/sim/fault', { route: '/api/stop', status: 500, text: MARKUP_ERROR, count: 1 });
  expectedFailedLoads = 1;
  await card(page, 'devbox').locator('.primary-action', { hasText: 'Stop' }).click();
  check((await page.locator('#confirm-title').textContent()) === 'Stop Instance', 'stop asks first (dialog on a wide screen)');
  check((await page.locator('#confirm-message').textContent()) === 'Stop devbox?', 'the stop question names the instance');
  check(await page.locator('#mobile-stop-sheet').isHidden(), 'no bottom sheet on a wide screen');
  await page.locator('#confirm-ok').click();
  await noticeShown(page, 'boom');
  check((await page.locator('#toast').textContent()).trim() === MARKUP_ERROR, 'the error text is shown as text', await page.locator('#toast').textContent());
  check((await page.locator('#toast b, #toast i, #boom').count()) === 0, 'no element is made from an error');
  check((await coreRow('devbox'))?.status === 'running', 'the failed stop left the instance running');

  // A refused autostart change puts the switch back and shows the server's text. Autostart is
  // kept by the service itself, so the refusal is played on the way to it.
  await page.route('**/api/instance/update', (route) => route.fulfill({
    status: 409, contentType: 'text/plain', body: 'autostart <i>locked</i>' }), { times: 1 });
  expectedFailedLoads = 1;
  const autoStart = card(page, 'devbox').locator('label.toggle');
  check(!(await autoStart.locator('input').isChecked()), 'autostart starts off');
  const toastBefore = await page.locator('#toast').textContent();
  await autoStart.click();
  // Settled: the switch is usable again and a new notice was written.
  await page.waitForFunction((before) => {
    const cardNode = [...document.querySelectorAll('.instance-card')].find((c) => c.dataset.name === 'devbox');
    const input = cardNode && cardNode.querySelector('label.toggle input');
    return input && !input.disabled && document.getElementById('toast').textContent !== before;
  }, toastBefore);
  const refusal = (await page.locator('#toast').textContent()).trim();
  check(!(await autoStart.locator('input').isChecked()), 'the refused change puts the switch back');
  check(refusal.length > 0 && (await page.locator('#toast i').count()) === 0, 'the refusal is shown as text', refusal);
  await sim('/sim/fault/clear', {});

  // Stop from the card, confirmed.
  await card(page, 'devbox').locator('.primary-action', { hasText: 'Stop' }).click();
  await page.locator('#confirm-ok').click();
  await card(page, 'devbox').locator('.primary-action', { hasText: 'Start' }).waitFor();
  check((await coreRow('devbox'))?.status === 'stopped', 'stop from the card stopped the instance');

  // A declined delete does nothing.
  await card(page, 'fresh').locator('.menu-btn').click();
  await card(page, 'fresh').locator('.menu-item', { hasText: 'Delete' }).click();
  check((await page.locator('#confirm-message').textContent()) === 'Delete fresh?', 'delete asks first');
  await page.locator('#confirm-cancel').click();
  check((await coreRow('fresh')) !== null, 'a cancelled delete leaves the instance');

  // Delete of a running instance: stop, wait until stopped, then delete.
  await sim('/sim/timing', { stop_delay_ms: 1500 });
  await sim('/sim/requests/clear', {});
  await card(page, 'archlab').locator('.menu-btn').click();
  await card(page, 'archlab').locator('.menu-item', { hasText: 'Delete' }).click();
  await page.locator('#confirm-ok').click();
  await card(page, 'archlab').waitFor({ state: 'detached' });
  check((await coreRow('archlab')) === null, 'delete from the card removed the running instance');
  const calls = (await coreCalls()).filter((c) => c.startsWith('POST'));
  const stopAt = calls.findIndex((c) => c.startsWith('POST /api/stop') && c.includes('archlab'));
  const deleteAt = calls.findIndex((c) => c.startsWith('POST /api/delete') && c.includes('archlab'));
  check(stopAt >= 0 && deleteAt > stopAt, 'the running instance was stopped before the delete', calls);
  await sim('/sim/timing', { stop_delay_ms: 0 });

  // Theme: the toggle switches and the choice survives a reload.
  const toggle = page.locator('#theme-toggle');
  check((await toggle.getAttribute('aria-label')) === 'Switch to light theme', 'the theme button names the light theme');
  await toggle.click();
  check((await page.locator('html').getAttribute('data-theme')) === 'light', 'the toggle switches to light');
  check((await page.evaluate(() => localStorage.getItem('quenlix-theme'))) === 'light', 'the theme is stored');
  await page.reload();
  await card(page, 'devbox').waitFor();
  check((await page.locator('html').getAttribute('data-theme')) === 'light', 'the light theme survives a reload');
  check((await toggle.getAttribute('aria-pressed')) === 'true', 'the toggle shows the light theme pressed');
  check(
    (await page.locator('meta[name="qorapp-state-bar-color"]').getAttribute('content')) === '#efe7da',
    'the app shell colour follows the theme',
  );
  await page.screenshot({ path: path.join(shotDir, 'admin-1280-light.png'), fullPage: true });
  await desk.close();

  // ---------------------------------------------------------------- Chinese
  const zh = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'zh-CN' });
  zh.setDefaultTimeout(GUARD_MS);
  const zhPage = await zh.newPage();
  watchConsole(zhPage, 'zh');
  await zhPage.goto(`${ADMIN}/`);
  await card(zhPage, 'devbox').waitFor();
  check((await zhPage.locator('html').getAttribute('lang')) === 'zh-CN', 'a zh-CN browser gets the Chinese page');
  check((await zhPage.locator('#instances-heading').textContent()) === 'Quenlix 实例', 'the heading is translated');
  check((await card(zhPage, 'devbox').locator('.primary-action').textContent()) === '启动', 'card buttons are translated');
  await zhPage.screenshot({ path: path.join(shotDir, 'admin-1280-dark-zh.png'), fullPage: true });

  // The hidden debug console: five clicks on the title show its switch, five more hide it,
  // four do nothing. Each series runs in one task, well inside the 1.6 s window.
  const clickTitle = (n) =>
    zhPage.evaluate((count) => {
      for (let i = 0; i < count; i++) document.getElementById('page-title').click();
    }, n);
  const vcSwitch = zhPage.locator('#__vconsole .vc-switch');
  await zhPage.locator('#__vconsole').waitFor({ state: 'attached' });
  check(await vcSwitch.isHidden(), 'the debug console starts hidden');
  await clickTitle(5);
  await vcSwitch.waitFor({ state: 'visible' });
  await clickTitle(5);
  await vcSwitch.waitFor({ state: 'hidden' });
  await clickTitle(4);
  check(await vcSwitch.isHidden(), 'four clicks do not show the debug console');
  await zh.close();

  // ---------------------------------------------------------------- custom controls
  // The shell's controls on a fixture dialog (the dialogs that use them come later).
  const ctl = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  ctl.setDefaultTimeout(GUARD_MS);
  const cp = await ctl.newPage();
  watchConsole(cp, 'controls');
  await cp.goto(`${ADMIN}/`);
  await card(cp, 'devbox').waitFor();
  await cp.evaluate(() => {
    const modal = document.createElement('div');
    modal.className = 'modal';
    modal.id = 'fixture';
    modal.innerHTML = `<div class="modal-card"><form id="fx-form">
      <select name="mode" id="fx-mode"><option value="a">Alpha</option><option value="b">Beta</option></select>
      <div data-select="net"><button type="button" data-value="nat">NAT</button><button type="button" data-value="host">Host</button></div>
      <select name="net" id="fx-net"><option value="nat">nat</option><option value="host">host</option></select>
      <label class="toggle"><input type="checkbox" id="fx-check"><span class="toggle-track"></span></label>
      <input type="password" id="fx-pass" value="secret">
      <input type="number" id="fx-num" min="1" max="5" step="2" data-stepper value="">
    </form></div>`;
    document.body.appendChild(modal);
    window.__changes = [];
    modal.addEventListener('change', (e) => window.__changes.push(e.target.id));
    window.quenlixEnhanceControls(modal);
  });
  const fx = cp.locator('#fixture');
  const selButton = fx.locator('.qx-select-button');
  const selMenu = fx.locator('.qx-select-menu');
  check((await fx.locator('.qx-select').count()) === 1, 'one select becomes a custom list; the mirrored one does not');
  check((await selButton.textContent()) === 'Alpha', 'the list button shows the choice');
  await selButton.click();
  await selMenu.waitFor({ state: 'visible' });
  check(
    (await fx.locator('.qx-select-option.is-selected').textContent()) === 'Alpha',
    'the chosen option carries the check mark',
  );
  await fx.locator('.qx-select-option', { hasText: 'Beta' }).click();
  await selMenu.waitFor({ state: 'hidden' });
  check((await cp.locator('#fx-mode').inputValue()) === 'b', 'a choice sets the native select');
  check(JSON.stringify(await cp.evaluate(() => window.__changes)) === '["fx-mode"]', 'and raises its change event');
  check((await selButton.textContent()) === 'Beta', 'the button follows the choice');
  await selButton.click();
  await selMenu.waitFor({ state: 'visible' });
  await cp.keyboard.press('Escape');
  await selMenu.waitFor({ state: 'hidden' });
  await selButton.click();
  await selMenu.waitFor({ state: 'visible' });
  await cp.locator('#page-title').click({ force: true });
  await selMenu.waitFor({ state: 'hidden' });
  check(true, 'Escape and a click elsewhere close the list');
  await cp.evaluate(() => document.getElementById('fx-mode').add(new Option('Gamma', 'c')));
  await fx.locator('.qx-select-option', { hasText: 'Gamma' }).waitFor({ state: 'attached' });
  await cp.evaluate(() => (document.getElementById('fx-mode').disabled = true));
  await cp.waitForFunction(() => document.querySelector('#fixture .qx-select-button').disabled);
  check(true, 'new options and the disabled state reach the list');

  await fx.locator('[data-value="host"]').click();
  check((await cp.locator('#fx-net').inputValue()) === 'host', 'a choice button sets its select');
  check(
    (await fx.locator('[data-value="host"]').getAttribute('aria-pressed')) === 'true' &&
      (await fx.locator('[data-value="nat"]').getAttribute('aria-pressed')) === 'false',
    'the chosen button is marked pressed',
  );
  await cp.evaluate(() => (document.getElementById('fx-net').disabled = true));
  await cp.waitForFunction(() => [...document.querySelectorAll('#fixture [data-value]')].every((b) => b.disabled));
  check(true, 'a disabled select disables its buttons');

  await fx.locator('label.toggle').click();
  check((await fx.locator('label.toggle').getAttribute('class')).includes('is-checked'), 'a toggle label follows its box');

  const eye = fx.locator('.qx-password-toggle');
  check((await eye.getAttribute('aria-label')) === 'Show password', 'the password button offers to show');
  await eye.click();
  check((await cp.locator('#fx-pass').getAttribute('type')) === 'text', 'the password is shown');
  check((await eye.getAttribute('aria-label')) === 'Hide password', 'then offers to hide');
  await cp.evaluate(() => document.getElementById('fx-form').reset());
  check((await cp.locator('#fx-pass').getAttribute('type')) === 'password', 'a form reset hides it again');

  const num = cp.locator('#fx-num');
  const up = fx.locator('.qx-step-up');
  const down = fx.locator('.qx-step-down');
  await num.focus();
  const steps = [];
  for (const b of [up, up, up, up]) {
    await b.click();
    steps.push(await num.inputValue());
  }
  check(JSON.stringify(steps) === '["1","3","5","5"]', 'up: the minimum first, then by the step, held at the maximum', steps);
  check(await cp.evaluate(() => document.activeElement.id === 'fx-num'), 'the steppers leave the focus in the field');
  await num.fill('');
  await down.click();
  check((await num.inputValue()) === '5', 'down from empty goes to the maximum');
  await ctl.close();

  // ---------------------------------------------------------------- phone
  await sim('/sim/timing', { init_delay_ms: 600_000 });
  const phone = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    locale: 'en-US',
  });
  phone.setDefaultTimeout(GUARD_MS);
  const mobile = await phone.newPage();
  watchConsole(mobile, 'phone');
  await mobile.goto(`${ADMIN}/`);
  await card(mobile, 'devbox').waitFor();
  await mobile.evaluate(() => {
    window.__samePage = true;
  });
  const startURL = mobile.url();
  await mobile.screenshot({ path: path.join(shotDir, 'admin-390-dark.png'), fullPage: true });

  // Stop on a phone asks with the bottom sheet; the back button closes it as "no".
  await card(mobile, 'devbox').locator('.primary-action', { hasText: 'Start' }).click();
  await card(mobile, 'devbox').locator('.state-panel', { hasText: 'Initialization in progress' }).waitFor();
  await card(mobile, 'devbox').locator('.primary-action', { hasText: 'Stop' }).click();
  await mobile.locator('#mobile-stop-sheet').waitFor({ state: 'visible' });
  check(await mobile.locator('#confirm-modal').isHidden(), 'no dialog on a phone: the bottom sheet asks');
  check((await mobile.locator('#sheet-message').textContent()) === 'Stop devbox?', 'the sheet names the instance');
  await mobile.screenshot({ path: path.join(shotDir, 'admin-390-dark-sheet.png') });
  await mobile.goBack();
  await mobile.locator('#mobile-stop-sheet').waitFor({ state: 'hidden' });
  check((await coreRow('devbox'))?.status === 'running', 'the back button answered the sheet with "no"');
  check(mobile.url() === startURL && (await mobile.evaluate(() => window.__samePage)) === true, 'the page stayed loaded');

  // The status details dialog is closed by the back button as well.
  await card(mobile, 'devbox').locator('.state-panel button', { hasText: 'View details' }).click();
  await mobile.locator('#status-detail-modal').waitFor({ state: 'visible' });
  check((await mobile.locator('#status-detail-title').textContent()) === 'Instance details - devbox', 'status details open');
  check(await mobile.evaluate(() => document.body.classList.contains('overlay-open')), 'the page under an overlay is held');
  await mobile.goBack();
  await mobile.locator('#status-detail-modal').waitFor({ state: 'hidden' });
  check(mobile.url() === startURL && (await mobile.evaluate(() => window.__samePage)) === true, 'back closed the dialog, not the page');
  check(!(await mobile.evaluate(() => document.body.classList.contains('overlay-open'))), 'the page scrolls again');

  // Closing the sheet with its own button leaves no history entry behind.
  await card(mobile, 'devbox').locator('.primary-action', { hasText: 'Stop' }).click();
  await mobile.locator('#sheet-cancel').click();
  await mobile.locator('#mobile-stop-sheet').waitFor({ state: 'hidden' });
  check((await mobile.evaluate(() => history.state && history.state.quenlixOverlay)) == null, 'cancel took its history entry back');

  await mobile.locator('#theme-toggle').click();
  await mobile.screenshot({ path: path.join(shotDir, 'admin-390-light.png'), fullPage: true });
  await phone.close();

  // 450 own instances: 200 cards, then 200 more per "Load more".
  for (let i = 0; i < 450; i++) {
    await sim('/sim/instance', { name: `bulk-${String(i).padStart(3, '0')}`, owner_deploy_id: ME, status: 'stopped' });
  }
  const bulk = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  bulk.setDefaultTimeout(GUARD_MS);
  const many = await bulk.newPage();
  watchConsole(many, 'bulk');
  await many.goto(`${ADMIN}/`);
  const more = many.locator('#load-more-btn');
  await more.waitFor({ state: 'visible' });
  const ownCount = await many.locator('#instance-list .instance-card').count();
  const total = JSON.parse((await coreRequest('GET', '/api/list')).body).filter((r) => r.owner_deploy_id === ME).length;
  check(ownCount === 200, 'the first 200 own cards are drawn', ownCount);
  check((await more.textContent()) === `Load more (${total - 200})`, 'the button counts the rest', await more.textContent());
  await more.click();
  await many.locator('#instance-list .instance-card').nth(399).waitFor();
  check((await more.textContent()) === `Load more (${total - 400})`, 'one click draws 200 more', await more.textContent());
  await more.click();
  await more.waitFor({ state: 'hidden' });
  check((await many.locator('#instance-list .instance-card').count()) === total, 'all cards after the last click');
  await bulk.close();

  check(consoleErrors.length === 0, 'no console errors', consoleErrors);
} catch (e) {
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  await admin.stop();
}

finish('admin page');
