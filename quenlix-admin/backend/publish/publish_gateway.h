// The HTTP publish gateway of the SSH-forward daemon: relays "/publish/http/"
// TOKEN "/..." into the instance of the record with that token and serves the
// generated shell packages under "/publish/hux/".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

namespace qx::admin {

class httpPublishStore;
class tcpStreamOpener;
struct httpPublishRecord;
struct parsedHTTPPublishUpstream;

// The gateway's status, shared by the gateway loop and the control route.
class httpPublishGatewayRuntime {
 public:
  void setReady(int port);
  void setUnavailable(int port, std::string_view err);
  void clear(int port);
  // {"ready", "port" (configured port when none yet; left out when 0), "warning_code"}.
  qx::Json snapshot();

 private:
  std::mutex mu_;
  bool ready_ = false;
  int port_ = 0;
  std::string lastErr_;
};

struct splitPublishPath {
  std::string token;
  std::string remainder;  // "/" when nothing follows the token
};
std::optional<splitPublishPath> splitHTTPPublishRequestPath(std::string_view path);
// The escaped remainder ("" when no "/" follows the token); nullopt when the path does not match.
std::optional<std::string> splitHTTPPublishRequestEscapedPath(std::string_view escapedPath);
std::string joinHTTPPublishPaths(std::string_view base, std::string_view tail);
// Path and query sent upstream for a request remainder.
std::string httpPublishTargetFor(const parsedHTTPPublishUpstream& up, std::string_view remainder,
                                 std::string_view escapedRemainder, std::string_view clientRawQuery);

// The one connection of a relayed request: a core TCP session into the instance,
// with TLS on it for "https" upstreams (certificate not verified, SNI the host name).
qx::awaitable<qx::StreamPtr> openHTTPPublishStream(qx::OpeningCtx ctx, const tcpStreamOpener& opener,
                                                   const httpPublishRecord& record,
                                                   const parsedHTTPPublishUpstream& up);

qx::http::Handler newHTTPPublishGatewayMux(std::shared_ptr<httpPublishStore> store,
                                           std::shared_ptr<tcpStreamOpener> opener);

// One listening period on ":" + port; returns when ctx ends (no error) or throws.
qx::awaitable<void> serveHTTPPublishGatewayWithRuntime(qx::Context ctx, std::shared_ptr<httpPublishStore> store,
                                                       std::shared_ptr<tcpStreamOpener> opener,
                                                       std::shared_ptr<httpPublishGatewayRuntime> runtime);

using httpPublishServeFn = std::function<qx::awaitable<void>(qx::Context, std::shared_ptr<httpPublishStore>,
                                                             std::shared_ptr<tcpStreamOpener>)>;
// Retries the serve function every retryDelay until ctx ends, logging each distinct failure once.
qx::awaitable<void> runHTTPPublishGatewayLoopWithServe(qx::Context ctx, std::chrono::steady_clock::duration retryDelay,
                                                       std::shared_ptr<httpPublishStore> store,
                                                       std::shared_ptr<tcpStreamOpener> opener,
                                                       std::shared_ptr<httpPublishGatewayRuntime> runtime,
                                                       httpPublishServeFn serve);

}  // namespace qx::admin
