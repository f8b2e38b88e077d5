// The hidden debug console: vConsole, created hidden, revealed by five quick
// clicks on the page title or the instance heading; a tap on the browser
// console keeps the last entries for "Copy Logs".
(function () {
  'use strict';
  var MAX_ENTRIES = 1000;
  var REVEAL_CLICKS = 5;
  var REVEAL_WINDOW_MS = 1600;
  var KINDS = ['log', 'info', 'debug', 'warn', 'error'];

  var state = window.__quenlixHomeVConsoleState__;
  if (!state) {
    state = {
      t: function (s) { return s; },
      showToast: function () {},
      vconsole: null,
      buffer: [],
      tapped: false,
      gestureBound: false,
      switchShown: false,
      clicks: 0,
      firstClickAt: 0,
    };
    window.__quenlixHomeVConsoleState__ = state;
  }

  function tapConsole() {
    if (state.tapped || !window.console) return;
    state.tapped = true;
    KINDS.forEach(function (kind) {
      var original = window.console[kind];
      if (typeof original !== 'function') return;
      window.console[kind] = function () {
        var args = Array.prototype.slice.call(arguments);
        state.buffer.push({ time: new Date(), kind: kind, args: args });
        if (state.buffer.length > MAX_ENTRIES) state.buffer.splice(0, state.buffer.length - MAX_ENTRIES);
        return original.apply(this, arguments);
      };
    });
    var originalClear = window.console.clear;
    window.console.clear = function () {
      state.buffer.length = 0;
      if (typeof originalClear === 'function') return originalClear.apply(this, arguments);
    };
  }

  function formatValue(value) {
    if (typeof value === 'string') return value;
    if (typeof value === 'bigint') return value.toString();
    if (value instanceof Error) return value.name + ': ' + value.message + '\n' + (value.stack || '');
    if (typeof Element !== 'undefined' && value instanceof Element) return value.outerHTML;
    if (value === undefined) return 'undefined';
    if (typeof value === 'function') return String(value);
    var seen = [];
    try {
      var json = JSON.stringify(value, function (key, v) {
        if (typeof v === 'bigint') return v.toString();
        if (typeof Element !== 'undefined' && v instanceof Element) return v.outerHTML;
        if (v && typeof v === 'object') {
          if (seen.indexOf(v) >= 0) return '[Circular]';
          seen.push(v);
        }
        return v;
      }, 2);
      return json === undefined ? String(value) : json;
    } catch (err) {
      return String(value);
    }
  }

  function logText() {
    return state.buffer
      .map(function (entry) {
        return '[' + entry.time.toISOString() + '] [' + entry.kind + '] ' + entry.args.map(formatValue).join(' ');
      })
      .join('\n');
  }

  function copyWithCommand(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (err) {
      ok = false;
    }
    document.body.removeChild(area);
    return ok;
  }

  function copyLogs() {
    var text = logText();
    var done = function (ok) {
      state.showToast(state.t(ok ? 'Copied' : 'Copy failed'));
      return ok;
    };
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      return navigator.clipboard.writeText(text).then(
        function () { return done(true); },
        function () { return done(copyWithCommand(text)); }
      );
    }
    return Promise.resolve(done(copyWithCommand(text)));
  }

  // The network panel wraps fetch and XMLHttpRequest, and its wrapper breaks streamed replies:
  // it is there only while the console is revealed.
  function setNetworkPanel(on) {
    var vc = state.vconsole;
    var VConsole = window.VConsole;
    if (!vc || !VConsole || typeof VConsole.VConsoleNetworkPlugin !== 'function') return;
    var present = !!(vc.pluginList && vc.pluginList.network);
    if (on && !present) {
      var plugin = new VConsole.VConsoleNetworkPlugin('network', 'Network');
      vc.addPlugin(plugin);
      // The panel's request model is made once; a second reveal has to wrap the requests again.
      if (state.networkRemoved && plugin.model) {
        if (typeof plugin.model.mockXHR === 'function') plugin.model.mockXHR();
        if (typeof plugin.model.mockFetch === 'function') plugin.model.mockFetch();
      }
    } else if (!on && present) {
      vc.removePlugin('network');
      state.networkRemoved = true;
    }
  }

  function setSwitchShown(shown) {
    var vc = state.vconsole;
    if (!vc) return;
    state.switchShown = shown;
    try {
      setNetworkPanel(shown);
    } catch (err) {
      // The console is a debugging aid; the page runs without its network panel.
    }
    // The stylesheet keeps the switch hidden until this class is set.
    document.documentElement.classList.toggle('vconsole-revealed', shown);
    if (shown) {
      vc.showSwitch();
    } else {
      vc.hide();
      vc.hideSwitch();
    }
  }

  function onRevealClick() {
    var now = Date.now();
    if (!state.clicks || now - state.firstClickAt > REVEAL_WINDOW_MS) {
      state.clicks = 0;
      state.firstClickAt = now;
    }
    state.clicks++;
    if (state.clicks >= REVEAL_CLICKS) {
      state.clicks = 0;
      setSwitchShown(!state.switchShown);
    }
  }

  function bindGesture() {
    if (state.gestureBound) return;
    var targets = [document.getElementById('page-title'), document.getElementById('instances-heading')];
    var bound = false;
    targets.forEach(function (target) {
      if (!target) return;
      target.addEventListener('click', onRevealClick);
      bound = true;
    });
    state.gestureBound = bound;
  }

  function createConsole() {
    if (state.vconsole || typeof window.VConsole !== 'function') return;
    var VConsole = window.VConsole;
    var vc = new VConsole({
      defaultPlugins: ['element', 'storage'],
      theme: document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark',
      onReady: function () {
        window.setTimeout(function () {
          if (state.vconsole && !state.switchShown) state.vconsole.hideSwitch();
        }, 0);
      },
    });
    state.vconsole = vc;
    if (typeof VConsole.VConsolePlugin === 'function') {
      var plugin = new VConsole.VConsolePlugin('quenlix_copy', state.t('Copy'));
      plugin.on('renderTab', function (callback) {
        callback('<div></div>');
      });
      plugin.on('addTool', function (callback) {
        callback([{ name: state.t('Copy Logs'), global: false, onClick: function () { copyLogs(); } }]);
      });
      vc.addPlugin(plugin);
    }
  }

  function init(options) {
    var opts = options || {};
    if (typeof opts.t === 'function') state.t = opts.t;
    if (typeof opts.showToast === 'function') state.showToast = opts.showToast;
    if (!state.vconsole) {
      try {
        createConsole();
      } catch (err) {
        // The console is a debugging aid; the page runs without it.
      }
      tapConsole();
    }
    bindGesture();
  }

  window.quenlixHomeVConsole = { init: init, copyLogs: copyLogs };
})();
