// POST /api/instance/update: the settings only this service knows go to the stored state, the
// ones the core knows to the core's update, SSH changes into the instance, snapshot-policy changes
// to the snapshot manager. The local state is saved only once the core has taken its part, so a
// refused update leaves no half-applied change behind.
#include <chrono>

#include <nlohmann/json.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "core/core_config.h"
#include "instances/create_payload.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_handlers.h"
#include "instances/instance_support.h"
#include "instances/owner_apps.h"
#include "core/selectors.h"
#include "providers/webshell_providers.h"
#include "snapshots/snapshot_manager.h"
#include "ssh/ssh_ports.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

// The keys whose presence makes an update a local one. For an instance with no saved state, one of
// these in the payload is what leads to a seeded state further down, so a key handled locally but
// absent here would be dropped for such an instance.
constexpr const char* localInstanceKeys[] = {
    "enable_ssh",       "ssh_port",           "ssh_forward_enabled",     "ssh_forward_port",
    "ssh_forward_target_port", "ssh_forward_target_selector", "auto_snapshot", "auto_snapshot_paused",
    "auto_snapshot_max_days",  "auto_start",      "mount_document",     "mount_document_readonly",
    "vostrel_enabled",         "mount_clientfs",  "terminal_theme",     "webshell_provider"};
constexpr const char* snapshotKeys[] = {"auto_snapshot", "auto_snapshot_paused", "auto_snapshot_max_days"};

// True at the first key present; the value plays no part here, so a switch sent as false counts as
// well.
bool holdsAny(const payloadMap& payload, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (payloadHas(payload, k)) return true;
  }
  return false;
}

// True when the payload holds nothing but the name and at least two of the three snapshot keys.
// With name, auto_snapshot and auto_snapshot_max_days, present reaches 2 and the answer is true;
// with auto_snapshot alone it stays 1 and the answer is false. One foreign key ends the loop with
// false.
bool localSnapshotOnly(const payloadMap& payload) {
  int present = 0;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() == "name") continue;
    bool snap = false;
    for (const char* k : snapshotKeys) snap = snap || it.key() == k;
    if (!snap) return false;
    ++present;
  }
  return present >= 2;
}

// Refuses an empty or half-filled selection and one the catalogue does not hold.
qx::awaitable<void> validateWebshellProviderSelection(qx::Context ctx, const qx::http::Headers* headers,
                                                      const webshellProviderSelection& sel) {
  if (qx::is_blank(sel.PackageID) || qx::is_blank(sel.ResourceID)) throw qx::Error("webshell provider not found");
  auto found = co_await findWebshellProvider(ctx, headers, sel.PackageID, sel.ResourceID);
  if (!found) throw qx::Error("webshell provider not found");
}

}  // namespace

bool payloadTouchesLocalInstanceState(const payloadMap* payload) {
  if (!payload) return false;
  for (const char* k : localInstanceKeys) {
    if (payloadHas(*payload, k)) return true;
  }
  return false;
}

// Forgets a target port kept from earlier when the payload turns forwarding on or names the SSH
// switch or port without giving a target itself. Turning forwarding off does not clear it. It has
// to run before applyUpdatePayload and the defaults, which then work from 0 and not from the old
// number.
void resetImplicitSSHForwardTargetPort(instanceState& state, const payloadMap& payload) {
  if (payloadHas(payload, "ssh_forward_target_port")) return;
  if (payloadSwitch(payload, "ssh_forward_enabled") == std::optional<bool>(true) ||
      holdsAny(payload, {"enable_ssh", "ssh_port"})) {
    state.SSHForwardTargetPort = 0;
  }
}

qx::awaitable<void> handleInstanceUpdate(apiProxy& api, Request& req, ResponseWriter& w) {
  payloadMap payload;
  {
    std::string body;
    auto err = co_await tryStepValue(readBoundedBody(req), body);
    if (!err) {
      // Parsed only when the body was read, so err holds whichever of the two steps failed first
      // and one reply below serves both.
      err = co_await tryBlocking([&] {
        qx::Json doc = qx::parse_json_strict(body);
        if (!doc.is_object()) throw qx::Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into object");
        payload = toSortedJson(doc);
      });
    }
    if (err) {
      co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
      co_return;
    }
  }
  sanitizeNetworkPayload(payload);
  std::string name = payloadText(payload, "name");
  // Without a name nothing can be updated: never answer "updated" for it.
  if (name.empty()) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, "name is required");
    co_return;
  }

  // A name that does not pass validInstanceName is not looked up; stored then stays empty, just as
  // for an instance without a saved state.
  std::optional<instanceState> stored;
  if (validInstanceName(name)) {
    if (auto err = co_await tryBlocking([&] { stored = api.states->load(name); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return;
    }
  }
  // The payload may carry static network settings without the mode they belong to, so the saved
  // mode is handed in beside it, or an empty string when nothing is saved.
  if (auto err = co_await tryBlocking(
          [&] { validateStaticNetworkPayload(payload, stored ? stored->NetworkMode : std::string()); })) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
    co_return;
  }

  const bool snapshotOnly = localSnapshotOnly(payload);
  // A separate copy for the core: payload itself keeps its local keys, which the steps below still
  // read.
  payloadMap corePayload = stripCoreInstanceFieldsWithBindMountOwner(payload, false);
  corePayload.erase("bind_mounts");
  const bool sshKeys = holdsAny(payload, {"enable_ssh", "ssh_port"});
  const bool snapKeys = holdsAny(payload, {"auto_snapshot", "auto_snapshot_paused", "auto_snapshot_max_days"});
  const bool localKeys = payloadTouchesLocalInstanceState(&payload);
  // The name alone is no setting, so one member means there is nothing for the core; the name and
  // one core setting make 2 and the request goes on to it.
  const bool coreKeys = corePayload.size() > 1;
  if (!coreKeys && !localKeys) {
    co_await replyInstanceError(w, instanceErrorKind::badRequest, "no settings to update");
    co_return;
  }
  // A pure snapshot change needs an instance already known here. Without this stop its keys would
  // count as local ones and a new state would be seeded for it.
  if (snapshotOnly && !stored) {
    co_await replyInstanceError(w, instanceErrorKind::notFound);
    co_return;
  }

  // Checked before the new state is computed or anything is saved. A lookup that fails for another
  // reason gets the same answer as a provider that is not in the catalogue.
  if (payloadHas(payload, "webshell_provider")) {
    webshellProviderSelection sel = webshellProviderSelectionFromValue(payload["webshell_provider"]);
    auto err = co_await tryStep(validateWebshellProviderSelection(req.ctx, &req.headers, sel));
    if (err) {
      co_await replyInstanceError(w, instanceErrorKind::badRequest, "webshell provider not found");
      co_return;
    }
  }

  // The new local state, computed and checked but not saved yet.
  std::optional<instanceState> next;
  if (stored) {
    // Worked on as a copy: stored must stay as loaded, because commitLocal hands it to the
    // snapshot manager as the old state and saves it again if the policy is refused.
    instanceState s = *stored;
    resetImplicitSSHForwardTargetPort(s, payload);
    s.applyUpdatePayload(payload);
    if (auto err = co_await tryBlocking([&] {
          ensureDocumentMountUID(req.ctx, req.headers, s);
          // The state goes out to a payload map, gets the SSH defaults and is built anew from it.
          // CreatedAt is set aside before and put back after, so that this round trip cannot
          // change the creation time. The port check comes last because it has to see the ports
          // the defaults filled in.
          std::string createdAt = s.CreatedAt;
          s = stateFromCreatePayload(applyManagedSSHDefaults(s.toPayloadMap()));
          s.CreatedAt = createdAt;
          validateManagedSSHPortState(s, [&api](std::int64_t port, std::string_view excluded) {
            return findHostNetworkSSHForwardTargetOwner(api, port, excluded);
          });
        })) {
      co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
      co_return;
    }
    next = std::move(s);
  } else if (localKeys) {
    instanceState seed;
    seed.Name = name;
    seed.CreatedAt = qx::format_rfc3339(std::chrono::system_clock::now());
    seed.NetworkMode = payloadText(payload, "network_mode");
    // The row is sought under the forward target's selector when the payload names one, otherwise
    // under the instance's own name; the seeded state carries the instance's name either way.
    std::string lookup = payloadText(payload, "ssh_forward_target_selector");
    if (lookup.empty()) lookup = name;
    std::optional<qx::Json> row;
    if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, lookup), row)) {
      co_await replyInstanceError(w, instanceErrorKind::core, err->text);
      co_return;
    }
    // The row's network mode replaces the one taken from the payload, and switches or ports it
    // lacks become false or 0. Without a row the seed keeps the payload's mode. The payload is
    // applied after this, so what the request asks for wins over the core's values.
    if (row) {
      payloadMap r = toSortedJson(*row);
      seed.NetworkMode = payloadText(r, "network_mode");
      seed.Username = payloadText(r, "username");
      seed.EnableSSH = payloadSwitch(r, "enable_ssh").value_or(false);
      seed.SSHPort = payloadNumber(r, "ssh_port").value_or(0);
      seed.SSHForwardEnabled = payloadSwitch(r, "ssh_forward_enabled").value_or(false);
      seed.SSHForwardPort = payloadNumber(r, "ssh_forward_port").value_or(0);
      seed.SSHForwardTargetPort = payloadNumber(r, "ssh_forward_target_port").value_or(0);
    }
    resetImplicitSSHForwardTargetPort(seed, payload);
    seed.applyUpdatePayload(payload);
    if (auto err = co_await tryBlocking([&] {
          ensureDocumentMountUID(req.ctx, req.headers, seed);
          std::string createdAt = seed.CreatedAt;
          seed = stateFromCreatePayload(applyManagedSSHDefaults(seed.toPayloadMap()));
          seed.CreatedAt = createdAt;
          validateManagedSSHPortState(seed, [&api](std::int64_t port, std::string_view excluded) {
            return findHostNetworkSSHForwardTargetOwner(api, port, excluded);
          });
        })) {
      co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
      co_return;
    }
    next = std::move(seed);
  }

  // A forward port that another instance holds would move that instance's listener at the next
  // sync: refused as the port check refuses it, before anything is saved or sent.
  if (next && next->effectiveSSHForwardPort() > 0 && holdsAny(payload, {"ssh_forward_enabled", "ssh_forward_port"})) {
    std::string owner;
    std::int64_t port = next->effectiveSSHForwardPort();
    co_await tryBlocking([&] { owner = findReservedSSHForwardPortOwner(api, port, name); });
    if (!owner.empty()) {
      co_await replyInstanceError(w, instanceErrorKind::conflict, "port is reserved by quenlix instance " + owner);
      co_return;
    }
  }

  // Saves the new local state and lets the snapshot manager and the SSH files follow it. False
  // when it has answered.
  auto commitLocal = [&]() -> qx::awaitable<bool> {
    if (!next) co_return true;
    if (auto err = co_await tryBlocking([&] { api.states->save(*next); })) {
      co_await replyInstanceError(w, instanceErrorKind::local, err->text);
      co_return false;
    }
    if (!stored) co_return true;  // a seeded state: no snapshots or files yet
    if (snapKeys && api.snapshots) {
      if (auto err = co_await tryStep(api.snapshots->applyStateUpdate(req.ctx, *stored, *next))) {
        // The policy was refused: the stored state goes back to what it was.
        co_await tryBlocking([&] { api.states->save(*stored); });
        co_await replyInstanceError(w, instanceErrorKind::badRequest, err->text);
        co_return false;
      }
    }
    if (sshKeys) {
      if (auto err = co_await tryBlocking([&] { prepareManagedInstanceFeatures(api, *next); })) {
        co_await replyInstanceError(w, instanceErrorKind::local, err->text);
        co_return false;
      }
    }
    co_return true;
  };

  // A purely local change: the save is the whole update, and SSH changes are then carried into the
  // running instance.
  if (!coreKeys) {
    if (!co_await commitLocal()) co_return;
    if (sshKeys && next) {
      if (auto err = co_await tryStep(applyManagedSSHForRunningInstance(api, req.ctx, name, *next))) {
        co_await replyInstanceError(w, instanceErrorKind::core, err->text);
        co_return;
      }
    }
    co_await writeJSONStatus(w, kInstanceOK, okMessage("updated"));
    co_return;
  }

  // The row is needed before the core is asked to change anything: it tells whether the instance
  // exists, which app manages it and whether it is running.
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(api.coreItemByName(req.ctx, &req.headers, name), row)) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  if (!row) {
    // Only the local part can be applied; the core keys have no instance to go to.
    if (!next) {
      co_await replyInstanceError(w, instanceErrorKind::notFound);
      co_return;
    }
    if (!co_await commitLocal()) co_return;
    // next can be read without a test here, since the case without it has returned above.
    if (sshKeys) {
      if (auto err = co_await tryStep(applyManagedSSHForRunningInstance(api, req.ctx, name, *next))) {
        co_await replyInstanceError(w, instanceErrorKind::core, err->text);
        co_return;
      }
    }
    co_await writeJSONStatus(w, kInstanceOK, okMessage("updated"));
    co_return;
  }
  // Stands before the request to the core and before commitLocal, so a refusal here changes
  // neither side.
  if (instanceManagedByOtherApp(&*row, api.states->deployID())) {
    co_await replyInstanceError(w, instanceErrorKind::foreign);
    co_return;
  }
  std::string body;
  if (auto err = co_await tryBlocking([&] { body = qx::json_compact(corePayload, qx::HtmlEscape::escape); })) {
    co_await replyInstanceError(w, instanceErrorKind::local, err->text);
    co_return;
  }
  qx::http::ClientResponsePtr reply;
  std::string replyBody;
  auto err = co_await tryStepValue(
      api.doCoreRequestWithTimeout(req.ctx, "POST", "/api/instance/update", &req.headers, std::chrono::seconds(30),
                                   std::move(body)),
      reply);
  // A reply that cannot be read within the limit is treated like a failed request: the local state
  // stays unsaved.
  if (!err) err = co_await tryStepValue(reply->read_all(wholeReplyLimit), replyBody);
  if (err) {
    co_await replyInstanceError(w, instanceErrorKind::core, err->text);
    co_return;
  }
  // Any other status skips the local save and goes to the client below as the core gave it.
  if (reply->status == 200) {
    if (!co_await commitLocal()) co_return;
    // This is the status from the row read before the update. An instance that was not running
    // then gets no live change; its files were prepared by commitLocal.
    std::string status(qx::trim_space(qx::json_string_or(*row, "status")));
    if (stored && sshKeys && status == "running") {
      if (auto lerr = co_await tryStep(applyManagedInstanceFeaturesLive(api, req.ctx, *next))) {
        co_await replyInstanceError(w, instanceErrorKind::core, lerr->text);
        co_return;
      }
    }
  }
  // Reached on acceptance and on refusal alike, so the client sees the core's own status and text;
  // local failures have answered and returned before.
  co_await copyResponse(w, *reply, std::move(replyBody));
}

}  // namespace qx::admin
