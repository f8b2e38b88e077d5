// The build view: the log box, the create stream, what became of a build whose stream
// broke, and following a stored build.
import { postJSON, quenlixFetch, readError, readJSONSafe } from '../kit/api.js';
import { $, el, num, str, t } from '../kit/dom.js';
import { noteOverlayOpened, showToast } from '../kit/overlays.js';
import { redrawAll } from '../list/cards.js';
import { fetchList, localBuild, setLocalBuild } from '../list/store.js';
import { clearNotice, notice } from './form.js';
import { N, POLL_MS, RESULT_MARK, W } from './state.js';
import { closeModal, isOpen, render, renderProgress, showDialog } from './wizard.js';

// ---------------------------------------------------------------- build log

// The log box: text in blocks of about BLOCK characters that end at a line end, so an
// appended chunk lays out only the last block, however long the log grows.
var BLOCK = 32768;
export var logView = (function () {
  var blocks = [];
  var shown = '';
  var pending = '';
  var frame = 0;

  function newBlock() {
    var node = el('div', 'log-block');
    var text = document.createTextNode('');
    node.appendChild(text);
    N.log.appendChild(node);
    var block = { node: node, text: text, len: 0 };
    blocks.push(block);
    return block;
  }

  function put(data) {
    var cur = blocks.length && !blocks[blocks.length - 1].closed ? blocks[blocks.length - 1] : newBlock();
    var rest = data;
    while (rest.length) {
      var room = BLOCK - cur.len;
      if (rest.length <= room) {
        cur.text.appendData(rest);
        cur.len += rest.length;
        return;
      }
      var cut = rest.indexOf('\n', Math.max(0, room - 1));
      if (cut < 0) {
        cur.text.appendData(rest);
        cur.len += rest.length;
        return;
      }
      cur.text.appendData(rest.slice(0, cut + 1));
      cur.len += cut + 1;
      cur.closed = true;
      rest = rest.slice(cut + 1);
      if (rest.length) cur = newBlock();
    }
  }

  // Appends what arrived since the last frame and keeps the box scrolled to its end.
  function flush() {
    frame = 0;
    if (!pending) return;
    var data = pending;
    pending = '';
    put(data);
    N.log.scrollTop = N.log.scrollHeight;
  }

  function schedule() {
    if (!frame) frame = window.requestAnimationFrame(flush);
  }

  return {
    text: function () {
      return shown;
    },
    append: function (data) {
      if (!data) return;
      shown += data;
      pending += data;
      schedule();
    },
    reset: function (data) {
      if (frame) window.cancelAnimationFrame(frame);
      frame = 0;
      pending = '';
      blocks = [];
      shown = '';
      N.log.replaceChildren();
      this.append(data);
    },
    // Shows target, appending when what is shown is its beginning.
    show: function (target) {
      if (target === shown) return;
      if (target.length > shown.length && target.slice(0, shown.length) === shown) {
        this.append(target.slice(shown.length));
      } else if (target.length < shown.length && shown.slice(0, target.length) === target && !pending) {
        this.truncate(target.length);
      } else {
        this.reset(target);
      }
    },
    truncate: function (length) {
      flush();
      var extra = shown.length - length;
      while (extra > 0 && blocks.length) {
        var last = blocks[blocks.length - 1];
        if (last.len <= extra) {
          extra -= last.len;
          last.node.remove();
          blocks.pop();
        } else {
          last.text.deleteData(last.len - extra, extra);
          last.len -= extra;
          last.closed = false;
          extra = 0;
        }
      }
      if (blocks.length) blocks[blocks.length - 1].closed = false;
      shown = shown.slice(0, length);
    },
  };
})();

// The log up to the result line, without trailing white space. A relayed stream may carry an
// earlier result line too (the core's, before the service's own): no result line is shown.
// A refused stream answers one failing result line (a name in use); other refusals are text.
function refusalText(body) {
  var at = body.lastIndexOf(RESULT_MARK);
  if (at < 0) return body.trim();
  try {
    var parsed = JSON.parse(body.slice(at + RESULT_MARK.length).trim());
    if (parsed && typeof parsed === 'object' && parsed.error) return str(parsed.error).trim();
  } catch (err) {
    // not a marker after all: show what came
  }
  return body.trim();
}

function visibleLog(text) {
  var at = text.lastIndexOf(RESULT_MARK);
  var head = at >= 0 ? text.slice(0, at) : text;
  if (head.indexOf(RESULT_MARK) >= 0) {
    head = head
      .split('\n')
      .filter(function (line) {
        return line.indexOf(RESULT_MARK) !== 0;
      })
      .join('\n');
  }
  return head.replace(/\s+$/, '');
}

// ---------------------------------------------------------------- the create stream

function localSession(payload, label, source) {
  var session = {};
  if (source) {
    Object.keys(source).forEach(function (key) {
      session[key] = source[key];
    });
  }
  Object.keys(payload).forEach(function (key) {
    if (key !== 'password') session[key] = payload[key];
  });
  session.name = payload.name;
  session.status = 'building';
  session.build_progress = 0;
  session.build_hint = label;
  session.build_mode = source ? 'clone' : 'new';
  session.build_source = source ? str(source.name) : '';
  session.build_active = true;
  session.active = true;
  session.owner_is_current_app = true;
  session.auto_start = payload.auto_start === true;
  ['cpu_usage_usec', 'memory_bytes', 'io_read_bytes', 'io_write_bytes', 'uptime_sec', 'pid'].forEach(function (key) {
    delete session[key];
  });
  session.log = '';
  session.error = '';
  return session;
}

// The bar and hint from one chunk of progress text.
function progressFrom(chunk) {
  var m = /STEP\s+(\d)\/4/i.exec(chunk);
  if (m && Number(m[1]) > 0) {
    W.percent = Math.min(100, Number(m[1]) * 25);
    W.hint = 'Step ' + m[1] + ' of 4';
  } else if (chunk.indexOf('Bundle created') >= 0) {
    W.percent = 100;
    W.hint = 'Complete';
  } else if (W.percent === 0) {
    W.percent = 10;
    W.hint = 'Building...';
  }
  if (W.session) {
    W.session.build_progress = W.percent;
    W.session.build_hint = W.hint;
  }
}

var progressFrame = 0;
function scheduleProgress() {
  if (!progressFrame) {
    progressFrame = window.requestAnimationFrame(function () {
      progressFrame = 0;
      renderProgress();
    });
  }
}

// The stream is read with the methods of the stream itself, taken before any other script
// could patch them: a debugging tool that wraps fetch and the reader of a reply (the debug
// console's network panel does, and throws at the stream's end) cannot break the read.
var streamGetReader = ReadableStream.prototype.getReader;
var streamRead = ReadableStreamDefaultReader.prototype.read;

export async function submit(payload, label, source) {
  W.fromForm = true;
  W.outcome = 'building';
  W.error = '';
  W.buffer = '';
  W.percent = 0;
  W.hint = label;
  W.step = 5;
  clearNotice();
  logView.reset('');
  var session = localSession(payload, label, source);
  W.session = session;
  W.followed = session.name;
  stopPolling();
  setLocalBuild(session);
  W.busy = true;
  render();
  noteOverlayOpened('create', { step: 5, flow: W.flow });

  var streamError = '';
  var refused = false;
  var result = null;
  try {
    var response = await postJSON('/api/create-stream', payload);
    if (!response.ok) {
      refused = true;
      throw new Error(refusalText(str(await readError(response))) || 'Create failed');
    }
    var stream = response.body;
    if (!(stream instanceof ReadableStream)) throw new Error('Create failed');
    var reader = streamGetReader.call(stream);
    var decoder = new TextDecoder('utf-8');
    var carry = '';
    for (;;) {
      var part = await streamRead.call(reader);
      var chunk = part.done || !part.value ? decoder.decode() : decoder.decode(part.value, { stream: true });
      chunk = carry + chunk;
      carry = '';
      // A backslash at the end may begin "\r" in the next chunk.
      if (!part.done && chunk.charAt(chunk.length - 1) === '\\') {
        carry = '\\';
        chunk = chunk.slice(0, -1);
      }
      if (chunk) {
        chunk = chunk.split('\\r').join('\n');
        W.buffer += chunk;
        session.log = W.buffer;
        if (W.followed === session.name && W.step === 5) logView.append(chunk);
        progressFrom(chunk);
        scheduleProgress();
      }
      if (part.done) break;
    }
    var at = W.buffer.lastIndexOf(RESULT_MARK);
    if (at < 0) throw new Error('Missing build result');
    var parsed = null;
    try {
      parsed = JSON.parse(W.buffer.slice(at + RESULT_MARK.length).trim());
    } catch (err) {
      throw new Error('');
    }
    result = parsed && typeof parsed === 'object' ? parsed : {};
    if (result.ok !== true) throw new Error(str(result.error));
  } catch (err) {
    streamError = str(err && err.message);
    result = null;
  }
  // A session that the server reports failed later may carry no error text of its own.
  W.streamError = streamError;

  if (W.followed === session.name) logView.show(visibleLog(W.buffer));
  if (result) {
    W.busy = false;
    succeed(session.name);
  } else if (refused) {
    // Nothing was built for this request: no session to follow or delete.
    W.busy = false;
    setLocalBuild(null);
    if (W.followed === session.name) {
      W.session = null;
      fail(streamError || 'Create failed', '');
    } else {
      showToast(streamError || 'Create failed');
    }
  } else {
    var fate = await whatBecame(session.name);
    W.busy = false;
    if (fate.result === 'building') {
      render();
    } else if (fate.result === 'success') {
      succeed(session.name);
    } else {
      var error = fate.error || streamError || 'Create failed';
      session.status = 'failed';
      session.build_active = false;
      session.active = false;
      session.error = error;
      session.build_hint = 'Build failed';
      session.build_progress = 100;
      setLocalBuild(session);
      // The view may follow another build by now; this one stays a failed row of the list.
      if (W.followed === session.name) {
        W.session = session;
        fail(error, visibleLog(W.buffer));
      }
      // The rows fetched while it ran still say "building".
      fetchList({ silent: true });
    }
  }
  redrawAll();
}

function succeed(name) {
  if (W.followed !== name) return;
  W.percent = 100;
  W.hint = 'Complete';
  W.outcome = 'success';
  W.step = 5;
  stopPolling();
  setLocalBuild(null);
  fetchList({ silent: true });
  render();
}

function fail(error, log) {
  W.outcome = 'failed';
  W.percent = 100;
  W.hint = 'Build failed';
  W.error = error;
  // The list's row keeps the error for "View log".
  var local = localBuild();
  if (local && local.name === W.followed) local.error = error;
  if (W.session && W.session.name === W.followed) W.session.error = error;
  W.step = 5;
  logView.show(log || t(error));
  render();
  notice(error);
}

// What became of a build whose stream broke or failed: {result: building|success|failed, error}.
async function whatBecame(name) {
  var response;
  try {
    response = await quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
  } catch (err) {
    return { result: 'failed' };
  }
  if (response.status !== 404) {
    if (!response.ok) return { result: 'failed' };
    var session = await readJSONSafe(response);
    if (!session || typeof session !== 'object') return { result: 'failed' };
    adoptSession(session);
    if (session.status === 'building' && session.active !== false) {
      startPolling(name);
      return { result: 'building' };
    }
    if (session.status === 'failed') return { result: 'failed', error: str(session.error).trim() };
  }
  var rows = await fetchList({ silent: true });
  var row = (rows || []).find(function (r) {
    return r && r.name === name;
  });
  if (row && row.status !== 'building' && row.status !== 'failed') return { result: 'success' };
  return { result: 'failed' };
}

// A session from the server replaces the local one and redraws the build view.
function adoptSession(session) {
  var local = {};
  Object.keys(session).forEach(function (key) {
    local[key] = session[key];
  });
  local.build_active = session.active !== false;
  W.session = local;
  W.flow = session.build_mode === 'clone' ? 'clone' : 'new';
  W.source = str(session.build_source);
  if (session.status === 'failed') W.outcome = 'failed';
  else if (session.status === 'building') W.outcome = 'building';
  W.percent = num(session.build_progress);
  W.hint = str(session.build_hint);
  if (!W.hint && session.status === 'failed') W.hint = 'Build failed';
  var local0 = localBuild();
  if (local0 && local0.name === local.name) setLocalBuild(local);
  if (W.followed === local.name && W.step === 5) {
    logView.show(visibleLog(str(session.log)));
    render();
  }
}

// ---------------------------------------------------------------- stored builds

export function stopPolling() {
  W.pollToken++;
  if (W.pollTimer) window.clearTimeout(W.pollTimer);
  W.pollTimer = 0;
}

function startPolling(name) {
  stopPolling();
  var token = W.pollToken;
  W.followed = name;
  function tick() {
    W.pollTimer = window.setTimeout(poll, POLL_MS);
  }
  async function poll() {
    if (token !== W.pollToken) return;
    if (W.busy || !isOpen() || W.followed !== name) {
      tick();
      return;
    }
    var response;
    try {
      response = await quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
    } catch (err) {
      stopPolling();
      return;
    }
    if (token !== W.pollToken) return;
    if (response.status === 404) {
      stopPolling();
      var rows = await fetchList({ silent: true });
      var row = (rows || []).find(function (r) {
        return r && r.name === name;
      });
      if (row && row.status !== 'building' && row.status !== 'failed' && W.followed === name) succeed(name);
      return;
    }
    if (!response.ok) {
      stopPolling();
      return;
    }
    var session = await readJSONSafe(response);
    if (token !== W.pollToken) return;
    if (!session || typeof session !== 'object') {
      stopPolling();
      return;
    }
    adoptSession(session);
    if (session.status === 'building' && session.active !== false) {
      tick();
    } else {
      stopPolling();
      if (session.status === 'failed') {
        fail(str(session.error).trim() || W.streamError || 'Create failed', visibleLog(str(session.log)));
        fetchList({ silent: true });
      }
    }
  }
  tick();
}

export async function openBuildProgress(name) {
  stopPolling();
  var local = localBuild();
  var session = local && local.name === name ? local : null;
  if (!session) {
    try {
      var response = await quenlixFetch('/api/build/log?name=' + encodeURIComponent(name));
      if (!response.ok) {
        showToast(str(await readError(response)).trim() || 'Build session not found');
        return;
      }
      session = await readJSONSafe(response);
    } catch (err) {
      session = null;
    }
    if (!session || typeof session !== 'object') {
      showToast('Build session not found');
      return;
    }
  }
  W.followed = name;
  W.step = 5;
  W.fromForm = false;
  W.streamError = '';
  W.session = session;
  W.flow = session.build_mode === 'clone' ? 'clone' : 'new';
  W.source = str(session.build_source);
  W.outcome = session.status === 'failed' ? 'failed' : 'building';
  W.percent = num(session.build_progress);
  W.hint = str(session.build_hint);
  W.error = str(session.error);
  clearNotice();
  // The build this page is streaming goes on appending raw chunks.
  logView.reset(session === local && W.busy ? W.buffer : visibleLog(str(session.log)));
  render();
  showDialog();
  if (W.outcome === 'failed' && W.error) notice(W.error);
  var active = session.active !== false && session.build_active !== false;
  if (session.status === 'building' && active && session !== local) startPolling(name);
}

// After the list or the build view deleted a build.
export function buildDeleted(name) {
  if (W.session && W.session.name === name) {
    stopPolling();
    W.session = null;
    if (isOpen() && W.step === 5) {
      W.outcome = 'idle';
      closeModal();
    }
  }
}
