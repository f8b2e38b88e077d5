// "/unsafe_api/": the part of the admin service that answers provider pages of other origins with
// the browser's credentials. Three read-only admin routes are forwarded; the publish-services
// routes list, create and delete published services wrapped in generated shell packages.
#include "api/unsafe_api.h"

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "api/request_origin.h"
#include "core/selectors.h"
#include "core/deploy_id.h"
#include "providers/webshell_providers.h"
#include "publish/platform_identity.h"
#include "publish/publish_errors.h"
#include "publish/publish_handlers.h"
#include "publish/publish_settings.h"
#include "publish/publish_shell.h"
#include "publish/publish_store.h"

#include <nlohmann/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <qx/error.hpp>
#include <qx/multipart_form.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include <map>

namespace qx::admin {
namespace {

// Has no trailing slash, so cutting it off a path leaves a key that still begins with "/", as the
// keys of unsafeAPIRoutes do.
constexpr std::string_view kPrefix = "/unsafe_api";
constexpr std::string_view kServicesPath = "/unsafe_api/publish/services";
// Limits the platform work of one create or delete. It is applied to a background context, so it
// is the time limit that replaces the request's own.
constexpr auto kPlatformCallBudget = std::chrono::seconds(300);
// The whole create form; file data beyond the memory budget goes to temporary files.

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

// How a cross-origin request failed; unsafeAPIErrorStatus is the one place its status is chosen.
enum class unsafeAPIErrorKind {
  loginRequired,     // no signed-in user
  refused,           // an origin or a package id this page may not use
  request,           // an unreadable form, a missing header or field
  validation,        // a refused value: "not found" in its text means the thing it names is missing
  notFound,          // the named published service does not exist
  install,           // building or installing the package failed, or the platform's uninstall
  local,             // the store or the host's settings failed
  methodNotAllowed,  // a preflight for a method the route does not take
};

constexpr std::string_view kPublishServiceNotFound = "publish service not found";

// The text matters for the validation kind alone; other kinds map to a fixed status, so callers
// may pass an empty text for them.
int unsafeAPIErrorStatus(unsafeAPIErrorKind kind, std::string_view text) {
  switch (kind) {
    case unsafeAPIErrorKind::loginRequired:
      return 401;
    case unsafeAPIErrorKind::refused:
      return 403;
    case unsafeAPIErrorKind::request:
      return 400;
    case unsafeAPIErrorKind::validation:
      // The wording of a validation message decides its status: one containing "not found" gives
      // 404, while "title is required" gives 400. Rewording such a message can therefore change
      // the reply code.
      return text.find("not found") != std::string_view::npos ? 404 : 400;
    case unsafeAPIErrorKind::notFound:
      return 404;
    case unsafeAPIErrorKind::install:
      return 502;
    case unsafeAPIErrorKind::methodNotAllowed:
      return 405;
    // Leaves the switch and ends in the 500 below.
    case unsafeAPIErrorKind::local:
      break;
  }
  return 500;
}

// {"error": text} with the kind's status.
qx::awaitable<void> writeUnsafeAPIError(ResponseWriter& w, unsafeAPIErrorKind kind, std::string_view text) {
  co_await writeError(w, unsafeAPIErrorStatus(kind, text), text);
}

// The statuses of the successful replies.
constexpr int kUnsafeAPIOK = 200;
constexpr int kUnsafeAPICreated = 201;
constexpr int kUnsafeAPINoContent = 204;

std::string upperTrimmed(std::string_view s) {
  std::string out = trimmed(s);
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char above 127 can have.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// The checks in front of every non-preflight request: a signed-in user (the front door sets
// the header) and an allowed provider origin. Writes the refusal and returns false, or writes
// the CORS headers and returns true.
qx::awaitable<bool> admitProviderRequest(Request& req, ResponseWriter& w) {
  // The login test comes first, so a request without a user never causes the origin look-up. Both
  // refusals are written before any CORS header is set here.
  if (qx::is_blank(req.headers.get("X-QX-USER-ID"))) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::loginRequired, "login is required");
    co_return false;
  }
  if (auto refusal = co_await requireUnsafeAPIProviderOrigin(req)) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::refused, *refusal);
    co_return false;
  }
  // Set before the route's handler runs, since that handler writes the reply. Later error replies
  // then carry the headers as well, which lets the provider page read them.
  writeWebshellProviderCORSHeaders(w, req);
  co_return true;
}

// The first two rows of both preflight tables; true when it answered.
qx::awaitable<bool> refusePreflightWithoutOrigin(Request& req, ResponseWriter& w) {
  // A malformed Origin gives 403, while an absent Origin or a blank Access-Control-Request-Method
  // gives 400. A true result means the reply is already written and the caller must stop; false
  // leaves the method check to the caller.
  requestSource origin = parseRequestOrigin(req);
  if (origin.error) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::refused, origin.error->what());
    co_return true;
  }
  if (!origin.present) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::request, "origin is required");
    co_return true;
  }
  if (upperTrimmed(req.headers.get("Access-Control-Request-Method")).empty()) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::request, "access-control-request-method is required");
    co_return true;
  }
  co_return false;
}

qx::Json serviceItemJSON(const unsafePublishServiceItem& item) {
  qx::Json j = qx::Json::object();
  j["id"] = item.ID;
  j["instance_name"] = item.InstanceName;
  // The upstream passes through the masking function here, so list and create replies both show
  // the masked form and not the stored text.
  j["upstream"] = maskedHTTPPublishUpstream(item.Upstream);
  j["package_id"] = item.PackageID;
  j["app_url"] = item.AppURL;
  j["title"] = item.Title;
  j["skip_auth"] = item.SkipAuth;
  return j;
}

// Two instance names that name the same instance ("dev" and "dev@<own deploy id>").
bool sameInstance(std::string_view a, std::string_view b) {
  // Brings a name to the form "name@deploy id", filling in this host's id when none is given. If
  // the own id is "d1", then "dev" and "dev@d1" both become "dev@d1" and count as equal, while
  // "dev@d2" stays different.
  auto canonical = [](std::string_view text) {
    std::string t = trimmed(text);
    try {
      instanceSelector sel = parseInstanceSelector(t);
      std::string owner = sel.DeployID.empty() ? trimmed(currentDeployID()) : sel.DeployID;
      return sel.Name + "@" + owner;
    } catch (const std::exception&) {
      // A name that cannot be parsed is compared by its trimmed text, so two such names are equal
      // only when they are spelled alike.
      return t;
    }
  };
  return canonical(a) == canonical(b);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The keys are paths with the "/unsafe_api" prefix removed, and a path missing here is not
// forwarded.
const std::map<std::string, unsafeAPIRoute, std::less<>>& unsafeAPIRoutes() {
  static const std::map<std::string, unsafeAPIRoute, std::less<>> routes{
      {"/webshell/providers", newUnsafeAPIRoute("/api/webshell/providers", {"GET"})},
      {"/webshell/vostrel/provider-status", newUnsafeAPIRoute("/api/webshell/vostrel/provider-status", {"GET"})},
      {"/publish/status", newUnsafeAPIRoute("/api/publish/status", {"GET"})},
  };
  return routes;
}

unsafeAPIRoute newUnsafeAPIRoute(std::string targetPath, std::initializer_list<std::string_view> methods) {
  unsafeAPIRoute route;
  route.targetPath = std::move(targetPath);
  // Stored in upper case, which is the form that the route lookup and the preflight compare
  // against.
  for (auto m : methods) route.methods.insert(upperTrimmed(m));
  return route;
}

// Returns a copy of the matching row, or nothing when the path is outside the prefix, has no row,
// or is asked for with a method the row does not list. The caller answers all of these with the
// same not-found reply.
std::optional<unsafeAPIRoute> resolveUnsafeAPIRoute(const Request& req) {
  std::string path = trimmed(req.path);
  std::string key;
  if (path == kPrefix) {
    // The bare prefix is looked up as "/", which has no row in the table, so it ends as not found.
    key = "/";
  } else if (path.starts_with(std::string(kPrefix) + "/")) {
    key = path.substr(kPrefix.size());
  } else {
    return std::nullopt;
  }
  const auto& routes = unsafeAPIRoutes();
  auto it = routes.find(key);
  if (it == routes.end()) return std::nullopt;
  // OPTIONS passes for every known path so that the preflight handler can judge the requested
  // method. The request's own method is compared as it stands, without changing its case.
  if (req.method != "OPTIONS" && !it->second.methods.contains(req.method)) return std::nullopt;
  return it->second;
}

// Returns the refusal text, or nothing when the origin may go on. The error is tested before
// presence and permission, so a malformed Origin is reported with its own message.
qx::awaitable<std::optional<std::string>> requireUnsafeAPIProviderOrigin(const Request& req) {
  originDecision decision = co_await webshellProviderOriginAllowed(req);
  if (decision.error) co_return std::string(decision.error->what());
  if (!decision.present) co_return std::string("origin is required");
  if (!decision.allowed) co_return std::string("webshell provider origin is not allowed");
  co_return std::nullopt;
}

// Splits the traffic in two: publish-services paths go to their own dispatcher, and the rest must
// match a row of the forwarding table. A forwarded request is admitted here first and then passes
// through the API object's ServeHTTP like any other call.
qx::awaitable<void> unsafeAPIHandler::ServeHTTP(Request& req, ResponseWriter& w) {
  // The origin checks here and in the API object's gate, and the forwarded route, share one
  // listing of the provider catalogue.
  webshellProviderCatalogScope catalogOnce(&req.headers);
  // Tested before the table lookup because these paths have no row there. It is a plain prefix
  // test, so a longer name such as "/unsafe_api/publish/servicesx" also enters the dispatcher,
  // which finds no exact match and does not serve it.
  if (req.path.starts_with(kServicesPath)) {
    co_await handlePublishServices(req, w);
    co_return;
  }
  auto route = resolveUnsafeAPIRoute(req);
  if (!route) {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  // Browsers send a preflight without credentials, so it has to be answered before the login
  // check, which would refuse it.
  if (req.method == "OPTIONS") {
    co_await handleCORSPreflight(req, w, *route);
    co_return;
  }
  bool admitted = co_await admitProviderRequest(req, w);
  if (!admitted) co_return;
  // Works on a copy, so the original request keeps its path. The path fields have to change
  // together: path gets the target, the old raw path is cleared, and target is rebuilt with the
  // query. "/unsafe_api/publish/status?x=1" thus becomes "/api/publish/status?x=1".
  Request forwarded = req;
  forwarded.path = route->targetPath;
  forwarded.raw_path.clear();
  forwarded.target = route->targetPath + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  // The copy has a header object of its own, so this scope ties it to the original headers, under
  // which the listing was opened. It must stay alive until the forwarded call has finished.
  webshellProviderCatalogScope sameListing(&forwarded.headers, &req.headers);
  co_await api->ServeHTTP(forwarded, w);
}

qx::awaitable<void> unsafeAPIHandler::handleCORSPreflight(Request& req, ResponseWriter& w,
                                                          const unsafeAPIRoute& route) {
  // Named before the test: g++ 12 mis-compiles a co_await inside an if condition here.
  bool answered = co_await refusePreflightWithoutOrigin(req, w);
  if (answered) co_return;
  // A listed method gets the CORS headers and an empty 204. Any other method gets the 405 below
  // without those headers, so the browser does not send the real request.
  if (route.methods.contains(upperTrimmed(req.headers.get("Access-Control-Request-Method")))) {
    writeWebshellProviderCORSHeaders(w, req);
    w.write_header(kUnsafeAPINoContent);
    co_return;
  }
  w.write_header(unsafeAPIErrorStatus(unsafeAPIErrorKind::methodNotAllowed, {}));
}

// Dispatches by exact path for list and create, and by the path below it for delete. Every request
// except a preflight passes admitProviderRequest first, so the three handlers can rely on a
// signed-in user and an accepted origin.
qx::awaitable<void> unsafeAPIHandler::handlePublishServices(Request& req, ResponseWriter& w) {
  if (req.method == "OPTIONS") {
    co_await handlePublishServicesCORSPreflight(req, w);
    co_return;
  }
  bool admitted = co_await admitProviderRequest(req, w);
  if (!admitted) co_return;
  std::string itemPrefix = std::string(kServicesPath) + "/";
  if (req.path == kServicesPath && req.method == "GET") {
    co_await handleUnsafePublishServiceList(*api, req, w);
  } else if (req.path == kServicesPath && req.method == "POST") {
    co_await handleUnsafePublishServiceCreate(*api, req, w);
  } else if (req.path.starts_with(itemPrefix) && req.method == "DELETE") {
    // Takes the rest of the path as the id and strips the slashes around it:
    // "/unsafe_api/publish/services/abc/" gives "abc". An empty id or one with an inner slash
    // still goes on, and the delete handler refuses it with 400.
    std::string_view id = std::string_view(req.path).substr(itemPrefix.size());
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    // Passed as a string of its own, because id is a view into the request's path.
    co_await handleUnsafePublishServiceDelete(*api, req, w, std::string(id));
  } else {
    co_await qx::http::not_found(req, w);
  }
}

qx::awaitable<void> unsafeAPIHandler::handlePublishServicesCORSPreflight(Request& req, ResponseWriter& w) {
  // Named before the test: g++ 12 mis-compiles a co_await inside an if condition here.
  bool answered = co_await refusePreflightWithoutOrigin(req, w);
  if (answered) co_return;
  std::string method = upperTrimmed(req.headers.get("Access-Control-Request-Method"));
  std::string itemPrefix = std::string(kServicesPath) + "/";
  // GET and POST are granted on the collection path alone, DELETE only below it, matching what the
  // dispatcher serves.
  if ((method == "GET" || method == "POST") && req.path == kServicesPath) {
    writeWebshellProviderCORSHeaders(w, req);
    w.write_header(kUnsafeAPINoContent);
    co_return;
  }
  if (method == "DELETE" && req.path.starts_with(itemPrefix)) {
    writeWebshellProviderCORSHeaders(w, req);
    // Browsers accept GET and POST without their being listed, but DELETE has to be named in this
    // header or the real request is blocked. It is set after the shared headers so that this value
    // stands.
    w.header().set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.write_header(kUnsafeAPINoContent);
    co_return;
  }
  w.write_header(unsafeAPIErrorStatus(unsafeAPIErrorKind::methodNotAllowed, {}));
}

// Reduces a URL to its origin with a final slash: path, query and fragment are dropped, so host
// notes.example with path "/a?b=1" keeps scheme and host alone. Text that does not parse, a scheme
// other than https or an empty host gives "", which validation later treats as a missing app_url.
std::string normalizeUnsafePublishAppURL(std::string_view text) {
  std::string t = trimmed(text);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return "";
  // The view points into t, so t must stay alive and unchanged until the result is built.
  boost::urls::url_view url = *parsed;
  if (url.scheme() != "https" || url.encoded_host().empty()) return "";
  // Scheme and authority (user information, host, port) as written, then "/".
  return "https://" + std::string(url.encoded_authority()) + "/";
}

std::string appURLHostLabel(std::string_view text) {
  std::string host;
  try {
    host = trimmed(qx::http::parse_url(trimmed(text)).hostname());
  } catch (const std::exception&) {
    return "";
  }
  // Takes the text before the first dot, so "notes.box.example" gives "notes"; a host without a
  // dot is taken whole. A label that is not a valid publish subdomain gives "", the same result as
  // an unreadable URL.
  std::string label = host.substr(0, host.find('.'));
  return validPublishSubdomain(label) ? label : "";
}

// An empty or missing value counts as false. Anything outside the two word lists throws, which the
// create handler reports as an unreadable request with status 400.
bool parseBoolFormValue(std::string_view text) {
  std::string v = qx::to_lower_ascii(qx::trim_space(text));
  if (v == "1" || v == "t" || v == "true" || v == "on" || v == "yes") return true;
  if (v.empty() || v == "0" || v == "f" || v == "false" || v == "off" || v == "no") return false;
  throw qx::Error("skip_auth must be a boolean");
}

// Reads and normalizes the fields but leaves most of the judging to
// validateUnsafePublishServiceRequest. The exception is skip_auth, whose parser throws here;
// errors from reading the form also reach the caller as exceptions.
qx::awaitable<unsafePublishServiceRequest> readUnsafePublishServiceRequest(Request& req) {
  qx::http::MultipartForm form = co_await readUploadForm(req);
  auto value = [&](std::string_view key) { return uploadFormValue(req, form, key); };
  unsafePublishServiceRequest out;
  out.InstanceName = trimmed(value("instance_name"));
  out.Upstream = trimmed(value("upstream"));
  out.PackageID = trimmed(value("package_id"));
  out.AppURL = normalizeUnsafePublishAppURL(value("app_url"));
  out.Title = trimmed(value("title"));
  out.SkipAuth = parseBoolFormValue(value("skip_auth"));
  // Without an uploaded icon this stays empty, and the install step then uses the default image.
  out.IconPNG = formIconPNG(form).value_or(std::string());
  co_return out;
}

// Returns the text of the first failed check, or nothing when the form is acceptable. The instance
// and upstream are checked first, by the same function the ordinary publish create uses.
qx::awaitable<std::optional<std::string>> validateUnsafePublishServiceRequest(apiProxy& api, qx::Context ctx,
                                                                               const qx::http::Headers& headers,
                                                                               const unsafePublishServiceRequest& form) {
  if (auto err = co_await validateCreateHTTPPublishRequest(api, ctx, headers, form.InstanceName, form.Upstream))
    co_return err;
  if (!validPublishPackageID(form.PackageID)) co_return std::string("invalid package id");
  if (form.Title.empty()) co_return std::string("title is required");
  // A URL that was given but could not be normalized is empty by now, so it is reported here as
  // well; "invalid app_url" below is for a host whose first label is unusable.
  if (form.AppURL.empty()) co_return std::string("app_url is required");
  if (appURLHostLabel(form.AppURL).empty()) co_return std::string("invalid app_url");
  co_return std::nullopt;
}

unsafePublishServiceItem buildUnsafePublishServiceItem(bool, std::string_view domain,
                                                       const httpPublishRecord& record) {
  unsafePublishServiceItem item;
  item.ID = record.ID;
  item.InstanceName = record.InstanceName;
  item.Upstream = record.Upstream;
  item.PackageID = record.PackageID;
  item.Title = record.Title;
  item.SkipAuth = record.SkipAuth;
  std::string d = trimmed(domain);
  // Without a domain the address stays empty instead of becoming a URL with no host.
  item.AppURL = d.empty() ? "" : "https://" + d + "/";
  return item;
}

// Joins the stored publish records with what is known of their applications, by package id. A
// false result from the shared listing step means it has already answered, so nothing more may be
// written.
qx::awaitable<void> handleUnsafePublishServiceList(apiProxy& api, Request& req, ResponseWriter& w) {
  std::vector<httpPublishRecord> records;
  std::map<std::string, publishedAppMetadata> apps;
  bool listed = co_await listPublishRecordsOrAnswer(api, req, w, records, apps);
  if (!listed) co_return;
  qx::Json services = qx::Json::array();
  for (const auto& r : records) {
    std::string id = trimmed(r.PackageID);
    // A record without a package id has no generated shell package and is left out of this list.
    if (id.empty()) continue;
    auto it = apps.find(id);
    bool installed = it != apps.end() && it->second.Installed;
    // A service with no entry in apps is still listed, with an empty app_url.
    std::string domain = it != apps.end() ? it->second.Domain : std::string();
    services.push_back(serviceItemJSON(buildUnsafePublishServiceItem(installed, domain, r)));
  }
  qx::Json out = qx::Json::object();
  out["services"] = std::move(services);
  co_await writeJSONStatus(w, kUnsafeAPIOK, out);
}

// Builds the shell package, writes it to a file and has the platform install it from a URL. The
// order matters: the URL is formed from the file name, which exists only after the package is
// written. Failures up to and including the installation are thrown, and the create handler turns
// them into a 502.
qx::awaitable<void> installUnsafePublishServiceHUX(apiProxy& api, std::string_view upstreamURL,
                                                   std::string_view iconPNG, const httpPublishRecord& record) {
  auto installer = publishInstallerOf(api);
  // The default image is used for the package and the APK trigger only; the stored record keeps an
  // empty icon, so the default is not saved as if it had been uploaded.
  std::string icon = iconPNG.empty() ? std::string(defaultAutogenIconPNG()) : std::string(iconPNG);
  buildPublishedHTTPShellManifestRequest m{record.PackageID, record.Subdomain, record.Title, record.SkipAuth,
                                           std::string(upstreamURL)};
  // Declared outside the closure because the blocking step fills it; the closures here hold
  // references to locals, so each has to be awaited before this function goes on.
  std::string fileName;
  auto buildPackage = [&] {
    std::string zip = buildPublishedHTTPShellHUX(buildPublishedHTTPShellManifest(m),
                                                 buildPublishedHTTPShellPackageFile(m), icon);
    fileName = writeAutogenHUXFile(zip).first;
  };
  co_await qx::blocking(buildPackage);
  std::string packageURL = buildPublishedHTTPShellHUXURL(fileName);
  if (packageURL.empty()) throw qx::Error("publish host base url is unavailable");
  // A context of its own: a client that goes away does not stop the installation.
  qx::Context platformCtx = qx::Context::background().with_timeout(kPlatformCallBudget);
  auto install = [&] {
    platformCallContext call = newPublishAdminMetadataContext(platformCtx);
    installer->InstallHUXByURL(call, packageURL, record.PackageID, record.Subdomain, record.Title);
  };
  co_await qx::blocking(install);
  auto trigger = publishAPKTriggerOf(api);
  auto apk = [&] { trigger->trigger(record.PackageID, record.Title, icon); };
  // The package is already installed at this point, so a failed APK trigger is dropped and does
  // not fail the create.
  try {
    co_await qx::blocking(apk);
  } catch (const std::exception&) {
  }
}

// Creates a service or replaces the one stored under the same package id. The steps run in a fixed
// order: read, validate, lock the package id, check who holds it, install, then save. The record
// is saved only after the installation succeeded, so a failed one leaves the stored record as it
// was.
qx::awaitable<void> handleUnsafePublishServiceCreate(apiProxy& api, Request& req, ResponseWriter& w) {
  unsafePublishServiceRequest form;
  std::optional<std::string> bad;
  try {
    form = co_await readUnsafePublishServiceRequest(req);
  } catch (const std::exception& e) {
    // The language does not allow co_await inside a catch handler, so the text is carried out and
    // the reply is written after it.
    bad = qx::error_text(e);
  }
  if (bad) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::request, *bad);
    co_return;
  }
  if (auto invalid = co_await validateUnsafePublishServiceRequest(api, req.ctx, req.headers, form)) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::validation, *invalid);
    co_return;
  }
  auto store = publishStoreOf(api);
  // From the look-up to the save, one create per package id at a time: a second create of the
  // same id finds the record of the first and replaces it, as it would one after the other.
  httpPublishStore::packageLock held = co_await store->lockPackageID(form.PackageID);
  std::optional<httpPublishRecord> existing;
  // The step's error comes back as text and an empty result means success; the closure fills
  // existing, which stays empty when no record holds this package id.
  if (auto err = co_await attemptPublishStep([&] { existing = store->loadByPackageID(form.PackageID); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  // The package is installed as the platform administrator, so a page must not be able to
  // name any application it likes: only a package that no application holds yet, or the one
  // this instance's published service already holds.
  if (existing && !sameInstance(existing->InstanceName, form.InstanceName)) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::refused, "package id is held by the published service of another instance");
    co_return;
  }
  if (!existing) {
    auto checker = publishAppCheckerOf(api);
    // The checker takes publish records, so a temporary one carrying just the package id is enough
    // to ask about it. This record is never saved.
    httpPublishRecord probe;
    probe.PackageID = form.PackageID;
    std::map<std::string, publishedAppMetadata> apps;
    qx::Context ctx = req.ctx;
    qx::http::Headers headers = req.headers;
    if (auto err = co_await attemptPublishStep([&] { apps = checker->check(ctx, headers, {probe}); })) {
      co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
      co_return;
    }
    // An id that is missing from the answer, or present but not installed, is free to use.
    if (auto it = apps.find(form.PackageID); it != apps.end() && it->second.Installed) {
      co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::refused, "package id names an installed application that is not a published service");
      co_return;
    }
  }
  httpPublishRecord record;
  // A replacement keeps the stored id and token, so the service's id and the upstream URL built
  // from the token do not change. A new record gets fresh random values for both. The fields below
  // are then overwritten from the form in either case.
  if (existing) {
    record = *existing;
  } else {
    record.ID = newRandomUUID();
    record.Token = newRandomUUID();
    record.PackageID = form.PackageID;
  }
  record.InstanceName = form.InstanceName;
  record.Upstream = form.Upstream;
  record.PackageID = form.PackageID;
  record.Title = form.Title;
  // Cannot be empty here, since validation has already refused a form whose app_url yields no
  // label.
  record.Subdomain = appURLHostLabel(form.AppURL);
  record.IconPNGBase64 = form.IconPNG.empty() ? std::string() : encodeBase64(form.IconPNG);
  record.SkipAuth = form.SkipAuth;
  // Built from the record's token and not from the form's upstream: the package points at this
  // host, and the real upstream stays in the record. It needs the token, so it comes after the
  // branch above.
  std::string upstreamURL = buildPublishedHTTPUpstreamURL(record.Token);
  if (upstreamURL.empty()) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, "publish host base url is unavailable");
    co_return;
  }
  // Carries the failure out of the catch handler, as above, so that the reply can be awaited.
  std::optional<std::string> installFailure;
  try {
    co_await installUnsafePublishServiceHUX(api, upstreamURL, form.IconPNG, record);
  } catch (const std::exception& e) {
    installFailure = qx::error_text(e);
  }
  if (installFailure) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::install, *installFailure);
    co_return;
  }
  // Stamped after the installation and before the save, so the stored time belongs to an
  // installation that succeeded.
  record.InstalledAt = qx::format_rfc3339(std::chrono::system_clock::now());
  if (auto err = co_await attemptPublishStep([&] { store->save(record); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  // Gives the package id free before the reply is written, so a slow client does not hold up the
  // next create or delete of the same package.
  held = {};
  unsafePublishServiceItem item = buildUnsafePublishServiceItem(true, "", record);
  // The domain passed above is empty, so the address comes from the normalized form value without
  // asking the platform again.
  item.AppURL = form.AppURL;
  co_await writeJSONStatus(w, kUnsafeAPICreated, serviceItemJSON(item));
}

// Uninstalls the package first and removes the record afterwards. If the uninstall fails, the
// record is still there and the delete can be repeated.
qx::awaitable<void> handleUnsafePublishServiceDelete(apiProxy& api, Request&, ResponseWriter& w,
                                                     std::string id) {
  id = trimmed(id);
  if (id.empty() || id.find('/') != std::string::npos) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::request, kPublishIDRequired);
    co_return;
  }
  auto store = publishStoreOf(api);
  std::optional<httpPublishRecord> record;
  if (auto err = co_await attemptPublishStep([&] { record = store->loadByID(id); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  // A record without a package id counts as missing, in keeping with the list, which does not show
  // such records.
  if (!record || qx::is_blank(record->PackageID)) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::notFound, kPublishServiceNotFound);
    co_return;
  }
  // Not in the middle of a create of the same package: that create's save would bring the record
  // back for a package uninstalled here. Read again once the package is ours.
  httpPublishStore::packageLock held = co_await store->lockPackageID(record->PackageID);
  if (auto err = co_await attemptPublishStep([&] { record = store->loadByID(id); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  // The record may have gone while this request waited for the lock, for example through another
  // delete, so the check is repeated on the fresh copy.
  if (!record || qx::is_blank(record->PackageID)) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::notFound, kPublishServiceNotFound);
    co_return;
  }
  auto installer = publishInstallerOf(api);
  // Detached from the request, as in the installation, so a client that disconnects does not cut
  // the uninstall short.
  qx::Context platformCtx = qx::Context::background().with_timeout(kPlatformCallBudget);
  platformCallContext call;
  // Kept apart from the uninstall so the two failures get different statuses: 500 when the
  // administrator call context cannot be made, 502 when the platform refuses the uninstall.
  if (auto err = co_await attemptPublishStep([&] { call = newPublishAdminMetadataContext(platformCtx); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  std::string pkg = trimmed(record->PackageID);
  if (auto err = co_await attemptPublishStep([&] { installer->UninstallHUX(call, pkg); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::install, *err);
    co_return;
  }
  if (auto err = co_await attemptPublishStep([&] { store->remove(id); })) {
    co_await writeUnsafeAPIError(w, unsafeAPIErrorKind::local, *err);
    co_return;
  }
  qx::Json out = qx::Json::object();
  out["ok"] = true;
  co_await writeJSONStatus(w, kUnsafeAPIOK, out);
}

}  // namespace qx::admin
