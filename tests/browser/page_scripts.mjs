// The page's translation and instance selector scripts, loaded as the page loads them (one
// shared window) with a given browser language list.
//
// Usage: node page_scripts.mjs UI_SOURCE_DIR
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { check, finish, requireArgs } from './harness.mjs';

const [uiDir] = requireArgs(1, 'node page_scripts.mjs UI_SOURCE_DIR');


function loadPage(languages, language) {
  const attributes = {};
  const window = {
    navigator: { languages, language },
  };
  window.window = window;
  window.document = {
    documentElement: {
      setAttribute: (k, v) => (attributes[k] = v),
    },
  };
  const context = vm.createContext(window);
  for (const file of ['quenlix_i18n_data.js', 'quenlix_i18n.js', 'instance_selector.js']) {
    vm.runInContext(fs.readFileSync(path.join(uiDir, file), 'utf8'), context, { filename: file });
  }
  return { window, attributes };
}

// Language: the first non-blank entry of the preferred languages, then the main language.
for (const [languages, language, want, lang] of [
  [['zh-TW', 'en-US'], 'en-US', 'zh', 'zh-CN'],
  [['zh-CN'], 'zh-CN', 'zh', 'zh-CN'],
  [['en-US', 'zh-CN'], 'en-US', 'en', undefined],
  [['', ' ', 'ZH-hk'], 'en', 'zh', 'zh-CN'],
  [[], 'zh', 'zh', 'zh-CN'],
  [[], '', 'en', undefined],
]) {
  const { window, attributes } = loadPage(languages, language);
  check(
    window.quenlixI18n.language === want && attributes.lang === lang,
    `languages ${JSON.stringify(languages)} / ${JSON.stringify(language)} give ${want}`,
    { got: window.quenlixI18n.language, lang: attributes.lang },
  );
}

const zh = loadPage(['zh-CN'], 'zh-CN').window.quenlixI18n;
const en = loadPage(['en-US'], 'en-US').window.quenlixI18n;
const data = loadPage(['zh-CN'], 'zh-CN').window.quenlixI18nData;
const fill = (key, values) => data.templates[key].replace(/\{(\w+)\}/g, (_, k) => values[k]);

// t in Chinese: exact entries, then the pattern templates (some groups translated), durations,
// else the text itself; English always gives the text itself.
for (const [text, want] of [
  ['', ''],
  ['Quenlix Instances', data.exact['Quenlix Instances']],
  ['Stop dev?', '确定要停止 dev 吗？'],
  ['Delete dev?', fill('delete_instance', { name: 'dev' })],
  ['Delete build b1?', fill('delete_build', { name: 'b1' })],
  ['start success', fill('action_success', { action: data.exact.start })],
  ['start dev not ready: status stopped', fill('action_not_ready', { action: data.exact.start, name: 'dev', status: data.exact.stopped })],
  ['start warning: slow disk', fill('action_warning', { warning: 'slow disk' })],
  ['Step 2 of 3', fill('step', { step: '2', total: '3' })],
  ['3d 4h', '3天4小时'],
  ['0s', '0秒'],
  ['no such text <b>', 'no such text <b>'],
]) {
  check(zh.t(text) === want, `zh t(${JSON.stringify(text)})`, zh.t(text));
  check(en.t(text) === text, `en t(${JSON.stringify(text)}) is the text itself`, en.t(text));
}

// tf: the key is the English template; Chinese takes "exact", then "templates", else the key.
check(en.tf('Proc {count}', { count: 3 }) === 'Proc 3', 'en tf fills the key');
check(en.tf('Read {value} {missing}', { value: '1 KB/s' }) === 'Read 1 KB/s ', 'a missing value is empty');
check(zh.tf('Proc {count}', { count: 3 }) === data.exact['Proc {count}'].replace('{count}', '3'), 'zh tf uses exact');
check(zh.tf('step', { step: 1, total: 2 }) === fill('step', { step: '1', total: '2' }), 'zh tf falls back to templates');
check(zh.tf('No {such} key', { such: 'x' }) === 'No x key', 'zh tf falls back to the key');
check(Object.keys(data.templates).length === 34, 'the template table has its 34 entries', Object.keys(data.templates).length);

// Every text the page's markup and scripts hand to the translator has a Chinese entry.
const html = fs.readFileSync(path.join(uiDir, 'home.html'), 'utf8');
// The page's own scripts and modules, all but the translation tables and the vendored library.
const pageScripts = (dir) =>
  fs.readdirSync(path.join(uiDir, dir), { withFileTypes: true }).flatMap((e) => {
    const rel = path.join(dir, e.name);
    if (e.isDirectory()) return rel === 'assets' ? [] : pageScripts(rel);
    return e.name.endsWith('.js') && e.name !== 'quenlix_i18n_data.js' ? [rel] : [];
  });
const js = pageScripts('').map((f) => fs.readFileSync(path.join(uiDir, f), 'utf8')).join('\n');
const keys = new Set([
  ...[...html.matchAll(/data-i18n="([^"]+)"/g)].map((m) => m[1]),
  ...[...html.matchAll(/data-i18n-attr="([^"]+)"/g)].flatMap((m) => m[1].split(';').map((e) => e.split(':')[1])),
  ...[...js.matchAll(/\bt\('([^']+)'\)/g)].map((m) => m[1]),
  ...[...js.matchAll(/\btf\(\s*'([^']+)'/g)].map((m) => m[1]),
]);
const missing = [...keys].filter((k) => !(k in data.exact));
check(missing.length === 0, 'every translated text of the page has a Chinese entry', missing);

// Instance selectors.
const sel = loadPage(['en'], 'en').window.quenlixInstanceSelector;
for (const [input, want] of [
  ['dev', { name: 'dev', deployID: '', explicit: false, selector: 'dev' }],
  ['  dev @ app.one  ', { name: 'dev', deployID: 'app.one', explicit: true, selector: 'dev@app.one' }],
  ['', null],
  ['a@b@c', null],
  ['Dev', null],
  ['dev@', null],
  ['dev@-x', null],
  [`a${'b'.repeat(62)}`, { name: `a${'b'.repeat(62)}`, deployID: '', explicit: false, selector: `a${'b'.repeat(62)}` }],
  [`a${'b'.repeat(63)}`, null],
]) {
  check(JSON.stringify(sel.parseInstanceSelector(input)) === JSON.stringify(want), `parse ${JSON.stringify(input)}`, sel.parseInstanceSelector(input));
}
check(sel.normalizeInstanceSelector(' web@x ') === 'web@x' && sel.normalizeInstanceSelector('A') === '', 'normalize');
for (const [args, want] of [
  [{ name: 'web', ownerDeployID: 'x', ownerIsCurrentApp: true }, 'web'],
  [{ name: 'web', ownerDeployID: ' app.two ', ownerIsCurrentApp: false }, 'web@app.two'],
  [{ name: 'web', ownerDeployID: '', ownerIsCurrentApp: false }, ''],
  [{ name: '<b>', ownerDeployID: 'x', ownerIsCurrentApp: true }, ''],
]) {
  check(sel.buildInstanceSelector(args) === want, `build ${JSON.stringify(args)}`, sel.buildInstanceSelector(args));
}

finish('page scripts');
