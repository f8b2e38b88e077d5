// The device bridge (Local Vostrel): the frame page that walks the local bridge on the user's
// computer through install and attach, the per-instance reports it posts back, the status that
// provider pages read, and the lookup of the user's device through the system API.
#pragma once

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/http.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/timefmt.hpp>

#include "api/request_origin.h"
#include "common/end_device.pb.h"
#include "publish/platform_identity.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qx::admin {

inline constexpr std::string_view kWebshellVostrelStateAPIPath = "/api/webshell/vostrel/provider-state";
inline constexpr std::string_view kWebshellVostrelLinuxVersion = "v0.6.9";
inline constexpr std::string_view kWebshellVostrelWindowsVersion = "v0.6.11";
inline constexpr std::string_view kWebshellVostrelMacOSVersion = "v0.6.0";
inline constexpr std::string_view kWebshellVostrelOriginRefused = "webshell provider origin is not allowed";

struct webshellVostrelProviderStatus {
  bool Enabled = false;
  std::string Status;
  std::string ServerHost;
  std::string RequiredVersion;
  std::string ActiveVersion;
  std::string Message;
  std::string UpdatedAt;

  // Keys in field order; the texts after "status" left out when empty.
  qx::Json toJSON() const;
  bool operator==(const webshellVostrelProviderStatus&) const = default;
};

// The last report per instance selector, in memory only. A report older than kMaxAge reads as
// absent. Selectors and texts come from outside, so the map is bounded: a set sweeps the expired
// entries, and at kMaxEntries, or when the reports' bytes would pass kMaxStoredBytes, the entries
// with the oldest reports make room. A report over kMaxReportBytes is not stored (the route
// answers 413).
class webshellVostrelProviderStateStore {
 public:
  static constexpr std::chrono::seconds kMaxAge{600};
  static constexpr std::size_t kMaxEntries = 4096;
  // The frame page reports a selector, a status word, two version texts and one sentence: well
  // under 1 KiB. The bytes of a report are those of its selector and its texts.
  static constexpr std::size_t kMaxReportBytes = 8 << 10;
  static constexpr std::size_t kMaxStoredBytes = 4 << 20;
  using Clock = std::function<qx::SysTime()>;

  static std::size_t reportBytes(std::string_view selector, const webshellVostrelProviderStatus& status);
  // False (nothing stored) for a blank selector or a report over kMaxReportBytes.
  bool set(std::string_view selector, webshellVostrelProviderStatus status);
  std::optional<webshellVostrelProviderStatus> get(std::string_view selector);
  std::size_t size();
  // The bytes of the reports held (reportBytes of each).
  std::size_t bytes();

  // The time reports are stamped and aged with (tests inject one).
  qx::SysTime now();
  void setClock(Clock clock);

 private:
  // A report with the time of its "updated_at", read once when it is stored (none when it does
  // not parse), so that a sweep costs no parsing.
  struct entry {
    webshellVostrelProviderStatus status;
    std::optional<qx::SysTime> at;
    std::size_t bytes = 0;
  };
  using entryMap = std::map<std::string, entry, std::less<>>;
  static bool expired(const entry& e, qx::SysTime now);
  void eraseLocked(entryMap::iterator it);

  std::mutex mu;
  std::optional<entryMap> states;  // under mu
  std::size_t bytes_ = 0;          // under mu: the sum of the entries' bytes
  Clock clock_;                                                     // under mu
};

// The one store of the process.
extern webshellVostrelProviderStateStore defaultWebshellVostrelProviderStates;

// The connection the user's devices are listed through. Blocking; errors thrown as qx::Error.
class webshellVostrelGateway {
 public:
  virtual ~webshellVostrelGateway() = default;
  virtual std::optional<qx::Error> Close() = 0;
  virtual cloud::morvith::apis::common::ListEndDeviceReply ListEndDevices(const platformCallContext& ctx,
                                                                           std::string_view uid) = 0;
};

// Opens one gateway (blocking; throws). Replaceable; set before serving.
using webshellVostrelGatewayFactory =
    std::function<std::unique_ptr<webshellVostrelGateway>(const platformCallContext& ctx)>;
extern webshellVostrelGatewayFactory newWebshellVostrelGateway;
// The default: one platform API connection (NewAPIGateway).
std::unique_ptr<webshellVostrelGateway> newWebshellVostrelGatewayClient(const platformCallContext& ctx);

std::string normalizeWebshellVostrelProviderStatus(std::string_view text);

// Throws qx::Error "name is required", "invalid name" or "explicit owner selector is required";
// returns "name@deploy-id".
std::string requireExplicitWebshellVostrelProviderName(std::string_view text);
std::string resolveWebshellVostrelProviderName(const qx::http::Request& req);

// Reads the instance's state file (blocking).
bool resolveWebshellVostrelEnabledForSelector(std::string_view selector);
std::string resolveWebshellVostrelProviderServerHost(const qx::http::Request& req);
qx::awaitable<webshellVostrelProviderStatus> buildWebshellVostrelProviderStatus(const qx::http::Request& req,
                                                                                std::string_view selector);

struct webshellVostrelDeviceURL {
  std::string BaseURL;
  std::string Origin;
};
// Throws the URL parse error or qx::Error "current device api url is invalid".
webshellVostrelDeviceURL normalizeWebshellVostrelDeviceURL(std::string_view text);
// Throws the lookup's error ("current session device headers are unavailable", the gateway's,
// "current device was not found", normalizeWebshellVostrelDeviceURL's).
qx::awaitable<webshellVostrelDeviceURL> resolveWebshellVostrelDeviceBaseURL(qx::Context ctx,
                                                                            const qx::http::Headers& headers);

// The client configuration text the page attaches with.
std::string buildWebshellVostrelProviderConfig();

struct webshellVostrelProviderFrameData {
  std::string Name;
  std::string ServerHost;
  bool Enabled = false;
  std::string DeviceURL;
  std::string DeviceOrigin;
  std::string Config;
  std::string LinuxVersion{kWebshellVostrelLinuxVersion};
  std::string WindowsVersion{kWebshellVostrelWindowsVersion};
  std::string MacOSVersion{kWebshellVostrelMacOSVersion};
  std::string StateAPIPath{kWebshellVostrelStateAPIPath};
};
// The frame page; every value is written into its script as an escaped script string.
std::string renderWebshellVostrelProviderFrame(const webshellVostrelProviderFrameData& data);

// The request's source: its Origin when it has one, else its Referer.
requestSource resolveWebshellVostrelProviderRequestSource(const qx::http::Request& req);
// The source is one of the request's own public hosts or a provider's host; an unusable
// header, or neither header, refuses.
qx::awaitable<bool> webshellVostrelProviderRequestAllowed(const qx::http::Request& req);
// "Content-Security-Policy: frame-ancestors 'self'" plus the Referer's host when it has one.
void writeWebshellVostrelProviderFrameHeaders(qx::http::ResponseWriter& w, const qx::http::Request& req);

// The three routes themselves are the handlers of providers/provider_handlers.h.

}  // namespace qx::admin
