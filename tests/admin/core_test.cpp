// The core address, plain core requests, the list readers and the helpers
// around core replies, against a fake core on a unix socket.
#include "admin_test_util.h"
#include "api/api_proxy.h"
#include "core/core_client.h"
#include "core/core_config.h"
#include "core/core_errors.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace qx::admin {
namespace {

using testing::FakeCore;

TEST(CoreAddress, UnixSocketPathTable) {
  struct Case {
    const char* addr;
    std::string path;
    bool isUnix;
  };
  const Case cases[] = {
      {"unix:///run/core.sock", "/run/core.sock", true},
      {"unix:/run/core.sock", "/run/core.sock", true},
      {"unix://", "", true},
      {"unix:", "", true},
      {"/run/core.sock", "", false},
      {"http://unix:80", "", false},
  };
  for (const auto& c : cases) {
    auto [path, isUnix] = unixSocketPath(c.addr);
    EXPECT_EQ(path, c.path) << c.addr;
    EXPECT_EQ(isUnix, c.isUnix) << c.addr;
  }
}

// The list parsed with sorted keys gives the rows and typed view, and refuses with the texts, of
// the list parsed in input order.
TEST(CoreList, SortedRowsDecodeAsTheOrderedOnes) {
  struct listCase {
    std::string body;
    std::string err;  // empty: decodes
  } cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"([null, {"name": " a ", "Status": "running", "ssh_port": 2201, "enable_ssh": true, "x": [1, {"b": 2, "a": 1}]}])", ""},
      {R"([{"SSH_FORWARD_PORT": 9, "ssh_forward_enabled": false, "ssh_forward_target_selector": "t", "owner_deploy_id": "o"}])", ""},
      {R"([{"ssh_port": 18446744073709551615}])", "json: cannot unmarshal number 18446744073709551615 into field \"ssh_port\" of type int64"},
      {R"([{"ssh_port": 22.5}])", "json: cannot unmarshal number 22.5 into field \"ssh_port\" of type int64"},
      {R"([{"name": 1}])", "json: cannot unmarshal number 1 into field \"name\" of type string"},
      {R"([{"enable_ssh": "yes"}])", "json: cannot unmarshal string into field \"enable_ssh\" of type bool"},
      {R"([{"name": null, "ssh_port": null}])", ""},
      {R"({"name": "a"})", "json: cannot unmarshal object into array"},
      {R"([1])", "json: cannot unmarshal number into object"},
  };
  // Turns a throw into its text so that the two parses can be compared as strings. An empty result
  // stands for success, which works because the expected error texts in the table are not empty.
  auto errorOf = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  for (const auto& c : cases) {
    std::vector<qx::Json> ordered;
    std::vector<coreInstanceSummary> orderedSummaries;
    // Parsing, row decoding and summary decoding share one guard, so the expected text may come
    // from whichever step throws first. After a throw the vectors may be unfilled, and the loop
    // skips them.
    std::string orderedErr = errorOf([&] {
      ordered = decodeCoreInstanceRows(qx::parse_json_strict(c.body));
      orderedSummaries = decodeCoreInstanceSummaries(ordered);
    });
    std::vector<qx::SortedJson> sorted;
    std::vector<coreInstanceSummary> sortedSummaries;
    std::string sortedErr = errorOf([&] {
      sorted = decodeCoreInstanceRows(qx::parse_json_strict_sorted(c.body));
      sortedSummaries = decodeCoreInstanceSummaries(sorted);
    });
    EXPECT_EQ(orderedErr, c.err) << c.body;
    EXPECT_EQ(sortedErr, c.err) << c.body;
    if (!c.err.empty()) continue;
    // Has to stop the test on a mismatch, since the loop below uses one index for both lists. It
    // also indexes the summaries by row, so it relies on one summary for each row, in row order.
    ASSERT_EQ(sorted.size(), ordered.size()) << c.body;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // The ordered row is converted first because it keeps the input order of its keys: {"b": 2,
      // "a": 1} would otherwise print b first on one side and a first on the other, and equal rows
      // would differ.
      EXPECT_EQ(qx::json_compact(sorted[i]), qx::json_compact(toSortedJson(ordered[i]))) << c.body;
      const auto& a = sortedSummaries[i];
      const auto& b = orderedSummaries[i];
      // The tuples of references compare ten fields at once. A field newly added to
      // coreInstanceSummary goes unchecked until it is named on both sides, in the same position.
      EXPECT_EQ(std::tie(a.Name, a.OwnerDeployID, a.NetworkMode, a.EnableSSH, a.SSHPort, a.SSHForwardEnabled,
                         a.SSHForwardPort, a.SSHForwardTargetPort, a.SSHForwardTarget, a.Status),
                std::tie(b.Name, b.OwnerDeployID, b.NetworkMode, b.EnableSSH, b.SSHPort, b.SSHForwardEnabled,
                         b.SSHForwardPort, b.SSHForwardTargetPort, b.SSHForwardTarget, b.Status))
          << c.body;
    }
  }
}

TEST(CoreAddress, ParseTable) {
  struct Case {
    const char* addr;
    std::string target;  // "" = parse error
    bool transport;
  };
  const Case cases[] = {
      {"unix:///run/core.sock", "http://quenlix-core", true},
      {"127.0.0.1:9000", "http://127.0.0.1:9000", false},
      {"HTTP://Core.Local:81/base", "http://Core.Local:81/base", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) {
    if (c.target.empty()) {
      EXPECT_ANY_THROW(parseBackendConfig(c.addr)) << c.addr;
      continue;
    }
    backendConfig cfg = parseBackendConfig(c.addr);
    ASSERT_TRUE(cfg.target) << c.addr;
    EXPECT_EQ(cfg.target->to_string(), c.target) << c.addr;
    EXPECT_EQ(static_cast<bool>(cfg.transport), c.transport) << c.addr;
    // Set for both kinds of address, unlike the transport, which is present just for the socket.
    EXPECT_TRUE(static_cast<bool>(cfg.dialContext)) << c.addr;
  }

  ::unsetenv("QUENLIX_HUX_BACKEND_ADDR");
  // The environment belongs to the whole process, so the variable is cleared before this check and
  // again at the end of the test.
  EXPECT_EQ(getBackendAddr(), "unix:///qorapp/run/sys/quenlix-core.sock");
  ::setenv("QUENLIX_HUX_BACKEND_ADDR", "  http://  ", 1);
  // An address without a host falls back to the default socket.
  backendConfig fallback = quenlixBackendConfig();
  ASSERT_TRUE(fallback.target);
  EXPECT_EQ(fallback.target->to_string(), "http://quenlix-core");
  EXPECT_TRUE(static_cast<bool>(fallback.transport));
  ::unsetenv("QUENLIX_HUX_BACKEND_ADDR");
}

// Gives each test its own directory, a fake core listening on a socket inside it, and a proxy that
// finds that core through the environment. Tests set replies on core_, call through api_ and then
// look at what the core saw.
class CoreRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::tempDir("core");
    core_ = std::make_unique<FakeCore>(dir_ + "/core.sock");
    core_->start();
    ::setenv("QUENLIX_HUX_DISABLE_RESTORE", "1", 1);
    ::setenv("QUENLIX_HUX_STATE_DIR", (dir_ + "/instances").c_str(), 1);
    ::setenv("QUENLIX_HUX_BUILD_SESSION_DIR", (dir_ + "/build-sessions").c_str(), 1);
    ::setenv("QUENLIX_HUX_BACKEND_ADDR", ("unix://" + dir_ + "/core.sock").c_str(), 1);
    // Has to follow the variables above: quenlixBackendConfig takes the address from the
    // environment, and without it the proxy would point at the default socket instead of the fake
    // core.
    api_ = newAPIProxy(quenlixBackendConfig());
  }
  // Clears MORVITH_APP_DEPLOY_ID as well, which some tests set themselves, so that it cannot
  // change the row choice in a later test. The proxy is dropped before the core it talks to, and
  // the directory holding the socket goes last.
  void TearDown() override {
    ::unsetenv("QUENLIX_HUX_BACKEND_ADDR");
    ::unsetenv("MORVITH_APP_DEPLOY_ID");
    api_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Blocks the test thread until the coroutine ends and returns its value. An exception from the
  // coroutine comes out of this call, which the error checks below rely on.
  template <class T>
  T run(qx::awaitable<T> op) {
    return qx::block_on_value(testing::ex(), std::move(op));
  }

  std::string dir_;
  std::unique_ptr<FakeCore> core_;
  std::shared_ptr<apiProxy> api_;
};

TEST_F(CoreRequestTest, PlainRequestSplitsTheQueryAndCopiesHeaders) {
  for (const std::string prefix : {"unix:", "unix://"}) {
    auto cfg = parseBackendConfig(prefix + dir_ + "/core.sock");
    auto api = newAPIProxy(cfg);
    // Both rounds share one fake core, so the first round's request has to be forgotten for the
    // count of one below to hold.
    core_->clearSeen();
    qx::http::Headers h;
    h.add("X-Qx-User-Id", "u1");
    h.add("Connection", "keep-alive, X-Hop");
    // The proxy and headers are parameters, not captures, so they are stored in the coroutine
    // itself. The pointer &h then refers to a copy that lives across the awaits.
    auto [status, body] = run([](std::shared_ptr<apiProxy> api, qx::http::Headers h) -> qx::awaitable<std::pair<int, std::string>> {
      auto reply = co_await api->doCoreRequestWithTimeout(qx::Context(), "POST", "/api/echo?name=a%20b&x=1", &h,
                                                          std::chrono::seconds(30), "{\"a\":1}");
      co_return std::make_pair(reply->status, co_await reply->read_all(SIZE_MAX));
    }(api, h));
    EXPECT_EQ(status, 200) << prefix;
    auto seen = core_->seen();
    ASSERT_EQ(seen.size(), 1u) << prefix;
    // The query arrives byte for byte: "%20" is neither decoded to a space nor encoded a second
    // time.
    EXPECT_EQ(seen[0].target, "/api/echo?name=a%20b&x=1");
    EXPECT_EQ(seen[0].host, "quenlix-core");
    EXPECT_EQ(seen[0].headers.get("X-Qx-User-Id"), "u1");
    // The headers passed in hold no Content-Type, so this one was added on the way to the core.
    EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
  }
}

TEST_F(CoreRequestTest, ListReadsBothFormsOrFails) {
  // A few hundred rows, far larger than one read.
  qx::Json rows = qx::Json::array();
  for (int i = 0; i < 300; ++i) {
    qx::Json row = qx::Json::object();
    row["name"] = "inst-" + std::to_string(i);
    // Odd rows belong to app1 and even rows have an empty owner, so row 1 below has an owner to
    // check. The port follows the index too: row 299 gets 2200 + 299 = 2499.
    row["owner_deploy_id"] = i % 2 ? "app1" : "";
    row["ssh_port"] = 2200 + i;
    row["enable_ssh"] = true;
    row["status"] = "running";
    // Padding: 300 rows with 200 bytes of filler each make a body of more than 60,000 bytes.
    row["extra"] = std::string(200, 'x');
    rows.push_back(row);
  }
  core_->setReply("/api/list", 200, qx::json_compact(rows));
  auto list = run(api_->listCoreItems(qx::Context(), nullptr));
  // Both sizes are asserted because the checks below index row 299 directly.
  ASSERT_EQ(list.items.size(), 300u);
  ASSERT_EQ(list.summaries.size(), 300u);
  EXPECT_EQ(list.items[299]["extra"], std::string(200, 'x'));
  EXPECT_EQ(list.summaries[299].Name, "inst-299");
  EXPECT_EQ(list.summaries[299].SSHPort, 2499);
  EXPECT_EQ(list.summaries[1].OwnerDeployID, "app1");

  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = ok with no rows
  };
  // With a failing status the trimmed body becomes the error text. An empty body leaves nothing to
  // show, so the code and its reason phrase are used, as in "503 Service Unavailable".
  const Case cases[] = {
      {200, "null", ""},
      {200, "[]", ""},
      {200, R"({"name":"a"})", "json: cannot unmarshal object into array"},
      {200, R"([{"name":"a","ssh_port":"22"}])", "json: cannot unmarshal string into field \"ssh_port\""},
      {500, "  instance not found \n", "instance not found"},
      {503, "", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    core_->setReply("/api/list", c.status, c.body);
    try {
      auto got = run(api_->listCoreItems(qx::Context(), nullptr));
      // Reached when nothing was thrown, so a case that names an error fails here.
      EXPECT_TRUE(c.error.empty()) << c.body;
      EXPECT_TRUE(got.items.empty());
      EXPECT_TRUE(got.summaries.empty());
    } catch (const std::exception& e) {
      // Compares just the first c.error.size() characters, which lets the ssh_port case leave out
      // the end of the message. An empty expected text would match any message this way, so the
      // next check catches a throw where none was expected.
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.body;
      EXPECT_FALSE(c.error.empty()) << e.what();
    }
  }
}

TEST_F(CoreRequestTest, RowByNameOrSelector) {
  core_->setReply("/api/list", 200, R"([{"name":"dev","owner_deploy_id":"app2"},{"name":"dev"},{"name":" box ","owner_deploy_id":"self"}])");
  ::setenv("MORVITH_APP_DEPLOY_ID", "self", 1);
  // The proxy from SetUp was built before the deploy id was set. A new one sees the variable from
  // its construction on.
  api_ = newAPIProxy(quenlixBackendConfig());
  struct Case {
    std::string name;
    std::string owner;  // "-" = not found
  };
  // A selector needs an exact owner: "dev@self" finds nothing, because the second dev row has no
  // owner and is not taken as belonging to self. Names are compared trimmed, so " box " in the
  // reply answers to "box".
  const Case cases[] = {
      {"dev", "app2"},  // a plain name takes the first row of that name, whatever its owner
      {" dev@app2 ", "app2"},
      {"dev@self", "-"},
      {"box@self", "self"},
      {"box", "self"},
      {"none", "-"},
  };
  for (const auto& c : cases) {
    auto row = run(api_->coreItemByName(qx::Context(), nullptr, c.name));
    if (c.owner == "-") {
      EXPECT_FALSE(row) << c.name;
    } else {
      ASSERT_TRUE(row) << c.name;
      EXPECT_EQ(qx::json_string_or(*row, "owner_deploy_id"), c.owner) << c.name;
    }
  }
  // A name with a capital letter is refused with an exception, whereas the well-formed but absent
  // "none" just gives an empty result.
  EXPECT_ANY_THROW(run(api_->coreItemByName(qx::Context(), nullptr, "Dev@app2")));
}

TEST(CoreHelpers, RequestBodyAndName) {
  struct Case {
    std::string body;
    std::string name;   // expected name
    std::string error;  // or the error
  };
  // A name that is no string (22), one with a capital ("Dev") and a null body share one error
  // text, while broken JSON keeps the parser's own message.
  const Case cases[] = {
      {R"({"name":"  dev-1  ","x":1})", "dev-1", ""},
      {R"({"name":22})", "", "name is required"},
      {R"({"name":"Dev"})", "", "name is required"},
      {"null", "", "name is required"},
      {"not json", "", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    qx::http::Request req;
    req.method = "POST";
    req.body = qx::http::make_string_body(c.body);
    try {
      auto got = qx::block_on_value(testing::ex(), readBoundedBodyAndName(req));
      EXPECT_EQ(got.name, c.name) << c.body;
      // The body comes back as it was sent: the name is trimmed to "dev-1" in got.name, but its
      // spaces stay in the body.
      EXPECT_EQ(got.body, c.body);
      EXPECT_TRUE(c.error.empty()) << c.body;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.body;
    }
  }
}

TEST(CoreHelpers, ResultMarkerAndErrorClasses) {
  struct Case {
    std::string line;
    bool ok;
    std::string error;  // "" = none
  };
  // A false ok does not by itself mean failure: a build line such as "STEP 1/4: build rootfs"
  // gives false with no error. A marked failure carries an error, "create failed" when the result
  // has no text of its own.
  const Case cases[] = {
      {R"(__QUENLIX_RESULT__:{"ok":true})", true, ""},
      {R"(  __QUENLIX_RESULT__: {"ok":false,"error":" disk full "} )", false, "disk full"},
      {R"(__QUENLIX_RESULT__:{"ok":false})", false, "create failed"},
      {"__QUENLIX_RESULT__:", false, "unexpected end of JSON input"},
      {"STEP 1/4: build rootfs", false, ""},
      {"__QUENLIX_RESULT_", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parseBuildStreamResult(c.line);
    EXPECT_EQ(r.ok, c.ok) << c.line;
    EXPECT_EQ(r.error ? std::string(r.error->what()) : "", c.error) << c.line;
  }

  // Matching ignores case and outer spaces, and the bare status text "404 Not Found" counts as a
  // missing instance too. A null error is in neither class and may be passed in.
  qx::Error notFound(" Instance Not Found ");
  qx::Error status("404 Not Found");
  qx::Error running("instance already running");
  qx::Error other("boom");
  EXPECT_TRUE(isInstanceNotFoundError(&notFound));
  EXPECT_TRUE(isInstanceNotFoundError(&status));
  EXPECT_FALSE(isInstanceNotFoundError(&other));
  EXPECT_FALSE(isInstanceNotFoundError(nullptr));
  EXPECT_TRUE(isInstanceAlreadyRunningError(&running));
  EXPECT_FALSE(isInstanceAlreadyRunningError(&notFound));
}

TEST(CoreClient, SanitizedHeaders) {
  qx::http::Headers onlyRemoved;
  onlyRemoved.add("Connection", "Upgrade");
  onlyRemoved.add("Upgrade", "websocket");
  onlyRemoved.add("Content-Length", "3");
  // The result is null when no header survives, the same as for null input, so callers must test
  // it before use.
  EXPECT_FALSE(sanitizeCoreForwardHeader(&onlyRemoved));
  EXPECT_FALSE(sanitizeCoreForwardHeader(nullptr));

  qx::http::Headers mixed;
  mixed.add("sec-websocket-key", "abc");
  mixed.add("SEC-WEBSOCKET-PROTOCOL", "x");
  mixed.add("X-QX-USER-ID", "u1");
  mixed.add("Connection", "X-Named");
  mixed.add("X-Named", "kept");
  auto out = sanitizeCoreForwardHeader(&mixed);
  ASSERT_TRUE(out);
  // Added as "X-QX-USER-ID" and found under another spelling, since header names are compared
  // without regard to case. The websocket names above are removed in the same way.
  EXPECT_EQ(out->get("X-Qx-User-Id"), "u1");
  EXPECT_EQ(out->get("X-Named"), "kept");  // fields named by Connection stay
  EXPECT_FALSE(out->has("Sec-Websocket-Key"));
  EXPECT_FALSE(out->has("Sec-Websocket-Protocol"));
  EXPECT_FALSE(out->has("Connection"));
  EXPECT_TRUE(mixed.has("Connection"));  // the caller's set is unchanged
}

TEST(CoreClient, RowConversion) {
  auto item = coreInstanceItemFromMap(qx::Json::parse(
      R"({"name":"  dev ","ssh_port":22,"enable_ssh":false,"security_level":" Sandbox ","pid":"12",
          "rootfs_path":"   ","rootfs_dest_dir":" /var/r ","owner_deploy_id":" app ","status":" running "})"));
  EXPECT_EQ(item.Name, "dev");
  EXPECT_EQ(item.Meta.Name, "dev");
  EXPECT_EQ(item.Meta.SSHPort, 22);
  // The row says enable_ssh is false but carries port 22, and the item comes out enabled. The
  // second row below has neither key and comes out disabled.
  EXPECT_TRUE(item.Meta.EnableSSH);
  // The level is trimmed and put in lower case, and the unknown "high" in the second row becomes
  // "system".
  EXPECT_EQ(item.Meta.SecurityLevel, "sandbox");
  // A pid given as the string "12" is not converted and leaves 0, while the number 12.9 below is
  // cut to 12.
  EXPECT_EQ(item.PID, 0);
  // A rootfs_path of spaces counts as absent, so the trimmed rootfs_dest_dir takes its place.
  EXPECT_EQ(item.Meta.RootfsPath, "/var/r");
  EXPECT_EQ(item.OwnerDeployID, "app");
  EXPECT_EQ(item.Status, "running");
  auto other = coreInstanceItemFromMap(qx::Json::parse(R"({"pid":12.9,"security_level":"high"})"));
  EXPECT_EQ(other.PID, 12);
  EXPECT_EQ(other.Meta.SecurityLevel, "system");
  EXPECT_FALSE(other.Meta.EnableSSH);
}

TEST_F(CoreRequestTest, ClientListsAndFindsBySelector) {
  core_->setReply("/api/list", 200,
                  R"([{"name":"dev","owner_deploy_id":"other","pid":1},{"name":"dev","pid":2},{"name":"dev","owner_deploy_id":"app9","pid":3}])");
  ::setenv("MORVITH_APP_DEPLOY_ID", "app9", 1);
  struct Case {
    std::string selector;
    std::int64_t pid;  // 0 = not found
  };
  // A plain "dev" gives pid 2, the row without an owner, though it is neither the first dev row
  // nor the one owned by app9. The proxy's coreItemByName chooses differently and takes the first
  // row of that name.
  const Case cases[] = {{"dev", 2}, {"dev@other", 1}, {"dev@app9", 3}, {"dev@nobody", 0}};
  for (const auto& c : cases) {
    auto item = run(loadCoreInstanceItemWithHeader(qx::Context(), nullptr, c.selector));
    EXPECT_EQ(item ? item->PID : 0, c.pid) << c.selector;
  }
  // An "@" with nothing after it is an error, not a request for a row without an owner.
  EXPECT_ANY_THROW(run(loadCoreInstanceItemWithHeader(qx::Context(), nullptr, "dev@")));

  // Takes no address: it reaches the fake core through the backend variable set in SetUp.
  auto client = newDefaultCoreBackendClient();
  auto list = run(client->listCoreInstances(qx::Context()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].OwnerDeployID, "app9");

  core_->setReply("/api/list", 502, " upstream gone ");
  try {
    run(loadCoreInstanceItemsWithHeader(qx::Context(), nullptr));
    // Without this the test would pass silently if the 502 reply raised nothing.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "upstream gone");
  }

  // The core client's own request filters the headers it is given.
  core_->clearSeen();
  qx::http::Headers h;
  h.add("Sec-WebSocket-Key", "k");
  h.add("X-QX-USER-ID", "u9");
  // The client is handed over as a shared pointer parameter, so the coroutine keeps it alive,
  // along with its own copy of the headers, until the reply is in.
  run([](std::shared_ptr<coreBackendClient> c, qx::http::Headers h) -> qx::awaitable<int> {
    auto r = co_await c->doCoreRequest(qx::Context(), "GET", "/api/echo", &h, std::chrono::seconds(5), "");
    co_return r->status;
  }(client, h));
  auto seen = core_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.get("X-Qx-User-Id"), "u9");
  EXPECT_FALSE(seen[0].headers.has("Sec-Websocket-Key"));
}

}  // namespace
}  // namespace qx::admin
