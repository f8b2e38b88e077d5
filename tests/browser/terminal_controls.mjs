// The web terminal client's controls that the served settings drive, in a real browser with
// the server played by the test (terminal_fake.mjs): the phone key bar (the default 28 keys,
// sticky modifiers, the bytes each key sends, its place under the terminal's last line, an
// edited row set), desktop shortcuts (bound ones run, unbound keys reach the terminal), the
// copy-on-selection, smooth-scrolling and double-tap switches, the reload notice with its
// input lock, and the stumbles: a busy pane that closes without asking, phone pane buttons
// over the first line, a tab strip that hides tabs without a hint (also once a late control
// narrows it).
//
// Usage: node terminal_controls.mjs VAXO_WEBSHELL_BINARY
// Runs in a private network namespace (scripts/run-in-netns.sh): the fixed port is ours.
import { spawn } from 'node:child_process';
import { check, failed, finish, launchChromium, requireArgs, until } from './harness.mjs';
import { BASE, GUARD_MS, SELECTOR, fakePage, httpOK, isText, json, leaf, liveSocket, oneTab, rows, state } from './terminal_fake.mjs';

const [webshellBin] = requireArgs(1, 'node terminal_controls.mjs VAXO_WEBSHELL_BINARY');
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1440, height: 900 } };

// The server's default rows: id, label, action or key, modifiers, kind.
const k = (id, label, what, mods = {}, kind = '') => ({
  id, label, ...(what.startsWith('key:') ? { input_key: what.slice(4) } : { action: what }), input_modifiers: mods, ...(kind ? { kind } : {}), aria_label: label,
});
const DEFAULT_ROWS = [
  [
    k('sticky-ctrl', 'Ctrl+', 'sticky_ctrl', {}, 'modifier'), k('sticky-alt', 'Alt+', 'sticky_alt', {}, 'modifier'),
    k('sticky-shift', 'Shift+', 'sticky_shift', {}, 'modifier'), k('tab', 'Tab', 'key:tab'), k('return', 'Return', 'key:enter', {}, 'primary'),
    k('arrow-up', '↑', 'key:arrow_up', {}, 'nav'), k('arrow-down', '↓', 'key:arrow_down', {}, 'nav'),
    k('arrow-left', '←', 'key:arrow_left', {}, 'nav'), k('arrow-right', '→', 'key:arrow_right', {}, 'nav'),
    k('copy', 'Copy', 'copy'), k('paste', 'Paste', 'paste'), k('page-up', 'PageUp', 'page_up'), k('page-down', 'PageDown', 'page_down'),
  ],
  [
    k('mobile-menu', 'Menu', 'open_mobile_menu', {}, 'menu'), k('ctrl-e', 'Ctrl+E', 'key:e', { ctrl: true }),
    k('ctrl-c', 'Ctrl+C', 'key:c', { ctrl: true }, 'primary'), k('swap-tab', 'Swap', 'swap_tab'),
    k('shift-tab', 'Shift+Tab', 'key:tab', { shift: true }), k('tilde', '~', 'key:~', {}, 'symbol'), k('slash', '/', 'key:/', {}, 'symbol'),
    k('dash', '-', 'key:-', {}, 'symbol'), k('dollar', '$', 'key:$', {}, 'symbol'), k('esc', 'Esc', 'key:escape', {}, 'primary'),
    k('zoom-in', 'Zoom+', 'zoom_in', {}, 'modifier'), k('zoom-out', 'Zoom-', 'zoom_out', {}, 'modifier'),
    k('home', 'Home', 'key:home'), k('end', 'End', 'key:end'), k('touch-feedback', 'Shock On', 'toggle_touch_feedback', {}, 'feedback'),
  ],
];

function view(extra = {}) {
  return {
    terminal_font_id: '', terminal_scrollback: 5000, terminal_line_height_percent: 100,
    desktop_mouse_clipboard_enabled: true, mobile_pixel_scroll_enabled: true, mobile_double_tap_reminder_enabled: true,
    mobile_shortcuts: DEFAULT_ROWS, fonts: [], ...extra,
  };
}

const open = (page) => page.goto(`${BASE}?name=${encodeURIComponent(SELECTOR)}`);
// The bytes sent on the pane's socket, as text.
const sent = (log, pane) =>
  Buffer.concat(log.items.filter((e) => e.kind === 'message' && e.pane === pane && !isText(e.data)).map((e) => Buffer.from(e.data))).toString('latin1');
const posts = (log) => log.items.filter((e) => e.kind === 'http' && e.method === 'POST' && e.path === '/api/workspace').map((e) => JSON.parse(e.body));

async function keyBar(browser) {
  const context = await browser.newContext(PHONE);
  context.setDefaultTimeout(GUARD_MS);
  let current = view();
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-1') }),
    socket: liveSocket,
    settings: () => ({ status: 200, body: current }),
  });
  await open(page);
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  const bar = page.locator('#key-bar');
  await bar.locator('.key').first().waitFor();
  const labels = await bar.locator('.key-row').evaluateAll((els) => els.map((r) => [...r.querySelectorAll('.key')].map((b) => b.textContent)));
  check(
    JSON.stringify(labels) === JSON.stringify(DEFAULT_ROWS.map((r) => r.map((s) => s.label))),
    'the phone shows the two rows of the settings view, 28 keys',
    labels,
  );
  const screen = await page.locator('.pane .xterm-screen').boundingBox();
  const barBox = await bar.boundingBox();
  check(screen.y + screen.height <= barBox.y + 0.5, "the bar does not cover the terminal's last line", { screen, barBox });
  check(barBox.y + barBox.height <= 844 + 0.5, 'the bar is on the screen', barBox);

  const cases = [
    ['Ctrl+C', '\x03'], ['Tab', '\t'], ['Esc', '\x1b'], ['↑', '\x1b[A'], ['←', '\x1b[D'], ['PageUp', '\x1b[5~'],
    ['PageDown', '\x1b[6~'], ['Shift+Tab', '\x1b[Z'], ['Ctrl+E', '\x05'], ['Return', '\r'], ['~', '~'], ['Home', '\x1b[H'],
  ];
  let expected = '';
  for (const [label, bytes] of cases) {
    await bar.locator('.key', { hasText: label }).filter({ hasText: new RegExp(`^${label.replace(/[+^$]/g, '\\$&')}$`) }).tap();
    expected += bytes;
    await log.until(`the bytes of ${label}`, () => sent(log, 'pane-1') === expected);
  }
  check(true, 'each key sends its bytes to the pane');

  // Sticky modifiers apply to the next key, from the bar or typed, then let go.
  const ctrl = bar.locator('.key[data-action="sticky_ctrl"]');
  await ctrl.tap();
  check((await ctrl.getAttribute('aria-pressed')) === 'true', 'a sticky modifier shows that it is held');
  await page.locator('.pane .xterm-helper-textarea').focus();
  await page.keyboard.type('d');
  expected += '\x04';
  await log.until('Ctrl+ then a typed d', () => sent(log, 'pane-1') === expected);
  check((await ctrl.getAttribute('aria-pressed')) === 'false', 'the modifier is let go after one key');
  await bar.locator('.key[data-action="sticky_alt"]').tap();
  await bar.locator('.key[data-action="sticky_shift"]').tap();
  await bar.locator('.key[data-key="arrow_right"]').tap();
  expected += '\x1b[1;4C';
  await log.until('Alt+Shift+Right', () => sent(log, 'pane-1') === expected);
  check(true, 'sticky Alt and Shift modify an arrow key');

  // Zoom+ makes the text bigger; Menu opens the page's actions.
  const rowHeight = () => rows(page, 'pane-1').locator('div').first().evaluate((el) => el.getBoundingClientRect().height);
  const small = await rowHeight();
  await bar.locator('.key[data-action="zoom_in"]').tap();
  await bar.locator('.key[data-action="zoom_in"]').tap();
  await page.waitForFunction((h) => document.querySelector('.pane .xterm-rows > div').getBoundingClientRect().height > h, small);
  check(true, 'Zoom+ makes the terminal text bigger');
  await bar.locator('.key[data-action="open_mobile_menu"]').tap();
  await page.locator('.mobile-menu button', { hasText: 'New terminal' }).tap();
  await log.until('create_tab from the menu', () => posts(log).some((a) => a.action === 'create_tab'));
  check(true, 'the Menu key offers a new terminal');

  // An edited row set applies without a reload.
  current = view({ mobile_shortcuts: [[k('only', 'Only', 'key:q', { ctrl: true })], [k('other', 'Other', 'key:tab')]] });
  await page.locator('#key-bar .key', { hasText: 'Only' }).waitFor();
  check((await bar.locator('.key').count()) === 2, 'an edited row set replaces the bar', await bar.locator('.key').allTextContents());
  check(problems.length === 0, 'key bar: no page errors', problems);
  await context.close();

  // No bar on a desktop.
  const desk = await browser.newContext(DESKTOP);
  const d = await fakePage(desk, { workspace: () => ({ status: 200, body: oneTab('pane-1') }), socket: liveSocket, settings: () => ({ status: 200, body: view() }) });
  await open(d.page);
  await rows(d.page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  check(await d.page.locator('#key-bar').isHidden(), 'a desktop shows no key bar');
  await desk.close();
}

async function desktopShortcuts(browser) {
  const context = await browser.newContext(DESKTOP);
  context.setDefaultTimeout(GUARD_MS);
  const two = state([
    ['tab-1', 'one', { type: 'split', direction: 'vertical', children: [leaf('pane-1'), leaf('pane-3')] }, ['pane-1', 'pane-3'], 'pane-1'],
    ['tab-2', 'two', leaf('pane-2'), ['pane-2']],
  ], 'tab-1');
  const shortcuts = [
    { id: 'new', label: 'New tab', action: 'new_tab', shortcut: 'Ctrl + Shift + t' },
    { id: 'second', label: 'Second tab', action: 'tab_2', shortcut: 'Alt + 2' },
    { id: 'split', label: 'Split', action: 'vertical_split', shortcut: 'Ctrl + Shift + arrow_right' },
    { id: 'right', label: 'Right pane', action: 'select_right', shortcut: 'Ctrl + Alt + arrow_right' },
  ];
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: two }),
    socket: liveSocket,
    settings: () => ({ status: 200, body: view({ desktop_shortcuts: shortcuts }) }),
  });
  await open(page);
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  await page.locator('.pane[data-pane-id="pane-1"] .xterm-helper-textarea').focus();
  await page.keyboard.press('Control+Shift+KeyT');
  await log.until('create_tab', () => posts(log).some((a) => a.action === 'create_tab'));
  await page.keyboard.press('Alt+Digit2');
  await log.until('activate tab-2', () => posts(log).some((a) => a.action === 'activate_tab' && a.tab_id === 'tab-2'));
  await page.keyboard.press('Control+Shift+ArrowRight');
  await log.until('split_pane', () => posts(log).some((a) => a.action === 'split_pane' && a.direction === 'vertical' && a.pane_id === 'pane-1'));
  await page.keyboard.press('Control+Alt+ArrowRight');
  await log.until('focus on the right pane', () => posts(log).some((a) => a.action === 'activate_pane' && a.pane_id === 'pane-3'));
  check(true, 'bound shortcuts run their actions');
  // Keys without a binding reach the program: Ctrl+C, Ctrl+W, Alt+1, Ctrl+T.
  await page.locator('.pane[data-pane-id="pane-1"] .xterm-helper-textarea').focus();
  for (const key of ['Control+KeyC', 'Control+KeyW', 'Control+KeyT', 'Alt+Digit1']) await page.keyboard.press(key);
  await log.until('the unbound keys as input', () => sent(log, 'pane-1') === '\x03\x17\x14\x1b1');
  check(!sent(log, 'pane-1').includes('T'), 'a bound shortcut is not typed into the terminal', sent(log, 'pane-1'));
  check(problems.length === 0, 'shortcuts: no page errors', problems);
  await context.close();
}

async function switches(browser) {
  // Copy on mouse selection, on and off.
  for (const enabled of [true, false]) {
    const context = await browser.newContext(DESKTOP);
    context.setDefaultTimeout(GUARD_MS);
    await context.addInitScript(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => window.__copied.push(t), readText: async () => '' } });
    });
    const { page, problems } = await fakePage(context, {
      workspace: () => ({ status: 200, body: oneTab('pane-1') }),
      socket: (conn) => {
        liveSocket(conn);
        conn.ws.send(Buffer.from('\r\nselect-me-please\r\n'));
      },
      settings: () => ({ status: 200, body: view({ desktop_mouse_clipboard_enabled: enabled }) }),
    });
    await open(page);
    const line = rows(page, 'pane-1').locator('div', { hasText: 'select-me-please' }).first();
    await line.waitFor();
    // The switch is read before the selection is made.
    await page.waitForFunction(() => document.documentElement.dataset.settingsPanel !== undefined);
    const box = await line.boundingBox();
    await page.mouse.move(box.x + 1, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 200, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    if (enabled) {
      await page.waitForFunction(() => window.__copied.length > 0);
      const copied = await page.evaluate(() => window.__copied[0]);
      check(copied.startsWith('select-me'), 'a mouse selection is copied when the switch is on', copied);
    } else {
      // A second selection is copied only with the switch on: nothing arrives after a selection.
      const selected = await page.evaluate(() => getSelection().toString());
      const copied = await page.evaluate(() => window.__copied);
      check(copied.length === 0, 'a mouse selection is not copied when the switch is off', { copied, selected });
    }
    check(problems.length === 0, `clipboard switch ${enabled}: no page errors`, problems);
    await context.close();
  }

  // Phones: a swipe scrolls the history back, and a double tap reminds of the Zoom keys.
  for (const enabled of [true, false]) {
    const context = await browser.newContext(PHONE);
    context.setDefaultTimeout(GUARD_MS);
    const { page, problems } = await fakePage(context, {
      workspace: () => ({ status: 200, body: oneTab('pane-1') }),
      socket: (conn) => {
        liveSocket(conn);
        conn.ws.send(Buffer.from(`${Array.from({ length: 300 }, (_, i) => `line-${i + 1}`).join('\r\n')}\r\n`));
      },
      settings: () => ({ status: 200, body: view({ mobile_pixel_scroll_enabled: enabled, mobile_double_tap_reminder_enabled: enabled }) }),
    });
    await open(page);
    await rows(page, 'pane-1').filter({ hasText: 'line-300' }).waitFor();
    await page.locator('#key-bar .key').first().waitFor();
    const screen = await page.locator('.pane .xterm-screen').boundingBox();
    const cdp = await context.newCDPSession(page);
    const x = screen.x + screen.width / 2;
    const touch = (type, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
    const top = screen.y + 40;
    await touch('touchStart', top);
    for (let i = 1; i <= 10; i++) await touch('touchMove', top + i * 30);
    await touch('touchEnd');
    await rows(page, 'pane-1').filter({ hasNotText: 'line-300' }).waitFor();
    check(true, `a swipe down scrolls the history back (smooth scrolling ${enabled ? 'on' : 'off'})`);

    // Two taps in one go: the reminder shows only with its switch on.
    await page.evaluate(({ x, y }) => {
      const target = document.elementFromPoint(x, y);
      const t = () => new Touch({ identifier: 1, target, clientX: x, clientY: y });
      for (let i = 0; i < 2; i++) {
        target.dispatchEvent(new TouchEvent('touchstart', { bubbles: true, cancelable: true, touches: [t()], changedTouches: [t()] }));
        target.dispatchEvent(new TouchEvent('touchend', { bubbles: true, cancelable: true, touches: [], changedTouches: [t()] }));
      }
    }, { x, y: screen.y + screen.height / 2 });
    const notice = page.locator('#notice-bar:not([hidden])', { hasText: 'Zoom' });
    if (enabled) {
      await notice.waitFor();
      check(true, 'a double tap reminds of the Zoom keys when the switch is on');
    } else {
      check(!(await notice.isVisible()), 'no reminder when the switch is off');
    }
    check(problems.length === 0, `phone switches ${enabled}: no page errors`, problems);
    await context.close();
  }
}

async function reloadNotice(browser) {
  const context = await browser.newContext(DESKTOP);
  context.setDefaultTimeout(GUARD_MS);
  let polls = 0;
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-1') }),
    socket: liveSocket,
    // The first answer reports a change left from the page that had this client id before;
    // the third (a later poll) a real restart of the server.
    revision: () => {
      polls++;
      return { status: 200, body: { server_revision: 'rev', ...(polls === 1 || polls === 3 ? { reload_required: true } : {}) } };
    },
  });
  await open(page);
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  const revisionPolls = () => log.items.filter((e) => e.kind === 'http' && e.path === '/api/server-revision');
  await log.until('two polls', () => revisionPolls().length >= 2);
  const [first, second] = revisionPolls().map((e) => e.query);
  check(
    first.get('name') === SELECTOR && /^[0-9a-f]{32}$/.test(first.get('client_id') ?? '') && first.get('terminal_input_blocked') === '0',
    'the first poll names the instance and the client id and lifts an old lock',
    Object.fromEntries(first),
  );
  check(second.get('terminal_input_blocked') === '0', 'a change on the first answer is not this page\'s: its lock is lifted', Object.fromEntries(second));
  check(await page.locator('#reload-bar').isHidden(), 'no reload notice for the first answer');

  await page.locator('#reload-bar:not([hidden])').waitFor();
  check(/reload required/i.test(await page.locator('#reload-bar').textContent()), 'a later change shows "reload required"');
  await log.until('the input lock on the socket', (e) => e.kind === 'message' && json(e.data)?.type === 'input_lock' && json(e.data).blocked === true);
  await page.locator('.pane .xterm-helper-textarea').focus();
  await page.keyboard.type('typed-while-locked');
  await log.until('a poll that keeps the lock', () => revisionPolls().some((e) => e.query.get('terminal_input_blocked') === '1'));
  check(!sent(log, 'pane-1').includes('typed'), 'nothing typed while locked is sent', sent(log, 'pane-1'));
  check(problems.length === 0, 'reload: no page errors', problems);
  await context.close();
}

async function busyPane(browser) {
  // A busy pane asks before it closes.
  const context = await browser.newContext(DESKTOP);
  context.setDefaultTimeout(GUARD_MS);
  const { page, log, problems } = await fakePage(context, {
    workspace: () => ({ status: 200, body: oneTab('pane-1') }),
    socket: liveSocket,
    activity: () => ({ status: 200, body: { selector: SELECTOR, panes: [{ id: 'pane-1', busy: true, command: 'sleep', command_line: 'sleep 100' }] } }),
  });
  await open(page);
  await rows(page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  const dialogs = [];
  page.once('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.locator('.pane button[title="Close pane"]').click();
  await until('the question', async () => dialogs.length === 1);
  check(/sleep 100/.test(dialogs[0]), 'closing a busy pane asks first, naming its program', dialogs);
  page.once('dialog', (d) => d.accept());
  await page.locator('.tab-close').click();
  await log.until('close_tab', () => posts(log).some((a) => a.action === 'close_tab'));
  check(!posts(log).some((a) => a.action === 'close_pane'), 'a refused question closes nothing');
  check(problems.length === 0, 'busy pane: no page errors', problems);
  await context.close();
}

async function phoneStumbles(browser) {
  // Phones: the pane buttons stand above the first line; a tap on one splits; four tabs show
  // a hint of the hidden ones.
  const phone = await browser.newContext(PHONE);
  phone.setDefaultTimeout(GUARD_MS);
  const tabs = [1, 2, 3, 4].map((n) => [`tab-${n}`, `a-long-terminal-name-${n}`, leaf(`pane-${n}`), [`pane-${n}`]]);
  const p = await fakePage(phone, { workspace: () => ({ status: 200, body: state(tabs, 'tab-1') }), socket: liveSocket });
  await open(p.page);
  await rows(p.page, 'pane-1').filter({ hasText: 'pane-1$' }).waitFor();
  const tools = await p.page.locator('.pane .pane-tools').boundingBox();
  const screen = await p.page.locator('.pane .xterm-screen').boundingBox();
  check(tools.y + tools.height <= screen.y + 0.5, 'the pane buttons do not cover the first terminal line', { tools, screen });
  // A finger lands off the button's centre: 28 px below its top edge still hits it.
  const splitButton = await p.page.locator('.pane button[title="Split above and below"]').boundingBox();
  check(splitButton.height >= 32, 'the pane buttons are big enough for a finger', splitButton);
  await p.page.touchscreen.tap(splitButton.x + splitButton.width / 2, splitButton.y + 28);
  await p.log.until('split_pane', () => posts(p.log).some((a) => a.action === 'split_pane' && a.direction === 'horizontal'));
  check(true, 'a tap on "Split above and below" splits');
  const more = p.page.locator('#tab-more');
  await more.waitFor();
  // The strip recounts in the frame after its width changes (the hint itself takes room).
  const countHidden = () => {
    const strip = document.getElementById('tab-strip').getBoundingClientRect();
    const hidden = [...document.querySelectorAll('.tab')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.right > strip.right + 1 || r.left < strip.left - 1;
    }).length;
    const hint = document.getElementById('tab-more').textContent;
    return { hint, hidden, agreed: hidden > 0 && hint === `+${hidden}` };
  };
  await p.page.waitForFunction(`(${countHidden})().agreed`).catch(() => {});
  const { hint, hidden, agreed } = await p.page.evaluate(countHidden);
  check(agreed, 'the tab strip counts the tabs it hides', { hint, hidden });
  await more.tap();
  await p.page.locator('.tab-list button', { hasText: 'a-long-terminal-name-4' }).tap();
  await p.log.until('activate tab-4', () => posts(p.log).some((a) => a.action === 'activate_tab' && a.tab_id === 'tab-4'));
  check(true, 'the hint lists every tab and opens one');
  check(p.problems.length === 0, 'phone stumbles: no page errors', p.problems);
  await phone.close();
}

// Phones: a control that shows only once a late settings answer is in (the Settings button)
// narrows the tab strip after its first count; the active tab stays in the strip, and the
// hint counts exactly the tabs not fully shown.
async function narrowedTabStrip(browser) {
  const phone = await browser.newContext(PHONE);
  phone.setDefaultTimeout(GUARD_MS);
  let answer;
  const late = new Promise((r) => (answer = r));
  const tabs = [1, 2].map((n) => [`tab-${n}`, `Shell ${n}`, leaf(`pane-${n}`), [`pane-${n}`]]);
  const p = await fakePage(phone, {
    workspace: () => ({ status: 200, body: state(tabs, 'tab-2') }),
    socket: liveSocket,
    settings: () => late,
    settingsPanel: 'export function mountSettingsPanel() {}',
  });
  await open(p.page);
  await rows(p.page, 'pane-2').filter({ hasText: 'pane-2$' }).waitFor();
  check(await p.page.locator('#settings-button').isHidden(), 'the tabs show before the settings answer');
  answer({ status: 200, body: view() });
  await p.page.locator('#settings-button').waitFor();
  // The strip as it shows: whether the active tab is whole, the hint and the tabs cut or out.
  const shown = () => {
    const strip = document.getElementById('tab-strip').getBoundingClientRect();
    const more = document.getElementById('tab-more');
    const tabs = [...document.querySelectorAll('.tab')].map((el) => ({ el, r: el.getBoundingClientRect() }));
    const whole = ({ r }) => r.left >= strip.left - 1 && r.right <= strip.right + 1;
    const hidden = tabs.filter((t) => !whole(t)).length;
    const hint = more.hidden ? '' : more.textContent;
    const active = tabs.find((t) => t.el.classList.contains('active'));
    return {
      activeWhole: whole(active) && whole({ r: active.el.querySelector('.tab-close').getBoundingClientRect() }),
      hint,
      hidden,
      strip: [strip.left, strip.right],
      tabs: tabs.map(({ r }) => [r.left, r.right]),
      settled: hint === (hidden ? `+${hidden}` : ''),
    };
  };
  // Once it has settled; a strip that never does is reported below.
  await p.page.waitForFunction(`(() => { const g = (${shown})(); return g.activeWhole && g.settled; })()`, null, { polling: 'raf' }).catch(() => {});
  const g = await p.page.evaluate(shown);
  check(g.activeWhole, 'the active tab stays whole in a strip that narrowed', g);
  check(g.settled && g.hidden === 1, 'the hint counts the tabs not fully shown', g);
  check(p.problems.length === 0, 'narrowed tab strip: no page errors', p.problems);
  await phone.close();
}

const server = spawn(webshellBin, [], { stdio: ['ignore', 'inherit', 'inherit'], env: { PATH: '/usr/bin:/bin' } });
let serverExited = false;
server.on('exit', () => (serverExited = true));
let browser;
try {
  await until('vaxo-webshell', () => httpOK(BASE), { guardMs: GUARD_MS, gone: () => serverExited });
  browser = await launchChromium([], GUARD_MS);
  // QX_TEST_CASES (names, comma-separated) runs only those cases.
  const only = process.env.QX_TEST_CASES?.split(',').filter(Boolean);
  for (const run of [keyBar, desktopShortcuts, switches, reloadNotice, busyPane, phoneStumbles, narrowedTabStrip].filter((f) => !only?.length || only.includes(f.name))) {
    try {
      await run(browser);
    } catch (e) {
      console.error(e);
      check(false, `${run.name} ran to its end`);
    }
  }
} catch (e) {
  failed(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (!serverExited) {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await gone;
  }
}
finish('terminal controls');
