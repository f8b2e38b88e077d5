// The publish routes in process against fake platform steps: what survives a failed install,
// and create refusing to store anything without a publish host base URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <qx/http_client.hpp>
#include <qx/http_server.hpp>
#include <qx/runtime.hpp>

#include "api/api_proxy.h"
#include "api/unsafe_api.h"
#include "instances/instance_state.h"
#include "providers/webshell_providers.h"
#include "publish/platform_identity.h"
#include "publish/publish_handlers.h"
#include "publish/publish_shell.h"
#include "publish/publish_store.h"
#include "publish_test_util.h"

namespace fs = std::filesystem;
using namespace qx::admin;
using namespace std::chrono_literals;

namespace {

class fakeInstaller final : public publishShellHUXInstaller {
 public:
  void InstallHUXByURL(const platformCallContext& ctx, std::string_view url, std::string_view packageID,
                       std::string_view, std::string_view) override {
    std::unique_lock lk(mu);
    bool first = calls.empty();
    calls.push_back("install " + std::string(packageID) + " as " + ctx.uid);
    lastURL = std::string(url);
    if (++installing > 1) overlapped = true;
    cv.notify_all();
    // The first install stays open until a second one starts beside it, or a while passes.
    if (first && holdFirstInstall) cv.wait_for(lk, std::chrono::seconds(3), [&] { return overlapped; });
    --installing;
    if (failInstall) throw qx::Error("rpc error: code = FailedPrecondition desc = download failed");
  }
  void UninstallHUX(const platformCallContext&, std::string_view packageID) override {
    std::lock_guard lk(mu);
    calls.push_back("uninstall " + std::string(packageID));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::string lastURL;
  bool failInstall = false;
  bool holdFirstInstall = false;
  int installing = 0;
  bool overlapped = false;
};

class noAppsInstalled final : public publishedAppChecker {
 public:
  std::map<std::string, publishedAppMetadata> check(qx::Context, const qx::http::Headers&,
                                                    const std::vector<httpPublishRecord>&) override {
    return {};
  }
};

class failingTrigger final : public publishShellAPKTrigger {
 public:
  void trigger(std::string_view, std::string_view, std::string_view) override { throw qx::Error("status 500: down"); }
};

class PublishHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-publish-handlers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("QUENLIX_HUX_HTTP_PUBLISH_STORE_PATH", (dir_ / "store.json").c_str(), 1);
    ::setenv("QUENLIX_HUX_AUTOGEN_HUX_DIR", (dir_ / "hux").c_str(), 1);
    ::unsetenv("QUENLIX_HUX_PUBLISH_HTTP_PORT");
    resolvePublishAdminUID = [](qx::Context) { return std::string("1000"); };
    api_ = std::make_shared<apiProxy>();
    api_->states = std::make_shared<instanceStateStore>((dir_ / "states").string(), "app.me");
    instanceState st;
    st.Name = "alpha";
    api_->states->save(st);
    installer_ = std::make_shared<fakeInstaller>();
    api_->publishInstaller = installer_;
    api_->publishAPKTrigger = std::make_shared<failingTrigger>();
    ln_ = qx::listen(rt_.executor(), "127.0.0.1:0");
    auto api = api_;
    server_ = std::make_shared<qx::http::Server>(
        [api](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::http::awaitable<void> {
          if (req.path.starts_with("/unsafe_api/")) {
            unsafeAPIHandler unsafe{api};
            co_await unsafe.ServeHTTP(req, w);
            co_return;
          }
          auto h = apiProxy::routeFor(req.method, req.path);
          if (!h) {
            co_await qx::http::not_found(req, w);
            co_return;
          }
          co_await h(*api, req, w);
        });
    qx::spawn(rt_.executor(), server_->serve(ln_), "test server");
  }
  void TearDown() override {
    server_->close();
    setWebshellProviderCatalogLister(nullptr);
    resolvePublishAdminUID = cachedPublishAdminUID;
    ::unsetenv("QUENLIX_HUX_HTTP_PUBLISH_STORE_PATH");
    ::unsetenv("QUENLIX_HUX_AUTOGEN_HUX_DIR");
    ::unsetenv("QUENLIX_HUX_PUBLISH_HTTP_PORT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::pair<int, qx::Json> post(const std::string& path, const std::string& body, const std::string& contentType = "") {
    return qx::block_on_value(rt_.executor(), [&]() -> qx::awaitable<std::pair<int, qx::Json>> {
      qx::http::Client client;
      qx::http::ClientRequest req;
      req.method = path == "/api/publish/list" ? "GET" : "POST";
      req.url = "http://" + ln_->address() + path;
      req.body = body;
      if (!contentType.empty()) req.headers.set("Content-Type", contentType);
      auto ctx = qx::Context().with_timeout(60s);
      auto r = co_await client.request(qx::whole(ctx), std::move(req));
      std::string text = co_await r->read_all(SIZE_MAX);
      co_return std::make_pair(r->status, qx::parse_json_first(text));
    }());
  }

  fs::path dir_;
  qx::Runtime rt_{2, 2};
  std::shared_ptr<apiProxy> api_;
  std::shared_ptr<fakeInstaller> installer_;
  qx::ListenerPtr ln_;
  std::shared_ptr<qx::http::Server> server_;
};

TEST_F(PublishHandlers, CreateNeedsTheBaseURLBeforeStoring) {
  ::setenv("QUENLIX_HUX_PUBLISH_HTTP_PORT", "0", 1);
  auto [st, j] = post("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:8000"})");
  EXPECT_EQ(st, 500);
  EXPECT_EQ(j.value("error", ""), "publish host base url is unavailable");
  EXPECT_TRUE(httpPublishStore((dir_ / "store.json").string()).list().empty());
}

TEST_F(PublishHandlers, FailedInstallsKeepThePublishedService) {
  auto [st, created] = post("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:8000"})");
  ASSERT_EQ(st, 201);
  std::string id = created["record"]["id"];
  httpPublishStore store((dir_ / "store.json").string());

  // Installed, with the trigger's failure as a warning only.
  auto [st1, one] = post("/api/publish/http/install-shell-hux", R"({"id": ")" + id + R"(", "subdomain": "app", "title": "One"})");
  ASSERT_EQ(st1, 200) << one.dump();
  EXPECT_EQ(one["apk_build_warning"], true);
  EXPECT_EQ(one["apk_build_warning_detail"], "status 500: down");
  auto rec = store.loadByID(id);
  ASSERT_TRUE(rec);
  std::string firstPackage = rec->PackageID;
  EXPECT_FALSE(firstPackage.empty());
  EXPECT_EQ(installer_->calls, (std::vector<std::string>{"install " + firstPackage + " as 1000"}));

  // A failed install without an uninstall before it: the record is unchanged.
  installer_->failInstall = true;
  auto [st2, two] = post("/api/publish/http/install-shell-hux", R"({"id": ")" + id + R"(", "subdomain": "app", "title": "One"})");
  EXPECT_EQ(st2, 502);
  EXPECT_EQ(two.value("error", ""), "rpc error: code = FailedPrecondition desc = download failed");
  EXPECT_EQ(*store.loadByID(id), *rec);

  // A new title: the old package is uninstalled, the new install fails. The record stays with its
  // token and upstream and without package fields, so a list keeps it.
  auto [st3, three] = post("/api/publish/http/install-shell-hux", R"({"id": ")" + id + R"(", "subdomain": "app", "title": "Two"})");
  EXPECT_EQ(st3, 502);
  EXPECT_EQ(installer_->calls[2], "uninstall " + firstPackage);
  auto after = store.loadByID(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Token, rec->Token);
  EXPECT_EQ(after->Upstream, rec->Upstream);
  EXPECT_EQ(after->PackageID, "");
  EXPECT_EQ(after->Title, "");
  EXPECT_EQ(after->InstalledAt, "");
  auto [st4, list] = post("/api/publish/list", "");
  EXPECT_EQ(st4, 200);
  EXPECT_EQ(list.size(), 1u) << list.dump();
}

TEST_F(PublishHandlers, UploadedIconIsStoredAndReused) {
  auto [st, created] = post("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:8000"})");
  ASSERT_EQ(st, 201);
  std::string id = created["record"]["id"];
  std::string icon(defaultAutogenIconPNG());
  std::string form = "--b1\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + id +
                     "\r\n--b1\r\nContent-Disposition: form-data; name=\"subdomain\"\r\n\r\napp"
                     "\r\n--b1\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nIcon App"
                     "\r\n--b1\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"a.png\"\r\n\r\n" + icon +
                     "\r\n--b1--\r\n";
  auto [st1, one] = post("/api/publish/http/install-shell-hux", form, "multipart/form-data; boundary=b1");
  ASSERT_EQ(st1, 200) << one.dump();
  httpPublishStore store((dir_ / "store.json").string());
  auto rec = store.loadByID(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(decodePublishedIconPNGBase64(rec->IconPNGBase64), normalizeIconPNG(icon));
  // Without an icon the stored one is used again: same package, no uninstall.
  auto [st2, two] = post("/api/publish/http/install-shell-hux", R"({"id": ")" + id + R"(", "subdomain": "app", "title": "Icon App"})");
  ASSERT_EQ(st2, 200) << two.dump();
  EXPECT_EQ(store.loadByID(id)->PackageID, rec->PackageID);
  EXPECT_EQ(installer_->calls.size(), 2u);
  EXPECT_EQ(installer_->calls[1].rfind("install ", 0), 0u);
}

// A multipart re-install that sends no icon (an empty file part, or no icon field at all) keeps the
// stored icon: same package id, no uninstall, the icon still stored and inside the archive.
TEST_F(PublishHandlers, MultipartReinstallWithoutIconKeepsTheStoredIcon) {
  auto [st, created] = post("/api/publish/http/create", R"({"instance_name": "alpha", "upstream": "http://127.0.0.1:8000"})");
  ASSERT_EQ(st, 201);
  std::string id = created["record"]["id"];
  std::string icon = normalizeIconPNG(publishtest::png(16, 16));
  auto form = [&](const std::string& iconPart) {
    return "--b1\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + id +
           "\r\n--b1\r\nContent-Disposition: form-data; name=\"subdomain\"\r\n\r\napp"
           "\r\n--b1\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nIcon App\r\n" +
           iconPart + "--b1--\r\n";
  };
  auto iconPart = [](const std::string& bytes) {
    return "--b1\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" + bytes + "\r\n";
  };
  auto [st1, one] = post("/api/publish/http/install-shell-hux", form(iconPart(icon)), "multipart/form-data; boundary=b1");
  ASSERT_EQ(st1, 200) << one.dump();
  httpPublishStore store((dir_ / "store.json").string());
  const httpPublishRecord first = *store.loadByID(id);
  ASSERT_EQ(decodePublishedIconPNGBase64(first.IconPNGBase64), icon);

  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"an empty icon part", form(iconPart(""))},
      {"no icon field", form("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installer_->calls.clear();
    auto [code, reply] = post("/api/publish/http/install-shell-hux", c.body, "multipart/form-data; boundary=b1");
    ASSERT_EQ(code, 200) << reply.dump();
    auto rec = store.loadByID(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->PackageID, first.PackageID);
    EXPECT_EQ(rec->IconPNGBase64, first.IconPNGBase64);
    EXPECT_EQ(installer_->calls, (std::vector<std::string>{"install " + first.PackageID + " as 1000"}));
    std::string path = reply.value("file_path", "");
    std::ifstream in(path, std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto entries = publishtest::unzip(zip);
    ASSERT_EQ(entries.size(), 3u) << path;
    EXPECT_EQ(entries[2].first, "icon.png");
    EXPECT_EQ(entries[2].second, icon);
  }
}

// Creates through the cross-origin API that name one package id, sent at once, end as one record
// whose package was installed by one create at a time; each create answers with that record.
TEST_F(PublishHandlers, ConcurrentCrossOriginCreatesOfOnePackageMakeOneRecord) {
  webshellProviderCatalogItem provider;
  provider.PackageID = "cloud.example.term";
  provider.ResourceID = "default";
  provider.EntryURL = "https://term.box.example/open";
  setWebshellProviderCatalogLister(
      [provider](qx::Context, const qx::http::Headers*) -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
        co_return std::vector<webshellProviderCatalogItem>{provider};
      });
  api_->publishAppChecker = std::make_shared<noAppsInstalled>();
  installer_->holdFirstInstall = true;
  const std::string form = "--b1\r\nContent-Disposition: form-data; name=\"instance_name\"\r\n\r\nalpha"
                           "\r\n--b1\r\nContent-Disposition: form-data; name=\"upstream\"\r\n\r\nhttp://127.0.0.1:8000"
                           "\r\n--b1\r\nContent-Disposition: form-data; name=\"package_id\"\r\n\r\ndemo.shop"
                           "\r\n--b1\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nShop"
                           "\r\n--b1\r\nContent-Disposition: form-data; name=\"app_url\"\r\n\r\nhttps://shop.box.test/"
                           "\r\n--b1--\r\n";
  constexpr int kCreates = 6;
  std::vector<std::pair<int, qx::Json>> replies(kCreates);
  std::vector<std::thread> senders;
  for (int i = 0; i < kCreates; ++i) {
    senders.emplace_back([&, i] {
      replies[i] = qx::block_on_value(rt_.executor(), [&]() -> qx::awaitable<std::pair<int, qx::Json>> {
        qx::http::Client client;
        qx::http::ClientRequest req;
        req.method = "POST";
        req.url = "http://" + ln_->address() + "/unsafe_api/publish/services";
        req.body = form;
        req.headers.set("Content-Type", "multipart/form-data; boundary=b1");
        req.headers.set("Origin", "https://term.box.example");
        req.headers.set("X-QX-USER-ID", "1000");
        auto ctx = qx::Context().with_timeout(60s);
        auto r = co_await client.request(qx::whole(ctx), std::move(req));
        std::string text = co_await r->read_all(SIZE_MAX);
        co_return std::make_pair(r->status, qx::parse_json_first(text));
      }());
    });
  }
  for (auto& t : senders) t.join();
  auto records = httpPublishStore((dir_ / "store.json").string()).list();
  ASSERT_EQ(records.size(), 1u);
  for (const auto& [status, body] : replies) {
    EXPECT_EQ(status, 201) << body.dump();
    EXPECT_EQ(body.value("id", ""), records[0].ID);
  }
  EXPECT_EQ(records[0].PackageID, "demo.shop");
  EXPECT_FALSE(installer_->overlapped);
  EXPECT_EQ(installer_->calls.size(), static_cast<std::size_t>(kCreates));

  // One delete withdraws the one service; nothing is left behind for a list to prune.
  auto deleted = qx::block_on_value(rt_.executor(), [&]() -> qx::awaitable<int> {
    qx::http::Client client;
    qx::http::ClientRequest req;
    req.method = "DELETE";
    req.url = "http://" + ln_->address() + "/unsafe_api/publish/services/" + records[0].ID;
    req.headers.set("Origin", "https://term.box.example");
    req.headers.set("X-QX-USER-ID", "1000");
    auto ctx = qx::Context().with_timeout(60s);
    auto r = co_await client.request(qx::whole(ctx), std::move(req));
    co_await r->read_all(SIZE_MAX);
    co_return r->status;
  }());
  EXPECT_EQ(deleted, 200);
  EXPECT_TRUE(httpPublishStore((dir_ / "store.json").string()).list().empty());
  EXPECT_EQ(installer_->calls.back(), "uninstall demo.shop");
}

}  // namespace
