/*
 * Makes the blocking platform calls that publishing needs, under an explicit user id. A
 * platformCallContext pairs that id with a deadline, and prepareCall copies both onto a gRPC call.
 * The administrator's id is found by asking the platform for its users and is then cached for the
 * process behind adminUIDMu. Installing and uninstalling use the id their caller supplies, while
 * the installed-state check asks as the administrator. The Android build trigger goes to a
 * separate HTTP service and carries no user id.
 */
#include "publish/platform_identity.h"

#include <shared_mutex>

#include <cstdlib>

#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/text.hpp>

#include "gateway.h"
#include "publish/publish_store.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

std::shared_mutex adminUIDMu;
std::string adminUIDValue;  // under adminUIDMu

// Of the context, only the deadline reaches gRPC. The time left is measured on the context's clock
// and added to the system clock: 3 s left becomes system now plus 3 s, and an expired context
// gives a deadline already past.
void prepareCall(grpc::ClientContext& cc, const platformCallContext& ctx) {
  cc.AddMetadata("x-qx-user-id", ctx.uid);
  cc.AddMetadata("x_qorapi_uid", ctx.uid);
  if (auto d = ctx.ctx.deadline()) {
    auto left = *d - qx::Context::Clock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

void check(const grpc::Status& st) {
  if (!st.ok()) throw qor::sdk::StatusError(st);
}

// Closes a connection opened for one lookup when the scope ends, also when a failed status is
// thrown out of it.
struct gatewayCloser {
  std::unique_ptr<qor::sdk::APIGateway> gw;
  ~gatewayCloser() {
    if (gw) gw->Close();
  }
};

class packageManagerPublishShellHUXInstaller final : public publishShellHUXInstaller {
 public:
  void InstallHUXByURL(const platformCallContext& ctx, std::string_view url, std::string_view packageID,
                       std::string_view subdomain, std::string_view title) override {
    auto* pkgm = client();
    cloud::morvith::apis::sys::InstallRequest req;
    req.set_url(std::string(url));
    // Empty optional values are left unset in the request instead of being sent as empty strings.
    if (!packageID.empty()) req.set_appid(std::string(packageID));
    if (!subdomain.empty()) req.set_subdomain(std::string(subdomain));
    if (!title.empty()) req.set_title(std::string(title));
    grpc::ClientContext cc;
    prepareCall(cc, ctx);
    google::protobuf::Empty out;
    check(pkgm->Install(&cc, req, &out));
  }
  void UninstallHUX(const platformCallContext& ctx, std::string_view packageID) override {
    auto* pkgm = client();
    cloud::morvith::apis::sys::UninstallRequest req;
    req.set_appid(std::string(qx::trim_space(packageID)));
    // Asks the platform to remove the package without clearing its data.
    req.set_clear_data(false);
    grpc::ClientContext cc;
    prepareCall(cc, ctx);
    google::protobuf::Empty out;
    check(pkgm->Uninstall(&cc, req, &out));
  }

 private:
  // The connection is made once; a failed attempt is tried again on the next call.
  qor::sdk::PackageManagerClient* client() {
    // The lock covers only the creation. The returned pointer is used after it is released, which
    // works because gw_ is not replaced once set and so lives as long as the installer.
    std::lock_guard lk(mu_);
    // The background context is used because the connection outlives the call that happens to open
    // it.
    if (!gw_) gw_ = qor::sdk::NewAPIGateway(qx::Context::background());
    return gw_->PkgManager.get();
  }
  std::mutex mu_;
  std::unique_ptr<qor::sdk::APIGateway> gw_;
};

std::string envSetting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(qx::trim_space(v)) : std::string();
}

// The strings are taken by value because a coroutine may outlive the caller's arguments. Any
// status outside 200 to 299 becomes an error such as "status 503: busy", with at most
// buildServiceErrorReplyLimit bytes of the reply read.
qx::awaitable<void> postAPKBuildTrigger(qx::Context ctx, std::string url, std::string caFile,
                                        std::string contentType, std::string body) {
  qx::http::Client::Options opts;
  opts.tls_ca_file = std::move(caFile);
  qx::http::Client client(std::move(opts));
  qx::http::Headers headers;
  headers.set("Content-Type", contentType);
  qx::http::ClientRequest req("POST", std::move(url), std::move(headers), std::move(body));
  auto whole = qx::whole(ctx);
  auto resp = co_await client.request(std::move(whole), std::move(req));
  if (resp->status >= 200 && resp->status <= 299) {
    resp->close();
    co_return;
  }
  int status = resp->status;
  std::string text = co_await resp->read_all(buildServiceErrorReplyLimit);
  resp->close();
  throw qx::Error("status " + std::to_string(status) + ": " + text);
}

class androidAPKBuildTrigger final : public publishShellAPKTrigger {
 public:
  void trigger(std::string_view appID, std::string_view appName, std::string_view iconPNG) override {
    std::string base = envSetting("QUENLIX_HUX_APK_BUILD_BASE_URL");
    if (base.empty()) throw qx::Error("apk build service is not configured");
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The form is built before the 20 s start, so a missing random source fails without any
    // network use.
    auto form = buildAPKBuildTriggerMultipartBody(appID, appName, iconPNG);
    // The exchange has its own 20 s, tied to no request.
    qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(20));
    // Holds the calling thread until the exchange ends, so this belongs on the blocking pool and
    // not on an I/O thread.
    qx::block_on(qx::Runtime::global().executor(),
                 postAPKBuildTrigger(ctx, base + "/api/trigger_latest_for_app",
                                     envSetting("QUENLIX_HUX_APK_BUILD_CA_FILE"), form.contentType,
                                     std::move(form.body)));
  }
};

class queryPublishedAppMetadataChecker final : public publishedAppChecker {
 public:
  std::map<std::string, publishedAppMetadata> check(qx::Context ctx, const qx::http::Headers&,
                                                    const std::vector<httpPublishRecord>& records) override {
    std::map<std::string, publishedAppMetadata> out;
    // Each wanted id starts as not installed with no domain, and stays so if the platform does not
    // report it. Duplicate ids share one entry and blank ones are dropped.
    for (const auto& r : records) {
      std::string id(qx::trim_space(r.PackageID));
      if (!id.empty()) out[id] = publishedAppMetadata{};
    }
    // With no ids to look up, no connection is opened and no administrator is resolved.
    if (out.empty()) return out;
    gatewayCloser g{qor::sdk::NewAPIGateway(qx::Context::background())};
    platformCallContext call = newPublishAdminMetadataContext(ctx);
    grpc::ClientContext cc;
    prepareCall(cc, call);
    cloud::morvith::apis::sys::QueryApplicationRequest req;
    // The request names no ids, so the reply is filtered against the map below. Inside this method
    // the name check means the method itself, hence the fully qualified call to the status check.
    cloud::morvith::apis::sys::QueryApplicationResponse reply;
    ::qx::admin::check(g.gw->PkgManager->QueryApplication(&cc, req, &reply));
    for (const auto& app : reply.info_list()) {
      auto it = out.find(std::string(qx::trim_space(app.appid())));
      if (it == out.end()) continue;
      it->second.Installed = app.status() != cloud::morvith::apis::sys::NotInstalled;
      it->second.Domain = app.has_domain() ? std::string(qx::trim_space(app.domain())) : "";
    }
    return out;
  }
};

}  // namespace

apkBuildTriggerForm buildAPKBuildTriggerMultipartBody(std::string_view appID, std::string_view appName,
                                                      std::string_view iconPNG) {
  unsigned char raw[30];
  // 30 random bytes give a 60-digit hex boundary (0x4f becomes "4f"), long enough that it will not
  // realistically occur inside the icon bytes.
  if (RAND_bytes(raw, sizeof raw) != 1) throw qx::Error("random source is unavailable");
  static const char* digits = "0123456789abcdef";
  std::string boundary;
  for (unsigned char c : raw) {
    boundary += digits[c >> 4];
    boundary += digits[c & 15];
  }
  std::string body;
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  field("app_id", appID);
  std::string name(qx::trim_space(appName));
  if (!name.empty()) {
    // The one name serves both languages: "Notes" gives {"en":"Notes","zh":"Notes"}. Going through
    // the JSON writer escapes quotes in the name.
    qx::Json names = qx::Json::object();
    names["en"] = name;
    names["zh"] = name;
    field("app_name_map", qx::json_compact(names));
  }
  if (!iconPNG.empty()) {
    // Written out by hand because a file part needs a filename and its own content type, which
    // field does not produce.
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"app_icon\"; filename=\"icon.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    body += iconPNG;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return apkBuildTriggerForm{std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::string stringsTrimSpaceHeader(const qx::http::Headers* headers, std::string_view key) {
  if (!headers) return "";
  return std::string(qx::trim_space(headers->get(key)));
}

platformCallContext newUIDMetadataContext(qx::Context ctx, std::string_view uid) {
  return platformCallContext{std::move(ctx), std::string(qx::trim_space(uid))};
}

platformCallContext newHeaderMetadataContext(qx::Context ctx, const qx::http::Headers* headers) {
  return newUIDMetadataContext(std::move(ctx), stringsTrimSpaceHeader(headers, "X-Qx-User-Id"));
}

// Both functions below call through this variable, so replacing it changes the call contexts and
// the headers together.
std::function<std::string(qx::Context)> resolvePublishAdminUID = cachedPublishAdminUID;

platformCallContext newPublishAdminMetadataContext(qx::Context ctx) {
  // The resolver gets a copy of ctx, since the original is moved into the result afterwards.
  std::string uid = resolvePublishAdminUID(ctx);
  return newUIDMetadataContext(std::move(ctx), uid);
}

qx::http::Headers publishAdminHeader(qx::Context ctx) {
  qx::http::Headers h;
  h.set("X-Qx-User-Id", resolvePublishAdminUID(std::move(ctx)));
  return h;
}

std::string cachedPublishAdminUID(qx::Context ctx) {
  {
    std::shared_lock lk(adminUIDMu);
    std::string v(qx::trim_space(adminUIDValue));
    if (!v.empty()) return v;
  }
  // The shared lock ended with its block: taking the exclusive lock while still holding it would
  // deadlock. No lock is held during the query, so simultaneous first callers may each ask, and
  // the last answer stays. A throw here leaves the cache untouched.
  std::string uid = queryPublishAdminUID(std::move(ctx));
  std::unique_lock lk(adminUIDMu);
  adminUIDValue = uid;
  return uid;
}

std::string queryPublishAdminUID(qx::Context ctx) {
  gatewayCloser g{qor::sdk::NewAPIGateway(qx::Context::background())};
  // No user id is attached to the calls here, because that id is what is being looked up.
  grpc::ClientContext cc;
  if (auto d = ctx.deadline()) {
    auto left = *d - qx::Context::Clock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  cloud::morvith::apis::common::ListUIDsRequest lreq;
  cloud::morvith::apis::common::ListUIDsReply lrep;
  check(g.gw->Users->ListUIDs(&cc, lreq, &lrep));
  for (const auto& raw : lrep.uids()) {
    std::string uid(qx::trim_space(raw));
    if (uid.empty()) continue;
    // A gRPC client context serves a single call, so each user needs a new one. Users are asked in
    // listed order until the first administrator, and a failed query ends the whole lookup.
    grpc::ClientContext uc;
    cloud::morvith::apis::common::UserID ureq;
    ureq.set_uid(uid);
    cloud::morvith::apis::common::UserInfo info;
    check(g.gw->Users->QueryUserInfo(&uc, ureq, &info));
    if (info.role() == cloud::morvith::apis::common::ROLE_ADMIN) return uid;
  }
  throw qx::Error("admin uid is unavailable");
}

std::shared_ptr<publishShellHUXInstaller> newPackageManagerPublishShellHUXInstaller() {
  return std::make_shared<packageManagerPublishShellHUXInstaller>();
}
std::shared_ptr<publishShellAPKTrigger> newAndroidAPKBuildTrigger() { return std::make_shared<androidAPKBuildTrigger>(); }
std::shared_ptr<publishedAppChecker> newQueryPublishedAppMetadataChecker() {
  return std::make_shared<queryPublishedAppMetadataChecker>();
}

}  // namespace qx::admin
