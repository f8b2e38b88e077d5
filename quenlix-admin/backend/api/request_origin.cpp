/*
 * Decides whether a cross-origin request may use the API and writes the matching reply headers. An
 * Origin or Referer header is parsed into a requestSource, which webshellProviderOriginAllowed()
 * compares first with the hosts this request was addressed to, then with the entry URLs of the
 * provider catalogue. Both comparisons run on normalizeRequestHost() output and ignore case, so
 * default ports and spelling do not matter. The functions keep no state of their own; what they
 * need comes from the request and the catalogue.
 */
#include "api/request_origin.h"

#include "providers/webshell_providers.h"

#include <qx/stream.hpp>
#include <qx/text.hpp>

#include <tuple>

namespace qx::admin {
namespace {

// There are three outcomes: a missing or blank header leaves present false, a usable URL fills
// url, and anything else sets present together with error. "Origin: null", which browsers send for
// opaque origins, is of the last kind because it has no scheme or host.
requestSource parseSource(const qx::http::Request& req, std::string_view header,
                          std::string_view invalidText) {
  requestSource out;
  std::string value(qx::trim_space(req.headers.get(header)));
  if (value.empty()) return out;
  out.present = true;
  try {
    qx::http::Url url = qx::http::parse_url(value);
    if (!url.scheme.empty() && !url.host.empty()) {
      out.url = std::move(url);
      return out;
    }
  } catch (const std::exception&) {
  }
  out.error = qx::Error(std::string(invalidText));
  return out;
}

// Empty pieces are dropped, so "a, ,b" yields "a" and "b".
void appendSplit(std::vector<std::string>& out, std::string_view value) {
  for (const auto& piece : qx::split(value, ",")) {
    std::string_view t = qx::trim_space(piece);
    if (!t.empty()) out.emplace_back(t);
  }
}

}  // namespace

requestSource parseRequestOrigin(const qx::http::Request& req) {
  return parseSource(req, "Origin", "invalid origin");
}

requestSource parseRequestReferer(const qx::http::Request& req) {
  return parseSource(req, "Referer", "invalid referer");
}

std::vector<std::string> splitForwardedHeaderValues(std::string_view value) {
  std::vector<std::string> out;
  appendSplit(out, value);
  return out;
}

// Commas separate the proxies and semicolons the pairs of one proxy. From
// proto=https;host="a.example", host=b.example it returns a.example and b.example: the key is
// matched without regard to case, quotes are stripped, and pairs without "=" are skipped.
std::vector<std::string> forwardedHeaderHosts(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& element : qx::split(value, ",")) {
    for (const auto& pair : qx::split(element, ";")) {
      std::string_view p = qx::trim_space(pair);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (!qx::iequals(qx::trim_space(p.substr(0, eq)), "host")) continue;
      std::string_view v = qx::trim_space(p.substr(eq + 1));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (!v.empty()) out.emplace_back(v);
    }
  }
  return out;
}

std::vector<std::string> requestPublicHosts(const qx::http::Request& req) {
  // The Host of the request itself comes first, even if empty, and duplicates are kept, as the
  // list is only searched for a match.
  std::vector<std::string> hosts{req.host};
  for (const auto& v : req.headers.values("X-Forwarded-Host")) appendSplit(hosts, v);
  for (const auto& v : req.headers.values("X-Original-Host")) appendSplit(hosts, v);
  for (const auto& v : req.headers.values("Forwarded")) {
    for (auto& h : forwardedHeaderHosts(v)) hosts.push_back(std::move(h));
  }
  return hosts;
}

// Reduces a host or a whole URL to a form that can be compared. "a.example:443" and "a.example:80"
// both become "a.example", while "a.example:8080" keeps its port. A value that cannot be split
// into host and port is returned trimmed, and an unparsable URL goes on to the split as it stands.
std::string normalizeRequestHost(std::string_view host) {
  std::string value(qx::trim_space(host));
  if (value.empty()) return "";
  if (value.find("://") != std::string::npos) {
    try {
      qx::http::Url url = qx::http::parse_url(value);
      if (!url.host.empty()) value = url.host;
    } catch (const std::exception&) {
    }
  }
  std::string h, port;
  try {
    std::tie(h, port) = qx::split_host_port(value);
  } catch (const std::exception&) {
    return std::string(qx::trim_space(value));
  }
  port = std::string(qx::trim_space(port));
  if (port.empty() || port == "80" || port == "443") return std::string(qx::trim_space(h));
  return std::string(qx::trim_space(h)) + ":" + port;
}

bool requestOriginMatchesHost(const qx::http::Request& req, const qx::http::Url& source) {
  std::string host = normalizeRequestHost(source.host);
  // Without this test an empty source would equal an empty Host and count as a match.
  if (host.empty()) return false;
  for (const auto& candidate : requestPublicHosts(req)) {
    if (qx::iequals(host, normalizeRequestHost(candidate))) return true;
  }
  return false;
}

qx::awaitable<bool> webshellProviderSourceAllowed(const qx::http::Request& req,
                                                  const qx::http::Url& source) {
  std::string host = normalizeRequestHost(source.host);
  if (host.empty()) co_return false;
  std::vector<webshellProviderCatalogItem> items;
  try {
    items = co_await listWebshellProviderCatalog(req.ctx, &req.headers);
  } catch (const std::exception&) {
    // If the catalogue cannot be read, the source is refused, so a failing provider list never
    // widens access.
    co_return false;
  }
  for (const auto& item : items) {
    std::string entry(qx::trim_space(item.EntryURL));
    if (entry.empty()) continue;
    // A malformed entry URL is skipped on its own, and the remaining providers are still checked.
    try {
      qx::http::Url url = qx::http::parse_url(entry);
      if (!url.host.empty() && qx::iequals(normalizeRequestHost(url.host), host)) co_return true;
    } catch (const std::exception&) {
    }
  }
  co_return false;
}

qx::awaitable<originDecision> webshellProviderOriginAllowed(const qx::http::Request& req) {
  requestSource origin = parseRequestOrigin(req);
  originDecision out;
  out.present = origin.present;
  if (origin.error) {
    out.error = origin.error;
    co_return out;
  }
  if (!origin.present) co_return out;
  // The request's own hosts are tried first because that needs no catalogue; the list is fetched
  // only for a foreign origin.
  if (requestOriginMatchesHost(req, *origin.url)) {
    out.allowed = true;
    co_return out;
  }
  out.allowed = co_await webshellProviderSourceAllowed(req, *origin.url);
  co_return out;
}

void writeWebshellProviderCORSHeaders(qx::http::ResponseWriter& w, const qx::http::Request& req) {
  std::string origin(qx::trim_space(req.headers.get("Origin")));
  if (origin.empty()) return;
  auto& h = w.header();
  // The origin is echoed because browsers reject "*" on requests with credentials. The reply
  // therefore depends on the request, and the Vary entries below tell caches so.
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Credentials", "true");
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  std::string asked(qx::trim_space(req.headers.get("Access-Control-Request-Headers")));
  // The public host and the user come from the front door: a page allowed to send them could pass
  // the origin gate as its own host and act with the user's credentials.
  std::string kept;
  bool dropped = false;
  for (const auto& piece : qx::split(asked, ",")) {
    std::string_view name = qx::trim_space(piece);
    if (qx::iequals(name, "X-Forwarded-Host") || qx::iequals(name, "X-Original-Host") ||
        qx::iequals(name, "Forwarded") || qx::iequals(name, "X-QX-USER-ID")) {
      dropped = true;
    } else if (!name.empty()) {
      kept += kept.empty() ? "" : ", ";
      kept += name;
    }
  }
  // The list is rewritten only when a name was dropped. "X-Token, Forwarded" becomes "X-Token";
  // "Forwarded" alone leaves nothing, and the next line falls back to "Content-Type".
  if (dropped) asked = kept;
  h.set("Access-Control-Allow-Headers", asked.empty() ? std::string("Content-Type") : asked);
  h.add("Vary", "Origin");
  h.add("Vary", "Access-Control-Request-Headers");
}

// Browsers that know frame-ancestors follow it and ignore X-Frame-Options; the second header
// covers those that do not.
void writeSelfFrameHeaders(qx::http::ResponseWriter& w) {
  w.header().set("Content-Security-Policy", "frame-ancestors 'self'");
  w.header().set("X-Frame-Options", "SAMEORIGIN");
}

}  // namespace qx::admin
