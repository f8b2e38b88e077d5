// The web page at "/", the static files of the page tree and "/embed/ssh".
#include "admin_test_util.h"
#include "providers/webshell_providers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace qx::admin {
namespace {

using testing::AdminUnderTest;
using testing::FakeCore;
using testing::request;

// Scans the embedded file table for an exact path such as home.js and copies its bytes out. An
// unknown path yields an empty string instead of a failure, so callers must name files that are in
// the tree.
std::string uiFile(const std::string& path) {
  const auto* table = ui_embed::files();
  for (std::size_t i = 0; i < ui_embed::fileCount(); ++i)
    if (table[i].path == path) return std::string(reinterpret_cast<const char*>(table[i].data), table[i].size);
  return "";
}

// Each test gets its own directory, fake core and admin, and talks to the admin over HTTP at
// addr_. The provider hooks and environment variables are process-wide, so a test that sets one
// affects the next unless it is undone.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::tempDir("page");
    core_ = std::make_unique<FakeCore>(dir_ + "/core.sock");
    core_->setReply("/api/capabilities", 200, R"({"stream_protocols":["yamux-v1"]})");
    core_->setReply("/api/list", 200, "[]");
    core_->start();
    admin_ = std::make_unique<AdminUnderTest>(AdminUnderTest::Options{"unix:" + dir_ + "/core.sock"});
    addr_ = admin_->address();
    ASSERT_FALSE(addr_.empty()) << admin_->error();
  }
  // Also runs when SetUp failed. The admin goes before the core it is pointed at, and the
  // directory goes last because the core's socket lies in it.
  void TearDown() override {
    setWebshellProviderCatalogLister(nullptr);
    ::unsetenv("MORVITH_BOX_DOMAIN");
    ::unsetenv("MORVITH_APP_DEPLOY_ID");
    admin_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<AdminUnderTest> admin_;
  std::string addr_;
};

TEST_F(PageTest, RendersTheTemplateWithItsAssetVersion) {
  ::setenv("MORVITH_BOX_DOMAIN", "box.example:443", 1);
  // The name is in lower case and the value padded, yet the page must show plain user-1: header
  // lookup ignores case and the blanks are gone.
  qx::http::Headers h;
  h.add("x-qx-user-id", "  user-1  ");
  auto reply = request(addr_, "GET", "/", h);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.headers.get("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(reply.headers.get("X-Frame-Options"), "SAMEORIGIN");
  std::string version = uiAssetsVersion();
  ASSERT_EQ(version.size(), 16u);
  EXPECT_EQ(version, computeUIAssetsVersion(*subFileTree(testing::embeddedTree(), "ui")));
  EXPECT_NE(reply.body.find("href=\"home.css?v=" + version + "\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("src=\"home.js?v=" + version + "\""), std::string::npos);
  EXPECT_NE(reply.body.find("data-user=\"user-1\""), std::string::npos);
  // The domain was set as box.example:443; the page carries the host without its port.
  EXPECT_NE(reply.body.find("data-box-domain=\"box.example\""), std::string::npos);
  EXPECT_NE(reply.body.find("apiBaseURL: \"/api\""), std::string::npos);
  EXPECT_EQ(reply.body.find("{{"), std::string::npos);

  // A user id that tries to leave its attribute stays inside it.
  qx::http::Headers evil;
  evil.set("X-QX-USER-ID", "a\"><script>alert(1)</script>");
  auto escaped = request(addr_, "GET", "/", evil);
  // The double quote must arrive as a numeric entity, so the attribute does not close early, and
  // the angle brackets as named entities, so no element opens.
  EXPECT_NE(escaped.body.find("data-user=\"a&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
  EXPECT_EQ(escaped.body.find("<script>alert"), std::string::npos);
}

// Fetches the page with an external HTTP client, so the reply is checked as it arrives on the wire
// and not through the request helper. curl must be on the PATH; its -i option puts the status line
// and headers in front of the body.
TEST_F(PageTest, CurlSeesThePage) {
  std::string cmd = "curl -s -i -H 'X-QX-USER-ID: u2' http://" + addr_ + "/";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("data-user=\"u2\""), std::string::npos);
  EXPECT_NE(out.find("home.js?v=" + uiAssetsVersion()), std::string::npos);
}

TEST_F(PageTest, OtherPathsAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;  // "*" = not checked
    // An empty contentType skips the check, while an empty body is compared, so the 405 replies
    // must have no body.
    std::string contentType;
  };
  // The query of /home.css?v=1 plays no part in finding the file: 1 is not the real asset version,
  // yet the full stylesheet comes back.
  const Case cases[] = {
      {"POST", "/", 405, "", ""},
      {"HEAD", "/", 405, "", ""},
      {"GET", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/home.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/home.js", 200, uiFile("home.js"), "text/javascript; charset=utf-8"},
      {"GET", "/home.css?v=1", 200, uiFile("home.css"), "text/css; charset=utf-8"},
      {"GET", "/assets/icons/home-favicon.svg", 200, uiFile("assets/icons/home-favicon.svg"), "image/svg+xml"},
      {"GET", "/assets/icons/missing.svg", 404, "*", ""},
  };
  for (const auto& c : cases) {
    auto reply = request(addr_, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (c.body != "*") { EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target; }
    if (!c.contentType.empty()) { EXPECT_EQ(reply.headers.get("Content-Type"), c.contentType) << c.target; }
  }
  // A directory of the tree is a subtree route with a listing.
  auto dir = request(addr_, "GET", "/assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers.get("Location"), "/assets/");
  auto listing = request(addr_, "GET", "/assets/icons/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("home-favicon.svg"), std::string::npos);

  qx::http::Headers range;
  // Byte ranges include both ends: 0-3 is four bytes, hence substr(0, 4) below and status 206 for
  // partial content.
  range.set("Range", "bytes=0-3");
  auto part = request(addr_, "GET", "/home.js", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, uiFile("home.js").substr(0, 4));
}

TEST_F(PageTest, EmbeddedSSHRedirectsToTheBuiltInProvider) {
  ::setenv("MORVITH_APP_DEPLOY_ID", "selfapp", 1);
  struct Case {
    const char* name;
    std::string target;
    std::string entryURL;  // "" = no provider in the catalogue
    int status;
    std::string bodyOrLocation;
  };
  // The 400 cases have a working provider, so the refusal comes from the name itself. In the own
  // deploy id case, %20dev%20 is decoded and trimmed to dev, the owner is taken from
  // MORVITH_APP_DEPLOY_ID, and dev@selfapp is encoded as dev%40selfapp. The entry URL's x=1 stays
  // in front of the added parameters.
  const Case cases[] = {
      {"no name", "/embed/ssh", "https://webshell-box.example/", 400, "name is required\n"},
      {"capitals", "/embed/ssh?name=Dev", "https://webshell-box.example/", 400, "invalid name\n"},
      {"two owners", "/embed/ssh?name=dev@a@b", "https://webshell-box.example/", 400, "invalid name\n"},
      {"no provider", "/embed/ssh?name=dev@app2", "", 502, "default webshell provider is unavailable\n"},
      {"owner given", "/embed/ssh?name=dev@app2", "https://webshell-box.example/", 302,
       "https://webshell-box.example/?embed=1&name=dev%40app2"},
      {"own deploy id", "/embed/ssh?name=%20dev%20", "https://webshell-box.example/app/?x=1", 302,
       "https://webshell-box.example/app/?x=1&embed=1&name=dev%40selfapp"},
      {"blank entry url", "/embed/ssh?name=dev", " ", 502, "default webshell provider entry url is unavailable\n"},
  };
  for (const auto& c : cases) {
    if (c.entryURL.empty()) {
      setWebshellProviderCatalogLister(nullptr);
    } else {
      webshellProviderCatalogItem item;
      item.PackageID = "cloud.morvith.quenlix.entry";
      item.ResourceID = "default";
      item.EntryURL = c.entryURL;
      // The lister stays installed after this block ends, so it holds its own copy of item; a
      // reference would dangle by the time the request calls it.
      setWebshellProviderCatalogLister([item](qx::Context, const qx::http::Headers*)
                                           -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
        co_return std::vector<webshellProviderCatalogItem>{item};
      });
    }
    auto reply = request(addr_, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 302) {
      EXPECT_EQ(reply.headers.get("Location"), c.bodyOrLocation) << c.name;
    } else {
      EXPECT_EQ(reply.body, c.bodyOrLocation) << c.name;
    }
  }
  EXPECT_EQ(request(addr_, "POST", "/embed/ssh?name=dev").status, 405);
}

// The test sets no MORVITH_APP_DEPLOY_ID, so the owner of a bare name has to be found by matching
// the Referer's host against the application domains.
TEST_F(PageTest, EmbeddedSSHOwnerFromTheReferringApplication) {
  webshellProviderCatalogItem item;
  item.PackageID = "cloud.morvith.quenlix.entry";
  item.ResourceID = "default";
  item.EntryURL = "https://webshell-box.example/";
  setWebshellProviderCatalogLister([item](qx::Context, const qx::http::Headers*)
                                       -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
    co_return std::vector<webshellProviderCatalogItem>{item};
  });
  // Maps deploy id to domain. The first has a scheme and capitals and the second a port, so a
  // match with the referers below must look at the host alone, ignoring case.
  setQueryAppDomainsWithHeader([](qx::Context, const qx::http::Headers*, std::vector<std::string>)
                                   -> qx::awaitable<std::map<std::string, std::string>> {
    co_return std::map<std::string, std::string>{{"app2", "https://App2.Box.Example"}, {"app3", "app3.box.example:443"}};
  });
  struct Case {
    std::string referer;
    std::string body;
    int status;
    std::string bodyOrLocation;
  };
  // For app3 the Referer has port 8443 and the reported domain 443, and it still matches. A host
  // that no application owns gives an error of its own, different from a malformed Referer and
  // from a missing one.
  const Case cases[] = {
      {"https://app2.box.example/page", "", 302, "https://webshell-box.example/?embed=1&name=dev%40app2"},
      {"https://app3.box.example:8443/", "", 302, "https://webshell-box.example/?embed=1&name=dev%40app3"},
      {"https://unknown.example/", "", 400, "invalid deploy id\n"},
      {"not a url", "", 400, "invalid referer\n"},
      {"", "", 400, "referer is required\n"},  // no own deploy id either
  };
  for (const auto& c : cases) {
    qx::http::Headers h;
    if (!c.referer.empty()) h.set("Referer", c.referer);
    auto reply = request(addr_, "GET", "/embed/ssh?name=dev", h);
    EXPECT_EQ(reply.status, c.status) << c.referer;
    EXPECT_EQ(c.status == 302 ? reply.headers.get("Location") : reply.body, c.bodyOrLocation) << c.referer;
  }
  // The name may come from a JSON body instead of the query.
  qx::http::Headers h;
  h.set("Referer", "https://app2.box.example/");
  // The name is trimmed to web as in the query form, and the unknown key is ignored.
  auto fromBody = request(addr_, "GET", "/embed/ssh", h, R"({"name":" web ","other":1})");
  EXPECT_EQ(fromBody.status, 302);
  EXPECT_EQ(fromBody.headers.get("Location"), "https://webshell-box.example/?embed=1&name=web%40app2");
  auto badBody = request(addr_, "GET", "/embed/ssh", h, "{");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.body, "unexpected end of JSON input\n");
  // TearDown does not clear this hook. The checks above are non-fatal, so a failed one still
  // reaches this line.
  setQueryAppDomainsWithHeader(nullptr);
}

}  // namespace
}  // namespace qx::admin
