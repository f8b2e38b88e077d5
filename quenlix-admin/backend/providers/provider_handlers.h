// The web-shell provider routes: the catalogue, and the device-bridge paths that the router
// serves for every method.
#pragma once

#include "api/routes.h"

namespace qx::admin {

qx::awaitable<void> handleWebshellProviderCatalog(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleWebshellVostrelProviderStatus(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleWebshellVostrelProviderFrame(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleWebshellVostrelProviderState(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kWebshellProviderCatalogRoute{"GET", "/api/webshell/providers",
                                                        &handleWebshellProviderCatalog};
inline constexpr routeRow kWebshellVostrelProviderStatusRoute{"GET", "/api/webshell/vostrel/provider-status",
                                                              &handleWebshellVostrelProviderStatus};

}  // namespace qx::admin
