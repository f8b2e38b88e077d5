// The colour theme: the button, the meta entries of the app shell and the stored choice.
import { $, html, t } from './dom.js';

// ---------------------------------------------------------------- theme

export var themeButton = $('theme-toggle');

function setMeta(name, content) {
  var meta = document.querySelector('meta[name="' + name + '"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.setAttribute('name', name);
    document.head.appendChild(meta);
  }
  meta.setAttribute('content', content);
}

export function applyTheme(theme) {
  var next = theme === 'light' ? 'light' : 'dark';
  html.setAttribute('data-theme', next);
  html.style.colorScheme = next;
  window.__QUENLIX_THEME__ = next;
  var bar = next === 'light' ? '#efe7da' : '#070b15';
  setMeta('qorapp-state-bar-color', bar);
  setMeta('qorapp-state-bar-color-dark', bar);
  setMeta('qorapp-navigation-bar-scheme', 'default');
  // The button names the theme it switches to.
  var target = next === 'light' ? 'dark' : 'light';
  var label = target === 'light' ? 'Switch to light theme' : 'Switch to dark theme';
  themeButton.querySelector('.btn-label').textContent = t(target === 'light' ? 'Light' : 'Dark');
  themeButton.querySelector('.icon').className = 'icon icon-' + (target === 'light' ? 'sun' : 'moon');
  themeButton.setAttribute('aria-label', t(label));
  themeButton.title = t(label);
  themeButton.setAttribute('aria-pressed', next === 'light' ? 'true' : 'false');
}

export function toggleTheme() {
  var next = window.__QUENLIX_THEME__ === 'light' ? 'dark' : 'light';
  applyTheme(next);
  try {
    window.localStorage.setItem('quenlix-theme', next);
  } catch (err) {
    // The theme then lasts for this page only.
  }
}
