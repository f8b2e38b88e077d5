// The device bridge: the report store (clock injected), the status words, the device URL, the
// frame page's escaping, and the three routes against the admin HTTP mode on a loopback port
// with a real client (source checks, selectors, methods, bodies, the device lookup through a
// stand-in gateway).
#include "../admin/admin_test_util.h"
#include "instances/instance_state.h"
#include "providers/device_bridge.h"
#include "providers/webshell_providers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qx::admin {
namespace {

using namespace std::chrono_literals;
using testing::AdminUnderTest;
using testing::FakeCore;
using testing::request;

// A fixed instant, 55 years of 365 days past the zero of SysTime, keeps every age in these tests
// exact and free of the wall clock.
const qx::SysTime kT0 = qx::SysTime{} + std::chrono::hours(24 * 365 * 55);

// The time is stored as text because the store works out a report's age from UpdatedAt, not from
// the moment set was called.
webshellVostrelProviderStatus reportAt(qx::SysTime t, std::string status = "connected") {
  webshellVostrelProviderStatus s;
  s.Enabled = true;
  s.Status = std::move(status);
  s.UpdatedAt = qx::format_rfc3339_utc(t);
  return s;
}

TEST(DeviceBridgeStatus, WordsAreNormalised) {
  // Words are trimmed, the no-break space included, and lower-cased before they are matched.
  // Whatever is not in the known list, such as "done" or a word with a space inside, becomes
  // "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {" CONNECTED ", "connected"}, {"Pending", "pending"},       {"checking", "checking"},
      {"installing\n", "installing"}, {"disabled", "disabled"},   {"unavailable", "unavailable"},
      {"unsupported", "unsupported"}, {"\u00a0error\u00a0", "error"}, {"done", "unknown"},
      {"", "unknown"},               {"con nected", "unknown"},   {"unknown", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeWebshellVostrelProviderStatus(in), want) << in;
}

TEST(DeviceBridgeStatus, RecordKeysInOrderAndEmptyTextsLeftOut) {
  webshellVostrelProviderStatus s;
  s.Status = "unknown";
  // enabled and status are written even when false or unknown; the text fields vanish when empty.
  // Comparing the compact text and not a parsed object is what fixes the key order.
  EXPECT_EQ(qx::json_compact(s.toJSON()), R"({"enabled":false,"status":"unknown"})");
  // The braces fill the fields in declaration order. All but the first are texts, so a reordered
  // struct would still compile and only this comparison would notice.
  s = webshellVostrelProviderStatus{true, "connected", "box.example", "v0.6.9", "v0.7", "ok", "2025-01-02T03:04:05Z"};
  EXPECT_EQ(qx::json_compact(s.toJSON()),
            R"({"enabled":true,"status":"connected","server_host":"box.example","required_version":"v0.6.9",)"
            R"("active_version":"v0.7","message":"ok","updated_at":"2025-01-02T03:04:05Z"})");
}

TEST(DeviceBridgeStore, ReportsExpireAfterTenMinutes) {
  struct Case {
    const char* what;
    std::chrono::seconds age;
    bool found;
  };
  // The limit is inclusive: an age of 600 s is still found and 601 s is not. A report dated 30 s
  // ahead has a negative age and counts as fresh.
  const Case cases[] = {
      {"fresh", 0s, true},         {"just under", 599s, true}, {"exactly ten minutes", 600s, true},
      {"one second over", 601s, false}, {"an hour", 3600s, false}, {"from the future", -30s, true},
  };
  for (const auto& c : cases) {
    webshellVostrelProviderStateStore store;
    qx::SysTime now = kT0;
    // The clock captures now by reference, so assigning to now moves the store's time without
    // another setClock.
    store.setClock([&now] { return now; });
    // The selector goes in with spaces around it and is read back without them, so set has to trim
    // the key.
    store.set(" web@app.me ", reportAt(kT0));
    now = kT0 + c.age;
    auto got = store.get("web@app.me");
    EXPECT_EQ(got.has_value(), c.found) << c.what;
    // An expired entry is deleted by the read that finds it.
    EXPECT_EQ(store.size(), c.found ? 1u : 0u) << c.what;
    if (got) {
      EXPECT_EQ(got->Status, "connected") << c.what;
    }
  }
}

TEST(DeviceBridgeStore, BlankSelectorsAndUnreadableTimes) {
  webshellVostrelProviderStateStore store;
  store.setClock([] { return kT0; });
  // A selector that is blank after trimming is dropped, and the map stays empty.
  store.set("  ", reportAt(kT0));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.get("").has_value());

  // A report whose time cannot be read has no age and could never expire, so it must not be found
  // and must leave no entry behind. The last stamp looks like a time but lacks the T and the zone
  // of RFC 3339.
  for (const char* stamp : {"", "yesterday", "2025-01-02 03:04:05"}) {
    auto s = reportAt(kT0);
    s.UpdatedAt = stamp;
    store.set("web@app.me", s);
    EXPECT_FALSE(store.get("web@app.me").has_value()) << stamp;
    EXPECT_EQ(store.size(), 0u) << stamp;
  }
  // Surrounding white space of the time is allowed.
  auto s = reportAt(kT0);
  s.UpdatedAt = " " + s.UpdatedAt + " ";
  store.set("web@app.me", s);
  EXPECT_TRUE(store.get("web@app.me").has_value());
}

// Selectors come from outside: a report sweeps what expired, and a full map drops its oldest.
TEST(DeviceBridgeStore, MapIsBounded) {
  webshellVostrelProviderStateStore store;
  qx::SysTime now = kT0;
  store.setClock([&now] { return now; });
  const std::size_t half = webshellVostrelProviderStateStore::kMaxEntries / 2;
  // Every entry of this half carries the same time, which later makes them expire together.
  for (std::size_t i = 0; i < half; ++i) store.set("old" + std::to_string(i) + "@app.me", reportAt(now));
  // 300 s is inside the limit, so both halves fit side by side: the old ones are 300 s old when
  // the new ones arrive.
  now += 300s;
  for (std::size_t i = 0; i < half; ++i) store.set("new" + std::to_string(i) + "@app.me", reportAt(now));
  EXPECT_EQ(store.size(), 2 * half);

  // The old half is past ten minutes now: the next report sweeps it without anyone reading it.
  now += 301s;
  // The old half is now 601 s old and the new half 301 s. The sweep inside set removes only the
  // first, which leaves half + 1 entries with this one.
  store.set("late@app.me", reportAt(now));
  EXPECT_EQ(store.size(), half + 1);

  // Full of fresh reports: each new selector takes the place of the oldest report.
  for (std::size_t i = 0; store.size() < webshellVostrelProviderStateStore::kMaxEntries; ++i) {
    // Each filler is a millisecond younger than the one before, so the "new" half stays the oldest
    // group and the first candidate for removal.
    now += 1ms;
    store.set("fill" + std::to_string(i) + "@app.me", reportAt(now));
  }
  now += 1s;
  store.set("one-more@app.me", reportAt(now));
  // The count stays at the maximum because one entry left for the one that came.
  EXPECT_EQ(store.size(), webshellVostrelProviderStateStore::kMaxEntries);
  EXPECT_TRUE(store.get("one-more@app.me").has_value());
  // This report is younger than the "new" half, so it must outlive the removal.
  EXPECT_TRUE(store.get("late@app.me").has_value());
  EXPECT_EQ(store.size(), webshellVostrelProviderStateStore::kMaxEntries);
  // new0..new(half-1) share the oldest time; exactly one of them made room.
  std::size_t newLeft = 0;
  // Each has_value() adds 0 or 1. Which of the equally old entries was dropped is left open, so
  // only the number of survivors is checked.
  for (std::size_t i = 0; i < half; ++i) newLeft += store.get("new" + std::to_string(i) + "@app.me").has_value();
  EXPECT_EQ(newLeft, half - 1);
  // A selector that is already there replaces its entry and drops nothing.
  store.set("one-more@app.me", reportAt(now, "pending"));
  // Making room before looking for the key would drop an unrelated entry here, and the count would
  // fall by one.
  EXPECT_EQ(store.size(), webshellVostrelProviderStateStore::kMaxEntries);
  EXPECT_EQ(store.get("one-more@app.me")->Status, "pending");
}

// The texts of reports come from outside too: one report and all of them together are bounded in
// bytes, and the bytes held follow every way an entry goes (replaced, expired, made room for).
TEST(DeviceBridgeStore, BytesAreBounded) {
  using store_t = webshellVostrelProviderStateStore;
  store_t store;
  qx::SysTime now = kT0;
  store.setClock([&now] { return now; });
  // Builds a report that measures exactly `bytes` for this selector by padding Message. If the
  // report without a message measured 60, asking for 100 would add 40 letters. The size asked for
  // must not be below that base, or the unsigned subtraction wraps around. The selector counts
  // too, so a report is sized for one key only.
  auto sized = [&](std::size_t bytes, std::string_view selector) {
    auto r = reportAt(now);
    r.Message.assign(bytes - store_t::reportBytes(selector, r), 'm');
    EXPECT_EQ(store_t::reportBytes(selector, r), bytes);
    return r;
  };
  // One byte over the limit is refused: set returns false and neither the entry count nor the byte
  // count moves.
  EXPECT_FALSE(store.set("big@app.me", sized(store_t::kMaxReportBytes + 1, "big@app.me")));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
  // A report of exactly the limit is still accepted.
  ASSERT_TRUE(store.set("big@app.me", sized(store_t::kMaxReportBytes, "big@app.me")));
  EXPECT_EQ(store.bytes(), store_t::kMaxReportBytes);
  // A replaced report counts once.
  ASSERT_TRUE(store.set("big@app.me", sized(100, "big@app.me")));
  EXPECT_EQ(store.bytes(), 100u);

  // Reports of the largest size, many more than fit: the oldest make room, the bytes stay bounded.
  const std::size_t fit = store_t::kMaxStoredBytes / store_t::kMaxReportBytes;
  // Twice as many reports as fit are stored, so the second half of the loop has to push out the
  // first. The bound is checked after every set, not just at the end.
  for (std::size_t i = 0; i < 2 * fit; ++i) {
    // Distinct times give the removal a clear order, from r0 upwards.
    now += 1ms;
    std::string sel = "r" + std::to_string(i) + "@app.me";
    ASSERT_TRUE(store.set(sel, sized(store_t::kMaxReportBytes, sel)));
    ASSERT_LE(store.bytes(), store_t::kMaxStoredBytes) << i;
  }
  // Integer division rounds fit down, so fit reports of full size stay within the total and one
  // more would not.
  EXPECT_EQ(store.size(), fit);
  EXPECT_EQ(store.bytes(), fit * store_t::kMaxReportBytes);
  // This was the oldest entry of all and is gone first, although it is only 100 bytes long.
  EXPECT_FALSE(store.get("big@app.me").has_value());
  EXPECT_FALSE(store.get("r0@app.me").has_value());
  EXPECT_TRUE(store.get("r" + std::to_string(2 * fit - 1) + "@app.me").has_value());

  // Expired entries give their bytes back, whether a read or the next report finds them.
  now += 601s;
  // The newest report is now exactly 601 s old, so all of them have expired. A read deletes just
  // the entry it looks up, which is why the bytes of fit - 1 reports remain.
  EXPECT_FALSE(store.get("r" + std::to_string(2 * fit - 1) + "@app.me").has_value());
  EXPECT_EQ(store.bytes(), (fit - 1) * store_t::kMaxReportBytes);
  // A set sweeps everything that expired, so only the new report and its 200 bytes are left.
  ASSERT_TRUE(store.set("late@app.me", sized(200, "late@app.me")));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.bytes(), 200u);
}

TEST(DeviceBridgeDeviceURL, Normalisation) {
  struct Case {
    const char* in;
    const char* base;    // nullptr: an error
    const char* origin;
    const char* error;   // expected text when base is nullptr ("" = any parse error)
  };
  // Query, fragment and trailing slashes are dropped, while percent escapes in the path stay as
  // written, since decoding %2F would add a separator. The scheme is lower-cased, the host keeps
  // its case, and the origin is the same URL without its path.
  const Case cases[] = {
      {"https://127.0.0.1:18443/api/?token=1#frag", "https://127.0.0.1:18443/api", "https://127.0.0.1:18443", nullptr},
      {" http://dev.example ", "http://dev.example", "http://dev.example", nullptr},
      {"http://dev.example///", "http://dev.example", "http://dev.example", nullptr},
      {"http://dev.example/a%20b/c%2Fd/", "http://dev.example/a%20b/c%2Fd", "http://dev.example", nullptr},
      {"http://[::1]:9/x", "http://[::1]:9/x", "http://[::1]:9", nullptr},
      {"HTTP://Dev.Example:8080/B", "http://Dev.Example:8080/B", "http://Dev.Example:8080", nullptr},
      {"/only/a/path", nullptr, nullptr, "current device api url is invalid"},
      {"", nullptr, nullptr, "current device api url is invalid"},
      {"http://%zz/", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.base) {
      auto got = normalizeWebshellVostrelDeviceURL(c.in);
      EXPECT_EQ(got.BaseURL, c.base) << c.in;
      EXPECT_EQ(got.Origin, c.origin) << c.in;
      continue;
    }
    try {
      auto got = normalizeWebshellVostrelDeviceURL(c.in);
      ADD_FAILURE() << c.in << " gave " << got.BaseURL;
    } catch (const std::exception& e) {
      // An empty expected text accepts whatever the URL parser says; only the rejection matters
      // for that input.
      if (*c.error) {
        EXPECT_EQ(qx::error_text(e), c.error) << c.in;
      }
    }
  }
}

TEST(DeviceBridgeFrame, ConfigurationText) {
  std::string config = buildWebshellVostrelProviderConfig();
  // rfind with position 0 can only match at the very start, so this checks a prefix.
  EXPECT_EQ(config.rfind("# auto generated for Quenlix WebShell provider\nquality=100\n", 0), 0u);
  EXPECT_NE(config.find("\n\nopen-files=yes\n"), std::string::npos);
  // The two closing lines have 16 and 14 characters including their newlines, which makes the 30
  // taken from the end.
  EXPECT_EQ(config.substr(config.size() - 30), "encoding=stream\nencodings=vp9\n");
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 19);
}

// The literal the page's script assigns to `key`, decoded as the browser would read it.
std::string scriptValue(const std::string& page, const std::string& key) {
  // The newline and the exact indent tie the match to a property line, so the key is not found
  // inside another name or value. Top-level properties are indented by four spaces, nested ones by
  // six.
  auto at = page.find("\n    " + key + ": ");
  if (at == std::string::npos) at = page.find("\n      " + key + ": ");
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return "";
  // Skips the colon and the space after it, to land on the opening quote of the literal.
  at = page.find(':', at) + 2;
  // The literal is taken to end with its line. A raw newline that slipped into a value would cut
  // it short, and the parse below would throw.
  auto end = page.find('\n', at);
  std::string literal = page.substr(at, end - at);
  // The last property of an object may have no comma, so the comma is removed only when it is
  // there.
  if (!literal.empty() && literal.back() == ',') literal.pop_back();
  // This property is written as a comparison of a string with ===, so only the string before the
  // operator is kept.
  if (key == "enabled") literal = literal.substr(0, literal.find(" ==="));
  // The escapes used (\uXXXX, \\, \n, \r, \t) read the same in JSON and in a script.
  return nlohmann::json::parse(literal).get<std::string>();
}

TEST(DeviceBridgeFrame, HostileValuesStayInsideTheirStrings) {
  // Holds what could end a string, a script or a line early: both quotes, a backslash, a closing
  // script tag, a comment opener, an entity, U+2028 and U+2029, and control characters.
  const std::string hostile =
      "a\"b'c\\d</script><script>window.pwned=1</script><!--e&amp;f>g\xE2\x80\xA8h\xE2\x80\xA9i\nj\rk\tl\x01m";
  webshellVostrelProviderFrameData data;
  // Every field gets its own first letter, so two values swapped in the page would be noticed
  // although the rest is the same.
  data.Name = "n-" + hostile;
  data.ServerHost = "h-" + hostile;
  data.Enabled = true;
  data.DeviceURL = "u-" + hostile;
  data.DeviceOrigin = "o-" + hostile;
  data.Config = "c-" + hostile;
  data.LinuxVersion = "l-" + hostile;
  data.WindowsVersion = "w-" + hostile;
  data.MacOSVersion = "m-" + hostile;
  data.StateAPIPath = "s-" + hostile;
  std::string page = renderWebshellVostrelProviderFrame(data);

  const std::pair<const char*, std::string> fields[] = {
      {"name", data.Name},       {"serverHost", data.ServerHost},     {"deviceURL", data.DeviceURL},
      {"deviceOrigin", data.DeviceOrigin}, {"config", data.Config},   {"linux", data.LinuxVersion},
      {"windows", data.WindowsVersion},    {"macos", data.MacOSVersion}, {"stateAPIPath", data.StateAPIPath},
  };
  // Decoding has to give back the exact input; a page that merely stripped the dangerous
  // characters would fail.
  for (const auto& [key, want] : fields) EXPECT_EQ(scriptValue(page, key), want) << key;
  EXPECT_EQ(scriptValue(page, "enabled"), "true");

  // One script element, nothing that opens a comment or ends a line inside a string.
  auto count = [&page](std::string_view needle) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches are counted too.
    for (auto at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("</script"), 1u);
  EXPECT_EQ(count("<!--"), 0u);
  // Older script engines treat U+2028 and its neighbour U+2029 as line ends inside a string, so
  // their raw UTF-8 bytes must not occur in the page; the round trip above shows that they survive
  // as escapes.
  EXPECT_EQ(count("\xE2\x80\xA8"), 0u);
  EXPECT_EQ(count("\xE2\x80\xA9"), 0u);
  EXPECT_EQ(count("pwned"), 9u);  // once per value, each inside its string

  data.Enabled = false;
  // The switch travels as the text "false", not as a bare boolean; scriptValue could not read the
  // latter as a string.
  EXPECT_EQ(scriptValue(renderWebshellVostrelProviderFrame(data), "enabled"), "false");
}

// ----- the routes -------------------------------------------------------------

struct seenGatewayCall {
  // The user id in the context when the gateway was made. The next two are the id passed to the
  // listing as an argument and the id in the context of that same call, so a mix-up between them
  // can be seen.
  std::string openUID;
  std::string listUID;
  std::string listMetadataUID;
  // Stays false until Close is called, which shows a gateway left open on some way out.
  bool closed = false;
};

class DeviceBridgeRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("MORVITH_APP_DEPLOY_ID", "app.me", 1); }

  void SetUp() override {
    // The replies are set before the core starts, and the core is running before the admin is
    // given its socket.
    dir_ = testing::tempDir("device-bridge");
    core_ = std::make_unique<FakeCore>(dir_ + "/core.sock");
    core_->setReply("/api/capabilities", 200, R"({"stream_protocols":["yamux-v1"]})");
    core_->setReply("/api/list", 200, "[]");
    core_->start();
    admin_ = std::make_unique<AdminUnderTest>(AdminUnderTest::Options{"unix://" + dir_ + "/core.sock"});
    addr_ = admin_->address();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against an empty address.
    ASSERT_FALSE(addr_.empty()) << admin_->error();
    own_ = "http://" + addr_;
    states_ = ::getenv("QUENLIX_HUX_STATE_DIR");
    std::filesystem::create_directories(states_);
    // Three instances cover the switch: on, off, and a state without the key, which counts as on.
    writeState("web", R"({"name": "web", "vostrel_enabled": true})");
    writeState("off", R"({"name": "off", "vostrel_enabled": false})");
    writeState("legacy", R"({"name": "legacy"})");

    webshellProviderCatalogItem provider;
    provider.PackageID = "cloud.example.term";
    provider.ResourceID = "default";
    provider.EntryURL = "https://term.box.example/open";
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // installed lister must outlive every call in progress. TearDown stops the admin before it
    // clears the hook.
    setWebshellProviderCatalogLister([provider](qx::Context, const qx::http::Headers*)
                                         -> qx::awaitable<std::vector<webshellProviderCatalogItem>> {
      co_return std::vector<webshellProviderCatalogItem>{provider};
    });

    auto* d = devices_.add_devices();
    // This device comes first in the list, so code that took the first entry instead of matching
    // the id would return the wrong URL.
    d->set_unique_deivce_id("laptop");
    d->set_device_api_url("http://127.0.0.1:9/other/");
    d = devices_.add_devices();
    // Spaces around the id and the URL, and a query in the URL, show that listed values are
    // trimmed and normalised before use.
    d->set_unique_deivce_id(" dev-1 ");
    d->set_device_api_url(" https://dev-1.box.example:8443/bridge/?x=1 ");
    newWebshellVostrelGateway = [this](const platformCallContext& ctx) -> std::unique_ptr<webshellVostrelGateway> {
      std::lock_guard lock(mu_);
      // The call is recorded before the failure below, so an open that fails still counts as an
      // attempt.
      calls_.push_back({ctx.uid, "", "", false});
      if (openFails_) throw qx::Error("dial: no platform");
      // The gateway gets the index of its own record. The lock is still held, so no other call can
      // slip in between.
      return std::make_unique<fakeGateway>(this, calls_.size() - 1);
    };
    // Each test starts an hour after the last, so the reports of earlier tests have expired.
    static int testIndex = 0;
    // The store is global and outlives each fixture. An hour is well over the ten minutes a report
    // lives, so a selector used by an earlier test starts without a report.
    start_ = kT0 + std::chrono::hours(++testIndex);
    now_ = start_;
    // Request handlers read the time while a test may be changing it, so the clock takes the same
    // lock as the test body.
    defaultWebshellVostrelProviderStates.setClock([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
  }

  void TearDown() override {
    // The admin goes first: after that no request can reach the hooks and the clock, which hold a
    // pointer to this fixture.
    admin_.reset();
    core_.reset();
    setWebshellProviderCatalogLister(nullptr);
    newWebshellVostrelGateway = newWebshellVostrelGatewayClient;
    defaultWebshellVostrelProviderStates.setClock(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void writeState(const std::string& name, const std::string& json) {
    std::ofstream(states_ + "/" + name + ".json") << json;
  }

  // Stands in for the platform gateway and writes what it sees into the fixture. It keeps an index
  // and not a pointer to its record, because calls_ may move its elements when it grows.
  class fakeGateway final : public webshellVostrelGateway {
   public:
    fakeGateway(DeviceBridgeRoutes* t, std::size_t i) : t_(t), i_(i) {}
    std::optional<qx::Error> Close() override {
      std::lock_guard lock(t_->mu_);
      t_->calls_[i_].closed = true;
      return std::nullopt;
    }
    cloud::morvith::apis::common::ListEndDeviceReply ListEndDevices(const platformCallContext& ctx,
                                                                     std::string_view uid) override {
      std::lock_guard lock(t_->mu_);
      t_->calls_[i_].listUID = std::string(uid);
      t_->calls_[i_].listMetadataUID = ctx.uid;
      // Thrown after both ids are recorded, so a failed listing can still be checked for the user
      // it ran as.
      if (t_->listFails_) throw qx::Error("rpc error: code = Unavailable");
      return t_->devices_;
    }

   private:
    DeviceBridgeRoutes* t_;
    std::size_t i_;
  };

  testing::httpReply call(const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    qx::http::Headers h;
    for (auto& [k, v] : headers) h.add(k, v);
    return request(addr_, method, target, h, std::move(body));
  }
  nlohmann::json json(const testing::httpReply& r) { return nlohmann::json::parse(r.body); }
  // Error bodies are compared as exact text: an object indented by two spaces and followed by a
  // newline.
  std::string errorBody(const std::string& text) { return "{\n  \"error\": \"" + text + "\"\n}\n"; }

  // Guards calls_, the two failure flags, devices_ and now_. It is not recursive, so a test must
  // release it before sending a request whose handler may take it.
  std::mutex mu_;
  std::vector<seenGatewayCall> calls_;
  bool openFails_ = false;
  bool listFails_ = false;
  cloud::morvith::apis::common::ListEndDeviceReply devices_;
  // start_ stays put for computing expected times, while now_ is what the store's clock returns
  // and tests move forward.
  qx::SysTime start_, now_;

  std::string dir_, states_, addr_, own_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<AdminUnderTest> admin_;
};

const char* kFrame = "/api/webshell/vostrel/provider-frame?name=web@app.me";
const char* kStatus = "/api/webshell/vostrel/provider-status?name=web@app.me";
const char* kState = "/api/webshell/vostrel/provider-state";
// The smallest report the source checks need: an own selector and a known status word.
const char* kReport = R"({"name": "web@app.me", "status": "checking"})";

TEST_F(DeviceBridgeRoutes, RequestSources) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  // A source passes when its host is the request's own host, the forwarded host or a provider's
  // host. Case is ignored, and port 443 matches an entry URL that names no port, while 8443 does
  // not.
  const std::vector<Case> cases = {
      {"neither header", {}, false},
      {"blank headers", {{"Origin", " "}, {"Referer", ""}}, false},
      {"another site", {{"Origin", "https://evil.example"}}, false},
      {"another site's page", {{"Referer", "https://evil.example/page"}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      {"unusable referer", {{"Referer", "/relative/page"}}, false},
      // The Origin decides when there is one, even beside an own-host Referer.
      {"other origin, own referer", {{"Origin", "https://evil.example"}, {"Referer", own_ + "/"}}, false},
      {"bad origin, own referer", {{"Origin", "null"}, {"Referer", own_ + "/"}}, false},
      {"own origin", {{"Origin", own_}}, true},
      {"own page as referer", {{"Referer", own_ + "/?x=1"}}, true},
      {"forwarded public host", {{"Origin", "https://Box.Example"}, {"X-Forwarded-Host", "box.example"}}, true},
      {"provider origin", {{"Origin", "https://term.box.example:443"}}, true},
      {"provider page as referer", {{"Referer", "http://TERM.box.example/open?name=web"}}, true},
      {"provider host on another port", {{"Origin", "https://term.box.example:8443"}}, false},
  };
  // Every case goes to all three routes, so a route that left out the check would show.
  for (const auto& c : cases) {
    auto frame = call("GET", kFrame, c.headers);
    auto status = call("GET", kStatus, c.headers);
    auto state = call("POST", kState, c.headers, kReport);
    for (const auto* r : {&frame, &status, &state}) {
      if (c.allowed) {
        EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
      } else {
        EXPECT_EQ(r->status, 403) << c.what;
        EXPECT_EQ(r->headers.get("Content-Type"), "application/json; charset=utf-8") << c.what;
        EXPECT_EQ(r->body, errorBody("webshell provider origin is not allowed")) << c.what;
        // A refused site must not get the header that would let its script read the answer.
        EXPECT_FALSE(r->headers.has("Access-Control-Allow-Origin")) << c.what;
      }
    }
  }
}

TEST_F(DeviceBridgeRoutes, SelectorsMethodsAndBodies) {
  const std::vector<std::pair<std::string, std::string>> own = {{"Origin", own_}};
  struct Selector {
    const char* query;
    const char* error;
  };
  // The owner after "@" is required here, so a bare "web" is refused with its own message,
  // different from the one for a malformed name.
  const Selector selectors[] = {
      {"", "name is required"},
      {"?name=", "name is required"},
      {"?name=web", "explicit owner selector is required"},
      {"?name=web@a@b", "invalid name"},
      {"?name=-bad@app.me", "invalid name"},
  };
  for (const auto& s : selectors) {
    for (const char* path : {"/api/webshell/vostrel/provider-frame", "/api/webshell/vostrel/provider-status"}) {
      auto r = call("GET", std::string(path) + s.query, own);
      EXPECT_EQ(r.status, 400) << path << s.query;
      EXPECT_EQ(r.body, errorBody(s.error)) << path << s.query;
    }
    // Drops the six characters of "?name=" to use the same value in a JSON body: "?name=web@a@b"
    // gives "web@a@b". The min keeps the empty query within range, where substr(6) would throw.
    std::string name = std::string(s.query).substr(std::min<std::size_t>(6, std::strlen(s.query)));
    auto r = call("POST", kState, own, nlohmann::json{{"name", name}, {"status", "checking"}}.dump());
    EXPECT_EQ(r.status, 400) << s.query;
    EXPECT_EQ(r.body, errorBody(s.error)) << s.query;
  }

  // A wrong method is 405 with an empty body; the status route checks the source first.
  struct Method {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The rows without headers separate the two checks: frame and state answer 405 to a request that
  // has no source at all, so they look at the method first.
  const std::vector<Method> methods = {
      {"POST", kFrame, own, 405},
      {"PUT", kFrame, {}, 405},
      {"DELETE", kStatus, own, 405},
      {"POST", kStatus, own, 405},
      {"DELETE", kStatus, {{"Origin", "https://evil.example"}}, 403},
      {"GET", kState, own, 405},
      {"PUT", kState, {}, 405},
  };
  for (const auto& m : methods) {
    auto r = call(m.method, m.target, m.headers);
    EXPECT_EQ(r.status, m.status) << m.method << " " << m.target;
    if (m.status == 405) {
      EXPECT_EQ(r.body, "") << m.method << " " << m.target;
    }
  }

  struct Body {
    const char* what;
    std::string body;
    std::string error;
  };
  // An empty error text means that any non-empty message will do, since the wording comes from the
  // JSON parser or the reader. The last body has 2,097,152 letters, exactly 2 MiB, and the JSON
  // around them takes it over.
  const std::vector<Body> bodies = {
      {"empty", "", "empty body"},
      {"extra key", R"({"name": "web@app.me", "status": "connected", "extra": 1})", "json: unknown field \"extra\""},
      {"wrong type", R"({"name": "web@app.me", "status": 5})", ""},
      {"not JSON", "{\"name\": ", ""},
      {"not an object", "[1]", ""},
      {"over 2 MiB", R"({"name": "web@app.me", "message": ")" + std::string(2 << 20, 'x') + "\"}", ""},
  };
  for (const auto& b : bodies) {
    auto r = call("POST", kState, own, b.body);
    EXPECT_EQ(r.status, 400) << b.what << ": " << r.body;
    auto err = json(r).value("error", "");
    EXPECT_FALSE(err.empty()) << b.what;
    if (!b.error.empty()) {
      EXPECT_EQ(err, b.error) << b.what;
    }
  }
  // None of the refused requests above may leave a report. A report from an earlier test has
  // expired by the fixture's clock.
  EXPECT_EQ(defaultWebshellVostrelProviderStates.get("web@app.me"), std::nullopt);

  // A report whose texts pass the per-report bound is refused with 413 and not kept; one the page
  // could send (a long error sentence) is taken.
  std::size_t before = defaultWebshellVostrelProviderStates.bytes();
  // 1,900,000 letters stay below the 2 MiB body limit, so the answer is the store's 413 and not
  // the reader's 400. In the second size the message alone fills the report limit, and the
  // selector and the other texts take it over.
  for (std::size_t n : {std::size_t{1900000}, webshellVostrelProviderStateStore::kMaxReportBytes}) {
    auto r = call("POST", kState, own,
                  nlohmann::json{{"name", "web@app.me"}, {"status", "error"}, {"message", std::string(n, 'x')}}.dump());
    EXPECT_EQ(r.status, 413) << n;
    EXPECT_EQ(r.body, errorBody("report is too large")) << n;
  }
  EXPECT_EQ(defaultWebshellVostrelProviderStates.get("web@app.me"), std::nullopt);
  // Compared with an earlier reading and not with zero, because the shared store may still hold
  // entries of other tests.
  EXPECT_EQ(defaultWebshellVostrelProviderStates.bytes(), before);
  auto taken = call("POST", kState, own,
                    nlohmann::json{{"name", "web@app.me"}, {"status", "error"}, {"message", std::string(2000, 'x')}}.dump());
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(defaultWebshellVostrelProviderStates.get("web@app.me")->Message, std::string(2000, 'x'));
}

TEST_F(DeviceBridgeRoutes, ReportsAndStatus) {
  const std::vector<std::pair<std::string, std::string>> own = {{"Origin", own_}};
  auto status = [&](const std::string& selector) {
    auto r = call("GET", "/api/webshell/vostrel/provider-status?name=" + selector, own);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  };
  // Without a report the switch still comes from the state file, the status is "unknown", a
  // standing message is filled in and updated_at is left out.
  EXPECT_EQ(status("web@app.me"), (nlohmann::json{{"enabled", true},
                                                  {"status", "unknown"},
                                                  {"server_host", addr_},
                                                  {"message", "Vostrel attach status is not available yet."}}));

  auto posted = call("POST", kState, own,
                     R"({"name": " web@app.me ", "status": " CONNECTED ", "required_version": " v0.6.9 ",)"
                     R"( "active_version": "v0.7", "message": " Local Vostrel is connected. "})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  // Texts come back trimmed and the status word normalised. The time is the store's clock, as the
  // request names none.
  nlohmann::json want = {{"enabled", true},
                         {"status", "connected"},
                         {"server_host", addr_},
                         {"required_version", "v0.6.9"},
                         {"active_version", "v0.7"},
                         {"message", "Local Vostrel is connected."},
                         {"updated_at", qx::format_rfc3339_utc(start_)}};
  EXPECT_EQ(json(posted), want);
  // The parsed comparison cannot see key order, so the raw text is checked: the brace, the newline
  // and two spaces put the first key at offset 4.
  EXPECT_EQ(posted.body.find("\"enabled\""), 4u) << "keys in record order";

  // The status names the host of the request that reads it.
  auto viaForward = call("GET", kStatus, {{"Origin", "https://box.example"}, {"X-Forwarded-Host", "box.example:443"}});
  ASSERT_EQ(viaForward.status, 200);
  // The forwarded host gets this origin past the source check, yet server_host is still the
  // address the client connected to.
  want["server_host"] = addr_;
  EXPECT_EQ(json(viaForward), want);

  // A later report replaces the fields it leaves out; an unknown word is "unknown".
  {
    // The block ends the lock before the next request; the handler reads the clock under the same
    // mutex and would otherwise wait forever.
    std::lock_guard lock(mu_);
    now_ += 10s;
  }
  posted = call("POST", kState, own, R"({"name": "web@app.me", "status": "done"})");
  ASSERT_EQ(posted.status, 200);
  // The versions and the message of the first report are gone: a report is stored whole and not
  // merged into the old one.
  EXPECT_EQ(json(posted), (nlohmann::json{{"enabled", true},
                                          {"status", "unknown"},
                                          {"server_host", addr_},
                                          {"updated_at", qx::format_rfc3339_utc(start_ + 10s)}}));
  {
    std::lock_guard lock(mu_);
    // The last report is then 601 s old, one second past the limit, so the status falls back to
    // the text for no report.
    now_ += 601s;
  }
  EXPECT_EQ(status("web@app.me")["message"], "Vostrel attach status is not available yet.");
  EXPECT_EQ(defaultWebshellVostrelProviderStates.get("web@app.me"), std::nullopt);

  // Off: a switched-off instance, another application's instance (whatever its state says) and
  // an instance without state read "disabled"; reports are kept but not shown. A state file
  // from before the bridge existed counts as on.
  for (const char* selector : {"off@app.me", "web@other.app", "missing@app.me"}) {
    auto r = call("POST", kState, own, nlohmann::json{{"name", selector}, {"status", "connected"}}.dump());
    ASSERT_EQ(r.status, 200) << selector;
    // The answer to the report repeats the status it was given beside enabled false, while the
    // status route hides it behind "disabled".
    EXPECT_EQ(json(r)["enabled"], false) << selector;
    EXPECT_EQ(json(r)["status"], "connected") << selector;
    EXPECT_TRUE(defaultWebshellVostrelProviderStates.get(selector).has_value()) << selector;
    EXPECT_EQ(status(selector), (nlohmann::json{{"enabled", false},
                                                {"status", "disabled"},
                                                {"server_host", addr_},
                                                {"message", "Vostrel is disabled for this instance."}}))
        << selector;
  }
  EXPECT_EQ(status("legacy@app.me")["enabled"], true);

  // Preflights: a provider origin gets the cross-origin headers, the requested headers echoed.
  auto pre = call("OPTIONS", kStatus, {{"Origin", "https://term.box.example"},
                                        {"Access-Control-Request-Method", "GET"},
                                        {"Access-Control-Request-Headers", "X-Token"}});
  // A preflight is answered with 204 and no body, before any GET is made.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "https://term.box.example");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // The requested header names are echoed, so a provider page can send its own headers without a
  // fixed list here.
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "X-Token");
  auto got = call("GET", kStatus, {{"Origin", "https://term.box.example"}});
  EXPECT_EQ(got.headers.get("Access-Control-Allow-Origin"), "https://term.box.example");
  // The answer depends on both request headers, so caches are told to keep separate copies for
  // them.
  EXPECT_EQ(got.headers.values("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Headers"}));
  // Preflights go through the source check as well.
  EXPECT_EQ(call("OPTIONS", kStatus, {{"Origin", "https://evil.example"}}).status, 403);
}

TEST_F(DeviceBridgeRoutes, FrameFindsTheDeviceBridge) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool openFails, listFails;
    const char* deviceURL;
    const char* deviceOrigin;
    bool opened;
  };
  // Header ids are trimmed but matched with their case. Without a user or a device id the gateway
  // is not even opened. Each failure leaves both device fields empty and the page still loads with
  // 200.
  const std::vector<Case> cases = {
      {"device found", {{"X-Qx-User-Id", " 1000 "}, {"X-Qx-Device-Id", " dev-1 "}}, false, false,
       "https://dev-1.box.example:8443/bridge", "https://dev-1.box.example:8443", true},
      {"no device header", {{"X-Qx-User-Id", "1000"}}, false, false, "", "", false},
      {"no user header", {{"X-Qx-Device-Id", "dev-1"}}, false, false, "", "", false},
      {"unknown device", {{"X-Qx-User-Id", "1000"}, {"X-Qx-Device-Id", "phone"}}, false, false, "", "", true},
      {"case counts", {{"X-Qx-User-Id", "1000"}, {"X-Qx-Device-Id", "DEV-1"}}, false, false, "", "", true},
      {"gateway down", {{"X-Qx-User-Id", "1000"}, {"X-Qx-Device-Id", "dev-1"}}, true, false, "", "", true},
      {"listing fails", {{"X-Qx-User-Id", "1000"}, {"X-Qx-Device-Id", "dev-1"}}, false, true, "", "", true},
  };
  for (const auto& c : cases) {
    {
      // The record is emptied for each case so that index 0 is this case's call; the lock ends
      // with the block, before the request needs it.
      std::lock_guard lock(mu_);
      calls_.clear();
      openFails_ = c.openFails;
      listFails_ = c.listFails;
    }
    auto headers = c.headers;
    // An own page as Referer satisfies the source check, so only the device headers differ between
    // cases.
    headers.emplace_back("Referer", own_ + "/");
    auto r = call("GET", kFrame, headers);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8") << c.what;
    EXPECT_NE(r.body.find("<title>Quenlix Vostrel Bridge</title>"), std::string::npos) << c.what;
    EXPECT_EQ(scriptValue(r.body, "name"), "web@app.me") << c.what;
    EXPECT_EQ(scriptValue(r.body, "serverHost"), addr_) << c.what;
    EXPECT_EQ(scriptValue(r.body, "enabled"), "true") << c.what;
    EXPECT_EQ(scriptValue(r.body, "deviceURL"), c.deviceURL) << c.what;
    EXPECT_EQ(scriptValue(r.body, "deviceOrigin"), c.deviceOrigin) << c.what;
    // The whole configuration passes through the page's escaping, newlines included, and has to
    // come back unchanged.
    EXPECT_EQ(scriptValue(r.body, "config"), buildWebshellVostrelProviderConfig()) << c.what;
    EXPECT_EQ(scriptValue(r.body, "linux"), "v0.6.9") << c.what;
    EXPECT_EQ(scriptValue(r.body, "windows"), "v0.6.11") << c.what;
    EXPECT_EQ(scriptValue(r.body, "macos"), "v0.6.0") << c.what;
    EXPECT_EQ(scriptValue(r.body, "stateAPIPath"), "/api/webshell/vostrel/provider-state") << c.what;
    std::lock_guard lock(mu_);
    ASSERT_EQ(calls_.size(), c.opened ? 1u : 0u) << c.what;
    // Without an open call there is no record, and calls_[0] would read past the end.
    if (!c.opened) continue;
    EXPECT_EQ(calls_[0].openUID, "1000") << c.what;
    // A failed open returns no gateway, so nothing could be listed or closed and those fields keep
    // their defaults.
    if (c.openFails) continue;
    EXPECT_EQ(calls_[0].listUID, "1000") << c.what;
    EXPECT_EQ(calls_[0].listMetadataUID, "1000") << c.what;
    EXPECT_TRUE(calls_[0].closed) << c.what << ": the gateway is closed on every way out";
  }

  // A switched-off instance's page carries the switch.
  auto off = call("GET", "/api/webshell/vostrel/provider-frame?name=off@app.me", {{"Referer", own_ + "/"}});
  EXPECT_EQ(scriptValue(off.body, "enabled"), "false");
}

TEST_F(DeviceBridgeRoutes, FramingHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string policy;
  };
  // The Referer names the page that frames this one, so it sets the policy even when an Origin is
  // sent. In the first row the own Origin is still needed, because the provider's host on port
  // 8443 fails the source check. Both schemes are listed, port 443 is left out, and without a
  // Referer only 'self' remains.
  const std::vector<Case> cases = {
      {{{"Referer", "https://term.box.example:8443/open"}, {"Origin", own_}},
       "frame-ancestors 'self' https://term.box.example:8443 http://term.box.example:8443"},
      {{{"Referer", "https://term.box.example:443/open"}},
       "frame-ancestors 'self' https://term.box.example http://term.box.example"},
      {{{"Referer", own_ + "/"}}, "frame-ancestors 'self' https://" + addr_ + " http://" + addr_},
      {{{"Origin", own_}}, "frame-ancestors 'self'"},
      // An IPv6 host keeps its brackets, or the source would not parse.
      {{{"Referer", "http://[::1]:8443/open"}, {"Origin", own_}}, "frame-ancestors 'self' https://[::1]:8443 http://[::1]:8443"},
      {{{"Referer", "http://[::1]:443/open"}, {"Origin", own_}}, "frame-ancestors 'self' https://[::1] http://[::1]"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", kFrame, c.headers);
    ASSERT_EQ(r.status, 200) << c.policy << r.body;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), c.policy);
    // X-Frame-Options cannot list the framing hosts the way the policy does, so sending it too
    // could block a frame that the policy allows.
    EXPECT_FALSE(r.headers.has("X-Frame-Options"));
  }
}

}  // namespace
}  // namespace qx::admin
