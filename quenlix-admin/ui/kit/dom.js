// What every module of the page shares: the translation functions, lookup by id, text and
// number coercion of server values, element building (text always goes in as text), the
// custom toggles' state, and a few small controls.
export var i18n = window.quenlixI18n;
export var t = i18n.t;
export var tf = i18n.tf;
export var html = document.documentElement;
export var body = document.body;

export function $(id) {
  return document.getElementById(id);
}

export function str(value) {
  return value === undefined || value === null ? '' : String(value);
}

export function num(value) {
  var n = Number(value);
  return isFinite(n) ? n : 0;
}

// el('div', 'class names', 'text') builds an element; text is always text.
export function el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A custom toggle (label.toggle around a checkbox) mirrors its input's checked and disabled state.
export function syncToggleLabel(label) {
  var input = label.querySelector('input[type="checkbox"]');
  if (!input) return;
  label.classList.toggle('is-checked', input.checked);
  label.classList.toggle('is-disabled', input.disabled);
}

export function syncToggles(root) {
  root.querySelectorAll('label.toggle').forEach(function (label) {
    syncToggleLabel(label);
  });
}

export function icon(name) {
  var node = el('span', 'icon icon-' + name);
  node.setAttribute('aria-hidden', 'true');
  return node;
}

export function button(className, label, iconName) {
  var b = el('button', 'btn ' + (className || ''));
  b.type = 'button';
  if (iconName) b.appendChild(icon(iconName));
  if (label) b.appendChild(el('span', 'btn-label', label));
  return b;
}

export function iconButton(className, iconName, label) {
  var b = button('icon-btn ' + (className || ''), '', iconName);
  b.title = label;
  b.setAttribute('aria-label', label);
  return b;
}

export function sleep(ms) {
  return new Promise(function (resolve) {
    window.setTimeout(resolve, ms);
  });
}

// Elements that act as buttons without being buttons answer Enter and Space.
export function actAsButton(node, handler) {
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

