/*
 * Gathers the rows exported by the handler families into one constant array and looks requests up
 * in it. routeFor scans from the top and yields the handler of the matching row, while routeTable
 * hands out a view of the same array. Beside the lookup, replyAPIError turns an error kind into
 * its status and reply form, and writeNotImplemented goes through it.
 */
#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "api/routes.h"
#include "builds/build_handlers.h"
#include "instances/instance_handlers.h"
#include "providers/provider_handlers.h"
#include "publish/publish_handlers.h"
#include "snapshots/snapshot_handlers.h"
#include "ssh/ssh_handlers.h"

#include <array>

namespace qx::admin {
namespace {

const std::array kRoutes{
    kListRoute,
    kHTTPPublishListRoute,
    kHTTPPublishStatusRoute,
    kHTTPPublishCreateRoute,
    kHTTPPublishUpdateRoute,
    kHTTPPublishDeleteRoute,
    kPublishedHTTPShellInstallRoute,
    kSnapshotListRoute,
    kSnapshotCreateRoute,
    kSnapshotDeleteRoute,
    kSnapshotSwitchRoute,
    kOwnerIconRoute,
    kWebshellProviderCatalogRoute,
    kWebshellVostrelProviderStatusRoute,
    kCreateRoute,
    kCreateStreamRoute,
    kBuildLogRoute,
    kBuildDeleteRoute,
    kStartRoute,
    kStopRoute,
    kCheckNameRoute,
    kInstanceUpdateRoute,
    kCheckPortRoute,
    kDeleteRoute,
};

}  // namespace

std::span<const routeRow> routeTable() { return kRoutes; }

routeHandler apiProxy::routeFor(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.path == path) return r.handler;
  }
  // No row matched; a caller has to test for null before calling the result.
  return nullptr;
}

qx::awaitable<void> replyAPIError(ResponseWriter& w, apiErrorKind kind, std::string_view detail) {
  switch (kind) {
    case apiErrorKind::originRefused:
      co_await writeError(w, 403, detail);
      co_return;
    case apiErrorKind::coreUnreachable:
      co_await qx::http::write_text_error(w, 502, detail);
      co_return;
    // Leaves the switch for the 501 below, where detail is ignored.
    case apiErrorKind::notImplemented:
      break;
  }
  co_await writeError(w, 501, "not implemented");
}

qx::awaitable<void> writeNotImplemented(ResponseWriter& w) { co_await replyAPIError(w, apiErrorKind::notImplemented); }

}  // namespace qx::admin
