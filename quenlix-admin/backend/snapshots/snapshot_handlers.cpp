// Not built yet: every snapshot route answers 501 {"error": "not implemented"}.
#include "snapshots/snapshot_handlers.h"

#include "api/api_proxy.h"

namespace qx::admin {

qx::awaitable<void> handleSnapshotList(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleSnapshotCreate(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleSnapshotDelete(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> handleSnapshotSwitch(apiProxy&, Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

// Automatic snapshots: not taken yet.
void apiProxy::startSnapshotLoop() {}

}  // namespace qx::admin
