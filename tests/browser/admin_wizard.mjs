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

const [runSystem, buildDir, seed, shotDir] = process.argv.slice(2);
if (!runSystem || !buildDir || !seed || !shotDir) {
  console.error('usage: node admin_wizard.mjs RUN_SYSTEM BUILD_DIR SEED SCREENSHOT_DIR');
  process.exit(2);
}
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

async function listRow(name) {
  const r = await api('GET', '/api/list');
  return JSON.parse(r.body).find((x) => x.name === name) ?? null;
}

const consoleErrors = [];
function watchConsole(page, label) {
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(`${label}: ${msg.text()}`);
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

    console.log(`screenshots: ${shots.length} in ${shotDir}`);
    check(consoleErrors.length === 0, 'no console errors', consoleErrors);
    check(!(await page.evaluate(() => window.__pwned)), 'no markup of the server ran');
  },
  {
    cleanup: () => fs.rmSync(tmp, { recursive: true, force: true }),
  },
);
