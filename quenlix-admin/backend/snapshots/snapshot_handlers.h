// The snapshot routes and the one mapping of their errors to statuses.
#pragma once

#include <exception>

#include "api/routes.h"
#include <qx/json.hpp>

namespace qx::admin {

qx::awaitable<void> handleSnapshotList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotDelete(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotSwitch(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kSnapshotListRoute{"GET", "/api/snapshot/list", &handleSnapshotList};
inline constexpr routeRow kSnapshotCreateRoute{"POST", "/api/snapshot/create", &handleSnapshotCreate};
inline constexpr routeRow kSnapshotDeleteRoute{"POST", "/api/snapshot/delete", &handleSnapshotDelete};
inline constexpr routeRow kSnapshotSwitchRoute{"POST", "/api/snapshot/switch", &handleSnapshotSwitch};

// 200 with the value indented, "<", ">" and "&" escaped, and a final newline.
qx::awaitable<void> writeSnapshotJSON(ResponseWriter& w, const qx::Json& value);
// Plain text "message\n": 404 for a missing instance, 409 for a switch of a running one, else 400.
int snapshotErrorStatus(std::exception_ptr err);
qx::awaitable<void> writeSnapshotHTTPError(ResponseWriter& w, std::exception_ptr err);

}  // namespace qx::admin
