// POST /api/start, /api/stop and /api/delete.
#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include "api_proxy.h"
#include "instance_feature_sync.h"
#include "instance_state.h"
#include "instance_support.h"
#include "json_reply.h"
#include "owner_apps.h"
#include "selectors.h"

namespace qx::admin {

namespace {

inline constexpr std::string_view errForeign = "instance is managed by another app";

// The common first steps: body and name, the core's row, the foreign test. False when answered.
struct lifecycleRequest {
  std::string body;
  std::string name;
  // Empty when the core has no such instance; the handlers then turn to the stored state.
  std::optional<qx::Json> row;
};

// Each failing step sends its own reply, so on false the caller must return without writing
// anything.
qx::awaitable<bool> beginLifecycle(apiProxy& api, Request& req, ResponseWriter& w, lifecycleRequest& out,
                                   const std::function<void()>& betweenSteps = {}) {
  boundedBodyAndName bn;
  if (auto err = co_await tryStepValue(readBoundedBodyAndName(req), bn)) {
    co_await replyText(w, 400, err->text);
    co_return false;
  }
  out.body = std::move(bn.body);
  out.name = std::move(bn.name);
  // Checked here as well: the name goes into paths and core requests below.
  if (!validInstanceName(out.name)) {
    co_await replyText(w, 400, "name is required");
    co_return false;
  }
  // Runs after the name check and before the core lookup, so the hook may rely on out.name being
  // set and valid. It goes through run_blocking because it may do blocking work.
  if (betweenSteps) co_await qx::run_blocking(betweenSteps);
  if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, out.name), out.row)) {
    co_await replyText(w, 502, err->text);
    co_return false;
  }
  // A missing row passes this test; each handler decides for itself what an instance unknown to
  // the core means.
  if (out.row && instanceManagedByOtherApp(&*out.row, api.states->deployID())) {
    co_await replyText(w, 403, errForeign);
    co_return false;
  }
  co_return true;
}

// Fills the document uid when needed and saves the state when it changed. False when answered.
qx::awaitable<bool> settleDocumentUID(apiProxy& api, Request& req, ResponseWriter& w, instanceState& state) {
  // Both sides are compared trimmed, so a difference in outer spaces alone causes no save.
  std::string before(qx::trim_space(state.DocumentUID));
  if (auto err = co_await tryBlocking([&] { ensureDocumentMountUID(req.ctx, req.headers, state); })) {
    co_await replyText(w, 400, err->text);
    co_return false;
  }
  if (std::string(qx::trim_space(state.DocumentUID)) != before) {
    // The save comes before the caller's start or create request, so the core is not given a uid
    // that the state failed to keep.
    if (auto err = co_await tryBlocking([&] { api.states->save(state); })) {
      co_await replyText(w, 500, err->text);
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
qx::awaitable<std::optional<coreExchange>> exchange(apiProxy& api, Request& req, ResponseWriter& w,
                                                    std::string_view path, std::chrono::milliseconds timeout,
                                                    std::string body) {
  coreExchange ex;
  auto err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(req.ctx, "POST", path, &req.headers, timeout, std::move(body)), ex.reply);
  // The body is read when the request itself succeeded. A reply of any status counts as success
  // here, and the caller looks at the status.
  if (!err) err = co_await tryStepValue(ex.reply->read_all(), ex.body);
  if (err) {
    co_await replyText(w, 502, err->text);
    co_return std::nullopt;
  }
  co_return ex;
}

}  // namespace

qx::awaitable<void> apiProxy::handleStart(Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  if (!co_await beginLifecycle(*this, req, w, lr)) co_return;

  // Stays empty when nothing is stored under the name, which is not an error; a load that throws
  // is answered with 500.
  std::optional<instanceState> state;
  if (auto err = co_await tryBlocking([&] { state = states->load(lr.name); })) {
    co_await replyText(w, 500, err->text);
    co_return;
  }

  if (!lr.row) {
    // The core has lost it: create it again from the stored state.
    if (!state) {
      co_await replyText(w, 404, "instance not found");
      co_return;
    }
    if (!co_await settleDocumentUID(*this, req, w, *state)) co_return;
    // The create payload depends on whether the core supports an owner for this document mount, so
    // the core is asked before the payload is built.
    bool owner = false;
    if (auto err = co_await tryStepValue(
            coreSupportsDocumentBindMountOwner(*this, req.ctx, &req.headers, state->toPayloadMap()), owner)) {
      co_await replyText(w, 502, err->text);
      co_return;
    }
    std::string body;
    // A stored state that cannot be turned into a payload is answered with 409, before any create
    // request is sent.
    if (auto err = co_await tryBlocking([&] {
          body = qx::json_compact(state->toCreatePayloadWithBindMountOwner(owner), qx::HtmlEscape::escape);
        })) {
      co_await replyText(w, 409, err->text);
      co_return;
    }
    auto ex = co_await exchange(*this, req, w, "/api/create", std::chrono::milliseconds(0), std::move(body));
    if (!ex) co_return;
    // Features are synced once the core has accepted the create. If the sync fails, the client
    // gets 502 although the instance now exists in the core; any other status skips the sync and
    // is passed on.
    if (ex->reply->status == 200) {
      if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(*this, req.ctx, *state))) {
        co_await replyText(w, 502, err->text);
        co_return;
      }
    }
    co_await copyResponse(w, *ex->reply, std::move(ex->body));
    co_return;
  }

  // Without a stored state the start request is simply forwarded, with no preparation before it
  // and no sync after it.
  if (state) {
    if (!co_await settleDocumentUID(*this, req, w, *state)) co_return;
    // Recreating takes the place of the start request, so there is no core reply to copy and the
    // answer is written here.
    if (shouldRecreateRuntimeBeforeStart(*lr.row, *state)) {
      if (auto err = co_await tryStep(recreateRuntimeInstance(*this, req.ctx, &req.headers, lr.name, *state))) {
        co_await replyText(w, 502, err->text);
        co_return;
      }
      if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(*this, req.ctx, *state))) {
        co_await replyText(w, 502, err->text);
        co_return;
      }
      co_await writeJSONStatus(w, 200, okMessage("started"));
      co_return;
    }
    // Preparation has to come before the start request, the sync after it; a failure here leaves
    // the instance unstarted.
    if (auto err = co_await tryBlocking([&] { prepareManagedInstanceFeatures(*this, *state); })) {
      co_await replyText(w, 500, err->text);
      co_return;
    }
  }
  auto ex = co_await exchange(*this, req, w, "/api/start", std::chrono::seconds(30), lr.body);
  if (!ex) co_return;
  if (ex->reply->status == 200 && state) {
    if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(*this, req.ctx, *state))) {
      co_await replyText(w, 502, err->text);
      co_return;
    }
  }
  co_await copyResponse(w, *ex->reply, std::move(ex->body));
}

qx::awaitable<void> apiProxy::handleStop(Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  if (!co_await beginLifecycle(*this, req, w, lr)) co_return;
  // The core knows the instance, so it does the stopping and its answer goes to the client; the
  // stored state is not consulted.
  if (lr.row) {
    co_await forwardBodyRequest(req, w, "/api/stop", lr.body);
    co_return;
  }
  std::optional<instanceState> state;
  if (auto err = co_await tryBlocking([&] { state = states->load(lr.name); })) {
    co_await replyText(w, 500, err->text);
    co_return;
  }
  // With no row in the core there is nothing to stop. A stored state still makes the request a
  // success, and without one the name is unknown.
  if (!state) {
    co_await replyText(w, 404, "instance not found");
    co_return;
  }
  forgetInstanceSSHReadiness(*this, lr.name);
  co_await writeJSONStatus(w, 200, okMessage("stopped"));
}

qx::awaitable<void> apiProxy::handleDelete(Request& req, ResponseWriter& w) {
  lifecycleRequest lr;
  std::optional<instanceState> state;
  // Captures lr by reference and reads the name when it is called; beginLifecycle has filled it by
  // then. The state is thus loaded before the core is asked.
  auto loadState = [&] {
    try {
      state = states->load(lr.name);
    } catch (const std::exception&) {
      state.reset();  // an unreadable state counts as none here
    }
  };
  if (!co_await beginLifecycle(*this, req, w, lr, loadState)) co_return;
  // Empty without a readable state. The path is needed after the state has been removed from the
  // store.
  std::string rootfs = state ? state->RootfsPath : std::string();

  if (!lr.row) {
    // The state goes first: if its removal fails, the publishes, the rootfs and the SSH data are
    // left untouched and the delete can be repeated.
    if (auto err = co_await tryBlocking([&] { states->remove(lr.name); })) {
      co_await replyText(w, 500, err->text);
      co_return;
    }
    co_await qx::run_blocking([&] {
      deleteInstancePublishes(*this, lr.name);
      removeManagedRootfsOfInstance(*this, lr.name, rootfs);
      forgetInstanceSSH(*this, lr.name);
    });
    co_await writeJSONStatus(w, 200, okMessage("deleted"));
    co_return;
  }

  auto ex = co_await exchange(*this, req, w, "/api/delete", std::chrono::seconds(30), lr.body);
  if (!ex) co_return;
  // On any other status nothing local is removed, and the core's refusal is copied to the client.
  if (ex->reply->status == 200) {
    // Done before the state's removal, because a failure there returns early and would skip it.
    forgetInstanceSSH(*this, lr.name);
    // The state must go, or autostart would bring the deleted instance back unseen: a failure
    // here is reported instead of "deleted".
    if (auto err = co_await tryBlocking([&] { states->remove(lr.name); })) {
      co_await replyText(w, 500, err->text);
      co_return;
    }
    // Reached after the state is gone, so a failed removal above leaves the publishes and the
    // rootfs in place.
    co_await qx::run_blocking([&] {
      deleteInstancePublishes(*this, lr.name);
      removeManagedRootfsOfInstance(*this, lr.name, rootfs);
      removeDefaultManagedRootfsOfInstance(*this, lr.name);
    });
  }
  co_await copyResponse(w, *ex->reply, std::move(ex->body));
}

}  // namespace qx::admin
