// Platform identity for publishing: the administrator's id, the call contexts
// that carry a user id to the platform API, and the three replaceable publish
// steps with their defaults (installer, Android build trigger, installed-state
// checker).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/http.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

struct httpPublishRecord;

// A call context of the platform API: cancellation/deadline plus the user id
// sent as "x-qx-user-id" and "x_qorapi_uid" (trimmed, sent even when empty).
struct platformCallContext {
  qx::Context ctx;
  std::string uid;
};

std::string stringsTrimSpaceHeader(const qx::http::Headers* headers, std::string_view key);
platformCallContext newUIDMetadataContext(qx::Context ctx, std::string_view uid);
platformCallContext newHeaderMetadataContext(qx::Context ctx, const qx::http::Headers* headers);
// Blocking; throw the resolver's error.
platformCallContext newPublishAdminMetadataContext(qx::Context ctx);
qx::http::Headers publishAdminHeader(qx::Context ctx);
// The first listed user with the administrator role; a failed lookup is not kept.
std::string cachedPublishAdminUID(qx::Context ctx);
// The process-wide resolver the two above use; replaceable (tests).
extern std::function<std::string(qx::Context)> resolvePublishAdminUID;
std::string queryPublishAdminUID(qx::Context ctx);

// All blocking (run through qx::blocking); errors thrown as qx::Error.
class publishShellHUXInstaller {
 public:
  virtual ~publishShellHUXInstaller() = default;
  virtual void InstallHUXByURL(const platformCallContext& ctx, std::string_view url, std::string_view packageID,
                               std::string_view subdomain, std::string_view title) = 0;
  virtual void UninstallHUX(const platformCallContext& ctx, std::string_view packageID) = 0;
};

class publishShellAPKTrigger {
 public:
  virtual ~publishShellAPKTrigger() = default;
  virtual void trigger(std::string_view appID, std::string_view appName, std::string_view iconPNG) = 0;
};

struct publishedAppMetadata {
  bool Installed = false;
  std::string Domain;
};

class publishedAppChecker {
 public:
  virtual ~publishedAppChecker() = default;
  virtual std::map<std::string, publishedAppMetadata> check(qx::Context ctx, const qx::http::Headers& headers,
                                                            const std::vector<httpPublishRecord>& records) = 0;
};

// One platform connection per installer, opened on first use. A failed first
// connection is not kept: the next call tries again.
std::shared_ptr<publishShellHUXInstaller> newPackageManagerPublishShellHUXInstaller();
// POSTs the multipart form to QUENLIX_HUX_APK_BUILD_BASE_URL + "/api/trigger_latest_for_app"
// (20 s); an unset base URL fails with "apk build service is not configured". An https base
// URL is verified against the system trust store plus QUENLIX_HUX_APK_BUILD_CA_FILE when set
// (a PEM file: the service's own CA).
std::shared_ptr<publishShellAPKTrigger> newAndroidAPKBuildTrigger();

struct apkBuildTriggerForm {
  std::string body;
  std::string contentType;  // "multipart/form-data; boundary=..."
};
// "app_id"; "app_name_map" {"en","zh"} when the trimmed name is not empty; the file
// "app_icon" ("icon.png", application/octet-stream) when icon bytes are given.
apkBuildTriggerForm buildAPKBuildTriggerMultipartBody(std::string_view appID, std::string_view appName,
                                                      std::string_view iconPNG);
std::shared_ptr<publishedAppChecker> newQueryPublishedAppMetadataChecker();

}  // namespace qx::admin
