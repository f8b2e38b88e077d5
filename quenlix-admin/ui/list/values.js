// The usage values of running instances, their animation, and the list's text formats.
import { num, str, t } from '../kit/dom.js';
import { ANIMATION_MS, list } from './store.js';

// ---------------------------------------------------------------- usage values

export function updateUsage(rows, now) {
  var running = new Set();
  rows.forEach(function (row) {
    if (row.status !== 'running' || !row.name) return;
    var name = str(row.name);
    running.add(name);
    var cpuUsec = num(row.cpu_usage_usec);
    var readBytes = num(row.io_read_bytes);
    var writeBytes = num(row.io_write_bytes);
    var cpu = null;
    var readRate = null;
    var writeRate = null;
    var prev = list.samples.get(name);
    if (prev) {
      var elapsed = now - prev.time;
      if (elapsed > 0) {
        var dc = cpuUsec - prev.cpu;
        var dr = readBytes - prev.read;
        var dw = writeBytes - prev.write;
        if (dc >= 0) cpu = (dc / (elapsed * 1000)) * 100;
        if (dr >= 0) readRate = dr / (elapsed / 1000);
        if (dw >= 0) writeRate = dw / (elapsed / 1000);
      }
    }
    var uptime = num(row.uptime_sec);
    if (uptime > 0) {
      if (cpu === null) cpu = (cpuUsec / (uptime * 1000000)) * 100;
      if (readRate === null) readRate = readBytes / uptime;
      if (writeRate === null) writeRate = writeBytes / uptime;
    }
    list.samples.set(name, { time: now, cpu: cpuUsec, read: readBytes, write: writeBytes });
    list.usage.set(name, {
      cpu: cpu,
      memory: num(row.memory_bytes),
      read: readRate,
      write: writeRate,
      processes: num(row.process_count),
    });
    setLiveTarget(name, 'cpu', cpu, 0.02);
    setLiveTarget(name, 'memory', num(row.memory_bytes), 128 * 1024);
  });
  [list.samples, list.usage, list.live].forEach(function (map) {
    Array.from(map.keys()).forEach(function (name) {
      if (!running.has(name)) map.delete(name);
    });
  });
}

export function formatCPU(value) {
  if (value === null || value === undefined || !isFinite(value)) return '-';
  return (value < 1 ? value.toFixed(2) : value.toFixed(1)) + '%';
}

var UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatMemory(bytes) {
  if (!(bytes > 0)) return '-';
  var value = bytes;
  var unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return Math.round(value) + ' B';
  if (unit === 1) return (value >= 10 ? Math.round(value) : value.toFixed(1)) + ' KB';
  return value.toFixed(1) + ' ' + UNITS[unit];
}

export function formatRate(bytesPerSecond) {
  if (bytesPerSecond === null || bytesPerSecond === undefined || !isFinite(bytesPerSecond)) return '-';
  if (!(bytesPerSecond > 0)) return '0 B/s';
  var value = bytesPerSecond;
  var unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  var text = unit === 0 || value >= 10 ? String(Math.round(value)) : value.toFixed(1);
  return text + ' ' + UNITS[unit] + '/s';
}

export function clampPercent(value) {
  var n = num(value);
  return Math.max(0, Math.min(100, n));
}

export function memoryBarPercent(bytes) {
  var mib = num(bytes) / (1024 * 1024);
  if (mib <= 0) return 0;
  var stops = [[0, 0], [256, 25], [1024, 45], [4096, 70], [8192, 90]];
  for (var i = 1; i < stops.length; i++) {
    if (mib <= stops[i][0]) {
      var a = stops[i - 1];
      var b = stops[i];
      return a[1] + ((mib - a[0]) / (b[0] - a[0])) * (b[1] - a[1]);
    }
  }
  return Math.min(100, 90 + ((mib - 8192) / 8192) * 10);
}

export function footprintLabel(bytes) {
  var mib = num(bytes) / (1024 * 1024);
  if (mib <= 0) return 'Idle footprint';
  if (mib < 256) return 'Light footprint';
  if (mib < 1024) return 'Steady footprint';
  if (mib < 4096) return 'Active footprint';
  return 'Heavy footprint';
}

export function flowLabel(readRate, writeRate) {
  var mibs = Math.max(num(readRate), num(writeRate)) / (1024 * 1024);
  if (mibs < 1) return 'Quiet flow';
  if (mibs < 10) return 'Moderate flow';
  if (mibs < 50) return 'Busy flow';
  return 'Intense flow';
}

// ---------------------------------------------------------------- live values

var animationFrame = 0;

function setLiveTarget(name, key, target, jump) {
  var entry = list.live.get(name);
  if (!entry) {
    entry = {};
    list.live.set(name, entry);
  }
  var current = entry[key];
  if (!current || current.shown === null || target === null || Math.abs(target - current.shown) <= jump) {
    entry[key] = { shown: target, from: target, to: target, start: 0 };
    return;
  }
  entry[key] = { shown: current.shown, from: current.shown, to: target, start: performance.now() };
  requestAnimation();
}

function requestAnimation() {
  if (!animationFrame) animationFrame = window.requestAnimationFrame(stepAnimation);
}

function stepAnimation(now) {
  animationFrame = 0;
  var moving = false;
  list.live.forEach(function (entry) {
    ['cpu', 'memory'].forEach(function (key) {
      var v = entry[key];
      if (!v || v.shown === v.to) return;
      var p = Math.min(1, Math.max(0, (now - v.start) / ANIMATION_MS));
      var eased = 1 - Math.pow(1 - p, 3);
      v.shown = p >= 1 ? v.to : v.from + (v.to - v.from) * eased;
      if (v.shown !== v.to) moving = true;
    });
  });
  paintLiveValues();
  if (moving) requestAnimation();
}

export function paintLiveValues() {
  var cards = document.querySelectorAll('.instance-card[data-live="1"]');
  for (var i = 0; i < cards.length; i++) {
    var card = cards[i];
    var entry = list.live.get(card.dataset.name);
    if (!entry) continue;
    var animating = false;
    if (entry.cpu) {
      var cpuValue = card.querySelector('[data-value="cpu"]');
      var cpuBar = card.querySelector('[data-bar="cpu"]');
      if (cpuValue) cpuValue.textContent = formatCPU(entry.cpu.shown);
      if (cpuBar) cpuBar.style.width = clampPercent(entry.cpu.shown) + '%';
      if (entry.cpu.shown !== entry.cpu.to) animating = true;
    }
    if (entry.memory) {
      var memValue = card.querySelector('[data-value="memory"]');
      var memBar = card.querySelector('[data-bar="memory"]');
      if (memValue) memValue.textContent = formatMemory(entry.memory.shown);
      if (memBar) memBar.style.width = memoryBarPercent(entry.memory.shown) + '%';
      if (entry.memory.shown !== entry.memory.to) animating = true;
    }
    card.classList.toggle('is-animating', animating);
  }
}

// ---------------------------------------------------------------- formats

var STATUS_LABELS = {
  running: 'Running',
  initializing: 'Initializing',
  stopping: 'Stopping',
  stopped: 'Stopped',
  building: 'Building',
  failed: 'Failed',
};

export function statusLabel(status) {
  var s = str(status);
  if (!s) return t('Unknown');
  return t(STATUS_LABELS[s] || s);
}

var NETWORK_LABELS = { nat: 'Nat', macvlan: 'Macvlan', ipvlan: 'Ipvlan' };

export function networkLabel(row) {
  var mode = str(row.network_mode).trim();
  if (!mode || mode === 'host') return 'host';
  var text = NETWORK_LABELS[mode] || mode;
  var parent = str(row.network_parent).trim();
  if (parent) text += '@' + parent;
  var ip = str(row.network_ip).trim();
  if (ip) text += ' ' + ip;
  else if (mode === 'nat') text += ' ' + t('Auto');
  else text += ' DHCP';
  return text;
}

function imageLabel(image) {
  var name = str(image).trim();
  if (!name) return '';
  if (name.indexOf('library/') === 0) return name.slice('library/'.length);
  var slash = name.indexOf('/');
  if (slash > 0) {
    var first = name.slice(0, slash);
    var rest = name.slice(slash + 1);
    var registry = first.indexOf('.') >= 0 || first.indexOf(':') >= 0 || first === 'localhost';
    if (registry && rest.indexOf('library/') === 0) return first + '/' + rest.slice('library/'.length);
  }
  return name;
}

export function osLabel(row) {
  var image = imageLabel(row.image_name);
  if (image) return image;
  var distro = str(row.distro).trim();
  var version = str(row.distro_version).trim();
  if (distro && version) return distro + ':' + version;
  return distro || '-';
}
