// The autostart coordinator: brings back the instances whose stored state asks for autostart when
// the service starts, creating from the stored state those the core no longer knows.
#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "core/core_config.h"
#include "core/core_errors.h"
#include "instances/create_records.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_support.h"
#include "instances/owner_apps.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

// Serves both as the pause between passes and as the base unit of the retry delay.
constexpr auto ownedInstancesAutostartInterval = std::chrono::seconds(1);
// One deadline for a candidate's whole exchange with the core: the start and, when the instance is
// missing, the create that follows share it.
constexpr auto restoreOwnedInstanceRequestTimeout = std::chrono::seconds(30);
// A candidate that keeps failing waits longer between tries, up to this.
constexpr auto restoreBackoffLimit = std::chrono::seconds(60);

// What the coordinator remembers of one candidate between passes.
struct restoreMemo {
  bool restored = false;  // brought up by an earlier pass: left alone (a later stop is the user's)
  int failures = 0;
  // The default is the clock's epoch, so a new candidate is normally due on its first pass.
  std::chrono::steady_clock::time_point nextTry{};
};

// The autostart flag alone is not enough: a state with a blank root path is skipped and does not
// keep the coordinator running.
bool isRestoreCandidate(const instanceState& s) { return s.AutoStart && !qx::is_blank(s.RootfsPath); }

qx::awaitable<void> startRuntimeInstanceDirect(apiProxy& api, qx::Context ctx, std::string name) {
  qx::Json body = qx::Json::object();
  body["name"] = std::string(qx::trim_space(name));
  auto reply = co_await api.doCoreRequestWithTimeout(ctx, "POST", "/api/start", nullptr, std::chrono::milliseconds(0),
                                                     qx::json_compact(body));
  if (reply->status == 200) {
    // The body is not used, but a reply that breaks off while being read still counts as a failed
    // start.
    co_await reply->read_all(wholeReplyLimit);
    co_return;
  }
  qx::Error refused = co_await readProxyError(reply.get());
  throw refused;
}

// Tries a plain start first and sorts the failure: already running counts as success, not found
// leads to a create from the stored state, and anything else is thrown so that the pass schedules
// a retry.
qx::awaitable<void> restoreOwnedRuntimeInstance(apiProxy& api, qx::Context ctx, const instanceState& state) {
  const char* name = state.Name.c_str();
  qx::logf("quenlix hux restore runtime start attempt: name=%s", name);
  auto err = co_await tryStep(startRuntimeInstanceDirect(api, ctx, state.Name));
  if (!err) {
    qx::logf("quenlix hux restore runtime start succeeded: name=%s", name);
    co_return;
  }
  // tryStep hands back only text, so an error is rebuilt from it for the checks below and for the
  // final throw.
  qx::Error e(err->text);
  if (isInstanceAlreadyRunningError(&e)) {
    qx::logf("quenlix hux restore runtime already running: name=%s", name);
    co_return;
  }
  if (isInstanceNotFoundError(&e)) {
    qx::logf("quenlix hux restore runtime missing, creating: name=%s err=%s", name, err->text.c_str());
    co_await restoreRuntimeInstance(api, ctx, state);
    co_return;
  }
  qx::logf("quenlix hux restore runtime start error: name=%s err=%s", name, err->text.c_str());
  throw e;
}

// Runs detached, so a slow sync does not hold up the next candidate. A failure is only logged; the
// instance already counts as restored and is not tried again for it.
void syncManagedInstanceFeaturesAfterRestore(apiProxy& api, instanceState state) {
  // The state is passed as a coroutine parameter, not captured, so it lives in the coroutine's
  // frame after this function and its temporary lambda are gone.
  qx::spawn(
      qx::Runtime::global().executor(),
      [](apiProxy& a, instanceState s) -> qx::awaitable<void> {
        // Uses a background context because the pass cancels the candidate's own context as soon
        // as the start returns.
        auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(a, qx::Context::background(), s));
        if (err) qx::logf("quenlix hux restore feature sync failed: name=%s err=%s", s.Name.c_str(), err->text.c_str());
      }(api, std::move(state)),
      "restore feature sync");
}

// One pass over the stored states; true while some candidate still waits for a (re)try.
qx::awaitable<bool> restoreOwnedInstances(apiProxy& api, std::map<std::string, restoreMemo>& memo) {
  std::vector<instanceState> states;
  if (auto err = co_await tryBlocking([&] { states = api.states->list(); })) {
    qx::logf("quenlix hux restore state list failed: %s", err->text.c_str());
    // Nothing is known about the candidates yet, so the pass reports pending work and the list is
    // read again after the interval.
    co_return true;
  }
  qx::logf("quenlix hux restore scan started: total_states=%d", static_cast<int>(states.size()));
  int candidates = 0;
  bool pending = false;
  for (auto& state : states) {
    if (!isRestoreCandidate(state)) continue;
    ++candidates;
    restoreMemo& m = memo[state.Name];
    if (m.restored) continue;
    auto now = std::chrono::steady_clock::now();
    if (now < m.nextTry) {
      // A candidate still in its delay must count as pending, or the coordinator would stop before
      // its next try.
      pending = true;
      continue;
    }
    // A create the core has not confirmed: brought up only once settled (it may never have been made).
    bool unsettled = false;
    co_await tryBlocking([&] { unsettled = api.createRecords && api.createRecords->load(state.Name).has_value(); });
    // Waiting for a record to settle is not a failure: the delay does not grow, and the record is
    // looked up again on the next pass.
    if (unsettled) {
      pending = true;
      continue;
    }
    auto failed = [&] {
      pending = true;
      ++m.failures;
      // The delay doubles with each failure: 1, 2, 4, 8, 16 and 32 seconds, then 64, which the
      // limit cuts to 60. Capping the exponent at 6 keeps the shift from overflowing however long
      // a candidate fails.
      auto wait = ownedInstancesAutostartInterval * (1 << std::min(m.failures - 1, 6));
      m.nextTry = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(wait, restoreBackoffLimit);
    };
    const char* name = state.Name.c_str();
    qx::logf("quenlix hux restore candidate: name=%s rootfs_path=%s mount_document=%s mount_clientfs=%s enable_ssh=%s",
             name, state.RootfsPath.c_str(), state.MountDocument ? "true" : "false",
             state.MountClientFS ? "true" : "false", state.EnableSSH ? "true" : "false");
    qx::http::Headers none;
    if (auto err = co_await tryBlocking([&] { ensureDocumentMountUID(qx::Context::background(), none, state); })) {
      qx::logf("quenlix hux restore document uid failed: name=%s err=%s", name, err->text.c_str());
      failed();
      continue;
    }
    qx::logf("quenlix hux restore prepare started: name=%s", name);
    if (auto err = co_await tryBlocking([&] { prepareManagedInstanceFeatures(api, state); })) {
      qx::logf("quenlix hux restore prepare failed: name=%s err=%s", name, err->text.c_str());
      failed();
      continue;
    }
    qx::logf("quenlix hux restore prepare completed: name=%s", name);
    // Has to happen before the start, so that readiness noted for an earlier run is not taken for
    // that of the new one.
    co_await qx::run_blocking([&] { forgetInstanceSSHReadiness(api, state.Name); });
    // Made anew for each candidate and only after its preparation, so slow local work does not use
    // up the time for the core.
    qx::Context ctx = qx::Context::background().with_timeout(restoreOwnedInstanceRequestTimeout);
    qx::logf("quenlix hux restore runtime started: name=%s", name);
    auto err = co_await tryStep(restoreOwnedRuntimeInstance(api, ctx, state));
    ctx.cancel();
    if (err) {
      qx::logf("quenlix hux restore start failed: name=%s err=%s", name, err->text.c_str());
      failed();
      continue;
    }
    qx::logf("quenlix hux restore runtime completed: name=%s", name);
    // Set once the core has the instance running, whatever the feature sync does later. Further
    // passes still count the candidate but leave it alone.
    m.restored = true;
    syncManagedInstanceFeaturesAfterRestore(api, state);
  }
  qx::logf("quenlix hux restore scan completed: auto_start_states=%d pending=%s", candidates,
           pending ? "true" : "false");
  co_return pending;
}

// The memo lives in this coroutine's frame, so failure counts and restored marks last across
// passes but not across a restart. The loop ends for good at the first pass with nothing pending;
// with no candidates at all, that is the first one.
qx::awaitable<void> runAutostartCoordinator(apiProxy& api) {
  std::map<std::string, restoreMemo> memo;
  for (;;) {
    bool pending = co_await restoreOwnedInstances(api, memo);
    if (!pending) break;
    co_await qx::sleep_for(ownedInstancesAutostartInterval);
  }
  qx::logf("quenlix hux autostart coordinator stopped: no pending autostart restore work remains");
}

}  // namespace

void apiProxy::startOwnedInstancesAutostartCoordinator() {
  // Tested before the once flag is touched, so a call made while restoring is disabled does not
  // use it up.
  if (qx::env_switch("QUENLIX_HUX_DISABLE_RESTORE")) return;
  // Repeated calls start a single coordinator; two would keep separate memos and start the same
  // instances twice.
  std::call_once(restoreOnce, [this] {
    qx::logf("quenlix hux autostart coordinator started: interval=1s");
    // The API object lives as long as the process, as the snapshot loop's does.
    qx::spawn(qx::Runtime::global().executor(), runAutostartCoordinator(*this), "autostart coordinator");
  });
}

}  // namespace qx::admin
