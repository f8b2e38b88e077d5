// Instance selectors on the page side: "name" for the current application's
// instances, "name@deploy-id" for those of another application.
(function () {
  'use strict';
  var NAME_RE = /^[a-z0-9][a-z0-9-]{0,62}$/;
  var DEPLOY_ID_RE = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function parseInstanceSelector(value) {
    var raw = text(value).trim();
    if (!raw) return null;
    var parts = raw.split('@');
    if (parts.length > 2) return null;
    var name = parts[0].trim();
    if (!NAME_RE.test(name)) return null;
    var explicit = parts.length === 2;
    var deployID = '';
    if (explicit) {
      deployID = parts[1].trim();
      if (!DEPLOY_ID_RE.test(deployID)) return null;
    }
    return {
      name: name,
      deployID: deployID,
      explicit: explicit,
      selector: explicit ? name + '@' + deployID : name,
    };
  }

  function normalizeInstanceSelector(value) {
    var parsed = parseInstanceSelector(value);
    return parsed ? parsed.selector : '';
  }

  function buildInstanceSelector(options) {
    var opts = options || {};
    var name = text(opts.name).trim();
    if (!NAME_RE.test(name)) return '';
    if (opts.ownerIsCurrentApp) return name;
    var deployID = text(opts.ownerDeployID).trim();
    if (!DEPLOY_ID_RE.test(deployID)) return '';
    return name + '@' + deployID;
  }

  window.quenlixInstanceSelector = {
    buildInstanceSelector: buildInstanceSelector,
    normalizeInstanceSelector: normalizeInstanceSelector,
    parseInstanceSelector: parseInstanceSelector,
  };
})();
