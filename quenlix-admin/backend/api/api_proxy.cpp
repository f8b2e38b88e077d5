/*
 * Serves the "/api/" requests and carries the handlers' own calls to the core. A request passes
 * the origin gate first, then goes to the route's handler, or to the reverse proxy when the table
 * has no route for it. Handlers reach the core by another path, doCoreRequestWithTimeout(), on
 * which the list, the look-up by name and the body relay are built. newAPIProxy() assembles the
 * shared object in an order that matters, since later parts take earlier ones as arguments and
 * background work starts last.
 */
#include "api/api_proxy.h"

#include "builds/build_sessions.h"
#include "builds/build_tasks.h"
#include "instances/create_records.h"
#include "core/deploy_id.h"
#include "instances/instance_state.h"
#include "common/json_reply.h"
#include "api/request_origin.h"
#include "providers/webshell_providers.h"
#include "core/selectors.h"
#include "snapshots/snapshot_manager.h"
#include "ssh/forward_manager.h"
#include "ssh/managed_ssh_runtime.h"
#include "common/limits.h"

#include <optional>

#include <nlohmann/json.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

namespace qx::admin {
qx::awaitable<void> apiProxy::ServeHTTP(Request& req, ResponseWriter& w) {
  // The gate and the route (the list asks per row) share one listing of the provider catalogue.
  // Only an origin check or a route of our own reads it: a plain pass-through
  // takes no scope (a lock and a registration per request).
  routeHandler h = routeFor(req.method, req.path);
  std::optional<webshellProviderCatalogScope> catalogOnce;
  // The optional lives in the coroutine's frame, so the scope opened here spans the gate and the
  // whole run of the handler.
  if (h || req.headers.has("Origin")) catalogOnce.emplace(&req.headers);
  bool answered = co_await handleWebshellProviderAPICORS(req, w);
  // The gate has already written a complete reply here, so nothing more may be sent.
  if (answered) co_return;
  if (h) {
    co_await h(*this, req, w);
    co_return;
  }
  co_await proxy->serve(req, w);
}

// Returning false means "carry on", either because there is no Origin header or because the origin
// was accepted. Each refusal writes its own error reply and returns true, which keeps the request
// from both the handlers and the core.
qx::awaitable<bool> apiProxy::handleWebshellProviderAPICORS(Request& req, ResponseWriter& w) {
  requestSource origin = parseRequestOrigin(req);
  if (origin.error) {
    co_await replyAPIError(w, apiErrorKind::originRefused, origin.error->what());
    co_return true;
  }
  if (!origin.present) co_return false;
  // A preflight ends here with an empty 204 and reaches neither a route nor the core. The provider
  // catalogue is consulted for the request that follows it.
  if (req.method == "OPTIONS") {
    writeWebshellProviderCORSHeaders(w, req);
    w.write_header(204);
    co_return true;
  }
  originDecision decision = co_await webshellProviderOriginAllowed(req);
  if (decision.error) {
    co_await replyAPIError(w, apiErrorKind::originRefused, decision.error->what());
    co_return true;
  }
  if (decision.allowed) {
    // The headers go in before the handler runs, because they have to be in place when it starts
    // its reply.
    writeWebshellProviderCORSHeaders(w, req);
    co_return false;
  }
  co_await replyAPIError(w, apiErrorKind::originRefused, "webshell provider origin is not allowed");
  co_return true;
}

qx::awaitable<qx::http::ClientResponsePtr> apiProxy::doCoreRequestWithTimeout(
    qx::Context ctx, std::string_view method, std::string_view path, const qx::http::Headers* headers,
    std::chrono::milliseconds timeout, std::string body) {
  if (!target.target || !client) throw qx::Error("quenlix core backend is unavailable");
  if (timeout.count() > 0) ctx = ctx.with_timeout(timeout);
  // Works on a copy, so the shared target stays unchanged between requests. For "/api/list?x=1"
  // the path becomes "/api/list" and the query "x=1"; the target's escaped path is cleared because
  // it would no longer agree with the new path.
  qx::http::Url url = *target.target;
  auto q = path.find('?');
  url.path = std::string(path.substr(0, q));
  url.raw_path.clear();
  url.raw_query = q == std::string_view::npos ? std::string() : std::string(path.substr(q + 1));
  qx::http::ClientRequest req;
  req.method = std::string(method);
  req.url = url.to_string();
  copyHeaders(&req.headers, headers);
  // JSON is only the default: a Content-Type copied from the caller's headers wins, and a request
  // without a body gets none.
  if (!body.empty() && !req.headers.has("Content-Type"))
    req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  co_return co_await client->request(qx::whole(ctx), std::move(req));
}

qx::awaitable<apiProxy::coreList> apiProxy::listCoreItems(qx::Context ctx,
                                                          const qx::http::Headers* headers) {
  auto reply = co_await doCoreRequestWithTimeout(ctx, "GET", "/api/list", headers,
                                                 std::chrono::seconds(30), "");
  // Any status but 200 becomes an exception with the text read from the reply, so callers never
  // mistake an error body for an empty list.
  if (reply->status != 200) {
    qx::Error err = co_await readProxyError(reply.get());
    throw err;
  }
  std::string body = co_await reply->read_all(wholeReplyLimit);
  coreList out;
  // The rows are moved out of the parsed list, and the typed view is read
  // from them: each row is taken apart once.
  out.items = decodeCoreInstanceRows(qx::parse_json_strict(body));
  out.summaries = decodeCoreInstanceSummaries(out.items);
  co_return out;
}

qx::awaitable<std::optional<qx::Json>> apiProxy::coreItemByName(qx::Context ctx,
                                                                const qx::http::Headers* headers,
                                                                std::string_view name) {
  coreList list = co_await listCoreItems(ctx, headers);
  std::string wanted(qx::trim_space(name));
  // An "@" marks a selector with a deploy ID; anything else is compared with the trimmed row
  // names, case included. The list is local to this call, so the matching row can be moved out
  // instead of copied.
  if (wanted.find('@') != std::string::npos) {
    instanceSelector sel = parseInstanceSelector(wanted);
    std::string own = states ? states->deployID() : currentDeployID();
    for (auto& row : list.items) {
      if (selectorMatchesCoreItem(sel.Name, sel.DeployID, row, own)) co_return std::move(row);
    }
    co_return std::nullopt;
  }
  for (auto& row : list.items) {
    if (qx::trim_space(qx::json_string_or(row, "name")) == wanted) co_return std::move(row);
  }
  co_return std::nullopt;
}

qx::awaitable<void> apiProxy::forwardBodyRequest(Request& req, ResponseWriter& w,
                                                 std::string_view path, std::string body) {
  qx::http::ClientResponsePtr reply;
  std::string replyBody;
  // co_await is not allowed inside a catch handler, so the error text is stored and the reply sent
  // after it. The core's body is read in full before anything is written, which means that a
  // connection lost halfway can still be answered with a proper error.
  std::optional<std::string> failure;
  try {
    reply = co_await doCoreRequestWithTimeout(req.ctx, req.method, path, &req.headers,
                                              std::chrono::seconds(30), std::move(body));
    replyBody = co_await reply->read_all(wholeReplyLimit);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (failure) {
    co_await replyAPIError(w, apiErrorKind::coreUnreachable, *failure);
    co_return;
  }
  co_await copyResponse(w, *reply, std::move(replyBody));
}

std::shared_ptr<qx::http::ReverseProxy> newQuenlixProxy(const backendConfig& given) {
  // A config without a target falls back to the default core address, so the dereference below has
  // a value.
  backendConfig target = given.target ? given : parseBackendConfig(kDefaultBackendAddr);
  qx::http::ReverseProxyOptions options;
  qx::http::Dialer dial = target.dialContext;
  // The dialer is captured by value because the lambda outlives this function's local config.
  options.dial = [dial](qx::OpeningCtx ctx, const qx::http::Request&) { return dial(std::move(ctx)); };
  // Requests go through the pooled transport so core connections are reused.
  options.transport = dial;
  std::string basePath = target.target->escaped_path();
  // When no path was configured but the escaped form reads "/", the prefix is emptied, so only a
  // real base path is joined in front of requests.
  if (basePath == "/" && target.target->path.empty()) basePath.clear();
  options.rewrite = [basePath](const qx::http::Request& req, qx::http::ProxyRequest& out) {
    out.target = qx::http::ReverseProxy::join_target(basePath, req);
  };
  options.flush_interval = std::chrono::milliseconds(100);
  return std::make_shared<qx::http::ReverseProxy>(std::move(options));
}

std::shared_ptr<apiProxy> newAPIProxy(backendConfig target) {
  auto api = std::make_shared<apiProxy>();
  qx::http::Client::Options options;
  options.dialer = target.transport;  // empty for TCP: the client dials the URL's host
  api->target = target;
  api->client = std::make_shared<qx::http::Client>(options);
  api->forwarders = newSSHForwardManager();
  api->states = std::make_shared<instanceStateStore>();
  api->builds = std::make_shared<buildSessionStore>();
  // Done before the task manager receives the store. A failure is swallowed, so it does not keep
  // the API from starting.
  try {
    api->builds->clearActiveFlags();
  } catch (const std::exception&) {
  }
  // The manager gets a plain pointer because the API object owns it; a shared one would form a
  // cycle and neither would be freed. The line after it needs states to be set, as it asks that
  // store for its directory.
  api->buildTasks = std::make_shared<buildTaskManager>(api.get(), api->builds);
  api->createRecords = std::make_shared<createRecordStore>(defaultCreateRecordDir(api->states->dir()));
  api->proxy = newQuenlixProxy(api->target);
  api->snapshots = std::make_shared<snapshotManager>(*api);
  api->sshRuntime = newSSHServiceRuntimeStore();
  // Creates an earlier process left unconfirmed are settled with the core (autostart skips them
  // until then); started once every field is set, since it runs on another thread at once.
  startCreateRecordSettler(api);
  // Only the exact value "1" turns both off; "true" or an unset variable leaves them on. The
  // settler above starts in either case.
  if (qx::env("QUENLIX_HUX_DISABLE_RESTORE") != "1") {
    api->startOwnedInstancesAutostartCoordinator();
    api->startSnapshotLoop();
  }
  return api;
}

qx::awaitable<void> handleAPIRedirect(Request& req, ResponseWriter& w) {
  co_await qx::http::redirect(req, w, "/api/", 301);
}

}  // namespace qx::admin
