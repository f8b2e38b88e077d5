// How a publish step failed, and the one place its reply status is chosen: the publish routes
// answer {"error": text} through writePublishError, the gateway its plain-text errors with the
// status of publishErrorStatus.
#pragma once

#include <qx/http_server.hpp>
#include <qx/runtime.hpp>

#include <string_view>

namespace qx::admin {

enum class publishErrorKind {
  request,     // an unreadable body or a missing or malformed field
  validation,  // a refused value: "not found" in its text means the thing it names is missing
  notFound,    // the named record does not exist
  install,     // the platform failed to install or uninstall a package
  upstream,    // the published service behind the gateway failed
  local,       // the store, the package files or the host's settings failed
};

// The fixed texts of the publish routes.
inline constexpr std::string_view kPublishRecordNotFound = "publish record not found";
inline constexpr std::string_view kPublishIDRequired = "publish id is required";
inline constexpr std::string_view kPublishHostBaseURLUnavailable = "publish host base url is unavailable";

// 400, 404 for a validation text containing "not found" and for notFound, 502 for install and
// upstream failures, 500 for local ones.
int publishErrorStatus(publishErrorKind kind, std::string_view text);

// {"error": text} with the kind's status.
qx::awaitable<void> writePublishError(qx::http::ResponseWriter& w, publishErrorKind kind, std::string_view text);

// The statuses of the publish routes' successful replies.
inline constexpr int kPublishOK = 200;
inline constexpr int kPublishCreated = 201;

}  // namespace qx::admin
