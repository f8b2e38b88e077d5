// The snapshot manager against the platform simulator (instance statuses) and a private btrfs:
// the automatic policy driven by an injected clock, its transitions, retention, metadata and the
// checks in front of every path. Runs inside scripts/with-platform-root.sh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

#include <qx/http_client.hpp>
#include <qx/runtime.hpp>
#include <qx/timefmt.hpp>

#include "api/api_proxy.h"
#include "core/core_config.h"
#include "instances/instance_state.h"
#include "snapshot_test_util.h"
#include "snapshots/snapshot_manager.h"

namespace qx::admin {
namespace {

namespace fs = std::filesystem;
using qxtest::exists;
using qxtest::readFile;
using qxtest::writeFile;

const std::string kBase = "/qorapp/var/quenlix/rootfs";

template <class T>
T run(qx::awaitable<T> op) {
  return qx::block_on_value(qx::Runtime::global().executor(), std::move(op));
}
void run(qx::awaitable<void> op) { qx::block_on(qx::Runtime::global().executor(), std::move(op)); }

template <class T>
std::string errorOf(qx::awaitable<T> op) {
  try {
    run(std::move(op));
  } catch (const std::exception& e) {
    return qx::error_text(e);
  }
  return "";
}

// One request to the simulator's own control routes.
void simControl(const std::string& path, const std::string& body) {
  qx::block_on(qx::Runtime::global().executor(), [](std::string path, std::string body) -> qx::awaitable<void> {
    qx::http::Client::Options opts;
    opts.dialer = qx::http::fixed_dialer(qx::parse_address("unix:/qorapp/run/sys/quenlix-core.sock"));
    qx::http::Client client(opts);
    qx::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://core" + path;
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    auto r = co_await client.request(qx::whole(qx::Context().with_timeout(std::chrono::seconds(30))), std::move(req));
    co_await r->read_all(SIZE_MAX);
  }(path, body));
}

class SnapshotManager : public ::testing::Test {
 protected:
  void SetUp() override {
    btrfs = std::make_unique<qxtest::BtrfsMount>(kBase);
    if (!btrfs->ok()) GTEST_SKIP() << btrfs->why;
    ::setenv("QUENLIX_HUX_DISABLE_RESTORE", "1", 1);
    ::setenv("MORVITH_APP_DEPLOY_ID", "app.me", 1);
    api = newAPIProxy(parseBackendConfig(kDefaultBackendAddr));
    mgr = api->snapshots;
    mgr->clock = [this] {
      std::lock_guard g(clockMu);
      return now;
    };
    mgr->snapshotQuiesceSleep = [this](qx::Context ctx, std::chrono::steady_clock::duration d) -> qx::awaitable<void> {
      waits.push_back(d);
      ctx.check();
      co_return;
    };
  }
  void setNow(const char* t) {
    std::lock_guard g(clockMu);
    now = *qx::parse_rfc3339(t);
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard g(clockMu);
    now += d;
  }
  instanceState addState(const std::string& name, bool on, bool paused = false, std::int64_t days = 0) {
    instanceState s;
    s.Name = name;
    s.RootfsPath = kBase + "/" + name;
    s.Username = "dev";
    s.NetworkMode = "nat";
    s.AutoSnapshot = on;
    s.AutoSnapshotPaused = paused;
    s.AutoSnapshotMaxDays = days;
    fs::create_directories(s.RootfsPath);
    writeFile(s.RootfsPath + "/version", name + "-v1");
    api->states->save(s);
    return *api->states->load(name);
  }
  std::vector<snapshotInfo> listOf(const std::string& name) { return run(mgr->list(name)); }
  std::vector<std::string> namesOf(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& i : listOf(name)) out.push_back(i.Name);
    return out;
  }
  // A snapshot made by hand: its directory and, unless blank, its metadata.
  void plant(const std::string& inst, const std::string& name, const std::string& createdAt, bool isAuto) {
    std::string snaps = kBase + "/." + inst + ".snapshots";
    fs::create_directories(snaps + "/" + name);
    if (createdAt.empty()) return;
    snapshotInfo meta{name, createdAt, isAuto, ""};
    writeFile(snaps + "/.meta/" + name + ".json", meta.toJSON().dump(2));
  }

  std::unique_ptr<qxtest::BtrfsMount> btrfs;
  std::shared_ptr<apiProxy> api;
  std::shared_ptr<snapshotManager> mgr;
  std::mutex clockMu;
  qx::SysTime now = *qx::parse_rfc3339("2025-03-14T09:00:00Z");
  std::vector<std::chrono::steady_clock::duration> waits;
};

TEST_F(SnapshotManager, LoopSnapshotsRunningInstancesWithThePolicyOnEverySixHours) {
  addState("alpha", true);          // running, on
  addState("beta", true);           // stopped, on
  addState("gamma", true, true);    // running, paused
  // Running, on, but its tree is not on btrfs: the pass waits, fails the checks and goes on.
  qxtest::TmpfsMount plain("/qorapp/var/plain");
  ASSERT_TRUE(plain.mounted);
  instanceState live = addState("live", true);
  live.RootfsPath = "/qorapp/var/plain/live";
  fs::create_directories(live.RootfsPath);
  api->states->save(live);
  run(mgr->runAutoSnapshotTick(qx::Context()));
  EXPECT_TRUE(listOf("live").empty());
  auto alpha = listOf("alpha");
  ASSERT_EQ(alpha.size(), 1u);
  EXPECT_TRUE(alpha[0].Auto);
  EXPECT_EQ(alpha[0].CreatedAt, qx::format_rfc3339(now));
  EXPECT_EQ(alpha[0].Name, "auto-" + snapshotNameStamp(now));
  EXPECT_EQ(readFile(kBase + "/.alpha.snapshots/" + alpha[0].Name + "/version"), "alpha-v1");
  EXPECT_TRUE(listOf("beta").empty());
  EXPECT_TRUE(listOf("gamma").empty());
  ASSERT_EQ(waits.size(), 2u);  // alpha and live
  EXPECT_EQ(waits[0], std::chrono::seconds(3));
  EXPECT_EQ(waits[1], std::chrono::seconds(3));

  advance(std::chrono::hours(6) - std::chrono::seconds(1));
  run(mgr->runAutoSnapshotTick(qx::Context()));
  EXPECT_EQ(listOf("alpha").size(), 1u);
  advance(std::chrono::seconds(1));
  run(mgr->runAutoSnapshotTick(qx::Context()));
  EXPECT_EQ(listOf("alpha").size(), 2u);
  EXPECT_TRUE(listOf("gamma").empty());

  // A failing core list ends the pass without a snapshot and without an error.
  advance(std::chrono::hours(6));
  simControl("/sim/fault", R"({"route": "/api/list", "status": 500, "text": "core down"})");
  run(mgr->runAutoSnapshotTick(qx::Context()));
  EXPECT_EQ(listOf("alpha").size(), 2u);
  simControl("/sim/fault/clear", "{}");
  run(mgr->runAutoSnapshotTick(qx::Context()));
  EXPECT_EQ(listOf("alpha").size(), 3u);
}

TEST_F(SnapshotManager, LoopPrunesToTheRetentionBuckets) {
  addState("alpha", true, false, 7);
  // The worked example, plus a manual snapshot, one without metadata and one too old.
  plant("alpha", "a0830", "2025-03-14T08:30:00Z", true);
  plant("alpha", "a0710", "2025-03-14T07:10:00Z", true);
  plant("alpha", "a0550", "2025-03-14T05:50:00Z", true);
  plant("alpha", "a0300", "2025-03-14T03:00:00Z", true);
  plant("alpha", "a2300", "2025-03-13T23:00:00+02:00", true);  // 21:00Z: bucket 18:00 of the 13th
  plant("alpha", "a0800", "2025-03-13T08:00:00Z", true);
  plant("alpha", "a0101", "2025-03-01T01:01:00Z", true);
  plant("alpha", "manual", "2025-01-01T00:00:00Z", false);
  plant("alpha", "bare", "", false);
  run(mgr->runAutoSnapshotTick(qx::Context()));  // newest automatic is 30 minutes old: no new one
  auto names = namesOf("alpha");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a0550", "a0800", "a0830", "a2300", "bare", "manual"}));
  EXPECT_FALSE(exists(kBase + "/.alpha.snapshots/.meta/a0710.json"));
  EXPECT_TRUE(waits.empty());
}

TEST_F(SnapshotManager, ListOrdersByInstantAndKeepsBareDirectories) {
  addState("beta", false);
  plant("beta", "cn", "2025-03-14T09:00:00+08:00", false);  // 01:00Z
  plant("beta", "z", "2025-03-14T02:00:00Z", true);
  plant("beta", "bare", "", false);
  // Bare directory: its name, its time, never automatic.
  fs::last_write_time(kBase + "/.beta.snapshots/bare", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  auto items = listOf("beta");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Name, "z");
  EXPECT_EQ(items[1].Name, "cn");
  EXPECT_EQ(items[2].Name, "bare");
  EXPECT_FALSE(items[2].Auto);
  EXPECT_TRUE(qx::parse_rfc3339(items[2].CreatedAt));
}

TEST_F(SnapshotManager, PolicyTransitions) {
  instanceState off = addState("beta", false);
  instanceState on = off, paused = off;
  on.AutoSnapshot = true;
  paused.AutoSnapshot = true;
  paused.AutoSnapshotPaused = true;
  run(mgr->create(qx::Context(), "beta", "keep", false));

  // off -> on: one automatic snapshot at once, although the instance is stopped.
  advance(std::chrono::seconds(1));
  const std::string first = "auto-" + snapshotNameStamp(now);
  run(mgr->applyStateUpdate(qx::Context(), off, on));
  EXPECT_EQ(namesOf("beta"), (std::vector<std::string>{first, "keep"}));
  // on -> paused, on -> on and off -> paused: pruning only.
  advance(std::chrono::seconds(1));
  run(mgr->applyStateUpdate(qx::Context(), on, paused));
  run(mgr->applyStateUpdate(qx::Context(), on, on));
  run(mgr->applyStateUpdate(qx::Context(), off, paused));
  EXPECT_EQ(listOf("beta").size(), 2u);
  // paused -> on: another one; it takes the first one's six-hour bucket, so pruning drops that.
  const std::string second = "auto-" + snapshotNameStamp(now);
  run(mgr->applyStateUpdate(qx::Context(), paused, on));
  EXPECT_EQ(namesOf("beta"), (std::vector<std::string>{second, "keep"}));
  EXPECT_EQ(waits.size(), 3u);
  // Different names: nothing happens.
  instanceState other = on;
  other.Name = "alpha";
  run(mgr->applyStateUpdate(qx::Context(), off, other));
  EXPECT_EQ(listOf("beta").size(), 2u);
  // on -> off: every automatic snapshot goes, the manual one stays.
  run(mgr->applyStateUpdate(qx::Context(), on, off));
  EXPECT_EQ(namesOf("beta"), (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(exists(kBase + "/.beta.snapshots/.meta/" + first + ".json"));
  EXPECT_FALSE(exists(kBase + "/.beta.snapshots/" + second));
}

TEST_F(SnapshotManager, CreateFailuresLeaveNoSnapshot) {
  addState("beta", false);
  // Metadata that cannot be written: the copied directory goes again.
  fs::create_directories(kBase + "/.beta.snapshots");
  writeFile(kBase + "/.beta.snapshots/.meta", "not a directory");
  EXPECT_NE(errorOf(mgr->create(qx::Context(), "beta", "one", false)), "");
  EXPECT_FALSE(exists(kBase + "/.beta.snapshots/one"));
  fs::remove(kBase + "/.beta.snapshots/.meta");

  // An ended request context ends the quiet wait: nothing copied.
  mgr->snapshotQuiesceSleep = contextSleep;
  qx::Context gone = qx::Context().with_cancel();
  gone.cancel();
  EXPECT_EQ(errorOf(mgr->create(gone, "beta", "two", false)), "context canceled");
  EXPECT_TRUE(listOf("beta").empty());
}

TEST_F(SnapshotManager, NamesAreCheckedBeforeAnyPath) {
  addState("beta", false);
  run(mgr->create(qx::Context(), "beta", "one", false));
  writeFile(kBase + "/.beta.snapshots/../victim/version", "victim");
  struct row {
    std::string instance, snapshot, error;
  } rows[] = {
      {"beta", "../victim", "invalid snapshot name"},
      {"beta", "..", "invalid snapshot name"},
      {"beta", ".meta", "invalid snapshot name"},
      {"beta", "  ", "snapshot_name is required"},
      {"../rootfs/beta", "one", "instance not found"},
      {"nobody", "one", "instance not found"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(errorOf(mgr->remove(qx::Context(), r.instance, r.snapshot)), r.error) << r.instance << " " << r.snapshot;
    EXPECT_EQ(errorOf(mgr->switchTo(qx::Context(), r.instance, r.snapshot)), r.error) << r.instance << " " << r.snapshot;
  }
  EXPECT_EQ(errorOf(mgr->create(qx::Context(), "beta", "../victim", false)), "invalid snapshot name");
  EXPECT_EQ(readFile(kBase + "/victim/version"), "victim");
  EXPECT_EQ(readFile(kBase + "/beta/version"), "beta-v1");
  EXPECT_EQ(namesOf("beta"), (std::vector<std::string>{"one"}));
  // A missing snapshot: the directory check's own text.
  EXPECT_EQ(errorOf(mgr->remove(qx::Context(), "beta", "two")), "path does not exist");
}

TEST_F(SnapshotManager, SwitchAsksTheCoreAndDeleteByStateToleratesAGoneDirectory) {
  addState("alpha", false);  // running
  addState("delta", false);  // unknown to the core: counts as stopped
  run(mgr->create(qx::Context(), "alpha", "one", false));
  run(mgr->create(qx::Context(), "delta", "one", false));
  writeFile(kBase + "/delta/version", "delta-v2");
  try {
    run(mgr->switchTo(qx::Context(), "alpha", "one"));
    ADD_FAILURE() << "switched a running instance";
  } catch (const qx::Error& e) {
    EXPECT_TRUE(e.is(errSnapshotSwitchRequiresStopped)) << e.what();
  }
  run(mgr->switchTo(qx::Context(), "delta", "one"));
  EXPECT_EQ(readFile(kBase + "/delta/version"), "delta-v1");

  // Pruning a snapshot whose directory went meanwhile: its metadata goes, no error.
  instanceState delta = *api->states->load("delta");
  fs::remove_all(kBase + "/.delta.snapshots/one");
  ASSERT_TRUE(exists(kBase + "/.delta.snapshots/.meta/one.json"));
  run(mgr->deleteByState(qx::Context(), delta, "one"));
  EXPECT_FALSE(exists(kBase + "/.delta.snapshots/.meta/one.json"));
}

TEST_F(SnapshotManager, LoopPassesAtOnceThenOncePerTick) {
  addState("alpha", true);
  struct ticks {
    std::mutex m;
    int calls = 0;
    std::vector<std::shared_ptr<qx::Event>> reached, release;
  };
  auto t = std::make_shared<ticks>();
  for (int i = 0; i < 3; ++i) {
    t->reached.push_back(std::make_shared<qx::Event>());
    t->release.push_back(std::make_shared<qx::Event>());
  }
  mgr->autoSnapshotTicker = [t]() -> qx::awaitable<bool> {
    int n;
    {
      std::lock_guard g(t->m);
      n = t->calls++;
    }
    t->reached[n]->set();
    co_await t->release[n]->wait();
    co_return n < 2;
  };
  auto waitFor = [](std::shared_ptr<qx::Event> e) {
    qx::block_on(qx::Runtime::global().executor(), [](std::shared_ptr<qx::Event> e) -> qx::awaitable<void> {
      co_await e->wait();
    }(e));
  };
  mgr->start();
  mgr->start();  // once per manager
  waitFor(t->reached[0]);
  EXPECT_EQ(listOf("alpha").size(), 1u);  // the pass at once
  advance(std::chrono::hours(6));
  t->release[0]->set();
  waitFor(t->reached[1]);
  EXPECT_EQ(listOf("alpha").size(), 2u);
  t->release[1]->set();  // a tick less than six hours later makes none
  waitFor(t->reached[2]);
  EXPECT_EQ(listOf("alpha").size(), 2u);
  t->release[2]->set();  // ends the loop
  // The manager's lock is free again once the loop ended its last pass.
  EXPECT_EQ(listOf("alpha").size(), 2u);
}

}  // namespace
}  // namespace qx::admin
