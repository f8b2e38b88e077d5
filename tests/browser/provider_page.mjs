// A web-shell provider's page on a second origin drives the cross-origin API "/unsafe_api/" in
// a real browser, with credentials and real preflights, through the run command's front door:
// it reads the provider catalogue, lists, creates and deletes a published service. A page that
// adds a forwarding header is refused at the preflight, and a page of another site is refused.
//
// Usage: node provider_page.mjs RUN_SYSTEM_SH BUILD_DIR SEED
// Runs in a private network namespace (scripts/run-in-netns.sh): the front door's port and
// port 80 of 127.0.0.2 and 127.0.0.3 are ours. The browser resolves the notes application's
// domain (a provider of the run command's descriptor tree) to 127.0.0.2.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { PORT, GUARD_MS, check, launchBrowser, run, startSystem, until } from './run_system.mjs';
import { requireArgs } from './harness.mjs';

const [runSystem, buildDir, seed] = requireArgs(3, 'node provider_page.mjs RUN_SYSTEM_SH BUILD_DIR SEED');

const ADMIN = `http://127.0.0.1:${PORT}`;
const PROVIDER = 'http://notes.box.test'; // the provider's entry URL is https://notes.box.test/terminal/
const STRANGER = 'http://stranger.box.test';
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qx-provider-page-'));
process.env.TMPDIR = profile;
// Sandboxes start at once; the test needs no systemd inside the instances.
process.env.QX_RUN_INSTANCE_KIND = 'sandbox';

const page = (title) => `<!doctype html><meta charset="utf-8"><title>${title}</title><p>${title}</p>`;
function serve(host) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page(`page of ${host}`));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(80, host, () => resolve(server));
  });
}

let servers = [];

await run(
  'provider page',
  async () => {
    servers = [await serve('127.0.0.2'), await serve('127.0.0.3')];
    await startSystem(runSystem, buildDir, seed);
    const browser = await launchBrowser(['MAP notes.box.test 127.0.0.2', 'MAP stranger.box.test 127.0.0.3']);
    const context = await browser.newContext();
    context.setDefaultTimeout(GUARD_MS);
    const tab = await context.newPage();

    // The browser's own account of the requests to the admin: preflights and CORS failures.
    const cdp = await context.newCDPSession(tab);
    const preflights = [];
    const failures = new Map();
    const sent = new Map();
    cdp.on('Network.requestWillBeSent', (e) => {
      sent.set(e.requestId, e.request);
      if (e.type === 'Preflight' || e.request.method === 'OPTIONS') preflights.push(e.request);
    });
    cdp.on('Network.loadingFailed', (e) => failures.set(e.requestId, e));
    await cdp.send('Network.enable');

    // Runs in the provider's page: one credentialed request to the admin.
    const call = (args) =>
      tab.evaluate(async ({ url, method, headers, form }) => {
        let body;
        if (form) {
          body = new FormData();
          for (const [k, v] of Object.entries(form)) body.append(k, v);
        }
        try {
          const r = await fetch(url, { method, credentials: 'include', headers, body });
          return { fetched: true, status: r.status, json: await r.json().catch(() => null) };
        } catch (e) {
          return { fetched: false, error: String(e) };
        }
      }, args);
    const services = `${ADMIN}/unsafe_api/publish/services`;

    await tab.goto(`${PROVIDER}/terminal/`);
    const catalogue = await call({ url: `${ADMIN}/unsafe_api/webshell/providers`, method: 'GET' });
    check(catalogue.status === 200, 'the provider page reads the catalogue', catalogue);
    const ids = (catalogue.json?.providers ?? []).map((p) => p.id);
    check(
      ids.includes('cloud.morvith.quenlix.entry/default') && ids.includes('demo.notes-app/terminal'),
      'the catalogue lists the built-in web terminal and the notes terminal',
      ids,
    );

    const empty = await call({ url: services, method: 'GET' });
    check(empty.status === 200 && empty.json?.services?.length === 0, 'no published service yet', empty);

    // A custom header makes the browser send a preflight before the POST.
    const before = preflights.length;
    const created = await call({
      url: services,
      method: 'POST',
      headers: { 'X-Provider-Request': 'create' },
      form: {
        instance_name: 'devbox',
        upstream: 'http://127.0.0.1:8000',
        package_id: 'demo.devbox-site',
        title: 'Devbox site',
        app_url: 'https://devbox-site.box.test/',
      },
    });
    check(created.status === 201, 'the provider page creates a published service', created);
    check(
      preflights.slice(before).some((p) => p.url === services),
      'the create went through a preflight',
      preflights.map((p) => p.url),
    );
    const item = created.json ?? {};
    check(
      item.package_id === 'demo.devbox-site' && item.app_url === 'https://devbox-site.box.test/' && item.instance_name === 'devbox',
      'the created service as the API shows it',
      item,
    );

    const listed = await call({ url: services, method: 'GET' });
    check(
      listed.status === 200 && listed.json?.services?.length === 1 && listed.json.services[0].id === item.id,
      'the list shows the service',
      listed,
    );

    // A page of another site gets nothing it can read.
    const stranger = await context.newPage();
    await stranger.goto(`${STRANGER}/`);
    const refused = await stranger.evaluate(async (url) => {
      try {
        await fetch(url, { credentials: 'include' });
        return { fetched: true };
      } catch (e) {
        return { fetched: false };
      }
    }, services);
    check(!refused.fetched, 'a page of another site cannot read the services', refused);
    await stranger.close();

    // A page that claims the admin's public host in a forwarding header is stopped at the
    // preflight; nothing is created.
    for (const header of ['X-Forwarded-Host', 'X-Original-Host', 'Forwarded', 'X-QX-USER-ID']) {
      const value = header === 'Forwarded' ? `host="127.0.0.1:${PORT}"` : header === 'X-QX-USER-ID' ? '1000' : `127.0.0.1:${PORT}`;
      const mark = sent.size;
      const got = await call({
        url: services,
        method: 'POST',
        headers: { [header]: value },
        form: {
          instance_name: 'devbox',
          upstream: 'http://127.0.0.1:8000',
          package_id: 'demo.claimed',
          title: 'Claimed',
          app_url: 'https://claimed.box.test/',
        },
      });
      check(!got.fetched, `${header}: the create is refused`, got);
      // The browser reports the failure on its own channel, possibly after the fetch settled.
      const corsFailure = () =>
        [...sent.keys()].slice(mark).map((id) => failures.get(id)).find((f) => f && f.corsErrorStatus);
      await until(`${header}: the browser's report`, async () => corsFailure() !== undefined).catch(() => {});
      const failure = corsFailure();
      check(
        failure?.corsErrorStatus?.corsError === 'HeaderDisallowedByPreflightResponse' &&
          failure.corsErrorStatus.failedParameter === header.toLowerCase(),
        `${header}: refused at the preflight`,
        failure ?? null,
      );
    }
    const still = await call({ url: services, method: 'GET' });
    check(still.json?.services?.length === 1, 'no service was created by the refused pages', still.json);

    // DELETE always needs a preflight, which must name DELETE among the allowed methods.
    const deleted = await call({ url: `${services}/${item.id}`, method: 'DELETE' });
    check(deleted.status === 200 && deleted.json?.ok === true, 'the provider page deletes the service', deleted);
    const gone = await call({ url: services, method: 'GET' });
    check(gone.status === 200 && gone.json?.services?.length === 0, 'the list is empty again', gone);
  },
  {
    cleanup: () => {
      for (const s of servers) s.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  },
);
