// The instance routes: list, owner icon, create, lifecycle, name check and update, and their
// rows; their error kinds and statuses are in instance_errors.h.
#pragma once

#include "api/routes.h"
#include "instances/instance_errors.h"

#include <string_view>

namespace qx::admin {

// Handlers write their own reply, errors included, so a return without an exception means the
// client has been answered.
qx::awaitable<void> handleList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleOwnerIcon(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCreateStream(apiProxy& api, Request& req, ResponseWriter& w);
// Also creates the instance in the core from its stored state when the core no longer lists it.
qx::awaitable<void> handleStart(apiProxy& api, Request& req, ResponseWriter& w);
// Succeeds without a core request when only the stored state is left.
qx::awaitable<void> handleStop(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCheckName(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleInstanceUpdate(apiProxy& api, Request& req, ResponseWriter& w);
// Can be repeated: with no core row it still clears the state and the leftover files.
qx::awaitable<void> handleDelete(apiProxy& api, Request& req, ResponseWriter& w);

// Each row ties a method and path to its handler. Start, stop and delete are POST because their
// name travels in the request body.
inline constexpr routeRow kListRoute{"GET", "/api/list", &handleList};
inline constexpr routeRow kOwnerIconRoute{"GET", "/api/owner-icon", &handleOwnerIcon};
inline constexpr routeRow kCreateRoute{"POST", "/api/create", &handleCreate};
inline constexpr routeRow kCreateStreamRoute{"POST", "/api/create-stream", &handleCreateStream};
inline constexpr routeRow kStartRoute{"POST", "/api/start", &handleStart};
inline constexpr routeRow kStopRoute{"POST", "/api/stop", &handleStop};
inline constexpr routeRow kCheckNameRoute{"POST", "/api/check-name", &handleCheckName};
inline constexpr routeRow kInstanceUpdateRoute{"POST", "/api/instance/update", &handleInstanceUpdate};
inline constexpr routeRow kDeleteRoute{"POST", "/api/delete", &handleDelete};

}  // namespace qx::admin
