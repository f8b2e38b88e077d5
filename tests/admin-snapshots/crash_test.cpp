// Crash harness of the long operations: a real quenlix-admin against the platform simulator, its
// managed trees on a private btrfs, killed at each step of a snapshot create, a snapshot delete,
// a switch, an instance delete and a clone (SIGKILL or SIGTERM while its copy runs, seen through a
// "cp" that reports itself; SIGKILL at the steps between, through the test-only QX_TEST_KILL_AT),
// then started again. After each restart: every instance with a state has its whole tree, no
// listed snapshot is incomplete, no hidden copy is left, no copy outlived the service, the name
// can be used again and the operation, tried again, completes. Runs inside
// scripts/with-platform-root.sh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../admin/road_harness.h"
#include "snapshot_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qxtest::exists;
using qxtest::readFile;
using qxtest::writeFile;

using roadharness::Reply;

const char* kListen = "127.0.0.1:18958";
const std::string kStateDir = "/qorapp/var/quenlix/instances";
const std::string kRootfs = "/qorapp/var/quenlix/rootfs";
const std::string kSnaps = kRootfs + "/.vault.snapshots";
// Entries of every tree made here (directories and files, the tree's own directory not counted).
constexpr int kDirs = 20, kFilesPerDir = 60;
constexpr int kEntries = 2 + 2 + kDirs * (1 + kFilesPerDir);

// Throws when the connection fails (the service died under the request).
const roadharness::Peer api = roadharness::adminAt(kListen, 120s, false);
Reply post(const std::string& path, const std::string& body) { return api("POST", path, body); }

bool eventually(const std::function<bool()>& cond) { return roadharness::eventually(cond, 60s, 10ms); }

// True once the process no longer runs (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

// A "cp" first on the service's search path: the real copy, then it reports its pid and waits,
// a copy still running as far as the service can tell.
struct SlowCopy {
  qxtest::TempDir dir;
  std::string report() const { return dir.str() + "/running"; }
  SlowCopy() {
    writeFile(dir.str() + "/cp", "#!/bin/sh\n/usr/bin/cp \"$@\" || exit $?\necho $$ > '" + report() + ".tmp'\nmv '" +
                                     report() + ".tmp' '" + report() + "'\nexec sleep 600\n");
    ::chmod((dir.str() + "/cp").c_str(), 0755);
  }
  // The pid of the copy once it runs; 0 when it never did.
  pid_t waitRunning() const {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(report());
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }
};

class Admin {
 public:
  // killAt: the test-only crash step; slow: the reporting "cp" goes first on its path.
  void start(const std::string& killAt = "", const SlowCopy* slow = nullptr) {
    std::string path = "PATH=/usr/bin:/bin";
    if (slow) path = "PATH=" + slow->dir.str() + ":/usr/bin:/bin";
    std::vector<std::string> env = {"QUENLIX_HUX_LISTEN=" + std::string(kListen), "MORVITH_APP_DEPLOY_ID=app.me",
                                    "QUENLIX_HUX_DISABLE_RESTORE=1", path,
                                    "QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"};
    if (!killAt.empty()) env.push_back("QX_TEST_KILL_AT=" + killAt);
    roadharness::startAdmin(process_, {.env = std::move(env)}, [] { return api("GET", "/api/list").status == 200; },
                            60s, 10ms);
  }
  void signal(int sig) { process_.kill(sig); }
  // The wait status once it ended; one that does not end by itself (a step never reached) is
  // killed and reported as a failure.
  int wait() { return process_.waitEnd(60s, 10ms); }

 private:
  roadharness::Process process_;
};

// A request that the service's death cuts: run on a thread of its own.
struct Pending {
  std::thread t;
  Reply reply;
  bool cut = false;
  Pending(std::string path, std::string body) {
    t = std::thread([this, path, body] {
      try {
        reply = post(path, body);
      } catch (const std::exception&) {
        cut = true;
      }
    });
  }
  ~Pending() {
    if (t.joinable()) t.join();
  }
  void join() { t.join(); }
};

int countEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

void makeTree(const std::string& tree, const std::string& version) {
  fs::create_directories(tree + "/etc");
  fs::create_directories(tree + "/var");
  writeFile(tree + "/etc/version", version);
  writeFile(tree + "/var/data", "data of " + version);
  for (int d = 0; d < kDirs; ++d) {
    std::string sub = tree + "/usr" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerDir; ++f) writeFile(sub + "/f" + std::to_string(f), std::string(512, 'x'));
  }
}

void writeState(const std::string& name) {
  writeFile(kStateDir + "/" + name + ".json", R"({"name": ")" + name + R"(", "rootfs_path": ")" + kRootfs + "/" + name +
                                                  R"(", "username": "dev", "network_mode": "nat"})");
}

// Every hidden entry beside the trees and in the snapshot directory but the fixed ones.
std::vector<std::string> hiddenLeftovers() {
  std::vector<std::string> out;
  for (const std::string& dir : {kRootfs, kSnaps}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.front() != '.' || name == ".meta" || name.size() > 10 && name.compare(name.size() - 10, 10, ".snapshots") == 0)
        continue;
      out.push_back(e.path().string());
    }
  }
  return out;
}

std::vector<std::string> snapshotNames() {
  Reply list = api("GET", "/api/snapshot/list?name=vault");
  EXPECT_EQ(list.status, 200) << list.body;
  std::vector<std::string> out;
  for (const auto& item : list.json()) out.push_back(item["name"]);
  return out;
}

// The invariants after a restart.
void expectSound(const std::string& trace) {
  SCOPED_TRACE(trace);
  // Every state's instance has its whole tree.
  for (const auto& e : fs::directory_iterator(kStateDir)) {
    std::string name = e.path().stem().string();
    std::string tree = kRootfs + "/" + name;
    EXPECT_TRUE(exists(tree + "/etc/version")) << name;
    EXPECT_TRUE(exists(tree + "/var/data")) << name;
    EXPECT_EQ(countEntries(tree), kEntries) << name;
  }
  // Every listed snapshot is whole and has its metadata.
  for (const std::string& name : snapshotNames()) {
    EXPECT_EQ(countEntries(kSnaps + "/" + name), kEntries) << name;
    EXPECT_TRUE(exists(kSnaps + "/.meta/" + name + ".json")) << name;
  }
  // No metadata of a snapshot that is gone, no hidden copy.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kSnaps + "/.meta", ec)) {
    std::string name = e.path().stem().string();
    EXPECT_TRUE(exists(kSnaps + "/" + name)) << "metadata without its snapshot: " << name;
  }
  EXPECT_EQ(hiddenLeftovers(), std::vector<std::string>{});
}

void stopInstance(const std::string& name) {
  post("/api/stop", R"({"name": ")" + name + "\"}");
  EXPECT_TRUE(eventually([&] {
    for (const auto& row : api("GET", "/api/list").json())
      if (row.value("name", "") == name) return row.value("status", "") == "stopped";
    return false;
  })) << name;
}

struct Crash {
  std::string killAt;  // a step, or "" to kill while the copy runs
  int signal = SIGKILL;
  std::string label() const {
    return killAt.empty() ? std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " during the copy" : killAt;
  }
};

// Starts the service, sends the request and kills the service at the crash's step; then starts
// it again (returned running) and checks that no copy outlived it.
void crashDuring(Admin& admin, const Crash& c, const std::string& route, const std::string& body) {
  SlowCopy slow;
  admin.start(c.killAt, c.killAt.empty() ? &slow : nullptr);
  if (::testing::Test::HasFatalFailure()) return;
  Pending req(route, body);
  if (c.killAt.empty()) {
    pid_t copy = slow.waitRunning();
    ASSERT_GT(copy, 0) << "the copy never ran";
    admin.signal(c.signal);
    int st = admin.wait();
    if (c.signal == SIGTERM) {
      // The stop cancelled the operation and waited for its clean-up: an orderly end.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      EXPECT_EQ(hiddenLeftovers(), std::vector<std::string>{}) << "left by the stop itself";
    }
    EXPECT_TRUE(eventually([&] { return ended(copy); })) << "the copy outlived the service";
    if (!ended(copy)) ::kill(copy, SIGKILL);
  } else {
    int st = admin.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "step not reached: " << c.killAt;
  }
  req.join();
  EXPECT_TRUE(req.cut) << req.reply.status << " " << req.reply.body;
  admin.start();
}

class Crashes : public ::testing::Test {
 protected:
  void SetUp() override {
    btrfs = std::make_unique<qxtest::BtrfsMount>(kRootfs);
    if (!btrfs->ok()) GTEST_SKIP() << btrfs->why;
    fs::create_directories(kStateDir);
    writeState("vault");  // stopped in the simulator
    makeTree(kRootfs + "/vault", "v1");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kStateDir, ec);
    btrfs.reset();
  }
  std::unique_ptr<qxtest::BtrfsMount> btrfs;
};

TEST_F(Crashes, SnapshotCreate) {
  for (const Crash& c : {Crash{"", SIGKILL}, Crash{"", SIGTERM}, Crash{"snapshot-copied"}, Crash{"snapshot-described"}}) {
    SCOPED_TRACE(c.label());
    Admin admin;
    crashDuring(admin, c, "/api/snapshot/create", R"({"name": "vault", "snapshot_name": "one"})");
    if (HasFatalFailure()) return;
    expectSound(c.label());
    EXPECT_EQ(snapshotNames(), std::vector<std::string>{});
    // Tried again, it takes the same name and completes.
    Reply again = post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "one"})");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["name"], "one");
    expectSound(c.label() + ", retried");
    ASSERT_EQ(post("/api/snapshot/delete", R"({"name": "vault", "snapshot_name": "one"})").status, 200);
  }
}

TEST_F(Crashes, SnapshotDelete) {
  for (const Crash& c : {Crash{"snapshot-hidden"}, Crash{"snapshot-undescribed"}}) {
    SCOPED_TRACE(c.label());
    {
      Admin admin;
      admin.start();
      if (HasFatalFailure()) return;
      ASSERT_EQ(post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "gone"})").status, 200);
      ASSERT_EQ(post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "kept"})").status, 200);
    }
    Admin admin;
    crashDuring(admin, c, "/api/snapshot/delete", R"({"name": "vault", "snapshot_name": "gone"})");
    if (HasFatalFailure()) return;
    expectSound(c.label());
    // The delete had begun: the snapshot is gone whole, the other one stays.
    EXPECT_EQ(snapshotNames(), std::vector<std::string>{"kept"});
    Reply again = post("/api/snapshot/delete", R"({"name": "vault", "snapshot_name": "gone"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "path does not exist\n");
    ASSERT_EQ(post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "gone"})").json()["name"], "gone");
    expectSound(c.label() + ", name used again");
    for (const char* name : {"gone", "kept"})
      ASSERT_EQ(post("/api/snapshot/delete", std::string(R"({"name": "vault", "snapshot_name": ")") + name + "\"}").status,
                200);
  }
}

TEST_F(Crashes, Switch) {
  {
    Admin admin;
    admin.start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(post("/api/snapshot/create", R"({"name": "vault", "snapshot_name": "old"})").status, 200);
  }
  for (const Crash& c : {Crash{"", SIGKILL}, Crash{"", SIGTERM}, Crash{"switch-copied"}, Crash{"switch-tree-aside"},
                         Crash{"switch-placed"}}) {
    SCOPED_TRACE(c.label());
    writeFile(kRootfs + "/vault/etc/version", "v2");
    Admin admin;
    crashDuring(admin, c, "/api/snapshot/switch", R"({"name": "vault", "snapshot_name": "old"})");
    if (HasFatalFailure()) return;
    expectSound(c.label());
    std::string version = readFile(kRootfs + "/vault/etc/version");
    // Once the tree was moved aside, the switch is finished; before, it never happened.
    bool done = c.killAt == "switch-tree-aside" || c.killAt == "switch-placed";
    EXPECT_EQ(version, done ? "v1" : "v2");
    Reply list = api("GET", "/api/list");
    EXPECT_NE(list.body.find("\"vault\""), std::string::npos);
    Reply again = post("/api/snapshot/switch", R"({"name": "vault", "snapshot_name": "old"})");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(readFile(kRootfs + "/vault/etc/version"), "v1");
    expectSound(c.label() + ", retried");
    // The instance starts on its tree.
    Reply started = post("/api/start", R"({"name": "vault"})");
    EXPECT_EQ(started.status, 200) << started.body;
    stopInstance("vault");
  }
}

TEST_F(Crashes, CloneAndDelete) {
  for (const Crash& c : {Crash{"", SIGKILL}, Crash{"", SIGTERM}, Crash{"clone-copied"}, Crash{"clone-placed"}}) {
    SCOPED_TRACE(c.label());
    Admin admin;
    crashDuring(admin, c, "/api/create", R"({"name": "box", "clone_from": "vault"})");
    if (HasFatalFailure()) return;
    // The restarted service settles the cut create with the core, which never heard of it (a
    // copy that was whole and named included): once settled, the name is free.
    EXPECT_TRUE(eventually([] {
      Reply check = post("/api/check-name", R"({"name": "box"})");
      return check.status == 200 && check.json().value("available", false);
    })) << "the cut create's name stays taken";
    expectSound(c.label());
    EXPECT_FALSE(exists(kRootfs + "/box"));
    Reply freed = post("/api/delete", R"({"name": "box"})");
    EXPECT_EQ(freed.status, 200) << freed.body;
    Reply again = post("/api/create", R"({"name": "box", "clone_from": "vault"})");
    ASSERT_EQ(again.status, 200) << again.body;
    expectSound(c.label() + ", retried");

    // The clone's delete killed during its tree removal: the name is free at once.
    stopInstance("box");
    admin.signal(SIGKILL);
    admin.wait();
    admin.start("tree-aside");
    if (HasFatalFailure()) return;
    Pending del("/api/delete", R"({"name": "box"})");
    int st = admin.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "step not reached: tree-aside";
    del.join();
    EXPECT_FALSE(exists(kRootfs + "/box"));
    admin.start();
    if (HasFatalFailure()) return;
    expectSound(c.label() + ", delete killed");
    Reply retried = post("/api/delete", R"({"name": "box"})");
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_FALSE(exists(kStateDir + "/box.json"));
  }
  // A half tree under an unknown name (what an older version's cut delete left) is freed by a
  // delete of the name.
  Admin admin;
  admin.start();
  if (HasFatalFailure()) return;
  makeTree(kRootfs + "/ghost", "g");
  Reply del = post("/api/delete", R"({"name": "ghost"})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(exists(kRootfs + "/ghost"));
  Reply cloned = post("/api/create", R"({"name": "ghost", "clone_from": "vault"})");
  EXPECT_EQ(cloned.status, 200) << cloned.body;
  stopInstance("ghost");
  EXPECT_EQ(post("/api/delete", R"({"name": "ghost"})").status, 200);
}

}  // namespace

int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true}); }
