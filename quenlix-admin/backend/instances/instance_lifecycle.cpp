// POST /api/start, /api/stop and /api/delete.
#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_handlers.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "common/json_reply.h"
#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

// The common first steps: body and name, the core's row, the foreign test. False when answered.
struct lifecycleRequest {
  // Kept as received, because start, stop and delete pass it on to the core unchanged.
  std::string body;
  std::string name;
  // Empty when the core does not list the name, which is not an error here: each handler then
  // works from the stored state.
  std::optional<qx::Json> row;
};

// When this returns false the reply has been written, so the caller must return at once. The name
// is checked before it is used for a lookup, and the foreign test comes before a handler changes
// anything.
qx::awaitable<bool> beginLifecycle(apiProxy& api, Request& req, ResponseWriter& w, lifecycleRequest& out,
                                   const std::function<void()>& betweenSteps = {}) {
  boundedBodyAndName bn;
  if (auto err = co_await tryStepValue(readBoundedBodyAndName(req), bn)) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return false;
  }
  out.body = std::move(bn.body);
  out.name = std::move(bn.name);
  // Checked here as well: the name goes into paths and core requests below.
  if (!validInstanceName(out.name)) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, "name is required");
    co_return false;
  }
  // Runs after out.name is set and before the core is asked; the loader handleDelete passes in
  // reads that name.
  if (betweenSteps) co_await qx::run_blocking(betweenSteps);
  if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, out.name), out.row)) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return false;
  }
  // Without a row there is no owner to test, so a name the core does not list passes.
  if (out.row && instanceManagedByOtherApp(&*out.row, api.states->deployID())) {
    co_await replyInstanceError(w, instanceErrorKind::foreign);
    co_return false;
  }
  co_return true;
}

// Fills the document uid when needed and saves the state when it changed. False when answered.
qx::awaitable<bool> settleDocumentUID(apiProxy& api, Request& req, ResponseWriter& w, instanceState& state) {
  // Both sides are trimmed, so a difference in spaces alone does not cause a save.
  std::string before(qx::trim_space(state.DocumentUID));
  if (auto err = co_await tryBlocking([&] { ensureDocumentMountUID(req.ctx, req.headers, state); })) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return false;
  }
  if (std::string(qx::trim_space(state.DocumentUID)) != before) {
    // Saved before the core request is sent, so the stored state holds the uid the instance is
    // created with. A failed save stops the start.
    if (auto err = co_await tryBlocking([&] { api.states->save(state); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return false;
    }
  }
  co_return true;
}

// Sends a core request and reads its reply; answers 502 on failure (reply null then).
struct coreExchange {
  qx::http::ClientResponsePtr reply;
  std::string body;
};
// A reply with any status counts as a completed exchange, and callers must look at the status
// themselves. Nothing is returned only when sending or reading failed, and the client has then
// been answered.
qx::awaitable<std::optional<coreExchange>> exchange(apiProxy& api, Request& req, ResponseWriter& w,
                                                    std::string_view path, std::chrono::milliseconds timeout,
                                                    std::string body) {
  coreExchange ex;
  auto err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(req.ctx, "POST", path, &req.headers, timeout, std::move(body)), ex.reply);
  // Skipped after a failed send, when there is no reply to read.
  if (!err) err = co_await tryStepValue(ex.reply->read_all(wholeReplyLimit), ex.body);
  if (err) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return std::nullopt;
  }
  co_return ex;
}

}  // namespace

// Three ways lead to a running instance: a create when the core has lost it, a delete and create
// when the stopped runtime no longer matches the state, and otherwise a plain start. An instance
// without stored state gets only the plain start.
qx::awaitable<void> handleStart(apiProxy& api, Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  if (!co_await beginLifecycle(api, req, w, lr)) co_return;

  std::optional<instanceState> state;
  // A failed read ends the start, while a missing state does not.
  if (auto err = co_await tryBlocking([&] { state = api.states->load(lr.name); })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }

  if (!lr.row) {
    // The core has lost it: create it again from the stored state.
    if (!state) {
      co_await replyInstanceError(w, instanceErrorKind::notFound);
      co_return;
    }
    if (!co_await settleDocumentUID(api, req, w, *state)) co_return;
    bool owner = false;
    if (auto err = co_await tryStepValue(
            coreSupportsDocumentBindMountOwner(api, req.ctx, &req.headers, state->toPayloadMap()), owner)) {
      co_await replyInstanceError(w, instanceErrorKind::core, err->text);
      co_return;
    }
    std::string body;
    // A state that cannot be turned into a create payload is answered with 409, before the core is
    // contacted.
    if (auto err = co_await tryBlocking([&] {
          body = qx::json_compact(state->toCreatePayloadWithBindMountOwner(owner), qx::HtmlEscape::escape);
        })) {
      co_await replyInstanceError(w, instanceErrorKind::notCreatable, err->text);
      co_return;
    }
    auto ex = co_await exchange(api, req, w, "/api/create", std::chrono::milliseconds(0), std::move(body));
    if (!ex) co_return;
    // Other statuses skip the sync and are handed to the client as the core gave them.
    if (ex->reply->status == 200) {
      // The core's reply is held back until the sync has ended, so a failed sync can still be
      // answered with 502. The instance created in the core is not removed then.
      if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, req.ctx, *state))) {
        co_await replyInstanceError(w, instanceErrorKind::core, err->text);
        co_return;
      }
    }
    co_await copyResponse(w, *ex->reply, std::move(ex->body));
    co_return;
  }

  if (state) {
    if (!co_await settleDocumentUID(api, req, w, *state)) co_return;
    if (shouldRecreateRuntimeBeforeStart(*lr.row, *state)) {
      if (auto err = co_await tryStep(recreateRuntimeInstance(api, req.ctx, &req.headers, lr.name, *state))) {
        co_await replyInstanceError(w, instanceErrorKind::core, err->text);
        co_return;
      }
      // No "/api/start" is sent on this path: the sync waits until the newly created instance is
      // listed as running.
      if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, req.ctx, *state))) {
        co_await replyInstanceError(w, instanceErrorKind::core, err->text);
        co_return;
      }
      co_await writeJSONStatus(w, kInstanceOK, okMessage("started"));
      co_return;
    }
    // The SSH files go into the root file system before the core starts the instance. The sync
    // after the start writes them again.
    if (auto err = co_await tryBlocking([&] { prepareManagedInstanceFeatures(api, *state); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
  }
  auto ex = co_await exchange(api, req, w, "/api/start", std::chrono::seconds(30), lr.body);
  if (!ex) co_return;
  if (ex->reply->status == 200 && state) {
    if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, req.ctx, *state))) {
      co_await replyInstanceError(w, instanceErrorKind::core, err->text);
      co_return;
    }
  }
  co_await copyResponse(w, *ex->reply, std::move(ex->body));
}

qx::awaitable<void> handleStop(apiProxy& api, Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  if (!co_await beginLifecycle(api, req, w, lr)) co_return;
  if (lr.row) {
    // This call answers the client itself. The readiness record is dropped afterwards, without a
    // look at the core's status.
    co_await api.forwardBodyRequest(req, w, "/api/stop", lr.body);
    co_await qx::run_blocking([&] { forgetInstanceSSHReadiness(api, lr.name); });
    co_return;
  }
  std::optional<instanceState> state;
  if (auto err = co_await tryBlocking([&] { state = api.states->load(lr.name); })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  if (!state) {
    co_await replyInstanceError(w, instanceErrorKind::notFound);
    co_return;
  }
  // The core does not list the instance, so there is nothing to stop; only the old readiness
  // record has to go.
  forgetInstanceSSHReadiness(api, lr.name);
  co_await writeJSONStatus(w, kInstanceOK, okMessage("stopped"));
}

qx::awaitable<void> handleDelete(apiProxy& api, Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  std::optional<instanceState> state;
  auto loadState = [&] {
    try {
      state = api.states->load(lr.name);
    } catch (const std::exception&) {
      state.reset();  // an unreadable state counts as none here
    }
  };
  if (!co_await beginLifecycle(api, req, w, lr, loadState)) co_return;
  // Copied now because the stored state is removed before the tree is, and the path would be lost
  // with it.
  std::string rootfs = state ? state->RootfsPath : std::string();

  // With no state either, this path still runs and does not answer 404, so a delete that stopped
  // halfway can be sent again to finish the clean-up.
  if (!lr.row) {
    if (auto err = co_await tryBlocking([&] { api.states->remove(lr.name); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
    std::optional<std::string> removeErr;
    co_await qx::run_blocking([&] {
      deleteInstancePublishes(api, lr.name);
      removeErr = removeManagedRootfsOfInstance(api, lr.name, rootfs);
      // A tree left under the default path by a delete or a clone cut short: no one else knows
      // the name, so nothing else frees it. Not while a create of the name runs (its tree).
      if (!removeErr) {
        // The claim stays in scope during the removal. If a create holds the name, no claim is
        // given and the default tree is left alone.
        auto claim = activeInstanceCreates().tryClaim(lr.name);
        if (claim) removeErr = removeDefaultManagedRootfsOfInstance(api, lr.name);
      }
      // Done even when the tree could not be removed.
      forgetInstanceSSH(api, lr.name);
    });
    if (removeErr) {
      co_await replyInstanceError(w, instanceErrorKind::local, *removeErr);
      co_return;
    }
    co_await writeJSONStatus(w, kInstanceOK, okMessage("deleted"));
    co_return;
  }

  // Read before the core deletes the row; it is needed below to find publish records named
  // "name@OWNER".
  std::string owner = detail::trimmedRowString(*lr.row, "owner_deploy_id");
  auto ex = co_await exchange(api, req, w, "/api/delete", std::chrono::seconds(30), lr.body);
  if (!ex) co_return;
  // On any other status the state, the files and the publish records stay untouched, and the
  // core's answer is passed on.
  if (ex->reply->status == 200) {
    forgetInstanceSSH(api, lr.name);
    // The state must go, or autostart would bring the deleted instance back unseen: a failure
    // here is reported instead of "deleted".
    if (auto err = co_await tryBlocking([&] { api.states->remove(lr.name); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
    std::optional<std::string> removeErr;
    co_await qx::run_blocking([&] {
      deleteInstancePublishes(api, lr.name, owner);
      removeErr = removeManagedRootfsOfInstance(api, lr.name, rootfs);
      // The default path is tried only when the first removal reported no error, so the first
      // error is the one the client sees.
      if (!removeErr) removeErr = removeDefaultManagedRootfsOfInstance(api, lr.name);
    });
    // The instance is gone; what is left of its tree is said, and a retry removes it.
    if (removeErr) {
      co_await replyInstanceError(w, instanceErrorKind::local, *removeErr);
      co_return;
    }
  }
  co_await copyResponse(w, *ex->reply, std::move(ex->body));
}

}  // namespace qx::admin
