// Notices, the viewport, and the overlays: the page held under them and the history
// entries that let the back button on a phone close them.
import { $, body, html, str, t } from './dom.js';

// ---------------------------------------------------------------- notices

var toastNode = $('toast');
var toastTimer = 0;

// Each notice stays its full time: an earlier notice's timer must not hide a later one.
export function showToast(message) {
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

export var mobileQuery = window.matchMedia('(max-width: 820px)');

export function isQuenlixMobileViewport() {
  return mobileQuery.matches;
}

export function syncAppViewportHeight() {
  var vv = window.visualViewport;
  var height = vv ? vv.height : window.innerHeight;
  html.style.setProperty('--app-vh', height / 100 + 'px');
}

// ---------------------------------------------------------------- overlays

// name -> { isOpen(), closeFromHistory(pending) }
export var overlays = {};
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

export function syncQuenlixOverlayEnvironment() {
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

export function historyOverlayName() {
  var state = window.history.state;
  return state && typeof state === 'object' && state.quenlixOverlay ? state.quenlixOverlay : '';
}

// On a phone each open overlay owns a history entry, so the back button closes it.
export function noteOverlayOpened(name, data) {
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
export function closeOverlayThroughHistory(name, action, decision) {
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

// The dialogs of the other modules register their overlay here.
export function registerOverlay(name, overlay) {
  overlays[name] = overlay;
}
