/*
 * Builds the catalogue of web-shell providers by walking a package/resource directory tree,
 * reading each descriptor and joining it with titles and domains from the application catalogue.
 * listWebshellProviderCatalog runs a replaceable lister and, while a webshellProviderCatalogScope
 * covers the request's headers, remembers its outcome; findWebshellProvider and the warm-up go
 * through it. The embedded-page half works out which instance a request means, taking a missing
 * owner from the application whose domain matches the Referer. The replaceable steps and the memo
 * map are process-wide, each under its own mutex, and neither mutex is held across a co_await.
 */
#include "providers/webshell_providers.h"

#include "core/deploy_id.h"
#include "api/request_origin.h"
#include "common/atomic_file.h"
#include "instances/owner_apps.h"
#include "common/patterns.h"
#include "core/selectors.h"
#include "common/limits.h"

#include <nlohmann/json.hpp>
#include <qx/http_client.hpp>
#include <qx/log.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>
#include <qx/text.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <memory>
#include <mutex>

namespace qx::admin {
namespace {

qx::awaitable<std::map<std::string, appCatalogMetadata>> defaultAppCatalog(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids) {
  co_return co_await queryAppCatalogFromPkgManager(std::move(ctx), headers, std::move(ids));
}

qx::awaitable<std::vector<webshellProviderCatalogItem>> defaultCatalog(qx::Context ctx,
                                                                       const qx::http::Headers* headers) {
  co_return co_await listWebshellProviderCatalogAt(std::string(webshellProviderResourceRoot), std::move(ctx),
                                                   headers);
}

// Goes through queryAppCatalogWithHeader, so a replaced catalogue query also feeds the domain
// lookup unless that lookup is itself replaced.
qx::awaitable<std::map<std::string, std::string>> domainsFromAppCatalog(qx::Context ctx,
                                                                        const qx::http::Headers* headers,
                                                                        std::vector<std::string> ids) {
  auto apps = co_await queryAppCatalogWithHeader(std::move(ctx), headers, std::move(ids));
  std::map<std::string, std::string> out;
  for (auto& [id, meta] : apps) out.emplace(id, std::move(meta.Domain));
  co_return out;
}

// The replaceable steps are set before serving; the lock only keeps a late
// replacement (tests) from tearing a running copy.
std::mutex seamsMu;
webshellProviderCatalogLister currentLister = defaultCatalog;
appDomainsQuery currentAppDomains = domainsFromAppCatalog;
appCatalogQuery currentAppCatalog = defaultAppCatalog;

// Returns a copy, so the lock is released before the lister runs; a replacement made meanwhile
// affects later calls only.
webshellProviderCatalogLister catalogLister() {
  std::lock_guard lock(seamsMu);
  return currentLister;
}

appDomainsQuery appDomains() {
  std::lock_guard lock(seamsMu);
  return currentAppDomains;
}

// One request's listing, kept while its scope lives.
struct catalogMemo {
  // Until this is true, items and failure mean nothing and a caller does the listing itself.
  bool done = false;
  std::vector<webshellProviderCatalogItem> items;
  std::optional<qx::Error> failure;
};
// Guards the map. A memo handed out by memoFor lives on through its shared_ptr even after its map
// entry is erased.
std::mutex memoMu;
// Never destroyed: a request still running on an I/O thread at exit ends its scope after
// static destruction.
auto& memos = *new std::map<const qx::http::Headers*, std::shared_ptr<catalogMemo>>;

// The key is the address of the headers object, not its content, so that object must stay in place
// while its scope lives. Null headers have no memo, and their listings run afresh.
std::shared_ptr<catalogMemo> memoFor(const qx::http::Headers* headers) {
  if (!headers) return nullptr;
  std::lock_guard lock(memoMu);
  auto it = memos.find(headers);
  return it == memos.end() ? nullptr : it->second;
}

// A directory's entries in name order: (name, is a directory). Throws the
// listing's error; a missing directory gives nullopt.
std::optional<std::vector<std::pair<std::string, bool>>> listDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw qx::Error("open " + path + ": " + ec.message());
  }
  std::vector<std::pair<std::string, bool>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec: an entry that cannot be inspected counts as not a directory instead of
    // ending the whole listing.
    std::error_code sec;
    // Symbolic links are followed, as the platform may link a resource in.
    bool dir = fs::is_directory(it->path(), sec);
    out.emplace_back(it->path().filename().string(), dir);
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends just as it does
  // after a full read; only ec tells the two apart.
  if (ec) throw qx::Error("readdir " + path + ": " + ec.message());
  // The file system gives entries in no set order; sorting makes the walk, and so its log lines,
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

bool validateWebshellProviderResourceName(std::string_view name) {
  return RE2::FullMatch(std::string(qx::trim_space(name)), validWebshellProviderResourceName);
}

struct foundResource {
  std::string packageID;
  std::string resourceID;
  webshellProviderManifest manifest;
};

// The walk of the tree: every resource with a good descriptor. What cannot be
// used is logged and skipped, so one bad package never hides the others.
std::vector<foundResource> scanWebshellProviderTree(const std::string& root,
                                                    const std::vector<std::pair<std::string, bool>>& packages) {
  std::vector<foundResource> out;
  for (const auto& [pkgName, pkgIsDir] : packages) {
    if (!pkgIsDir || pkgName.starts_with(".")) continue;
    // The identifier is trimmed, but the paths below use the name as it is on disk; a trimmed path
    // would miss a directory whose name has outer spaces.
    std::string packageID(qx::trim_space(pkgName));
    std::optional<std::vector<std::pair<std::string, bool>>> resources;
    try {
      resources = listDirectory(root + "/" + pkgName);
    } catch (const std::exception& e) {
      qx::logf("webshell provider package %s skipped: %s", packageID.c_str(), qx::error_text(e).c_str());
      continue;
    }
    // The package directory was gone by the time it was opened, which is passed over without a log
    // line.
    if (!resources) continue;
    for (const auto& [resName, resIsDir] : *resources) {
      if (!resIsDir || resName.starts_with(".")) continue;
      std::string resourceID(qx::trim_space(resName));
      std::string dir = root + "/" + pkgName + "/" + resName;
      std::optional<webshellProviderManifest> manifest;
      try {
        manifest = loadWebshellProviderManifest(dir);
      } catch (const std::exception& e) {
        qx::logf("webshell provider %s/%s skipped: %s", packageID.c_str(), resourceID.c_str(),
                 qx::error_text(e).c_str());
        continue;
      }
      // A directory without a descriptor is simply not a provider, so it is not logged.
      if (!manifest) continue;
      // Checked after the descriptor is loaded, so a badly named directory is reported only when
      // it holds a provider.
      if (!validateWebshellProviderResourceName(packageID) || !validateWebshellProviderResourceName(resourceID)) {
        qx::logf("webshell provider %s/%s skipped: invalid webshell provider resource name", packageID.c_str(),
                 resourceID.c_str());
        continue;
      }
      out.push_back(foundResource{packageID, resourceID, std::move(*manifest)});
    }
  }
  return out;
}

// The application whose domain is the source's host.
qx::awaitable<std::string> resolveRequestSourceDeployID(qx::Context ctx,
                                                        const qx::http::Headers* headers,
                                                        const std::optional<qx::http::Url>& source) {
  if (!source) throw qx::Error("request source is unavailable");
  std::string host(qx::trim_space(source->hostname()));
  // An empty host must stop here: applications without a usable domain normalise to an empty
  // string and would otherwise match it.
  if (host.empty()) throw qx::Error("request source host is unavailable");
  auto query = appDomains();
  // No ids are passed, because the application is what this search has to find.
  auto domains = co_await query(ctx, headers, {});
  for (const auto& [appID, domain] : domains) {
    // Case and port do not count: a stored "App.example.com:8443" matches the source host
    // "app.example.com". If two applications share a domain, the one with the lower id wins, as
    // the map is ordered.
    if (qx::iequals(normalizeApplicationDomainHost(domain), host))
      co_return std::string(qx::trim_space(appID));
  }
  throw qx::Error("request source deploy id is unavailable");
}

qx::awaitable<std::string> resolveRequestRefererDeployID(qx::Context ctx, qx::http::Request& req) {
  requestSource referer = parseRequestReferer(req);
  if (referer.error) throw *referer.error;
  // resolveEmbeddedSSHPageDeployID looks for this very text to tell a missing Referer from a bad
  // one, so the two must change together.
  if (!referer.present) throw qx::Error("referer is required");
  try {
    co_return co_await resolveRequestSourceDeployID(ctx, &req.headers, referer.url);
  } catch (const std::exception&) {
  }
  // Every lookup failure, from a failed query to an unknown host, ends in this one error.
  throw qx::Error("invalid deploy id");
}

// Falls back to this application's own deploy id only when the request has no Referer. A Referer
// that is present but malformed or unknown still fails, so it is never replaced by the fallback.
qx::awaitable<std::string> resolveEmbeddedSSHPageDeployID(qx::Context ctx, qx::http::Request& req) {
  std::optional<qx::Error> failure;
  try {
    co_return co_await resolveRequestRefererDeployID(ctx, req);
  } catch (const qx::Error& e) {
    failure = e;
  }
  if (qx::to_lower_ascii(failure->what()).find("referer is required") != std::string::npos) {
    std::string own = currentDeployID();
    if (!own.empty()) co_return own;
  }
  throw *failure;
}

qx::awaitable<std::string> readEmbeddedWebshellTargetRawName(qx::http::Request& req) {
  // A name in the query wins, and the body is then left unread.
  std::string name(qx::trim_space(req.query("name")));
  if (!name.empty()) co_return name;
  if (req.method == "OPTIONS") throw qx::Error("name is required");
  std::string body = co_await req.read_body(requestBodyLimit);
  // Reading consumes the body, so it is put back for whoever handles the request next.
  req.put_back_body(body);
  if (qx::trim_space(body).empty()) throw qx::Error("name is required");
  qx::Json value = qx::parse_json_strict(body);
  std::string raw;
  qx::JsonFields f;
  f.add("name", raw);
  // Other fields are ignored, so the name may be part of a larger body.
  f.decode(value, qx::Unknown::ignore);
  co_return std::string(qx::trim_space(raw));
}

}  // namespace

// The package id, resource id and root path are left out when empty, but entry_url is always
// written, so an empty one shows a provider that cannot be opened.
qx::Json webshellProviderCatalogItem::toJSON() const {
  qx::Json j = qx::Json::object();
  j["id"] = ID;
  j["kind"] = Kind;
  j["version"] = Version;
  if (!PackageID.empty()) j["package_id"] = PackageID;
  if (!ResourceID.empty()) j["resource_id"] = ResourceID;
  j["label"] = Label;
  if (!RootPath.empty()) j["root_path"] = RootPath;
  j["entry_url"] = EntryURL;
  j["supports_home"] = SupportsHome;
  j["builtin"] = Builtin;
  return j;
}

// An empty function restores the default lister; the two setters for the application queries treat
// one the same way.
void setWebshellProviderCatalogLister(webshellProviderCatalogLister lister) {
  std::lock_guard lock(seamsMu);
  currentLister = lister ? std::move(lister) : webshellProviderCatalogLister(defaultCatalog);
}

void setQueryAppCatalogWithHeader(appCatalogQuery query) {
  std::lock_guard lock(seamsMu);
  currentAppCatalog = query ? std::move(query) : appCatalogQuery(defaultAppCatalog);
}

qx::awaitable<std::map<std::string, appCatalogMetadata>> queryAppCatalogWithHeader(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids) {
  // Copied out under the lock and awaited after it: a coroutine may resume on another thread, and
  // a std::mutex must be unlocked by the thread that locked it.
  appCatalogQuery query;
  {
    std::lock_guard lock(seamsMu);
    query = currentAppCatalog;
  }
  co_return co_await query(std::move(ctx), headers, std::move(ids));
}

webshellProviderCatalogScope::webshellProviderCatalogScope(const qx::http::Headers* headers,
                                                           const qx::http::Headers* sharedWith)
    : headers_(headers) {
  if (!headers_) return;
  std::lock_guard lock(memoMu);
  // An outer scope already covers these headers. This one stays a non-owner, so its end does not
  // drop the outer scope's memo.
  if (memos.contains(headers_)) return;
  std::shared_ptr<catalogMemo> memo;
  // Both header objects then point to one memo, so a listing made under either serves the other.
  // Without a memo to share, a fresh one is made.
  if (sharedWith) {
    if (auto it = memos.find(sharedWith); it != memos.end()) memo = it->second;
  }
  memos.emplace(headers_, memo ? memo : std::make_shared<catalogMemo>());
  owner_ = true;
}

// Erases only this scope's own key; a shared memo stays reachable under the other headers.
webshellProviderCatalogScope::~webshellProviderCatalogScope() {
  if (!owner_) return;
  std::lock_guard lock(memoMu);
  memos.erase(headers_);
}

qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalog(
    qx::Context ctx, const qx::http::Headers* headers) {
  // Held as a shared_ptr across the co_await below, so the memo outlives a scope that ends in the
  // meantime.
  auto memo = memoFor(headers);
  if (memo && memo->done) {
    // Failures are remembered too: a listing that failed once is not tried again within the same
    // scope.
    if (memo->failure) throw *memo->failure;
    co_return memo->items;
  }
  auto lister = catalogLister();
  std::vector<webshellProviderCatalogItem> items;
  std::optional<qx::Error> failure;
  try {
    items = co_await lister(std::move(ctx), headers);
  } catch (const qx::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    // Turned into a qx::Error so that the first caller and later readers of the memo get the same
    // type and text.
    failure = qx::Error(qx::error_text(e));
  }
  if (memo) {
    memo->done = true;
    memo->items = items;
    memo->failure = failure;
  }
  if (failure) throw *failure;
  co_return items;
}

// Returns nullopt when no file content is returned. Bad JSON, a non-object and a wrongly typed
// field all become the same descriptor error, which makes the walk skip the resource.
std::optional<webshellProviderManifest> loadWebshellProviderManifest(const std::string& dir) {
  auto bytes = readWholeFile(dir + "/webshell-provider.json");
  if (!bytes) return std::nullopt;
  webshellProviderManifest out;
  try {
    nlohmann::json j = nlohmann::json::parse(*bytes);
    if (!j.is_object()) throw qx::Error("not an object");
    // An absent or null field keeps the manifest's default.
    if (auto it = j.find("support_home"); it != j.end() && !it->is_null()) out.SupportHome = it->get<bool>();
    if (auto it = j.find("root_path"); it != j.end() && !it->is_null()) out.RootPath = it->get<std::string>();
  } catch (const std::exception&) {
    throw qx::Error("invalid webshell provider descriptor");
  }
  out.RootPath = normalizeWebshellProviderRootPath(out.RootPath);
  return out;
}

// The result starts and ends with one slash, so it can follow a host directly: "ui/shell" becomes
// "/ui/shell/", while "", "/" and "//" become "/". Slashes inside the path are kept.
std::string normalizeWebshellProviderRootPath(std::string_view path) {
  std::string_view p = qx::trim_space(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  return "/" + std::string(p) + "/";
}

bool isDefaultWebshellProvider(std::string_view packageID, std::string_view resourceID) {
  return qx::trim_space(packageID) == kBuiltinWebshellPackageID &&
         qx::trim_space(resourceID) == kBuiltinWebshellResourceID;
}

// For the built-in package, the domain in this process's environment goes before the reported one.
// The test is on the package alone, so it covers every resource in it.
std::string resolveWebshellProviderDomain(std::string_view packageID, std::string_view reportedDomain) {
  if (qx::trim_space(packageID) == kBuiltinWebshellPackageID) {
    std::string own(qx::trim_space(qx::env("MORVITH_APP_DOMAIN")));
    if (!own.empty()) return own;
  }
  return std::string(qx::trim_space(reportedDomain));
}

// Tries the sources in order: the fixed built-in name, the catalogue title, the first package file
// that yields a display name, then the fallback. The unnamed parameter, which receives the domain,
// has no effect.
std::string resolveWebshellProviderLabel(std::string_view packageID, std::string_view fallback,
                                         std::string_view acceptLanguage, std::string_view,
                                         std::string_view title) {
  std::string pkg(qx::trim_space(packageID));
  if (pkg == kBuiltinWebshellPackageID) {
    static const packageFileConfig builtinWebshellProviderNames{"Built-in WebShell", {{"zh", "内置 WebShell"}}};
    return resolvePackageDisplayName(builtinWebshellProviderNames, acceptLanguage);
  }
  if (!qx::is_blank(title)) return std::string(qx::trim_space(title));
  for (const auto& path : ownerAppPackageFileCandidates(pkg)) {
    try {
      auto cfg = loadPackageFile(path);
      if (!cfg) continue;
      std::string name = resolvePackageDisplayName(cfg, acceptLanguage);
      // An unreadable or nameless package file only moves the search on to the next candidate.
      if (!name.empty()) return name;
    } catch (const std::exception&) {
    }
  }
  return std::string(qx::trim_space(fallback));
}

std::string buildWebshellProviderEntryURL(std::string_view domain, std::string_view rootPath,
                                          std::string_view prefix) {
  std::string host = normalizeApplicationDomainHost(domain);
  if (host.empty()) return "";
  std::string_view p = qx::trim_space(prefix);
  while (!p.empty() && (p.front() == '-' || p.front() == ' ')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '-' || p.back() == ' ')) p.remove_suffix(1);
  // Outer dashes and spaces are already stripped, so exactly one dash joins the parts, and a
  // prefix made only of dashes adds nothing.
  if (!p.empty()) host = std::string(p) + "-" + host;
  return "https://" + host + normalizeWebshellProviderRootPath(rootPath);
}

// Runs in four steps, each needing the one before: list the root, scan the packages, ask for the
// metadata of the packages found, then build the items. The disk work goes through qx::blocking.
qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalogAt(
    std::string root, qx::Context ctx, const qx::http::Headers* headers) {
  auto listRoot = [root] { return listDirectory(root); };
  auto packages = co_await qx::blocking(listRoot);
  // A missing root is an empty catalogue, not an error.
  if (!packages) co_return std::vector<webshellProviderCatalogItem>{};
  std::string acceptLanguage = headers ? std::string(qx::trim_space(headers->get("Accept-Language"))) : "";
  // Capturing by reference works because packages lives in this coroutine's frame, which stays
  // suspended until the walk is done.
  auto walk = [root, &packages] { return scanWebshellProviderTree(root, *packages); };
  auto found = co_await qx::blocking(walk);
  std::vector<std::string> wanted;
  // A package with several resources is named once for each of them.
  for (const auto& r : found) wanted.push_back(r.packageID);
  auto apps = co_await queryAppCatalogWithHeader(ctx, headers, std::move(wanted));
  // Labels may read package files.
  auto build = [&found, &apps, &acceptLanguage] {
    std::vector<webshellProviderCatalogItem> out;
    for (const auto& r : found) {
      appCatalogMetadata meta;
      // An application the catalogue does not know keeps empty metadata: it is still listed, with
      // a label from its package files or its id.
      if (auto it = apps.find(r.packageID); it != apps.end()) meta = it->second;
      webshellProviderCatalogItem item;
      item.ID = r.packageID + "/" + r.resourceID;
      item.PackageID = r.packageID;
      item.ResourceID = r.resourceID;
      item.Label = resolveWebshellProviderLabel(r.packageID, item.ID, acceptLanguage, meta.Domain, meta.Title);
      item.RootPath = r.manifest.RootPath;
      item.SupportsHome = r.manifest.SupportHome;
      item.Builtin = isDefaultWebshellProvider(r.packageID, r.resourceID);
      std::string domain = resolveWebshellProviderDomain(r.packageID, meta.Domain);
      // Without a domain the item stays in the catalogue with an empty EntryURL, which
      // webshellProviderOpenURLWithQuery passes on as an empty result.
      if (!domain.empty()) {
        item.EntryURL = buildWebshellProviderEntryURL(
            domain, item.RootPath, item.Builtin ? std::string_view("webshell") : std::string_view());
      }
      out.push_back(std::move(item));
    }
    // The scan followed the raw directory names; the final order goes by the trimmed ids.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.PackageID, a.ResourceID) < std::tie(b.PackageID, b.ResourceID);
    });
    return out;
  };
  auto items = co_await qx::blocking(build);
  co_return items;
}

qx::awaitable<std::optional<webshellProviderCatalogItem>> findWebshellProvider(
    qx::Context ctx, const qx::http::Headers* headers, std::string_view packageID,
    std::string_view resourceID) {
  std::string pkg(qx::trim_space(packageID));
  std::string res(qx::trim_space(resourceID));
  // A blank half can match nothing, so the listing is spared. Errors of the listing itself reach
  // the caller, unlike a provider that is merely absent.
  if (pkg.empty() || res.empty()) co_return std::nullopt;
  auto items = co_await listWebshellProviderCatalog(std::move(ctx), headers);
  for (auto& item : items) {
    if (qx::trim_space(item.PackageID) == pkg && qx::trim_space(item.ResourceID) == res)
      co_return std::move(item);
  }
  co_return std::nullopt;
}

std::string webshellProviderOpenURLWithQuery(
    std::string_view selector, const std::vector<std::pair<std::string, std::string>>& extra,
    const webshellProviderCatalogItem& item) {
  std::string entry(qx::trim_space(item.EntryURL));
  if (entry.empty()) return "";
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [k, v] : extra) values[k].push_back(v);
  // Assigned after the extras, so a "name" among them is replaced, not sent twice.
  values["name"] = {std::string(qx::trim_space(selector))};
  std::string query;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!query.empty()) query += "&";
      query += qx::http::query_escape(k) + "=" + qx::http::query_escape(v);
    }
  }
  return entry + (entry.find('?') != std::string::npos ? "&" : "?") + query;
}

// Changes only the Referer lookup; labels and entry URLs take their data from the catalogue query.
void setQueryAppDomainsWithHeader(appDomainsQuery query) {
  std::lock_guard lock(seamsMu);
  currentAppDomains = query ? std::move(query) : appDomainsQuery(domainsFromAppCatalog);
}

// Accepts a full URL, a host with a port or a bare host, and returns the host alone, or an empty
// string for what it cannot use. The scheme test comes first, because the slash test after it
// would refuse every URL.
std::string normalizeApplicationDomainHost(std::string_view domain) {
  std::string value(qx::trim_space(domain));
  if (value.empty()) return "";
  if (value.find("://") != std::string::npos) {
    try {
      return std::string(qx::trim_space(qx::http::parse_url(value).hostname()));
    } catch (const std::exception&) {
      return "";
    }
  }
  if (value.find('/') != std::string::npos) return "";
  try {
    auto [host, port] = qx::split_host_port(value);
    return std::string(qx::trim_space(host));
  } catch (const std::exception&) {
  }
  // Reached when the split fails, as for a bare host without a port. With no colon, find gives
  // npos and substr keeps the whole text.
  return std::string(qx::trim_space(value.substr(0, value.find(':'))));
}

qx::awaitable<std::string> resolveEmbeddedWebshellTargetName(qx::http::Request& req) {
  std::string raw = co_await readEmbeddedWebshellTargetRawName(req);
  instanceSelector sel = parseInstanceSelector(raw);
  std::string owner = sel.DeployID;
  // An owner written in the name wins, and the Referer is then not consulted. "demo@d1" stays as
  // it is, while "demo" sent from a page on d1's domain becomes "demo@d1".
  if (owner.empty()) owner = co_await resolveEmbeddedSSHPageDeployID(req.ctx, req);
  co_return owner.empty() ? sel.Name : sel.Name + "@" + owner;
}

// Requests the default provider's page once. Failures are logged and not passed on, so a caller
// cannot tell from the result whether it worked.
qx::awaitable<void> WarmDefaultWebshellProvider(qx::Context parent) {
  try {
    // The ten seconds cover the catalogue lookup and the request together.
    qx::Context ctx = parent.with_timeout(std::chrono::seconds(10));
    // Null headers mean no memo and no language preference for this lookup.
    auto item = co_await findWebshellProvider(ctx, nullptr, kBuiltinWebshellPackageID,
                                              kBuiltinWebshellResourceID);
    if (!item) throw qx::Error("default webshell provider is unavailable");
    std::string entry(qx::trim_space(item->EntryURL));
    if (entry.empty()) throw qx::Error("default webshell provider entry url is unavailable");
    qx::http::Client client;
    qx::http::ClientRequest request;
    request.method = "GET";
    request.url = entry;
    request.headers.set("User-Agent", "quenlix-admin-webshell-provider-warmup");
    auto reply = co_await client.request(qx::whole(ctx), std::move(request));
    int status = reply->status;
    // Taken before the reply is closed, for the error text below.
    std::string statusText = reply->status_text();
    try {
      // The body is read only to let the page be served in full; a failed read is ignored, and the
      // status alone decides.
      co_await reply->read_all(wholeReplyLimit);
    } catch (const std::exception&) {
    }
    reply->close();
    if (status >= 400) throw qx::Error("default webshell provider returned " + statusText);
  } catch (const std::exception& e) {
    qx::logf("warm default webshell provider failed: %s", qx::error_text(e).c_str());
  }
}

}  // namespace qx::admin
