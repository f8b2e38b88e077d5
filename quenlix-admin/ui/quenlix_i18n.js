// Translation of the page: English is the source language; Simplified
// Chinese comes from quenlixI18nData ("exact" texts and named templates).
(function () {
  'use strict';
  var data = window.quenlixI18nData || { exact: {}, templates: {} };
  var exact = data.exact || {};
  var templates = data.templates || {};

  function detectLanguage() {
    var candidates = [];
    var nav = window.navigator || {};
    if (nav.languages && nav.languages.length) {
      for (var i = 0; i < nav.languages.length; i++) candidates.push(nav.languages[i]);
    }
    candidates.push(nav.language);
    for (var j = 0; j < candidates.length; j++) {
      var c = candidates[j] === undefined || candidates[j] === null ? '' : String(candidates[j]).trim();
      if (c) return c.toLowerCase().indexOf('zh') === 0 ? 'zh' : 'en';
    }
    return 'en';
  }

  var language = detectLanguage();
  if (language === 'zh') document.documentElement.setAttribute('lang', 'zh-CN');

  function has(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  function fill(template, values) {
    var vals = values || {};
    return String(template).replace(/\{([A-Za-z0-9_]+)\}/g, function (_, name) {
      var v = vals[name];
      return v === undefined || v === null ? '' : String(v);
    });
  }

  function tf(key, values) {
    if (language !== 'zh') return fill(key, values);
    if (has(exact, key)) return fill(exact[key], values);
    if (has(templates, key)) return fill(templates[key], values);
    return fill(key, values);
  }

  function tpl(name, values) {
    return has(templates, name) ? fill(templates[name], values) : null;
  }

  var INTRO_PERSISTENT =
    /^Terminal tabs are persistent terminal windows\.[\s\S]*?`([^`]+)`[\s\S]*$/;
  var INTRO_TMUX = /^Terminal tabs are tmux-backed windows\.[\s\S]*?`([^`]+)`[\s\S]*$/;

  // Each entry: expression, template name, and the groups' placeholders;
  // a placeholder ending in "*" is translated first.
  var PATTERNS = [
    [/^Step (\d+) of (\d+)$/, 'step', ['step', 'total']],
    [/^Settings - (.+)$/, 'settings_title', ['name']],
    [/^SSH Settings - (.+)$/, 'ssh_settings_title', ['name']],
    [/^SSH Forward - (.+)$/, 'ssh_forward_title', ['name']],
    [/^Manage SSH, mounts, and networking for (.+)\.$/, 'settings_intro', ['name']],
    [/^Manage SSH, mounts, networking, and snapshots for (.+)\.$/, 'settings_intro', ['name']],
    [/^Delete build (.+)\?$/, 'delete_build', ['name']],
    [/^Delete snapshot (.+)\?$/, 'delete_snapshot', ['name']],
    [/^Stop (.+)\?$/, null, ['name']],
    [/^Switch snapshot (.+)\? This will restart the container\.$/, 'switch_snapshot', ['name']],
    [/^Switch snapshot (.+)\? The instance must stay stopped during restore\.$/, 'switch_snapshot', ['name']],
    [/^Delete (.+)\?$/, 'delete_instance', ['name']],
    [/^Name check: (.+)$/, 'name_check', ['message*']],
    [/^(.+?) success$/, 'action_success', ['action*']],
    [/^start warning: (.+)$/, 'action_warning', ['warning*']],
    [/^(.+?) (.+?) not ready: status (.+)$/, 'action_not_ready', ['action*', 'name', 'status*']],
    [/^Font size: (\d+)px$/, 'font_size', ['size']],
    [/^Font size reset: (\d+)px$/, 'font_size_reset', ['size']],
    [/^Themes: (.+)$/, 'theme_button', ['name']],
    [/^Use (.+) theme$/, 'theme_use', ['name']],
    [/^Switch container\. Current: (.+)$/, 'switch_current', ['name']],
    [/^Container: (.+) \((.+)\)$/, 'container_title', ['name', 'status*']],
    [/^Status: (.+)$/, 'status_prefix', ['status*']],
    [/^(.+) connection error$/, 'connection_error', ['label']],
    [/^Failed to close tab (.+)$/, 'failed_close_tab', ['tab_id']],
    [/^A process is still running in this tab( \(.+\))?\. Close it\?$/, 'confirm_busy_tab_single', ['command']],
    [/^There are (\d+) running terminals in this tab\. Close them\?$/, 'confirm_busy_tab_multi', ['count']],
    [/^A process is still running in this terminal( \(.+\))?\. Close it\?$/, 'confirm_busy_pane', ['command']],
    [/^Close (\d+) other tabs\? (\d+) tabs have running terminals\.$/, 'confirm_close_other_tabs_busy', ['count', 'busy']],
    [/^Close (\d+) other tab\? (\d+) tab has running terminals\.$/, 'confirm_close_other_tabs_busy', ['count', 'busy']],
    [/^Close (\d+) other tabs\?$/, 'confirm_close_other_tabs', ['count']],
    [/^Enter a new terminal label\.$/, 'rename_prompt', []],
    [INTRO_PERSISTENT, 'intro_message', ['command']],
    [INTRO_TMUX, 'intro_message', ['command']],
  ];

  var DURATIONS = [
    [/^0s$/, function () { return '0秒'; }],
    [/^(\d+)d (\d+)h$/, function (m) { return m[1] + '天' + m[2] + '小时'; }],
    [/^(\d+)h (\d+)m$/, function (m) { return m[1] + '小时' + m[2] + '分钟'; }],
    [/^(\d+)m (\d+)s$/, function (m) { return m[1] + '分钟' + m[2] + '秒'; }],
    [/^(\d+)s$/, function (m) { return m[1] + '秒'; }],
  ];

  function t(value) {
    var text = value === undefined || value === null ? '' : String(value);
    if (language !== 'zh') return text;
    if (!text) return '';
    if (has(exact, text)) return exact[text];
    for (var i = 0; i < PATTERNS.length; i++) {
      var p = PATTERNS[i];
      var m = p[0].exec(text);
      if (!m) continue;
      var values = {};
      for (var g = 0; g < p[2].length; g++) {
        var key = p[2][g];
        var v = m[g + 1] === undefined ? '' : m[g + 1];
        if (key.charAt(key.length - 1) === '*') {
          key = key.slice(0, -1);
          v = t(v);
        }
        values[key] = v;
      }
      if (p[1] === null) return '确定要停止 ' + values.name + ' 吗？';
      var out = tpl(p[1], values);
      if (out !== null) return out;
      return text;
    }
    for (var d = 0; d < DURATIONS.length; d++) {
      var dm = DURATIONS[d][0].exec(text);
      if (dm) return DURATIONS[d][1](dm);
    }
    return text;
  }

  function applyI18n(root) {
    var scope = root || document;
    var nodes = scope.querySelectorAll ? scope.querySelectorAll('[data-i18n]') : [];
    for (var i = 0; i < nodes.length; i++) {
      nodes[i].textContent = t(nodes[i].getAttribute('data-i18n'));
    }
    var attrNodes = scope.querySelectorAll ? scope.querySelectorAll('[data-i18n-attr]') : [];
    for (var j = 0; j < attrNodes.length; j++) {
      var entries = String(attrNodes[j].getAttribute('data-i18n-attr') || '').split(';');
      for (var k = 0; k < entries.length; k++) {
        var entry = entries[k];
        var colon = entry.indexOf(':');
        if (colon < 1) continue;
        var attr = entry.slice(0, colon).trim();
        var key = entry.slice(colon + 1).trim();
        if (attr) attrNodes[j].setAttribute(attr, t(key));
      }
    }
  }

  window.quenlixI18n = { language: language, t: t, tf: tf, applyI18n: applyI18n };
})();
