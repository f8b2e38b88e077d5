/*
 * Brings a managed instance's mounts, SSH set-up and SSH readiness record into line with its
 * stored state. The mount tests compare the core's row with that state and decide whether a
 * stopped runtime has to be built anew, which is done by a core delete followed by a create. After
 * a start, the SSH files are written, the core is polled until the instance runs, and then the
 * set-up and SSH units are awaited; a failure ends that chain. Outcomes go through
 * recordSSHRuntimeState into api.sshRuntime. Failed steps are thrown to the caller, while failed
 * record keeping is only logged.
 */
#include "instances/instance_feature_sync.h"
#include "publish/publish_store.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_support.h"
#include "instances/list_rows.h"
#include "ssh/forward_manager.h"
#include "ssh/managed_ssh_service.h"
#include "common/limits.h"

namespace qx::admin {

// Turns off the file preparation, the live apply and the after-start sync. The mount comparison,
// the re-creation and the readiness refresh do not consult it.
bool managedInstanceFeatureSyncDisabled() { return qx::env_switch("QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC"); }

namespace {

struct coreMount {
  std::string source;
  std::string target;
  bool readOnly = false;
};

// A row without a "bind_mounts" array gives an empty list, not an error. The tests below then see
// no mounts: the vostrel test fails and the clientfs test passes.
std::vector<coreMount> coreBindMounts(const qx::Json& item) {
  std::vector<coreMount> out;
  if (!item.is_object()) return out;
  auto it = item.find("bind_mounts");
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    coreMount cm;
    cm.source = std::string(qx::trim_space(qx::json_string_or(m, "source_path")));
    cm.target = std::string(qx::trim_space(qx::json_string_or(m, "target_path")));
    // A missing flag counts as read-write, so a state that wants a read-only document mount does
    // not match such an entry.
    cm.readOnly = qx::json_bool(m, "read_only").value_or(false);
    out.push_back(std::move(cm));
  }
  return out;
}

std::string itemText(const qx::Json& item, const char* key) {
  return std::string(qx::trim_space(qx::json_string_or(item, key)));
}

}  // namespace

bool vostrelBindMountMatchesCore(const qx::Json& item) {
  for (const auto& m : coreBindMounts(item)) {
    // Source and target must both match exactly; the read-only flag plays no part.
    if (m.source == "/qorapp/run/vostrel" && m.target == "/run/vostrel") return true;
  }
  return false;
}

// Example: the state wants the document read-only and the core has the right source and target
// with read_only false. Then found holds false, which differs from true, so the row does not
// match. An empty expected source leaves found unset, which matches only when the state wants no
// document mount.
bool documentBindMountMatchesCore(const qx::Json& item, const instanceState& state) {
  std::string expected = state.documentMountSourcePath();
  // Three outcomes are needed: unset for no such mount, false for a read-write one, true for a
  // read-only one.
  std::optional<bool> found;
  if (!expected.empty()) {
    for (const auto& m : coreBindMounts(item)) {
      if (m.source == expected && m.target == "/qorapp/document") {
        found = m.readOnly;
        break;
      }
    }
  }
  if (state.MountDocument) return found && *found == state.MountDocumentReadOnly;
  // Tests presence, not the flag: a read-write mount sets found to false and still counts as a
  // mount that should not be there.
  return !found;
}

bool clientFSBindMountMatchesCore(const qx::Json& item) {
  for (const auto& m : coreBindMounts(item)) {
    // The source does not matter here; one mount on this target is enough to fail the match.
    if (m.target == "/qorapp/clientfs") return false;
  }
  return true;
}

bool managedRuntimeMatchesCore(const qx::Json& item, const instanceState& state) {
  return itemText(item, "security_level") == "system" && vostrelBindMountMatchesCore(item) &&
         documentBindMountMatchesCore(item, state) && clientFSBindMountMatchesCore(item);
}

// Re-creation deletes the core's instance first, so it is limited to the status "stopped". A
// running instance with outdated mounts is left as it is.
bool shouldRecreateRuntimeBeforeStart(const qx::Json& item, const instanceState& state) {
  return itemText(item, "status") == "stopped" && !managedRuntimeMatchesCore(item, state);
}

void prepareManagedInstanceFeatures(apiProxy&, const instanceState& state) {
  if (managedInstanceFeatureSyncDisabled()) return;
  writeManagedInstanceSSHAssets(state);
}

void recordSSHRuntimeState(apiProxy& api, std::string_view name, const sshServiceRuntimeEntry& entry) {
  if (!api.sshRuntime || qx::trim_space(name).empty()) return;
  try {
    // One sign is enough: a detected port of 2222 with ready false and no error is still stored.
    // An entry with none of the three removes the record, which is how switching SSH off clears
    // it.
    if (entry.ready || !qx::trim_space(entry.error).empty() || entry.detectedPort > 0) {
      api.sshRuntime->update(name, entry);
    } else {
      api.sshRuntime->remove(name);
    }
  } catch (const std::exception& e) {
    qx::logf("quenlix hux ssh runtime record failed: name=%s err=%s", std::string(name).c_str(),
             qx::error_text(e).c_str());
  }
}

namespace {
sshServiceRuntimeEntry failedEntry(std::string text) {
  sshServiceRuntimeEntry e;
  e.error = std::move(text);
  return e;
}
// With false the entry carries no news, so recordSSHRuntimeState deletes the record instead of
// storing it.
sshServiceRuntimeEntry readyEntry(bool ready) {
  sshServiceRuntimeEntry e;
  e.ready = ready;
  return e;
}
}  // namespace

qx::awaitable<void> applyManagedInstanceFeaturesLive(apiProxy& api, qx::Context ctx, instanceState state) {
  if (managedInstanceFeatureSyncDisabled()) co_return;
  auto err = co_await tryStep(syncManagedInstanceSSH(ctx, true, state));
  if (err) {
    // Recorded before the throw, so the list can show the error after the request has ended.
    recordSSHRuntimeState(api, state.Name, failedEntry(err->text));
    throw qx::Error(err->text);
  }
  recordSSHRuntimeState(api, state.Name, readyEntry(state.EnableSSH));
}

qx::awaitable<void> applyManagedSSHForRunningInstance(apiProxy& api, qx::Context ctx, std::string name,
                                                      instanceState state) {
  // If this lookup throws, the readiness record stays untouched; it is dropped below only after
  // the core has answered.
  std::optional<qx::Json> row = co_await api.coreItemByName(ctx, nullptr, name);
  if (row && itemText(*row, "status") == "running" && !qx::trim_space(state.RootfsPath).empty()) {
    co_await applyManagedInstanceFeaturesLive(api, ctx, std::move(state));
    co_return;
  }
  forgetInstanceSSHReadiness(api, name);
}

qx::awaitable<sshServiceRuntimeEntry> inspectManagedSSHRuntime(apiProxy& api, qx::Context ctx, std::string name) {
  std::int64_t port = 0;
  co_await qx::run_blocking([&] {
    // A state that cannot be loaded is treated like a missing one: port stays 0 and the probe
    // falls back to 22. A stored port of 2222 is probed as 2222.
    try {
      if (auto st = api.states->load(name)) port = st->effectiveSSHServicePort();
    } catch (const std::exception&) {
    }
  });
  co_return co_await probeManagedSSHRuntime(ctx, std::move(name), port > 0 ? port : 22);
}

qx::awaitable<void> refreshOwnedSSHRuntimeStates(apiProxy& api, qx::Context ctx,
                                                 const std::vector<listRow>& rows) {
  for (const auto& row : rows) {
    std::string name = rowText(row, "name");
    if (name.empty()) continue;
    // An absent flag differs from true as well, so rows not known to be owned are passed over and
    // their records stay as they are.
    if (rowSwitch(row, "owner_is_current_app") != std::optional<bool>(true)) continue;
    // A new entry for each row: an owned row that is not running, or has SSH off, keeps it blank
    // and so loses its record.
    sshServiceRuntimeEntry entry;
    if (rowText(row, "status") == "running" && rowSwitch(row, "enable_ssh") == std::optional<bool>(true)) {
      entry = co_await inspectManagedSSHRuntime(api, ctx, name);
    }
    co_await qx::run_blocking([&] { recordSSHRuntimeState(api, name, entry); });
  }
}

qx::awaitable<void> waitForInstanceFeatureReady(apiProxy& api, qx::Context ctx, std::string_view name) {
  // The 120 seconds are for callers whose context has no limit; the after-start sync brings its
  // own 720 second budget.
  qx::Context c = ctx.with_timeout_if_none(std::chrono::seconds(120));
  std::string wanted(name);
  std::optional<std::string> lastError;
  for (;;) {
    // The outer optional tells whether the call delivered a value, the inner one whether the core
    // lists the name. Both are checked before the row is read.
    std::optional<std::optional<qx::Json>> found;
    auto err = co_await tryStepValue(api.coreItemByName(c, nullptr, wanted), found);
    // A poll that succeeds clears an earlier error, so the error thrown at the end is that of the
    // last poll.
    lastError = err ? std::optional<std::string>(err->text) : std::nullopt;
    if (!err && found && *found && itemText(**found, "status") == "running") co_return;
    // The sleep fails once the context ends, and that is how the loop gives up. Lookup errors
    // alone do not end it.
    auto slept = co_await tryStep(qx::sleep_for(std::chrono::seconds(1), c));
    if (slept) {
      if (lastError) throw qx::Error(*lastError);
      throw c.err();
    }
  }
}

qx::awaitable<void> syncManagedInstanceFeaturesAfterStart(apiProxy& api, qx::Context ctx, instanceState state) {
  if (managedInstanceFeatureSyncDisabled()) co_return;
  // A failure is carried in err rather than thrown, so that the later waits are skipped and one
  // place below records it.
  std::optional<stepError> err = co_await tryBlocking([&] { prepareManagedInstanceFeatures(api, state); });
  if (!err) err = co_await tryStep(waitForInstanceFeatureReady(api, ctx, state.Name));
  if (!err) err = co_await tryStep(waitManagedInstanceSetupCompletion(ctx, state));
  if (!err) err = co_await tryStep(waitManagedInstanceSSHServiceCompletion(ctx, state));
  if (err) {
    co_await qx::run_blocking([&] { recordSSHRuntimeState(api, state.Name, failedEntry(err->text)); });
    throw qx::Error(err->text);
  }
  co_await qx::run_blocking([&] { recordSSHRuntimeState(api, state.Name, readyEntry(state.EnableSSH)); });
}

qx::awaitable<void> syncManagedInstanceFeaturesAfterStartWithRequestContext(apiProxy& api, qx::Context,
                                                                            const instanceState& state) {
  // Built on the background context so that a client that disconnects does not cut the wait short.
  qx::Context budget = qx::Context::background().with_timeout(std::chrono::seconds(720));
  std::optional<stepError> err = co_await tryStep(syncManagedInstanceFeaturesAfterStart(api, budget, state));
  // Reached on success and failure alike, because tryStep turns the failure into a value.
  budget.cancel();
  if (err) throw qx::Error(err->text);
}

qx::awaitable<void> restoreRuntimeInstance(apiProxy& api, qx::Context ctx, const instanceState& state) {
  // Asked before the body is built, since the answer shapes the create payload. If the question
  // fails, no create is sent.
  bool owner = co_await coreSupportsDocumentBindMountOwner(api, ctx, nullptr, state.toPayloadMap());
  std::string body = qx::json_compact(state.toCreatePayloadWithBindMountOwner(owner), qx::HtmlEscape::escape);
  qx::logf("quenlix hux restore runtime create request: name=%s", state.Name.c_str());
  qx::http::ClientResponsePtr reply;
  std::optional<stepError> err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(ctx, "POST", "/api/create", nullptr, std::chrono::milliseconds(0), body), reply);
  if (err) {
    qx::logf("quenlix hux restore runtime create transport failed: name=%s err=%s", state.Name.c_str(),
             err->text.c_str());
    throw qx::Error(err->text);
  }
  // Any other status is a failure, even another 2xx; its error text is read from the reply, logged
  // and thrown.
  if (reply->status == 200) {
    co_await reply->read_all(wholeReplyLimit);
    qx::logf("quenlix hux restore runtime create succeeded: name=%s", state.Name.c_str());
    co_return;
  }
  qx::Error e = co_await readProxyError(reply.get());
  qx::logf("quenlix hux restore runtime create failed: name=%s status=%d err=%s", state.Name.c_str(), reply->status,
           e.what());
  throw e;
}

qx::awaitable<void> recreateRuntimeInstance(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                            std::string_view name, const instanceState& state) {
  qx::Json body = qx::Json::object();
  body["name"] = std::string(name);
  auto reply = co_await api.doCoreRequestWithTimeout(ctx, "POST", "/api/delete", headers,
                                                     std::chrono::milliseconds(0), qx::json_compact(body));
  // The create must not be sent after a refused delete, so the old runtime stays in place.
  if (reply->status != 200) {
    qx::Error refused = co_await readProxyError(reply.get());
    throw refused;
  }
  co_await reply->read_all(wholeReplyLimit);
  // If this create fails, the core no longer has the instance but the stored state remains, and a
  // later start takes the create path in handleStart.
  co_await restoreRuntimeInstance(api, ctx, state);
}

void forgetInstanceSSH(apiProxy& api, std::string_view name) {
  if (api.forwarders) api.forwarders->removeForwardPassive(name);
  forgetInstanceSSHReadiness(api, name);
}

void forgetInstanceSSHReadiness(apiProxy& api, std::string_view name) {
  if (!api.sshRuntime) return;
  try {
    api.sshRuntime->remove(name);
  } catch (const std::exception& e) {
    qx::logf("quenlix hux ssh runtime delete failed: name=%s err=%s", std::string(name).c_str(),
             qx::error_text(e).c_str());
  }
}

void deleteInstancePublishes(apiProxy& api, std::string_view name, std::string_view owner) {
  std::shared_ptr<httpPublishStore> store;
  {
    // The lock covers only the first creation and the copy of the pointer. The shared pointer
    // keeps the store alive while the delete runs outside the lock.
    std::lock_guard lk(api.hooksMu);
    if (!api.publishes) api.publishes = newHTTPPublishStore();
    store = api.publishes;
  }
  // Its error is not the delete's: the instance is already gone.
  try {
    store->deleteByInstance(name, {std::string(owner), api.states ? api.states->deployID() : std::string()});
  } catch (const std::exception& e) {
    qx::logf("quenlix hux publish delete failed: name=%s err=%s", std::string(name).c_str(), qx::error_text(e).c_str());
  }
}

}  // namespace qx::admin
