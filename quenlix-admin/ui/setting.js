// Factory of the settings-dialog functions. The settings and SSH forward
// dialogs are not part of the page yet: their openers stay disabled.
(function () {
  'use strict';
  window.createHomeSettingHelpers = function createHomeSettingHelpers() {
    return {
      available: false,
      openSettings: function () {},
      openSSHForward: function () {},
    };
  };
})();
