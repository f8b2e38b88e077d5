// The instance family's error replies, and its routes not built yet.
#include "instances/instance_handlers.h"

#include "api/api_proxy.h"
#include "instances/instance_support.h"

namespace qx::admin {

// Turns an error kind into a status and a plain text reply. For foreign, notFound and beingCreated
// the caller's detail is replaced by a fixed text, so those kinds can be passed without one; the
// other kinds send the detail as given.
qx::awaitable<void> replyInstanceError(ResponseWriter& w, instanceErrorKind kind, std::string_view detail) {
  int status = 500;
  switch (kind) {
    case instanceErrorKind::badRequest:
      status = 400;
      break;
    case instanceErrorKind::foreign:
      status = 403;
      detail = "instance is managed by another app";
      break;
    case instanceErrorKind::notFound:
      status = 404;
      detail = "instance not found";
      break;
    case instanceErrorKind::beingCreated:
      status = 409;
      detail = errInstanceBeingCreated;
      break;
    case instanceErrorKind::notCreatable:
    case instanceErrorKind::conflict:
      status = 409;
      break;
    case instanceErrorKind::local:
      status = 500;
      break;
    // A 502 marks a failed core exchange, apart from the 500 of a local failure.
    case instanceErrorKind::core:
      status = 502;
      break;
  }
  co_await qx::http::write_text_error(w, status, detail);
}


}  // namespace qx::admin
