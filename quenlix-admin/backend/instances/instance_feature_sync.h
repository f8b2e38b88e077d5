// What happens around the start of a managed instance: the runtime re-creation test, the core
// create from a stored state, the managed SSH files before a start, the after-start wait for the
// instance and its set-up units, the live SSH apply and the SSH readiness records.
#pragma once

#include <string_view>

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"
#include "ssh/managed_ssh_runtime.h"

namespace qx::admin {

class apiProxy;

bool managedInstanceFeatureSyncDisabled();

bool vostrelBindMountMatchesCore(const qx::Json& item);
bool documentBindMountMatchesCore(const qx::Json& item, const instanceState& state);
bool clientFSBindMountMatchesCore(const qx::Json& item);
bool managedRuntimeMatchesCore(const qx::Json& item, const instanceState& state);
bool shouldRecreateRuntimeBeforeStart(const qx::Json& item, const instanceState& state);

// Writes the managed SSH files into the root file system (nothing runs). Blocking; throws.
void prepareManagedInstanceFeatures(apiProxy& api, const instanceState& state);
// Writes the files and runs the SSH set-up in the running instance; records the outcome. Throws.
qx::awaitable<void> applyManagedInstanceFeaturesLive(apiProxy& api, qx::Context ctx, instanceState state);
// Live apply when the core reports the instance running and it has a root file system; otherwise
// its readiness record goes. Throws.
qx::awaitable<void> applyManagedSSHForRunningInstance(apiProxy& api, qx::Context ctx, std::string name,
                                                      instanceState state);
// Stores the entry when it says something (ready, an error or a port), else deletes it. Never fails.
void recordSSHRuntimeState(apiProxy& api, std::string_view name, const sshServiceRuntimeEntry& entry);
// Probes every own running instance with SSH on and records the outcome; other rows lose their
// record. Never fails.
class listRow;
qx::awaitable<void> refreshOwnedSSHRuntimeStates(apiProxy& api, qx::Context ctx, const std::vector<listRow>& rows);
qx::awaitable<sshServiceRuntimeEntry> inspectManagedSSHRuntime(apiProxy& api, qx::Context ctx, std::string name);

// Polls the core (at once, then every second) until it lists the name as "running".
qx::awaitable<void> waitForInstanceFeatureReady(apiProxy& api, qx::Context ctx, std::string_view name);
// prepare, wait until running, wait for the set-up units, record the readiness. Throws the first
// failure (also recorded).
qx::awaitable<void> syncManagedInstanceFeaturesAfterStart(apiProxy& api, qx::Context ctx, instanceState state);
// After a successful start or create: on its own 720 s budget (the caller's context is ignored).
qx::awaitable<void> syncManagedInstanceFeaturesAfterStartWithRequestContext(apiProxy& api, qx::Context ctx,
                                                                            const instanceState& state);

// POST "/api/create" from the stored state (no caller headers).
qx::awaitable<void> restoreRuntimeInstance(apiProxy& api, qx::Context ctx, const instanceState& state);
// Core delete, then create from the stored state.
qx::awaitable<void> recreateRuntimeInstance(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                            std::string_view name, const instanceState& state);

// Forgets the instance's SSH forward and SSH readiness record (forward manager and runtime store,
// when they exist). Never fails.
void forgetInstanceSSH(apiProxy& api, std::string_view name);
// Forgets only the SSH readiness record.
void forgetInstanceSSHReadiness(apiProxy& api, std::string_view name);
// Drops the publish records of the instance (publish store, when it exists). Never fails.
// Records named "name" or "name@OWNER" (the instance's owner from the core's row, or this
// service's deploy id) go.
void deleteInstancePublishes(apiProxy& api, std::string_view name, std::string_view owner = {});

}  // namespace qx::admin
