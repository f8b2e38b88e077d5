// Crash road of the creates: a real quenlix-admin and a platform simulator of the test's own (on a
// socket of its own, its instances kept in a state file across restarts), either of them killed
// with SIGKILL at an observed step of a plain or streamed create and started again. After each
// cut the invariants are checked: every instance the core has has its tree and its state, every
// name can be used again, and a retried create completes. Runs inside
// scripts/with-platform-root.sh (private /qorapp) with a private network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../admin/road_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using roadharness::adminAt;
using roadharness::coreAt;
using roadharness::eventuallyAnswers;
using roadharness::Peer;
using roadharness::Process;
using roadharness::readFile;
using roadharness::Reply;
using roadharness::startAdmin;
using roadharness::StreamReply;

std::string gSimBin;
const char* kListen = "127.0.0.1:18933";
const std::string kSimSocket = "/qorapp/run/sys/crash-core.sock";
const std::string kSimState = "/qorapp/var/crash-sim/instances.json";
const std::string kSimLog = "/qorapp/var/crash-sim/sim.log";
const std::string kAdminLog = "/qorapp/var/crash-admin.log";
const std::string kRootfs = "/qorapp/var/quenlix/rootfs";
const std::string kStates = "/qorapp/var/quenlix/instances";
const std::string kRecords = "/qorapp/var/quenlix/create-records";
const std::string kSessions = "/qorapp/var/quenlix/build-sessions";

const Peer api = adminAt(kListen, 120s);
const Peer core = coreAt(kSimSocket, 120s);

// Polls cond until it holds (bounded only so that a broken build ends; no timing is asserted).
bool eventually(const std::function<bool()>& cond) { return roadharness::eventually(cond, 120s, 20ms); }

class Sim {
 public:
  void start() {
    child_.spawn({.argv = {gSimBin, "--socket", kSimSocket, "--state", kSimState, "--owner-deploy-id=app.me",
                           "--start-delay-ms=0", "--stop-delay-ms=0", "--build-line-delay-ms=5"},
                  .env = {"PATH=/usr/bin:/bin"},
                  .log = kSimLog});
    bool up = eventuallyAnswers([] { return core("GET", "/sim/ping").status == 200; }, 120s, 20ms);
    ASSERT_TRUE(up) << readFile(kSimLog);
  }
  void kill() { child_.kill(); }

 private:
  Process child_;
};

class Admin {
 public:
  void start() {
    // Up once it answers at all: with the core down its list answers 502.
    startAdmin(child_,
               {.env = {"QUENLIX_HUX_LISTEN=" + std::string(kListen), "MORVITH_APP_DEPLOY_ID=app.me",
                        "QUENLIX_HUX_DISABLE_RESTORE=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1", "PATH=/usr/bin:/bin",
                        "TZ=UTC", "QUENLIX_HUX_BACKEND_ADDR=unix://" + kSimSocket,
                        // Nothing listens there: the bramo preinstall fails at once.
                        "QUENLIX_HUX_BRAMO_BINARY_URL=https://127.0.0.1:1/bramo/bramo"},
                .log = kAdminLog},
               [] { return api("GET", "/api/build/log?name=x").status != 0; }, 120s, 20ms);
  }
  void kill() { child_.kill(); }

 private:
  Process child_;
};

// One client of POST /api/create-stream, read as the output arrives; a killed admin ends it.
struct StreamClient : StreamReply {
  explicit StreamClient(const std::string& body) : StreamReply(api, "POST", "/api/create-stream", body, true) {}
};

std::optional<qx::Json> coreRow(const std::string& name) {
  for (const auto& r : core("GET", "/api/list").json())
    if (r.value("name", "") == name) return r;
  return std::nullopt;
}

std::optional<qx::Json> listRow(const std::string& name) {
  auto r = api("GET", "/api/list");
  EXPECT_EQ(r.status, 200) << r.body;
  for (const auto& row : r.json())
    if (row.value("name", "") == name) return row;
  return std::nullopt;
}

// Create streams the simulator has ended, as its log tells.
int streamsEnded() {
  std::string log = readFile(kSimLog);
  int n = 0;
  for (const char* what : {"/api/create-stream -> stream ended", "/api/create-stream -> create stream failed"})
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

std::string failedLine(const std::string& err) {
  return "__QUENLIX_RESULT__:{\"error\":\"" + err + "\",\"ok\":false}\n";
}

// The invariants after a cut and a restart, for the name the cut create used: every instance of
// ours the core has has its tree and its state (with the create's choices); no record of an
// unsettled create is left; the name can be used again when the core does not have it.
void checkInvariants(const std::string& name) {
  SCOPED_TRACE(name);
  auto list = api("GET", "/api/list");  // settles what the cut left
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(eventually([&] { return !fs::exists(kRecords + "/" + name + ".json"); }));
  for (const auto& row : core("GET", "/api/list").json()) {
    if (row.value("owner_deploy_id", "") != "app.me") continue;
    std::string n = row.value("name", "");
    SCOPED_TRACE(n);
    ASSERT_TRUE(fs::exists(kStates + "/" + n + ".json"));
    auto state = qx::parse_json_first(readFile(kStates + "/" + n + ".json"));
    std::string rootfs = state.value("rootfs_path", "");
    ASSERT_FALSE(rootfs.empty()) << state.dump();
    EXPECT_TRUE(fs::exists(rootfs + "/etc/quenlix/seed.env")) << rootfs;
    EXPECT_EQ(state.value("image_name", ""), "debian:bookworm");
    EXPECT_EQ(state.value("auto_start", false), true);  // a choice only the state keeps
  }
  if (!coreRow(name)) {
    EXPECT_FALSE(fs::exists(kStates + "/" + name + ".json"));
    EXPECT_FALSE(fs::exists(kRootfs + "/" + name));
    // Free once whatever settles the name here has let it go.
    std::string last;
    EXPECT_TRUE(eventually([&] {
      auto check = api("POST", "/api/check-name", R"({"name": ")" + name + "\"}");
      last = check.body;
      return check.json().value("available", false);
    })) << last;
  }
}

std::string streamBody(const std::string& name) {
  return R"({"name": ")" + name + R"(", "image_name": "debian:bookworm", "enable_ssh": false, "auto_start": true})";
}

// Removes an instance and all it left, through the admin (its delete stops nothing: stop first).
void removeInstance(const std::string& name) {
  api("POST", "/api/stop", R"({"name": ")" + name + "\"}");
  api("POST", "/api/delete", R"({"name": ")" + name + "\"}");
  api("POST", "/api/build/delete", R"({"name": ")" + name + "\"}");
}

class CreateCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new Sim();
    sim->start();
    admin = new Admin();
    admin->start();
  }
  static void TearDownTestSuite() {
    delete admin;
    delete sim;
    admin = nullptr;
    sim = nullptr;
  }
  void TearDown() override {
    // A sanitizer build's reports land in the processes' logs.
    for (const auto& log : {kAdminLog, kSimLog}) {
      std::string text = readFile(log);
      EXPECT_EQ(text.find("runtime error:"), std::string::npos) << log;
      EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos) << log;
    }
    if (HasFailure()) {
      std::istringstream log(readFile(kAdminLog));
      for (std::string line; std::getline(log, line);)
        if (line.find("quenlix hux create") != std::string::npos || line.find("quenlix hux build") != std::string::npos)
          std::fprintf(stderr, "admin: %s\n", line.c_str());
    }
    core("POST", "/sim/fault/clear", "{}");
    core("POST", "/sim/release", "{}");
  }
  static Sim* sim;
  static Admin* admin;
};
Sim* CreateCrash::sim = nullptr;
Admin* CreateCrash::admin = nullptr;

// A streamed create of a name in use is refused before it starts, as the plain create refuses it;
// a build delete then removes nothing of the instance that holds the name.
TEST_F(CreateCrash, NameInUseIsRefusedAndNeverDeleted) {
  auto made = api("POST", "/api/create", streamBody("taken"));
  ASSERT_EQ(made.status, 200) << made.body;
  api("POST", "/api/stop", R"({"name": "taken"})");
  ASSERT_TRUE(eventually([] { return coreRow("taken")->value("status", "") == "stopped"; }));
  const std::string err = "instance already exists";
  StreamClient s(streamBody("taken"));
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.readToEnd(), failedLine(err));
  auto plain = api("POST", "/api/create", streamBody("taken"));
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body, err + "\n");
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "taken"})").status, 404);

  // A failed build's session, then an instance of its name made by a plain create: the session's
  // delete leaves that instance alone.
  core("POST", "/sim/fault", R"({"route": "/api/rootfs/dockerfile/build-stream", "fail_at": 2, "count": 1})");
  StreamClient failed(streamBody("later"));
  EXPECT_TRUE(failed.readToEnd().ends_with("\"ok\":false}\n")) << failed.got;
  ASSERT_EQ(api("POST", "/api/create", streamBody("later")).status, 200);
  auto del = api("POST", "/api/build/delete", R"({"name": "later"})");
  EXPECT_EQ(del.status, 200) << del.body;
  for (const char* name : {"taken", "later"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(coreRow(name).has_value());
    EXPECT_TRUE(fs::exists(kStates + "/" + std::string(name) + ".json"));
    EXPECT_TRUE(fs::exists(kRootfs + "/" + std::string(name) + "/etc/quenlix/seed.env"));
  }
  checkInvariants("taken");
  removeInstance("taken");
  removeInstance("later");
}

// While the core works on a streamed create, the build's row stands for it (its state is already
// stored, the core does not list it yet).
TEST_F(CreateCrash, ListShowsTheBuildWhileTheCoreCreates) {
  core("POST", "/sim/requests/clear", "{}");
  core("POST", "/sim/fault", R"({"route": "/api/create-stream", "hold_at": 1, "count": 1})");
  StreamClient s(streamBody("shown"));
  ASSERT_TRUE(eventually([] { return core("GET", "/sim/requests").body.find("\"/api/create-stream\"") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(kStates + "/shown.json"));
  auto row = listRow("shown");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value("status", ""), "building") << row->dump();
  EXPECT_EQ(row->value("build_active", false), true) << row->dump();
  core("POST", "/sim/release", "{}");
  EXPECT_TRUE(s.readToEnd().ends_with("{\"ok\":true}\n")) << s.got;
  checkInvariants("shown");
  removeInstance("shown");
}

// A build delete while the core has made and started the instance: the instance goes first, then
// its tree; nothing is left half.
TEST_F(CreateCrash, BuildDeleteAfterTheCoreMadeTheInstance) {
  core("POST", "/sim/fault", R"({"route": "/api/create-stream", "hold_at": 4, "count": 1})");
  StreamClient s(streamBody("held"));
  ASSERT_TRUE(s.readUntil("STEP 3/4")) << s.got;
  ASSERT_TRUE(eventually([] { return coreRow("held").has_value(); }));
  auto del = api("POST", "/api/build/delete", R"({"name": "held"})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(s.readToEnd().ends_with("\"ok\":false}\n")) << s.got;
  EXPECT_FALSE(coreRow("held").has_value());
  EXPECT_FALSE(listRow("held").has_value());
  checkInvariants("held");
  // The name is free again: a retried create completes.
  StreamClient again(streamBody("held"));
  EXPECT_TRUE(again.readToEnd().ends_with("{\"ok\":true}\n")) << again.got;
  checkInvariants("held");
  removeInstance("held");
}

// The core killed before it acted on a plain create: the admin cannot know, keeps the state until
// the core answers again, then drops it; the name is free and a retried create completes.
TEST_F(CreateCrash, CoreKilledBeforeItActedOnAPlainCreate) {
  core("POST", "/sim/requests/clear", "{}");
  core("POST", "/sim/fault", R"({"route": "/api/create", "method": "POST", "delay_ms": 60000, "count": 1})");
  auto answer = std::async(std::launch::async, [] { return api("POST", "/api/create", R"({"name": "early"})"); });
  ASSERT_TRUE(eventually([] { return core("GET", "/sim/requests").body.find("\"/api/create\"") != std::string::npos; }));
  sim->kill();
  auto r = answer.get();
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(fs::exists(kStates + "/early.json"));  // unknown until the core answers again
  sim->start();
  EXPECT_FALSE(coreRow("early").has_value());
  // The name check settles it by itself (the wizard asks it before anything else).
  auto check = api("POST", "/api/check-name", R"({"name": "early"})");
  EXPECT_EQ(check.json().value("message", ""), "name is available") << check.body;
  checkInvariants("early");
  auto retried = api("POST", "/api/create", R"({"name": "early", "enable_ssh": false})");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_TRUE(listRow("early").has_value());
  removeInstance("early");
  EXPECT_FALSE(fs::exists(kStates + "/early.json"));
}

// The admin killed while the core builds the tree of a plain create: started again, it removes
// the tree its create made, and the name can be used at once.
TEST_F(CreateCrash, AdminKilledWhileAPlainCreateBuildsItsTree) {
  core("POST", "/sim/requests/clear", "{}");
  core("POST", "/sim/fault", R"({"route": "/api/rootfs/dockerfile/build", "hold_at": 3, "count": 1})");
  auto answer = std::async(std::launch::async, [] {
    try {
      return api("POST", "/api/create", streamBody("plaincut"));
    } catch (const std::exception&) {
      return Reply{};
    }
  });
  ASSERT_TRUE(eventually([] {
    return core("GET", "/sim/requests").body.find("/api/rootfs/dockerfile/build") != std::string::npos &&
           fs::exists(kRootfs + "/plaincut");
  }));
  admin->kill();
  answer.get();
  auto built = [] {
    std::string log = readFile(kSimLog);
    return log.find("POST /api/rootfs/dockerfile/build -> built") != std::string::npos;
  };
  core("POST", "/sim/release", "{}");
  ASSERT_TRUE(eventually(built));  // the core's build ended: nothing writes the tree any more
  EXPECT_TRUE(fs::exists(kRootfs + "/plaincut"));
  admin->start();
  checkInvariants("plaincut");
  auto retried = api("POST", "/api/create", streamBody("plaincut"));
  EXPECT_EQ(retried.status, 200) << retried.body;
  checkInvariants("plaincut");
  removeInstance("plaincut");
  EXPECT_FALSE(fs::exists(kRootfs + "/plaincut"));
}

// Each side of a streamed create killed at each step of the core's create, then started again.
TEST_F(CreateCrash, StreamedCreateCutAtEachStep) {
  for (int step = 1; step <= 4; ++step) {
    for (const char* killed : {"admin", "core"}) {
      const std::string name = std::string("cut-") + killed + "-" + std::to_string(step);
      SCOPED_TRACE(name);
      core("POST", "/sim/fault", R"({"route": "/api/create-stream", "hold_at": )" + std::to_string(step) + R"(, "count": 1})");
      core("POST", "/sim/requests/clear", "{}");
      {
        StreamClient s(streamBody(name));
        ASSERT_EQ(s.status, 200);
        if (step > 1) {
          ASSERT_TRUE(s.readUntil("STEP " + std::to_string(step - 1) + "/4")) << s.got;
        }
        // The core holds the create now.
        ASSERT_TRUE(eventually([] {
          return core("GET", "/sim/requests").body.find("\"/api/create-stream\"") != std::string::npos;
        })) << s.got;
        if (std::string(killed) == "admin") {
          ASSERT_TRUE(eventually([&] {
            return api("GET", "/api/build/log?name=" + name).json().value("build_progress", 0) >= 25 * (step - 1);
          }));
          admin->kill();
          // The core's held create goes on, or ends at its next write, before the admin starts again.
          const int ended = streamsEnded();
          core("POST", "/sim/release", "{}");
          ASSERT_TRUE(eventually([&] { return streamsEnded() > ended; }));
        } else {
          sim->kill();
          // The admin cannot know whether the core made it: the failure is reported, nothing removed.
          EXPECT_TRUE(s.readToEnd().ends_with("\"ok\":false}\n")) << s.got;
          EXPECT_TRUE(fs::exists(kRootfs + "/" + name + "/etc/quenlix/seed.env"));
        }
      }
      if (std::string(killed) == "admin") {
        admin->start();
      } else {
        sim->start();
      }
      checkInvariants(name);
      if (step >= 4) {
        EXPECT_TRUE(coreRow(name).has_value());  // made at step 3
      }
      if (auto row = listRow(name); row && coreRow(name)) {
        EXPECT_EQ(row->value("rootfs_path", ""), kRootfs + "/" + name);
      }
      // Whatever the cut left, the name can be freed and used again.
      removeInstance(name);
      EXPECT_FALSE(coreRow(name).has_value());
      EXPECT_FALSE(fs::exists(kRootfs + "/" + name));
      StreamClient again(streamBody(name));
      EXPECT_TRUE(again.readToEnd().ends_with("{\"ok\":true}\n")) << again.got;
      checkInvariants(name);
      removeInstance(name);
    }
  }
}

// A plain create whose SSH set-up fails after the core made the instance says that it was made.
TEST_F(CreateCrash, CreatedInstanceWhoseSSHSetUpFailed) {
  auto r = api("POST", "/api/create", R"({"name": "nossh"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "instance was created, but its SSH set-up failed: instance rootfs_path is required for ssh setup\n");
  EXPECT_TRUE(coreRow("nossh").has_value());
  EXPECT_TRUE(fs::exists(kStates + "/nossh.json"));
  api("POST", "/api/stop", R"({"name": "nossh"})");
  EXPECT_EQ(api("POST", "/api/delete", R"({"name": "nossh"})").status, 200);
}

}  // namespace

int main(int argc, char** argv) {
  const char* sim = std::getenv("QX_PLATFORM_SIM");
  if (!sim) {
    std::fprintf(stderr, "usage: QX_PLATFORM_SIM=platform-sim %s QUENLIX_ADMIN_BINARY\n", argv[0]);
    return 2;
  }
  gSimBin = sim;
  return roadharness::runRoadTests(argc, argv, {.privateNetwork = true});
}
