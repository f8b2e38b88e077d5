// DOM helpers the admin page's scripts share: lookup by id, text and number coercion of server
// values, element building (text always goes in as text) and the custom toggles' state.
(function () {
  'use strict';

  function $(id) {
    return document.getElementById(id);
  }

  function str(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function num(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  // el('div', 'class names', 'text') builds an element; text is always text.
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // A custom toggle (label.toggle around a checkbox) mirrors its input's checked and disabled state.
  function syncToggleLabel(label) {
    var input = label.querySelector('input[type="checkbox"]');
    if (!input) return;
    label.classList.toggle('is-checked', input.checked);
    label.classList.toggle('is-disabled', input.disabled);
  }

  function syncToggles(root) {
    root.querySelectorAll('label.toggle').forEach(function (label) {
      syncToggleLabel(label);
    });
  }

  window.quenlixDom = { $: $, str: str, num: num, el: el, syncToggleLabel: syncToggleLabel, syncToggles: syncToggles };
})();
