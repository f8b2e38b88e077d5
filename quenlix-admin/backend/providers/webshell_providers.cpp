#include "providers/webshell_providers.h"

#include "providers/deploy_id.h"
#include "api/request_origin.h"
#include "instances/selectors.h"

#include <nlohmann/json.hpp>
#include <qx/http_client.hpp>
#include <qx/log.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>
#include <qx/text.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace qx::admin {
namespace {

// Until the provider descriptors are read, the catalogue is empty (as when
// the platform has laid out no provider).
qx::awaitable<std::vector<webshellProviderCatalogItem>> emptyCatalog(qx::Context,
                                                                     const qx::http::Headers*) {
  co_return std::vector<webshellProviderCatalogItem>{};
}

qx::awaitable<std::map<std::string, std::string>> noPackageManager(qx::Context,
                                                                   const qx::http::Headers*,
                                                                   std::vector<std::string>) {
  throw qx::Error("package manager is unavailable");
  co_return std::map<std::string, std::string>{};
}

// The replaceable steps are set before serving; the lock only keeps a late
// replacement (tests) from tearing a running copy.
std::mutex seamsMu;
webshellProviderCatalogLister currentLister = emptyCatalog;
appDomainsQuery currentAppDomains = noPackageManager;

webshellProviderCatalogLister catalogLister() {
  std::lock_guard lock(seamsMu);
  return currentLister;
}

appDomainsQuery appDomains() {
  std::lock_guard lock(seamsMu);
  return currentAppDomains;
}

// The application whose domain is the source's host.
qx::awaitable<std::string> resolveRequestSourceDeployID(qx::Context ctx,
                                                        const qx::http::Headers* headers,
                                                        const std::optional<qx::http::Url>& source) {
  if (!source) throw qx::Error("request source is unavailable");
  std::string host(qx::trim_space(source->hostname()));
  if (host.empty()) throw qx::Error("request source host is unavailable");
  auto query = appDomains();
  auto domains = co_await query(ctx, headers, {});
  for (const auto& [appID, domain] : domains) {
    if (qx::iequals(normalizeApplicationDomainHost(domain), host))
      co_return std::string(qx::trim_space(appID));
  }
  throw qx::Error("request source deploy id is unavailable");
}

qx::awaitable<std::string> resolveRequestRefererDeployID(qx::Context ctx, qx::http::Request& req) {
  requestSource referer = parseRequestReferer(req);
  if (referer.error) throw *referer.error;
  if (!referer.present) throw qx::Error("referer is required");
  try {
    co_return co_await resolveRequestSourceDeployID(ctx, &req.headers, referer.url);
  } catch (const std::exception&) {
  }
  throw qx::Error("invalid deploy id");
}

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
  std::string name(qx::trim_space(req.query("name")));
  if (!name.empty()) co_return name;
  if (req.method == "OPTIONS") throw qx::Error("name is required");
  std::string body = co_await req.read_body(2u << 20);
  req.put_back_body(body);
  if (qx::trim_space(body).empty()) throw qx::Error("name is required");
  qx::Json value = qx::parse_json_strict(body);
  std::string raw;
  qx::JsonFields f;
  f.add("name", raw);
  f.decode(value, qx::Unknown::ignore);
  co_return std::string(qx::trim_space(raw));
}

}  // namespace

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

void setWebshellProviderCatalogLister(webshellProviderCatalogLister lister) {
  std::lock_guard lock(seamsMu);
  currentLister = lister ? std::move(lister) : webshellProviderCatalogLister(emptyCatalog);
}

qx::awaitable<std::vector<webshellProviderCatalogItem>> listWebshellProviderCatalog(
    qx::Context ctx, const qx::http::Headers* headers) {
  auto lister = catalogLister();
  co_return co_await lister(std::move(ctx), headers);
}

qx::awaitable<std::optional<webshellProviderCatalogItem>> findWebshellProvider(
    qx::Context ctx, const qx::http::Headers* headers, std::string_view packageID,
    std::string_view resourceID) {
  std::string pkg(qx::trim_space(packageID));
  std::string res(qx::trim_space(resourceID));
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

void setQueryAppDomainsWithHeader(appDomainsQuery query) {
  std::lock_guard lock(seamsMu);
  currentAppDomains = query ? std::move(query) : appDomainsQuery(noPackageManager);
}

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
  return std::string(qx::trim_space(value.substr(0, value.find(':'))));
}

qx::awaitable<std::string> resolveEmbeddedWebshellTargetName(qx::http::Request& req) {
  std::string raw = co_await readEmbeddedWebshellTargetRawName(req);
  instanceSelector sel = parseInstanceSelector(raw);
  std::string owner = sel.DeployID;
  if (owner.empty()) owner = co_await resolveEmbeddedSSHPageDeployID(req.ctx, req);
  co_return owner.empty() ? sel.Name : sel.Name + "@" + owner;
}

qx::awaitable<void> WarmDefaultWebshellProvider(qx::Context parent) {
  try {
    qx::Context ctx = parent.with_timeout(std::chrono::seconds(10));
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
    std::string statusText = reply->status_text();
    try {
      co_await reply->read_all();
    } catch (const std::exception&) {
    }
    reply->close();
    if (status >= 400) throw qx::Error("default webshell provider returned " + statusText);
  } catch (const std::exception& e) {
    qx::logf("warm default webshell provider failed: %s", qx::error_text(e).c_str());
  }
}

}  // namespace qx::admin
