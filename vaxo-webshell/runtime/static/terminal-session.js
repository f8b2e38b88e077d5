// One terminal view bound to one pane of the workspace over one WebSocket on "/ws".
// Output arrives as binary messages and is written to xterm.js as bytes: its UTF-8 decoder
// keeps a character that was split across two messages whole. Control objects arrive as
// text messages; input leaves as binary messages, and replies that the terminal itself
// generates (status and cursor reports) leave as "input" messages marked "generated".
import { Terminal } from './vendor/xterm.js';
import { FitAddon } from './vendor/addon-fit.js';

// The server drops a connection that has been silent for 30 s.
const PING_INTERVAL_MS = 10_000;
const RETRY_LIMIT = 6;
const RETRY_BASE_MS = 300;
const RETRY_MAX_MS = 5_000;

const encoder = new TextEncoder();

// Queries whose answer xterm.js writes back as input: device attributes, device status and
// cursor position reports, mode reports.
const REPLYING_QUERIES = [
  { final: 'c' },
  { prefix: '>', final: 'c' },
  { final: 'n' },
  { prefix: '?', final: 'n' },
  { intermediates: '$', final: 'p' },
  { prefix: '?', intermediates: '$', final: 'p' },
];

export class TerminalSession {
  // options: { selector, paneId, clientId, terminalOptions, onExit(message), onFocus(),
  //            onStatus(text), inputFilter(text) -> text (typed input only), inputLocked }
  constructor(options) {
    this.selector = options.selector;
    this.paneId = options.paneId;
    this.clientId = options.clientId;
    this.onExit = options.onExit ?? (() => {});
    this.onFocus = options.onFocus ?? (() => {});
    this.onStatus = options.onStatus ?? (() => {});
    this.inputFilter = options.inputFilter ?? ((text) => text);
    this.inputLocked = options.inputLocked === true;
    this.ws = null;
    this.pingTimer = 0;
    this.retryTimer = 0;
    this.retries = 0;
    this.disposed = false;
    this.ended = false; // the pane said its last word; no automatic reconnect
    this.live = false; // the current connection has begun its history
    this.replaying = false;
    this.allowGeneratedInput = false;
    this.pendingReplies = 0;

    this.element = document.createElement('div');
    this.element.className = 'terminal-host';
    this.term = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
      scrollback: 5000,
      theme: { background: '#101318', foreground: '#d8dee9' },
      ...options.terminalOptions,
      disableStdin: this.inputLocked,
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);

    for (const id of REPLYING_QUERIES) {
      this.term.parser.registerCsiHandler(id, () => this.#expectReply());
    }
    this.term.onData((data) => this.#onData(data));
    this.term.onBinary((data) => {
      if (this.inputLocked) return;
      const bytes = new Uint8Array(data.length);
      for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
      this.#sendBytes(bytes);
    });
    this.term.onResize(({ cols, rows }) => this.#sendJSON({ type: 'resize', cols, rows }));
  }

  // Places the terminal into its host element (once) and connects.
  open(container) {
    container.append(this.element);
    this.term.open(this.element);
    this.term.textarea?.addEventListener('focus', () => this.onFocus());
    this.resizeObserver = new ResizeObserver(() => this.#scheduleFit());
    this.resizeObserver.observe(this.element);
    this.#fitNow();
    this.connect();
  }

  connect() {
    if (this.disposed) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
    clearInterval(this.pingTimer);
    this.pingTimer = 0;
    if (this.ws) {
      // An ended attach whose socket is still closing: this one replaces it.
      const old = this.ws;
      this.ws = null;
      old.close();
    }
    this.live = false;
    this.ended = false;
    this.exitMessage = null;
    this.#fitNow();
    const query = new URLSearchParams({
      name: this.selector,
      pane: this.paneId,
      cols: String(this.term.cols),
      rows: String(this.term.rows),
      client_id: this.clientId,
    });
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws?${query}`);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.onStatus('connecting');
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.pingTimer = setInterval(() => this.#sendJSON({ type: 'ping' }), PING_INTERVAL_MS);
      this.#sendJSON({ type: 'resize', cols: this.term.cols, rows: this.term.rows });
      if (this.inputLocked) this.#sendJSON({ type: 'input_lock', blocked: true });
    };
    ws.onmessage = (event) => {
      if (ws !== this.ws) return;
      if (typeof event.data === 'string') this.#onText(event.data);
      else this.term.write(new Uint8Array(event.data));
    };
    ws.onclose = () => {
      if (ws !== this.ws) return;
      clearInterval(this.pingTimer);
      this.pingTimer = 0;
      this.ws = null;
      if (this.disposed) return;
      // A live terminal whose connection dropped without a word (the server restarted, a
      // network change) comes back on its own, within the same retry budget.
      const dropped = this.live && !this.ended && this.retries < RETRY_LIMIT;
      this.live = false;
      if (this.retryWanted || dropped) {
        this.retryWanted = false;
        this.onStatus('reconnecting');
        this.#scheduleRetry();
      } else if (!this.ended) {
        this.onStatus('disconnected');
      }
    };
  }

  // A new attempt asked for by the user: the retry budget starts over.
  reconnect() {
    this.retries = 0;
    this.connect();
  }

  focus() {
    this.term.focus();
  }

  // Input from outside the keyboard (the phone key bar): sent as typed, unless locked.
  sendInput(text) {
    if (this.inputLocked || !text) return;
    this.#sendBytes(encoder.encode(text));
  }

  // The server holds this client's input back (a reload is required): the terminal takes no
  // input and the connection says so too, so nothing typed meanwhile reaches the shell.
  setInputLocked(locked) {
    this.inputLocked = locked === true;
    this.term.options.disableStdin = this.inputLocked;
    this.#sendJSON({ type: 'input_lock', blocked: this.inputLocked });
  }

  get applicationCursor() {
    return this.term.modes.applicationCursorKeysMode === true;
  }

  setOptions(options) {
    for (const [key, value] of Object.entries(options)) this.term.options[key] = value;
    this.#fitNow();
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.retryTimer);
    clearInterval(this.pingTimer);
    cancelAnimationFrame(this.fitFrame);
    this.resizeObserver?.disconnect();
    if (this.ws) {
      this.#sendJSON({ type: 'detach' });
      this.ws.close();
      this.ws = null;
    }
    this.term.dispose();
    this.element.remove();
  }

  #onText(text) {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      // not a control object: a plain error text of the server
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
      this.term.write(text);
      this.ended = true;
      this.onExit({ message: text.replace(/\[webshell error\]/, '').trim(), fatal: true });
      return;
    }
    switch (msg.type) {
      case 'history-replay-start':
        this.term.reset();
        this.replaying = true;
        this.allowGeneratedInput = msg.allow_generated_input === true;
        this.retries = 0;
        this.live = true;
        this.onStatus('live');
        break;
      case 'history-replay-complete':
        // Replies to queries inside the history come while it is parsed; the callback
        // runs once everything written so far has been.
        this.term.write('', () => {
          this.replaying = false;
        });
        break;
      case 'process-exit':
        this.#onProcessExit(msg);
        break;
      default:
        break;
    }
  }

  #onProcessExit(msg) {
    const message = typeof msg.message === 'string' ? msg.message : '';
    if (msg.retryable === true && this.retries < RETRY_LIMIT) {
      this.retryWanted = true;
      this.onStatus('reconnecting');
      return;
    }
    this.ended = true;
    const code = Number.isInteger(msg.exit_code) ? msg.exit_code : -1;
    const line = code >= 0 ? `[process exited with code ${code}]` : `[${message || 'terminal ended'}]`;
    this.term.write(`\r\n${line}\r\n`);
    this.onExit({ message, code, retryable: msg.retryable });
  }

  #scheduleRetry() {
    const delay = Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** this.retries);
    this.retries++;
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  #expectReply() {
    this.pendingReplies++;
    // A query that produced no reply must not mark later input as generated.
    queueMicrotask(() => {
      this.pendingReplies = 0;
    });
    return false; // xterm.js still answers the query itself
  }

  #onData(data) {
    if (this.pendingReplies > 0) {
      this.pendingReplies--;
      if (this.replaying && !this.allowGeneratedInput) return;
      this.#sendJSON({ type: 'input', data, generated: true });
      return;
    }
    if (this.inputLocked) return;
    this.#sendBytes(encoder.encode(this.inputFilter(data)));
  }

  #sendBytes(bytes) {
    if (bytes.length && this.ws?.readyState === WebSocket.OPEN) this.ws.send(bytes);
  }

  #sendJSON(value) {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(value));
  }

  #scheduleFit() {
    if (this.fitFrame) return;
    this.fitFrame = requestAnimationFrame(() => {
      this.fitFrame = 0;
      this.#fitNow();
    });
  }

  #fitNow() {
    if (this.disposed || !this.element.isConnected) return;
    if (this.element.clientWidth === 0 || this.element.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // not laid out yet
    }
  }
}
