// The instance list's state: the rows, the instance store, the local build session, the
// refresh and its failures.
import { quenlixFetch, readError } from '../kit/api.js';
import { $, body, sleep, str, t } from '../kit/dom.js';
import { showToast } from '../kit/overlays.js';
import { createHomeSettingHelpers } from '../setting.js';
import { drawList, redrawAll } from './cards.js';

// ---------------------------------------------------------------- list state

export var REFRESH_MS = 3000;
export var RENDER_STEP = 200;
export var ANIMATION_MS = 1800;
var SIGNATURE_KEYS = [
  'name', 'status', 'init_status', 'init_progress', 'stop_progress', 'build_progress', 'build_hint',
  'created_at', 'username', 'image_name', 'distro', 'distro_version', 'network_mode', 'network_ip',
  'network_parent', 'enable_ssh', 'ssh_service_ready', 'ssh_service_detected_port', 'ssh_service_error',
  'ssh_forward_ready', 'ssh_forward_error', 'ssh_forward_enabled', 'ssh_forward_port',
  'ssh_forward_target_port', 'ssh_forward_target_selector', 'auto_start', 'owner_is_current_app',
  'owner_app_name', 'owner_app_icon_url',
];

export var list = {
  rows: [],
  store: new Map(),
  localBuild: null,
  signature: null,
  pause: 0,
  renderLimit: RENDER_STEP,
  samples: new Map(),
  usage: new Map(),
  live: new Map(),
  openMenu: '',
  detailName: '',
  busy: new Map(),
  loaded: false,
  refreshing: false,
  failure: null,
};

export var nodes = {
  loading: $('loading-card'),
  main: $('main-view'),
  empty: $('empty-view'),
  ownSection: $('own-section'),
  ownList: $('instance-list'),
  loadMore: $('load-more-btn'),
  otherSection: $('other-section'),
  otherList: $('other-list'),
  coreNotice: $('core-notice'),
  coreTitle: $('core-notice-title'),
  coreDetail: $('core-notice-detail'),
  coreStale: $('core-notice-stale'),
};
export var createButtons = [$('create-btn'), $('empty-create-btn')];

export var settingHelpers = createHomeSettingHelpers();
export var settingsAvailable = !!(settingHelpers && settingHelpers.available);
export var boxDomain = str(body.getAttribute('data-box-domain')).trim();
export var defaultAccountName = str(body.getAttribute('data-user')).trim() || 'admin';

export function isBuildRow(row) {
  return row.status === 'building' || row.status === 'failed';
}

export function isInitializing(row) {
  return row.status === 'running' && row.init_status === 'initializing';
}

export function isForeign(row) {
  return row.owner_is_current_app === false;
}

export function displayStatus(row) {
  return isInitializing(row) ? 'initializing' : str(row.status);
}

// A status as part of a class name: only letters, digits and dashes.
export function statusClass(status) {
  return 'status-' + (str(status).replace(/[^a-z0-9-]/gi, '') || 'unknown');
}

export function resolveInstanceSelector(row) {
  return window.quenlixInstanceSelector.buildInstanceSelector({
    name: row.name,
    ownerDeployID: row.owner_deploy_id,
    ownerIsCurrentApp: !isForeign(row),
  });
}

export function pauseListRefresh() {
  list.pause++;
}

export function resumeListRefresh() {
  list.pause = Math.max(0, list.pause - 1);
}

function finishLoading() {
  if (list.loaded) return;
  list.loaded = true;
  nodes.loading.hidden = true;
  nodes.main.hidden = false;
}

// While the list cannot be read the page says so until it can: the notice names the error,
// the cards drawn before are marked as not up to date and no create starts.
function showListFailure(failure) {
  var down = !!failure;
  list.failure = failure;
  nodes.coreNotice.hidden = !down;
  nodes.main.classList.toggle('is-stale', down && list.rows.length > 0);
  nodes.coreStale.hidden = !(down && list.rows.length > 0);
  if (down) {
    nodes.coreTitle.textContent = t(failure.status === 502 ? 'The core service cannot be reached.' : 'Failed to load list');
    nodes.coreDetail.textContent = t(failure.message);
  }
  createButtons.forEach(function (b) {
    b.disabled = down;
  });
}

export async function fetchList(options) {
  var silent = !!(options && options.silent);
  var rows;
  try {
    var response = await quenlixFetch('/api/list');
    if (!response.ok) {
      var text = str(await readError(response)).trim();
      var refused = new Error(text || 'list ' + response.status);
      refused.status = response.status;
      throw refused;
    }
    var parsed = await response.json();
    rows = Array.isArray(parsed) ? parsed : [];
  } catch (err) {
    if (!silent) showToast('Failed to load list');
    showListFailure({ status: (err && err.status) || 0, message: str(err && err.message) || 'Failed to load list' });
    finishLoading();
    return [];
  }
  if (list.failure) showListFailure(null);
  finishLoading();
  list.rows = rows;
  renderListWithBuild(rows);
  return rows;
}

export function findRow(rows, name) {
  for (var i = 0; i < rows.length; i++) {
    if (rows[i] && rows[i].name === name) return rows[i];
  }
  return null;
}

export async function waitForStatus(name, desired, timeout, interval) {
  var limit = timeout === undefined ? 20000 : timeout;
  var step = interval === undefined ? 1000 : interval;
  var deadline = Date.now() + limit;
  var rows = await fetchList({});
  var row = findRow(rows, name);
  while (Date.now() < deadline && (!row || row.status !== desired)) {
    await sleep(step);
    rows = await fetchList({});
    row = findRow(rows, name);
  }
  return { rows: rows, row: row };
}

export function renderListWithBuild(rows) {
  var merged = rows;
  var session = list.localBuild;
  if (session) {
    var listed = findRow(rows, session.name);
    if (listed) {
      if (!isBuildRow(listed)) list.localBuild = null;
    } else {
      merged = [session].concat(rows);
    }
  }
  drawList(merged);
}

export function signatureOf(rows) {
  return JSON.stringify(
    rows.map(function (row) {
      return SIGNATURE_KEYS.map(function (key) {
        var v = row[key];
        return v === undefined || v === null ? '' : v;
      });
    })
  );
}

export function rebuildStore(rows) {
  list.store = new Map();
  rows.forEach(function (row) {
    if (!isBuildRow(row) && row.name) list.store.set(str(row.name), row);
  });
}

// The instance store's row of that name, or null.
export function storedRow(name) {
  return list.store.get(str(name)) || null;
}

export function localBuild() {
  return list.localBuild;
}

// The local build session of a create started in this page, drawn at once.
export function setLocalBuild(session) {
  list.localBuild = session || null;
  redrawAll();
}
