// How an instance route failed, and the one place its reply status is chosen: the routes answer
// plain text through replyInstanceError, the create stream its refused result line with the
// status of instanceErrorStatus.
#pragma once

#include <qx/http_server.hpp>
#include <qx/runtime.hpp>

#include <string_view>

namespace qx::admin {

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

// 400 bad input, 403 foreign, 404 missing, 409 conflicting state, 500 local, 502 core.
int instanceErrorStatus(instanceErrorKind kind);

qx::awaitable<void> replyInstanceError(qx::http::ResponseWriter& w, instanceErrorKind kind,
                                       std::string_view detail = {});

// The status of the instance routes' successful replies.
inline constexpr int kInstanceOK = 200;

}  // namespace qx::admin
