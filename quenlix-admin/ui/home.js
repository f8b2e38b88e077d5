(function () {
  'use strict';
  var config = window.quenlixHomeConfig || { apiBaseURL: '/api' };
  var app = document.getElementById('app');
  if (app) {
    app.textContent = 'Quenlix';
    app.dataset.apiBase = config.apiBaseURL;
  }
})();
