/*
 * Reads the publishing settings from the environment and builds the URLs under which the platform
 * reaches this application. Nothing is cached, so a call sees the environment as it is at that
 * moment. Both URL builders start from the base URL, which turns an invalid port (0) into an empty
 * string that they pass on.
 */
#include "publish/publish_settings.h"

#include <cstdlib>

#include <qx/text.hpp>

namespace qx::admin {

namespace {
// An unset variable and one holding only whitespace both come back empty, which the callers treat
// as not configured.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(qx::trim_space(v)) : std::string();
}
}  // namespace

int resolveHTTPPublishPort() {
  std::string v = env("QUENLIX_HUX_PUBLISH_HTTP_PORT");
  if (v.empty()) return defaultHTTPPublishPort;
  std::size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  // Refuses a lone sign, and at most six digits keep n within 999999; "+080" gives 80, "70000"
  // fails the range check below.
  if (i >= v.size() || v.size() - i > 6) return 0;
  long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    n = n * 10 + (v[i] - '0');
  }
  if (neg) n = -n;
  return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0;
}

std::string autogenHUXDir() {
  std::string v = env("QUENLIX_HUX_AUTOGEN_HUX_DIR");
  return v.empty() ? std::string("/qorapp/var/quenlix/autogen-hux") : v;
}

std::string publishHostBaseURL() {
  int port = resolveHTTPPublishPort();
  if (port <= 0) return "";
  std::string alias = env("QUENLIX_HUX_PUBLISH_HOST_ALIAS");
  if (alias.empty()) alias = "127.0.0.1";
  return "http://" + alias + ":" + std::to_string(port);
}

std::string buildPublishedHTTPUpstreamURL(std::string_view token) {
  std::string base = publishHostBaseURL();
  if (base.empty()) return "";
  return base + "/publish/http/" + std::string(qx::trim_space(token)) + "/";
}

std::string buildPublishedHTTPShellHUXURL(std::string_view fileName) {
  std::string base = publishHostBaseURL();
  if (base.empty()) return "";
  return base + "/publish/hux/" + std::string(qx::trim_space(fileName));
}

}  // namespace qx::admin
