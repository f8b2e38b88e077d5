// The confirmation dialog and, on phones, the bottom sheet for stop and delete.
import { $, str, t } from './dom.js';
import { closeOverlayThroughHistory, isQuenlixMobileViewport, noteOverlayOpened, overlays, syncQuenlixOverlayEnvironment } from './overlays.js';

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
export var confirmPending = null;

function finishConfirm(decision) {
  var pending = confirmPending;
  if (!pending) return;
  confirmPending = null;
  confirmNodes.root.hidden = true;
  syncQuenlixOverlayEnvironment();
  pending.resolve(!!decision);
}

export function requestConfirmClose(decision) {
  if (!confirmPending) return;
  if (!closeOverlayThroughHistory('confirm', 'resolve', decision)) finishConfirm(decision);
}

export function openConfirmDialog(options) {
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
export var sheetPending = null;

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

export function openMobileStopSheet(options) {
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
