// Bridge to the close button of the platform's iOS client; a no-op in other browsers.
(function () {
  'use strict';
  function setVisible(visible) {
    try {
      var handlers = window.webkit && window.webkit.messageHandlers;
      var handler = handlers && handlers.SetCloseBtnShowStatus;
      if (handler && typeof handler.postMessage === 'function') {
        handler.postMessage({ params: [!!visible] });
      }
    } catch (err) {
      // The bridge is best effort: the page works without the native button.
    }
  }
  window.quenlixIOSCloseButton = { setVisible: setVisible };
  window.setIosCloseButtonVisible = setVisible;
})();
