// The publish routes of the admin API.
#include "publish/publish_handlers.h"

#include <nlohmann/json.hpp>

#include <qx/error.hpp>
#include <qx/http_client.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "instances/instance_state.h"
#include "core/selectors.h"
#include "core/deploy_id.h"
#include "publish/platform_identity.h"
#include "publish/publish_errors.h"
#include "publish/publish_settings.h"
#include "publish/publish_shell.h"
#include "publish/publish_store.h"
#include "qx/multipart_form.hpp"
#include "ssh/port_check_client.h"
#include "common/limits.h"

namespace qx::admin {

// publishErrorStatus receives the text as well as the kind, so check it before rewording an error:
// the status may depend on both.
qx::awaitable<void> writePublishError(ResponseWriter& w, publishErrorKind kind, std::string_view text) {
  co_await writeError(w, publishErrorStatus(kind, text), text);
}

// Creates the store on first use under hooksMu, so two first requests at the same time end up
// sharing one store. A store already set on the api is kept. The returned shared_ptr stays valid
// after the lock is released.
std::shared_ptr<httpPublishStore> publishStoreOf(apiProxy& api) {
  std::lock_guard lk(api.hooksMu);
  if (!api.publishes) api.publishes = newHTTPPublishStore();
  return api.publishes;
}

// Same create-once rule as publishStoreOf: the first caller installs the default and later callers
// get that object.
std::shared_ptr<publishShellHUXInstaller> publishInstallerOf(apiProxy& api) {
  std::lock_guard lk(api.hooksMu);
  if (!api.publishInstaller) api.publishInstaller = newPackageManagerPublishShellHUXInstaller();
  return api.publishInstaller;
}

std::shared_ptr<publishShellAPKTrigger> publishAPKTriggerOf(apiProxy& api) {
  std::lock_guard lk(api.hooksMu);
  if (!api.publishAPKTrigger) api.publishAPKTrigger = newAndroidAPKBuildTrigger();
  return api.publishAPKTrigger;
}

// Unlike the store, installer and trigger, the default checker is not kept on the api: without a
// preset one, each call gets a new checker, so nothing may rely on state held in it between
// requests.
std::shared_ptr<publishedAppChecker> publishAppCheckerOf(apiProxy& api) {
  std::lock_guard lk(api.hooksMu);
  return api.publishAppChecker ? api.publishAppChecker : newQueryPublishedAppMetadataChecker();
}

namespace {

// Set once per delete or install and shared by the platform steps of that request: an uninstall
// that takes 200 seconds leaves at most 100 for the install after it.
constexpr auto kPlatformCallBudget = std::chrono::seconds(300);

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

std::shared_ptr<httpPublishStore> storeOf(apiProxy& api) { return publishStoreOf(api); }
std::shared_ptr<publishShellHUXInstaller> installerOf(apiProxy& api) { return publishInstallerOf(api); }
std::shared_ptr<publishShellAPKTrigger> apkTriggerOf(apiProxy& api) { return publishAPKTriggerOf(api); }
std::shared_ptr<publishedAppChecker> checkerOf(apiProxy& api) { return publishAppCheckerOf(api); }


// Returns nullopt on success and the error text otherwise. The values land in the variables that
// the caller bound to f. The text is carried out of the catch block because C++ forbids co_await
// inside a handler, so callers write the reply afterwards.
qx::awaitable<std::optional<std::string>> readBody(Request& req, const qx::JsonFields& f) {
  std::optional<std::string> failure;
  try {
    co_await readJSON(req, f);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  co_return failure;
}

}  // namespace

// A missing boundary, a malformed body and an exceeded limit that makes the reader throw all end
// in the same error text, so callers cannot tell them apart.
qx::awaitable<qx::http::MultipartForm> readUploadForm(Request& req) {
  qx::http::MultipartLimits limits;
  limits.max_memory = uploadFormMemoryLimit;
  // Bytes of the icon beyond 4 MiB are dropped, so a cut PNG fails to decode.
  limits.max_file_bytes = uploadIconFileLimit;
  // The whole form is bounded too: parts beyond memory spill to disk.
  limits.max_body_bytes = uploadFormBodyLimit;
  qx::http::MultipartForm form;
  // Without a boundary the parts cannot be separated, so the body is not read at all in that case.
  bool formOK = !qx::http::multipartBoundary(req.headers.get("Content-Type")).empty();
  if (formOK) {
    try {
      form = co_await qx::http::readMultipartForm(req, limits);
    } catch (const std::exception&) {
      formOK = false;
    }
  }
  if (!formOK) throw qx::Error("invalid multipart form");
  co_return form;
}

// The query string wins over the form, even with an empty value: "?title=" together with a form
// title "Demo" gives "". Among repeated form fields the first one counts. A missing key also gives
// "", so callers cannot tell missing from empty.
std::string uploadFormValue(const Request& req, const qx::http::MultipartForm& form, std::string_view key) {
  if (qx::http::query_has(req.raw_query, key)) return qx::http::query_get(req.raw_query, key);
  for (const auto& [k, v] : form.values)
    if (k == key) return v;
  return {};
}

// The first file in the "icon" field decides and later ones are ignored. An empty file gives
// nullopt just like no file, which the install handler takes as "keep the stored icon".
std::optional<std::string> formIconPNG(const qx::http::MultipartForm& form) {
  for (const auto& file : form.files) {
    if (file.field != "icon") continue;
    std::string bytes;
    qx::http::FormFile::Cursor cur(file);
    char buf[64 * 1024];
    // Reads in pieces of up to 64 KiB until read returns 0. With full reads, a file of 150000
    // bytes arrives as 65536, 65536 and 18928.
    for (std::size_t n; (n = cur.read(buf, sizeof buf)) > 0;) bytes.append(buf, n);
    if (bytes.empty()) return std::nullopt;
    return normalizeIconPNG(bytes);
  }
  return std::nullopt;
}

// Fills records and apps for the caller and drops records whose package is gone. Since this writes
// to the store, listing is not a read-only operation.
void listAndPrunePublishRecords(apiProxy& api, const qx::Context& ctx, const qx::http::Headers& headers,
                                std::vector<httpPublishRecord>& records,
                                std::map<std::string, publishedAppMetadata>& apps) {
  auto store = storeOf(api);
  records = store->list();
  apps = checkerOf(api)->check(ctx, headers, records);
  std::vector<httpPublishRecord> kept;
  for (const auto& r : records) {
    std::string id = trimmed(r.PackageID);
    auto it = apps.find(id);
    // A record without a package id is a published service with no shell installed yet and stays.
    // Otherwise an id missing from apps counts the same as one reported as not installed. With ids
    // "", "a" and "b" and only "a" installed, the first two records stay.
    if (!id.empty() && (it == apps.end() || !it->second.Installed)) continue;
    kept.push_back(r);
  }
  // kept is built only by leaving records out, so comparing sizes is enough to detect a change,
  // and an unchanged list costs no write. records is replaced after the store has accepted the new
  // list.
  if (kept.size() != records.size()) {
    store->replaceAll(kept);
    records = std::move(kept);
  }
}

// False means the error reply has already been written, so the caller must return without writing
// another. The step fills records and apps by reference, and they must live until the await ends.
qx::awaitable<bool> listPublishRecordsOrAnswer(apiProxy& api, Request& req, ResponseWriter& w,
                                               std::vector<httpPublishRecord>& records,
                                               std::map<std::string, publishedAppMetadata>& apps) {
  qx::Context ctx = req.ctx;
  qx::http::Headers headers = req.headers;
  auto failure = co_await attemptPublishStep([&] { listAndPrunePublishRecords(api, ctx, headers, records, apps); });
  if (!failure) co_return true;
  co_await writePublishError(w, publishErrorKind::local, *failure);
  co_return false;
}

// Pruning runs before the base URL is checked, so stale records are removed even when this request
// is then answered with an error.
qx::awaitable<void> handleHTTPPublishList(apiProxy& api, Request& req, ResponseWriter& w) {
  std::vector<httpPublishRecord> records;
  std::map<std::string, publishedAppMetadata> apps;
  bool listed = co_await listPublishRecordsOrAnswer(api, req, w, records, apps);
  if (!listed) co_return;
  std::string base = publishHostBaseURL();
  int port = resolveHTTPPublishPort();
  // Each entry needs both the host and the port, so either one missing fails the whole reply, even
  // when there are no records to show.
  if (base.empty() || port <= 0) {
    co_await writePublishError(w, publishErrorKind::local, kPublishHostBaseURLUnavailable);
    co_return;
  }
  // Takes only the host name from the base URL and adds the gateway port: host "box" with port
  // 8099 gives "box:8099".
  std::string endpoint = qx::http::parse_url(base).hostname() + ":" + std::to_string(port);
  qx::Json out = qx::Json::array();
  for (const auto& r : records) {
    std::string domain;
    if (auto it = apps.find(trimmed(r.PackageID)); it != apps.end()) domain = trimmed(it->second.Domain);
    qx::SortedJson o;
    o["id"] = r.ID;
    o["token"] = r.Token;
    o["instance_name"] = r.InstanceName;
    // The list carries the masked form of the upstream, not the stored text.
    o["upstream"] = maskedHTTPPublishUpstream(r.Upstream);
    o["package_id"] = r.PackageID;
    o["subdomain"] = r.Subdomain;
    o["title"] = r.Title;
    o["installed_at"] = r.InstalledAt;
    o["created_at"] = r.CreatedAt;
    o["skip_auth"] = r.SkipAuth;
    o["upstream_url"] = buildPublishedHTTPUpstreamURL(r.Token);
    o["host_port"] = port;
    o["host_endpoint"] = endpoint;
    o["host_base_url"] = base;
    o["app_domain"] = domain;
    o["app_url"] = domain.empty() ? std::string() : "https://" + domain + "/";
    out.push_back(qx::Json(o));
  }
  co_await writeJSONStatus(w, kPublishOK, out);
}

// Asks the daemon's control address for the gateway status. It answers with kPublishOK in either
// case: when the daemon cannot be reached or gives an unusable reply, clients see ready=false
// instead of an error.
qx::awaitable<void> handleHTTPPublishStatus(apiProxy&, Request& req, ResponseWriter& w) {
  qx::Json status;
  bool ok = false;
  try {
    // The 5 seconds apply only when the request has no deadline yet; an existing one is left as it
    // is.
    qx::Context c = req.ctx.with_timeout_if_none(std::chrono::seconds(5));
    std::string addrText = sshForwardControlAddr();
    qx::Address addr =
        qx::parse_address(addrText.rfind("unix://", 0) == 0 ? "unix:" + addrText.substr(7) : addrText);
    qx::http::Client::Options options;
    // Connections go to this address whatever host the URL names, so the host in the socket case
    // below only completes the URL.
    options.dialer = qx::http::fixed_dialer(addr);
    qx::http::Client client(options);
    qx::http::ClientRequest creq;
    creq.method = "GET";
    creq.url = addr.kind == qx::Address::Kind::unix_socket ? "http://ssh-forward-control/publish-http-gateway-status"
                                                           : "http://" + addr.to_string() + "/publish-http-gateway-status";
    auto reply = co_await client.request(qx::whole(c), std::move(creq));
    std::string text = co_await reply->read_all(forwardControlReplyLimit);
    bool ready = false;
    std::int64_t port = 0;
    std::string warning;
    qx::JsonFields f;
    f.add("ready", ready).add("port", port).add("warning_code", warning);
    // Unknown fields are ignored, so the daemon can add some without breaking this reader. A body
    // that is not JSON throws and leads to the fallback reply.
    f.decode(qx::parse_json_first(text), qx::Unknown::ignore);
    if (reply->status == 200) {
      status = qx::Json::object();
      status["ready"] = ready;
      // 0 means that no port is known, and the field is then left out, as in the fallback below.
      if (port != 0) status["port"] = port;
      if (!warning.empty()) status["warning_code"] = warning;
      // Set last, so an exception at any earlier point leaves it false and a partly filled status
      // is thrown away below.
      ok = true;
    }
  } catch (const std::exception&) {
  }
  if (!ok) {
    status = qx::Json::object();
    status["ready"] = false;
    if (int port = resolveHTTPPublishPort(); port != 0) status["port"] = port;
  }
  co_await writeJSONStatus(w, kPublishOK, status);
}

// Returns nullopt when the request is acceptable, otherwise the text for the client. Checks stop
// at the first failure, so a bad selector or upstream causes no lookup.
qx::awaitable<std::optional<std::string>> validateCreateHTTPPublishRequest(apiProxy& api, qx::Context reqCtx,
                                                                            const qx::http::Headers&,
                                                                            std::string instanceName,
                                                                            std::string upstream) {
  // Validation: selector, upstream, then the instance must exist.
  std::optional<std::string> invalid;
  instanceSelector sel;
  try {
    sel = parseInstanceSelector(instanceName);
    // Called for its exception only; the parsed result is dropped, and the store later gets the
    // trimmed text.
    parseHTTPPublishUpstream(upstream);
  } catch (const std::exception& e) {
    invalid = qx::error_text(e);
  }
  if (!invalid) {
    bool exists = false;
    std::string deployID = trimmed(currentDeployID());
    // Local state can answer only for this deployment. With current id "d1", "web" and "web@d1"
    // are looked up here first, while "web@d2" goes straight to the core.
    if (sel.DeployID.empty() || sel.DeployID == deployID) {
      auto states = api.states;
      std::string name = sel.Name;
      // Without a state store, exists stays false and the core lookup below decides.
      invalid = co_await attemptPublishStep([&] { exists = states && states->load(name).has_value(); });
    }
    // The core is asked only if the local lookup found nothing and did not fail. A local error is
    // reported as it is, not hidden by a second lookup.
    if (!invalid && !exists) {
      qx::http::Headers header;
      qx::Context ctx = reqCtx;
      invalid = co_await attemptPublishStep([&] { header = publishAdminHeader(ctx); });
      if (!invalid) {
        // The deployment is appended only when the client named one, so a bare name is passed on
        // bare.
        std::string selector = sel.DeployID.empty() ? sel.Name : sel.Name + "@" + sel.DeployID;
        try {
          auto item = co_await api.coreItemByName(reqCtx, &header, selector);
          exists = item.has_value();
        } catch (const std::exception& e) {
          invalid = qx::error_text(e);
        }
      }
    }
    if (!invalid && !exists) invalid = "instance not found";
  }
  co_return invalid;
}

// Stores a new record without any package. Its PackageID is empty, so the pruning in
// listAndPrunePublishRecords leaves it alone until a shell is installed.
qx::awaitable<void> handleHTTPPublishCreate(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string instanceName, upstream;
  qx::JsonFields f;
  f.add("instance_name", instanceName).add("upstream", upstream);
  // An unreadable body is reported as a request error, while a readable one with unacceptable
  // values is reported as a validation error below.
  if (auto bad = co_await readBody(req, f)) {
    co_await writePublishError(w, publishErrorKind::request, *bad);
    co_return;
  }
  std::optional<std::string> invalid =
      co_await validateCreateHTTPPublishRequest(api, req.ctx, req.headers, instanceName, upstream);
  if (invalid) {
    co_await writePublishError(w, publishErrorKind::validation, *invalid);
    co_return;
  }
  // The gateway must be reachable before anything is stored.
  if (publishHostBaseURL().empty()) {
    co_await writePublishError(w, publishErrorKind::local, kPublishHostBaseURLUnavailable);
    co_return;
  }
  httpPublishRecord record;
  auto store = storeOf(api);
  // Ids are made inside the step as well, so an exception from the generator is answered like a
  // failed save. ID names the record in the admin routes, while Token goes into the upstream URL;
  // they are two separate UUIDs.
  auto failure = co_await attemptPublishStep([&] {
    record.ID = newRandomUUID();
    record.Token = newRandomUUID();
    record.InstanceName = trimmed(instanceName);
    record.Upstream = trimmed(upstream);
    store->save(record);
  });
  if (failure) {
    co_await writePublishError(w, publishErrorKind::local, *failure);
    co_return;
  }
  // A map (keys in byte order) holding a record (keys in field order).
  qx::Json out = qx::Json::object();
  out["host_base_url"] = publishHostBaseURL();
  out["ok"] = true;
  out["record"] = httpPublishRecordReplyJSON(record);
  out["upstream_url"] = buildPublishedHTTPUpstreamURL(record.Token);
  co_await writeJSONStatus(w, kPublishCreated, out);
}

// Changes only the upstream. ID, token and package data stay, so an installed shell, whose URL is
// built from the token, keeps working with the new target without a reinstall.
qx::awaitable<void> handleHTTPPublishUpdate(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string id, upstream;
  qx::JsonFields f;
  f.add("id", id).add("upstream", upstream);
  if (auto bad = co_await readBody(req, f)) {
    co_await writePublishError(w, publishErrorKind::request, *bad);
    co_return;
  }
  if (qx::is_blank(id)) {
    co_await writePublishError(w, publishErrorKind::request, kPublishIDRequired);
    co_return;
  }
  std::optional<std::string> invalid;
  try {
    parseHTTPPublishUpstream(upstream);
  } catch (const std::exception& e) {
    invalid = qx::error_text(e);
  }
  if (invalid) {
    // A bad upstream is a request error here, whereas the create route reports it as a validation
    // error.
    co_await writePublishError(w, publishErrorKind::request, *invalid);
    co_return;
  }
  auto store = storeOf(api);
  std::optional<httpPublishRecord> record;
  // Tells "no such record" from success: the step ends without an error in both cases, and only a
  // completed save sets this.
  bool saved = false;
  auto failure = co_await attemptPublishStep([&] {
    record = store->loadByID(id);
    if (!record) return;
    record->Upstream = trimmed(upstream);
    store->save(*record);
    saved = true;
  });
  if (failure) {
    co_await writePublishError(w, publishErrorKind::local, *failure);
    co_return;
  }
  if (!saved) {
    co_await writePublishError(w, publishErrorKind::notFound, kPublishRecordNotFound);
    co_return;
  }
  qx::Json out = qx::Json::object();
  out["ok"] = true;
  out["record"] = httpPublishRecordReplyJSON(*record);
  co_await writeJSONStatus(w, kPublishOK, out);
}

// Uninstalls the package first and removes the record last. If the uninstall fails, the record
// with its package id is still there, so the delete can be repeated.
qx::awaitable<void> handleHTTPPublishDelete(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string id;
  qx::JsonFields f;
  f.add("id", id);
  if (auto bad = co_await readBody(req, f)) {
    co_await writePublishError(w, publishErrorKind::request, *bad);
    co_return;
  }
  if (qx::is_blank(id)) {
    co_await writePublishError(w, publishErrorKind::request, kPublishIDRequired);
    co_return;
  }
  auto store = storeOf(api);
  std::optional<httpPublishRecord> record;
  auto failure = co_await attemptPublishStep([&] { record = store->loadByID(id); });
  if (failure) {
    co_await writePublishError(w, publishErrorKind::local, *failure);
    co_return;
  }
  if (!record) {
    co_await writePublishError(w, publishErrorKind::notFound, kPublishRecordNotFound);
    co_return;
  }
  // A record that never had a shell installed, or lost it in a failed reinstall, has no package id
  // and needs no platform call.
  if (std::string pkg = trimmed(record->PackageID); !pkg.empty()) {
    auto installer = installerOf(api);
    // A context of its own: a client that goes away does not cancel the uninstall.
    qx::Context platformCtx = qx::Context::background().with_timeout(kPlatformCallBudget);
    std::optional<std::string> identityErr;
    platformCallContext call;
    // Kept apart from the uninstall so that a failure to build the call context is reported as a
    // local error, not as an install error.
    identityErr = co_await attemptPublishStep([&] { call = newPublishAdminMetadataContext(platformCtx); });
    if (identityErr) {
      co_await writePublishError(w, publishErrorKind::local, *identityErr);
      co_return;
    }
    if (auto err = co_await attemptPublishStep([&] { installer->UninstallHUX(call, pkg); })) {
      co_await writePublishError(w, publishErrorKind::install, *err);
      co_return;
    }
  }
  if (auto err = co_await attemptPublishStep([&] { store->remove(id); })) {
    co_await writePublishError(w, publishErrorKind::local, *err);
    co_return;
  }
  co_await writeJSONStatus(w, kPublishOK, okMessage("deleted"));
}

namespace {

struct installRequest {
  std::string ID, Subdomain, Title;
  bool SkipAuth = false;
  // Unset when no icon or an empty one was uploaded. A JSON request has no way to send an icon, so
  // it leaves this unset as well.
  std::optional<std::string> IconPNG;
};

// The return value says whether v was recognised; the boolean itself goes to out. "0" returns true
// with out=false, while "yes" returns false and leaves out untouched. Spellings must match
// exactly, so "tRUE" is refused.
bool parseFormBool(std::string_view v, bool& out) {
  static const std::vector<std::string_view> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string_view> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), v) != yes.end()) return out = true, true;
  if (std::find(no.begin(), no.end(), v) != no.end()) return out = false, true;
  return false;
}

// Throws qx::Error with the reader's text (answered 400).
qx::awaitable<installRequest> readPublishedHTTPShellInstallRequest(Request& req) {
  installRequest out;
  // Lowercased for the comparison only. readUploadForm goes back to the raw header, because a
  // multipart boundary is case-sensitive.
  std::string ct = qx::to_lower_ascii(qx::trim_space(req.headers.get("Content-Type")));
  if (!ct.starts_with("multipart/form-data")) {
    qx::JsonFields f;
    f.add("id", out.ID).add("subdomain", out.Subdomain).add("title", out.Title).add("skip_auth", out.SkipAuth);
    co_await readJSON(req, f);
    // Both body formats trim these fields, so the handler's empty() checks also catch values made
    // of blanks.
    out.ID = trimmed(out.ID);
    out.Subdomain = trimmed(out.Subdomain);
    out.Title = trimmed(out.Title);
    co_return out;
  }
  qx::http::MultipartForm form = co_await readUploadForm(req);
  // Goes through uploadFormValue, so for multipart requests a query parameter overrides the form
  // field of the same name.
  auto value = [&](std::string_view key) { return trimmed(uploadFormValue(req, form, key)); };
  out.ID = value("id");
  out.Subdomain = value("subdomain");
  out.Title = value("title");
  // A missing or blank value keeps the default false; any other text that is not a known boolean
  // is an error.
  if (std::string sa = value("skip_auth"); !sa.empty() && !parseFormBool(sa, out.SkipAuth))
    throw qx::Error("skip_auth must be a boolean");
  out.IconPNG = formIconPNG(form);
  co_return out;
}

}  // namespace

// Checks the input, builds and writes the package, removes a differing old package, installs the
// new one, saves the record and triggers the APK build. Before the uninstall neither the platform
// nor the record has changed, so an earlier failure leaves the previous installation in place.
qx::awaitable<void> handlePublishedHTTPShellInstall(apiProxy& api, Request& req, ResponseWriter& w) {
  installRequest in;
  std::optional<std::string> bad;
  try {
    in = co_await readPublishedHTTPShellInstallRequest(req);
  } catch (const std::exception& e) {
    bad = qx::error_text(e);
  }
  if (!bad) {
    // The first failing check gives the text, so a client with several mistakes sees them one at a
    // time.
    if (in.ID.empty())
      bad = "publish id is required";
    else if (in.Title.empty())
      bad = "title is required";
    else if (in.Subdomain.empty())
      bad = "subdomain is required";
    else if (!validPublishSubdomain(in.Subdomain))
      bad = "invalid subdomain";
  }
  if (bad) {
    co_await writePublishError(w, publishErrorKind::request, *bad);
    co_return;
  }
  auto store = storeOf(api);
  std::optional<httpPublishRecord> record;
  if (auto err = co_await attemptPublishStep([&] { record = store->loadByID(in.ID); })) {
    co_await writePublishError(w, publishErrorKind::local, *err);
    co_return;
  }
  if (!record) {
    co_await writePublishError(w, publishErrorKind::notFound, kPublishRecordNotFound);
    co_return;
  }
  std::string upstreamURL = buildPublishedHTTPUpstreamURL(record->Token);
  // Checked before building because this URL is written into the package.
  if (upstreamURL.empty()) {
    co_await writePublishError(w, publishErrorKind::local, kPublishHostBaseURLUnavailable);
    co_return;
  }
  std::optional<std::string> storedIcon;
  try {
    storedIcon = decodePublishedIconPNGBase64(record->IconPNGBase64);
  } catch (const std::exception& e) {
    bad = qx::error_text(e);
  }
  if (bad) {
    co_await writePublishError(w, publishErrorKind::local, *bad);
    co_return;
  }
  // No upload (or an empty file) keeps the stored icon; the package always carries one.
  std::optional<std::string> customIcon = in.IconPNG ? in.IconPNG : storedIcon;
  // An empty stored icon counts as none. customIcon then stays unset and the default goes into the
  // package, but not into the record.
  if (customIcon && customIcon->empty()) customIcon.reset();
  std::string packageIcon = customIcon ? *customIcon : std::string(defaultAutogenIconPNG());
  // Title and icon are inputs of the id, so changing either can yield a different package, and the
  // one installed before is then uninstalled below.
  std::string packageID = makeAutogenPackageID(record->ID, in.Title, packageIcon);
  if (!validPublishPackageID(packageID)) {
    co_await writePublishError(w, publishErrorKind::local, "invalid generated package id");
    co_return;
  }
  auto installer = installerOf(api);
  std::string fileName, filePath, installURL;
  if (auto err = co_await attemptPublishStep([&] {
        // One request feeds both the manifest and the package file, which keeps id, subdomain,
        // title and URL the same in both.
        buildPublishedHTTPShellManifestRequest m{packageID, in.Subdomain, in.Title, in.SkipAuth, upstreamURL};
        std::string zip = buildPublishedHTTPShellHUX(buildPublishedHTTPShellManifest(m),
                                                     buildPublishedHTTPShellPackageFile(m), packageIcon);
        std::tie(fileName, filePath) = writeAutogenHUXFile(zip);
      })) {
    co_await writePublishError(w, publishErrorKind::local, *err);
    co_return;
  }
  // The installer is given this URL, not the file path, so the written file must be reachable
  // through it.
  installURL = buildPublishedHTTPShellHUXURL(fileName);
  if (installURL.empty()) {
    co_await writePublishError(w, publishErrorKind::local, kPublishHostBaseURLUnavailable);
    co_return;
  }
  // Platform calls on a context of their own: a client that goes away cancels nothing.
  qx::Context platformCtx = qx::Context::background().with_timeout(kPlatformCallBudget);
  platformCallContext call;
  if (auto err = co_await attemptPublishStep([&] { call = newPublishAdminMetadataContext(platformCtx); })) {
    co_await writePublishError(w, publishErrorKind::local, *err);
    co_return;
  }
  std::string oldPackage = trimmed(record->PackageID);
  bool oldRemoved = false;
  // With an unchanged id there is no uninstall, and the install runs with the old package still in
  // place.
  if (!oldPackage.empty() && oldPackage != packageID) {
    if (auto err = co_await attemptPublishStep([&] { installer->UninstallHUX(call, oldPackage); })) {
      co_await writePublishError(w, publishErrorKind::install, *err);
      co_return;
    }
    // Set only after a successful uninstall, because it decides whether a failed install has to
    // clear the package data in the record.
    oldRemoved = true;
  }
  if (auto err = co_await attemptPublishStep([&] { installer->InstallHUXByURL(call, installURL, packageID, in.Subdomain, in.Title); })) {
    if (oldRemoved) {
      // The old package is gone: keep the published service (token, upstream) and forget the
      // package, so the next list does not drop the record for a package that no longer exists.
      httpPublishRecord kept = *record;
      kept.PackageID.clear();
      kept.Subdomain.clear();
      kept.Title.clear();
      kept.IconPNGBase64.clear();
      kept.SkipAuth = false;
      kept.InstalledAt.clear();
      // The result of this save is ignored on purpose of the reply: the client gets the install
      // error either way.
      co_await attemptPublishStep([&] { store->save(kept); });
    }
    co_await writePublishError(w, publishErrorKind::install, *err);
    co_return;
  }
  // The record takes the new package data only after the install succeeded, so a failed install
  // does not leave it naming a package that was not installed.
  httpPublishRecord saved = *record;
  saved.PackageID = packageID;
  saved.Subdomain = in.Subdomain;
  saved.Title = in.Title;
  // Empty means that the default icon was used. The next install without an upload then picks the
  // default again.
  saved.IconPNGBase64 = customIcon ? encodeBase64(*customIcon) : std::string();
  saved.SkipAuth = in.SkipAuth;
  saved.InstalledAt = qx::format_rfc3339(std::chrono::system_clock::now());
  if (auto err = co_await attemptPublishStep([&] { store->save(saved); })) {
    co_await writePublishError(w, publishErrorKind::local, *err);
    co_return;
  }
  qx::SortedJson out;
  out["ok"] = true;
  out["message"] = "installed";
  out["install_url"] = installURL;
  out["file_name"] = fileName;
  out["file_path"] = filePath;
  out["upstream_url"] = upstreamURL;
  auto trigger = apkTriggerOf(api);
  std::string appName = in.Title;
  // By now the shell is installed and the record saved, so a failed trigger does not turn the
  // reply into an error; it adds a warning flag and the error text to the success reply.
  if (auto err = co_await attemptPublishStep([&] { trigger->trigger(packageID, appName, packageIcon); })) {
    out["apk_build_warning"] = true;
    out["apk_build_warning_detail"] = *err;
  }
  co_await writeJSONStatus(w, kPublishOK, out);
}

}  // namespace qx::admin
