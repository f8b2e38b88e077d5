// Host and URL helpers behind the origin gate, "/embed/ssh" and the page.
#include "api/request_origin.h"
#include "ssh/ssh_display.h"
#include "providers/webshell_providers.h"

#include <gtest/gtest.h>

namespace qx::admin {
namespace {

// Ports 80 and 443 are dropped whatever the scheme, other ports stay, and a full URL is cut down
// to its host. Capitals are kept, so a caller that wants to ignore case must do so itself.
// Brackets go even when a port remains: "[::1]:8080" becomes "::1:8080".
TEST(RequestHosts, NormaliseTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"  Box.Example  ", "Box.Example"},
      {"box.example:80", "box.example"},
      {"box.example:443", "box.example"},
      {"box.example:8443", "box.example:8443"},
      {"https://box.example:443/x", "box.example"},
      {"[::1]:8080", "::1:8080"},
      {"[::1]:443", "::1"},
      {"box.example:", "box.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRequestHost(c.in), c.out) << c.in;
}

TEST(RequestHosts, ForwardedAndPublicHosts) {
  // A comma starts a new element and a semicolon a new pair within it; only host pairs count, and
  // their quotes are removed.
  EXPECT_EQ(forwardedHeaderHosts("for=1.2.3.4;host=\"a.example\";proto=https, host=b.example;for=x"),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(forwardedHeaderHosts("for=1.2.3.4;proto=https").empty());
  EXPECT_EQ(splitForwardedHeaderValues(" a.example, ,b.example "),
            (std::vector<std::string>{"a.example", "b.example"}));

  qx::http::Request req;
  req.host = "own.example";
  req.headers.add("X-Forwarded-Host", "f1.example, f2.example");
  req.headers.add("X-Original-Host", "o.example");
  req.headers.add("Forwarded", "host=fw.example");
  // The order is fixed: the request's own host first, then X-Forwarded-Host, X-Original-Host and
  // Forwarded.
  EXPECT_EQ(requestPublicHosts(req),
            (std::vector<std::string>{"own.example", "f1.example", "f2.example", "o.example", "fw.example"}));
}

TEST(WebshellProviders, OpenURLTable) {
  webshellProviderCatalogItem item;
  item.EntryURL = " https://webshell-box.example/ ";
  EXPECT_EQ(webshellProviderOpenURLWithQuery(" dev@app1 ", {{"embed", "1"}}, item),
            "https://webshell-box.example/?embed=1&name=dev%40app1");
  // Keys sorted, repeated values kept in order, "name" replaced, spaces form-encoded.
  EXPECT_EQ(webshellProviderOpenURLWithQuery("x", {{"z", "2"}, {"a", "b c"}, {"name", "old"}, {"z", "1"}}, item),
            "https://webshell-box.example/?a=b+c&name=x&z=2&z=1");
  item.EntryURL = "https://p.example/app/?t=1";
  // The entry URL's own query stays in front and is not sorted in, and "name" is added even when
  // empty.
  EXPECT_EQ(webshellProviderOpenURLWithQuery("", {}, item), "https://p.example/app/?t=1&name=");
  item.EntryURL = "  ";
  // A blank entry URL gives no link at all, not a bare query.
  EXPECT_EQ(webshellProviderOpenURLWithQuery("dev", {}, item), "");
}

// Unlike normalizeRequestHost, this drops every port shown, 8443 included. A path is accepted only
// after a scheme: "app.box.example/path" gives an empty host.
TEST(WebshellProviders, ApplicationDomainHostTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"https://app.box.example:8443/path", "app.box.example"},
      {"app.box.example:8443", "app.box.example"},
      {"app.box.example", "app.box.example"},
      {"app.box.example/path", ""},
      {"https://[::1]:80/", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeApplicationDomainHost(c.in), c.out) << c.in;
}

// The result is ready for display: the port is removed and an IPv6 address ends up in brackets
// whether or not it came with them. The several colons in "fe80::1" are not taken for a port, and
// empty brackets count as no host.
TEST(SSHDisplayHost, NormaliseTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},           {"[]", ""},
      {" box.example ", "box.example"},
      {"box.example:22", "box.example"},
      {"fe80::1", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"[fe80::1]:2222", "[fe80::1]"},
      {"192.168.1.2:443", "192.168.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSSHHost(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qx::admin
