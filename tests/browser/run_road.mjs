// The run command as a new user meets it: the whole system of scripts/run-system.sh, its admin
// page through the front door, and the web terminal that the cards' terminal button opens.
//   - the built-in web-shell provider's address is served: the admin's warm-up reaches it and the
//     card's button opens a live terminal on the instance (https://webshell-quenlix.localhost/,
//     the run's own test CA);
//   - a new instance shows the image it was made from;
//   - "/qorapp/var" is btrfs: a snapshot of a stopped instance is made, switched to and deleted,
//     and the automatic snapshot policy is accepted.
//
// Usage: node run_road.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours alone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { check, failed, finish, launchChromium, request, requireArgs, until as untilEvent } from './harness.mjs';
import { live, shellPid } from './run_system.mjs';

const [runSystem, buildDir, seed] = requireArgs(3, 'node run_road.mjs RUN_SYSTEM_SCRIPT BUILD_DIR SEED');

const PORT = 18080;
const ADMIN = `http://127.0.0.1:${PORT}`;
const PROVIDER_HOST = 'webshell-quenlix.localhost';
const GUARD_MS = Number(process.env.QX_TEST_GUARD_MS) || 240_000;

let output = '';
let exited = false;
const system = spawn(runSystem, [buildDir], {
  env: {
    ...process.env,
    QX_RUN_SEED: seed,
    QX_RUN_INSTANCE_KIND: 'sandbox',
    QX_RUN_SIM_ARGS: '--init-delay-ms=0 --start-delay-ms=0 --stop-delay-ms=0',
    QX_RUN_PORT: String(PORT),
  },
  stdio: ['ignore', 'pipe', 'inherit'],
});
system.stdout.on('data', (chunk) => {
  output += chunk;
  process.stdout.write(chunk);
});
system.once('exit', () => (exited = true));
const until = (what, probe) => untilEvent(what, probe, { guardMs: GUARD_MS, gone: () => exited, everyMs: 100 });

async function api(method, pathname, body) {
  const data = body === undefined ? undefined : JSON.stringify(body);
  const headers = data === undefined ? {} : { 'Content-Type': 'application/json' };
  const url = new URL(pathname, ADMIN);
  return request({ host: url.hostname, port: url.port, method, path: url.pathname + url.search, headers }, data);
}
async function rowOf(name) {
  const r = await api('GET', '/api/list');
  if (r.status !== 200) return undefined;
  const doc = JSON.parse(r.body);
  const rows = Array.isArray(doc) ? doc : doc.instances ?? [];
  return rows.find((row) => row.name === name);
}

let browser = null;
try {
  await until('the banner', async () => /Ctrl-C stops everything/.test(output));
  const tmp = output.match(/Core simulator:\s+(\S+)\/qorapp\/run\/sys\//)?.[1];
  check(Boolean(tmp), 'the banner names the run directory', output.slice(-2000));
  check(/Snapshots:\s+\/qorapp\/var is a btrfs file system/.test(output), 'the banner says /qorapp/var is btrfs');
  check(!/not on btrfs/.test(output), 'no note about a missing btrfs');
  await until('the admin page behind the front door', async () => (await api('GET', '/api/list')).status === 200);

  // The admin's warm-up of the built-in provider reaches the front door and succeeds.
  const accessLog = path.join(tmp, 'front-door', 'provider-access.log');
  let warmup;
  await until('the warm-up request', async () => {
    warmup = fs.readFileSync(accessLog, 'utf8').match(/^(\d+) "quenlix-admin-webshell-provider-warmup"/m);
    return Boolean(warmup) || /warm default webshell provider failed/.test(output);
  });
  check(!/warm default webshell provider failed/.test(output), 'the warm-up does not fail', output.match(/.*warm default.*/)?.[0]);
  check(warmup && Number(warmup[1]) < 400, 'the warm-up is answered below 400', warmup?.[0]);

  // The provider's address verifies against the run's test CA.
  const devbox = await rowOf('devbox');
  const buttonURL = `https://${PROVIDER_HOST}/?name=devbox%40quenlix-admin-dev`;
  check(devbox?.webshell_url === buttonURL, 'the card carries the provider address the front door serves', devbox?.webshell_url);
  const ca = fs.readFileSync(path.join(tmp, 'front-door', 'certs', 'ca.crt'));
  const status = await new Promise((resolve, reject) => {
    const req = https.get(
      { host: '127.0.0.1', servername: PROVIDER_HOST, headers: { Host: PROVIDER_HOST }, path: '/', ca },
      (res) => {
        res.resume();
        resolve(res.statusCode);
      },
    );
    req.on('error', reject);
  });
  check(status === 200, 'the provider host answers over HTTPS with a certificate of the run CA', status);

  // The card's button opens a working terminal on the instance.
  browser = await launchChromium([`--host-resolver-rules=MAP ${PROVIDER_HOST} 127.0.0.1`], GUARD_MS);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(GUARD_MS);
  await page.goto(`${ADMIN}/`);
  const button = page.locator('.instance-card[data-name="devbox"] .terminal-btn:not([disabled])');
  await button.waitFor();
  const opened = context.waitForEvent('page', { timeout: GUARD_MS }).catch(() => null);
  await button.click();
  // The built-in provider opens in the same tab (it supports a way home); another in a new tab.
  const terminal = await Promise.race([
    page.waitForURL(`https://${PROVIDER_HOST}/**`, { timeout: GUARD_MS }).then(() => page),
    opened.then((p) => p ?? new Promise(() => {})),
  ]);
  check(terminal.url().startsWith(buttonURL), 'the button opens the provider address', terminal.url());
  await live(terminal);
  const pid = await shellPid(terminal, 'road');
  check(/^\d+$/.test(pid), 'a shell of the instance answers in the terminal', pid);

  // A new instance shows the image it was made from.
  const made = await api('POST', '/api/create-stream', {
    name: 'roadbox',
    image_name: 'library/debian:bookworm',
    distro: 'debian',
    debian_version: 'bookworm',
    username: 'admin',
    password: 'pw',
    network_mode: 'nat',
    enable_ssh: false,
    ssh_port: 0,
  });
  check(made.body.includes('"ok":true'), 'the instance is created', made.body.slice(-300));
  await until('the new instance running', async () => (await rowOf('roadbox'))?.status === 'running');
  const row = await rowOf('roadbox');
  check(row.image_name === 'library/debian:bookworm' && row.distro === 'debian', 'the new row keeps its image', {
    image_name: row.image_name,
    distro: row.distro,
  });
  await page.goto(`${ADMIN}/`);
  const os = page.locator('.instance-card[data-name="roadbox"] .info-row', { hasText: 'OS' }).locator('dd');
  await os.waitFor();
  const osText = (await os.textContent()).trim();
  check(osText !== '-' && /debian/.test(osText), 'the card shows the OS', osText);

  // Snapshots of the stopped instance: made, switched to, deleted.
  const stop = await api('POST', '/api/stop', { name: 'roadbox' });
  check(stop.status === 200, 'the instance stops', stop.body);
  await until('the instance stopped', async () => (await rowOf('roadbox'))?.status === 'stopped');
  const snap = await api('POST', '/api/snapshot/create', { name: 'roadbox', snapshot_name: 'first' });
  check(snap.status === 200, 'a snapshot is made', snap.body);
  const listed = await api('GET', '/api/snapshot/list?name=roadbox');
  const names = listed.status === 200 ? JSON.parse(listed.body).map((s) => s.name ?? s.snapshot_name) : [];
  check(names.includes('first'), 'the snapshot is listed', listed.body);
  const switched = await api('POST', '/api/snapshot/switch', { name: 'roadbox', snapshot_name: 'first' });
  check(switched.status === 200 && JSON.parse(switched.body).ok === true, 'the instance switches to it', switched.body);
  const deleted = await api('POST', '/api/snapshot/delete', { name: 'roadbox', snapshot_name: 'first' });
  check(deleted.status === 200 && JSON.parse(deleted.body).ok === true, 'the snapshot is deleted', deleted.body);
  const after = await api('GET', '/api/snapshot/list?name=roadbox');
  check(after.status === 200 && JSON.parse(after.body).length === 0, 'no snapshot is left', after.body);
  // Rolling snapshots are accepted too (a file system without snapshots refuses the policy).
  const policy = await api('POST', '/api/instance/update', { name: 'roadbox', auto_snapshot: true, auto_snapshot_max_days: 3 });
  check(policy.status === 200, 'the automatic snapshot policy is accepted', policy.body);
} catch (e) {
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (!exited) {
    const gone = new Promise((r) => system.once('exit', r));
    system.kill('SIGTERM');
    await gone;
  }
}
finish('run_road');
