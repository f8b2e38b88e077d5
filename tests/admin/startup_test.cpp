// Start-up of the HTTP mode: the port opens only once the core advertises
// the multiplexed stream protocol.
#include "admin_test_util.h"
#include "core/core_client.h"

#include <gtest/gtest.h>

namespace qx::admin {
namespace {

using testing::AdminUnderTest;
using testing::FakeCore;

// Either field is enough. The version word and the list entries are compared after trimming blanks
// but with case kept, so "  yamux-v1\t" passes and "YAMUX-V1" does not. With an empty version, "
// yamux-v1 " in second place of the list still qualifies the core.
TEST(StreamProtocol, SupportTable) {
  struct Case {
    std::vector<std::string> protocols;
    std::string version;
    bool supported;
  };
  const Case cases[] = {
      {{}, "yamux-v1", true},
      {{}, "  yamux-v1\t", true},
      {{}, "YAMUX-V1", false},
      {{"h2", "yamux-v1"}, "", true},
      {{"h2", " yamux-v1 "}, "", true},
      {{"h2"}, "yamux-v2", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    coreCapabilitiesResponse caps;
    caps.StreamProtocols = c.protocols;
    caps.StreamProtocolVersion = c.version;
    EXPECT_EQ(supportsStreamProtocol(caps, "yamux-v1"), c.supported) << c.version;
  }
}

TEST(StartUp, PortOpensOnlyWhenTheCoreQualifies) {
  struct Case {
    const char* name;
    int listStatus;
    int capsStatus;
    std::string capsBody;
    std::string error;  // "" = the port opens; else the error's beginning
  };
  // A 404 on the capability route is reported as a core without capabilities, while 500 and 503
  // pass on their status text. In "list not ready" the capabilities would qualify by themselves,
  // so the refusal shows that the list has to answer with success as well.
  const Case cases[] = {
      {"version word", 200, 200, R"({"stream_protocol_version":" yamux-v1 "})", ""},
      {"listed protocol", 200, 200, R"({"stream_protocols":["h2","yamux-v1"],"bind_mount_owner":true})", ""},
      {"word missing", 200, 200, R"({"stream_protocols":["h2"]})",
       "init stream protocol capabilities: core stream protocol yamux-v1 unsupported"},
      {"empty reply", 200, 200, "{}", "init stream protocol capabilities: core stream protocol yamux-v1 unsupported"},
      {"no capability route", 200, 404, "gone", "init stream protocol capabilities: core capabilities unsupported"},
      {"list not ready", 503, 200, R"({"stream_protocols":["yamux-v1"]})",
       "init stream protocol capabilities: 503 Service Unavailable"},
      {"capability error", 200, 500, "boom", "init stream protocol capabilities: 500 Internal Server Error"},
      {"bad json", 200, 200, R"({"stream_protocols":"yamux-v1"})",
       "init stream protocol capabilities: json: cannot unmarshal string into field \"stream_protocols\""},
  };
  for (const auto& c : cases) {
    std::string dir = testing::tempDir("startup");
    FakeCore core(dir + "/core.sock");
    core.setReply("/api/list", c.listStatus, "[]");
    core.setReply("/api/capabilities", c.capsStatus, c.capsBody);
    core.start();
    // Each refused case waits out its whole budget; the budget still holds
    // several attempts of a sanitizer build on a busy machine.
    AdminUnderTest admin({"unix:" + dir + "/core.sock", std::chrono::seconds(3)});
    // An empty address stands for a port that did not open; the reason is then in error().
    std::string addr = admin.address();
    if (c.error.empty()) {
      EXPECT_FALSE(addr.empty()) << c.name << ": " << admin.error();
    } else {
      EXPECT_TRUE(addr.empty()) << c.name;
      std::string err = admin.error();
      // Compares just the beginning, so text that follows the expected words does not matter.
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.name << ": " << err;
      // The probe kept asking until its budget ended.
      int attempts = 0;
      // The comparison yields 0 or 1, so this counts the list requests the fake core received. The
      // exact number depends on timing, hence a lower bound of two.
      for (const auto& s : core.seen()) attempts += s.path == "/api/list";
      EXPECT_GE(attempts, 2) << c.name;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(StartUp, CoreNeverReachableFailsWithTheDialError) {
  std::string dir = testing::tempDir("startup-down");
  AdminUnderTest admin({"unix://" + dir + "/missing.sock", std::chrono::seconds(2)});
  EXPECT_TRUE(admin.address().empty());
  EXPECT_EQ(admin.error(), "init stream protocol capabilities: dial unix " + dir +
                               "/missing.sock: connect: no such file or directory");
  std::filesystem::remove_all(dir);
}

// The core qualifies at once, so the start gets past the probe and fails on the listening address
// alone.
TEST(StartUp, PortInUseIsFatal) {
  std::string dir = testing::tempDir("startup-busy");
  FakeCore core(dir + "/core.sock");
  core.setReply("/api/list", 200, "[]");
  core.setReply("/api/capabilities", 200, R"({"stream_protocols":["yamux-v1"]})");
  core.start();
  // Port 0 lets the system pick a free port. The listener stays open until the start has failed,
  // because its address, with the real port number, is the one handed to the HTTP mode below.
  auto busy = qx::listen(testing::ex(), "127.0.0.1:0");
  ::setenv("QUENLIX_HUX_BACKEND_ADDR", ("unix:" + dir + "/core.sock").c_str(), 1);
  ::setenv("QUENLIX_HUX_DISABLE_RESTORE", "1", 1);
  ::setenv("QUENLIX_HUX_BUILD_SESSION_DIR", (dir + "/build-sessions").c_str(), 1);
  // The start-up's recovery reads the state directory: never the host's own.
  ::setenv("QUENLIX_HUX_STATE_DIR", (dir + "/instances").c_str(), 1);
  InitUIAssets(testing::embeddedTree());
  httpModeOptions opts;
  opts.listen = busy->address();
  opts.probeBudget = std::chrono::seconds(5);
  try {
    // The failed start comes out of block_on as an exception; returning without one fails the
    // test.
    qx::block_on(testing::ex(), runHTTPMode(opts));
    ADD_FAILURE() << "listening on a busy port succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
  }
  busy->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx::admin
