// The admin page's entry: binds the shell, starts the debug console and the theme, prepares the
// create wizard, then fetches the instance list and refreshes it every few seconds. The modules
// talk through their imports; the few names put on the window below are for the debug console
// and the tests, and no script of the page reads them.
import { attachOverlayScrollbar, closeSelectMenu, enhanceControls, openSelectMenu, scrollbarTrackers } from './kit/controls.js';
import { confirmPending, requestConfirmClose } from './kit/dialogs.js';
import { body, i18n, t } from './kit/dom.js';
import { isQuenlixMobileViewport, mobileQuery, overlays, showToast, syncAppViewportHeight, syncQuenlixOverlayEnvironment } from './kit/overlays.js';
import { applyTheme, themeButton, toggleTheme } from './kit/theme.js';
import { closeActionMenu } from './list/actions.js';
import { redrawAll } from './list/cards.js';
import { closeStatusDetailModal, detailNodes, isStatusDetailOpen } from './list/details.js';
import { REFRESH_MS, RENDER_STEP, createButtons, fetchList, list, localBuild, nodes, storedRow } from './list/store.js';
import { initWizard, openModal } from './wizard/wizard.js';

// Escape closes the innermost open thing.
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
    openModal();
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

window.isQuenlixMobileViewport = isQuenlixMobileViewport;
window.syncQuenlixOverlayEnvironment = syncQuenlixOverlayEnvironment;
window.quenlixEnhanceControls = enhanceControls;
window.quenlixHome = {
  fetchList: fetchList,
  rows: function () {
    return list.rows;
  },
  storedRow: storedRow,
  localBuild: localBuild,
};

initWizard();
fetchList({});
window.setInterval(function () {
  if (list.pause > 0 || list.refreshing) return;
  list.refreshing = true;
  fetchList({ silent: true }).finally(function () {
    list.refreshing = false;
  });
}, REFRESH_MS);
