// GET /api/build/log and POST /api/build/delete.
#include "builds/build_handlers.h"

#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "common/limits.h"
#include "builds/build_sessions.h"
#include "builds/build_tasks.h"
#include "instances/create_records.h"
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
  co_await qx::http::write_all(w, kBuildOK, "application/json; charset=utf-8", marshalIndentedJSON(session->toJSON()));
}

namespace {

constexpr auto buildDeleteStopBudget = std::chrono::seconds(60);
constexpr auto buildDeleteStopPoll = std::chrono::milliseconds(200);

// Stops the core's instance of a build and waits until the core reports it stopped (or gone): the
// core deletes only stopped instances, and the tree goes only after the instance. Throws qx::Error.
qx::awaitable<void> stopBuiltInstance(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                      const std::string& name, const qx::Json& row) {
  std::string status(qx::trim_space(qx::json_string_or(row, "status")));
  if (status == "stopped") co_return;
  if (status != "stopping") {
    qx::Json body = qx::Json::object();
    body["name"] = name;
    auto reply = co_await api.doCoreRequestWithTimeout(ctx, "POST", "/api/stop", headers, std::chrono::seconds(30),
                                                       qx::json_compact(body));
    if (reply->status != 200) {
      qx::Error refused = co_await readProxyError(reply.get());
      // Stopped meanwhile: the wait below sees it.
      if (!qx::icontains(refused.what(), "not running") && !qx::icontains(refused.what(), "already stopping")) throw refused;
    } else {
      co_await reply->read_all(wholeReplyLimit);
    }
  }
  auto until = std::chrono::steady_clock::now() + buildDeleteStopBudget;
  for (;;) {
    auto now = co_await api.coreItemByName(ctx, headers, name);
    if (!now || qx::trim_space(qx::json_string_or(*now, "status")) == "stopped") co_return;
    if (std::chrono::steady_clock::now() >= until) throw qx::Error("instance did not stop");
    co_await qx::sleep_for(buildDeleteStopPoll, ctx);
  }
}

// Removes what the build of a session made, and nothing else. Its create's record names what that
// was: the core's instance (unless foreign; stopped first), the state and the tree it built. A
// session without one never reached the core, or its create was settled: an instance or state of
// the name is someone else's then, and only a tree of a name nobody uses is removed. Throws
// qx::Error.
qx::awaitable<void> cleanupBuildSessionArtifacts(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                 const buildSessionState& session) {
  std::string name(qx::trim_space(session.Name));
  if (name.empty()) co_return;
  std::optional<createRecord> record;
  co_await qx::run_blocking([&] { record = api.createRecords->load(name); });
  auto row = co_await api.coreItemByName(ctx, headers, name);
  if (record && record->Stream) {
    if (row) {
      if (instanceManagedByOtherApp(&*row, api.states->deployID())) throw qx::Error("instance is managed by another app");
      co_await stopBuiltInstance(api, ctx, headers, name, *row);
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
      if (auto e = removeManagedRootfsOfInstance(api, name, record->RootfsPath)) throw qx::Error(*e);
      api.createRecords->remove(name);
    });
    co_return;
  }
  if (row) co_return;
  co_await qx::run_blocking([&] {
    if (api.states->load(name)) return;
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
  // The name is held while its build's leavings go: no create may start under them. A plain
  // create of the same name still running must not lose its tree either; a settling of the name's
  // record holds it only for a moment.
  std::optional<instanceCreateGuard::claim> held;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (session->Status == "building") {
    bool stopped = co_await api.buildTasks->cancel(name, std::chrono::seconds(10));
    if (!stopped) {
      co_await replyBuildError(w, buildErrorKind::stopTimedOut);
      co_return;
    }
  }
  for (;;) {
    if (auto c = activeInstanceCreates().tryClaim(name)) {
      held.emplace(std::move(c));
      break;
    }
    if (std::chrono::steady_clock::now() >= until || req.ctx.done()) break;
    co_await qx::sleep_for(std::chrono::milliseconds(50), req.ctx);
  }
  if (!held) {
    co_await replyBuildError(w, buildErrorKind::stopTimedOut);
    co_return;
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
  co_await writeJSONStatus(w, kBuildOK, okMessage("deleted"));
}

}  // namespace qx::admin
