// The admin page's create wizard, build view, clone, settings and SSH forward dialogs in a
// real browser against the run command's whole system (front door, quenlix-admin, its
// SSH-forward daemon, the platform simulator): create through the three steps with the name,
// port and password checks and watch the build live; reload mid-build and see the same log go
// on; a failed build shows its log and is deleted; clone a stopped instance; change SSH,
// mounts, network, provider and autostart and see them in the list; turn on an SSH forward
// and see it ready; a 100,000-line build log without freezing the page (the longest task is
// printed); both widths, both themes, both languages, no console errors.
//
// Usage: node admin_wizard.mjs RUN_SYSTEM BUILD_DIR SEED SCREENSHOT_DIR
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { check, startSystem, launchBrowser, run, until, PORT, GUARD_MS } from './run_system.mjs';
import { noticeShown, requireArgs } from './harness.mjs';

const [runSystem, buildDir, seed, shotDir] = requireArgs(4, 'node admin_wizard.mjs RUN_SYSTEM BUILD_DIR SEED SCREENSHOT_DIR');
fs.mkdirSync(shotDir, { recursive: true });
// The platform root of the system is made under this directory, so the test finds the
// simulator's socket; it goes away with the system.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-admin-wizard-'));
process.env.TMPDIR = tmp;

const ADMIN = `http://127.0.0.1:${PORT}`;
const MARKUP = '<img src=x onerror="window.__pwned=1">';

function request(options, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = { ...(options.headers || {}) };
    if (data !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(data);
    }
    const req = http.request({ ...options, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// The admin API through the front door, signed in as the run's account.
const api = (method, target, body) => request({ host: '127.0.0.1', port: PORT, method, path: target }, body);

let coreSocket = '';
function findCoreSocket() {
  for (const entry of fs.readdirSync(tmp)) {
    const p = path.join(tmp, entry, 'qorapp/run/sys/quenlix-core.sock');
    if (fs.existsSync(p)) return p;
  }
  return '';
}
async function sim(method, target, body) {
  const r = await request({ socketPath: coreSocket, method, path: target, headers: { Host: 'core' } }, body ?? {});
  if (r.status !== 200) throw new Error(`${target}: ${r.status} ${r.body}`);
  return r.body;
}
const BUILD_ROUTE = '/api/rootfs/dockerfile/build-stream';

// The error of a failed build as the server logged it (its last "ERROR: " line).
async function buildError(name) {
  const r = await api('GET', `/api/build/log?name=${name}`);
  const lines = [...String(JSON.parse(r.body).log).matchAll(/^ERROR: (.+)$/gm)];
  return lines.length ? lines[lines.length - 1][1] : '';
}

async function listRow(name) {
  const r = await api('GET', '/api/list');
  return JSON.parse(r.body).find((x) => x.name === name) ?? null;
}

// The browser logs every refused request of the page as an error. Those the page makes on
// purpose (a followed build whose session is gone answers 404) are let through one by one;
// any other refused request or console error is a fault.
const EXPECTED_REFUSALS = [/\/api\/build\/log\?name=/, /\/api\/webshell\/providers$/, /\/api\/create-stream$/];
const consoleErrors = [];
function watchConsole(page, label) {
  let allowed = 0;
  page.on('response', (r) => {
    if (r.status() < 400) return;
    if (EXPECTED_REFUSALS.some((re) => re.test(r.url()))) allowed++;
    else consoleErrors.push(`${label}: ${r.status()} ${r.url()}`);
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (allowed > 0 && msg.text().startsWith('Failed to load resource')) {
      allowed--;
      return;
    }
    consoleErrors.push(`${label}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`${label}: ${err.message}`));
}

const card = (page, name) =>
  page.locator('.instance-card').filter({ has: page.locator('.instance-name', { hasText: new RegExp(`^${name}$`) }) });
const wizard = (page) => page.locator('#create-modal');
const shots = [];
async function shot(page, name) {
  const file = path.join(shotDir, `${name}.png`);
  await page.screenshot({ path: file });
  shots.push(file);
}

async function newPage(browser, label, { width = 1280, height = 900, locale = 'en-US', theme = 'dark' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale });
  context.setDefaultTimeout(GUARD_MS);
  await context.addInitScript((t) => window.localStorage.setItem('quenlix-theme', t), theme);
  // The browser's own fetch, to see whether anything wraps it.
  await context.addInitScript(() => (window.__nativeFetch = window.fetch));
  const page = await context.newPage();
  watchConsole(page, label);
  await page.goto(`${ADMIN}/`);
  await page.locator('#main-view:not([hidden])').waitFor();
  return page;
}

// Picks an option of a select that the page shows as a button with a list.
async function pick(page, selectId, optionText) {
  const wrap = page.locator(`.qx-select:has(#${selectId})`);
  await wrap.locator('.qx-select-button').click();
  await wrap.locator('.qx-select-option', { hasText: optionText }).first().click();
}

async function toggle(scope, name, on) {
  const input = scope.locator(`input[name="${name}"]`);
  if ((await input.isChecked()) !== on) await scope.locator(`label.toggle:has(input[name="${name}"])`).click();
}

// The page a failure is looked at on: a screenshot and the page's own view of the list.
let lastPage = null;
async function onError() {
  if (!lastPage) return;
  await lastPage.screenshot({ path: path.join(shotDir, 'failure.png') }).catch(() => {});
  const state = await lastPage
    .evaluate(() => ({
      title: document.getElementById('wizard-title').textContent,
      rows: window.quenlixHome.rows().map((r) => [r.name, r.status, r.build_active]),
      local: window.quenlixHome.localBuild() && [window.quenlixHome.localBuild().name, window.quenlixHome.localBuild().status],
    }))
    .catch((e) => String(e));
  console.log(`# the page at the failure: ${JSON.stringify(state)}`);
}

await run(
  'admin_wizard',
  async () => {
    await startSystem(runSystem, buildDir, seed);
    await until('the admin page behind the front door', async () => (await api('GET', '/api/list')).status === 200);
    coreSocket = findCoreSocket();
    check(coreSocket !== '', 'the simulator socket of the run is found');
    const browser = await launchBrowser();

    // ------------------------------------------------------------ the wizard's checks
    const page = await newPage(browser, 'desktop');
    lastPage = page;
    await page.locator('#create-btn').click();
    const w = wizard(page);
    await w.waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Welcome to VAXO Quenlix Installer!', 'step 1 title');
    check(
      (await page.locator('.wizard-mark').allTextContents()).join('|') === 'Base|Network|Identity|Build',
      'the new flow shows its four marks',
    );
    await shot(page, 'wizard-1280-dark-en-step1');
    await pick(page, 'wizard-image', 'Custom');
    await page.locator('#wizard-next').click();
    check((await page.locator('#wizard-notice').textContent()) === 'Image name is required', 'an empty custom image is refused');
    await page.locator('input[name="image_custom"]').fill('debian:sid');
    check(await page.locator('#package-panel').isHidden(), 'a custom image hides the package panel');
    await pick(page, 'wizard-image', 'debian:bookworm');
    check(await page.locator('#package-panel').isVisible(), 'a listed image shows the package panel');
    check(await page.locator('label.toggle:has(input[name="package_yay"])').isHidden(), 'yay is offered only for archlinux');
    await toggle(page.locator('#package-panel'), 'package_xfce', true);
    check(await page.locator('input[name="mount_dev"]').isDisabled(), 'XFCE locks Mount /dev on');
    await toggle(page.locator('#package-panel'), 'package_xfce', false);
    await page.locator('#wizard-next').click();

    check((await page.locator('#wizard-title').textContent()) === 'Network and Filesystem', 'step 2 title');
    await page.locator('.choice-group [data-value="ipvlan"]').first().click();
    check(await page.locator('input[name="network_ip"]').isVisible(), 'ipvlan starts with the static IP mode');
    await page.locator('input[name="network_ip"]').fill('10.0.0.300/24');
    await page.locator('#wizard-next').click();
    check(
      (await page.locator('#wizard-notice').textContent()) === 'Enter a valid IPv4 or IPv6 CIDR for Static IP.',
      'a bad static address is refused',
    );
    check(await page.locator('input[name="network_ip"]').evaluate((n) => n === document.activeElement), 'and gets the focus');
    await page.locator('.choice-group [data-value="host"]').first().click();
    await page.locator('#ssh-port-note.is-ok').waitFor();
    const found = await page.locator('input[name="ssh_port"]').inputValue();
    check(found === '2022', 'the port search finds the first free port', found);
    await page.locator('input[name="ssh_port"]').fill('0');
    await page.locator('input[name="ssh_port"]').dispatchEvent('change');
    check((await page.locator('#ssh-port-note').textContent()) === 'Invalid port', 'port 0 is invalid');
    await page.locator('input[name="ssh_port"]').fill('70000');
    await page.locator('input[name="ssh_port"]').dispatchEvent('change');
    await page.locator('#ssh-port-note', { hasText: 'Port check: invalid port' }).waitFor();
    check(true, 'a port above 65535 is answered by the page');
    await page.locator('input[name="ssh_port"]').fill('2022');
    await page.locator('input[name="ssh_port"]').dispatchEvent('change');
    await page.locator('#ssh-port-note.is-ok').waitFor();
    await shot(page, 'wizard-1280-dark-en-step2');
    await page.locator('#wizard-next').click();

    check((await page.locator('#wizard-title').textContent()) === 'Account Settings', 'step 3 title');
    const name = page.locator('#wizard-name');
    await name.fill('Bad_Name');
    await name.blur();
    check(
      (await page.locator('#name-note').textContent()) === 'Name must use lowercase letters, numbers, or hyphen',
      'a name with capitals is refused by the page',
    );
    await name.fill('devbox');
    await name.blur();
    await page.locator('#name-note', { hasText: /^Name check: / }).waitFor();
    check(true, 'a taken name is refused by the server');
    await name.fill('alpha');
    await name.blur();
    await page.locator('#name-note.is-ok').waitFor();
    await page.locator('#wizard-create').click();
    check((await page.locator('#wizard-notice').textContent()) === 'Password is required', 'a blank password is refused');
    await page.locator('#wizard-password').fill('   ');
    await page.locator('#wizard-create').click();
    check((await page.locator('#wizard-notice').textContent()) === 'Password is required', 'a password of blanks is refused');
    await page.locator('#wizard-password').fill('s3cret pass');
    await shot(page, 'wizard-1280-dark-en-step3');

    // ------------------------------------------------------------ live build, reload
    await sim('POST', '/sim/fault', { route: BUILD_ROUTE, hold_at: 3, count: 1 });
    await page.locator('#wizard-create').click();
    await page.locator('#wizard-build:not([hidden])').waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Building...', 'the build view follows the create');
    await page.locator('#build-log', { hasText: '[2/' }).waitFor();
    check(true, 'the log shows the build lines as they arrive');
    check(await page.locator('#wizard-done').isDisabled(), 'the right-hand button waits while building');
    check(await card(page, 'alpha').isVisible(), 'the build is listed at once');
    await shot(page, 'wizard-1280-dark-en-building');
    const before = await page.locator('#build-log').textContent();

    await page.reload();
    await page.locator('#main-view:not([hidden])').waitFor();
    await card(page, 'alpha').locator('.status-badge', { hasText: 'Building' }).waitFor();
    // The building card itself opens the running build's view, as "View build" does.
    await card(page, 'alpha').locator('.instance-name').click();
    await page.locator('#wizard-build:not([hidden])').waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Building...', 'a click on the building card after a reload opens its build');
    await page.locator('#wizard-close').click();
    await w.waitFor({ state: 'hidden' });
    await page.locator('#create-btn').click();
    await page.locator('#wizard-build:not([hidden])').waitFor();
    await until('the stored log after the reload', async () => (await page.locator('#build-log').textContent()).length >= before.trim().length);
    const after = await page.locator('#build-log').textContent();
    check(after.startsWith(before.trim()), '"Create" after a reload opens the running build with its log', { before, after });
    await sim('POST', '/sim/release');
    await page.locator('#wizard-success:not([hidden])').waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Build Complete', 'the followed build ends on the success screen');
    const log = await page.locator('#build-log').textContent();
    check(log.length > after.length && !log.includes('__QUENLIX_RESULT__'), 'the log went on after the reload, without the result line', log.slice(-300));
    await page.locator('#wizard-done').click();
    await w.waitFor({ state: 'hidden' });
    await card(page, 'alpha').locator('.status-badge').waitFor({ state: 'detached' });
    const alpha = await listRow('alpha');
    check(alpha && alpha.network_mode === 'host' && alpha.ssh_port === 2022, 'the instance was created as chosen', alpha);

    // ------------------------------------------------------------ a failed build
    await sim('POST', '/sim/fault', { route: BUILD_ROUTE, fail_at: 2, count: 1 });
    await page.locator('#create-btn').click();
    await w.waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Welcome to VAXO Quenlix Installer!', 'a new form after a finished build');
    await page.locator('#wizard-next').click();
    await page.locator('#wizard-next').click();
    await page.locator('#wizard-name').fill('broken');
    await page.locator('#wizard-password').fill('pw');
    await page.locator('#wizard-create').click();
    await page.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
    // The log box lays out what arrived at the next animation frame, which a busy machine delays.
    await page.locator('#build-log', { hasText: '[2/' }).waitFor();
    const failedLog = await page.locator('#build-log').textContent();
    check(failedLog.includes('[2/') && !failedLog.includes('[3/'), 'the failed build shows its log up to the failure', failedLog);
    check(!failedLog.includes('__QUENLIX_RESULT__'), 'the failed log is shown without its result line');
    const brokenError = await buildError('broken');
    check(
      /instruction 2 failed/.test(brokenError) && (await page.locator('#wizard-notice').textContent()) === brokenError,
      "the failure's notice is the build's own error",
      { notice: await page.locator('#wizard-notice').textContent(), error: brokenError },
    );
    check(await page.locator('#wizard-done').isHidden(), 'no right-hand button after a failure');
    await card(page, 'broken').locator('.build-panel.is-failed').waitFor();
    check(true, 'the list shows the failed build');
    await shot(page, 'wizard-1280-dark-en-failed');
    // Closed, the card stays a failed build, and a click on it shows the build again.
    await page.locator('#wizard-close').click();
    await w.waitFor({ state: 'hidden' });
    check(
      (await card(page, 'broken').locator('.build-panel.is-failed').count()) === 1 &&
        (await card(page, 'broken').locator('.status-badge').textContent()) === 'Failed',
      'after the dialog closes the card shows the failed build',
      await card(page, 'broken').textContent(),
    );
    await card(page, 'broken').locator('.state-hint').click();
    await page.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
    check((await page.locator('#wizard-notice').textContent()) === brokenError, 'the failed build opened from its card names its error');
    await page.locator('#wizard-delete').click();
    await page.locator('#confirm-message', { hasText: 'Delete build broken?' }).waitFor();
    await page.locator('#confirm-ok').click();
    await w.waitFor({ state: 'hidden' });
    await noticeShown(page, 'Build deleted');
    await card(page, 'broken').waitFor({ state: 'detached' });
    check((await api('GET', '/api/build/log?name=broken')).status === 404, 'the build session is gone');

    // The debug console wraps no request until it is revealed; a build that fails says why
    // with the console's network panel wrapping the stream as well, and without a result line.
    check(await page.evaluate(() => window.fetch === window.__nativeFetch), 'the hidden debug console leaves fetch alone');
    const clickTitle = (n) =>
      page.evaluate((count) => {
        for (let i = 0; i < count; i++) document.getElementById('page-title').click();
      }, n);
    for (const [fault, name, reveal, want] of [
      [{ fail_at: 4 }, 'broken4', true, /instruction 4 failed/],
      [{ no_marker: true }, 'nomarker', false, /./],
    ]) {
      if (reveal) {
        await clickTitle(5);
        await page.locator('#__vconsole .vc-switch').waitFor({ state: 'visible' });
        check(await page.evaluate(() => window.fetch !== window.__nativeFetch), 'the revealed debug console watches the requests');
      }
      await sim('POST', '/sim/fault', { route: BUILD_ROUTE, ...fault, count: 1 });
      await page.locator('#create-btn').click();
      await w.waitFor();
      await page.locator('#wizard-next').click();
      await page.locator('#wizard-next').click();
      await page.locator('#wizard-name').fill(name);
      await page.locator('#wizard-password').fill('pw');
      await page.locator('#wizard-create').click();
      await page.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
      const logged = await buildError(name);
      const shownNotice = await page.locator('#wizard-notice').textContent();
      check(
        want.test(logged) && shownNotice === logged,
        `${JSON.stringify(fault)}: the notice is the build's error`,
        { notice: shownNotice, error: logged },
      );
      check(!(await page.locator('#build-log').textContent()).includes('__QUENLIX_RESULT__'), `${JSON.stringify(fault)}: the log has no result line`);
      await page.locator('#wizard-delete').click();
      await page.locator('#confirm-ok').click();
      await w.waitFor({ state: 'hidden' });
      await card(page, name).waitFor({ state: 'detached' });
      if (reveal) {
        await clickTitle(5);
        await page.locator('#__vconsole .vc-switch').waitFor({ state: 'hidden' });
        check(await page.evaluate(() => window.fetch === window.__nativeFetch), 'hidden again, the debug console leaves fetch alone');
      }
    }

    // ------------------------------------------------------------ a refused create
    // The name passes its check, then is taken before "Create": a refusal must not end on
    // "Build Complete" for the instance someone else made.
    await page.locator('#create-btn').click();
    await page.locator('#wizard-next').click();
    await page.locator('#wizard-next').click();
    await page.locator('#wizard-name').fill('zeta');
    await page.locator('#wizard-name').blur();
    await page.locator('#name-note.is-ok').waitFor();
    await page.locator('#wizard-password').fill('pw');
    const other = await api('POST', '/api/create-stream', {
      name: 'zeta',
      image_name: 'library/debian:bookworm',
      distro: 'debian',
      debian_version: 'bookworm',
      username: 'admin',
      password: 'pw',
      network_mode: 'nat',
      enable_ssh: false,
      ssh_port: 0,
    });
    check(other.body.includes('"ok":true'), 'another client creates the same name', other.body.slice(-200));
    let buildLogAsked = false;
    page.on('request', (r) => {
      if (r.url().includes('/api/build/log?name=zeta')) buildLogAsked = true;
    });
    // The service refuses the name in use with one failing result line: its error is the notice.
    await page.locator('#wizard-create').click();
    await page.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
    check(
      (await page.locator('#wizard-notice').textContent()) === 'instance already exists',
      "the service's refusal is shown by its error",
      await page.locator('#wizard-notice').textContent(),
    );
    check(!buildLogAsked, 'a refused create does not ask what became of a build');
    check(await page.locator('#wizard-delete').isDisabled(), 'a refused create has no build to delete');
    await page.locator('#wizard-close').click();
    await w.waitFor({ state: 'hidden' });

    // ------------------------------------------------------------ clone
    check((await api('POST', '/api/stop', { name: 'alpha' })).status === 200, 'alpha is stopped');
    await card(page, 'alpha').locator('.primary-action', { hasText: 'Start' }).waitFor();
    await card(page, 'alpha').locator('.menu-btn').click();
    await card(page, 'alpha').locator('.menu-item', { hasText: 'Clone' }).click();
    await w.waitFor();
    check((await page.locator('#wizard-title').textContent()) === 'Clone Quenlix container', 'the clone form');
    check((await page.locator('.wizard-mark').allTextContents()).join('|') === 'Clone|Build', 'the clone flow shows two marks');
    check((await page.locator('#clone-source').textContent()) === 'alpha', 'the clone form names its source');
    await page.locator('#clone-port-note.is-ok').waitFor();
    check((await page.locator('#clone-port').inputValue()) === '2023', 'the clone port is the source port plus one');
    await page.locator('#clone-name').fill('alpha-copy');
    await page.locator('#clone-name').blur();
    await page.locator('#clone-name-note.is-ok').waitFor();
    await shot(page, 'clone-1280-dark-en');
    await page.locator('#wizard-create').click();
    await page.locator('#wizard-success:not([hidden])').waitFor();
    await page.locator('#wizard-done').click();
    await w.waitFor({ state: 'hidden' });
    await card(page, 'alpha-copy').waitFor();
    const copy = await listRow('alpha-copy');
    check(copy && copy.ssh_port === 2023, 'the clone is listed with its port', copy);

    // ------------------------------------------------------------ settings dialog
    const settings = page.locator('#settings-modal');
    const openSettings = async (tab) => {
      await card(page, 'alpha-copy').locator('.settings-btn').click();
      await settings.waitFor();
      if (tab) await settings.locator(`.settings-tab[data-panel="${tab}"]`).click();
    };
    const panel = (p) => settings.locator(`.settings-panel[data-panel="${p}"]`);
    await openSettings();
    check((await page.locator('#settings-title').textContent()) === 'Settings - alpha-copy', 'the settings dialog names its instance');
    check((await panel('ssh').locator('.panel-title').textContent()) === 'SSH Settings - alpha-copy', 'it opens on the SSH panel');
    check((await page.locator('#settings-ssh-port').inputValue()) === '2023', 'the SSH panel holds the current port');
    await shot(page, 'settings-1280-dark-en-ssh');
    await page.locator('#settings-ssh-port').fill('2022');
    await panel('ssh').locator('.panel-save').click();
    await panel('ssh').locator('.panel-note', { hasText: /^(?!Saving)./ }).waitFor();
    check((await panel('ssh').locator('.panel-note').textContent()).trim() !== 'Saving...', 'a port in use is refused with its message', await panel('ssh').locator('.panel-note').textContent());
    await page.locator('#settings-ssh-port').fill('2200');
    await panel('ssh').locator('.panel-save').click();
    await settings.waitFor({ state: 'hidden' });
    await until('the new SSH port in the list', async () => (await listRow('alpha-copy')).ssh_port === 2200);
    check(true, 'the SSH port change is listed');

    await openSettings('mounts');
    check((await panel('mounts').locator('.panel-title').textContent()) === 'Mount Options - alpha-copy', 'the mounts panel');
    await toggle(panel('mounts'), 'settings_mount_document', true);
    await toggle(panel('mounts'), 'settings_mount_document_readonly', true);
    await panel('mounts').locator('.panel-save').click();
    await settings.waitFor({ state: 'hidden' });
    await until('the document mount in the list', async () => (await listRow('alpha-copy')).mount_document_readonly === true);
    check(true, 'the mounts change is listed');

    // The clone was started by its build: its network waits for a stop.
    await openSettings('network');
    check((await panel('network').locator('.panel-title').textContent()) === 'Network Options - alpha-copy', 'the network panel');
    check(
      (await panel('network').locator('.panel-note').textContent()) === 'Stop instance to update network settings.' &&
        (await panel('network').locator('.panel-save').isDisabled()),
      'the network of a running instance cannot be saved',
    );
    const stopNotes = async () =>
      (await panel('network').locator('p:visible').allTextContents()).filter((x) => /\bstop\b/i.test(x));
    check((await stopNotes()).length === 1, 'the network panel of a running instance says once to stop it', await stopNotes());
    await page.locator('#settings-close').click();
    await settings.waitFor({ state: 'hidden' });
    check((await api('POST', '/api/stop', { name: 'alpha-copy' })).status === 200, 'alpha-copy is stopped');
    await card(page, 'alpha-copy').locator('.primary-action', { hasText: 'Start' }).waitFor();
    await openSettings('network');
    check(
      (await panel('network').locator('.panel-note').textContent()) === '' && (await stopNotes()).length === 1,
      'the network panel of a stopped instance only notes the stop and restart around the change',
      await stopNotes(),
    );
    await panel('network').locator('.choice-group [data-value="nat"]').click();
    await shot(page, 'settings-1280-dark-en-network');
    await panel('network').locator('.panel-save').click();
    await settings.waitFor({ state: 'hidden' });
    await card(page, 'alpha-copy').locator('.info-row', { hasText: 'Nat Auto' }).waitFor();
    check(true, 'the network change is shown on the card');

    // The provider chooser: shown when the catalogue holds a provider that is not built in.
    const providers = await api('GET', '/api/webshell/providers');
    if (providers.status === 200) {
      const items = JSON.parse(providers.body).providers || [];
      const extra = items.find((x) => x.builtin !== true);
      await openSettings();
      if (extra) {
        await settings.locator('.settings-tab[data-panel="webshell"]').click();
        const before = (await listRow('alpha-copy')).webshell_provider || {};
        const chosen = await page.locator('#settings-provider').evaluate((n) => (n.selectedIndex < 0 ? '' : n.value));
        console.log(`# provider of the row: ${JSON.stringify(before)}; chosen in the panel: "${chosen}"`);
        check(
          chosen === `${before.package_id}/${before.resource_id}` && (await panel('webshell').locator('.panel-save').isEnabled()),
          "the WebShell panel shows the instance's provider",
          chosen,
        );
        await pick(page, 'settings-provider', extra.label || extra.id);
        await panel('webshell').locator('.panel-save').click();
        await settings.waitFor({ state: 'hidden' });
        await until('the provider in the list', async () => {
          const p = (await listRow('alpha-copy')).webshell_provider || {};
          return p.package_id === extra.package_id && p.resource_id === extra.resource_id;
        });
        check(true, 'the provider change is listed');

        // A catalogue that no longer holds the instance's provider leaves the chooser empty:
        // Save waits until one is chosen (a fresh page, whose catalogue read is answered here).
        const q = await newPage(browser, 'catalogue');
        await q.route('**/api/webshell/providers', (route) =>
          route.fulfill({
            status: 200,
            contentType: 'application/json',
            body: JSON.stringify({
              providers: [
                items.find((x) => x.builtin === true),
                { package_id: 'other.app', resource_id: 'term', id: 'term', label: `Other ${MARKUP}`, builtin: false },
              ].filter(Boolean),
            }),
          }),
        );
        await card(q, 'alpha-copy').locator('.settings-btn').click();
        await q.locator('.settings-tab[data-panel="webshell"]').click();
        const qp = q.locator('.settings-panel[data-panel="webshell"]');
        check(
          (await qp.locator('.panel-save').isDisabled()) &&
            (await qp.locator('.provider-note').textContent()) === 'Install a WebShell provider HUX before selecting one.',
          'without a chosen provider Save stays disabled',
        );
        await pick(q, 'settings-provider', 'Other');
        check(await qp.locator('.panel-save').isEnabled(), 'choosing a provider enables Save');
        check((await qp.locator('.provider-note').textContent()) === `Other ${MARKUP}`, 'a provider label is text');
        await shot(q, 'settings-1280-dark-en-webshell');
        await q.context().close();
      } else {
        check(await settings.locator('.settings-tab[data-panel="webshell"]').isHidden(), 'a catalogue of the built-in provider alone hides the WebShell panel');
        await page.locator('#settings-close').click();
      }
    } else {
      console.log(`# GET /api/webshell/providers answers ${providers.status}: the provider chooser is not reachable yet`);
      await openSettings();
      check(await settings.locator('.settings-tab[data-panel="webshell"]').isHidden(), 'without a catalogue the WebShell panel stays hidden');
      await page.locator('#settings-close').click();
    }
    await settings.waitFor({ state: 'hidden' });

    // Autostart from the card's switch; the snapshot policy has no control on the page and is
    // changed through the admin API.
    await card(page, 'alpha-copy').locator('.info-row label.toggle').click();
    await noticeShown(page, 'Auto start updated');
    await card(page, 'alpha-copy').locator('.toggle-state', { hasText: 'ON' }).waitFor();
    check((await listRow('alpha-copy')).auto_start === true, 'autostart is on in the list');
    // Rolling snapshots need btrfs under the instance: elsewhere the refusal is the server's.
    const snap = await api('POST', '/api/instance/update', { name: 'alpha-copy', auto_snapshot: true, auto_snapshot_max_days: 3 });
    if (snap.status === 200) {
      const policy = await listRow('alpha-copy');
      check(policy.auto_snapshot === true && policy.auto_snapshot_max_days === 3, 'the snapshot policy is listed', policy);
    } else {
      console.log(`# the snapshot policy is refused here: ${snap.status} ${snap.body.trim()}`);
      check(/btrfs/.test(snap.body), 'only a file system without snapshots refuses the policy', snap);
    }

    // ------------------------------------------------------------ SSH forward
    const startCopy = await api('POST', '/api/start', { name: 'alpha-copy' });
    check(startCopy.status === 200, 'alpha-copy is started', startCopy);
    await card(page, 'alpha-copy').locator('.primary-action', { hasText: 'Stop' }).waitFor();
    await card(page, 'alpha-copy').locator('.ssh-cell .link-btn', { hasText: 'Forward off' }).click();
    const forward = page.locator('#ssh-modal');
    await forward.waitFor();
    check((await page.locator('#ssh-title').textContent()) === 'SSH Forward - alpha-copy', 'the forward dialog names its instance');
    check(await forward.locator('[data-role="forward-fields"]').isHidden(), 'the ports wait for the switch');
    await toggle(forward, 'forward_enabled', true);
    await page.locator('#forward-port').fill('');
    await page.locator('#ssh-save').click();
    check((await page.locator('#ssh-status').textContent()) === 'Invalid SSH forward port', 'an empty host port is refused');
    await page.locator('#forward-port').fill('2300');
    check((await page.locator('#forward-target').inputValue()) === '22', 'the target port of a nat instance is 22');
    await shot(page, 'forward-1280-dark-en');
    await page.locator('#ssh-save').click();
    await forward.waitFor({ state: 'hidden' });
    await until('the forward ready or failed', async () => {
      const r = await listRow('alpha-copy');
      return r.ssh_forward_ready === true || !!r.ssh_forward_error;
    });
    const fwd = await listRow('alpha-copy');
    await until('the page to list the forward', async () =>
      page.evaluate((ready) => window.quenlixHome.storedRow('alpha-copy').ssh_forward_ready === ready, fwd.ssh_forward_ready),
    );
    check(fwd.ssh_forward_enabled === true && fwd.ssh_forward_port === 2300, 'the forward is listed', fwd);
    check(fwd.ssh_forward_ready === true, 'the forward becomes ready', { ready: fwd.ssh_forward_ready, error: fwd.ssh_forward_error });
    await card(page, 'alpha-copy').locator('.ssh-cell .link-btn').first().click();
    await forward.waitFor();
    const status = await page.locator('#ssh-status').textContent();
    check(status === (fwd.ssh_forward_ready ? 'SSH forward is ready.' : status), 'the dialog shows the readiness', status);
    await shot(page, 'forward-1280-dark-en-ready');
    await page.locator('#ssh-save').click();
    check(await forward.isVisible(), 'saving an unchanged forward leaves the dialog open');
    await page.locator('#ssh-cancel').click();
    await forward.waitFor({ state: 'hidden' });
    await shot(page, 'list-1280-dark-en');

    // ------------------------------------------------------------ phone, light, Chinese
    for (const [width, theme, locale] of [
      [390, 'light', 'zh-CN'],
      [390, 'dark', 'en-US'],
      [1280, 'light', 'zh-CN'],
    ]) {
      const tag = `${width}-${theme}-${locale.slice(0, 2)}`;
      const zh = locale === 'zh-CN';
      const p = await newPage(browser, tag, { width, height: width === 390 ? 844 : 900, locale, theme });
      await card(p, 'alpha-copy').waitFor();
      await p.locator('#create-btn').click();
      await p.locator('#create-modal').waitFor();
      const title = await p.locator('#wizard-title').textContent();
      check(title === (zh ? '欢迎使用 VAXO Quenlix 安装向导！' : 'Welcome to VAXO Quenlix Installer!'), `${tag}: the wizard speaks the page's language`, title);
      await shot(p, `wizard-${tag}-step1`);
      await p.locator('#wizard-next').click();
      await p.locator('.choice-group [data-value="macvlan"]').first().click();
      await shot(p, `wizard-${tag}-step2`);
      await p.locator('#wizard-next').click();
      await shot(p, `wizard-${tag}-step3`);
      if (width === 390) {
        // The back button walks the steps back, then closes the wizard; the page stays.
        await p.evaluate(() => (window.__samePage = true));
        const startURL = p.url();
        for (const step of [2, 1]) {
          await p.goBack();
          await p.locator(`.wizard-step[data-flow="new"][data-step="${step}"]:not([hidden])`).waitFor();
        }
        check(
          (await p.locator('#wizard-title').textContent()) === title && (await p.locator('#create-modal').isVisible()),
          `${tag}: back from step 3 goes to step 2, then step 1`,
        );
        await p.goBack();
        await p.locator('#create-modal').waitFor({ state: 'hidden' });
        check(p.url() === startURL && (await p.evaluate(() => window.__samePage)) === true, `${tag}: a third back closes the wizard, the page stays`);
      } else {
        await p.locator('#wizard-close').click();
      }
      await card(p, 'alpha-copy').locator('.settings-btn').click();
      await p.locator('#settings-modal').waitFor();
      const st = await p.locator('#settings-title').textContent();
      check(st === (zh ? '设置 - alpha-copy' : 'Settings - alpha-copy'), `${tag}: the settings title`, st);
      await shot(p, `settings-${tag}-ssh`);
      await p.locator('.settings-tab[data-panel="network"]').click();
      await shot(p, `settings-${tag}-network`);
      await p.locator('#settings-close').click();
      await p.locator('#settings-modal').waitFor({ state: 'hidden' });
      await card(p, 'alpha-copy').locator('.ssh-cell .link-btn').first().click();
      await p.locator('#ssh-modal').waitFor();
      const ready = await p.locator('#ssh-status').textContent();
      check(ready === (zh ? 'SSH 转发已就绪。' : 'SSH forward is ready.'), `${tag}: the forward dialog shows its readiness`, ready);
      await shot(p, `forward-${tag}`);
      await p.locator('#ssh-cancel').click();
      await p.context().close();
    }

    // ------------------------------------------------------------ the back button and builds
    // On a phone: a failed build goes back to step 3 with its values, a running build keeps the
    // wizard, a finished one closes it; the page is never left.
    {
      const p = await newPage(browser, 'phone-builds', { width: 390, height: 844 });
      lastPage = p;
      await p.evaluate(() => (window.__samePage = true));
      const startURL = p.url();
      const stayed = async () => p.url() === startURL && (await p.evaluate(() => window.__samePage)) === true;
      const toStep3 = async (osName) => {
        await p.locator('#create-btn').click();
        await p.locator('#create-modal').waitFor();
        await p.locator('#wizard-next').click();
        await p.locator('#wizard-next').click();
        await p.locator('#wizard-name').fill(osName);
        await p.locator('#wizard-password').fill('pw phone');
      };
      await sim('POST', '/sim/fault', { route: BUILD_ROUTE, fail_at: 2, count: 1 });
      await toStep3('phonefail');
      await p.locator('#wizard-create').click();
      await p.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
      await p.goBack();
      await p.locator('.wizard-step[data-flow="new"][data-step="3"]:not([hidden])').waitFor();
      check(
        (await p.locator('#wizard-name').inputValue()) === 'phonefail' &&
          (await p.locator('#wizard-password').inputValue()) === 'pw phone' &&
          (await stayed()),
        'phone: back from a failed build returns to step 3 with its values',
      );
      await p.goBack();
      await p.locator('.wizard-step[data-flow="new"][data-step="2"]:not([hidden])').waitFor();
      await p.goBack();
      await p.goBack();
      await p.locator('#create-modal').waitFor({ state: 'hidden' });
      check(await stayed(), 'phone: then back walks to step 1 and closes, the page stays');
      check((await api('POST', '/api/build/delete', { name: 'phonefail' })).status === 200, 'the failed build is deleted');

      await sim('POST', '/sim/fault', { route: BUILD_ROUTE, hold_at: 2, count: 1 });
      await toStep3('phonerun');
      await p.locator('#wizard-create').click();
      await p.locator('#build-log', { hasText: '[1/' }).waitFor();
      await p.goBack();
      // The entry taken by back is put back: the next back is the wizard's again.
      await p.waitForFunction(() => history.state && history.state.quenlixOverlay === 'create');
      check(
        (await p.locator('#create-modal').isVisible()) && (await p.locator('#wizard-title').textContent()) === 'Building...' && (await stayed()),
        'phone: back during a build keeps the wizard on the build',
      );
      await sim('POST', '/sim/release');
      await p.locator('#wizard-success:not([hidden])').waitFor();
      await p.goBack();
      await p.locator('#create-modal').waitFor({ state: 'hidden' });
      check(await stayed(), 'phone: back from a finished build closes the wizard, the page stays');
      await api('POST', '/api/stop', { name: 'phonerun' });
      check((await api('POST', '/api/delete', { name: 'phonerun' })).status === 200, 'the phone build is deleted');
      await p.context().close();
    }

    // ------------------------------------------------------------ a bounded port search
    // With every port taken the search gives up after a bounded number of ports, asking a
    // few at a time.
    {
      const p = await newPage(browser, 'port-search');
      let asked = 0;
      let inFlight = 0;
      let most = 0;
      await p.route('**/api/check-port', async (route) => {
        asked++;
        most = Math.max(most, ++inFlight);
        await new Promise((r) => setTimeout(r, 5));
        inFlight--;
        await route.fulfill({ status: 200, contentType: 'application/json', body: '{"available":false,"message":"in use"}' });
      });
      await p.locator('#create-btn').click();
      await p.locator('#wizard-next').click();
      await p.locator('.choice-group [data-value="host"]').first().click();
      await p.locator('#ssh-port-note', { hasText: 'No available port between 2022 and ' }).waitFor();
      const note = await p.locator('#ssh-port-note').textContent();
      console.log(`# port search with every port taken: ${asked} requests, at most ${most} at a time; "${note}"`);
      check(asked <= 128 && most <= 4, 'the port search is bounded in count and concurrency', { asked, most });
      check(await p.locator('#wizard-next').isEnabled() && (await p.locator('input[name="ssh_port"]').inputValue()) === '', 'no port is taken');
      await p.context().close();
    }

    // ------------------------------------------------------------ a 100,000-line build log
    // The system's builds are short; this stream stands in for a long one. It arrives in
    // a thousand pieces, with markup among the lines. The longest task of the page while it
    // shows the log is measured and printed.
    const big = await newPage(browser, 'long-log');
    await big.evaluate(() => {
      window.__longest = 0;
      window.__tasks = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          window.__tasks++;
          window.__longest = Math.max(window.__longest, e.duration);
        }
      }).observe({ type: 'longtask', buffered: false });
      const realFetch = window.fetch;
      window.fetch = (input, init) => {
        if (typeof input !== 'string' || !input.endsWith('/api/create-stream')) return realFetch(input, init);
        const enc = new TextEncoder();
        let n = 0;
        const body = new ReadableStream({
          async pull(controller) {
            if (n >= 100000) {
              controller.enqueue(enc.encode('ERROR: synthetic\n__QUENLIX_RESULT__:{"error":"synthetic","ok":false}\n'));
              controller.close();
              return;
            }
            let chunk = '';
            for (let i = 0; i < 100; i++, n++) chunk += n % 1000 === 7 ? `<img src=x onerror="window.__pwned=1"> line ${n}\n` : `line ${n} of the build\n`;
            await new Promise((r) => setTimeout(r, 0));
            controller.enqueue(enc.encode(chunk));
          },
        });
        return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/plain' } }));
      };
    });
    await big.locator('#create-btn').click();
    await big.locator('#wizard-next').click();
    await big.locator('#wizard-next').click();
    await big.locator('#wizard-name').fill('longlog');
    await big.locator('#wizard-password').fill('pw');
    const started = Date.now();
    await big.locator('#wizard-create').click();
    await big.locator('#wizard-title', { hasText: 'Build Failed' }).waitFor();
    const elapsed = Date.now() - started;
    const shown = await big.evaluate(() => {
      const box = document.getElementById('build-log');
      return { text: box.textContent, blocks: box.children.length, imgs: box.querySelectorAll('img').length };
    });
    const lines = shown.text.split('\n');
    check(lines.length === 100001 && lines[99999] === 'line 99999 of the build', 'all 100,000 lines are shown', { lines: lines.length, last: lines.slice(-2) });
    check(shown.imgs === 0 && !(await big.evaluate(() => window.__pwned)), 'markup in the log stays text');
    const longest = await big.evaluate(() => window.__longest);
    console.log(`# 100,000-line log: ${elapsed} ms in all, longest task ${Math.round(longest)} ms, ${await big.evaluate(() => window.__tasks)} long tasks, ${shown.blocks} log blocks`);
    await shot(big, 'wizard-1280-dark-en-long-log');
    await big.context().close();

    console.log(`screenshots: ${shots.length} in ${shotDir}`);
    check(consoleErrors.length === 0, 'no console errors', consoleErrors);
    check(!(await page.evaluate(() => window.__pwned)), 'no markup of the server ran');
  },
  {
    onError,
    cleanup: () => fs.rmSync(tmp, { recursive: true, force: true }),
  },
);
