// The run command's front door: Debian's nginx with the configuration that scripts/run-system.sh
// writes, in front of two stand-in programs on the admin's and the web terminal's ports. It
// signs every request in as the run's account whatever the client claims, routes by host name,
// passes WebSocket upgrades both ways, and passes request bodies.
//
// Usage: node front_door.mjs RUN_SYSTEM_SCRIPT NGINX
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed ports are ours alone.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { check, failed, finish, listen, request, requireArgs } from './harness.mjs';

const [runSystem, nginxBin] = requireArgs(2, 'node front_door.mjs RUN_SYSTEM_SCRIPT NGINX');

const PORT = 18080;
const TLS_PORT = 18443;
const PROVIDER_HOST = 'webshell-quenlix.localhost';
const GUARD_MS = 60_000;

// A stand-in program: answers with what it received, and echoes a WebSocket-style upgrade.
function standIn(label, port) {
  const server = http.createServer((req, res) => {
    let size = 0;
    req.on('data', (c) => (size += c.length));
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ label, url: req.url, headers: req.headersDistinct, bodySize: size }));
    });
  });
  server.on('upgrade', (req, socket, head) => {
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `X-Stand-In: ${label}\r\nX-Seen-User: ${req.headers['x-qx-user-id'] ?? ''}\r\n\r\n`,
    );
    if (head.length) socket.write(head);
    socket.pipe(socket);
  });
  return listen(server, port, '127.0.0.1').then(() => server);
}

function get(pathname, headers, body) {
  return request({ host: '127.0.0.1', port: PORT, method: body ? 'POST' : 'GET', path: pathname, headers }, body);
}

// A raw upgrade through the front door; resolves with the reply head and the echoed bytes.
function upgrade(host) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(PORT, '127.0.0.1');
    let data = '';
    const probe = 'ping-through-the-door';
    socket.setEncoding('utf8');
    socket.on('connect', () => {
      socket.write(
        `GET /ws HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          'X-QX-USER-ID: mallory\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n',
      );
    });
    socket.on('data', (c) => {
      data += c;
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (!data.slice(end + 4).length && !socket.sentProbe) {
        socket.sentProbe = true;
        socket.write(probe);
      }
      if (data.slice(end + 4) === probe) {
        socket.destroy();
        resolve({ head: data.slice(0, end), echoed: data.slice(end + 4) });
      }
    });
    socket.on('error', reject);
    setTimeout(() => {
      socket.destroy();
      reject(new Error(`no upgrade through the door: ${JSON.stringify(data)}`));
    }, GUARD_MS).unref();
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-front-door-'));
let nginx;
const servers = [];
try {
  servers.push(await standIn('admin', 18081), await standIn('terminal', 8080));
  const certs = path.join(dir, 'certs');
  execFileSync(path.join(path.dirname(runSystem), 'make-test-certs.sh'), [certs, '--server-name', PROVIDER_HOST]);
  execFileSync(runSystem, ['--write-front-door-config', dir, String(PORT), 'admin', String(TLS_PORT), PROVIDER_HOST, certs]);
  nginx = spawn(nginxBin, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', 'stderr'], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise((r) => nginx.once('exit', r));
  // Ready when it answers; each try waits for the previous one.
  const end = Date.now() + GUARD_MS;
  for (;;) {
    const up = await get('/', {}).then(() => true, () => false);
    if (up) break;
    if (nginx.exitCode !== null || Date.now() > end) throw new Error('nginx did not come up');
    await new Promise((r) => setTimeout(r, 50));
  }

  const claims = await get('/api/list?x=1', {
    'X-QX-USER-ID': 'mallory',
    'x-qx-user-id': 'eve',
    X_QX_USER_ID: 'trudy',
    'X-Forwarded-Host': 'evil.example',
    Forwarded: 'host=evil.example',
  });
  const seen = JSON.parse(claims.body);
  check(seen.label === 'admin' && seen.url === '/api/list?x=1', 'the default host reaches the admin with its path and query', seen);
  check(JSON.stringify(seen.headers['x-qx-user-id']) === '["admin"]', 'the user header is the run\'s account, once', seen.headers);
  check(!('x_qx_user_id' in seen.headers), 'the underscore spelling is dropped', seen.headers);
  check(
    !('x-forwarded-host' in seen.headers) && !('forwarded' in seen.headers),
    'client-sent forwarding hosts are dropped',
    seen.headers,
  );
  check(JSON.stringify(seen.headers.host) === `["127.0.0.1:${PORT}"]`, 'the admin sees the host the browser used', seen.headers.host);

  const none = JSON.parse((await get('/', {})).body);
  check(JSON.stringify(none.headers['x-qx-user-id']) === '["admin"]', 'a request without the header is signed in too');

  const terminal = JSON.parse((await get('/term?name=a', { Host: `terminal.localhost:${PORT}` })).body);
  check(terminal.label === 'terminal' && terminal.url === '/term?name=a', 'terminal.localhost reaches the web terminal', terminal);
  check(JSON.stringify(terminal.headers['x-qx-user-id']) === '["admin"]', 'the web terminal gets the account as well');

  const big = 'x'.repeat(3 * 1024 * 1024);
  const upload = JSON.parse((await get('/api/upload', { 'Content-Type': 'text/plain' }, big)).body);
  check(upload.bodySize === big.length, 'a large request body passes whole', upload.bodySize);

  for (const [host, label] of [[`127.0.0.1:${PORT}`, 'admin'], [`terminal.localhost:${PORT}`, 'terminal']]) {
    const ws = await upgrade(host);
    check(/^HTTP\/1\.1 101/.test(ws.head), `${label}: the upgrade is passed`, ws.head);
    check(ws.head.includes(`X-Stand-In: ${label}`), `${label}: the upgrade reaches its program`, ws.head);
    check(ws.head.includes('X-Seen-User: admin'), `${label}: the upgrade is signed in as the account`, ws.head);
    check(ws.echoed === 'ping-through-the-door', `${label}: bytes flow both ways after the upgrade`);
  }

  // The web-shell provider's host over HTTPS, with a certificate of the run's CA.
  const tls = await new Promise((resolve, reject) => {
    const req = https.get(
      {
        host: '127.0.0.1',
        port: TLS_PORT,
        servername: PROVIDER_HOST,
        path: '/?name=a',
        headers: { Host: PROVIDER_HOST, 'X-QX-USER-ID': 'mallory', 'User-Agent': 'front-door-test' },
        ca: fs.readFileSync(path.join(certs, 'ca.crt')),
      },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', reject);
  });
  const provider = JSON.parse(tls.body);
  check(provider.label === 'terminal' && provider.url === '/?name=a', 'the provider host reaches the web terminal over HTTPS', provider);
  check(JSON.stringify(provider.headers['x-qx-user-id']) === '["admin"]', 'the provider host signs in the account', provider.headers);
  check(JSON.stringify(provider.headers['x-forwarded-proto']) === '["https"]', 'the web terminal learns the scheme', provider.headers);
  check(
    /^200 "front-door-test" \/\?name=a$/m.test(fs.readFileSync(path.join(dir, 'provider-access.log'), 'utf8')),
    'the provider host logs what reached it',
  );

  nginx.kill('SIGQUIT');
  await exited;
  nginx = null;
} catch (e) {
  failed(e);
} finally {
  if (nginx && nginx.exitCode === null) {
    const gone = new Promise((r) => nginx.once('exit', r));
    nginx.kill('SIGTERM');
    await gone;
  }
  for (const s of servers) s.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

finish('front door');
