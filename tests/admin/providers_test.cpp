// The web-shell provider catalogue read from descriptor trees made by the tests, with the
// package manager's answer played by a fake that counts its calls.
#include "api/unsafe_api.h"
#include "providers/webshell_providers.h"

#include <gtest/gtest.h>

#include <qx/http_server.hpp>
#include <qx/log.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qx::admin {
namespace {

namespace fs = std::filesystem;

// Runs a coroutine to its end on the shared runtime and returns its value. An exception thrown in
// the coroutine comes out of this call, which the failure tests rely on.
template <class T>
T run(qx::awaitable<T> task) {
  return qx::block_on_value(qx::Runtime::global().executor(), std::move(task));
}

// A test writes descriptors with descriptor(), fills apps_ with what the package manager should
// report, and reads the result through list(). The hook set in SetUp answers from apps_ at the
// time of the call, so apps_ may be changed between listings.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running side by side out of each other's
    // tree; the remove_all clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("qx-provider-tree-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    calls_ = 0;
    // The lambda holds a pointer to this fixture, so TearDown must clear the hook before the
    // fixture is gone. wanted_ keeps the ids of the latest call, and list() blocks until the hook
    // is done, so the test can read it afterwards.
    setQueryAppCatalogWithHeader([this](qx::Context, const qx::http::Headers*, std::vector<std::string> ids)
                                     -> qx::awaitable<std::map<std::string, appCatalogMetadata>> {
      ++calls_;
      wanted_ = ids;
      co_return apps_;
    });
    ::unsetenv("MORVITH_APP_DOMAIN");
  }
  void TearDown() override {
    setQueryAppCatalogWithHeader(nullptr);
    setWebshellProviderCatalogLister(nullptr);
    ::unsetenv("MORVITH_APP_DOMAIN");
    fs::remove_all(root_);
  }
  // rel is package/resource, such as a.pkg/aa. The stream is a temporary, closed at the end of the
  // statement, so the text is in the file before the next listing.
  void descriptor(const std::string& rel, const std::string& text) {
    fs::create_directories(root_ / rel);
    std::ofstream(root_ / rel / "webshell-provider.json") << text;
  }
  std::vector<webshellProviderCatalogItem> list(const qx::http::Headers* headers = nullptr) {
    return run(listWebshellProviderCatalogAt(root_.string(), qx::Context::background(), headers));
  }
  static std::vector<std::string> ids(const std::vector<webshellProviderCatalogItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.ID);
    return out;
  }

  fs::path root_;
  std::atomic<int> calls_{0};
  std::vector<std::string> wanted_;
  std::map<std::string, appCatalogMetadata> apps_;
};

TEST_F(CatalogTest, MissingAndEmptyRoot) {
  fs::remove_all(root_);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(calls_, 0) << "no package-manager call without a tree";
  fs::create_directories(root_);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(calls_, 1);
}

// What the walk takes and what it passes over; one bad resource never hides the others.
TEST_F(CatalogTest, WalkSkipsWhatItCannotUse) {
  // b.pkg is made before a.pkg and zz before aa, but the result is expected in sorted order, so it
  // cannot depend on the order of creation.
  descriptor("b.pkg/web", R"({"root_path": "app", "support_home": true})");
  descriptor("a.pkg/zz", "{}");
  descriptor("a.pkg/aa", "{}");
  descriptor(".hidden/web", "{}");           // dot directory at the package level
  descriptor("a.pkg/.dot", "{}");            // and at the resource level
  fs::create_directories(root_ / "a.pkg/empty");  // no descriptor: skipped
  std::ofstream(root_ / "plain-file") << "x";     // files at both levels
  std::ofstream(root_ / "a.pkg/plain-file") << "x";
  descriptor("bad.pkg/broken", "{");                         // not JSON
  descriptor("bad.pkg/typed", R"({"support_home": "yes"})");  // wrong type
  descriptor("bad.pkg/Default", "{}");                       // name outside the pattern
  fs::create_directories(root_ / "bad.pkg/Upper");           // same, without a descriptor
  descriptor("Bad_Pkg/web", "{}");
  fs::create_directories(root_ / "unreadable.pkg");
  descriptor("unreadable.pkg/web", "{}");
  fs::permissions(root_ / "unreadable.pkg/web/webshell-provider.json", fs::perms::none);

  auto items = list();
  std::vector<std::string> want{"a.pkg/aa", "a.pkg/zz", "b.pkg/web"};
  // Root reads files whatever their mode; as another user the unreadable one is skipped too.
  if (::geteuid() == 0) want.push_back("unreadable.pkg/web");
  EXPECT_EQ(ids(items), want);
  EXPECT_EQ(calls_, 1);
  // The order in which ids are asked for is not checked, hence the sort. a.pkg has two resources
  // and so appears twice.
  std::sort(wanted_.begin(), wanted_.end());
  std::vector<std::string> wantedIDs{"a.pkg", "a.pkg", "b.pkg"};
  if (::geteuid() == 0) wantedIDs.push_back("unreadable.pkg");
  EXPECT_EQ(wanted_, wantedIDs) << "one id per found resource";
  const auto& web = items[2];
  EXPECT_EQ(web.RootPath, "/app/");
  EXPECT_TRUE(web.SupportsHome);
  EXPECT_EQ(web.Kind, "webshell");
  EXPECT_EQ(web.EntryURL, "") << "no domain reported";
  EXPECT_EQ(web.Label, "b.pkg/web") << "the id is the last fallback";
}

// Blanks are trimmed and the result starts and ends with a slash: //a/b// becomes /a/b/ and an
// empty path becomes /. A descriptor without root_path is treated like the empty one.
TEST_F(CatalogTest, RootPathTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"app", "/app/"}, {"//a/b//", "/a/b/"}, {" x ", "/x/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeWebshellProviderRootPath(in), out) << in;
  descriptor("p.pkg/none", R"({"other": 1})");
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].RootPath, "/");
}

// An entry URL is https, then the host of the reported domain without port or path, then the
// normalised root path. Url.Example:8443/ignored with root_path t gives the host Url.Example,
// capitals kept, and the path /t/.
TEST_F(CatalogTest, EntryURLsFromDomains) {
  descriptor("url.pkg/r", R"({"root_path": "t"})");
  descriptor("port.pkg/r", "{}");
  descriptor("bare.pkg/r", "{}");
  descriptor("path.pkg/r", "{}");
  descriptor("cloud.morvith.quenlix.entry/default", "{}");
  descriptor("cloud.morvith.quenlix.entry/other", "{}");
  apps_ = {{"url.pkg", {"https://Url.Example:8443/ignored", "Url"}},
           {"port.pkg", {"port.example:9000", ""}},
           {"bare.pkg", {" bare.example ", ""}},
           {"path.pkg", {"path.example/x", ""}},
           {"cloud.morvith.quenlix.entry", {"reported.example", "Quenlix"}}};
  auto byID = [](const std::vector<webshellProviderCatalogItem>& items) {
    std::map<std::string, webshellProviderCatalogItem> m;
    for (const auto& i : items) m[i.ID] = i;
    return m;
  };
  auto m = byID(list());
  EXPECT_EQ(m["url.pkg/r"].EntryURL, "https://Url.Example/t/");
  EXPECT_EQ(m["url.pkg/r"].Label, "Url");
  EXPECT_EQ(m["port.pkg/r"].EntryURL, "https://port.example/");
  EXPECT_EQ(m["bare.pkg/r"].EntryURL, "https://bare.example/");
  EXPECT_EQ(m["path.pkg/r"].EntryURL, "") << "a path without a scheme is no domain";
  // The default resource of this package gets webshell- in front of the host, so reported.example
  // becomes webshell-reported.example.
  EXPECT_EQ(m["cloud.morvith.quenlix.entry/default"].EntryURL, "https://webshell-reported.example/");
  EXPECT_TRUE(m["cloud.morvith.quenlix.entry/default"].Builtin);
  EXPECT_EQ(m["cloud.morvith.quenlix.entry/other"].EntryURL, "https://reported.example/") << "prefix only for default";
  EXPECT_FALSE(m["cloud.morvith.quenlix.entry/other"].Builtin);

  // The admin application's own domain wins for its package, whatever the platform reports.
  ::setenv("MORVITH_APP_DOMAIN", " own.example ", 1);
  // apps_ still says reported.example and the tree is unchanged, so the new hosts can come from
  // the variable alone, which is trimmed and takes effect on this next listing.
  m = byID(list());
  EXPECT_EQ(m["cloud.morvith.quenlix.entry/default"].EntryURL, "https://webshell-own.example/");
  EXPECT_EQ(m["cloud.morvith.quenlix.entry/other"].EntryURL, "https://own.example/");
  EXPECT_EQ(m["url.pkg/r"].EntryURL, "https://Url.Example/t/");
}

// The built-in provider takes its label from Accept-Language and not from the reported title,
// which a provider of another package does show.
TEST_F(CatalogTest, BuiltinLabelFollowsTheLanguage) {
  descriptor("cloud.morvith.quenlix.entry/default", "{}");
  apps_ = {{"cloud.morvith.quenlix.entry", {"box.example", "Title ignored"}}};
  const std::pair<const char*, const char*> cases[] = {
      {"", "Built-in WebShell"},
      {"zh-CN,zh;q=0.9", "内置 WebShell"},
      {"en-US,en;q=0.9", "Built-in WebShell"},
  };
  for (const auto& [lang, label] : cases) {
    qx::http::Headers h;
    if (*lang) h.set("Accept-Language", lang);
    auto items = list(&h);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Label, label) << lang;
  }
}

TEST_F(CatalogTest, PackageManagerFailureFailsTheCatalogue) {
  descriptor("a.pkg/r", "{}");
  setQueryAppCatalogWithHeader([](qx::Context, const qx::http::Headers*, std::vector<std::string>)
                                   -> qx::awaitable<std::map<std::string, appCatalogMetadata>> {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
    // error travels through the awaited task instead of straight out of the hook call.
    throw qx::Error("package manager is down");
    co_return std::map<std::string, appCatalogMetadata>{};
  });
  try {
    list();
    ADD_FAILURE() << "no error";
  } catch (const qx::Error& e) {
    EXPECT_STREQ(e.what(), "package manager is down");
  }
}

// Inside a scope the catalogue is listed once for those headers, its error included; a scope
// made for a copy of the request shares the listing.
TEST_F(CatalogTest, OneListingPerScope) {
  std::atomic<int> listings{0};
  bool fail = false;
  setWebshellProviderCatalogLister([&](qx::Context, const qx::http::Headers*)
                                       -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
    ++listings;
    if (fail) throw qx::Error("catalogue down");
    webshellProviderCatalogItem item;
    item.PackageID = "cloud.morvith.quenlix.entry";
    item.ResourceID = "default";
    co_return std::vector<webshellProviderCatalogItem>{item};
  });
  // The three header sets are all empty and so equal in content; other still gets a listing of its
  // own below, so sharing goes by the header object and not by what it holds.
  qx::http::Headers a, copy, other;
  {
    webshellProviderCatalogScope scope(&a);
    // Ties copy to the listing of a. With the nested scope below on the same headers, ten lookups
    // in the loop lead to one listing.
    webshellProviderCatalogScope shared(&copy, &a);
    webshellProviderCatalogScope nested(&a);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(run(findWebshellProvider(qx::Context::background(), &a, "cloud.morvith.quenlix.entry", "default")));
      EXPECT_EQ(run(listWebshellProviderCatalog(qx::Context::background(), &copy)).size(), 1u);
    }
    EXPECT_EQ(listings, 1);
    run(listWebshellProviderCatalog(qx::Context::background(), &other));
    run(listWebshellProviderCatalog(qx::Context::background(), nullptr));
    EXPECT_EQ(listings, 3) << "no scope, no sharing";
  }
  run(listWebshellProviderCatalog(qx::Context::background(), &a));
  EXPECT_EQ(listings, 4) << "the scope ended";
  // Set before the new scope's first lookup, whose error is then remembered: three calls throw,
  // but the count goes from 4 to just 5.
  fail = true;
  webshellProviderCatalogScope scope(&a);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(run(listWebshellProviderCatalog(qx::Context::background(), &a)), qx::Error);
  EXPECT_EQ(listings, 5);
}

// The start-up warm-up: one GET of the built-in provider's entry URL, redirects not followed,
// only a status of 400 or more logged as a failure.
TEST(WebshellWarmup, OneRequestAndItsVerdict) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;  // method, target, user agent
  };
  // Shared with the handler by shared_ptr, so the state lives as long as the server needs it, even
  // past the end of the test.
  auto seen = std::make_shared<Seen>();
  auto status = std::make_shared<std::atomic<int>>(200);
  qx::http::Handler handler = [seen, status](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
    {
      std::lock_guard lock(seen->mu);
      seen->lines.push_back(req.method + " " + req.target + " " + req.headers.get("User-Agent"));
    }
    if (*status == 302) w.header().set("Location", "/elsewhere");
    w.write_header(*status);
    co_await w.write("body");
  };
  auto ex = qx::Runtime::global().executor();
  auto server = std::make_shared<qx::http::Server>(handler);
  qx::ListenerPtr listener = qx::listen(ex, "127.0.0.1:0");
  std::string addr = listener->address();
  qx::spawn(ex, server->serve(listener), "warm-up peer");

  setWebshellProviderCatalogLister([addr](qx::Context, const qx::http::Headers* headers)
                                       -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
    EXPECT_EQ(headers, nullptr) << "the warm-up lists without request headers";
    webshellProviderCatalogItem item;
    item.PackageID = "cloud.morvith.quenlix.entry";
    item.ResourceID = "default";
    item.EntryURL = "http://" + addr + "/app/";
    co_return std::vector<webshellProviderCatalogItem>{item};
  });
  // The log goes to a file that is unlinked at once: it has no name but stays readable through fd
  // until the close.
  char path[] = "/tmp/qx-warmup-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  qx::set_log_fd(fd);
  // pread at offset 0 reads from the start without moving the file offset of fd. An empty file or
  // a failed read gives an empty string.
  auto logged = [fd] {
    std::string out(8192, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  const std::pair<int, const char*> cases[] = {
      {200, ""}, {302, ""}, {404, "warm default webshell provider failed: default webshell provider returned 404 Not Found"}};
  for (const auto& [code, want] : cases) {
    *status = code;
    ::ftruncate(fd, 0);
    // Returns once the warm-up is over, so its log lines can be read right after. A 404 is
    // reported there and not thrown.
    qx::block_on(qx::Runtime::global().executor(), WarmDefaultWebshellProvider(qx::Context::background()));
    std::string text = logged();
    if (*want) {
      EXPECT_NE(text.find(want), std::string::npos) << code << ": " << text;
    } else {
      EXPECT_EQ(text, "") << code;
    }
  }
  // The descriptor is taken from the logger before it is closed, so later log lines do not go to a
  // closed or reused one.
  qx::set_log_fd(-1);
  ::close(fd);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->lines, std::vector<std::string>(3, "GET /app/ quenlix-admin-webshell-provider-warmup"))
        << "one request per warm-up, the redirect not followed";
  }
  setWebshellProviderCatalogLister(nullptr);
  server->close();
}

TEST(UnsafePublishForm, AppURLAndSwitchTables) {
  // A good address is cut to scheme, authority and a slash: user info and port stay, while path,
  // query and fragment go. An empty result marks a refusal, here for http, a missing host or a
  // missing scheme.
  const std::pair<const char*, const char*> urls[] = {
      {" https://shop.box.example/a/b?x=1#f ", "https://shop.box.example/"},
      {"https://u:p@shop.box.example:8443/x", "https://u:p@shop.box.example:8443/"},
      {"http://shop.box.example/", ""},
      {"https:///nohost", ""},
      {"shop.box.example", ""},
      {"", ""},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(normalizeUnsafePublishAppURL(in), out) << in;
  // The label is the part of the host before the first dot, or the whole host without one.
  // Capitals, an underscore or a leading hyphen give an empty result.
  const std::pair<const char*, const char*> labels[] = {
      {"https://shop.box.example/", "shop"},
      {"https://Shop.box.example/", ""},
      {"https://sh_op.box.example/", ""},
      {"https://single/", "single"},
      {"https://-x.box.example/", ""},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(appURLHostLabel(in), out) << in;
  // Case and surrounding blanks do not matter. An empty value counts as false, while a word such
  // as maybe throws.
  for (const char* yes : {"1", "t", "TRUE", " YES ", "on"}) EXPECT_TRUE(parseBoolFormValue(yes)) << yes;
  for (const char* no : {"", "0", "f", "False", "off", "no"}) EXPECT_FALSE(parseBoolFormValue(no)) << no;
  try {
    parseBoolFormValue("maybe");
    ADD_FAILURE() << "no error";
  } catch (const qx::Error& e) {
    EXPECT_STREQ(e.what(), "skip_auth must be a boolean");
  }
}

}  // namespace
}  // namespace qx::admin
