// The admin page: shell (API access, notices, confirmations, overlays and the
// back button on phones, theme, custom controls) and the instance list.
// Every value from the server or the user goes into the page as text.
(function () {
  'use strict';

  var i18n = window.quenlixI18n;
  var t = i18n.t;
  var tf = i18n.tf;
  var html = document.documentElement;
  var body = document.body;

  // ---------------------------------------------------------------- helpers

  var dom = window.quenlixDom;
  var $ = dom.$;
  var str = dom.str;
  var num = dom.num;
  var el = dom.el;
  var syncToggleLabel = dom.syncToggleLabel;

  function icon(name) {
    var node = el('span', 'icon icon-' + name);
    node.setAttribute('aria-hidden', 'true');
    return node;
  }

  function button(className, label, iconName) {
    var b = el('button', 'btn ' + (className || ''));
    b.type = 'button';
    if (iconName) b.appendChild(icon(iconName));
    if (label) b.appendChild(el('span', 'btn-label', label));
    return b;
  }

  function iconButton(className, iconName, label) {
    var b = button('icon-btn ' + (className || ''), '', iconName);
    b.title = label;
    b.setAttribute('aria-label', label);
    return b;
  }

  function sleep(ms) {
    return new Promise(function (resolve) {
      window.setTimeout(resolve, ms);
    });
  }

  // Elements that act as buttons without being buttons answer Enter and Space.
  function actAsButton(node, handler) {
    node.setAttribute('role', 'button');
    node.tabIndex = 0;
    node.addEventListener('click', handler);
    node.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        handler(ev);
      }
    });
  }

  // ---------------------------------------------------------------- API access

  var config = window.quenlixHomeConfig || {};
  var apiBaseURL = str(config.apiBaseURL).trim() || '/api';
  var JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json' };

  function quenlixFetch(input, init) {
    var target = input;
    if (typeof target === 'string' && target.indexOf('/api') === 0) {
      target = apiBaseURL + target.slice(4);
    }
    return window.fetch(target, init);
  }

  function isJSONReply(response) {
    return str(response.headers.get('Content-Type')).indexOf('application/json') >= 0;
  }

  async function readError(response) {
    var text;
    try {
      text = await response.text();
    } catch (err) {
      return '';
    }
    if (!isJSONReply(response)) return text;
    var parsed;
    try {
      parsed = JSON.parse(text);
    } catch (err) {
      return '';
    }
    if (parsed && typeof parsed === 'object') {
      if (parsed.error) return str(parsed.error);
      if (parsed.message) return str(parsed.message);
    }
    return JSON.stringify(parsed);
  }

  async function readJSONSafe(response) {
    if (!isJSONReply(response)) return null;
    try {
      return await response.json();
    } catch (err) {
      return null;
    }
  }

  function postJSON(path, payload) {
    return quenlixFetch(path, { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(payload) });
  }

  // ---------------------------------------------------------------- notices

  var toastNode = $('toast');
  var toastTimer = 0;

  // Each notice stays its full time: an earlier notice's timer must not hide a later one.
  function showToast(message) {
    toastNode.textContent = t(str(message));
    toastNode.hidden = false;
    toastNode.classList.add('is-visible');
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(function () {
      toastNode.classList.remove('is-visible');
      toastNode.hidden = true;
    }, 2800);
  }

  // ---------------------------------------------------------------- viewport

  var mobileQuery = window.matchMedia('(max-width: 820px)');

  function isQuenlixMobileViewport() {
    return mobileQuery.matches;
  }

  function syncAppViewportHeight() {
    var vv = window.visualViewport;
    var height = vv ? vv.height : window.innerHeight;
    html.style.setProperty('--app-vh', height / 100 + 'px');
  }

  // ---------------------------------------------------------------- overlays

  // name -> { isOpen(), closeFromHistory(pending) }
  var overlays = {};
  var pendingOverlayAction = null;
  var overlayScrollY = 0;
  var overlayLocked = false;

  function anyOverlayOpen() {
    return Object.keys(overlays).some(function (name) {
      return overlays[name].isOpen();
    });
  }

  function restoreScroll(y) {
    window.scrollTo(0, y);
  }

  function syncQuenlixOverlayEnvironment() {
    var open = anyOverlayOpen();
    if (open && !overlayLocked) {
      overlayLocked = true;
      overlayScrollY = window.scrollY || window.pageYOffset || 0;
      html.classList.add('overlay-open');
      body.classList.add('overlay-open');
      body.style.position = 'fixed';
      body.style.top = -overlayScrollY + 'px';
      body.style.left = '0';
      body.style.right = '0';
    } else if (!open && overlayLocked) {
      overlayLocked = false;
      var y = overlayScrollY;
      html.classList.remove('overlay-open');
      body.classList.remove('overlay-open');
      body.style.position = '';
      body.style.top = '';
      body.style.left = '';
      body.style.right = '';
      restoreScroll(y);
      window.requestAnimationFrame(function () {
        restoreScroll(y);
      });
      window.setTimeout(function () {
        restoreScroll(y);
      }, 80);
    }
  }

  function historyOverlayName() {
    var state = window.history.state;
    return state && typeof state === 'object' && state.quenlixOverlay ? state.quenlixOverlay : '';
  }

  // On a phone each open overlay owns a history entry, so the back button closes it.
  function noteOverlayOpened(name, data) {
    if (!isQuenlixMobileViewport()) return;
    var current = window.history.state;
    var next = {};
    if (current && typeof current === 'object') {
      Object.keys(current).forEach(function (key) {
        next[key] = current[key];
      });
    }
    next.quenlixOverlay = name;
    next.quenlixOverlayData = data || {};
    if (historyOverlayName() === name) {
      window.history.replaceState(next, '', window.location.href);
    } else {
      window.history.pushState(next, '', window.location.href);
    }
  }

  // Returns true when the closing was handed to the history event.
  function closeOverlayThroughHistory(name, action, decision) {
    if (!isQuenlixMobileViewport() || historyOverlayName() !== name) return false;
    pendingOverlayAction = { overlay: name, action: action, decision: decision };
    window.history.back();
    return true;
  }

  var HISTORY_ORDER = ['mobile-stop-sheet', 'confirm', 'create', 'settings', 'ssh-forward', 'status-detail'];

  window.addEventListener('popstate', function () {
    var pending = pendingOverlayAction;
    pendingOverlayAction = null;
    for (var i = 0; i < HISTORY_ORDER.length; i++) {
      var overlay = overlays[HISTORY_ORDER[i]];
      if (overlay && overlay.isOpen()) {
        overlay.closeFromHistory(pending && pending.overlay === HISTORY_ORDER[i] ? pending : null);
        return;
      }
    }
  });

  // ---------------------------------------------------------------- confirmation dialog

  var confirmNodes = {
    root: $('confirm-modal'),
    card: document.querySelector('#confirm-modal .modal-card'),
    backdrop: document.querySelector('#confirm-modal .modal-backdrop'),
    title: $('confirm-title'),
    message: $('confirm-message'),
    ok: $('confirm-ok'),
    cancel: $('confirm-cancel'),
    close: $('confirm-close'),
  };
  var confirmPending = null;

  function finishConfirm(decision) {
    var pending = confirmPending;
    if (!pending) return;
    confirmPending = null;
    confirmNodes.root.hidden = true;
    syncQuenlixOverlayEnvironment();
    pending.resolve(!!decision);
  }

  function requestConfirmClose(decision) {
    if (!confirmPending) return;
    if (!closeOverlayThroughHistory('confirm', 'resolve', decision)) finishConfirm(decision);
  }

  function openConfirmDialog(options) {
    var opts = options || {};
    if (confirmPending) finishConfirm(false);
    confirmNodes.title.textContent = t(opts.title || 'Confirm Action');
    confirmNodes.message.textContent = t(str(opts.message));
    confirmNodes.ok.textContent = t(opts.confirmText || 'Continue');
    confirmNodes.cancel.textContent = t(opts.cancelText || 'Cancel');
    confirmNodes.ok.classList.toggle('danger', !!opts.danger);
    confirmNodes.ok.classList.toggle('primary', !opts.danger);
    confirmNodes.close.hidden = !!opts.hideCloseButtonOnMobile && isQuenlixMobileViewport();
    return new Promise(function (resolve) {
      confirmPending = { resolve: resolve };
      confirmNodes.root.hidden = false;
      noteOverlayOpened('confirm', {});
      syncQuenlixOverlayEnvironment();
      (opts.danger ? confirmNodes.ok : confirmNodes.cancel).focus();
    });
  }

  overlays.confirm = {
    isOpen: function () {
      return !!confirmPending;
    },
    closeFromHistory: function (pending) {
      finishConfirm(pending && pending.action === 'resolve' ? pending.decision : false);
    },
  };

  confirmNodes.ok.addEventListener('click', function () {
    requestConfirmClose(true);
  });
  confirmNodes.cancel.addEventListener('click', function () {
    requestConfirmClose(false);
  });
  confirmNodes.close.addEventListener('click', function () {
    requestConfirmClose(false);
  });
  confirmNodes.backdrop.addEventListener('click', function () {
    if (!isQuenlixMobileViewport()) requestConfirmClose(false);
  });

  // ---------------------------------------------------------------- bottom sheet (phones)

  var sheetNodes = {
    root: $('mobile-stop-sheet'),
    backdrop: document.querySelector('#mobile-stop-sheet .sheet-backdrop'),
    title: $('sheet-title'),
    message: $('sheet-message'),
    ok: $('sheet-confirm'),
    cancel: $('sheet-cancel'),
  };
  var sheetPending = null;

  function finishSheet(decision) {
    var pending = sheetPending;
    if (!pending) return;
    sheetPending = null;
    sheetNodes.root.hidden = true;
    syncQuenlixOverlayEnvironment();
    pending.resolve(!!decision);
  }

  function requestSheetClose(decision) {
    if (!sheetPending) return;
    if (!closeOverlayThroughHistory('mobile-stop-sheet', 'resolve', decision)) finishSheet(decision);
  }

  function openMobileStopSheet(options) {
    var opts = options || {};
    if (sheetPending) finishSheet(false);
    var name = str(opts.name);
    sheetNodes.title.textContent = t(opts.title || 'Stop Instance');
    sheetNodes.message.textContent = t(opts.message || 'Stop ' + name + '?');
    sheetNodes.ok.textContent = t(opts.confirmText || 'Stop');
    sheetNodes.cancel.textContent = t(opts.cancelText || 'Cancel');
    sheetNodes.ok.classList.toggle('danger', !!opts.danger);
    sheetNodes.ok.classList.toggle('primary', !opts.danger);
    return new Promise(function (resolve) {
      sheetPending = { resolve: resolve };
      sheetNodes.root.hidden = false;
      noteOverlayOpened('mobile-stop-sheet', { name: name });
      syncQuenlixOverlayEnvironment();
      sheetNodes.ok.focus();
    });
  }

  overlays['mobile-stop-sheet'] = {
    isOpen: function () {
      return !!sheetPending;
    },
    closeFromHistory: function (pending) {
      finishSheet(pending && pending.action === 'resolve' ? pending.decision : false);
    },
  };

  sheetNodes.ok.addEventListener('click', function () {
    requestSheetClose(true);
  });
  sheetNodes.cancel.addEventListener('click', function () {
    requestSheetClose(false);
  });
  sheetNodes.backdrop.addEventListener('click', function () {
    requestSheetClose(false);
  });

  // ---------------------------------------------------------------- theme

  var themeButton = $('theme-toggle');

  function setMeta(name, content) {
    var meta = document.querySelector('meta[name="' + name + '"]');
    if (!meta) {
      meta = document.createElement('meta');
      meta.setAttribute('name', name);
      document.head.appendChild(meta);
    }
    meta.setAttribute('content', content);
  }

  function applyTheme(theme) {
    var next = theme === 'light' ? 'light' : 'dark';
    html.setAttribute('data-theme', next);
    html.style.colorScheme = next;
    window.__QUENLIX_THEME__ = next;
    var bar = next === 'light' ? '#efe7da' : '#070b15';
    setMeta('qorapp-state-bar-color', bar);
    setMeta('qorapp-state-bar-color-dark', bar);
    setMeta('qorapp-navigation-bar-scheme', 'default');
    // The button names the theme it switches to.
    var target = next === 'light' ? 'dark' : 'light';
    var label = target === 'light' ? 'Switch to light theme' : 'Switch to dark theme';
    themeButton.querySelector('.btn-label').textContent = t(target === 'light' ? 'Light' : 'Dark');
    themeButton.querySelector('.icon').className = 'icon icon-' + (target === 'light' ? 'sun' : 'moon');
    themeButton.setAttribute('aria-label', t(label));
    themeButton.title = t(label);
    themeButton.setAttribute('aria-pressed', next === 'light' ? 'true' : 'false');
  }

  function toggleTheme() {
    var next = window.__QUENLIX_THEME__ === 'light' ? 'dark' : 'light';
    applyTheme(next);
    try {
      window.localStorage.setItem('quenlix-theme', next);
    } catch (err) {
      // The theme then lasts for this page only.
    }
  }

  // ---------------------------------------------------------------- overlay scrollbars

  var scrollbarTrackers = [];

  // Draws a scrollbar over scroller (the page when scroller is the document's
  // scrolling element): shown while scrolling or hovering the edge strip.
  function attachOverlayScrollbar(scroller, host, level) {
    var isPage = scroller === document.scrollingElement;
    var bar = el('div', 'overlay-scrollbar' + (isPage ? ' is-page' : ''));
    var thumb = el('div', 'overlay-scrollbar-thumb');
    bar.appendChild(thumb);
    bar.style.zIndex = String(level);
    host.appendChild(bar);
    var hideTimer = 0;
    var dragging = null;

    function metrics() {
      var view = isPage ? window.innerHeight : scroller.clientHeight;
      return { view: view, total: scroller.scrollHeight, top: scroller.scrollTop };
    }

    function layout() {
      var m = metrics();
      var scrollable = m.total > m.view + 1;
      bar.classList.toggle('is-scrollable', scrollable);
      if (!scrollable) return;
      var thumbHeight = Math.max(100, (m.view / m.total) * m.view);
      thumbHeight = Math.min(thumbHeight, m.view);
      var room = m.view - thumbHeight;
      var offset = room * (m.top / (m.total - m.view));
      thumb.style.height = thumbHeight + 'px';
      thumb.style.transform = 'translateY(' + offset + 'px)';
      if (!isPage) {
        var rect = scroller.getBoundingClientRect();
        var hostRect = host.getBoundingClientRect();
        bar.style.top = rect.top - hostRect.top + 'px';
        bar.style.height = m.view + 'px';
        bar.style.left = rect.right - hostRect.left - 16 + 'px';
      }
    }

    function show(delay) {
      layout();
      bar.classList.add('is-visible');
      window.clearTimeout(hideTimer);
      hideTimer = window.setTimeout(function () {
        if (!dragging) bar.classList.remove('is-visible');
      }, delay);
    }

    var target = isPage ? window : scroller;
    target.addEventListener('scroll', function () {
      show(1000);
    }, { passive: true });
    scroller.addEventListener('touchmove', function () {
      show(2000);
    }, { passive: true });
    bar.addEventListener('pointerenter', function () {
      show(1000);
    });
    bar.addEventListener('pointermove', function () {
      show(1000);
    });
    thumb.addEventListener('pointerdown', function (ev) {
      ev.preventDefault();
      dragging = { y: ev.clientY, top: scroller.scrollTop };
      thumb.setPointerCapture(ev.pointerId);
    });
    thumb.addEventListener('pointermove', function (ev) {
      if (!dragging) return;
      var m = metrics();
      var thumbHeight = thumb.getBoundingClientRect().height;
      var room = Math.max(1, m.view - thumbHeight);
      scroller.scrollTop = dragging.top + ((ev.clientY - dragging.y) / room) * (m.total - m.view);
    });
    thumb.addEventListener('pointerup', function () {
      dragging = null;
      show(1000);
    });
    var tracker = { scroller: scroller, bar: bar, layout: layout };
    scrollbarTrackers.push(tracker);
    return tracker;
  }

  // Containers that left the document lose their scrollbar.
  function pruneOverlayScrollbars() {
    scrollbarTrackers = scrollbarTrackers.filter(function (tracker) {
      if (tracker.scroller === document.scrollingElement || tracker.scroller.isConnected) return true;
      tracker.bar.remove();
      return false;
    });
  }

  // ---------------------------------------------------------------- custom controls

  var openSelectMenu = null;

  function dispatch(node, type) {
    node.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function selectedOptionText(select) {
    var option = select.options[select.selectedIndex];
    return option ? option.textContent : '';
  }

  function closeSelectMenu() {
    if (!openSelectMenu) return;
    openSelectMenu.menu.hidden = true;
    openSelectMenu.button.setAttribute('aria-expanded', 'false');
    openSelectMenu = null;
  }

  // A select inside a dialog becomes a button with a list of options; the hidden native
  // select stays the source of truth.
  function enhanceSelect(select) {
    if (select.dataset.enhanced === '1') return;
    select.dataset.enhanced = '1';
    var wrap = el('div', 'qx-select');
    select.parentNode.insertBefore(wrap, select);
    wrap.appendChild(select);
    select.classList.add('qx-native-hidden');
    select.tabIndex = -1;
    select.setAttribute('aria-hidden', 'true');
    var trigger = button('qx-select-button', '');
    trigger.appendChild(el('span', 'btn-label'));
    trigger.setAttribute('aria-haspopup', 'listbox');
    trigger.setAttribute('aria-expanded', 'false');
    trigger.appendChild(icon('chevron-right'));
    var menu = el('div', 'qx-select-menu');
    menu.setAttribute('role', 'listbox');
    menu.hidden = true;
    wrap.appendChild(trigger);
    wrap.appendChild(menu);

    function rebuild() {
      trigger.querySelector('.btn-label').textContent = selectedOptionText(select);
      trigger.disabled = select.disabled;
      var items = Array.prototype.map.call(select.options, function (option, index) {
        var item = button('qx-select-option', option.textContent, 'check-circle');
        var selected = index === select.selectedIndex;
        item.setAttribute('role', 'option');
        item.setAttribute('aria-selected', selected ? 'true' : 'false');
        item.classList.toggle('is-selected', selected);
        item.disabled = option.disabled;
        item.addEventListener('click', function () {
          closeSelectMenu();
          if (select.selectedIndex === index) return;
          select.selectedIndex = index;
          rebuild();
          dispatch(select, 'change');
        });
        return item;
      });
      menu.replaceChildren.apply(menu, items);
      if (select.disabled && openSelectMenu && openSelectMenu.menu === menu) closeSelectMenu();
    }

    trigger.addEventListener('click', function (ev) {
      ev.stopPropagation();
      var wasOpen = openSelectMenu && openSelectMenu.menu === menu;
      closeSelectMenu();
      if (wasOpen || select.disabled) return;
      rebuild();
      menu.hidden = false;
      trigger.setAttribute('aria-expanded', 'true');
      openSelectMenu = { menu: menu, button: trigger };
    });
    select.addEventListener('change', rebuild);
    new MutationObserver(rebuild).observe(select, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['disabled'],
    });
    rebuild();
    attachOverlayScrollbar(menu, wrap, 28);
  }

  // A group of choice buttons mirrors the hidden select named by its "data-select".
  function bindChoiceGroup(group, root) {
    if (group.dataset.enhanced === '1') return;
    var key = group.getAttribute('data-select');
    var scope = root || document;
    var select = scope.querySelector('select[name="' + CSS.escape(key) + '"]') || document.getElementById(key);
    if (!select) return;
    group.dataset.enhanced = '1';
    var buttons = function () {
      return Array.prototype.slice.call(group.querySelectorAll('[data-value]'));
    };
    function sync() {
      buttons().forEach(function (b) {
        var active = b.getAttribute('data-value') === select.value;
        b.classList.toggle('active', active);
        b.setAttribute('aria-pressed', active ? 'true' : 'false');
        b.disabled = select.disabled;
      });
    }
    group.addEventListener('click', function (ev) {
      var b = ev.target.closest ? ev.target.closest('[data-value]') : null;
      if (!b || !group.contains(b) || select.disabled) return;
      if (select.value === b.getAttribute('data-value')) return;
      select.value = b.getAttribute('data-value');
      sync();
      dispatch(select, 'change');
    });
    select.addEventListener('change', sync);
    new MutationObserver(sync).observe(select, { childList: true, attributes: true, attributeFilter: ['disabled'] });
    sync();
  }

  // A password field gets a button that shows or hides its text.
  function enhancePasswordField(input) {
    if (input.dataset.enhanced === '1') return;
    input.dataset.enhanced = '1';
    var wrap = el('div', 'qx-password');
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    var toggle = iconButton('qx-password-toggle', 'eye', t('Show password'));
    wrap.appendChild(toggle);
    function show(visible) {
      var start = input.selectionStart;
      var end = input.selectionEnd;
      input.type = visible ? 'text' : 'password';
      toggle.querySelector('.icon').className = 'icon icon-' + (visible ? 'eye-off' : 'eye');
      var label = t(visible ? 'Hide password' : 'Show password');
      toggle.title = label;
      toggle.setAttribute('aria-label', label);
      if (document.activeElement === input && start !== null) input.setSelectionRange(start, end);
    }
    toggle.addEventListener('mousedown', function (ev) {
      ev.preventDefault();
    });
    toggle.addEventListener('click', function () {
      show(input.type === 'password');
    });
    if (input.form) {
      input.form.addEventListener('reset', function () {
        show(false);
      });
    }
  }

  // A number field with stepper buttons: a step of its step, clamped to its bounds.
  function enhanceNumberField(input) {
    if (input.dataset.enhanced === '1') return;
    input.dataset.enhanced = '1';
    var wrap = el('div', 'qx-number');
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    var down = button('qx-step qx-step-down', '\u2212');
    var up = button('qx-step qx-step-up', '+');
    down.setAttribute('aria-label', '-');
    up.setAttribute('aria-label', '+');
    wrap.insertBefore(down, input);
    wrap.appendChild(up);
    function bound(name) {
      var v = parseFloat(input.getAttribute(name));
      return isFinite(v) ? v : null;
    }
    function stepBy(direction) {
      if (input.disabled || input.readOnly) return;
      var step = parseFloat(input.getAttribute('step'));
      if (!isFinite(step) || step <= 0) step = 1;
      var min = bound('min');
      var max = bound('max');
      var current = input.value.trim() === '' ? NaN : Number(input.value);
      var next;
      if (!isFinite(current)) {
        next = direction > 0 ? min : max;
        if (next === null) next = 0;
      } else {
        next = current + direction * step;
      }
      if (min !== null) next = Math.max(min, next);
      if (max !== null) next = Math.min(max, next);
      input.value = String(next);
      dispatch(input, 'input');
      dispatch(input, 'change');
    }
    [[down, -1], [up, 1]].forEach(function (pair) {
      pair[0].addEventListener('mousedown', function (ev) {
        ev.preventDefault();
      });
      pair[0].addEventListener('click', function () {
        stepBy(pair[1]);
      });
    });
  }

  // Applies the custom controls to the dialogs' fields under root.
  function enhanceControls(root) {
    var scope = root || document;
    var groups = Array.prototype.slice.call(scope.querySelectorAll('[data-select]'));
    var mirrored = groups.map(function (g) {
      return g.getAttribute('data-select');
    });
    groups.forEach(function (g) {
      bindChoiceGroup(g, scope);
    });
    scope.querySelectorAll('.modal select, .sheet select').forEach(function (select) {
      if (mirrored.indexOf(select.name) >= 0 || mirrored.indexOf(select.id) >= 0) return;
      enhanceSelect(select);
    });
    scope.querySelectorAll('label.toggle').forEach(syncToggleLabel);
    scope.querySelectorAll('input[type="password"]').forEach(enhancePasswordField);
    scope.querySelectorAll('input[type="number"][data-stepper]').forEach(enhanceNumberField);
  }

  document.addEventListener('change', function (ev) {
    var target = ev.target;
    if (target && target.type === 'checkbox' && target.closest) {
      var label = target.closest('label.toggle');
      if (label) syncToggleLabel(label);
    }
  });
  document.addEventListener('click', function (ev) {
    if (openSelectMenu && !(ev.target.closest && ev.target.closest('.qx-select'))) closeSelectMenu();
  });

  // ---------------------------------------------------------------- list state

  var REFRESH_MS = 3000;
  var RENDER_STEP = 200;
  var ANIMATION_MS = 1800;
  var SIGNATURE_KEYS = [
    'name', 'status', 'init_status', 'init_progress', 'stop_progress', 'build_progress', 'build_hint',
    'created_at', 'username', 'image_name', 'distro', 'distro_version', 'network_mode', 'network_ip',
    'network_parent', 'enable_ssh', 'ssh_service_ready', 'ssh_service_detected_port', 'ssh_service_error',
    'ssh_forward_ready', 'ssh_forward_error', 'ssh_forward_enabled', 'ssh_forward_port',
    'ssh_forward_target_port', 'ssh_forward_target_selector', 'auto_start', 'owner_is_current_app',
    'owner_app_name', 'owner_app_icon_url',
  ];

  var list = {
    rows: [],
    store: new Map(),
    localBuild: null,
    signature: null,
    pause: 0,
    renderLimit: RENDER_STEP,
    samples: new Map(),
    usage: new Map(),
    live: new Map(),
    openMenu: '',
    detailName: '',
    busy: new Map(),
    loaded: false,
    refreshing: false,
    failure: null,
  };

  var nodes = {
    loading: $('loading-card'),
    main: $('main-view'),
    empty: $('empty-view'),
    ownSection: $('own-section'),
    ownList: $('instance-list'),
    loadMore: $('load-more-btn'),
    otherSection: $('other-section'),
    otherList: $('other-list'),
    coreNotice: $('core-notice'),
    coreTitle: $('core-notice-title'),
    coreDetail: $('core-notice-detail'),
    coreStale: $('core-notice-stale'),
  };
  var createButtons = [$('create-btn'), $('empty-create-btn')];

  var settingHelpers =
    typeof window.createHomeSettingHelpers === 'function' ? window.createHomeSettingHelpers({}) : null;
  var settingsAvailable = !!(settingHelpers && settingHelpers.available);
  var boxDomain = str(body.getAttribute('data-box-domain')).trim();
  var defaultAccountName = str(body.getAttribute('data-user')).trim() || 'admin';

  // The create wizard's script comes after this one; it is there before any click.
  function wizard() {
    return window.quenlixCreateWizard;
  }

  function isBuildRow(row) {
    return row.status === 'building' || row.status === 'failed';
  }

  function isInitializing(row) {
    return row.status === 'running' && row.init_status === 'initializing';
  }

  function isForeign(row) {
    return row.owner_is_current_app === false;
  }

  function displayStatus(row) {
    return isInitializing(row) ? 'initializing' : str(row.status);
  }

  // A status as part of a class name: only letters, digits and dashes.
  function statusClass(status) {
    return 'status-' + (str(status).replace(/[^a-z0-9-]/gi, '') || 'unknown');
  }

  function resolveInstanceSelector(row) {
    return window.quenlixInstanceSelector.buildInstanceSelector({
      name: row.name,
      ownerDeployID: row.owner_deploy_id,
      ownerIsCurrentApp: !isForeign(row),
    });
  }

  function pauseListRefresh() {
    list.pause++;
  }

  function resumeListRefresh() {
    list.pause = Math.max(0, list.pause - 1);
  }

  function finishLoading() {
    if (list.loaded) return;
    list.loaded = true;
    nodes.loading.hidden = true;
    nodes.main.hidden = false;
  }

  // While the list cannot be read the page says so until it can: the notice names the error,
  // the cards drawn before are marked as not up to date and no create starts.
  function showListFailure(failure) {
    var down = !!failure;
    list.failure = failure;
    nodes.coreNotice.hidden = !down;
    nodes.main.classList.toggle('is-stale', down && list.rows.length > 0);
    nodes.coreStale.hidden = !(down && list.rows.length > 0);
    if (down) {
      nodes.coreTitle.textContent = t(failure.status === 502 ? 'The core service cannot be reached.' : 'Failed to load list');
      nodes.coreDetail.textContent = t(failure.message);
    }
    createButtons.forEach(function (b) {
      b.disabled = down;
    });
  }

  async function fetchList(options) {
    var silent = !!(options && options.silent);
    var rows;
    try {
      var response = await quenlixFetch('/api/list');
      if (!response.ok) {
        var text = str(await readError(response)).trim();
        var refused = new Error(text || 'list ' + response.status);
        refused.status = response.status;
        throw refused;
      }
      var parsed = await response.json();
      rows = Array.isArray(parsed) ? parsed : [];
    } catch (err) {
      if (!silent) showToast('Failed to load list');
      showListFailure({ status: (err && err.status) || 0, message: str(err && err.message) || 'Failed to load list' });
      finishLoading();
      return [];
    }
    if (list.failure) showListFailure(null);
    finishLoading();
    list.rows = rows;
    renderListWithBuild(rows);
    return rows;
  }

  function findRow(rows, name) {
    for (var i = 0; i < rows.length; i++) {
      if (rows[i] && rows[i].name === name) return rows[i];
    }
    return null;
  }

  async function waitForStatus(name, desired, timeout, interval) {
    var limit = timeout === undefined ? 20000 : timeout;
    var step = interval === undefined ? 1000 : interval;
    var deadline = Date.now() + limit;
    var rows = await fetchList({});
    var row = findRow(rows, name);
    while (Date.now() < deadline && (!row || row.status !== desired)) {
      await sleep(step);
      rows = await fetchList({});
      row = findRow(rows, name);
    }
    return { rows: rows, row: row };
  }

  function renderListWithBuild(rows) {
    var merged = rows;
    var session = list.localBuild;
    if (session) {
      var listed = findRow(rows, session.name);
      if (listed) {
        if (!isBuildRow(listed)) list.localBuild = null;
      } else {
        merged = [session].concat(rows);
      }
    }
    drawList(merged);
  }

  function signatureOf(rows) {
    return JSON.stringify(
      rows.map(function (row) {
        return SIGNATURE_KEYS.map(function (key) {
          var v = row[key];
          return v === undefined || v === null ? '' : v;
        });
      })
    );
  }

  function rebuildStore(rows) {
    list.store = new Map();
    rows.forEach(function (row) {
      if (!isBuildRow(row) && row.name) list.store.set(str(row.name), row);
    });
  }

  // ---------------------------------------------------------------- usage values

  function updateUsage(rows, now) {
    var running = new Set();
    rows.forEach(function (row) {
      if (row.status !== 'running' || !row.name) return;
      var name = str(row.name);
      running.add(name);
      var cpuUsec = num(row.cpu_usage_usec);
      var readBytes = num(row.io_read_bytes);
      var writeBytes = num(row.io_write_bytes);
      var cpu = null;
      var readRate = null;
      var writeRate = null;
      var prev = list.samples.get(name);
      if (prev) {
        var elapsed = now - prev.time;
        if (elapsed > 0) {
          var dc = cpuUsec - prev.cpu;
          var dr = readBytes - prev.read;
          var dw = writeBytes - prev.write;
          if (dc >= 0) cpu = (dc / (elapsed * 1000)) * 100;
          if (dr >= 0) readRate = dr / (elapsed / 1000);
          if (dw >= 0) writeRate = dw / (elapsed / 1000);
        }
      }
      var uptime = num(row.uptime_sec);
      if (uptime > 0) {
        if (cpu === null) cpu = (cpuUsec / (uptime * 1000000)) * 100;
        if (readRate === null) readRate = readBytes / uptime;
        if (writeRate === null) writeRate = writeBytes / uptime;
      }
      list.samples.set(name, { time: now, cpu: cpuUsec, read: readBytes, write: writeBytes });
      list.usage.set(name, {
        cpu: cpu,
        memory: num(row.memory_bytes),
        read: readRate,
        write: writeRate,
        processes: num(row.process_count),
      });
      setLiveTarget(name, 'cpu', cpu, 0.02);
      setLiveTarget(name, 'memory', num(row.memory_bytes), 128 * 1024);
    });
    [list.samples, list.usage, list.live].forEach(function (map) {
      Array.from(map.keys()).forEach(function (name) {
        if (!running.has(name)) map.delete(name);
      });
    });
  }

  function formatCPU(value) {
    if (value === null || value === undefined || !isFinite(value)) return '-';
    return (value < 1 ? value.toFixed(2) : value.toFixed(1)) + '%';
  }

  var UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

  function formatMemory(bytes) {
    if (!(bytes > 0)) return '-';
    var value = bytes;
    var unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit++;
    }
    if (unit === 0) return Math.round(value) + ' B';
    if (unit === 1) return (value >= 10 ? Math.round(value) : value.toFixed(1)) + ' KB';
    return value.toFixed(1) + ' ' + UNITS[unit];
  }

  function formatRate(bytesPerSecond) {
    if (bytesPerSecond === null || bytesPerSecond === undefined || !isFinite(bytesPerSecond)) return '-';
    if (!(bytesPerSecond > 0)) return '0 B/s';
    var value = bytesPerSecond;
    var unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit++;
    }
    var text = unit === 0 || value >= 10 ? String(Math.round(value)) : value.toFixed(1);
    return text + ' ' + UNITS[unit] + '/s';
  }

  function clampPercent(value) {
    var n = num(value);
    return Math.max(0, Math.min(100, n));
  }

  function memoryBarPercent(bytes) {
    var mib = num(bytes) / (1024 * 1024);
    if (mib <= 0) return 0;
    var stops = [[0, 0], [256, 25], [1024, 45], [4096, 70], [8192, 90]];
    for (var i = 1; i < stops.length; i++) {
      if (mib <= stops[i][0]) {
        var a = stops[i - 1];
        var b = stops[i];
        return a[1] + ((mib - a[0]) / (b[0] - a[0])) * (b[1] - a[1]);
      }
    }
    return Math.min(100, 90 + ((mib - 8192) / 8192) * 10);
  }

  function footprintLabel(bytes) {
    var mib = num(bytes) / (1024 * 1024);
    if (mib <= 0) return 'Idle footprint';
    if (mib < 256) return 'Light footprint';
    if (mib < 1024) return 'Steady footprint';
    if (mib < 4096) return 'Active footprint';
    return 'Heavy footprint';
  }

  function flowLabel(readRate, writeRate) {
    var mibs = Math.max(num(readRate), num(writeRate)) / (1024 * 1024);
    if (mibs < 1) return 'Quiet flow';
    if (mibs < 10) return 'Moderate flow';
    if (mibs < 50) return 'Busy flow';
    return 'Intense flow';
  }

  // ---------------------------------------------------------------- live values

  var animationFrame = 0;

  function setLiveTarget(name, key, target, jump) {
    var entry = list.live.get(name);
    if (!entry) {
      entry = {};
      list.live.set(name, entry);
    }
    var current = entry[key];
    if (!current || current.shown === null || target === null || Math.abs(target - current.shown) <= jump) {
      entry[key] = { shown: target, from: target, to: target, start: 0 };
      return;
    }
    entry[key] = { shown: current.shown, from: current.shown, to: target, start: performance.now() };
    requestAnimation();
  }

  function requestAnimation() {
    if (!animationFrame) animationFrame = window.requestAnimationFrame(stepAnimation);
  }

  function stepAnimation(now) {
    animationFrame = 0;
    var moving = false;
    list.live.forEach(function (entry) {
      ['cpu', 'memory'].forEach(function (key) {
        var v = entry[key];
        if (!v || v.shown === v.to) return;
        var p = Math.min(1, Math.max(0, (now - v.start) / ANIMATION_MS));
        var eased = 1 - Math.pow(1 - p, 3);
        v.shown = p >= 1 ? v.to : v.from + (v.to - v.from) * eased;
        if (v.shown !== v.to) moving = true;
      });
    });
    paintLiveValues();
    if (moving) requestAnimation();
  }

  function paintLiveValues() {
    var cards = document.querySelectorAll('.instance-card[data-live="1"]');
    for (var i = 0; i < cards.length; i++) {
      var card = cards[i];
      var entry = list.live.get(card.dataset.name);
      if (!entry) continue;
      var animating = false;
      if (entry.cpu) {
        var cpuValue = card.querySelector('[data-value="cpu"]');
        var cpuBar = card.querySelector('[data-bar="cpu"]');
        if (cpuValue) cpuValue.textContent = formatCPU(entry.cpu.shown);
        if (cpuBar) cpuBar.style.width = clampPercent(entry.cpu.shown) + '%';
        if (entry.cpu.shown !== entry.cpu.to) animating = true;
      }
      if (entry.memory) {
        var memValue = card.querySelector('[data-value="memory"]');
        var memBar = card.querySelector('[data-bar="memory"]');
        if (memValue) memValue.textContent = formatMemory(entry.memory.shown);
        if (memBar) memBar.style.width = memoryBarPercent(entry.memory.shown) + '%';
        if (entry.memory.shown !== entry.memory.to) animating = true;
      }
      card.classList.toggle('is-animating', animating);
    }
  }

  // ---------------------------------------------------------------- formats

  var STATUS_LABELS = {
    running: 'Running',
    initializing: 'Initializing',
    stopping: 'Stopping',
    stopped: 'Stopped',
    building: 'Building',
    failed: 'Failed',
  };

  function statusLabel(status) {
    var s = str(status);
    if (!s) return t('Unknown');
    return t(STATUS_LABELS[s] || s);
  }

  var NETWORK_LABELS = { nat: 'Nat', macvlan: 'Macvlan', ipvlan: 'Ipvlan' };

  function networkLabel(row) {
    var mode = str(row.network_mode).trim();
    if (!mode || mode === 'host') return 'host';
    var text = NETWORK_LABELS[mode] || mode;
    var parent = str(row.network_parent).trim();
    if (parent) text += '@' + parent;
    var ip = str(row.network_ip).trim();
    if (ip) text += ' ' + ip;
    else if (mode === 'nat') text += ' ' + t('Auto');
    else text += ' DHCP';
    return text;
  }

  function imageLabel(image) {
    var name = str(image).trim();
    if (!name) return '';
    if (name.indexOf('library/') === 0) return name.slice('library/'.length);
    var slash = name.indexOf('/');
    if (slash > 0) {
      var first = name.slice(0, slash);
      var rest = name.slice(slash + 1);
      var registry = first.indexOf('.') >= 0 || first.indexOf(':') >= 0 || first === 'localhost';
      if (registry && rest.indexOf('library/') === 0) return first + '/' + rest.slice('library/'.length);
    }
    return name;
  }

  function osLabel(row) {
    var image = imageLabel(row.image_name);
    if (image) return image;
    var distro = str(row.distro).trim();
    var version = str(row.distro_version).trim();
    if (distro && version) return distro + ':' + version;
    return distro || '-';
  }

  // ---------------------------------------------------------------- SSH

  function servicePort(row) {
    var port = num(row.ssh_service_port);
    return port > 0 ? port : num(row.ssh_port);
  }

  function sshEnabled(row) {
    return row.enable_ssh !== false;
  }

  function isHostSSH(row) {
    return row.network_mode === 'host' && sshEnabled(row) && servicePort(row) > 0;
  }

  function detectedPort(row) {
    var p = num(row.ssh_service_detected_port);
    return p >= 1 && p <= 65535 ? p : 0;
  }

  function forwardTargetPort(row) {
    var configured = num(row.ssh_forward_target_port);
    if (configured > 0) return configured;
    var detected = detectedPort(row);
    if (detected > 0) return detected;
    if (str(row.network_mode) !== 'host') return 22;
    var service = servicePort(row);
    return service > 0 ? service : 22;
  }

  var FORWARD_ERROR_SHORT = [
    ['prefix', 'SSH target is not reachable:', 'SSH target is not reachable.'],
    ['exact', 'SSH target closed before sending a banner', 'SSH target closed before sending a banner.'],
    ['prefix', 'SSH target did not send a banner:', 'SSH target did not send a banner.'],
    ['exact', 'SSH target port is not an SSH service', 'SSH target port is not an SSH service.'],
  ];

  // A forward error as a translation key: the known errors shortened, any other as it came.
  function forwardErrorKey(row) {
    var raw = str(row.ssh_forward_error).trim();
    if (!raw) return '';
    for (var i = 0; i < FORWARD_ERROR_SHORT.length; i++) {
      var rule = FORWARD_ERROR_SHORT[i];
      if ((rule[0] === 'prefix' && raw.indexOf(rule[1]) === 0) || (rule[0] === 'exact' && raw === rule[1])) {
        return rule[2];
      }
    }
    return raw;
  }

  function forwardErrorText(row) {
    var key = forwardErrorKey(row);
    return key ? t(key) : '';
  }

  function forwardWarning(row) {
    if (row.ssh_forward_enabled !== true || !sshEnabled(row) || row.status !== 'running') return '';
    var detected = detectedPort(row);
    var target = forwardTargetPort(row);
    if (detected > 0 && detected !== target) {
      return tf('Configured SSH forward target port {configured} does not match detected SSHD port {detected}.', {
        configured: target,
        detected: detected,
      });
    }
    var serviceError = str(row.ssh_service_error).trim();
    if (serviceError) return t(serviceError);
    if (row.ssh_service_ready !== true) return t('SSHD is not ready.');
    return '';
  }

  function sshSummary(row) {
    var running = row.status === 'running';
    if (running && forwardErrorText(row)) return t('SSH forward failed');
    var warning = forwardWarning(row);
    if (warning) return warning;
    if (running && row.ssh_forward_enabled === true && row.ssh_forward_ready !== true) {
      return t('SSH forward is not ready.');
    }
    if (isForeign(row)) return '';
    if (!sshEnabled(row)) return t('Disabled');
    if (running && str(row.ssh_service_error).trim()) return t('SSHD error');
    return '';
  }

  function sshCommand(row) {
    var running = row.status === 'running';
    var hostSSH = isHostSSH(row);
    var direct = running && hostSSH;
    var forward =
      running && !hostSSH && row.ssh_forward_enabled === true && row.ssh_forward_ready === true &&
      num(row.ssh_forward_port) > 0;
    if (!direct && !forward) return { kind: '', text: '' };
    var kind = direct ? 'direct' : 'forward';
    var given = str(row.ssh_command).trim();
    if (given) return { kind: kind, text: given };
    var host = str(row.ssh_host).trim() || boxDomain;
    if (!host) return { kind: kind, text: '' };
    var port = direct ? servicePort(row) : num(row.ssh_forward_port);
    return { kind: kind, text: 'ssh -p ' + port + ' ' + str(row.username) + '@' + host };
  }

  // A control that opens the settings or the SSH forward dialog (setting.js); without
  // that script it stays disabled.
  function dialogOpener(label, panel, row, className) {
    var b = button('link-btn ' + (className || ''), label);
    if (settingsAvailable) {
      b.addEventListener('click', function () {
        if (panel === 'ssh-forward') settingHelpers.openSSHForward(row);
        else settingHelpers.openSettings(row, panel);
      });
    } else {
      b.disabled = true;
    }
    return b;
  }

  function buildSSHCell(row) {
    var cell = el('div', 'ssh-cell');
    var command = sshCommand(row);
    var running = row.status === 'running';
    var panel = isHostSSH(row) ? 'ssh' : 'ssh-forward';
    if (command.text) {
      var code = dialogOpener(command.text, panel, row, 'ssh-command');
      cell.appendChild(code);
      var copy = iconButton('copy-btn', 'copy', t('Copy SSH command'));
      copy.addEventListener('click', function () {
        copyText(command.text);
      });
      cell.appendChild(copy);
      return cell;
    }
    var summary = sshSummary(row);
    if (isHostSSH(row)) {
      var hostText = str(row.ssh_service_error).trim() ? summary || t('SSHD is not ready.') : t('Open SSH settings');
      cell.appendChild(dialogOpener(hostText, 'ssh', row));
    } else if (row.ssh_forward_enabled === true) {
      var text;
      if (running) {
        text = forwardErrorText(row) ? summary || t('SSH forward failed') : forwardWarning(row) || t('SSH forward is not ready.');
      } else {
        text = t('SSH Forward');
      }
      cell.appendChild(dialogOpener(text, 'ssh-forward', row));
    } else {
      cell.appendChild(dialogOpener(t('Forward off'), 'ssh-forward', row));
    }
    if (summary) {
      var details = button('link-btn details-btn', t('View details'));
      details.addEventListener('click', function () {
        openStatusDetailModal(str(row.name));
      });
      cell.appendChild(details);
    }
    return cell;
  }

  // ---------------------------------------------------------------- copy

  function copyWithCommand(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (err) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  function copyText(text) {
    var done = function (ok) {
      showToast(ok ? 'Copied' : 'Copy failed');
    };
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).then(
        function () {
          done(true);
        },
        function () {
          done(copyWithCommand(text));
        }
      );
      return;
    }
    done(copyWithCommand(text));
  }

  // ---------------------------------------------------------------- web terminal

  function openWebShell(row) {
    var address = str(row.webshell_url).trim();
    var url = null;
    if (address) {
      try {
        url = new URL(address, window.location.href);
      } catch (err) {
        url = null;
      }
    }
    // Only web addresses: a provider entry must not run script in this page.
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
      showToast('WebShell provider entry is unavailable.');
      return;
    }
    window.quenlixIOSCloseButton.setVisible(false);
    if (row.webshell_provider_supports_home === true) {
      window.location.assign(url.href);
    } else {
      window.open(url.href, '_blank', 'noopener,noreferrer');
    }
  }

  // ---------------------------------------------------------------- actions

  function confirmAction(action, name) {
    var texts =
      action === 'delete'
        ? { title: 'Delete Instance', message: 'Delete ' + name + '?', confirmText: 'Delete', danger: true }
        : { title: 'Stop Instance', message: 'Stop ' + name + '?', confirmText: 'Stop', danger: false };
    if (isQuenlixMobileViewport()) {
      return openMobileStopSheet({
        name: name,
        title: texts.title,
        message: texts.message,
        confirmText: texts.confirmText,
        danger: texts.danger,
      });
    }
    return openConfirmDialog({
      title: texts.title,
      message: texts.message,
      confirmText: texts.confirmText,
      danger: texts.danger,
      hideCloseButtonOnMobile: true,
    });
  }

  async function postAction(action, name) {
    var response = await postJSON('/api/' + action, { name: name });
    if (!response.ok) {
      var message = str(await readError(response)).trim();
      throw new Error(message || 'Action failed (' + response.status + ')');
    }
    return (await readJSONSafe(response)) || {};
  }

  function setBusy(name, key, busy) {
    var id = name + '\n' + key;
    if (busy) list.busy.set(id, true);
    else list.busy.delete(id);
    var selector = '[data-action-key="' + CSS.escape(id) + '"]';
    document.querySelectorAll(selector).forEach(function (node) {
      node.disabled = busy || node.dataset.baseDisabled === '1';
    });
  }

  function isBusy(name, key) {
    return list.busy.has(name + '\n' + key);
  }

  function markActionControl(node, name, key, baseDisabled) {
    node.dataset.actionKey = name + '\n' + key;
    node.dataset.baseDisabled = baseDisabled ? '1' : '0';
    node.disabled = !!baseDisabled || isBusy(name, key);
  }

  async function runInstanceAction(name, action) {
    var confirmed = true;
    if (action === 'delete' || action === 'stop') {
      var keepMenu = action === 'delete' && isQuenlixMobileViewport();
      if (!keepMenu) closeActionMenu();
      confirmed = await confirmAction(action, name);
      if (keepMenu) closeActionMenu();
    }
    if (!confirmed) return;
    var key = action === 'delete' ? 'delete' : 'primary';
    setBusy(name, key, true);
    pauseListRefresh();
    try {
      var current = list.store.get(name);
      if (action === 'delete' && current && current.status === 'running') {
        await postAction('stop', name);
        var waited = await waitForStatus(name, 'stopped', 120000);
        if (!waited.row || waited.row.status !== 'stopped') {
          var status = waited.row ? statusLabel(waited.row.status) : t('unknown');
          throw new Error(tf('Stop before delete did not finish for {name}: status {status}', { name: name, status: status }));
        }
      }
      var wasLast = action === 'delete' && list.rows.length <= 1 && !!findRow(list.rows, name);
      var reply = await postAction(action, name);
      if (!wasLast) {
        var message = reply && typeof reply === 'object' ? str(reply.message).trim() : '';
        showToast(message || action + ' success');
      }
      var warning = reply && typeof reply === 'object' ? str(reply.warning).trim() : '';
      if (action === 'start' && warning) showToast('start warning: ' + warning);
      await fetchList({});
      if (action === 'start') {
        var result = await waitForStatus(name, 'running');
        if (!result.row || result.row.status !== 'running') {
          showToast(action + ' ' + name + ' not ready: status ' + (result.row ? str(result.row.status) : 'unknown'));
        }
      }
    } catch (err) {
      showToast((err && err.message) || 'Action failed');
    } finally {
      resumeListRefresh();
      setBusy(name, key, false);
    }
  }

  async function deleteBuild(name) {
    var confirmed = await openConfirmDialog({
      title: 'Delete Build',
      message: 'Delete build ' + name + '?',
      confirmText: 'Delete',
      danger: true,
      hideCloseButtonOnMobile: true,
    });
    if (!confirmed) return;
    setBusy(name, 'build-delete', true);
    pauseListRefresh();
    try {
      var response = await postJSON('/api/build/delete', { name: name });
      if (!response.ok) {
        var message = str(await readError(response)).trim();
        throw new Error(message || 'Delete failed (' + response.status + ')');
      }
      if (list.localBuild && list.localBuild.name === name) list.localBuild = null;
      showToast('Build deleted');
      if (window.quenlixCreateWizard) window.quenlixCreateWizard.buildDeleted(name);
      await fetchList({ silent: true });
    } catch (err) {
      showToast((err && err.message) || 'Action failed');
    } finally {
      resumeListRefresh();
      setBusy(name, 'build-delete', false);
    }
  }

  async function updateAutoStart(name, input, label) {
    var wanted = input.checked;
    input.disabled = true;
    syncToggle(label, input);
    try {
      var response = await postJSON('/api/instance/update', { name: name, auto_start: wanted });
      if (!response.ok) {
        var message = str(await readError(response)).trim();
        throw new Error(message || 'Update failed (' + response.status + ')');
      }
      showToast('Auto start updated');
      fetchList({ silent: true });
    } catch (err) {
      input.checked = !wanted;
      showToast((err && err.message) || 'Update failed');
    } finally {
      input.disabled = false;
      syncToggle(label, input);
    }
  }

  function syncToggle(label, input) {
    label.classList.toggle('is-checked', input.checked);
    label.classList.toggle('is-disabled', input.disabled);
    var state = label.querySelector('.toggle-state');
    if (state) state.textContent = t(input.checked ? 'ON' : 'OFF');
  }

  // ---------------------------------------------------------------- action menu

  function closeActionMenu() {
    if (!list.openMenu) return;
    list.openMenu = '';
    document.querySelectorAll('.action-menu').forEach(function (menu) {
      menu.hidden = true;
    });
    document.querySelectorAll('.menu-btn').forEach(function (b) {
      b.setAttribute('aria-expanded', 'false');
    });
  }

  function toggleActionMenu(name, menu, trigger) {
    var opening = list.openMenu !== name;
    closeActionMenu();
    if (!opening) return;
    list.openMenu = name;
    menu.hidden = false;
    trigger.setAttribute('aria-expanded', 'true');
  }

  document.addEventListener('click', function (ev) {
    if (!list.openMenu) return;
    if (ev.target.closest && ev.target.closest('.menu-wrap')) return;
    if (confirmPending || sheetPending) return;
    closeActionMenu();
  });

  // ---------------------------------------------------------------- cards

  function infoRow(container, label, value) {
    var row = el('div', 'info-row');
    row.appendChild(el('dt', '', t(label)));
    var dd = el('dd');
    if (value instanceof Node) dd.appendChild(value);
    else dd.textContent = str(value);
    row.appendChild(dd);
    container.appendChild(row);
    return dd;
  }

  function progressBlock(label, percent, extraClass) {
    var p = clampPercent(percent);
    var block = el('div', 'progress-block ' + (extraClass || ''));
    var head = el('div', 'progress-head');
    head.appendChild(el('span', '', t(label)));
    head.appendChild(el('span', 'progress-value', Math.round(p) + '%'));
    block.appendChild(head);
    var bar = el('div', 'bar');
    var fill = el('div', 'bar-fill');
    fill.style.width = p + '%';
    bar.appendChild(fill);
    block.appendChild(bar);
    return block;
  }

  function usageCard(kind, title) {
    var card = el('div', 'usage-card usage-' + kind);
    var head = el('div', 'usage-head');
    head.appendChild(el('span', 'usage-title', t(title)));
    card.appendChild(head);
    return card;
  }

  function buildUsage(row) {
    var name = str(row.name);
    var usage = list.usage.get(name) || { cpu: null, memory: num(row.memory_bytes), read: null, write: null, processes: num(row.process_count) };
    var live = list.live.get(name) || {};
    var wrap = el('div', 'usage-grid');

    var cpuShown = live.cpu ? live.cpu.shown : usage.cpu;
    var cpu = usageCard('cpu', 'CPU');
    cpu.appendChild(el('div', 'usage-value', formatCPU(cpuShown))).dataset.value = 'cpu';
    var cpuBar = el('div', 'bar');
    var cpuFill = el('div', 'bar-fill');
    cpuFill.dataset.bar = 'cpu';
    cpuFill.style.width = clampPercent(cpuShown) + '%';
    cpuBar.appendChild(cpuFill);
    cpu.appendChild(cpuBar);
    cpu.appendChild(el('div', 'usage-trail', tf('Proc {count}', { count: usage.processes })));
    wrap.appendChild(cpu);

    var memShown = live.memory ? live.memory.shown : usage.memory;
    var mem = usageCard('memory', 'Memory');
    mem.appendChild(el('div', 'usage-value', formatMemory(memShown))).dataset.value = 'memory';
    var memBar = el('div', 'bar');
    var memFill = el('div', 'bar-fill');
    memFill.dataset.bar = 'memory';
    memFill.style.width = memoryBarPercent(memShown) + '%';
    memBar.appendChild(memFill);
    mem.appendChild(memBar);
    mem.appendChild(el('div', 'usage-trail', t(footprintLabel(usage.memory))));
    wrap.appendChild(mem);

    var io = usageCard('io', 'IO');
    io.appendChild(el('div', 'usage-io', tf('Read {value}', { value: formatRate(usage.read) })));
    io.appendChild(el('div', 'usage-io', tf('Write {value}', { value: formatRate(usage.write) })));
    io.appendChild(el('div', 'usage-trail', t(flowLabel(usage.read, usage.write))));
    wrap.appendChild(io);
    return wrap;
  }

  function buildCardBody(row) {
    var name = str(row.name);
    var own = !isForeign(row);
    var bodyNode = el('div', 'card-body');
    if (isBuildRow(row)) {
      var failed = row.status === 'failed';
      var panel = el('div', 'state-panel build-panel' + (failed ? ' is-failed' : ''));
      panel.appendChild(el('div', 'state-title', t(failed ? 'Build failed' : 'Build in progress')));
      panel.appendChild(el('div', 'state-hint', t(str(row.build_hint).trim() || (failed ? 'Build failed' : 'Building...'))));
      if (!failed) {
        var progress = clampPercent(row.build_progress);
        var block = progressBlock('Build status', progress);
        if (progress === 0) block.querySelector('.progress-value').textContent = t('Queued');
        panel.appendChild(block);
      }
      var source = str(row.build_source).trim();
      if (source) {
        var chip = el('span', 'chip');
        chip.appendChild(el('span', 'chip-label', t('Source')));
        chip.appendChild(el('span', 'chip-value', source));
        panel.appendChild(chip);
      }
      var buttons = el('div', 'state-actions');
      var view = button('', t(failed ? 'View log' : 'View build'));
      view.addEventListener('click', function () {
        wizard().openBuildProgress(name);
      });
      buttons.appendChild(view);
      var del = button('danger-ghost', t('Delete'));
      markActionControl(del, name, 'build-delete', false);
      del.addEventListener('click', function () {
        deleteBuild(name);
      });
      buttons.appendChild(del);
      panel.appendChild(buttons);
      bodyNode.appendChild(panel);
      return bodyNode;
    }
    if (isInitializing(row)) {
      var init = el('div', 'state-panel init-panel');
      init.appendChild(el('div', 'state-title', t('Initialization in progress')));
      init.appendChild(el('div', 'state-hint', t(str(row.init_hint).trim() || 'Preparing instance...')));
      init.appendChild(progressBlock('Init status', row.init_progress));
      if (own) {
        var details = button('', t('View details'));
        details.addEventListener('click', function () {
          openStatusDetailModal(name);
        });
        init.appendChild(details);
      }
      bodyNode.appendChild(init);
      return bodyNode;
    }
    if (row.status === 'stopping') {
      var stop = el('div', 'state-panel stop-panel');
      stop.appendChild(el('div', 'state-title', t('Stopping in progress')));
      stop.appendChild(el('div', 'state-hint', t(str(row.stop_hint).trim() || 'Waiting for runtime to stop...')));
      stop.appendChild(progressBlock('Stop status', row.stop_progress));
      if (own) {
        stop.classList.add('is-clickable');
        actAsButton(stop, function () {
          openStatusDetailModal(name);
        });
      }
      bodyNode.appendChild(stop);
      return bodyNode;
    }
    if (row.status === 'running') bodyNode.appendChild(buildUsage(row));
    return bodyNode;
  }

  function buildCard(row) {
    var name = str(row.name);
    var own = !isForeign(row);
    var build = isBuildRow(row);
    var initializing = isInitializing(row);
    var status = displayStatus(row);
    var card = el('article', 'instance-card ' + statusClass(status) + (own ? '' : ' is-foreign'));
    card.dataset.name = name;
    if (row.status === 'running' && !initializing && !build) card.dataset.live = '1';

    var head = el('header', 'card-head');
    var title = el('div', 'card-title');
    var dot = el('span', 'status-dot');
    dot.title = statusLabel(status);
    title.appendChild(dot);
    title.appendChild(el('h3', 'instance-name', name));
    if (build || initializing || row.status === 'stopping') {
      title.appendChild(el('span', 'status-badge ' + statusClass(status), statusLabel(status)));
    }
    head.appendChild(title);

    var actions = el('div', 'card-actions');
    var stopHint = t(str(row.stop_hint).trim() || 'Waiting for runtime to stop...');
    var initHint = t(str(row.init_hint).trim() || 'Preparing instance...');
    if (build) {
      var unavailable = button('primary-action', t('Start'), 'play');
      unavailable.disabled = true;
      unavailable.title = t('Unavailable while building');
      actions.appendChild(unavailable);
    } else if (own) {
      var primary;
      if (row.status === 'stopping') {
        primary = button('primary-action', t('Stop'), 'pause');
        primary.title = stopHint;
        markActionControl(primary, name, 'primary', true);
      } else if (row.status === 'running') {
        primary = button('primary-action', t('Stop'), 'pause');
        markActionControl(primary, name, 'primary', false);
        primary.addEventListener('click', function () {
          runInstanceAction(name, 'stop');
        });
      } else {
        primary = button('primary-action accent', t('Start'), 'play');
        markActionControl(primary, name, 'primary', false);
        primary.addEventListener('click', function () {
          runInstanceAction(name, 'start');
        });
      }
      actions.appendChild(primary);
    }

    var terminal;
    if (row.status === 'running' && !initializing) {
      terminal = iconButton('terminal-btn', 'terminal', t('Quenlix Web Shell'));
      terminal.addEventListener('click', function () {
        openWebShell(row);
      });
    } else {
      var why = t('Web Shell unavailable');
      if (initializing) why = initHint;
      else if (row.status === 'stopping') why = stopHint;
      terminal = iconButton('terminal-btn', 'terminal', why);
      terminal.disabled = true;
    }
    actions.appendChild(terminal);

    if (build) {
      var noSettings = iconButton('settings-btn', 'settings', t('Settings unavailable'));
      noSettings.disabled = true;
      actions.appendChild(noSettings);
    } else if (own) {
      var settings = iconButton('settings-btn', 'settings', t('Settings'));
      if (settingsAvailable) {
        settings.addEventListener('click', function () {
          settingHelpers.openSettings(row, 'ssh');
        });
      } else {
        settings.disabled = true;
      }
      actions.appendChild(settings);
    }

    if (own && !build) {
      var wrap = el('div', 'menu-wrap');
      var trigger = iconButton('menu-btn', 'menu', t('More actions'));
      trigger.setAttribute('aria-haspopup', 'menu');
      trigger.setAttribute('aria-expanded', list.openMenu === name ? 'true' : 'false');
      var menu = el('div', 'action-menu');
      menu.setAttribute('role', 'menu');
      menu.hidden = list.openMenu !== name;
      var clone = button('menu-item', t('Clone'));
      clone.setAttribute('role', 'menuitem');
      // A clone needs a stopped source; the entry says so instead of only being greyed out.
      clone.disabled = row.status !== 'stopped';
      if (clone.disabled) {
        clone.title = t('Stop the instance to clone it.');
        clone.appendChild(el('span', 'menu-hint', t('Stop the instance to clone it.')));
      }
      clone.addEventListener('click', function () {
        closeActionMenu();
        wizard().openCloneModal(name);
      });
      menu.appendChild(clone);
      var del = button('menu-item danger-text', t('Delete'));
      del.setAttribute('role', 'menuitem');
      markActionControl(del, name, 'delete', row.status !== 'stopped' && row.status !== 'running');
      del.addEventListener('click', function () {
        runInstanceAction(name, 'delete');
      });
      menu.appendChild(del);
      trigger.addEventListener('click', function (ev) {
        ev.stopPropagation();
        toggleActionMenu(name, menu, trigger);
      });
      wrap.appendChild(trigger);
      wrap.appendChild(menu);
      actions.appendChild(wrap);
    }
    head.appendChild(actions);
    card.appendChild(head);

    var info = el('dl', 'card-info');
    if (!own) {
      infoRow(info, 'App', str(row.owner_app_name).trim() || str(row.owner_deploy_id).trim() || '-');
    }
    infoRow(info, 'OS', osLabel(row));
    infoRow(info, 'User', str(row.username).trim() || '-');
    infoRow(info, 'SSH', buildSSHCell(row));
    infoRow(info, 'Network', networkLabel(row));
    var uptime = Number(row.uptime_sec);
    if ((status === 'running' || status === 'initializing' || status === 'stopping') && isFinite(uptime) && row.uptime_sec !== null && row.uptime_sec !== undefined && uptime >= 0) {
      infoRow(info, 'Started', new Date(Date.now() - uptime * 1000).toLocaleString());
    }
    if (own) {
      var label = el('label', 'toggle');
      var input = el('input');
      input.type = 'checkbox';
      input.checked = row.auto_start === true;
      input.disabled = build;
      label.appendChild(input);
      label.appendChild(el('span', 'toggle-track'));
      label.appendChild(el('span', 'toggle-state'));
      syncToggle(label, input);
      input.addEventListener('change', function () {
        updateAutoStart(name, input, label);
      });
      infoRow(info, 'Auto Start', label);
    } else {
      infoRow(info, 'Auto Start', t(row.auto_start === true ? 'ON' : 'OFF'));
    }
    card.appendChild(info);
    card.appendChild(buildCardBody(row));
    // A build's card opens its build view, as its "View build" button does.
    if (build && own) {
      card.classList.add('is-build');
      card.addEventListener('click', function (ev) {
        if (ev.target.closest && ev.target.closest('button, a, input, label, select')) return;
        wizard().openBuildProgress(name);
      });
    }
    return card;
  }

  function drawList(rows) {
    var now = performance.now();
    updateUsage(rows, now);
    var signature = signatureOf(rows);
    if (signature === list.signature) {
      rebuildStore(rows);
      paintLiveValues();
      return;
    }
    list.signature = signature;
    rebuildStore(rows);
    var own = [];
    var foreign = [];
    rows.forEach(function (row) {
      if (row && typeof row === 'object') (isForeign(row) ? foreign : own).push(row);
    });

    if (!own.length && !foreign.length) {
      nodes.empty.hidden = false;
      nodes.ownSection.hidden = true;
      nodes.otherSection.hidden = true;
      nodes.loadMore.hidden = true;
      nodes.ownList.replaceChildren();
      nodes.otherList.replaceChildren();
      list.store = new Map();
      list.live = new Map();
      list.samples = new Map();
      list.usage = new Map();
      closeActionMenu();
      refreshStatusDetail();
      return;
    }
    nodes.empty.hidden = true;
    nodes.ownSection.hidden = own.length === 0;
    var cards = own.slice(0, list.renderLimit).map(buildCard);
    nodes.ownList.replaceChildren.apply(nodes.ownList, cards);
    var remaining = own.length - Math.min(own.length, list.renderLimit);
    nodes.loadMore.hidden = remaining <= 0;
    if (remaining > 0) nodes.loadMore.textContent = t('Load more') + ' (' + remaining + ')';
    nodes.otherSection.hidden = foreign.length === 0;
    nodes.otherList.replaceChildren.apply(nodes.otherList, foreign.map(buildCard));
    if (list.openMenu && !list.store.has(list.openMenu)) closeActionMenu();
    pruneOverlayScrollbars();
    paintLiveValues();
    refreshStatusDetail();
  }

  function redrawAll() {
    list.signature = null;
    renderListWithBuild(list.rows);
  }

  // ---------------------------------------------------------------- status details

  var detailNodes = {
    root: $('status-detail-modal'),
    backdrop: document.querySelector('#status-detail-modal .modal-backdrop'),
    title: $('status-detail-title'),
    intro: $('status-detail-intro'),
    content: $('status-detail-content'),
    close: $('status-detail-close'),
  };

  function renderStatusDetail() {
    var name = list.detailName;
    var row = list.store.get(name) || null;
    detailNodes.title.textContent = row ? tf('Instance details - {name}', { name: name }) : t('Instance details');
    detailNodes.intro.textContent = row
      ? tf('View the current runtime status for {name}.', { name: name })
      : t('View the current runtime status.');
    var content = [];
    if (!row) {
      content.push(el('p', 'detail-hint', t('Instance not found.')));
      detailNodes.content.replaceChildren.apply(detailNodes.content, content);
      return;
    }
    var status = displayStatus(row);
    var heading = 'Runtime status';
    var hint = t('No runtime details are available for the current state.');
    if (status === 'initializing') {
      heading = 'Initializing';
      hint = t(str(row.init_hint).trim() || 'Preparing instance...');
    } else if (status === 'stopping') {
      heading = 'Stopping';
      hint = t(str(row.stop_hint).trim() || 'Waiting for instance to stop...');
    }
    var section = el('section', 'detail-section');
    var head = el('div', 'detail-head');
    head.appendChild(el('h4', '', t(heading)));
    head.appendChild(el('span', 'status-badge ' + statusClass(status), statusLabel(status)));
    section.appendChild(head);
    section.appendChild(el('p', 'detail-hint', hint));
    if (status === 'initializing') section.appendChild(progressBlock('Initialization status', row.init_progress));
    if (status === 'stopping') section.appendChild(progressBlock('Stopping status', row.stop_progress));
    content.push(section);
    var facts = el('dl', 'card-info detail-facts');
    infoRow(facts, 'Name', name);
    infoRow(facts, 'Network', networkLabel(row));
    infoRow(facts, 'User', str(row.username).trim() || '-');
    infoRow(facts, 'Owner', isForeign(row) ? str(row.owner_app_name).trim() || str(row.owner_deploy_id).trim() || '-' : t('Current app'));
    content.push(facts);
    var serviceError = str(row.ssh_service_error).trim();
    var forwardError = forwardErrorText(row);
    if (serviceError || forwardError) {
      var ssh = el('section', 'detail-ssh');
      ssh.appendChild(el('h4', '', t('SSH details')));
      var sshFacts = el('dl', 'card-info');
      if (serviceError) infoRow(sshFacts, 'SSHD error', t(serviceError));
      if (forwardError) infoRow(sshFacts, 'SSH forward error', forwardError);
      ssh.appendChild(sshFacts);
      content.push(ssh);
    }
    detailNodes.content.replaceChildren.apply(detailNodes.content, content);
  }

  function isStatusDetailOpen() {
    return !detailNodes.root.hidden;
  }

  function refreshStatusDetail() {
    if (isStatusDetailOpen()) renderStatusDetail();
  }

  function openStatusDetailModal(name) {
    list.detailName = str(name);
    renderStatusDetail();
    var wasOpen = isStatusDetailOpen();
    detailNodes.root.hidden = false;
    if (!wasOpen || historyOverlayName() !== 'status-detail') noteOverlayOpened('status-detail', { name: list.detailName });
    syncQuenlixOverlayEnvironment();
    detailNodes.close.focus();
  }

  function hideStatusDetail() {
    detailNodes.root.hidden = true;
    list.detailName = '';
    syncQuenlixOverlayEnvironment();
  }

  function closeStatusDetailModal() {
    if (!isStatusDetailOpen()) return;
    if (!closeOverlayThroughHistory('status-detail', 'close')) hideStatusDetail();
  }

  overlays['status-detail'] = {
    isOpen: isStatusDetailOpen,
    closeFromHistory: hideStatusDetail,
  };

  detailNodes.close.addEventListener('click', closeStatusDetailModal);
  detailNodes.backdrop.addEventListener('click', function () {
    if (!isQuenlixMobileViewport()) closeStatusDetailModal();
  });

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    if (openSelectMenu) {
      closeSelectMenu();
    } else if (confirmPending) {
      requestConfirmClose(false);
    } else if (list.openMenu) {
      closeActionMenu();
    } else if (isStatusDetailOpen()) {
      closeStatusDetailModal();
    } else {
      ['ssh-forward', 'settings', 'create'].some(function (name) {
        var overlay = overlays[name];
        if (!overlay || !overlay.isOpen() || !overlay.escape) return false;
        overlay.escape();
        return true;
      });
    }
  });

  // A focused field inside a dialog on a phone is moved to the middle of the view
  // once the on-screen keyboard has taken its room.
  document.addEventListener('focusin', function (ev) {
    var target = ev.target;
    if (!isQuenlixMobileViewport() || !target || !target.closest) return;
    var field =
      target.matches('select, input[type="text"], input[type="number"], input:not([type])') &&
      target.closest('.modal, .sheet');
    if (!field) return;
    window.setTimeout(function () {
      if (document.activeElement === target) target.scrollIntoView({ block: 'center' });
    }, 180);
  });

  // ---------------------------------------------------------------- start-up

  i18n.applyI18n(document);
  if (window.quenlixHomeVConsole) window.quenlixHomeVConsole.init({ t: t, showToast: showToast });
  applyTheme(window.__QUENLIX_THEME__ === 'light' ? 'light' : 'dark');
  window.quenlixIOSCloseButton.setVisible(true);
  if (!window.quenlixInstanceSelector) throw new Error('Instance selector helpers not found');

  if (window.location.pathname === '/') {
    var params = new URLSearchParams(window.location.search);
    if (params.get('view') === 'home') {
      params.delete('view');
      var query = params.toString();
      window.history.replaceState(window.history.state, '', '/' + (query ? '?' + query : '') + window.location.hash);
    }
  }

  themeButton.addEventListener('click', toggleTheme);
  createButtons.forEach(function (b) {
    b.disabled = false;
    b.addEventListener('click', function () {
      wizard().openModal();
    });
  });
  nodes.loadMore.addEventListener('click', function () {
    list.renderLimit += RENDER_STEP;
    redrawAll();
  });
  mobileQuery.addEventListener('change', function () {
    closeActionMenu();
  });
  syncAppViewportHeight();
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', syncAppViewportHeight);
    window.visualViewport.addEventListener('scroll', syncAppViewportHeight);
  }
  window.addEventListener('resize', function () {
    syncAppViewportHeight();
    scrollbarTrackers.forEach(function (tracker) {
      tracker.layout();
    });
  });
  attachOverlayScrollbar(document.scrollingElement, body, 12);
  attachOverlayScrollbar(detailNodes.content, document.querySelector('#status-detail-modal .modal-card'), 26);

  window.quenlixFetch = quenlixFetch;
  window.readError = readError;
  window.readJSONSafe = readJSONSafe;
  window.showToast = showToast;
  window.openConfirmDialog = openConfirmDialog;
  window.openMobileStopSheet = openMobileStopSheet;
  window.isQuenlixMobileViewport = isQuenlixMobileViewport;
  window.quenlixEnhanceControls = enhanceControls;
  window.quenlixEnhanceSelect = enhanceSelect;
  window.quenlixBindChoiceGroup = bindChoiceGroup;
  window.quenlixEnhancePasswordField = enhancePasswordField;
  window.quenlixEnhanceNumberField = enhanceNumberField;
  window.quenlixAttachOverlayScrollbar = attachOverlayScrollbar;
  window.syncQuenlixOverlayEnvironment = syncQuenlixOverlayEnvironment;
  window.quenlixHome = {
    defaultAccountName: defaultAccountName,
    fetchList: fetchList,
    waitForStatus: waitForStatus,
    pauseListRefresh: pauseListRefresh,
    resumeListRefresh: resumeListRefresh,
    openStatusDetailModal: openStatusDetailModal,
    closeStatusDetailModal: closeStatusDetailModal,
    resolveInstanceSelector: resolveInstanceSelector,
    postJSON: postJSON,
    deleteBuild: deleteBuild,
    // The overlays of the dialogs that live in their own scripts.
    registerOverlay: function (name, overlay) {
      overlays[name] = overlay;
    },
    noteOverlayOpened: noteOverlayOpened,
    closeOverlayThroughHistory: closeOverlayThroughHistory,
    historyOverlayName: historyOverlayName,
    rows: function () {
      return list.rows;
    },
    storedRow: function (name) {
      return list.store.get(str(name)) || null;
    },
    localBuild: function () {
      return list.localBuild;
    },
    setLocalBuild: function (session) {
      list.localBuild = session || null;
      redrawAll();
    },
    redraw: redrawAll,
    forwardTargetPort: forwardTargetPort,
    forwardErrorKey: forwardErrorKey,
  };

  fetchList({});
  window.setInterval(function () {
    if (list.pause > 0 || list.refreshing) return;
    list.refreshing = true;
    fetchList({ silent: true }).finally(function () {
      list.refreshing = false;
    });
  }, REFRESH_MS);
})();
