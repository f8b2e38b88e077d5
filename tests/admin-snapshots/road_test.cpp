// Road test of the snapshot routes: a real quenlix-admin against the platform simulator, driven
// over HTTP, with the managed trees on a private btrfs. Runs inside scripts/with-platform-root.sh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "../admin/road_harness.h"
#include "snapshot_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qxtest::exists;
using qxtest::readFile;
using qxtest::writeFile;

using roadharness::Reply;

// Plays one long scenario against a running admin process, checking each step by its HTTP reply,
// by the files it leaves on disk, or both. State files and trees are written straight to disk, the
// process is started, and then snapshots are created, listed, switched to and deleted. The steps
// build on each other, so moving one changes what later ones find. The etc/version file in each
// tree is the marker that tells which content a tree or snapshot holds.
const char* kListen = "127.0.0.1:18957";
// Lies outside kRootfs, so a listing of kRootfs shows only trees and snapshot directories.
const std::string kStateDir = "/qorapp/var/quenlix/instances";
const std::string kRootfs = "/qorapp/var/quenlix/rootfs";

const roadharness::Peer api = roadharness::adminAt(kListen, 120s, false);

Reply post(const std::string& path, const std::string& body) { return api("POST", path, body); }

class Admin {
 public:
  // The process counts as ready once /api/list answers 200. A fatal failure in a helper does not
  // end the calling test, so callers must check HasFatalFailure() afterwards.
  void start() {
    // TZ gives created_at the +08:00 offset that the test matches.
    roadharness::startAdmin(
        process_,
        {.env = {"QUENLIX_HUX_LISTEN=" + std::string(kListen), "MORVITH_APP_DEPLOY_ID=app.me",
                 "QUENLIX_HUX_DISABLE_RESTORE=1", "PATH=/usr/bin:/bin", "TZ=Asia/Shanghai",
                 // Sandboxes have no systemd: the managed SSH set-up is tested on machines.
                 "QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"}},
        [] { return api("GET", "/api/list").status == 200; }, 30s, 50ms);
  }

 private:
  roadharness::Process process_;
};

// The name is pasted into the JSON unescaped, so it must need no escaping. The tree starts with
// the marker "<name>-v1".
void writeState(const std::string& name) {
  writeFile(kStateDir + "/" + name + ".json", R"({"name": ")" + name + R"(", "rootfs_path": ")" + kRootfs + "/" + name +
                                                  R"(", "username": "dev", "network_mode": "nat"})");
  fs::create_directories(kRootfs + "/" + name + "/etc");
  writeFile(kRootfs + "/" + name + "/etc/version", name + "-v1");
}

// Directory iteration has no defined order, so the names are sorted before they are compared. Dot
// names such as .vault.snapshots are included.
std::vector<std::string> siblingsOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SnapshotRoutes, CreateListSwitchDeleteOnTheSimulator) {
  // Must come before writeState(): a mount made later would hide the trees already written below
  // kRootfs.
  qxtest::BtrfsMount btrfs(kRootfs);
  if (!btrfs.ok()) GTEST_SKIP() << btrfs.why;
  writeState("vault");  // stopped in the simulator
  writeState("live");   // running in the simulator
  // Declared after btrfs and therefore destroyed before it.
  Admin admin;
  admin.start();
  if (HasFatalFailure()) return;

  // Two manual snapshots, the tree changing in between.
  Reply first = post("/api/snapshot/create", R"({"name": " vault ", "snapshot_name": " first ", "extra": 1})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(first.body.back(), '\n');
  qx::Json firstInfo = first.json();
  // The spaces around both names in the request are trimmed, and the unknown field "extra" is
  // ignored.
  EXPECT_EQ(firstInfo["name"], "first");
  EXPECT_EQ(firstInfo["auto"], false);
  EXPECT_FALSE(firstInfo.contains("generation"));
  std::string createdAt = firstInfo["created_at"];
  EXPECT_TRUE(RE2::FullMatch(createdAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")) << createdAt;
  // The metadata file holds the same object as the reply. Both sides are dumped again, so
  // indentation does not matter; unlike the reply, the file has no final newline.
  EXPECT_EQ(qx::Json(firstInfo).dump(), qx::parse_json_first(readFile(kRootfs + "/.vault.snapshots/.meta/first.json")).dump());
  EXPECT_NE(readFile(kRootfs + "/.vault.snapshots/.meta/first.json").back(), '\n');

  // Gives the second snapshot content of its own. The later v3 is in no snapshot, so finding v1
  // after the switch proves that the tree was replaced.
  writeFile(kRootfs + "/vault/etc/version", "vault-v2");
  Reply second = post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": ""})");
  ASSERT_EQ(second.status, 200) << second.body;
  std::string secondName = second.json()["name"];
  // A blank name becomes a time stamp; the real clock is in use, so only its form can be checked.
  EXPECT_TRUE(RE2::FullMatch(secondName, R"(\d{8}-\d{6})")) << secondName;
  writeFile(kRootfs + "/vault/etc/version", "vault-v3");

  Reply list = api("GET", "/api/snapshot/list?name=vault");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.contentType, "application/json; charset=utf-8");
  qx::Json items = list.json();
  ASSERT_EQ(items.size(), 2u) << list.body;
  EXPECT_EQ(items[0]["name"], secondName);  // newest first
  EXPECT_EQ(items[1]["name"], "first");

  // Switch back to the first: the tree is the first's again, both snapshots stay, and neither a
  // staging copy nor the replaced tree is left beside it.
  Reply switched = post("/api/snapshot/switch", R"({"name": "vault", "snapshot_name": "first"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  // Compared byte for byte, including key order, the two-space indent and the final newline.
  EXPECT_EQ(switched.body, "{\n  \"message\": \"switched\",\n  \"ok\": true\n}\n");
  EXPECT_EQ(readFile(kRootfs + "/vault/etc/version"), "vault-v1");
  EXPECT_EQ(readFile(kRootfs + "/.vault.snapshots/first/etc/version"), "vault-v1");
  // Still v2: switching to one snapshot leaves the content of the others alone.
  EXPECT_EQ(readFile(kRootfs + "/.vault.snapshots/" + secondName + "/etc/version"), "vault-v2");
  // No .live.snapshots yet, because the first snapshot of "live" is made further down.
  EXPECT_EQ(siblingsOf(kRootfs), (std::vector<std::string>{".vault.snapshots", "live", "vault"}));
  EXPECT_EQ(api("GET", "/api/snapshot/list?name=vault").json().size(), 2u);

  Reply deleted = post("/api/snapshot/delete", R"({"name": "vault", "snapshot_name": ")" + secondName + R"("})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\n  \"message\": \"deleted\",\n  \"ok\": true\n}\n");
  EXPECT_FALSE(exists(kRootfs + "/.vault.snapshots/" + secondName));
  // Directory and metadata are separate entries, and a delete has to remove both.
  EXPECT_FALSE(exists(kRootfs + "/.vault.snapshots/.meta/" + secondName + ".json"));
  items = api("GET", "/api/snapshot/list?name=vault").json();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "first");

  // A running instance is not switched; its tree stays.
  ASSERT_EQ(post("/api/snapshot/create", R"({"name": "live", "snapshot_name": "one"})").status, 200);
  // Changed after the snapshot was taken, so a switch that went ahead despite the 409 would show
  // up as live-v1. Creating the snapshot is allowed while the instance runs.
  writeFile(kRootfs + "/live/etc/version", "live-v2");
  Reply running = post("/api/snapshot/switch", R"({"name": "live", "snapshot_name": "one"})");
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body, "instance must be stopped before switching snapshots\n");
  EXPECT_EQ(running.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(readFile(kRootfs + "/live/etc/version"), "live-v2");

  // Refusals, with their statuses and texts.
  writeFile(kStateDir + "/empty.json", R"({"name": "empty", "rootfs_path": ")" + kRootfs + R"(/empty"})");
  // Written while the admin is already running, and the list call further down still finds it. It
  // gets no tree and no snapshot directory.
  struct refusal {
    // The path is sent with its query, so %2F stands for a slash: "../vault" gets the same answer
    // as a missing name.
    std::string method, path, body;
    int status;
    std::string text;
  } refusals[] = {
      {"GET", "/api/snapshot/list?name=nobody", "", 404, "instance not found\n"},
      {"GET", "/api/snapshot/list?name=gamma", "", 404, "instance not found\n"},  // the core's, no state here
      {"GET", "/api/snapshot/list", "", 400, "name is required\n"},
      {"GET", "/api/snapshot/list?name=..%2Fvault", "", 400, "name is required\n"},
      {"POST", "/api/snapshot/create", "", 400, "empty body\n"},
      {"POST", "/api/snapshot/create", "[1]", 400, "json: cannot unmarshal array into object\n"},
      {"POST", "/api/snapshot/create", R"({"name": "vault", "snapshot_name": ".hidden"})", 400, "invalid snapshot name\n"},
      {"POST", "/api/snapshot/create", R"({"name": "vault", "snapshot_name": ")" + std::string(65, 'a') + R"("})", 400,
       "invalid snapshot name\n"},
      {"POST", "/api/snapshot/delete", R"({"name": "vault", "snapshot_name": "gone"})", 400, "path does not exist\n"},
      {"POST", "/api/snapshot/delete", R"({"name": "vault", "snapshot_name": "../live"})", 400, "invalid snapshot name\n"},
      {"POST", "/api/snapshot/switch", R"({"name": "vault", "snapshot_name": ""})", 400, "snapshot_name is required\n"},
      {"POST", "/api/snapshot/switch", R"({"name": "nobody", "snapshot_name": "first"})", 404, "instance not found\n"},
  };
  // These calls must change nothing: the numbering check below relies on "first" being the only
  // snapshot of vault.
  for (const auto& r : refusals) {
    Reply got = api(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(got.body, r.text) << r.path << " " << r.body;
  }
  // A taken name is numbered.
  Reply again = post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "first"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["name"], "first-1");
  // An instance without a snapshot directory lists as an empty array.
  Reply none = api("GET", "/api/snapshot/list?name=empty");
  EXPECT_EQ(none.status, 200);
  // An empty array, not null and not an error.
  EXPECT_EQ(none.body, "[]\n");
  // Neither the refusals nor the extra snapshot touched the tree since the switch.
  EXPECT_EQ(readFile(kRootfs + "/vault/etc/version"), "vault-v1");
  EXPECT_TRUE(exists(kRootfs + "/live/etc/version"));
}

}  // namespace

// The private network is requested because kListen uses a fixed port, which could otherwise be in
// use already.
int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true}); }
