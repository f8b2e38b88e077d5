// How a provider route's request failed, and the one place its reply status is chosen: the
// provider routes answer {"error": text} through writeProviderError.
#pragma once

#include <qx/http_server.hpp>
#include <qx/runtime.hpp>

#include <string_view>

namespace qx::admin {

enum class providerErrorKind {
  request,           // an unreadable body or a missing or malformed name
  refused,           // an origin that may not use the device bridge
  tooLarge,          // a state report beyond the store's bound
  methodNotAllowed,  // a method the path does not take
  local,             // the catalogue could not be listed
};

// 400, 403, 413, 405, and 500 for local failures.
int providerErrorStatus(providerErrorKind kind);

// {"error": text} with the kind's status.
qx::awaitable<void> writeProviderError(qx::http::ResponseWriter& w, providerErrorKind kind, std::string_view text);

// The statuses of the provider routes' successful replies.
inline constexpr int kProviderOK = 200;
inline constexpr int kProviderNoContent = 204;

}  // namespace qx::admin
