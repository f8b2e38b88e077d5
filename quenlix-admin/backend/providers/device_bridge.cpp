/*
 * Serves the provider frame page, a status query and a status report, and keeps the latest report
 * for each instance in memory. All three routes check the request source, require a selector with
 * an explicit deploy ID and build a status from the instance's switch and the stored report. The
 * report route writes to the store; the other two see that entry until it expires or is evicted.
 * The frame route also asks the platform gateway for the user's current device. The store is
 * shared by the whole process and guarded by its own mutex.
 */
#include "providers/device_bridge.h"

#include "common/json_reply.h"
#include "instances/instance_state.h"
#include "core/selectors.h"
#include "page/html_template.h"
#include "core/deploy_id.h"
#include "providers/provider_errors.h"
#include "providers/provider_handlers.h"

#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include <cstdio>
#include <cstdlib>

namespace qx::admin {

// The page's text, compiled in from device_bridge_frame.html.
std::string_view webshellVostrelProviderFrameTemplateText();

namespace {

// Parsed when the program loads: a page that does not parse is a broken build.
HTMLTemplate parseFrameTemplate() {
  std::string err;
  auto tpl = HTMLTemplate::parse("webshell-vostrel-provider-frame", webshellVostrelProviderFrameTemplateText(), &err);
  // This runs during static initialisation, where an escaping exception would end in
  // std::terminate, so the message is printed and the process exits instead.
  if (!tpl) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::exit(2);
  }
  return std::move(*tpl);
}
// Shared by all requests without a lock, which works because it is const and render is a const
// method.
const HTMLTemplate frameTemplate = parseFrameTemplate();

}  // namespace

// Reports live in this object alone, so a restart forgets them and enabled instances show
// "unknown" until the next report.
webshellVostrelProviderStateStore defaultWebshellVostrelProviderStates;

qx::Json webshellVostrelProviderStatus::toJSON() const {
  qx::Json o = qx::Json::object();
  o["enabled"] = Enabled;
  o["status"] = Status;
  // Empty text fields are left out of the object, so a reader must expect missing keys; "enabled"
  // and "status" are written every time.
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("server_host", ServerHost);
  text("required_version", RequiredVersion);
  text("active_version", ActiveVersion);
  text("message", Message);
  text("updated_at", UpdatedAt);
  return o;
}

// ----- store ----------------------------------------------------------------

qx::SysTime webshellVostrelProviderStateStore::now() {
  // The clock is copied under the lock and called outside it, so a slow clock does not hold up the
  // store. Because this method takes mu itself, set and get call it before they lock.
  Clock clock;
  {
    std::lock_guard lock(mu);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void webshellVostrelProviderStateStore::setClock(Clock clock) {
  std::lock_guard lock(mu);
  clock_ = std::move(clock);
}

// An entry without a time counts as expired at once. One whose age is exactly kMaxAge is still
// kept, since the comparison is strict.
bool webshellVostrelProviderStateStore::expired(const entry& e, qx::SysTime now) {
  return !e.at || now - *e.at > kMaxAge;
}

// Counts the trimmed selector and the text fields, not the map's own overhead. The state route
// uses the same sum to refuse a report that set would reject.
std::size_t webshellVostrelProviderStateStore::reportBytes(std::string_view selector,
                                                          const webshellVostrelProviderStatus& status) {
  return qx::trim_space(selector).size() + status.Status.size() + status.ServerHost.size() +
         status.RequiredVersion.size() + status.ActiveVersion.size() + status.Message.size() +
         status.UpdatedAt.size();
}

// The caller must hold mu and pass a valid iterator. The size is subtracted first because erasing
// the entry destroys the number.
void webshellVostrelProviderStateStore::eraseLocked(entryMap::iterator it) {
  bytes_ -= it->second.bytes;
  states->erase(it);
}

// Returns false and stores nothing when the selector is blank or the report is over the limit.
// Otherwise it drops expired entries, removes the old report for the same key, evicts the oldest
// entries until the new one fits, and inserts it.
bool webshellVostrelProviderStateStore::set(std::string_view selector, webshellVostrelProviderStatus status) {
  std::string key(qx::trim_space(selector));
  if (key.empty()) return false;
  std::size_t size = reportBytes(key, status);
  if (size > kMaxReportBytes) return false;
  entry e{std::move(status), std::nullopt, size};
  e.at = qx::parse_rfc3339(qx::trim_space(e.status.UpdatedAt));
  // Read before mu is taken, since now() locks it too.
  qx::SysTime t = now();
  std::lock_guard lock(mu);
  if (!states) states.emplace();
  for (auto it = states->begin(); it != states->end();) {
    // The loop iterator moves on before the erase, which invalidates the iterator of the removed
    // entry.
    auto cur = it++;
    if (expired(cur->second, t)) eraseLocked(cur);
  }
  // Removing the old report before the limits are checked keeps it from being counted beside its
  // replacement. In a full store, updating a known instance therefore needs no eviction for the
  // entry count.
  if (auto same = states->find(key); same != states->end()) eraseLocked(same);
  // Every entry left is fresh, so each has a time; the oldest make room.
  while (!states->empty() && (states->size() >= kMaxEntries || bytes_ + size > kMaxStoredBytes)) {
    // A full scan for each eviction, with kMaxEntries as its bound. If the count was the sole
    // limit reached, one removal ends the outer loop; if bytes are short, it goes on with the next
    // oldest.
    auto oldest = states->begin();
    for (auto it = states->begin(); it != states->end(); ++it) {
      if (*it->second.at < *oldest->second.at) oldest = it;
    }
    eraseLocked(oldest);
  }
  // The key was erased above, so emplace cannot meet a duplicate and bytes_ stays equal to the sum
  // of the stored sizes.
  bytes_ += size;
  states->emplace(std::move(key), std::move(e));
  return true;
}

// Hands out a copy, so the caller can change it without the lock. An expired entry is removed on
// the way and reported as absent.
std::optional<webshellVostrelProviderStatus> webshellVostrelProviderStateStore::get(std::string_view selector) {
  std::string_view key = qx::trim_space(selector);
  if (key.empty()) return std::nullopt;
  qx::SysTime t = now();
  std::lock_guard lock(mu);
  if (!states) return std::nullopt;
  auto it = states->find(key);
  if (it == states->end()) return std::nullopt;
  if (expired(it->second, t)) {
    eraseLocked(it);
    return std::nullopt;
  }
  return it->second.status;
}

std::size_t webshellVostrelProviderStateStore::size() {
  std::lock_guard lock(mu);
  return states ? states->size() : 0;
}

std::size_t webshellVostrelProviderStateStore::bytes() {
  std::lock_guard lock(mu);
  return bytes_;
}

// ----- status ---------------------------------------------------------------

std::string normalizeWebshellVostrelProviderStatus(std::string_view text) {
  // Limits reported states to a fixed vocabulary: " Connected " becomes "connected", while a word
  // outside the list, such as "ready", becomes "unknown".
  std::string word = qx::to_lower_ascii(qx::trim_space(text));
  static constexpr std::string_view kWords[] = {"error",      "pending",     "checking",   "disabled",
                                                "connected",  "installing",  "unavailable", "unsupported"};
  for (auto w : kWords) {
    if (word == w) return word;
  }
  return "unknown";
}

std::string requireExplicitWebshellVostrelProviderName(std::string_view text) {
  instanceSelector sel = parseInstanceSelector(text);
  if (sel.DeployID.empty()) throw qx::Error("explicit owner selector is required");
  // The selector is rebuilt from its parsed parts, so the different spellings the parser accepts
  // for one instance lead to the same store key, such as "web@d1".
  return sel.Name + "@" + sel.DeployID;
}

std::string resolveWebshellVostrelProviderName(const qx::http::Request& req) {
  return requireExplicitWebshellVostrelProviderName(req.query("name"));
}

// Each failure here means "disabled": a selector that does not parse, another deploy ID, no saved
// state, or a state that cannot be loaded. Callers need no error path for the switch.
bool resolveWebshellVostrelEnabledForSelector(std::string_view selector) {
  instanceSelector sel;
  try {
    sel = parseInstanceSelector(selector);
  } catch (const std::exception&) {
    return false;
  }
  // Only instances of this admin application.
  if (!sel.DeployID.empty() && sel.DeployID != currentDeployID()) return false;
  try {
    instanceStateStore store;
    auto state = store.load(sel.Name);
    return state && state->VostrelEnabled;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the first public host that is not empty after normalising; an empty result means the
// request named none.
std::string resolveWebshellVostrelProviderServerHost(const qx::http::Request& req) {
  for (const auto& host : requestPublicHosts(req)) {
    std::string h = normalizeRequestHost(host);
    if (!h.empty()) return h;
  }
  return "";
}

qx::awaitable<webshellVostrelProviderStatus> buildWebshellVostrelProviderStatus(const qx::http::Request& req,
                                                                                std::string_view selector) {
  // Copied into the coroutine frame, so the lambda's reference stays valid while the blocking call
  // runs and the text is still there after the suspension.
  std::string sel(selector);
  auto readSwitch = [&sel] { return resolveWebshellVostrelEnabledForSelector(sel); };
  bool enabled = co_await qx::blocking(std::move(readSwitch));
  std::string host = resolveWebshellVostrelProviderServerHost(req);
  webshellVostrelProviderStatus out;
  // Tested before the store is read, so a report sent before the instance was switched off does
  // not show through.
  if (!enabled) {
    out.Status = "disabled";
    out.ServerHost = host;
    out.Message = "Vostrel is disabled for this instance.";
    co_return out;
  }
  if (auto stored = defaultWebshellVostrelProviderStates.get(sel)) {
    out = std::move(*stored);
    // The switch and the host describe the present request, so they replace what was stored with
    // the report.
    out.Enabled = true;
    out.ServerHost = host;
    co_return out;
  }
  out.Enabled = true;
  out.Status = "unknown";
  out.ServerHost = host;
  out.Message = "Vostrel attach status is not available yet.";
  co_return out;
}

// ----- device lookup ----------------------------------------------------------

webshellVostrelDeviceURL normalizeWebshellVostrelDeviceURL(std::string_view text) {
  // Keeps scheme, host and path and drops the rest. A path of "/api//" becomes "/api", and a path
  // of "/" becomes empty, which makes BaseURL equal to Origin.
  qx::http::Url url = qx::http::parse_url(qx::trim_space(text));
  if (url.scheme.empty() || url.host.empty()) throw qx::Error("current device api url is invalid");
  webshellVostrelDeviceURL out;
  out.Origin = url.scheme + "://" + url.host;
  std::string path = url.escaped_path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  out.BaseURL = out.Origin + path;
  return out;
}

qx::awaitable<webshellVostrelDeviceURL> resolveWebshellVostrelDeviceBaseURL(qx::Context ctx,
                                                                            const qx::http::Headers& headers) {
  std::string uid(qx::trim_space(headers.get("X-Qx-User-Id")));
  std::string deviceID(qx::trim_space(headers.get("X-Qx-Device-Id")));
  // Checked before the gateway is opened, since the device list is asked for by user and then
  // searched by device ID.
  if (uid.empty() || deviceID.empty()) throw qx::Error("current session device headers are unavailable");
  platformCallContext call = newHeaderMetadataContext(std::move(ctx), &headers);
  webshellVostrelGatewayFactory open = newWebshellVostrelGateway;
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the blocking call is done.
  auto lookup = [&]() -> webshellVostrelDeviceURL {
    std::unique_ptr<webshellVostrelGateway> gw = open(call);
    if (!gw) throw qx::Error("platform api gateway is unavailable");
    // Declared after gw and so destroyed before it: Close runs while the gateway still exists, on
    // the return as well as on a throw.
    struct closer {
      webshellVostrelGateway* gw;
      ~closer() {
        if (gw) gw->Close();
      }
    } closeOnExit{gw.get()};
    auto reply = gw->ListEndDevices(call, uid);
    for (const auto& device : reply.devices()) {
      // The first device with this ID decides. If its URL is invalid the lookup throws and does
      // not try further entries.
      if (qx::trim_space(device.unique_deivce_id()) == deviceID)
        return normalizeWebshellVostrelDeviceURL(device.device_api_url());
    }
    throw qx::Error("current device was not found");
  };
  webshellVostrelDeviceURL found = co_await qx::blocking(std::move(lookup));
  co_return found;
}

// ----- frame page -----------------------------------------------------------

std::string buildWebshellVostrelProviderConfig() {
  static constexpr std::string_view kLines[] = {
      "# auto generated for Quenlix WebShell provider",
      "quality=100",
      "min-quality=90",
      "speed=0",
      "min-speed=20",
      "",
      "open-files=yes",
      "open-url=yes",
      "headerbar=no",
      "mousewheel=coarse",
      "",
      "bandwidth-limit=auto",
      "microphone=no",
      "speaker=yes",
      "webcam=no",
      "desktop-scaling=os",
      "dpi=96",
      "encoding=stream",
      "encodings=vp9",
      "",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(kLines); ++i) {
    // Newlines go between entries, so the empty last entry is what ends the text with one: "a",
    // "b", "" gives "a\nb\n". Empty entries in the middle become blank lines.
    if (i > 0) out += "\n";
    out += kLines[i];
  }
  return out;
}

std::string renderWebshellVostrelProviderFrame(const webshellVostrelProviderFrameData& data) {
  // Each placeholder of the frame page needs a key here, even when its value is empty, as
  // DeviceURL is after a failed device lookup. Values are strings, so Enabled is passed as a word.
  const std::map<std::string, std::string, std::less<>> values = {
      {"Name", data.Name},
      {"ServerHost", data.ServerHost},
      {"Enabled", data.Enabled ? "true" : "false"},
      {"DeviceURL", data.DeviceURL},
      {"DeviceOrigin", data.DeviceOrigin},
      {"Config", data.Config},
      {"LinuxVersion", data.LinuxVersion},
      {"WindowsVersion", data.WindowsVersion},
      {"MacOSVersion", data.MacOSVersion},
      {"StateAPIPath", data.StateAPIPath},
  };
  std::string out, err;
  // render may leave part of a page in out; throwing here discards it.
  if (!frameTemplate.render(values, &out, &err)) throw qx::Error(err);
  return out;
}

// ----- request checks ---------------------------------------------------------

requestSource resolveWebshellVostrelProviderRequestSource(const qx::http::Request& req) {
  requestSource origin = parseRequestOrigin(req);
  // An Origin header that is present but malformed is returned as well, without falling back to
  // Referer, so the check that follows refuses the request.
  if (origin.present) return origin;
  return parseRequestReferer(req);
}

qx::awaitable<bool> webshellVostrelProviderRequestAllowed(const qx::http::Request& req) {
  requestSource source = resolveWebshellVostrelProviderRequestSource(req);
  if (!source.present || source.error || !source.url) co_return false;
  // The request's own host is compared first because that needs no lookup; the provider check is
  // awaited just for other sources.
  if (requestOriginMatchesHost(req, *source.url)) co_return true;
  bool provider = co_await webshellProviderSourceAllowed(req, *source.url);
  co_return provider;
}

// Without a usable Referer the policy allows framing by the page's own origin alone. Otherwise the
// referring host is added under both https and http, so the scheme of the embedding page does not
// matter.
void writeWebshellVostrelProviderFrameHeaders(qx::http::ResponseWriter& w, const qx::http::Request& req) {
  std::string policy = "frame-ancestors 'self'";
  requestSource referer = parseRequestReferer(req);
  if (referer.url && !referer.url->host.empty()) {
    std::string host = normalizeRequestHost(referer.url->host);
    if (!host.empty()) {
      // An IPv6 literal needs its brackets back to stand in a source expression.
      std::string name = referer.url->hostname();
      if (name.find(':') != std::string::npos) {
        std::string port = referer.url->port();
        // Hostname "::1" with port "8443" gives "[::1]:8443", while port "80" or "443" is left out
        // and gives "[::1]".
        host = "[" + name + "]" + (port.empty() || port == "80" || port == "443" ? "" : ":" + port);
      }
      policy += " https://" + host + " http://" + host;
    }
  }
  w.header().set("Content-Security-Policy", policy);
}

// ----- routes -----------------------------------------------------------------

qx::awaitable<void> writeProviderError(ResponseWriter& w, providerErrorKind kind, std::string_view text) {
  co_await writeError(w, providerErrorStatus(kind), text);
}

namespace {

qx::awaitable<void> methodNotAllowed(ResponseWriter& w) {
  w.write_header(providerErrorStatus(providerErrorKind::methodNotAllowed));
  co_return;
}

}  // namespace

namespace {

// The request's instance selector, or nullopt once the 400 is written.
qx::awaitable<std::optional<std::string>> providerNameOr400(Request& req, ResponseWriter& w) {
  std::optional<std::string> bad;
  try {
    co_return resolveWebshellVostrelProviderName(req);
  } catch (const std::exception& e) {
    bad = qx::error_text(e);
  }
  co_await writeProviderError(w, providerErrorKind::request, *bad);
  co_return std::nullopt;
}

}  // namespace

qx::awaitable<void> handleWebshellVostrelProviderFrame(apiProxy&, Request& req, ResponseWriter& w) {
  if (req.method != "GET") {
    co_await methodNotAllowed(w);
    co_return;
  }
  // Placed ahead of the selector and status steps, so a refused request causes no instance state
  // read and no device lookup.
  if (!co_await webshellVostrelProviderRequestAllowed(req)) {
    co_await writeProviderError(w, providerErrorKind::refused, kWebshellVostrelOriginRefused);
    co_return;
  }
  std::optional<std::string> named = co_await providerNameOr400(req, w);
  if (!named) co_return;
  std::string selector = std::move(*named);
  webshellVostrelProviderStatus status = co_await buildWebshellVostrelProviderStatus(req, selector);

  webshellVostrelProviderFrameData data;
  data.Name = selector;
  data.Enabled = status.Enabled;
  // A failed lookup leaves the page without a bridge; it then reports "unavailable".
  try {
    // Both fields are assigned after the lookup has succeeded, so a failure leaves the two of them
    // empty together.
    webshellVostrelDeviceURL device = co_await resolveWebshellVostrelDeviceBaseURL(req.ctx, req.headers);
    data.DeviceURL = std::move(device.BaseURL);
    data.DeviceOrigin = std::move(device.Origin);
  } catch (const std::exception&) {
  }
  data.ServerHost = resolveWebshellVostrelProviderServerHost(req);
  data.Config = buildWebshellVostrelProviderConfig();

  // Rendered before a header or status is written, so a render error is thrown while the response
  // is still untouched.
  std::string page = renderWebshellVostrelProviderFrame(data);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  writeWebshellVostrelProviderFrameHeaders(w, req);
  w.write_header(kProviderOK);
  co_await w.write(page);
}

qx::awaitable<void> handleWebshellVostrelProviderStatus(apiProxy&, Request& req, ResponseWriter& w) {
  // Comes before the OPTIONS branch, so a preflight from a refused source gets the refusal and not
  // the CORS headers.
  if (!co_await webshellVostrelProviderRequestAllowed(req)) {
    co_await writeProviderError(w, providerErrorKind::refused, kWebshellVostrelOriginRefused);
    co_return;
  }
  // A preflight is answered before the selector is examined, so it succeeds without a "name"
  // parameter.
  if (req.method == "OPTIONS") {
    writeWebshellProviderCORSHeaders(w, req);
    w.write_header(kProviderNoContent);
    co_return;
  }
  if (req.method != "GET") {
    co_await methodNotAllowed(w);
    co_return;
  }
  std::optional<std::string> named = co_await providerNameOr400(req, w);
  if (!named) co_return;
  std::string selector = std::move(*named);
  webshellVostrelProviderStatus status = co_await buildWebshellVostrelProviderStatus(req, selector);
  writeWebshellProviderCORSHeaders(w, req);
  qx::Json body = status.toJSON();
  co_await writeJSONStatus(w, kProviderOK, body);
}

qx::awaitable<void> handleWebshellVostrelProviderState(apiProxy&, Request& req, ResponseWriter& w) {
  if (req.method != "POST") {
    co_await methodNotAllowed(w);
    co_return;
  }
  if (!co_await webshellVostrelProviderRequestAllowed(req)) {
    co_await writeProviderError(w, providerErrorKind::refused, kWebshellVostrelOriginRefused);
    co_return;
  }
  struct stateRequest {
    std::string Name, Status, RequiredVersion, ActiveVersion, Message;
  } body;
  // Shared by the body and the selector step: whichever fails first sets it, and a single reply
  // below covers both.
  std::optional<std::string> bad;
  try {
    qx::JsonFields fields;
    fields.add("name", body.Name)
        .add("status", body.Status)
        .add("required_version", body.RequiredVersion)
        .add("active_version", body.ActiveVersion)
        .add("message", body.Message);
    co_await readJSON(req, fields);
  } catch (const std::exception& e) {
    bad = qx::error_text(e);
  }
  std::string selector;
  if (!bad) {
    try {
      selector = requireExplicitWebshellVostrelProviderName(body.Name);
    } catch (const std::exception& e) {
      bad = qx::error_text(e);
    }
  }
  if (bad) {
    co_await writeProviderError(w, providerErrorKind::request, *bad);
    co_return;
  }
  // Starts from the server's own view, so Enabled and ServerHost do not come from the body; the
  // reported fields are then laid over it.
  webshellVostrelProviderStatus status = co_await buildWebshellVostrelProviderStatus(req, selector);
  status.Status = normalizeWebshellVostrelProviderStatus(body.Status);
  status.RequiredVersion = std::string(qx::trim_space(body.RequiredVersion));
  status.ActiveVersion = std::string(qx::trim_space(body.ActiveVersion));
  status.Message = std::string(qx::trim_space(body.Message));
  // Uses the store's clock, the one that expiry is measured with, so the reporter's clock has no
  // influence. set parses this text back into the entry's time.
  status.UpdatedAt = qx::format_rfc3339_utc(defaultWebshellVostrelProviderStates.now());
  // set would turn down the same report by returning false; testing here lets the client receive
  // an error.
  if (webshellVostrelProviderStateStore::reportBytes(selector, status) >
      webshellVostrelProviderStateStore::kMaxReportBytes) {
    co_await writeProviderError(w, providerErrorKind::tooLarge, "report is too large");
    co_return;
  }
  // Passes a copy, since the reply below is still built from status.
  defaultWebshellVostrelProviderStates.set(selector, status);
  qx::Json reply = status.toJSON();
  co_await writeJSONStatus(w, kProviderOK, reply);
}

}  // namespace qx::admin
