// API access: the configured API base, requests and the reading of error replies.
import { str } from './dom.js';

// ---------------------------------------------------------------- API access

var config = window.quenlixHomeConfig || {};
var apiBaseURL = str(config.apiBaseURL).trim() || '/api';
var JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json' };

export function quenlixFetch(input, init) {
  var target = input;
  if (typeof target === 'string' && target.indexOf('/api') === 0) {
    target = apiBaseURL + target.slice(4);
  }
  return window.fetch(target, init);
}

function isJSONReply(response) {
  return str(response.headers.get('Content-Type')).indexOf('application/json') >= 0;
}

export async function readError(response) {
  var text;
  try {
    text = await response.text();
  } catch (err) {
    return '';
  }
  if (!isJSONReply(response)) return text;
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return '';
  }
  if (parsed && typeof parsed === 'object') {
    if (parsed.error) return str(parsed.error);
    if (parsed.message) return str(parsed.message);
  }
  return JSON.stringify(parsed);
}

export async function readJSONSafe(response) {
  if (!isJSONReply(response)) return null;
  try {
    return await response.json();
  } catch (err) {
    return null;
  }
}

export function postJSON(path, payload) {
  return quenlixFetch(path, { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(payload) });
}
