// Which request sources the admin service accepts: the request's own public
// hosts and the hosts of the web-shell providers' entry URLs; plus the
// cross-origin and framing headers of provider-facing routes.
#pragma once

#include <qx/runtime.hpp>
#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/http.hpp>
#include <qx/http_server.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::admin {

// A request source from "Origin" or "Referer": absent (not present), usable
// (url set) or present but unusable (error "invalid origin"/"invalid referer").
struct requestSource {
  bool present = false;
  std::optional<qx::http::Url> url;
  std::optional<qx::Error> error;
};
requestSource parseRequestOrigin(const qx::http::Request& req);
requestSource parseRequestReferer(const qx::http::Request& req);

std::vector<std::string> splitForwardedHeaderValues(std::string_view value);
std::vector<std::string> forwardedHeaderHosts(std::string_view value);
// Host, then X-Forwarded-Host, X-Original-Host and the hosts of Forwarded.
std::vector<std::string> requestPublicHosts(const qx::http::Request& req);
// Host with its port; ports 80 and 443 dropped; case unchanged.
std::string normalizeRequestHost(std::string_view host);

bool requestOriginMatchesHost(const qx::http::Request& req, const qx::http::Url& source);
qx::awaitable<bool> webshellProviderSourceAllowed(const qx::http::Request& req,
                                                  const qx::http::Url& source);

struct originDecision {
  bool allowed = false;
  bool present = false;
  std::optional<qx::Error> error;
};
qx::awaitable<originDecision> webshellProviderOriginAllowed(const qx::http::Request& req);

// Only when the request has a non-blank Origin; checks nothing itself.
void writeWebshellProviderCORSHeaders(qx::http::ResponseWriter& w, const qx::http::Request& req);
void writeSelfFrameHeaders(qx::http::ResponseWriter& w);

}  // namespace qx::admin
