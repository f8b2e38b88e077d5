// What happens around the start of a managed instance: the runtime re-creation test, the core
// create from a stored state, and the after-start wait. The managed SSH set-up, the set-up unit
// waits and the readiness records join here when they are built; until then the after-start
// sync only waits until the core reports the instance running.
#pragma once

#include <string_view>

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"

namespace qx::admin {

class apiProxy;

bool managedInstanceFeatureSyncDisabled();

bool vostrelBindMountMatchesCore(const qx::Json& item);
bool documentBindMountMatchesCore(const qx::Json& item, const instanceState& state);
bool clientFSBindMountMatchesCore(const qx::Json& item);
bool managedRuntimeMatchesCore(const qx::Json& item, const instanceState& state);
bool shouldRecreateRuntimeBeforeStart(const qx::Json& item, const instanceState& state);

// Writes the managed feature files into the root file system before a start (nothing yet).
void prepareManagedInstanceFeatures(apiProxy& api, const instanceState& state);

// Polls the core (at once, then every second) until it lists the name as "running".
qx::awaitable<void> waitForInstanceFeatureReady(apiProxy& api, qx::Context ctx, std::string_view name);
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
void deleteInstancePublishes(apiProxy& api, std::string_view name);

}  // namespace qx::admin
