// The snapshot routes.
#pragma once

#include "api/routes.h"

namespace qx::admin {

qx::awaitable<void> handleSnapshotList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotDelete(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleSnapshotSwitch(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kSnapshotListRoute{"GET", "/api/snapshot/list", &handleSnapshotList};
inline constexpr routeRow kSnapshotCreateRoute{"POST", "/api/snapshot/create", &handleSnapshotCreate};
inline constexpr routeRow kSnapshotDeleteRoute{"POST", "/api/snapshot/delete", &handleSnapshotDelete};
inline constexpr routeRow kSnapshotSwitchRoute{"POST", "/api/snapshot/switch", &handleSnapshotSwitch};

}  // namespace qx::admin
