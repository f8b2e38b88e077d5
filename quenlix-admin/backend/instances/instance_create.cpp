// POST /api/create and POST /api/check-name.
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_handlers.h"
#include "instances/create_payload.h"
#include "instances/create_prepare.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "common/json_reply.h"
#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

// Whether a create that got no answer can have reached the core. Only a failed dial proves that
// nothing was sent; after that the core may have acted and died before it answered.
bool createMayHaveReachedCore(const stepError& err) {
  return !err.text.starts_with("dial ") && err.text != "quenlix core backend is unavailable";
}

}  // namespace

qx::awaitable<std::optional<payloadMap>> readCreatePayload(Request& req, ResponseWriter& w) {
  std::string body;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return std::nullopt;
  }
  payloadMap payload;
  if (auto err = co_await tryBlocking([&] {
        payload = shapeCreatePayload(body, requiresLocalRootfsBuild);
        payload = withDocumentMountUID(req.ctx, req.headers, payload);
      })) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return std::nullopt;
  }
  co_return std::move(payload);
}

qx::awaitable<void> handleCreate(apiProxy& api, Request& req, ResponseWriter& w) {
  std::optional<payloadMap> read = co_await readCreatePayload(req, w);
  if (!read) co_return;
  payloadMap payload = std::move(*read);
  std::string name = payloadText(payload, "name");
  // One create per name at a time: a second one would race the first (and its clean-up could
  // remove the tree the first one prepared).
  auto claim = activeInstanceCreates().tryClaim(name);
  if (!claim) {
    co_await replyInstanceError(w, instanceErrorKind::beingCreated);
    co_return;
  }
  // The state this create stores is derived and its port rules checked before the core is asked
  // to create anything: refused afterwards, the instance would stay in the core without its
  // settings. A prepared create (clone, local build) gets its state from the prepared payload.
  const bool prepares = !payloadText(payload, "clone_from").empty() || requiresLocalRootfsBuild(payload);
  instanceState state;
  if (!prepares) {
    if (auto err = co_await tryBlocking([&] { state = checkedCreateState(api, payload); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
  }
  bool owner = false;
  if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(api, req.ctx, &req.headers, payload), owner)) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  std::string coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));

  finishFunc finish = [](bool) {};
  if (prepares) {
    preparedCreate prepared;
    if (auto err = co_await tryStepValue(prepareCoreCreatePayload(api, req.ctx, &req.headers, payload, {}), prepared)) {
      co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
      co_return;
    }
    payload = std::move(prepared.payload);
    finish = std::move(prepared.finish);
    // The prepared payload may mount documents the request did not name (a clone's source).
    if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(api, req.ctx, &req.headers, payload), owner)) {
      co_await qx::run_blocking([&] { finish(false); });
      co_await replyInstanceError(w, instanceErrorKind::core, err->text);
      co_return;
    }
    if (auto err = co_await tryBlocking([&] { state = checkedCreateState(api, payload); })) {
      co_await qx::run_blocking([&] { finish(false); });
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
    coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));
  }

  qx::http::ClientResponsePtr reply;
  std::string replyBody;
  std::optional<stepError> err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(req.ctx, "POST", "/api/create", &req.headers, std::chrono::milliseconds(0), coreBody), reply);
  if (!err) err = co_await tryStepValue(reply->read_all(wholeReplyLimit), replyBody);
  if (err) {
    // An answer lost on the way may hide a created instance: its state (and the prepared tree
    // the state names) is kept, so the list shows it and a start re-creates what is missing.
    const bool mayExist = reply ? reply->status == 200 : createMayHaveReachedCore(*err);
    co_await qx::run_blocking([&] { finish(mayExist); });
    if (mayExist) {
      auto serr = co_await tryBlocking([&] { api.states->save(state); });
      qx::logf("quenlix hux create: no answer from the core for %s (%s); state %s%s", name.c_str(), err->text.c_str(),
               serr ? "not kept: " : "kept", serr ? serr->text.c_str() : "");
    }
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  if (reply->status == 200) {
    co_await qx::run_blocking([&] { finish(true); });
    if (auto perr = co_await tryBlocking([&] { api.states->save(state); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, perr->text);
      co_return;
    }
    if (auto serr = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, req.ctx, state))) {
      co_await replyInstanceError(w, instanceErrorKind::core, serr->text);
      co_return;
    }
  } else {
    co_await qx::run_blocking([&] { finish(false); });
  }
  co_await copyResponse(w, *reply, std::move(replyBody));
}

qx::awaitable<void> handleCheckName(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string body, name;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return;
  }
  if (auto err = co_await tryBlocking([&] { name = decodeNameBody(qx::parse_json_strict(body)); })) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return;
  }
  if (!validInstanceName(name)) {
    co_await writeJSONStatus(w, 200, availability(false, "name must be lowercase letters, numbers, or hyphen"));
    co_return;
  }
  std::optional<instanceState> stored;
  if (auto err = co_await tryBlocking([&] { stored = api.states->load(name); })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  if (stored) {
    co_await writeJSONStatus(w, 200, availability(false, "name is already in use"));
    co_return;
  }
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, name), row)) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  if (row) {
    co_await writeJSONStatus(w, 200, availability(false, "name is already in use"));
  } else {
    co_await writeJSONStatus(w, 200, availability(true, "name is available"));
  }
}

}  // namespace qx::admin
