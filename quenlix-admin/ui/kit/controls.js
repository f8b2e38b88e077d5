// The custom controls: overlay scrollbars, select lists, choice buttons, password and
// number fields.
import { button, el, icon, iconButton, syncToggleLabel, t } from './dom.js';

// ---------------------------------------------------------------- overlay scrollbars

export var scrollbarTrackers = [];

// Draws a scrollbar over scroller (the page when scroller is the document's
// scrolling element): shown while scrolling or hovering the edge strip.
export function attachOverlayScrollbar(scroller, host, level) {
  var isPage = scroller === document.scrollingElement;
  var bar = el('div', 'overlay-scrollbar' + (isPage ? ' is-page' : ''));
  var thumb = el('div', 'overlay-scrollbar-thumb');
  bar.appendChild(thumb);
  bar.style.zIndex = String(level);
  host.appendChild(bar);
  var hideTimer = 0;
  var dragging = null;

  function metrics() {
    var view = isPage ? window.innerHeight : scroller.clientHeight;
    return { view: view, total: scroller.scrollHeight, top: scroller.scrollTop };
  }

  function layout() {
    var m = metrics();
    var scrollable = m.total > m.view + 1;
    bar.classList.toggle('is-scrollable', scrollable);
    if (!scrollable) return;
    var thumbHeight = Math.max(100, (m.view / m.total) * m.view);
    thumbHeight = Math.min(thumbHeight, m.view);
    var room = m.view - thumbHeight;
    var offset = room * (m.top / (m.total - m.view));
    thumb.style.height = thumbHeight + 'px';
    thumb.style.transform = 'translateY(' + offset + 'px)';
    if (!isPage) {
      var rect = scroller.getBoundingClientRect();
      var hostRect = host.getBoundingClientRect();
      bar.style.top = rect.top - hostRect.top + 'px';
      bar.style.height = m.view + 'px';
      bar.style.left = rect.right - hostRect.left - 16 + 'px';
    }
  }

  function show(delay) {
    layout();
    bar.classList.add('is-visible');
    window.clearTimeout(hideTimer);
    hideTimer = window.setTimeout(function () {
      if (!dragging) bar.classList.remove('is-visible');
    }, delay);
  }

  var target = isPage ? window : scroller;
  target.addEventListener('scroll', function () {
    show(1000);
  }, { passive: true });
  scroller.addEventListener('touchmove', function () {
    show(2000);
  }, { passive: true });
  bar.addEventListener('pointerenter', function () {
    show(1000);
  });
  bar.addEventListener('pointermove', function () {
    show(1000);
  });
  thumb.addEventListener('pointerdown', function (ev) {
    ev.preventDefault();
    dragging = { y: ev.clientY, top: scroller.scrollTop };
    thumb.setPointerCapture(ev.pointerId);
  });
  thumb.addEventListener('pointermove', function (ev) {
    if (!dragging) return;
    var m = metrics();
    var thumbHeight = thumb.getBoundingClientRect().height;
    var room = Math.max(1, m.view - thumbHeight);
    scroller.scrollTop = dragging.top + ((ev.clientY - dragging.y) / room) * (m.total - m.view);
  });
  thumb.addEventListener('pointerup', function () {
    dragging = null;
    show(1000);
  });
  var tracker = { scroller: scroller, bar: bar, layout: layout };
  scrollbarTrackers.push(tracker);
  return tracker;
}

// Containers that left the document lose their scrollbar.
export function pruneOverlayScrollbars() {
  scrollbarTrackers = scrollbarTrackers.filter(function (tracker) {
    if (tracker.scroller === document.scrollingElement || tracker.scroller.isConnected) return true;
    tracker.bar.remove();
    return false;
  });
}

// ---------------------------------------------------------------- custom controls

export var openSelectMenu = null;

function dispatch(node, type) {
  node.dispatchEvent(new Event(type, { bubbles: true }));
}

function selectedOptionText(select) {
  var option = select.options[select.selectedIndex];
  return option ? option.textContent : '';
}

export function closeSelectMenu() {
  if (!openSelectMenu) return;
  openSelectMenu.menu.hidden = true;
  openSelectMenu.button.setAttribute('aria-expanded', 'false');
  openSelectMenu = null;
}

// A select inside a dialog becomes a button with a list of options; the hidden native
// select stays the source of truth.
function enhanceSelect(select) {
  if (select.dataset.enhanced === '1') return;
  select.dataset.enhanced = '1';
  var wrap = el('div', 'qx-select');
  select.parentNode.insertBefore(wrap, select);
  wrap.appendChild(select);
  select.classList.add('qx-native-hidden');
  select.tabIndex = -1;
  select.setAttribute('aria-hidden', 'true');
  var trigger = button('qx-select-button', '');
  trigger.appendChild(el('span', 'btn-label'));
  trigger.setAttribute('aria-haspopup', 'listbox');
  trigger.setAttribute('aria-expanded', 'false');
  trigger.appendChild(icon('chevron-right'));
  var menu = el('div', 'qx-select-menu');
  menu.setAttribute('role', 'listbox');
  menu.hidden = true;
  wrap.appendChild(trigger);
  wrap.appendChild(menu);

  function rebuild() {
    trigger.querySelector('.btn-label').textContent = selectedOptionText(select);
    trigger.disabled = select.disabled;
    var items = Array.prototype.map.call(select.options, function (option, index) {
      var item = button('qx-select-option', option.textContent, 'check-circle');
      var selected = index === select.selectedIndex;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', selected ? 'true' : 'false');
      item.classList.toggle('is-selected', selected);
      item.disabled = option.disabled;
      item.addEventListener('click', function () {
        closeSelectMenu();
        if (select.selectedIndex === index) return;
        select.selectedIndex = index;
        rebuild();
        dispatch(select, 'change');
      });
      return item;
    });
    menu.replaceChildren.apply(menu, items);
    if (select.disabled && openSelectMenu && openSelectMenu.menu === menu) closeSelectMenu();
  }

  trigger.addEventListener('click', function (ev) {
    ev.stopPropagation();
    var wasOpen = openSelectMenu && openSelectMenu.menu === menu;
    closeSelectMenu();
    if (wasOpen || select.disabled) return;
    rebuild();
    menu.hidden = false;
    trigger.setAttribute('aria-expanded', 'true');
    openSelectMenu = { menu: menu, button: trigger };
  });
  select.addEventListener('change', rebuild);
  new MutationObserver(rebuild).observe(select, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['disabled'],
  });
  rebuild();
  attachOverlayScrollbar(menu, wrap, 28);
}

// A group of choice buttons mirrors the hidden select named by its "data-select".
function bindChoiceGroup(group, root) {
  if (group.dataset.enhanced === '1') return;
  var key = group.getAttribute('data-select');
  var scope = root || document;
  var select = scope.querySelector('select[name="' + CSS.escape(key) + '"]') || document.getElementById(key);
  if (!select) return;
  group.dataset.enhanced = '1';
  var buttons = function () {
    return Array.prototype.slice.call(group.querySelectorAll('[data-value]'));
  };
  function sync() {
    buttons().forEach(function (b) {
      var active = b.getAttribute('data-value') === select.value;
      b.classList.toggle('active', active);
      b.setAttribute('aria-pressed', active ? 'true' : 'false');
      b.disabled = select.disabled;
    });
  }
  group.addEventListener('click', function (ev) {
    var b = ev.target.closest ? ev.target.closest('[data-value]') : null;
    if (!b || !group.contains(b) || select.disabled) return;
    if (select.value === b.getAttribute('data-value')) return;
    select.value = b.getAttribute('data-value');
    sync();
    dispatch(select, 'change');
  });
  select.addEventListener('change', sync);
  new MutationObserver(sync).observe(select, { childList: true, attributes: true, attributeFilter: ['disabled'] });
  sync();
}

// A password field gets a button that shows or hides its text.
function enhancePasswordField(input) {
  if (input.dataset.enhanced === '1') return;
  input.dataset.enhanced = '1';
  var wrap = el('div', 'qx-password');
  input.parentNode.insertBefore(wrap, input);
  wrap.appendChild(input);
  var toggle = iconButton('qx-password-toggle', 'eye', t('Show password'));
  wrap.appendChild(toggle);
  function show(visible) {
    var start = input.selectionStart;
    var end = input.selectionEnd;
    input.type = visible ? 'text' : 'password';
    toggle.querySelector('.icon').className = 'icon icon-' + (visible ? 'eye-off' : 'eye');
    var label = t(visible ? 'Hide password' : 'Show password');
    toggle.title = label;
    toggle.setAttribute('aria-label', label);
    if (document.activeElement === input && start !== null) input.setSelectionRange(start, end);
  }
  toggle.addEventListener('mousedown', function (ev) {
    ev.preventDefault();
  });
  toggle.addEventListener('click', function () {
    show(input.type === 'password');
  });
  if (input.form) {
    input.form.addEventListener('reset', function () {
      show(false);
    });
  }
}

// A number field with stepper buttons: a step of its step, clamped to its bounds.
function enhanceNumberField(input) {
  if (input.dataset.enhanced === '1') return;
  input.dataset.enhanced = '1';
  var wrap = el('div', 'qx-number');
  input.parentNode.insertBefore(wrap, input);
  wrap.appendChild(input);
  var down = button('qx-step qx-step-down', '\u2212');
  var up = button('qx-step qx-step-up', '+');
  down.setAttribute('aria-label', '-');
  up.setAttribute('aria-label', '+');
  wrap.insertBefore(down, input);
  wrap.appendChild(up);
  function bound(name) {
    var v = parseFloat(input.getAttribute(name));
    return isFinite(v) ? v : null;
  }
  function stepBy(direction) {
    if (input.disabled || input.readOnly) return;
    var step = parseFloat(input.getAttribute('step'));
    if (!isFinite(step) || step <= 0) step = 1;
    var min = bound('min');
    var max = bound('max');
    var current = input.value.trim() === '' ? NaN : Number(input.value);
    var next;
    if (!isFinite(current)) {
      next = direction > 0 ? min : max;
      if (next === null) next = 0;
    } else {
      next = current + direction * step;
    }
    if (min !== null) next = Math.max(min, next);
    if (max !== null) next = Math.min(max, next);
    input.value = String(next);
    dispatch(input, 'input');
    dispatch(input, 'change');
  }
  [[down, -1], [up, 1]].forEach(function (pair) {
    pair[0].addEventListener('mousedown', function (ev) {
      ev.preventDefault();
    });
    pair[0].addEventListener('click', function () {
      stepBy(pair[1]);
    });
  });
}

// Applies the custom controls to the dialogs' fields under root.
export function enhanceControls(root) {
  var scope = root || document;
  var groups = Array.prototype.slice.call(scope.querySelectorAll('[data-select]'));
  var mirrored = groups.map(function (g) {
    return g.getAttribute('data-select');
  });
  groups.forEach(function (g) {
    bindChoiceGroup(g, scope);
  });
  scope.querySelectorAll('.modal select, .sheet select').forEach(function (select) {
    if (mirrored.indexOf(select.name) >= 0 || mirrored.indexOf(select.id) >= 0) return;
    enhanceSelect(select);
  });
  scope.querySelectorAll('label.toggle').forEach(syncToggleLabel);
  scope.querySelectorAll('input[type="password"]').forEach(enhancePasswordField);
  scope.querySelectorAll('input[type="number"][data-stepper]').forEach(enhanceNumberField);
}

document.addEventListener('change', function (ev) {
  var target = ev.target;
  if (target && target.type === 'checkbox' && target.closest) {
    var label = target.closest('label.toggle');
    if (label) syncToggleLabel(label);
  }
});
document.addEventListener('click', function (ev) {
  if (openSelectMenu && !(ev.target.closest && ev.target.closest('.qx-select'))) closeSelectMenu();
});
