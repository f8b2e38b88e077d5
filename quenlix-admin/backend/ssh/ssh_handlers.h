// The SSH routes: the port check; its row and the one mapping of its error kinds to statuses.
#pragma once

#include "api/routes.h"

#include <string_view>

namespace qx::admin {

qx::awaitable<void> handleCheckPort(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kCheckPortRoute{"POST", "/api/check-port", &handleCheckPort};

enum class sshErrorKind {
  badRequest,  // the request's body (the detail)
};

qx::awaitable<void> replySSHError(ResponseWriter& w, sshErrorKind kind, std::string_view detail);

}  // namespace qx::admin
