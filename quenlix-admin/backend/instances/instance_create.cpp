// POST /api/create and POST /api/check-name.
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_handlers.h"
#include "instances/create_payload.h"
#include "instances/create_prepare.h"
#include "instances/create_records.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "common/json_reply.h"
#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "common/limits.h"

namespace qx::admin {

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
  // A name in use is refused before anything is made: what a failed create removes must be its own.
  if (validInstanceName(name)) {
    if (auto refused = co_await refuseNameInUse(api, req.ctx, &req.headers, name)) {
      co_await replyInstanceError(w, refused->kind, refused->text);
      co_return;
    }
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

  // What this create makes is on disk before it is made: a process or core killed from here on
  // leaves a record that is settled with the core later (the tree it builds, the state it keeps).
  createRecord record;
  record.Name = name;
  // A name outside the pattern makes nothing: the create refuses it with its own text below.
  const bool recorded = validInstanceName(name);
  if (auto err = co_await tryBlocking([&] {
        if (!recorded) return;
        if (prepares) record.RootfsPath = plannedCreateTree(payload, name);
        api.createRecords->save(record);
      })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  auto forget = [&] {
    if (!recorded) return;
    api.states->remove(name);
    api.createRecords->remove(name);
  };
  auto forgetQuietly = [&] {
    try {
      forget();
    } catch (const std::exception& e) {
      qx::logf("quenlix hux create %s: removing its record: %s", name.c_str(), e.what());
    }
  };

  finishFunc finish = [](bool) {};
  if (prepares) {
    preparedCreate prepared;
    if (auto err = co_await tryStepValue(prepareCoreCreatePayload(api, req.ctx, &req.headers, payload, {}), prepared)) {
      co_await qx::run_blocking(forgetQuietly);
      co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
      co_return;
    }
    payload = std::move(prepared.payload);
    finish = std::move(prepared.finish);
    // The prepared payload may mount documents the request did not name (a clone's source).
    if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(api, req.ctx, &req.headers, payload), owner)) {
      co_await qx::run_blocking([&] {
        finish(false);
        forgetQuietly();
      });
      co_await replyInstanceError(w, instanceErrorKind::core, err->text);
      co_return;
    }
    if (auto err = co_await tryBlocking([&] { state = checkedCreateState(api, payload); })) {
      co_await qx::run_blocking([&] {
        finish(false);
        forgetQuietly();
      });
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
    coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));
  }

  if (auto err = co_await tryBlocking([&] { api.states->save(state); })) {
    co_await qx::run_blocking([&] {
      finish(false);
      forgetQuietly();
    });
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  // Logged, not answered: the record is settled again later.
  auto settled = [&](std::string_view what) {
    try {
      api.createRecords->remove(name);
    } catch (const std::exception& e) {
      qx::logf("quenlix hux create %s: %s, but its record stays: %s", name.c_str(), std::string(what).c_str(), e.what());
    }
  };

  qx::http::ClientResponsePtr reply;
  std::string replyBody;
  std::optional<stepError> err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(req.ctx, "POST", "/api/create", &req.headers, std::chrono::milliseconds(0), coreBody), reply);
  if (!err) err = co_await tryStepValue(reply->read_all(wholeReplyLimit), replyBody);
  if (err) {
    if (reply && reply->status == 200) {
      co_await qx::run_blocking([&] {
        finish(true);
        settled("created");
      });
    } else if (!reply && !createMayHaveReachedCore(err->text)) {
      co_await qx::run_blocking([&] {
        finish(false);
        try {
          forget();
        } catch (const std::exception& e) {
          qx::logf("quenlix hux create %s: removing the state of a create never sent: %s", name.c_str(), e.what());
        }
      });
    } else {
      // An answer lost on the way may hide a created instance: the core says which.
      qx::Context settleCtx = qx::Context().with_timeout(std::chrono::seconds(30));
      std::function<void()> removeTree = [&] { finish(false); };
      auto outcome = co_await settleClaimedCreate(api, settleCtx, &req.headers, record, removeTree);
      if (outcome != createOutcome::notCreated) co_await qx::run_blocking([&] { finish(true); });
      qx::logf("quenlix hux create: no answer from the core for %s (%s); %s", name.c_str(), err->text.c_str(),
               outcome == createOutcome::created      ? "the core has it, state kept"
               : outcome == createOutcome::notCreated ? "the core does not have it, state removed"
                                                      : "kept until the core answers");
    }
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  if (reply->status == 200) {
    co_await qx::run_blocking([&] {
      finish(true);
      settled("created");
    });
    if (auto serr = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, req.ctx, state))) {
      // The instance exists and is kept: a retried create would only meet a name in use.
      co_await replyInstanceError(w, instanceErrorKind::core, std::string(errCreatedButSSHSetupFailed) + serr->text);
      co_return;
    }
  } else {
    co_await qx::run_blocking([&] {
      finish(false);
      try {
        forget();
      } catch (const std::exception& e) {
        qx::logf("quenlix hux create %s: removing the state of a refused create: %s", name.c_str(), e.what());
      }
    });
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
    co_await writeJSONStatus(w, kInstanceOK, availability(false, "name must be lowercase letters, numbers, or hyphen"));
    co_return;
  }
  // A state a lost create answer left is kept only while the core has the instance.
  co_await settleCreateRecordOf(api, req.ctx, &req.headers, name);
  // A create or a settling of the name still running here holds it until it is done.
  if (activeInstanceCreates().busy(name)) {
    co_await writeJSONStatus(w, kInstanceOK, availability(false, "name is already in use"));
    co_return;
  }
  std::optional<instanceState> stored;
  if (auto err = co_await tryBlocking([&] { stored = api.states->load(name); })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  if (stored) {
    co_await writeJSONStatus(w, kInstanceOK, availability(false, "name is already in use"));
    co_return;
  }
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, name), row)) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  if (row) {
    co_await writeJSONStatus(w, kInstanceOK, availability(false, "name is already in use"));
  } else {
    co_await writeJSONStatus(w, kInstanceOK, availability(true, "name is available"));
  }
}

}  // namespace qx::admin
