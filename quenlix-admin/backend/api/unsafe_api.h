// The cross-origin API for provider pages under "/unsafe_api/": its route table and the
// publish-services routes.
#pragma once

#include "api/routes.h"

#include <qx/context.hpp>
#include <qx/http.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qx::admin {

class apiProxy;
struct httpPublishRecord;

struct unsafeAPIRoute {
  std::string targetPath;
  std::set<std::string> methods;  // upper case
};
unsafeAPIRoute newUnsafeAPIRoute(std::string targetPath, std::initializer_list<std::string_view> methods);
// Keyed by the path below "/unsafe_api".
const std::map<std::string, unsafeAPIRoute, std::less<>>& unsafeAPIRoutes();
// The row of the request's path when its method is OPTIONS or one the row takes.
std::optional<unsafeAPIRoute> resolveUnsafeAPIRoute(const Request& req);
// The refusal text, or nullopt when the Origin is an allowed provider origin.
qx::awaitable<std::optional<std::string>> requireUnsafeAPIProviderOrigin(const Request& req);

struct unsafePublishServiceRequest {
  std::string InstanceName;
  std::string Upstream;
  std::string PackageID;
  std::string AppURL;  // normalised
  std::string Title;
  bool SkipAuth = false;
  std::string IconPNG;  // empty when none was sent
};

struct unsafePublishServiceItem {
  std::string ID;
  std::string InstanceName;
  std::string Upstream;
  std::string PackageID;
  std::string AppURL;
  std::string Title;
  bool SkipAuth = false;
};

// Throws qx::Error "invalid multipart form", "skip_auth must be a boolean" or the icon's error.
qx::awaitable<unsafePublishServiceRequest> readUnsafePublishServiceRequest(Request& req);
// Throws "skip_auth must be a boolean".
bool parseBoolFormValue(std::string_view text);
qx::awaitable<std::optional<std::string>> validateUnsafePublishServiceRequest(apiProxy& api, qx::Context ctx,
                                                                               const qx::http::Headers& headers,
                                                                               const unsafePublishServiceRequest& form);
// Throws the build, write or install error.
qx::awaitable<void> installUnsafePublishServiceHUX(apiProxy& api, std::string_view upstreamURL,
                                                   std::string_view iconPNG, const httpPublishRecord& record);
unsafePublishServiceItem buildUnsafePublishServiceItem(bool installed, std::string_view domain,
                                                       const httpPublishRecord& record);
// https URLs only, reduced to scheme, user information, host, port and "/"; "" otherwise.
std::string normalizeUnsafePublishAppURL(std::string_view text);
// The first label of the URL's host when it is a valid publish subdomain; "" otherwise.
std::string appURLHostLabel(std::string_view text);

qx::awaitable<void> handleUnsafePublishServiceList(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleUnsafePublishServiceCreate(apiProxy& api, Request& req, ResponseWriter& w);
qx::awaitable<void> handleUnsafePublishServiceDelete(apiProxy& api, Request& req, ResponseWriter& w,
                                                     std::string id);

}  // namespace qx::admin
