// Client of the core service for plain requests, its instance list readers
// and the start-up probe that waits for the multiplexed stream protocol.
#pragma once

#include "core/core_config.h"

#include <qx/runtime.hpp>
#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/http_client.hpp>
#include <qx/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::admin {

inline const qx::ErrorTag errCoreCapabilitiesUnsupported{"core capabilities unsupported"};

inline constexpr std::chrono::seconds streamProtocolInitTimeout{30};
inline constexpr std::chrono::milliseconds streamProtocolInitPollInterval{200};
inline constexpr std::string_view kStreamProtocolYamux = "yamux-v1";

struct coreCapabilitiesResponse {
  std::vector<std::string> StreamProtocols;
  std::string StreamProtocolVersion;
  bool BindMountOwner = false;
};

struct quenlixMeta {
  std::string Name;
  std::string RootfsPath;
  std::string ContextPath;
  std::string SecurityLevel;
  std::string ImageName;
  std::string Distro;
  std::string DebianVersion;
  std::string Locale;
  std::string Username;
  std::string NetworkMode;
  std::string NetworkIP;
  std::string NetworkParent;
  std::string NetworkGateway;
  std::string NetworkDNS;
  bool EnableSSH = false;
  std::int64_t SSHPort = 0;
};

struct coreInstanceItem {
  std::string Name;
  std::string OwnerDeployID;
  std::string Status;
  std::int64_t PID = 0;
  quenlixMeta Meta;
};

class coreBackendClient {
 public:
  explicit coreBackendClient(backendConfig target);

  const backendConfig& target() const { return target_; }

  // One plain request. timeout <= 0: none. The context (and time-out) bound
  // the whole exchange until the caller closes the reply. Throws the
  // client's error unchanged.
  qx::awaitable<qx::http::ClientResponsePtr> doCoreRequest(
      qx::Context ctx, std::string_view method, std::string_view path,
      const qx::http::Headers* header, std::chrono::milliseconds timeout, std::string body) const;

  qx::awaitable<std::vector<coreInstanceSummary>> listCoreInstances(qx::Context ctx) const;
  qx::awaitable<coreCapabilitiesResponse> getCoreCapabilities(qx::Context ctx,
                                                              const qx::http::Headers* header) const;
  qx::awaitable<void> waitUntilReady(qx::Context ctx) const;

 private:
  backendConfig target_;
  std::shared_ptr<qx::http::Client> client_;
};

std::shared_ptr<coreBackendClient> newCoreBackendClient(backendConfig target);
// For the core address as configured now.
std::shared_ptr<coreBackendClient> newDefaultCoreBackendClient();

// A filtered copy of headers to pass to the core (hop-by-hop, Content-Length
// and WebSocket handshake fields removed); nullopt when nothing is left.
std::optional<qx::http::Headers> sanitizeCoreForwardHeader(const qx::http::Headers* header);

qx::awaitable<std::vector<qx::Json>> loadCoreInstanceItemsWithHeader(qx::Context ctx,
                                                                     const qx::http::Headers* header);
// The first row the selector matches; nullopt when none. Throws selector,
// list and decode errors.
qx::awaitable<std::optional<coreInstanceItem>> loadCoreInstanceItemWithHeader(
    qx::Context ctx, const qx::http::Headers* header, std::string_view selector);

coreInstanceItem coreInstanceItemFromMap(const qx::Json& row);
void normalizeMetaDefaults(quenlixMeta& meta);
std::string normalizeSecurityLevel(std::string_view level);

bool supportsStreamProtocol(const coreCapabilitiesResponse& caps, std::string_view word);

// Waits until the core answers its list and advertises "yamux-v1", polling
// every pollInterval within the budget. Throws "init stream protocol
// capabilities: <last error>".
qx::awaitable<void> initStreamProtocolCapabilities(
    qx::Context ctx, const backendConfig& target,
    std::chrono::milliseconds budget = streamProtocolInitTimeout,
    std::chrono::milliseconds pollInterval = streamProtocolInitPollInterval);
qx::awaitable<void> InitStreamProtocolCapabilities(
    qx::Context ctx, std::chrono::milliseconds budget = streamProtocolInitTimeout);

}  // namespace qx::admin
