// The build session routes: the kept log and the removal of a failed or stopped build; their
// rows and the one mapping of their error kinds to statuses.
#pragma once

#include "api/routes.h"

#include <string_view>

namespace qx::admin {

qx::awaitable<void> handleBuildLog(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleBuildDelete(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kBuildLogRoute{"GET", "/api/build/log", &handleBuildLog};
inline constexpr routeRow kBuildDeleteRoute{"POST", "/api/build/delete", &handleBuildDelete};

enum class buildErrorKind {
  badRequest,    // the request's body (the detail)
  invalidName,   // "invalid name"
  notFound,      // "build not found"
  notDeletable,  // "build cannot be deleted"
  stopTimedOut,  // "build stop timed out"
  store,         // the session or state files (the detail)
  core,          // the clean-up's core exchange (the detail)
};

qx::awaitable<void> replyBuildError(ResponseWriter& w, buildErrorKind kind, std::string_view detail = {});

// The status of the build routes' successful replies.
inline constexpr int kBuildOK = 200;

}  // namespace qx::admin
