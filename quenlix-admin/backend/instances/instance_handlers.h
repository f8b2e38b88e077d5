// The instance routes: list, owner icon, create, lifecycle, name check and update; their rows
// and the one mapping of their error kinds to statuses.
#pragma once

#include "api/routes.h"

#include <string_view>

namespace qx::admin {

qx::awaitable<void> handleList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleOwnerIcon(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCreateStream(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleStart(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleStop(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleCheckName(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleInstanceUpdate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleDelete(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kListRoute{"GET", "/api/list", &handleList};
inline constexpr routeRow kOwnerIconRoute{"GET", "/api/owner-icon", &handleOwnerIcon};
inline constexpr routeRow kCreateRoute{"POST", "/api/create", &handleCreate};
inline constexpr routeRow kCreateStreamRoute{"POST", "/api/create-stream", &handleCreateStream};
inline constexpr routeRow kStartRoute{"POST", "/api/start", &handleStart};
inline constexpr routeRow kStopRoute{"POST", "/api/stop", &handleStop};
inline constexpr routeRow kCheckNameRoute{"POST", "/api/check-name", &handleCheckName};
inline constexpr routeRow kInstanceUpdateRoute{"POST", "/api/instance/update", &handleInstanceUpdate};
inline constexpr routeRow kDeleteRoute{"POST", "/api/delete", &handleDelete};

// What went wrong in an instance route; replyInstanceError picks the status and, for the kinds
// with a fixed text, the text.
enum class instanceErrorKind {
  badRequest,      // the request's body, name or payload (the detail)
  foreign,         // "instance is managed by another app"
  notFound,        // "instance not found"
  beingCreated,    // another create of the name is running
  notCreatable,    // the stored state cannot be sent as a create (the detail)
  conflict,        // what the request asks for is held by another instance (the detail)
  local,           // the local state, session files or set-up (the detail)
  core,            // the core's exchange or a step that talks to it (the detail)
};

qx::awaitable<void> replyInstanceError(ResponseWriter& w, instanceErrorKind kind, std::string_view detail = {});

}  // namespace qx::admin
