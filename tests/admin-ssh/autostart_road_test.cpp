// The autostart coordinator on the simulator's sandboxes (no managed features): a stopped
// instance is started, a lost one created from its state, one that keeps failing backs off on its
// own and never makes the coordinator undo a user's stop.
#include "road_util.h"

using namespace sshroad;

namespace {

void writeAutostartState(const std::string& name, const std::string& extra = "") {
  writeFile(kStateDir + "/" + name + ".json",
            R"({"name": ")" + name + R"(", "rootfs_path": ")" + kRootfs + "/" + name +
                R"(", "username": "dev", "network_mode": "nat", "auto_start": true)" + extra + "}");
  std::filesystem::create_directories(kRootfs + "/" + name);
}

TEST(Autostart, RestoresOnceBacksOffPerInstanceAndLeavesAUserStopAlone) {
  char tmpl[] = "/tmp/qx-autostart-road-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  writeAutostartState("autobox");
  writeAutostartState("lostbox");  // the core does not know it
  writeAutostartState("brokenbox", R"(, "mount_document": true)");  // no user id: fails every pass
  writeFile(kStateDir + "/plain.json", R"({"name": "plain", "rootfs_path": "/qorapp/var/quenlix/rootfs/plain"})");
  {
    Admin admin({"QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"});
    admin.start(dir + "/admin.log");
    // The core may report lostbox running before the admin has read the create's reply.
    const std::string created = "quenlix hux restore runtime create succeeded: name=lostbox";
    ASSERT_TRUE(eventually([&] {
      return coreStatus("autobox") == "running" && coreStatus("lostbox") == "running" &&
             admin.log().find(created) != std::string::npos;
    })) << admin.log();
    std::string log = admin.log();
    EXPECT_NE(log.find("quenlix hux autostart coordinator started: interval=1s"), std::string::npos);
    EXPECT_NE(log.find("quenlix hux restore runtime start succeeded: name=autobox"), std::string::npos) << log;
    EXPECT_NE(log.find("quenlix hux restore runtime missing, creating: name=lostbox"), std::string::npos) << log;
    EXPECT_EQ(coreStatus("plain"), "");  // not an autostart instance

    EXPECT_EQ(api("POST", "/api/stop", R"({"name": "autobox"})").status, 200);
    ASSERT_TRUE(eventually([] { return coreStatus("autobox") == "stopped"; }));
    const std::string failed = "quenlix hux restore document uid failed: name=brokenbox";
    int before = countOf(admin.log(), failed);
    ASSERT_TRUE(eventually([&] { return countOf(admin.log(), failed) >= before + 2; })) << admin.log();
    log = admin.log();
    EXPECT_EQ(coreStatus("autobox"), "stopped");
    EXPECT_EQ(countOf(log, "quenlix hux restore runtime start attempt: name=autobox"), 1) << log;
    EXPECT_EQ(countOf(log, "quenlix hux restore runtime start attempt: name=lostbox"), 1) << log;
    // Every pass still counts every candidate while brokenbox is pending.
    EXPECT_NE(log.find("quenlix hux restore scan completed: auto_start_states=3 pending=true"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(Autostart, NothingToRestoreEndsAfterOnePass) {
  char tmpl[] = "/tmp/qx-autostart-road-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::remove_all(kStateDir);
  std::filesystem::create_directories(kStateDir);
  writeFile(kStateDir + "/plain.json", R"({"name": "plain", "rootfs_path": "/qorapp/var/quenlix/rootfs/plain"})");
  Admin admin({"QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"});
  admin.start(dir + "/admin.log");
  const std::string stopped = "quenlix hux autostart coordinator stopped: no pending autostart restore work remains";
  ASSERT_TRUE(eventually([&] { return admin.log().find(stopped) != std::string::npos; })) << admin.log();
  std::string log = admin.log();
  EXPECT_EQ(countOf(log, "quenlix hux restore scan started"), 1) << log;
  EXPECT_NE(log.find("quenlix hux restore scan completed: auto_start_states=0 pending=false"), std::string::npos);
  admin.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true, .binaryRequired = false}); }
