// The router and the "/api/" route table against a real listening server:
// route dispatch, the pass-through to the core (plain, streamed, upgraded),
// the "/api" redirect, the provider origin gate and the core being down.
#include "../admin-instances/test_util.h"
#include "admin_test_util.h"
#include "api/api_proxy.h"
#include "builds/build_handlers.h"
#include "instances/instance_handlers.h"
#include "providers/provider_handlers.h"
#include "publish/publish_handlers.h"
#include "snapshots/snapshot_handlers.h"
#include "ssh/ssh_handlers.h"
#include "providers/webshell_providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace qx::admin {
namespace {

using testing::AdminUnderTest;
using testing::FakeCore;
using testing::request;

const char* kCapsOK = R"({"stream_protocols":["yamux-v1"]})";

// Each test gets a fake core on a Unix socket in its own temporary directory and an admin that
// dials it. A test sends requests to addr_ and then looks at what the core recorded. The canned
// replies are set before the core starts, and the core is up before the admin is built.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::tempDir("router");
    core_ = std::make_unique<FakeCore>(dir_ + "/core.sock");
    core_->setReply("/api/capabilities", 200, kCapsOK);
    core_->setReply("/api/list", 200, "[]");
    core_->start();
    admin_ = std::make_unique<AdminUnderTest>(AdminUnderTest::Options{"unix://" + dir_ + "/core.sock"});
    addr_ = admin_->address();
    // A fatal failure here makes gtest skip the test body but still run TearDown, so no test sends
    // requests to an empty address.
    ASSERT_FALSE(addr_.empty()) << admin_->error();
    // Drops what the core saw while the admin was starting, so checks that nothing reached the
    // core count only the test's own requests.
    core_->clearSeen();
  }
  void TearDown() override {
    // The lister is installed through a free function and not on admin_, so one left by a test
    // would carry over into the next.
    setWebshellProviderCatalogLister(nullptr);
    // The admin goes before the core it dials, and the directory goes last because it holds the
    // core's socket.
    admin_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Requests that came through the pass-through (it adds X-Forwarded-For).
  std::vector<testing::seenRequest> proxied() const {
    // The admin's own handlers may call the core too, so a plain seen() cannot tell a
    // passed-through request from one a handler made.
    std::vector<testing::seenRequest> out;
    for (auto& s : core_->seen())
      if (s.headers.has("X-Forwarded-For")) out.push_back(s);
    return out;
  }

  std::string dir_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<AdminUnderTest> admin_;
  std::string addr_;
};

// Needs no server: it compares handler pointers, first through the lookup and then against the
// table itself. The lookup alone would not notice an extra row, and the table alone would not
// notice a broken lookup.
TEST(RouteTable, EachRowReachesItsHandler) {
  struct Row {
    const char* method;
    const char* path;
    routeHandler handler;
  };
  const Row rows[] = {
      {"GET", "/api/list", &handleList},
      {"GET", "/api/publish/list", &handleHTTPPublishList},
      {"GET", "/api/publish/status", &handleHTTPPublishStatus},
      {"POST", "/api/publish/http/create", &handleHTTPPublishCreate},
      {"POST", "/api/publish/http/update", &handleHTTPPublishUpdate},
      {"POST", "/api/publish/http/delete", &handleHTTPPublishDelete},
      {"POST", "/api/publish/http/install-shell-hux", &handlePublishedHTTPShellInstall},
      {"GET", "/api/snapshot/list", &handleSnapshotList},
      {"POST", "/api/snapshot/create", &handleSnapshotCreate},
      {"POST", "/api/snapshot/delete", &handleSnapshotDelete},
      {"POST", "/api/snapshot/switch", &handleSnapshotSwitch},
      {"GET", "/api/owner-icon", &handleOwnerIcon},
      {"GET", "/api/webshell/providers", &handleWebshellProviderCatalog},
      {"GET", "/api/webshell/vostrel/provider-status", &handleWebshellVostrelProviderStatus},
      {"POST", "/api/create", &handleCreate},
      {"POST", "/api/create-stream", &handleCreateStream},
      {"GET", "/api/build/log", &handleBuildLog},
      {"POST", "/api/build/delete", &handleBuildDelete},
      {"POST", "/api/start", &handleStart},
      {"POST", "/api/stop", &handleStop},
      {"POST", "/api/check-name", &handleCheckName},
      {"POST", "/api/instance/update", &handleInstanceUpdate},
      {"POST", "/api/check-port", &handleCheckPort},
      {"POST", "/api/delete", &handleDelete},
  };
  for (const auto& r : rows) EXPECT_EQ(apiProxy::routeFor(r.method, r.path), r.handler) << r.method << " " << r.path;

  // The table holds exactly these rows, in this order.
  auto table = routeTable();
  // Fatal on purpose: the loop below indexes rows by the table's size and would run past its end
  // if the table were longer.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].method, rows[i].method) << i;
    EXPECT_EQ(table[i].path, rows[i].path) << i;
    EXPECT_EQ(table[i].handler, rows[i].handler) << i;
  }

  // A listed path with another method, another case or a trailing "/" is no row.
  const std::pair<const char*, const char*> unlisted[] = {
      {"POST", "/api/list"},  {"GET", "/api/start"},     {"HEAD", "/api/list"}, {"get", "/api/list"},
      {"GET", "/api/list/"},  {"GET", "/API/list"},      {"GET", "/api/other"}, {"OPTIONS", "/api/list"},
      {"PUT", "/api/create"}, {"GET", "/api/network/parents"},
  };
  // A null handler is what sends a request on to the core; the next test sends some of these same
  // pairs, such as POST "/api/list", through the server.
  for (const auto& [m, p] : unlisted) EXPECT_EQ(apiProxy::routeFor(m, p), nullptr) << m << " " << p;
}

TEST_F(RouterTest, UnlistedRequestsReachTheCoreUnchanged) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The escapes matter: a target that was decoded and rebuilt on the way would turn "/api/a%2Fb"
  // into "/api/a/b" and fail the exact comparison below. "POST /api/list" shows that the method
  // counts as well as the path.
  const Case cases[] = {
      {"POST", "/api/list", R"({"x":1})"},
      {"GET", "/api/start?name=demo&x=%20y", ""},
      {"GET", "/api/network/parents", ""},
      {"DELETE", "/api/instances/demo", ""},
      {"PUT", "/api/a%2Fb?q=1", "raw body"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of one below belongs to this request alone.
    core_->clearSeen();
    qx::http::Headers h;
    h.set("X-Custom", "kept");
    auto reply = request(addr_, c.method, c.target, h, c.body);
    EXPECT_EQ(reply.status, 200) << c.target;
    // The core's own reply header has to travel back through the admin, which shows that the
    // answer came from the core.
    EXPECT_FALSE(reply.headers.get("X-Core").empty()) << c.target;
    auto seen = proxied();
    // Fatal, because the lines below read seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.get("X-Custom"), "kept");
    // The incoming Host goes on unchanged.
    EXPECT_EQ(seen[0].host, addr_);
  }
}

// The bodies are empty, so a handler may well refuse the request; the status is therefore left
// unchecked. What counts is that the reply is not the core's echo and that nothing arrived with
// the pass-through's header.
TEST_F(RouterTest, ListedRoutesDoNotPassThrough) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/publish/status"}, {"POST", "/api/snapshot/switch"}, {"GET", "/api/build/log"},
           {"POST", "/api/check-port"}, {"GET", "/api/webshell/providers"}}) {
    core_->clearSeen();
    auto reply = request(addr_, method, path, {}, "");
    EXPECT_NE(reply.headers.get("X-Core"), "echo") << path;
    EXPECT_TRUE(proxied().empty()) << path;
  }
}

TEST_F(RouterTest, ApiWithoutSlashRedirects) {
  for (const char* target : {"/api", "/api?x=1"}) {
    auto reply = request(addr_, "GET", target);
    // The client reports the 301 itself and does not follow it. The query is not carried over:
    // "/api?x=1" also leads to "/api/".
    EXPECT_EQ(reply.status, 301) << target;
    EXPECT_EQ(reply.headers.get("Location"), "/api/") << target;
  }
  EXPECT_TRUE(core_->seen().empty());
}

// Runs in two halves: first which origins get through and which headers they receive, then which
// request headers a preflight is granted. The provider set up here matters for the "provider host"
// case, whose origin has the host of EntryURL.
TEST_F(RouterTest, OriginGate) {
  webshellProviderCatalogItem provider;
  provider.ID = "cloud.morvith.quenlix.entry/default";
  provider.PackageID = "cloud.morvith.quenlix.entry";
  provider.ResourceID = "default";
  provider.EntryURL = "https://webshell-box.example/";
  // The provider is captured by value, so the installed lister owns its copy and does not depend
  // on this local.
  setWebshellProviderCatalogLister([provider](qx::Context, const qx::http::Headers*)
                                       -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
    co_return std::vector<webshellProviderCatalogItem>{provider};
  });

  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;            // 0: passed to the core
    std::string error;     // JSON error of a refusal
    // When true, the Origin must be the first entry of headers, because the check below reads
    // headers[0].
    bool corsHeaders;
  };
  const std::string own = "http://" + addr_;
  const Case cases[] = {
      {"no origin", "GET", {}, 0, "", false},
      {"blank origin", "GET", {{"Origin", "  "}}, 0, "", false},
      {"other site", "GET", {{"Origin", "https://evil.example"}}, 403, "webshell provider origin is not allowed", false},
      {"no scheme", "GET", {{"Origin", "evil.example"}}, 403, "invalid origin", false},
      {"opaque", "GET", {{"Origin", "null"}}, 403, "invalid origin", false},
      {"preflight from anywhere", "OPTIONS", {{"Origin", "https://evil.example"}}, 204, "", true},
      {"own host", "GET", {{"Origin", own}}, 0, "", true},
      {"forwarded host", "GET", {{"Origin", "https://Box.Example"}, {"X-Forwarded-Host", "a.example, box.example"}}, 0, "", true},
      {"port 443 dropped", "GET", {{"Origin", "https://box.example:443"}, {"Forwarded", "for=1.2.3.4;host=\"box.example\";proto=https"}}, 0, "", true},
      {"port must match", "GET", {{"Origin", "https://box.example:8443"}, {"X-Original-Host", "box.example"}}, 403, "webshell provider origin is not allowed", false},
      {"provider host", "POST", {{"Origin", "https://webshell-box.example"}}, 0, "", true},
  };
  for (const auto& c : cases) {
    core_->clearSeen();
    qx::http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto reply = request(addr_, c.method, "/api/echo", h);
    // Zero stands for the pass-through: the fake core answers 200 and must have seen the request
    // exactly once.
    if (c.status == 0) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(proxied().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(reply.status, c.status) << c.name;
      // Uses seen() and not proxied(): a refusal or a preflight must cause no call to the core at
      // all, not even one made by the admin itself.
      EXPECT_TRUE(core_->seen().empty()) << c.name;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
      // Pins the exact bytes, including the two-space indent and the final newline.
      EXPECT_EQ(reply.body, "{\n  \"error\": \"" + c.error + "\"\n}\n") << c.name;
    }
    if (c.corsHeaders) {
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), qx::trim_space(c.headers[0].second)) << c.name;
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Credentials"), "true") << c.name;
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << c.name;
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"), "Content-Type") << c.name;
      // Reads the list of values, since Vary is sent as two separate fields and a single lookup
      // would not show both or their order.
      EXPECT_EQ(reply.headers.values("Vary"),
                (std::vector<std::string>{"Origin", "Access-Control-Request-Headers"}))
          << c.name;
    } else {
      // Requests without an origin and refused ones get no such header, so a browser keeps the
      // reply from a page on another site.
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin")) << c.name;
    }
  }

  // A preflight naming its headers gets them back, except those that would let a page claim a
  // public host or a user; its body is empty.
  struct Preflight {
    const char* asked;
    const char* allowed;
  };
  // Names are dropped whatever their case, but only as whole names: "x-forwarded-hosts" and
  // "forwarded-for" stay. The seventh row loses X-ORIGINAL-HOST, forwarded and x-qx-user-id and
  // leaves "content-type, x-token". If nothing is left, or nothing was asked for, the answer falls
  // back to "Content-Type". A list with nothing to drop keeps its own spacing inside.
  const Preflight preflights[] = {
      {" X-Token, Content-Type ", "X-Token, Content-Type"},
      {"content-type,x-token", "content-type,x-token"},
      {"", "Content-Type"},
      {"x-forwarded-host", "Content-Type"},
      {"content-type,x-forwarded-host", "content-type"},
      {"X-Forwarded-Host, Content-Type", "Content-Type"},
      {"content-type, X-ORIGINAL-HOST, forwarded, x-qx-user-id, x-token", "content-type, x-token"},
      {"Forwarded,X-Qx-User-Id", "Content-Type"},
      {"x-forwarded-hosts, forwarded-for", "x-forwarded-hosts, forwarded-for"},
      {" , X-Forwarded-Host , ", "Content-Type"},
  };
  // Cleared once before the loop, so the check after it covers the whole run of preflights.
  core_->clearSeen();
  for (const auto& p : preflights) {
    qx::http::Headers h;
    h.set("Origin", "https://evil.example");
    h.set("Access-Control-Request-Method", "POST");
    h.set("Access-Control-Request-Headers", p.asked);
    auto reply = request(addr_, "OPTIONS", "/api/stop", h);
    EXPECT_EQ(reply.status, 204) << p.asked;
    EXPECT_EQ(reply.body, "") << p.asked;
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"), p.allowed) << p.asked;
    // A preflight echoes even an origin whose GET is refused with 403 above; the decision falls on
    // the request that follows it.
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "https://evil.example") << p.asked;
  }
  EXPECT_TRUE(core_->seen().empty());
}

// On a full disk the list still answers with what the stores hold; the normalising rewrites of
// the files read wait for a later read.
TEST_F(RouterTest, ListServesRecordsItCannotRewrite) {
  // Both variables must be set before the test runs, since building a std::string from a null
  // pointer is undefined.
  const std::string states = ::getenv("QUENLIX_HUX_STATE_DIR");
  const std::string sessions = ::getenv("QUENLIX_HUX_BUILD_SESSION_DIR");
  const std::string state = R"({"name": "a", "rootfs_path": "/qorapp/var/quenlix/rootfs/a", "security_level": "user"})";
  // The status has blanks around it, so reading this record calls for a normalised value; the
  // reply must show "failed" while the file keeps " failed ".
  const std::string session = R"({"name": "b", "status": " failed ", "enable_ssh": true})";
  qxtest::writeFile(states + "/a.json", state);
  qxtest::writeFile(sessions + "/b.json", session);
  testing::httpReply reply;
  {
    // Lives only for the request: the two files are written before the block, and the checks come
    // after it.
    qxtest::FileWritesFail full;
    reply = request(addr_, "GET", "/api/list");
  }
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto rows = qx::parse_json_first(reply.body);
  ASSERT_TRUE(rows.is_array()) << reply.body;
  // Keyed by name because the order of the rows is not the point here. The core's list is empty,
  // so "a", which has no stored status, is reported as "stopped".
  std::map<std::string, std::string> status;
  for (const auto& r : rows) status[r.value("name", "")] = r.value("status", "");
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"a", "stopped"}, {"b", "failed"}})) << reply.body;
  // Comparing the full text also catches a file that was emptied or cut short by the failed write.
  EXPECT_EQ(qxtest::readFile(states + "/a.json"), state);
  EXPECT_EQ(qxtest::readFile(sessions + "/b.json"), session);
}

// The gate answers every preflight with 204; the device-bridge routes check the source first.
TEST_F(RouterTest, DeviceBridgePathsBypassTheGate) {
  qx::http::Headers h;
  h.set("Origin", "https://evil.example");
  for (const char* path : {"/api/webshell/vostrel/provider-status", "/api/webshell/vostrel/provider-frame",
                           "/api/webshell/vostrel/provider-state"}) {
    auto reply = request(addr_, "OPTIONS", path, h);
    // Any status but the gate's 204 will do, since the answer depends on the source check and not
    // on the origin.
    EXPECT_NE(reply.status, 204) << path;
  }
  EXPECT_TRUE(proxied().empty());
}

TEST_F(RouterTest, CoreDownAnswers502WithTheDialError) {
  // The expected text below is the error for a missing socket file, so stopping the core has to
  // remove the file too; a leftover file with no listener would give "connection refused".
  core_->stop();
  auto reply = request(addr_, "GET", "/api/anything");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The dial error is passed on as plain text with a newline, unlike the gate's JSON refusals.
  EXPECT_EQ(reply.body, "dial unix " + dir_ + "/core.sock: connect: no such file or directory\n");
}

// A malformed chunked body is answered 400 and the connection closed, on the pass-through as on
// the admin's own routes.
TEST_F(RouterTest, MalformedChunkedBodyIsAnswered400AndClosed) {
  // The first path has no row in the route table and goes to the core; the second has its own
  // handler, so both ways of reading a body are covered.
  for (const char* path : {"/api/foo", "/api/create"}) {
    SCOPED_TRACE(path);
    auto out = qx::block_on_value(testing::ex(), [](std::string addr, std::string path) -> qx::awaitable<std::string> {
      auto ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
      auto conn = co_await qx::dial_tcp(qx::opening(ctx), addr);
      auto ex = co_await boost::asio::this_coro::executor;
      // Closes the connection once the 30 seconds are over, so an admin that keeps it open cannot
      // hang the read below.
      qx::CloseOnDone guard(ctx, ex, [conn] { conn->close(); });
      // Written by hand on a raw connection to get the bad framing across: "zz" stands where a
      // hexadecimal chunk size belongs.
      co_await conn->write_all("POST " + path + " HTTP/1.1\r\nHost: " + addr +
                               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
      std::string got = co_await conn->read_to_end();  // ends only when the admin closes
      guard.release();
      // The prefix makes the starts_with check fail after a timeout, so a correct 400 on a
      // connection left open does not pass.
      co_return guard.fired() ? "timed out: " + got : got;
    }(addr_, path));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
  }
}

// A create the core never saw (its dial failed) leaves nothing behind; only a create that may have
// reached the core keeps its state.
TEST_F(RouterTest, CreateThatNeverReachedTheCoreKeepsNoState) {
  const std::string states = ::getenv("QUENLIX_HUX_STATE_DIR");
  core_->stop();
  auto reply = request(addr_, "POST", "/api/create", {}, R"({"name": "down", "auto_start": true})");
  EXPECT_EQ(reply.status, 502);
  // The create handler reports the failed dial with the same status and text as the pass-through
  // does.
  EXPECT_EQ(reply.body, "dial unix " + dir_ + "/core.sock: connect: no such file or directory\n");
  // The state file is named after the instance, so "down" would have left down.json.
  EXPECT_FALSE(std::filesystem::exists(states + "/down.json"));
}

TEST_F(RouterTest, StreamedReplyArrivesPieceByPiece) {
  // The core sends its second piece only after the client has read the first.
  auto body = qx::block_on_value(testing::ex(), [](std::string addr, FakeCore* core) -> qx::awaitable<std::string> {
    qx::http::Client client;
    qx::http::ClientRequest req;
    req.url = "http://" + addr + "/api/stream";
    auto ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
    auto reply = co_await client.request(qx::whole(ctx), std::move(req));
    std::string got;
    char buf[64];
    // One read may return part of a piece, so the text is gathered until the whole first line is
    // there.
    while (got.find("chunk-1\n") == std::string::npos) {
      std::size_t n = co_await reply->read_some(buf, sizeof buf);
      if (n == 0) co_return "ended early: " + got;
      got.append(buf, n);
    }
    // Opens the gate only now. An admin that held the reply back until it was complete would wait
    // for the core while the core waits for this gate, and the loop above would never see
    // "chunk-1".
    core->streamGate.set();
    got += co_await reply->read_all(SIZE_MAX);
    co_return got;
  }(addr_, core_.get()));
  EXPECT_EQ(body, "chunk-1\nchunk-2\n");
}

TEST_F(RouterTest, UpgradeIsCopiedBothWays) {
  auto out = qx::block_on_value(testing::ex(), [](std::string addr) -> qx::awaitable<std::string> {
    auto ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
    auto conn = co_await qx::dial_tcp(qx::opening(ctx), addr);
    std::string head = "POST /api/instances/demo/exec-stream HTTP/1.1\r\nHost: " + addr +
                       "\r\nConnection: Upgrade\r\nUpgrade: yamux\r\nContent-Length: 0\r\n\r\n";
    auto reply = co_await qx::http::raw_exchange(qx::opening(ctx), conn, head, "");
    // Without a 101 there is no stream to use, so the status and body are returned and show up in
    // the failed comparison.
    if (reply.status != 101 || !reply.stream) co_return "status " + std::to_string(reply.status) + " " + reply.body;
    co_await reply.stream->write_all("ping");
    std::string got;
    char buf[64];
    // Nine is the length of "echo:ping". A stream that ends early breaks out with less text, which
    // then fails the comparison.
    while (got.size() < 9) {
      std::size_t n = co_await reply.stream->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    reply.stream->close();
    co_return got;
  }(addr_));
  EXPECT_EQ(out, "echo:ping");
}

// GET /api/list over a core list of 100 rows and 50 stored states (plus a
// stored-only one) is byte for byte the reply kept in fixtures/list-100.json,
// and the provider catalogue is listed once for the whole list, not per row.
// QX_UPDATE_GOLDEN=1 rewrites the fixture from the running code.
TEST_F(RouterTest, ListOfHundredInstancesKeepsItsBytes) {
  // Static so that the lambda can count without a capture, atomic because the lister may run on
  // another thread than the test, and set back to zero because it outlives a repeated run.
  static std::atomic<int> listings{0};
  listings = 0;
  setWebshellProviderCatalogLister([](qx::Context, const qx::http::Headers*)
                                       -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
    ++listings;
    webshellProviderCatalogItem builtin;
    builtin.ID = "cloud.morvith.quenlix.entry/default";
    builtin.PackageID = "cloud.morvith.quenlix.entry";
    builtin.ResourceID = "default";
    builtin.Label = "Built-in";
    builtin.EntryURL = "https://webshell-box.example/open";
    builtin.SupportsHome = true;
    webshellProviderCatalogItem other = builtin;
    other.ID = "org.example.term/main";
    other.PackageID = "org.example.term";
    other.ResourceID = "main";
    // The angle brackets and the ampersand pin how such characters are escaped in the reply.
    other.Label = "Other <term> & co";
    other.EntryURL = "https://term.example/?mode=x";
    other.SupportsHome = false;
    co_return std::vector<webshellProviderCatalogItem>{builtin, other};
  });
  ::setenv("MORVITH_APP_DEPLOY_ID", "app.me", 1);

  // The three arrays share the index i % 3, so their values move together: row 1 is owned by
  // "app.me", the deploy id set just above, and is stopped on "host". An empty owner means the
  // field is left out, not sent as "".
  const char* owners[] = {"", "app.me", "other.app"};
  const char* statuses[] = {"running", "stopped", "starting"};
  const char* modes[] = {"nat", "host", "macvlan"};
  qx::Json core = qx::Json::array();
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "box%03d", i);
    qx::Json row = qx::Json::object();
    // Core order is not sorted: the reply sorts keys.
    row["status"] = statuses[i % 3];
    row["name"] = name;
    if (*owners[i % 3]) row["owner_deploy_id"] = owners[i % 3];
    row["network_mode"] = modes[i % 3];
    row["enable_ssh"] = i % 2 == 0;
    row["ssh_port"] = 2200 + i;
    row["pid"] = 1000 + i;
    // The LL suffix keeps the product in 64 bits: the last row reaches 12345678901200, far beyond
    // a 32-bit int.
    row["cpu_usage_usec"] = 123456789012LL * (i + 1);
    // Quarters are exact in binary, so row 3 is exactly 0.75 and the printed digits do not depend
    // on rounding.
    row["load"] = 0.25 * i;
    row["username"] = i % 4 ? "dev" : "";
    row["note"] = "a<b & \"c\" \u00e9 \u2028";
    row["bind_mounts"] = qx::Json::array(
        {qx::Json{{"source_path", "/qorapp/run/vostrel"}, {"target_path", "/run/vostrel"}, {"read_only", i % 2 == 1}}});
    // The comma operator puts both assignments under the if, so the flag and the port come
    // together: row 7 gets port 3007.
    if (i % 7 == 0) row["ssh_forward_enabled"] = true, row["ssh_forward_port"] = 3000 + i;
    // Rows 5, 15 and so on name a provider from the catalogue above; multiples of 10 name
    // "gone.pkg", which it does not list.
    if (i % 5 == 0) row["webshell_provider"] = qx::Json{{"package_id", i % 10 ? "org.example.term" : "gone.pkg"},
                                                        {"resource_id", i % 10 ? "main" : "x"}};
    core.push_back(row);
  }
  // A null entry among the rows must not break the list.
  core.push_back(nullptr);
  core_->setReply("/api/list", 200, qx::json_compact(core));

  const std::string states = ::getenv("QUENLIX_HUX_STATE_DIR");
  std::filesystem::create_directories(states);
  // The values differ from the core's on purpose: a stored ssh_port of 2022 against 2200 + i, a
  // forward port of 4000 against 3000 + i. The fixture thus records which source wins for each
  // field.
  auto writeState = [&](const std::string& name, bool withProvider) {
    qx::Json st = qx::Json::object();
    st["name"] = name;
    st["rootfs_path"] = "/qorapp/var/quenlix/rootfs/" + name;
    st["username"] = "dev";
    st["network_mode"] = "nat";
    st["enable_ssh"] = true;
    st["ssh_port"] = 2022;
    st["ssh_forward_enabled"] = true;
    st["ssh_forward_port"] = 4000;
    st["created_at"] = "2026-01-02T03:04:05Z";
    if (withProvider) st["webshell_provider"] = qx::Json{{"package_id", "org.example.term"}, {"resource_id", "main"}};
    qxtest::writeFile(states + "/" + name + ".json", qx::json_compact(st));
  };
  // Even rows get a stored state and every fourth row a stored provider. Rows such as box000 and
  // box020 therefore have "gone.pkg" from the core and "org.example.term" in the store.
  for (int i = 0; i < 100; i += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "box%03d", i);
    writeState(name, i % 4 == 0);
  }
  writeState("stored-only", false);

  auto reply = request(addr_, "GET", "/api/list");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(listings.load(), 1);
  const std::string golden = std::string(QX_ADMIN_TEST_FIXTURES) + "/list-100.json";
  // Written before the file is read back, so an updating run compares the reply with itself; the
  // change then shows only in the fixture.
  if (const char* up = ::getenv("QX_UPDATE_GOLDEN"); up && std::string(up) == "1") qxtest::writeFile(golden, reply.body);
  // Binary mode prevents newline translation, which would spoil a comparison by bytes.
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares inside EXPECT_TRUE so that a mismatch prints the two sizes and not both full bodies.
  EXPECT_TRUE(reply.body == want) << "reply differs from " << golden << " (" << reply.body.size() << " vs "
                                  << want.size() << " bytes)";
}

}  // namespace
}  // namespace qx::admin
