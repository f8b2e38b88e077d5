// POST /api/create, GET /api/build/log, POST /api/build/delete, POST /api/check-name.
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "builds/build_sessions.h"
#include "instances/create_payload.h"
#include "instances/create_prepare.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "api/json_reply.h"
#include "instances/owner_apps.h"
#include "instances/selectors.h"

namespace qx::admin {

namespace {

// {"name"} of a request body: the first JSON value, unknown members ignored.
std::string decodeNameBody(const std::string& body) {
  qx::Json doc = qx::parse_json_first(body);
  std::string name;
  qx::JsonFields f;
  f.add("name", name);
  f.decode(doc, qx::Unknown::ignore);
  return std::string(qx::trim_space(name));
}

}  // namespace

qx::awaitable<void> apiProxy::handleCreate(Request& req, ResponseWriter& w) {
  std::string body;
  payloadMap payload;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] {
        payload = shapeCreatePayload(body, requiresLocalRootfsBuild);
        payload = withDocumentMountUID(req.ctx, req.headers, payload);
      })) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  std::string name = payloadText(payload, "name");
  // One create per name at a time: a second one would race the first (and its clean-up could
  // remove the tree the first one prepared).
  auto claim = activeInstanceCreates().tryClaim(name);
  if (!claim) {
    co_await replyText(w, 409, errInstanceBeingCreated);
    co_return;
  }
  bool owner = false;
  if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(*this, req.ctx, &req.headers, payload), owner)) {
    co_await replyText(w, 502, err->text);
    co_return;
  }
  std::string coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));

  finishFunc finish = [](bool) {};
  if (!payloadText(payload, "clone_from").empty() || requiresLocalRootfsBuild(payload)) {
    preparedCreate prepared;
    if (auto err = co_await tryStepValue(prepareCoreCreatePayload(*this, req.ctx, &req.headers, payload, {}), prepared)) {
      co_await replyText(w, 400, err->text);
      co_return;
    }
    payload = std::move(prepared.payload);
    finish = std::move(prepared.finish);
    // The prepared payload may mount documents the request did not name (a clone's source).
    if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(*this, req.ctx, &req.headers, payload), owner)) {
      finish(false);
      co_await replyText(w, 502, err->text);
      co_return;
    }
    coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));
  }

  qx::http::ClientResponsePtr reply;
  std::string replyBody;
  std::optional<stepError> err = co_await tryStepValue(
      doCoreRequestWithTimeout(req.ctx, "POST", "/api/create", &req.headers, std::chrono::milliseconds(0), coreBody), reply);
  if (!err) err = co_await tryStepValue(reply->read_all(), replyBody);
  if (err) {
    co_await qx::run_blocking([&] { finish(false); });
    co_await replyText(w, 502, err->text);
    co_return;
  }
  if (reply->status == 200) {
    co_await qx::run_blocking([&] { finish(true); });
    instanceState state;
    if (auto perr = co_await tryBlocking([&] { state = persistCreatePayload(*this, payload); })) {
      co_await replyText(w, 500, perr->text);
      co_return;
    }
    if (auto serr = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(*this, req.ctx, state))) {
      co_await replyText(w, 502, serr->text);
      co_return;
    }
  } else {
    co_await qx::run_blocking([&] { finish(false); });
  }
  co_await copyResponse(w, *reply, std::move(replyBody));
}

namespace {

// The build session of name, or nullopt once the client has its 400 (invalid name), 500 or 404.
qx::awaitable<std::optional<buildSessionState>> findBuildSession(apiProxy& api, ResponseWriter& w,
                                                                const std::string& name) {
  if (!validInstanceName(name)) {
    co_await replyText(w, 400, "invalid name");
    co_return std::nullopt;
  }
  std::optional<buildSessionState> session;
  if (auto err = co_await tryBlocking([&] { session = api.builds->load(name); })) {
    co_await replyText(w, 500, err->text);
    co_return std::nullopt;
  }
  if (!session) co_await replyText(w, 404, "build not found");
  co_return session;
}

}  // namespace

qx::awaitable<void> apiProxy::handleBuildLog(Request& req, ResponseWriter& w) {
  std::string name(qx::trim_space(req.query("name")));
  auto session = co_await findBuildSession(*this, w, name);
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

qx::awaitable<void> apiProxy::handleBuildDelete(Request& req, ResponseWriter& w) {
  std::string body, name;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { name = decodeNameBody(body); })) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  auto session = co_await findBuildSession(*this, w, name);
  if (!session) co_return;
  if (session->Status == "building") {
    // The build task manager cancels the running task here (10 s) once streamed creates exist.
    // A plain create of the same name still running must not lose its tree under it.
    if (activeInstanceCreates().busy(name)) {
      co_await replyText(w, 504, "build stop timed out");
      co_return;
    }
  }
  if (session->Status != "failed" && session->Status != "building") {
    co_await replyText(w, 409, "build cannot be deleted");
    co_return;
  }
  if (auto err = co_await tryStep(cleanupBuildSessionArtifacts(*this, req.ctx, &req.headers, *session))) {
    co_await replyText(w, 502, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { builds->remove(name); })) {
    co_await replyText(w, 500, err->text);
    co_return;
  }
  co_await writeJSONStatus(w, 200, okMessage("deleted"));
}

qx::awaitable<void> apiProxy::handleCheckName(Request& req, ResponseWriter& w) {
  std::string body, name;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { name = decodeNameBody(body); })) {
    co_await replyText(w, 400, err->text);
    co_return;
  }
  if (!validInstanceName(name)) {
    co_await writeJSONStatus(w, 200, availability(false, "name must be lowercase letters, numbers, or hyphen"));
    co_return;
  }
  std::optional<instanceState> stored;
  if (auto err = co_await tryBlocking([&] { stored = states->load(name); })) {
    co_await replyText(w, 500, err->text);
    co_return;
  }
  if (stored) {
    co_await writeJSONStatus(w, 200, availability(false, "name is already in use"));
    co_return;
  }
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(coreItemByName(req.ctx, &req.headers, name), row)) {
    co_await replyText(w, 502, err->text);
    co_return;
  }
  if (row) {
    co_await writeJSONStatus(w, 200, availability(false, "name is already in use"));
  } else {
    co_await writeJSONStatus(w, 200, availability(true, "name is available"));
  }
}

}  // namespace qx::admin
