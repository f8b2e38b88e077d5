// Route handlers whose features are not built yet answer 501
// {"error": "not implemented"}. Each stub leaves this file when its handler
// is written in its own file.
#include "api/api_proxy.h"

namespace qx::admin {

// The request parameter is unnamed because nothing in it is read: neither method nor body changes
// the answer, and the object's state is left alone. The co_await also makes the stub a coroutine,
// so it needs no return statement and callers await it like a finished handler.
qx::awaitable<void> apiProxy::handleHTTPPublishList(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleHTTPPublishStatus(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleHTTPPublishCreate(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleHTTPPublishUpdate(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleHTTPPublishDelete(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handlePublishedHTTPShellInstall(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleSnapshotList(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleSnapshotCreate(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleSnapshotDelete(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleSnapshotSwitch(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

// When ServeHTTP dispatches to a stub, the origin gate has already run, so a refused origin gets
// the gate's error and not this answer.
qx::awaitable<void> apiProxy::handleWebshellProviderCatalog(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleWebshellVostrelProviderStatus(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

// The real handler must replace its stub in the same change, since two definitions of one member
// function fail at link time.
qx::awaitable<void> apiProxy::handleCreateStream(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleInstanceUpdate(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleWebshellVostrelProviderFrame(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

qx::awaitable<void> apiProxy::handleWebshellVostrelProviderState(Request&, ResponseWriter& w) { co_await writeNotImplemented(w); }

// An OPTIONS preflight gets the same answer as any other request: neither the struct's CORS
// methods nor its api pointer is used.
qx::awaitable<void> unsafeAPIHandler::ServeHTTP(Request&, ResponseWriter& w) {
  co_await writeNotImplemented(w);
}

// Autostart coordinator: nothing to restore yet.
void apiProxy::startOwnedInstancesAutostartCoordinator() {}

// Automatic snapshots: not taken yet.
void apiProxy::startSnapshotLoop() {}

}  // namespace qx::admin
