// The web-shell provider catalogue: the descriptor tree the platform lays
// out, joined with the package manager's applications; the lookup of one
// provider, the URL that opens a provider on an instance, the start-up
// warm-up and the target of "/embed/ssh".
#pragma once

#include <qx/runtime.hpp>
#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::admin {

inline constexpr std::string_view kBuiltinWebshellPackageID = "cloud.morvith.quenlix.entry";
inline constexpr std::string_view kBuiltinWebshellResourceID = "default";
// One directory per package, one per resource in it, each holding the
// descriptor "webshell-provider.json".
inline constexpr std::string_view webshellProviderResourceRoot = "/qorapp/run/resources/quenlix.webshell";

struct webshellProviderCatalogItem {
  std::string ID;
  std::string Kind = "webshell";
  std::string Version;
  std::string PackageID;
  std::string ResourceID;
  std::string Label;
  std::string RootPath;
  std::string EntryURL;
  bool SupportsHome = false;
  bool Builtin = false;

  qx::Json toJSON() const;
};

// What the package manager reports of one application (both trimmed).
struct appCatalogMetadata {
  std::string Domain;
  std::string Title;
};
// The applications by id (all when ids is empty), asked with the user id of
// the headers. Replaceable; set before serving. Throws the platform's error.
using appCatalogQuery = std::function<qx::awaitable<std::map<std::string, appCatalogMetadata>>(
    qx::Context, const qx::http::Headers*, std::vector<std::string>)>;
void setQueryAppCatalogWithHeader(appCatalogQuery query);
qx::awaitable<std::map<std::string, appCatalogMetadata>> queryAppCatalogWithHeader(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids);
// The default: one platform API connection and one QueryApplication call.
qx::awaitable<std::map<std::string, appCatalogMetadata>> queryAppCatalogFromPkgManager(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids);

// The descriptor of one provider resource.
struct webshellProviderManifest {
  bool SupportHome = false;
  std::string RootPath;  // normalised
};
// nullopt when the directory holds no descriptor; throws the read error or
// "invalid webshell provider descriptor".
std::optional<webshellProviderManifest> loadWebshellProviderManifest(const std::string& dir);
std::string normalizeWebshellProviderRootPath(std::string_view path);
bool isDefaultWebshellProvider(std::string_view packageID, std::string_view resourceID);
std::string resolveWebshellProviderDomain(std::string_view packageID, std::string_view reportedDomain);
std::string resolveWebshellProviderLabel(std::string_view packageID, std::string_view fallback,
                                         std::string_view acceptLanguage, std::string_view domain,
                                         std::string_view title);
std::string buildWebshellProviderEntryURL(std::string_view domain, std::string_view rootPath,
                                          std::string_view prefix);

// The catalogue of one descriptor tree. A resource whose descriptor cannot be
// read or decoded, or whose directory is badly named, is skipped and logged;
// a missing root is an empty catalogue without a package-manager call.
qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalogAt(
    std::string root, qx::Context ctx, const qx::http::Headers* headers);

// Lists the catalogue for a request's headers (none for background work).
// Throws the catalogue's error. Inside a webshellProviderCatalogScope on the
// same headers, the first listing's outcome is reused.
using webshellProviderCatalogLister = std::function<qx::awaitable<std::vector<webshellProviderCatalogItem>>(
    qx::Context, const qx::http::Headers*)>;
// Replaces the lister; set before serving, never while requests run.
void setWebshellProviderCatalogLister(webshellProviderCatalogLister lister);
qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalog(
    qx::Context ctx, const qx::http::Headers* headers);

// While alive, listings for these headers are made once and reused: one
// request reads the catalogue at most once however many checks and rows ask.
// A scope on headers that already have one shares it.
class webshellProviderCatalogScope {
 public:
  explicit webshellProviderCatalogScope(const qx::http::Headers* headers,
                                        const qx::http::Headers* sharedWith = nullptr);
  ~webshellProviderCatalogScope();
  webshellProviderCatalogScope(const webshellProviderCatalogScope&) = delete;
  webshellProviderCatalogScope& operator=(const webshellProviderCatalogScope&) = delete;

 private:
  const qx::http::Headers* headers_;
  bool owner_ = false;
};

// The first item whose package id and resource id (trimmed) equal the pair;
// nullopt when none or the pair is incomplete. Throws the catalogue's error.
qx::awaitable<std::optional<webshellProviderCatalogItem>> findWebshellProvider(
    qx::Context ctx, const qx::http::Headers* headers, std::string_view packageID,
    std::string_view resourceID);

// The entry URL with the extra values and "name" (the trimmed selector) as
// a form-encoded query, keys sorted; "" when the item has no entry URL.
std::string webshellProviderOpenURLWithQuery(
    std::string_view selector, const std::vector<std::pair<std::string, std::string>>& extra,
    const webshellProviderCatalogItem& item);

// The application domains reported by the package manager, by application
// id (all applications when ids is empty). Replaceable; set before serving;
// by default the domains of queryAppCatalogWithHeader.
using appDomainsQuery = std::function<qx::awaitable<std::map<std::string, std::string>>(
    qx::Context, const qx::http::Headers*, std::vector<std::string>)>;
void setQueryAppDomainsWithHeader(appDomainsQuery query);

// The bare host of an application domain ("" when it has none).
std::string normalizeApplicationDomainHost(std::string_view domain);

// The target selector of GET "/embed/ssh": "name@owner" (or the name alone
// when no owner is known). Throws qx::Error with the text the page shows.
qx::awaitable<std::string> resolveEmbeddedWebshellTargetName(qx::http::Request& req);

// One GET of the built-in provider's entry URL at start-up; failures are
// only logged.
qx::awaitable<void> WarmDefaultWebshellProvider(qx::Context ctx);

}  // namespace qx::admin
