// The HTTP publish routes.
#pragma once

#include "api/routes.h"

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/multipart_form.hpp>

#include <qx/error.hpp>
#include <qx/runtime.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::admin {

class httpPublishStore;
class publishShellHUXInstaller;
class publishShellAPKTrigger;
class publishedAppChecker;
struct httpPublishRecord;
struct publishedAppMetadata;

// The API object's publish store and hooks, their defaults put in place on first use.
std::shared_ptr<httpPublishStore> publishStoreOf(apiProxy& api);
std::shared_ptr<publishShellHUXInstaller> publishInstallerOf(apiProxy& api);
std::shared_ptr<publishShellAPKTrigger> publishAPKTriggerOf(apiProxy& api);
std::shared_ptr<publishedAppChecker> publishAppCheckerOf(apiProxy& api);

// Runs a blocking store or platform step; its error text comes back instead of an exception.
template <class F>
qx::awaitable<std::optional<std::string>> attemptPublishStep(F fn) {
  std::optional<std::string> failure;
  try {
    co_await qx::blocking(fn);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  co_return failure;
}

// The stored records and the platform's view of their packages; a record whose package the
// platform no longer has is dropped from the store. Blocking; throws the store's or the
// platform's error.
void listAndPrunePublishRecords(apiProxy& api, const qx::Context& ctx, const qx::http::Headers& headers,
                                std::vector<httpPublishRecord>& records,
                                std::map<std::string, publishedAppMetadata>& apps);
// The same on the blocking pool for a list route: false once it answered the failure (500).
qx::awaitable<bool> listPublishRecordsOrAnswer(apiProxy& api, Request& req, ResponseWriter& w,
                                               std::vector<httpPublishRecord>& records,
                                               std::map<std::string, publishedAppMetadata>& apps);

// An upload form (fields and an "icon" file) within the publish forms' limits. Throws
// qx::Error("invalid multipart form") on anything that is not a readable multipart form.
qx::awaitable<qx::http::MultipartForm> readUploadForm(Request& req);

// A value of an upload form, untrimmed: one in the URL query wins over a form field of the
// same name; "" when neither has it.
std::string uploadFormValue(const Request& req, const qx::http::MultipartForm& form, std::string_view key);

// The first "icon" file of an upload form as a normalised PNG; nullopt when there is none or it
// is empty (no icon given). Throws the icon's error.
std::optional<std::string> formIconPNG(const qx::http::MultipartForm& form);

// The instance selector, the upstream URL and the instance's existence; the error text or nullopt.
qx::awaitable<std::optional<std::string>> validateCreateHTTPPublishRequest(apiProxy& api, qx::Context ctx,
                                                                            const qx::http::Headers& headers,
                                                                            std::string instanceName,
                                                                            std::string upstream);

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
