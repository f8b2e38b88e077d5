/*
 * Sends plain HTTP requests to the configured core and turns its JSON replies into rows, items and
 * capability flags. A coreBackendClient holds its own target and HTTP client; its list, capability
 * and readiness calls go through doCoreRequest, which builds the URL, filters headers and applies
 * the time-out. The row loaders use one process-wide client instead, rebuilt when the configured
 * address changes. The start-up probe repeats the readiness and capability calls on one client
 * until the core offers the wanted stream protocol or the budget ends.
 */
#include "core/core_client.h"

#include "core/deploy_id.h"
#include "core/selectors.h"
#include "common/limits.h"

#include <nlohmann/json.hpp>
#include <qx/runtime.hpp>
#include <qx/text.hpp>

#include <mutex>

namespace qx::admin {
namespace {

std::string targetURL(const backendConfig& target, std::string_view path) {
  qx::http::Url url = *target.target;
  url.path = std::string(path);
  url.raw_path.clear();
  url.raw_query.clear();
  return url.to_string();
}

std::string trimmedString(const qx::Json& row, std::string_view key) {
  return std::string(qx::trim_space(qx::json_string_or(row, key)));
}

// The configured core and one client for it, kept while the address stays
// the same: list reads reuse its kept-alive connections instead of dialling
// (and building a transport) per request.
struct listClient {
  std::string addr;
  backendConfig cfg;
  std::shared_ptr<qx::http::Client> client;
};

// The address is read on each call, so a changed setting takes effect at the next request. A
// replaced entry is not altered: callers that still hold the old pointer finish on the old client.
std::shared_ptr<const listClient> sharedListClient() {
  static std::mutex mu;
  static std::shared_ptr<const listClient> current;
  std::string addr = getBackendAddr();
  std::lock_guard lk(mu);
  if (!current || current->addr != addr) {
    auto fresh = std::make_shared<listClient>();
    // The key is the address as configured, even when quenlixBackendConfig fell back to the
    // default, so an address that does not parse does not cause a rebuild on each call.
    fresh->addr = addr;
    fresh->cfg = quenlixBackendConfig();
    qx::http::Client::Options options;
    options.dialer = fresh->cfg.transport;
    fresh->client = std::make_shared<qx::http::Client>(options);
    current = std::move(fresh);
  }
  return current;
}

}  // namespace

coreBackendClient::coreBackendClient(backendConfig target) : target_(std::move(target)) {
  qx::http::Client::Options options;
  // Reads target_ and not the parameter, which was moved from in the initializer list.
  options.dialer = target_.transport;
  client_ = std::make_shared<qx::http::Client>(options);
}

std::shared_ptr<coreBackendClient> newCoreBackendClient(backendConfig target) {
  return std::make_shared<coreBackendClient>(std::move(target));
}

std::shared_ptr<coreBackendClient> newDefaultCoreBackendClient() {
  return newCoreBackendClient(quenlixBackendConfig());
}

std::optional<qx::http::Headers> sanitizeCoreForwardHeader(const qx::http::Headers* header) {
  if (!header || header->empty()) return std::nullopt;
  qx::http::Headers copy;
  copyHeaders(&copy, header);
  static constexpr std::string_view kDropped[] = {
      "Connection", "Proxy-Connection", "Upgrade", "Keep-Alive", "Transfer-Encoding", "Trailer",
      "Te", "Content-Length", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
      "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"};
  for (auto key : kDropped) copy.del(key);
  // A header set made up of dropped names alone ends here, so callers see the same nullopt as for
  // no headers at all.
  if (copy.empty()) return std::nullopt;
  return copy;
}

qx::awaitable<qx::http::ClientResponsePtr> coreBackendClient::doCoreRequest(
    qx::Context ctx, std::string_view method, std::string_view path, const qx::http::Headers* header,
    std::chrono::milliseconds timeout, std::string body) const {
  // target() of a default-built config is empty, and targetURL dereferences it without a check of
  // its own, so this test has to come first.
  if (!client_ || !target_.target) throw qx::Error("quenlix core backend is unavailable");
  if (timeout.count() > 0) ctx = ctx.with_timeout(timeout);
  qx::http::ClientRequest req;
  req.method = std::string(method);
  req.url = targetURL(target_, path);
  if (auto filtered = sanitizeCoreForwardHeader(header)) copyHeaders(&req.headers, &*filtered);
  // A Content-Type forwarded by the caller wins; JSON is only the default, and a request without a
  // body gets none. The test needs the body before it is moved into the request below.
  if (!body.empty() && !req.headers.has("Content-Type"))
    req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  co_return co_await client_->request(qx::whole(ctx), std::move(req));
}

qx::awaitable<std::vector<coreInstanceSummary>> coreBackendClient::listCoreInstances(
    qx::Context ctx) const {
  auto reply = co_await doCoreRequest(ctx, "GET", "/api/list", nullptr, std::chrono::seconds(30), "");
  if (reply->status != 200) {
    // readProxyError consumes the body to build the message, so the caller gets the core's own
    // text rather than just a status.
    qx::Error err = co_await readProxyError(reply.get());
    throw err;
  }
  std::string body = co_await reply->read_all(wholeReplyLimit);
  co_return decodeCoreInstanceSummaries(qx::parse_json_strict(body));
}

qx::awaitable<coreCapabilitiesResponse> coreBackendClient::getCoreCapabilities(
    qx::Context ctx, const qx::http::Headers* header) const {
  auto reply =
      co_await doCoreRequest(ctx, "GET", "/api/capabilities", header, std::chrono::seconds(30), "");
  // A 404 gets its own tag so that callers can tell a core without this endpoint from one that
  // failed; other statuses carry only their status text.
  if (reply->status == 404) throw qx::Error(errCoreCapabilitiesUnsupported);
  if (reply->status != 200) throw qx::Error(reply->status_text());
  std::string body = co_await reply->read_all(wholeReplyLimit);
  coreCapabilitiesResponse caps;
  qx::JsonFields f;
  f.add("stream_protocols", caps.StreamProtocols)
      .add("stream_protocol_version", caps.StreamProtocolVersion)
      .add("bind_mount_owner", caps.BindMountOwner);
  f.decode(qx::parse_json_first(body), qx::Unknown::ignore);
  co_return caps;
}

// Only the status counts: the body is neither read nor parsed here, so a 200 is enough even before
// the list is known to decode.
qx::awaitable<void> coreBackendClient::waitUntilReady(qx::Context ctx) const {
  auto reply = co_await doCoreRequest(ctx, "GET", "/api/list", nullptr, std::chrono::seconds(30), "");
  if (reply->status != 200) throw qx::Error(reply->status_text());
}

qx::awaitable<std::vector<qx::Json>> loadCoreInstanceItemsWithHeader(qx::Context ctx,
                                                                     const qx::http::Headers* header) {
  // The local pointer keeps the client and its config alive across the awaits below, even if
  // another call swaps in a new entry meanwhile.
  auto shared = sharedListClient();
  if (!shared->cfg.target) throw qx::Error("quenlix core backend is unavailable");
  qx::http::ClientRequest req;
  req.method = "GET";
  req.url = targetURL(shared->cfg, "/api/list");
  copyHeaders(&req.headers, header);
  auto reply = co_await shared->client->request(qx::whole(ctx), std::move(req));
  // Read before the status is tested because both outcomes need it: as error text, or as the rows.
  std::string body = co_await reply->read_all(wholeReplyLimit);
  if (reply->status != 200) {
    std::string text(qx::trim_space(body));
    throw qx::Error(text.empty() ? reply->status_text() : text);
  }
  co_return decodeCoreInstanceRows(qx::parse_json_first(body));
}

qx::awaitable<std::optional<coreInstanceItem>> loadCoreInstanceItemWithHeader(
    qx::Context ctx, const qx::http::Headers* header, std::string_view selector) {
  // Parsed before the request, so a malformed selector throws without a round trip to the core.
  instanceSelector sel = parseInstanceSelector(selector);
  auto rows = co_await loadCoreInstanceItemsWithHeader(ctx, header);
  std::string own = currentDeployID();
  for (const auto& row : rows) {
    // Rows are tried in the core's order and the first match ends the search, so a selector that
    // fits several rows yields the earliest.
    if (selectorMatchesCoreItem(sel.Name, sel.DeployID, row, own))
      co_return coreInstanceItemFromMap(row);
  }
  co_return std::nullopt;
}

// Missing text keys give empty strings and missing numbers 0, so an empty row still yields an
// item, with security level "system". Distro and DebianVersion are not read from the row and stay
// empty.
coreInstanceItem coreInstanceItemFromMap(const qx::Json& row) {
  coreInstanceItem item;
  item.PID = qx::json_int_trunc_or(row, "pid", 0);
  quenlixMeta& m = item.Meta;
  m.Name = trimmedString(row, "name");
  m.RootfsPath = trimmedString(row, "rootfs_path");
  // A blank rootfs_path counts as missing, since the value is already trimmed when tested.
  if (m.RootfsPath.empty()) m.RootfsPath = trimmedString(row, "rootfs_dest_dir");
  m.ContextPath = trimmedString(row, "context_path");
  m.SecurityLevel = normalizeSecurityLevel(qx::json_string_or(row, "security_level"));
  m.ImageName = trimmedString(row, "image_name");
  m.Locale = trimmedString(row, "locale");
  m.Username = trimmedString(row, "username");
  m.NetworkMode = trimmedString(row, "network_mode");
  m.NetworkIP = trimmedString(row, "network_ip");
  m.NetworkParent = trimmedString(row, "network_parent");
  m.NetworkGateway = trimmedString(row, "network_gateway");
  m.NetworkDNS = trimmedString(row, "network_dns");
  m.EnableSSH = qx::json_bool(row, "enable_ssh").value_or(false);
  m.SSHPort = qx::json_int_trunc_or(row, "ssh_port", 0);
  // Has to follow the two SSH reads, because it derives EnableSSH from the port.
  normalizeMetaDefaults(m);
  item.Name = m.Name;
  item.OwnerDeployID = trimmedString(row, "owner_deploy_id");
  item.Status = trimmedString(row, "status");
  return item;
}

// Works in place and can be repeated without further change. Name, image, locale, user and network
// fields are left as they are.
void normalizeMetaDefaults(quenlixMeta& meta) {
  meta.RootfsPath = std::string(qx::trim_space(meta.RootfsPath));
  meta.ContextPath = std::string(qx::trim_space(meta.ContextPath));
  meta.Distro = std::string(qx::trim_space(meta.Distro));
  meta.DebianVersion = std::string(qx::trim_space(meta.DebianVersion));
  meta.SecurityLevel = normalizeSecurityLevel(meta.SecurityLevel);
  // A positive port implies SSH: false with port 2222 becomes true, while false with port 0 stays
  // false. The flag is never switched off here.
  if (!meta.EnableSSH && meta.SSHPort > 0) meta.EnableSSH = true;
}

// Yields one of two words: " Sandbox " gives "sandbox", while an empty or unknown level gives
// "system".
std::string normalizeSecurityLevel(std::string_view level) {
  return qx::to_lower_ascii(qx::trim_space(level)) == "sandbox" ? "sandbox" : "system";
}

// Either the single version or one entry of the list is enough. The core's words are trimmed but
// compared whole and by case, so "yamux-v10" does not match "yamux-v1".
bool supportsStreamProtocol(const coreCapabilitiesResponse& caps, std::string_view word) {
  if (qx::trim_space(caps.StreamProtocolVersion) == word) return true;
  for (const auto& p : caps.StreamProtocols)
    if (qx::trim_space(p) == word) return true;
  return false;
}

qx::awaitable<void> initStreamProtocolCapabilities(qx::Context ctx, const backendConfig& target,
                                                   std::chrono::milliseconds budget,
                                                   std::chrono::milliseconds pollInterval) {
  // One deadline spans all attempts and the sleeps between them; the 30 seconds each request sets
  // for itself are applied within it.
  qx::Context budgetCtx = ctx.with_timeout(budget);
  auto client = newCoreBackendClient(target);
  std::optional<qx::Error> last;
  auto nextTick = std::chrono::steady_clock::now();
  while (true) {
    // Attempts start on a fixed grid, not a fixed pause after each other: with 200 ms, an attempt
    // that took 50 ms is followed by a sleep of 150 ms.
    nextTick += pollInterval;
    try {
      co_await client->waitUntilReady(budgetCtx);
      auto caps = co_await client->getCoreCapabilities(budgetCtx, nullptr);
      if (supportsStreamProtocol(caps, kStreamProtocolYamux)) co_return;
      // A core that answers without the protocol is asked again like one that failed; this text
      // surfaces only if the budget ends first.
      last = qx::Error("core stream protocol " + std::string(kStreamProtocolYamux) + " unsupported");
    } catch (const qx::Error& e) {
      last = e;
    } catch (const std::exception& e) {
      last = qx::Error(qx::error_text(e));
    }
    if (budgetCtx.done()) break;
    auto now = std::chrono::steady_clock::now();
    if (nextTick > now) {
      try {
        co_await qx::sleep_for(nextTick - now, budgetCtx);
      } catch (const std::exception&) {
        // The sleep was cut short, so the last attempt's error is kept and reported instead of the
        // interruption.
        break;
      }
    } else {
      // A slow attempt is followed by the next one at once.
      nextTick = now;
    }
  }
  // An attempt cut short by the end of the budget reports the budget's end.
  throw qx::Error::wrap("init stream protocol capabilities: ",
                        last ? *last : qx::Error(qx::kDeadlineExceeded));
}

qx::awaitable<void> InitStreamProtocolCapabilities(qx::Context ctx, std::chrono::milliseconds budget) {
  // The temporary config lives until this co_await completes, which the callee's reference
  // parameter relies on.
  co_await initStreamProtocolCapabilities(std::move(ctx), quenlixBackendConfig(), budget,
                                          streamProtocolInitPollInterval);
}

}  // namespace qx::admin
