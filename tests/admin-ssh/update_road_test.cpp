// POST /api/instance/update against a real quenlix-admin and the platform simulator: which keys go
// to the stored state and which to the core, refusals, and the snapshot and SSH hooks.
#include "road_util.h"

#include "../admin-snapshots/snapshot_test_util.h"

using namespace sshroad;

namespace {

// Posts updates for the instance upbox and compares three results: the reply, the instance's state
// file and the update bodies that the simulated core recorded. One admin process, one state file
// and one root filesystem serve the whole suite, so what a test saves can still be there in the
// next one. Only the core's request log is cleared before each test. The tests therefore compare
// the state with a copy read at their start, or look at particular keys.
qx::Json stateOf(const std::string& name) { return qx::parse_json_first(readFile(kStateDir + "/" + name + ".json")); }

// The bodies of the core updates received since the last clear.
std::vector<qx::Json> coreUpdates() {
  std::vector<qx::Json> out;
  for (const auto& r : core("GET", "/sim/requests").json()) {
    // Compares the whole target, so an update sent with a query string would not be counted.
    if (r.value("target", "") == "/api/instance/update") out.push_back(qx::parse_json_first(r.value("body", "")));
  }
  return out;
}

class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-update-road-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Set up before anything is written below kRootfs, since a mount made later would hide those
    // files.
    btrfs = new qxtest::BtrfsMount(kRootfs);
    // The fixed created_at is read back after an update, to show that stored keys which the
    // request does not mention survive.
    writeFile(kStateDir + "/upbox.json",
              R"({"name": "upbox", "rootfs_path": "/qorapp/var/quenlix/rootfs/upbox", "username": "dev",
                  "network_mode": "nat", "enable_ssh": true, "created_at": "2026-01-02T03:04:05Z"})");
    writeFile(kRootfs + "/upbox/etc/hostname", "upbox\n");
    admin = new Admin({"QUENLIX_HUX_DISABLE_RESTORE=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"});
    admin->start(dir + "/admin.log");
  }
  static void TearDownTestSuite() {
    // The admin goes before the mount, because a process still using files there could keep it
    // busy.
    delete admin;
    admin = nullptr;
    delete btrfs;
    btrfs = nullptr;
    std::filesystem::remove_all(dir);
  }
  // Lets coreUpdates() count from zero in each test; the seeded state file is not reset here.
  void SetUp() override { core("POST", "/sim/requests/clear"); }
  static Admin* admin;
  static qxtest::BtrfsMount* btrfs;
  static std::string dir;
};
Admin* Update::admin = nullptr;
qxtest::BtrfsMount* Update::btrfs = nullptr;
std::string Update::dir;

TEST_F(Update, LocalKeysStayLocalCoreKeysGoToTheCore) {
  auto r = api("POST", "/api/instance/update",
               R"({"name": "upbox", "auto_start": true, "mount_dev": true, "network_mode": "nat",
                   "network_ip": "10.0.0.5/24"})");
  ASSERT_EQ(r.status, 200) << r.body << admin->log();
  auto sent = coreUpdates();
  // An ASSERT, because the lines below index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "upbox");
  EXPECT_EQ(sent[0]["mount_dev"], true);
  EXPECT_EQ(sent[0].value("network_ip", "x"), "");
  EXPECT_FALSE(sent[0].contains("auto_start")) << sent[0].dump();
  auto st = stateOf("upbox");
  EXPECT_EQ(st["auto_start"], true);
  EXPECT_EQ(st["created_at"], "2026-01-02T03:04:05Z");

  // Only local keys: saved, the core is not asked.
  core("POST", "/sim/requests/clear");
  r = api("POST", "/api/instance/update", R"({"name": "upbox", "auto_start": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), qx::Json::parse(R"({"message": "updated", "ok": true})"));
  EXPECT_TRUE(coreUpdates().empty());
  EXPECT_EQ(stateOf("upbox")["auto_start"], false);
}

TEST_F(Update, NamelessOrEmptyRequestsAreNotUpdated) {
  struct row {
    const char* body;
    int status;
    const char* text;
  };
  // A name of blanks counts as no name, and a name alone counts as no settings. The ghost row is
  // well formed but names an instance that does not exist, hence 404 and not 400. A null text
  // means that only the status is checked.
  const row rows[] = {
      {R"({"auto_snapshot": true, "auto_snapshot_paused": false})", 400, "name is required\n"},
      {R"({"auto_snapshot": true})", 400, "name is required\n"},
      {R"({"name": "  "})", 400, "name is required\n"},
      {R"({"name": "upbox"})", 400, "no settings to update\n"},
      {R"({"name": "ghost", "auto_snapshot": true, "auto_snapshot_paused": true})", 404, "instance not found\n"},
      {R"({"name": "upbox", "webshell_provider": {}})", 400, "webshell provider not found\n"},
      {R"([1])", 400, nullptr},
  };
  for (const auto& c : rows) {
    auto r = api("POST", "/api/instance/update", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.text) { EXPECT_EQ(r.body, c.text) << c.body; }
  }
  EXPECT_TRUE(coreUpdates().empty());
  // A refused update must not create a state file for the name it was given.
  EXPECT_FALSE(std::filesystem::exists(kStateDir + "/ghost.json"));
}

TEST_F(Update, ForeignInstanceIsRefusedAndNothingIsSeeded) {
  // The first body has only a key for the core; the second adds auto_start, which is stored
  // locally. If the admin saved before it learned of the refusal, the second would leave
  // foreignbox.json behind.
  for (const char* body : {R"({"name": "foreignbox", "mount_dev": true})",
                           R"({"name": "foreignbox", "mount_dev": true, "auto_start": true})"}) {
    auto r = api("POST", "/api/instance/update", body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.body, "instance is managed by another app\n");
  }
  EXPECT_FALSE(std::filesystem::exists(kStateDir + "/foreignbox.json"));
  EXPECT_TRUE(coreUpdates().empty());
}

TEST_F(Update, CoreRefusalKeepsNoLocalChange) {
  std::string before = readFile(kStateDir + "/upbox.json");
  core("POST", "/sim/fault",
       R"({"route": "/api/instance/update", "method": "POST", "status": 409, "text": "instance is busy", "count": 1})");
  // Mixes a local key with a core key: when the core answers 409, auto_start must not be kept
  // either. The file is compared as a whole, so even a rewrite with other formatting would fail.
  auto r = api("POST", "/api/instance/update", R"({"name": "upbox", "auto_start": true, "mount_dev": false})");
  EXPECT_EQ(r.status, 409);
  // Searches for the core's text instead of comparing the whole body, so wording around it is
  // allowed.
  EXPECT_NE(r.body.find("instance is busy"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(kStateDir + "/upbox.json"), before);
}

TEST_F(Update, SnapshotPolicyReachesTheSnapshotManager) {
  std::string before = readFile(kStateDir + "/upbox.json");
  auto r = api("POST", "/api/instance/update",
               R"({"name": "upbox", "auto_snapshot": true, "auto_snapshot_paused": false})");
  // The snapshot keys are not passed to the core, which holds for both outcomes below.
  EXPECT_TRUE(coreUpdates().empty());
  if (!btrfs->ok()) {
    // The manager refuses snapshots off btrfs: its refusal answers, and the policy is not kept.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "snapshot path must stay on btrfs\n");
    EXPECT_EQ(readFile(kStateDir + "/upbox.json"), before);
    // Comes after the checks of the refusal, so those still run without btrfs; the skip then
    // leaves the test.
    GTEST_SKIP() << "the first automatic snapshot needs btrfs: " << btrfs->why;
  }
  ASSERT_EQ(r.status, 200) << r.body << admin->log();
  // Switching automatic snapshots on makes the first one at once.
  auto list = api("GET", "/api/snapshot/list?name=upbox");
  ASSERT_EQ(list.status, 200) << list.body;
  // Exactly one: this relies on no earlier test having made a snapshot of upbox.
  ASSERT_EQ(list.json().size(), 1u) << list.body;
  EXPECT_EQ(stateOf("upbox")["auto_snapshot"], true);
}

TEST_F(Update, SSHKeysRewriteTheInstanceFiles) {
  auto r = api("POST", "/api/instance/update", R"({"name": "upbox", "enable_ssh": true, "ssh_port": 2222})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A nat instance's sshd listens on 22 whatever port is asked for.
  EXPECT_EQ(stateOf("upbox")["ssh_port"], 22);
  // The whole file is compared, so an added, missing or reordered line fails. The port here must
  // match the stored 22, not the requested 2222.
  EXPECT_EQ(readFile(kRootfs + "/upbox/etc/quenlix/hux-ssh.env"),
            "QUENLIX_HUX_SSH_ENABLE='1'\nQUENLIX_HUX_SSH_PORT='22'\nQUENLIX_HUX_SSH_NETWORK_MODE='nat'\n");
  // is_symlink looks at the link itself, so a target that resolves only inside the instance still
  // passes.
  EXPECT_TRUE(std::filesystem::is_symlink(kRootfs +
                                          "/upbox/etc/systemd/system/multi-user.target.wants/quenlix-hux-ssh-setup.service"));
}

// A forward port that the port check reports as another instance's is refused with the check's
// own text, and nothing is saved or sent; a free one is taken.
TEST_F(Update, ForwardPortOfAnotherInstanceIsRefused) {
  writeFile(kStateDir + "/holder.json",
            R"({"name": "holder", "network_mode": "nat", "enable_ssh": true, "ssh_forward_enabled": true,
                "ssh_forward_port": 2201, "created_at": "2026-01-02T03:04:05Z"})");
  std::string before = readFile(kStateDir + "/upbox.json");
  // Restores in a destructor because a failing ASSERT returns early. Without it, port 2201 would
  // stay reserved by holder and upbox would keep port 2202 for later tests.
  struct cleanup {
    std::string before;
    ~cleanup() {
      std::filesystem::remove(kStateDir + "/holder.json");
      writeFile(kStateDir + "/upbox.json", before);
    }
  } restore{before};
  // The check answers 200 even for a taken port and puts the verdict in the message. The update
  // below turns the same text into a 409 with a line end added.
  auto check = api("POST", "/api/check-port", R"({"port": 2201, "kind": "ssh_forward", "name": "upbox"})");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["message"], "port is reserved by quenlix instance holder");
  // The second body adds a core key, so the port has to be checked before the core is asked;
  // otherwise coreUpdates() would not be empty.
  for (const char* body : {R"({"name": "upbox", "ssh_forward_enabled": true, "ssh_forward_port": 2201})",
                           R"({"name": "upbox", "ssh_forward_enabled": true, "ssh_forward_port": 2201, "mount_dev": true})"}) {
    auto r = api("POST", "/api/instance/update", body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, "port is reserved by quenlix instance holder\n") << body;
    EXPECT_EQ(readFile(kStateDir + "/upbox.json"), before) << body;
  }
  EXPECT_TRUE(coreUpdates().empty());
  // No instance here holds 2202, so the refusals above came from the port number and not from the
  // forward keys themselves.
  auto r = api("POST", "/api/instance/update", R"({"name": "upbox", "ssh_forward_enabled": true, "ssh_forward_port": 2202})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stateOf("upbox")["ssh_forward_port"], 2202);
}

}  // namespace

int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true, .binaryRequired = false}); }
