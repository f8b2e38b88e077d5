// The HTTP publish routes.
#pragma once

#include "api/routes.h"

namespace qx::admin {

qx::awaitable<void> handleHTTPPublishList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleHTTPPublishStatus(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleHTTPPublishCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleHTTPPublishUpdate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleHTTPPublishDelete(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handlePublishedHTTPShellInstall(apiProxy& api, Request& req, ResponseWriter& w);

inline constexpr routeRow kHTTPPublishListRoute{"GET", "/api/publish/list", &handleHTTPPublishList};
inline constexpr routeRow kHTTPPublishStatusRoute{"GET", "/api/publish/status", &handleHTTPPublishStatus};
inline constexpr routeRow kHTTPPublishCreateRoute{"POST", "/api/publish/http/create", &handleHTTPPublishCreate};
inline constexpr routeRow kHTTPPublishUpdateRoute{"POST", "/api/publish/http/update", &handleHTTPPublishUpdate};
inline constexpr routeRow kHTTPPublishDeleteRoute{"POST", "/api/publish/http/delete", &handleHTTPPublishDelete};
inline constexpr routeRow kPublishedHTTPShellInstallRoute{"POST", "/api/publish/http/install-shell-hux",
                                                          &handlePublishedHTTPShellInstall};

}  // namespace qx::admin
