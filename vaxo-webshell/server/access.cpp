// Accounts, the instance list and the access checks; the owner checks of the
// publish relay; the terminal input locks and the revision state. Blocking
// code: callers run it on the blocking pool.

#include <nlohmann/json.hpp>

#include "qx/http.hpp"
#include "qx/digest.hpp"
#include "qx/http_server.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/text.hpp"
#include "server.hpp"

namespace vaxo::server {

namespace {

// Turns the instance tool's output into rows and decides from them whether a caller may use an
// instance named as name@owner. Plain access looks the selector up in the full listing; publish
// access looks only among the rows of one owner id, trying this installation's own id before the
// admin one. The pluginServer methods ask a resolver first if one is set, and otherwise run the
// tool. Further helpers build the publish target URL and compare a WebSocket origin with the
// request's hosts. Input locks live in memory under one mutex and expire when they are asked
// about, while the last seen revision is kept in a file inside the instance.
std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

}  // namespace

// ---------------------------------------------------------------------------
// Accounts and instances

std::string currentRequestAccountID(const qx::http::Request& req) {
  // A blank header gives an empty id. The code that needs an account then fails with "account id
  // is required", which authorizationStatus maps to 401.
  return trimmed(req.headers.get("X-QX-USER-ID"));
}

// Reads the tool's listing strictly, so stray text around the JSON fails the parse instead of
// giving a partial list. Fields other than the four named ones are ignored.
InstanceList parseInstanceList(std::string_view text) {
  qx::Json doc = qx::parse_json_strict(text);
  InstanceList list;
  if (doc.is_null()) {
    // A JSON null is kept apart from an empty array so that instancesJSON can write back the same
    // form: null stays null, and [] stays [].
    list.null = true;
    return list;
  }
  if (!doc.is_array()) throw qx::Error("json: cannot unmarshal " + qx::json_type_word(doc) + " into list");
  for (const auto& item : doc) {
    instanceSummary row;
    qx::JsonFields f;
    f.add("name", row.Name).add("owner_deploy_id", row.OwnerDeployID).add("status", row.Status).add(
        "username", row.Username);
    f.decode(item, qx::Unknown::ignore);
    list.rows.push_back(std::move(row));
  }
  return list;
}

InstanceList listInstances(const qx::Context& ctx) {
  ToolRun run;
  run.args = {"ps"};
  ToolResult res = runInstanceTool(ctx, run);
  return parseInstanceList(res.combined);
}

InstanceList pluginServer::listInstances(const qx::Context& ctx) {
  // A set resolver replaces the tool run entirely. The access checks below go through this method,
  // so they follow the resolver too.
  if (instancesResolver) return instancesResolver(ctx);
  return server::listInstances(ctx);
}

// Checks the form only, not that the instance exists. The split is at the first '@', and both
// sides must hold more than blanks: "web@d1" passes, while "web", "@d1" and "web@ " throw.
void validateInstanceSelector(std::string_view value) {
  std::string_view v = qx::trim_space(value);
  auto at = v.find('@');
  if (at == std::string_view::npos || qx::is_blank(v.substr(0, at)) || qx::is_blank(v.substr(at + 1))) {
    throw qx::Error("invalid instance selector");
  }
}

std::string instanceSelector(const instanceSummary& row) {
  std::string name = trimmed(row.Name), owner = trimmed(row.OwnerDeployID);
  // A row lacking a name or owner gets an empty selector. It can't match a request, because
  // validateInstanceSelector has already refused empty input.
  if (name.empty() || owner.empty()) return "";
  return name + "@" + owner;
}

// Returns quietly when access is granted and throws otherwise. The listing is fetched anew on each
// call, so a removed instance is refused as soon as the tool stops listing it.
void pluginServer::authorizeInstanceSelector(const qx::Context& ctx, std::string_view selector) {
  std::string sel = trimmed(selector);
  validateInstanceSelector(sel);
  InstanceList list = listInstances(ctx);
  for (const auto& row : list.rows) {
    if (instanceSelector(row) == sel) return;
  }
  throw qx::Error(errInstanceForbidden);
}

std::string resolveInstanceLoginUser(const qx::Context& ctx, std::string_view selector) {
  validateInstanceSelector(selector);
  InstanceList list = listInstances(ctx);
  for (const auto& row : list.rows) {
    // The comparison uses the selector exactly as passed, though the check above tolerates outer
    // blanks, so callers must trim it first. A row with no username gives an empty string, not an
    // error.
    if (instanceSelector(row) == selector) return trimmed(row.Username);
  }
  throw qx::Error("instance not found");
}

// Maps a failed check to an HTTP status. Apart from the sentinel comparisons it depends on the
// wording of the messages, so rewording a throw such as "account id is required" would turn its
// 401 into the final 502.
int authorizationStatus(const qx::Error& err) {
  std::string_view text = err.what();
  if (err.is(errInstanceForbidden)) return 403;
  if (text.find("account id is required") != std::string_view::npos ||
      text.find("deploy uid is required") != std::string_view::npos) {
    return 401;
  }
  // The create check's payload error carries the parser's text behind the sentinel's.
  bool payload = err.is(errInvalidPublishCreatePayload) ||
                 text.substr(0, errInvalidPublishCreatePayload.text.size()) == errInvalidPublishCreatePayload.text;
  if (text.find("invalid instance selector") != std::string_view::npos || payload) {
    return 400;
  }
  return 502;
}

std::string instancesJSON(const InstanceList& list) {
  if (list.null) return "null";
  qx::Json out = qx::Json::array();
  for (const auto& r : list.rows) {
    qx::Json row = qx::Json::object();
    row["name"] = r.Name;
    row["owner_deploy_id"] = r.OwnerDeployID;
    row["status"] = r.Status;
    // The username key is left out when empty, whereas the other three keys are written even when
    // blank.
    if (!r.Username.empty()) row["username"] = r.Username;
    out.push_back(std::move(row));
  }
  return qx::json_compact(out, qx::HtmlEscape::escape);
}

// ---------------------------------------------------------------------------
// Publish relay: admin information and owners

adminInfo resolveQuenlixAdminInfo(const qx::Context& ctx) {
  ToolRun run;
  run.args = {"system", "admin-info", "--json"};
  ToolResult res = runInstanceTool(ctx, run);
  qx::Json doc = qx::parse_json_strict(res.combined);
  adminInfo info;
  qx::JsonFields f;
  f.add("deploy_id", info.DeployID).add("domain", info.Domain).add("base_url", info.BaseURL);
  f.decode(doc, qx::Unknown::ignore);
  info.DeployID = trimmed(info.DeployID);
  info.Domain = trimmed(info.Domain);
  info.BaseURL = trimmed(info.BaseURL);
  if (info.BaseURL.empty()) throw qx::Error("quenlix-admin base_url is unavailable");
  // Called just for its exceptions: a malformed base_url fails here, before anything builds a URL
  // from it. The deploy id and domain may stay empty.
  parseQuenlixAdminBaseURL(info.BaseURL);
  return info;
}

adminInfo pluginServer::resolveQuenlixAdminInfo(const qx::Context& ctx) {
  if (adminInfoResolver) return adminInfoResolver(ctx);
  return server::resolveQuenlixAdminInfo(ctx);
}

void parseQuenlixAdminBaseURL(std::string_view text) {
  qx::http::Url u = qx::http::parse_url(qx::trim_space(text));
  if (u.scheme.empty() || u.host.empty()) throw qx::Error("invalid quenlix-admin base_url");
  // The scheme is lower-cased before the comparison, so "HTTPS" is accepted. buildQuenlixAdminURL
  // lower-cases it again for the URL it writes.
  std::string scheme = qx::to_lower_ascii(u.scheme);
  if (scheme != "http" && scheme != "https") throw qx::Error("invalid quenlix-admin base_url scheme");
}

// Joins with exactly one slash at the seam: "/admin/" and "/api/x" give "/admin/api/x", an empty
// base gives "/api/x", and two empty parts give "/".
std::string joinURLPath(std::string_view basePath, std::string_view requestPath) {
  std::string_view b = qx::trim_space(basePath), r = qx::trim_space(requestPath);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  return std::string(b) + "/" + std::string(r);
}

std::string buildQuenlixAdminURL(std::string_view baseURL, std::string_view requestPath,
                                 std::string_view rawQuery) {
  parseQuenlixAdminBaseURL(baseURL);
  qx::http::Url u = qx::http::parse_url(qx::trim_space(baseURL));
  // The target starts empty and takes only scheme, host and path from the base, so a query in the
  // base is dropped in favour of rawQuery.
  qx::http::Url target;
  target.scheme = qx::to_lower_ascii(u.scheme);
  target.host = u.host;
  target.path = joinURLPath(u.path, requestPath);
  target.raw_query = std::string(rawQuery);
  // User information of the base is kept as written.
  std::string out = target.to_string();
  if (u.has_user) {
    std::string_view base = qx::trim_space(baseURL);
    auto scheme_end = base.find("://");
    auto at = base.find('@', scheme_end + 3);
    if (scheme_end != std::string_view::npos && at != std::string_view::npos) {
      out.insert(target.scheme.size() + 3, base.substr(scheme_end + 3, at - scheme_end - 2));
    }
  }
  return out;
}

namespace {
void copyListed(qx::http::Headers& to, const qx::http::Headers& from, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // Values are added one by one, so a repeated header keeps all its values. Several Set-Cookie
    // headers in one response depend on this.
    for (const auto& v : from.values(n)) to.add(n, v);
  }
}
}  // namespace

// An allow list: a request header not named here is not passed on by this function, so a new one
// has to be added to the list.
void copyPublishProxyRequestHeaders(qx::http::Headers& to, const qx::http::Headers& from) {
  copyListed(to, from,
             {"Accept", "Cookie", "Content-Type", "X-Csrf-Token", "Authorization", "Accept-Language",
              "X-Requested-With"});
}

void copyPublishProxyResponseHeaders(qx::http::Headers& to, const qx::http::Headers& from) {
  copyListed(to, from, {"Set-Cookie", "Content-Type", "Cache-Control"});
}

std::string pluginServer::currentDeployUID() {
  if (deployUIDResolver) return trimmed(deployUIDResolver());
  return qx::env("MORVITH_APP_DEPLOY_UID");
}

// The order matters, because listOwnedInstances stops at the first id that has rows. The own id
// comes first, and an admin id equal to it is not added twice.
std::vector<std::string> pluginServer::currentOwnerDeployIDs(const qx::Context& ctx) {
  std::vector<std::string> ids;
  std::string own = currentDeployUID();
  if (!own.empty()) ids.push_back(own);
  try {
    adminInfo info = resolveQuenlixAdminInfo(ctx);
    std::string admin = trimmed(info.DeployID);
    if (!admin.empty() && (ids.empty() || ids[0] != admin)) ids.push_back(admin);
  } catch (const std::exception&) {
    // Without admin information only this installation's own id counts.
  }
  return ids;
}

std::vector<instanceSummary> filterInstancesByOwnerDeployID(const std::vector<instanceSummary>& rows,
                                                            std::string_view owner) {
  std::vector<instanceSummary> out;
  std::string o = trimmed(owner);
  // A blank owner matches nothing. Without this line it would match the rows whose own owner id is
  // blank.
  if (o.empty()) return out;
  for (const auto& r : rows) {
    if (trimmed(r.OwnerDeployID) == o) out.push_back(r);
  }
  return out;
}

std::vector<instanceSummary> pluginServer::listOwnedInstances(const qx::Context& ctx) {
  InstanceList list = listInstances(ctx);
  // Rows of different owners are never mixed. With own id "d1" and admin id "d0", the rows of "d0"
  // are returned only when "d1" has none.
  for (const auto& owner : currentOwnerDeployIDs(ctx)) {
    auto rows = filterInstancesByOwnerDeployID(list.rows, owner);
    if (!rows.empty()) return rows;
  }
  return {};
}

// Stricter than authorizeInstanceSelector: an instance that is in the listing but belongs to
// another owner is refused with the same forbidden error.
void pluginServer::authorizeOwnedInstanceSelector(const qx::Context& ctx, std::string_view selector) {
  std::string sel = trimmed(selector);
  validateInstanceSelector(sel);
  for (const auto& row : listOwnedInstances(ctx)) {
    if (instanceSelector(row) == sel) return;
  }
  throw qx::Error(errInstanceForbidden);
}

// ---------------------------------------------------------------------------
// WebSocket origin check

std::vector<std::string> requestHosts(const qx::http::Request& req) {
  std::vector<std::string> hosts;
  auto add = [&hosts](std::string_view h) {
    h = qx::trim_space(h);
    // A quoted value, as the Forwarded header allows, loses its outer quotes. The size check keeps
    // a lone quote character from being taken as both ends.
    if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
    if (!h.empty()) hosts.emplace_back(h);
  };
  // The parsed host of the request wins, and the Host header is read only when that is empty.
  add(req.host.empty() ? req.headers.get("Host") : req.host);
  for (const char* name : {"X-Forwarded-Host", "X-Original-Host"}) {
    for (const auto& v : req.headers.values(name)) {
      for (const auto& part : qx::split(v, ",")) add(part);
    }
  }
  for (const auto& v : req.headers.values("Forwarded")) {
    for (const auto& element : qx::split(v, ",")) {
      for (const auto& pair : qx::split(element, ";")) {
        std::string_view kv = qx::trim_space(pair);
        // Takes just the host parameter of each element: proto=https;host="shell:8443" adds
        // shell:8443. The size test skips a "host=" with nothing after it.
        if (kv.size() > 5 && qx::iequals(kv.substr(0, 5), "host=")) add(kv.substr(5));
      }
    }
  }
  return hosts;
}

bool upgraderCheckOrigin(const qx::http::Request& req) {
  auto origin = req.headers.find("Origin");
  // A request with no Origin header passes, since browsers send one with WebSocket handshakes and
  // other clients often don't. An Origin that is present but unparsable or without a host is
  // refused.
  if (!origin) return true;
  std::string host;
  try {
    qx::http::Url u = qx::http::parse_url(*origin);
    host = u.host;
  } catch (const std::exception&) {
    return false;
  }
  if (host.empty()) return false;
  for (const auto& h : requestHosts(req)) {
    if (qx::iequals(h, host)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Input locks and the revision state

std::string serverRevisionInputLockOwner(std::string_view clientID) {
  // Hashing gives a fixed-length owner name that can be logged without showing the client id.
  // terminalInputBlocked derives the same name, so both sides must keep this prefix and trimming.
  return "server-revision:" + qx::sha256_hex(qx::trim_space(clientID));
}

// Anything outside the list, including an empty value, counts as false.
bool parseBoolQuery(std::string_view text) {
  std::string v = qx::to_lower_ascii(qx::trim_space(text));
  for (const char* yes : {"1", "on", "yes", "true", "lock", "locked", "blocked"}) {
    if (v == yes) return true;
  }
  return false;
}

void pluginServer::setTerminalInputBlocked(const agentScope& scope, std::string_view owner, bool blocked) {
  agentScope s{trimmed(scope.Selector), trimmed(scope.AccountID)};
  std::string o = trimmed(owner);
  // An incomplete scope or owner is ignored without an error, so no lock can be stored under a
  // blank key.
  if (s.Selector.empty() || s.AccountID.empty() || o.empty()) return;
  std::lock_guard lock(inputLocksMu);
  std::string key = s.key();
  if (blocked) {
    // Setting the same lock again moves its end to 60 seconds from now, so a holder keeps it by
    // repeating the call. Several owners can hold locks on one scope.
    inputLocks[key][o] = now() + std::chrono::seconds(60);
    qx::logf("terminal input lock set: scope=%s owner=%s ttl=%s", s.Selector.c_str(), o.c_str(), "1m0s");
    return;
  }
  auto it = inputLocks.find(key);
  if (it == inputLocks.end()) return;
  if (it->second.erase(o) > 0) {
    qx::logf("terminal input lock cleared: scope=%s owner=%s", s.Selector.c_str(), o.c_str());
  }
  // Dropping the emptied inner map lets inputLocks become empty again, which the quick exit in
  // terminalInputBlocked relies on.
  if (it->second.empty()) inputLocks.erase(it);
}

// The caller must already hold inputLocksMu, as terminalInputBlocked does. A lock whose end equals
// t counts as expired.
void pluginServer::expireTerminalInputLocksLocked(const agentScope& scope, const std::string& key,
                                                  LockClock::time_point t) {
  auto it = inputLocks.find(key);
  if (it == inputLocks.end()) return;
  for (auto l = it->second.begin(); l != it->second.end();) {
    if (l->second <= t) {
      qx::logf("terminal input lock expired: scope=%s owner=%s", scope.Selector.c_str(), l->first.c_str());
      // erase returns the next element, which keeps the loop valid after a removal.
      l = it->second.erase(l);
    } else {
      ++l;
    }
  }
  if (it->second.empty()) inputLocks.erase(it);
}

bool pluginServer::terminalInputBlocked(const agentScope& scope, std::string_view clientID) {
  std::lock_guard lock(inputLocksMu);
  // Asked for every keystroke: with no lock anywhere (the usual case) there
  // is nothing to expire and nothing to find.
  if (inputLocks.empty()) return false;
  agentScope s{trimmed(scope.Selector), trimmed(scope.AccountID)};
  std::string key = s.key();
  expireTerminalInputLocksLocked(s, key, now());
  auto it = inputLocks.find(key);
  if (it == inputLocks.end() || it->second.empty()) return false;
  // Without a client id any live lock on the scope blocks the input. With one, only the lock
  // stored under the owner name derived from that id does.
  if (qx::is_blank(clientID)) return true;
  return it->second.count(serverRevisionInputLockOwner(clientID)) > 0;
}

std::string serverRevisionStateName(const agentScope& scope, std::string_view clientID) {
  agentScope s{trimmed(scope.Selector), trimmed(scope.AccountID)};
  // The zero byte keeps scope and client id apart before hashing, and the hex result holds no
  // slash, so it can serve as a file name.
  return qx::sha256_hex(s.key() + std::string(1, '\0') + trimmed(clientID));
}

// Compares the stored revision with the given one and prints one word. First "r1" prints
// initialized, "r1" again prints unchanged, and "r2" prints changed. The "|| true" is needed
// because a missing file would otherwise end the script under set -e.
std::string serverRevisionStateScript(std::string_view stateName, std::string_view revision) {
  std::vector<std::string> lines = {
      "set -eu",
      "dir=/tmp/vaxo-webshell-server-revision",
      "file=\"$dir\"/" + shellQuote(stateName),
      "current=" + shellQuote(revision),
      "mkdir -p \"$dir\"",
      "previous=\"$(cat \"$file\" 2>/dev/null || true)\"",
      "if [ \"$previous\" = \"$current\" ]; then printf '%s\\n' unchanged; exit 0; fi",
      "printf '%s\\n' \"$current\" > \"$file\"",
      "if [ -n \"$previous\" ]; then printf '%s\\n' changed; else printf '%s\\n' initialized; fi",
  };
  return qx::join(lines, "\n");
}

bool observeServerRevisionState(const qx::Context& ctx, const agentScope& scope, std::string_view clientID,
                                std::string_view revision) {
  agentScope s{trimmed(scope.Selector), trimmed(scope.AccountID)};
  validateInstanceSelector(s.Selector);
  if (s.AccountID.empty()) throw qx::Error("account id is required");
  ToolRun run;
  run.args = {"exec", s.Selector, "/bin/sh", "-lc",
              serverRevisionStateScript(serverRevisionStateName(s, clientID), revision)};
  run.limit = std::chrono::seconds(5);
  ToolResult res = runInstanceTool(ctx, run);
  // Only a real change gives true. The first sighting prints initialized and gives false, so a new
  // client is not told that the server changed.
  return qx::trim_space(res.combined) == "changed";
}

}  // namespace vaxo::server
