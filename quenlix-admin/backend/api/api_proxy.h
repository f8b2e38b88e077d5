// The one API object of the HTTP mode: the "/api/" route table with the
// provider origin gate in front of it, the pass-through to the core service
// and the plain core requests that the handlers make.
#pragma once

#include "api/routes.h"
#include "core/core_config.h"

#include <qx/runtime.hpp>
#include <qx/context.hpp>
#include <qx/http_client.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>
#include <qx/reverse_proxy.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::admin {

// Stores, managers and hooks built by their own components.
class sshForwardManager;
class instanceStateStore;
class httpPublishStore;
class buildSessionStore;
class buildTaskManager;
class createRecordStore;
class snapshotManager;
class sshServiceRuntimeStore;
class publishShellHUXInstaller;
class publishShellAPKTrigger;
class publishedAppChecker;

// Owns the stores and clients; the route handlers are free functions of their
// families (instances/, builds/, ssh/, providers/, publish/, snapshots/).
class apiProxy {
 public:
  // --- fields, in their documented order ---------------------------------
  backendConfig target;
  // Plain core requests; no time-out of its own.
  std::shared_ptr<qx::http::Client> client;
  // Pass-through of every unlisted "/api/" request.
  std::shared_ptr<qx::http::ReverseProxy> proxy;
  std::shared_ptr<sshForwardManager> forwarders;
  std::shared_ptr<instanceStateStore> states;
  std::shared_ptr<httpPublishStore> publishes;
  std::shared_ptr<buildSessionStore> builds;
  std::shared_ptr<buildTaskManager> buildTasks;
  // Creates the core has not confirmed yet (beside the states).
  std::shared_ptr<createRecordStore> createRecords;
  std::shared_ptr<snapshotManager> snapshots;
  std::shared_ptr<sshServiceRuntimeStore> sshRuntime;
  std::once_flag restoreOnce;
  // Publish hooks: unset here; the publish code fills the first two on first
  // use (at most once each, under hooksMu) and uses its default checker while
  // the third is unset.
  std::shared_ptr<publishShellHUXInstaller> publishInstaller;
  std::shared_ptr<publishShellAPKTrigger> publishAPKTrigger;
  std::shared_ptr<publishedAppChecker> publishAppChecker;
  std::mutex hooksMu;

  // --- routing --------------------------------------------------------------
  // The "/api/" handler: origin gate, route table, else the core.
  qx::awaitable<void> ServeHTTP(Request& req, ResponseWriter& w);
  // The provider origin gate; true when it has written the whole reply.
  qx::awaitable<bool> handleWebshellProviderAPICORS(Request& req, ResponseWriter& w);
  // The route table's handler for a method and decoded path; null for the core.
  static routeHandler routeFor(std::string_view method, std::string_view path);

  // --- plain core requests --------------------------------------------------
  // One request to the core; `path` may carry a query after "?". The context
  // and time-out (0 = none) bound the whole exchange until the reply is closed.
  qx::awaitable<qx::http::ClientResponsePtr> doCoreRequestWithTimeout(
      qx::Context ctx, std::string_view method, std::string_view path,
      const qx::http::Headers* headers, std::chrono::milliseconds timeout, std::string body);
  // GET "/api/list" with 30 s: the generic and the typed rows, same order.
  struct coreList {
    std::vector<qx::Json> items;
    std::vector<coreInstanceSummary> summaries;
  };
  qx::awaitable<coreList> listCoreItems(qx::Context ctx, const qx::http::Headers* headers);
  // The first row a name or selector names; nullopt when none.
  qx::awaitable<std::optional<qx::Json>> coreItemByName(qx::Context ctx,
                                                        const qx::http::Headers* headers,
                                                        std::string_view name);
  // Relays the request's method and headers with `body` to the core path
  // (30 s) and the core's reply back; 502 with the error text on failure.
  qx::awaitable<void> forwardBodyRequest(Request& req, ResponseWriter& w, std::string_view path,
                                         std::string body);

  // Background work started by newAPIProxy unless QUENLIX_HUX_DISABLE_RESTORE is "1".
  void startOwnedInstancesAutostartCoordinator();
  void startSnapshotLoop();
};

// Builds the API object for a core address (fills the stores, then the
// proxy; starts the background work).
std::shared_ptr<apiProxy> newAPIProxy(backendConfig target);

// Single-host reverse proxy to the core: the target's scheme and host, the
// target's path joined in front of the request path, the query and the
// incoming Host unchanged; 502 with the error text when the core cannot be
// reached.
std::shared_ptr<qx::http::ReverseProxy> newQuenlixProxy(const backendConfig& target);

// "/api": 301 to "/api/" (the query is not carried over).
qx::awaitable<void> handleAPIRedirect(Request& req, ResponseWriter& w);

// The cross-origin API for provider pages under "/unsafe_api/" (api/unsafe_api.cpp).
struct unsafeAPIRoute;
struct unsafeAPIHandler {
  std::shared_ptr<apiProxy> api;
  qx::awaitable<void> ServeHTTP(Request& req, ResponseWriter& w);
  qx::awaitable<void> handleCORSPreflight(Request& req, ResponseWriter& w, const unsafeAPIRoute& route);
  qx::awaitable<void> handlePublishServices(Request& req, ResponseWriter& w);
  qx::awaitable<void> handlePublishServicesCORSPreflight(Request& req, ResponseWriter& w);
};

}  // namespace qx::admin
