// The web-shell provider catalogue as the rest of the service uses it: one
// replaceable lister, the lookup of one provider, the URL that opens a
// provider on an instance, the start-up warm-up and the target of
// "/embed/ssh".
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

// Lists the catalogue for a request's headers (none for background work).
// Throws the catalogue's error.
using webshellProviderCatalogLister = std::function<qx::awaitable<std::vector<webshellProviderCatalogItem>>(
    qx::Context, const qx::http::Headers*)>;
// Replaces the lister; set before serving, never while requests run.
void setWebshellProviderCatalogLister(webshellProviderCatalogLister lister);
qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalog(
    qx::Context ctx, const qx::http::Headers* headers);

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
// id (all applications when ids is empty). Replaceable; set before serving.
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
