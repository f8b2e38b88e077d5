// GET /api/build/log and POST /api/build/delete.
#include "builds/build_handlers.h"

#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "builds/build_sessions.h"
#include "builds/build_tasks.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "core/selectors.h"

namespace qx::admin {

qx::awaitable<void> replyBuildError(ResponseWriter& w, buildErrorKind kind, std::string_view detail) {
  int status = 500;
  switch (kind) {
    case buildErrorKind::badRequest:
      status = 400;
      break;
    case buildErrorKind::invalidName:
      status = 400;
      detail = "invalid name";
      break;
    case buildErrorKind::notFound:
      status = 404;
      detail = "build not found";
      break;
    case buildErrorKind::notDeletable:
      status = 409;
      detail = "build cannot be deleted";
      break;
    case buildErrorKind::stopTimedOut:
      status = 504;
      detail = "build stop timed out";
      break;
    case buildErrorKind::store:
      status = 500;
      break;
    case buildErrorKind::core:
      status = 502;
      break;
  }
  co_await qx::http::write_text_error(w, status, detail);
}

namespace {

// The build session of name, or nullopt once the client has its error reply (invalid name, store, not found).
qx::awaitable<std::optional<buildSessionState>> findBuildSession(apiProxy& api, ResponseWriter& w,
                                                                const std::string& name) {
  if (!validInstanceName(name)) {
    co_await replyBuildError(w, buildErrorKind::invalidName);
    co_return std::nullopt;
  }
  std::optional<buildSessionState> session;
  if (auto err = co_await tryBlocking([&] { session = api.builds->load(name); })) {
    co_await replyBuildError(w, buildErrorKind::store, err->text);
    co_return std::nullopt;
  }
  if (!session) co_await replyBuildError(w, buildErrorKind::notFound);
  co_return session;
}

}  // namespace

qx::awaitable<void> handleBuildLog(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string name(qx::trim_space(req.query("name")));
  auto session = co_await findBuildSession(api, w, name);
  if (!session) co_return;
  co_await qx::http::write_all(w, 200, "application/json; charset=utf-8", marshalIndentedJSON(session->toJSON()));
}

namespace {

// Removes what a build left: the core's instance (unless foreign), SSH records, the state and the
// managed trees. Throws qx::Error.
qx::awaitable<void> cleanupBuildSessionArtifacts(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                 const buildSessionState& session) {
  std::string name(qx::trim_space(session.Name));
  if (name.empty()) co_return;
  auto row = co_await api.coreItemByName(ctx, headers, name);
  if (row) {
    if (instanceManagedByOtherApp(&*row, api.states->deployID())) throw qx::Error("instance is managed by another app");
    qx::Json body = qx::Json::object();
    body["name"] = name;
    auto reply = co_await api.doCoreRequestWithTimeout(ctx, "POST", "/api/delete", headers,
                                                       std::chrono::milliseconds(0), qx::json_compact(body));
    if (reply->status != 200) {
      qx::Error refused = co_await readProxyError(reply.get());
      throw refused;
    }
  }
  forgetInstanceSSH(api, name);
  co_await qx::run_blocking([&] {
    api.states->remove(name);
    if (auto e = removeManagedRootfsOfInstance(api, name, session.RootfsPath)) throw qx::Error(*e);
    if (auto e = removeDefaultManagedRootfsOfInstance(api, name)) throw qx::Error(*e);
  });
}

}  // namespace

qx::awaitable<void> handleBuildDelete(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string body, name;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyBuildError(w, buildErrorKind::badRequest, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { name = decodeNameBody(qx::parse_json_first(body)); })) {
    co_await replyBuildError(w, buildErrorKind::badRequest, err->text);
    co_return;
  }
  auto session = co_await findBuildSession(api, w, name);
  if (!session) co_return;
  if (session->Status == "building") {
    bool stopped = co_await api.buildTasks->cancel(name, std::chrono::seconds(10));
    // A plain create of the same name still running must not lose its tree under it either.
    if (!stopped || activeInstanceCreates().busy(name)) {
      co_await replyBuildError(w, buildErrorKind::stopTimedOut);
      co_return;
    }
  }
  if (session->Status != "failed" && session->Status != "building") {
    co_await replyBuildError(w, buildErrorKind::notDeletable);
    co_return;
  }
  if (auto err = co_await tryStep(cleanupBuildSessionArtifacts(api, req.ctx, &req.headers, *session))) {
    co_await replyBuildError(w, buildErrorKind::core, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { api.builds->remove(name); })) {
    co_await replyBuildError(w, buildErrorKind::store, err->text);
    co_return;
  }
  co_await writeJSONStatus(w, 200, okMessage("deleted"));
}

}  // namespace qx::admin
