// The instance family's error statuses and replies.
#include "instances/instance_errors.h"

#include "instances/instance_support.h"

namespace qx::admin {

// The switch has no default, so a compiler can warn when a new kind lacks a status. The return
// after it covers values outside the enumeration.
int instanceErrorStatus(instanceErrorKind kind) {
  switch (kind) {
    case instanceErrorKind::badRequest:
      return 400;
    case instanceErrorKind::foreign:
      return 403;
    case instanceErrorKind::notFound:
      return 404;
    case instanceErrorKind::beingCreated:
    case instanceErrorKind::notCreatable:
    case instanceErrorKind::conflict:
      return 409;
    case instanceErrorKind::local:
      return 500;
    case instanceErrorKind::core:
      return 502;
  }
  return 500;
}

// Kinds with a fixed text overwrite whatever detail the caller passed; the others send it as
// given. Only a view is held, so the caller's text must stay alive until the awaited write is
// done.
qx::awaitable<void> replyInstanceError(qx::http::ResponseWriter& w, instanceErrorKind kind, std::string_view detail) {
  switch (kind) {
    case instanceErrorKind::foreign:
      detail = "instance is managed by another app";
      break;
    case instanceErrorKind::notFound:
      detail = "instance not found";
      break;
    case instanceErrorKind::beingCreated:
      detail = errInstanceBeingCreated;
      break;
    default:
      break;
  }
  co_await qx::http::write_text_error(w, instanceErrorStatus(kind), detail);
}

}  // namespace qx::admin
