// Settings both processes read for publishing: the gateway port, the
// generated package directory and the publish host base URL.
#pragma once

#include <string>
#include <string_view>

namespace qx::admin {

inline constexpr int defaultHTTPPublishPort = 53444;

// QUENLIX_HUX_PUBLISH_HTTP_PORT (trimmed, a sign accepted) in 1..65535, 53444 when unset
// or empty; 0 for any other value.
int resolveHTTPPublishPort();
// QUENLIX_HUX_AUTOGEN_HUX_DIR (trimmed) or "/qorapp/var/quenlix/autogen-hux".
std::string autogenHUXDir();
// "http://" + host alias + ":" + port; empty when the port is invalid. The host alias is
// the name under which the platform reaches this application: QUENLIX_HUX_PUBLISH_HOST_ALIAS
// (trimmed), else "127.0.0.1".
std::string publishHostBaseURL();
// base + "/publish/http/" + token + "/"; empty without a base URL.
std::string buildPublishedHTTPUpstreamURL(std::string_view token);
// base + "/publish/hux/" + file name; empty without a base URL.
std::string buildPublishedHTTPShellHUXURL(std::string_view fileName);

}  // namespace qx::admin
