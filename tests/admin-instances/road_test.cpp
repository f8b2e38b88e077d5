// Road tests of the instance routes: a real quenlix-admin against the platform simulator, driven
// over HTTP. Runs inside scripts/with-platform-root.sh (private /qorapp with the simulator).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "../admin/road_harness.h"
#include "test_util.h"

namespace {

using namespace roadharness;

// Both sides use this address: start() hands it to the process as its listen address and api
// connects to it. The port is fixed, so main asks for a private network.
const char* kListen = "127.0.0.1:18931";
// Holds one file per instance, named after it with ".json". The tests plant and inspect these
// files directly, without going through the service.
const std::string kStateDir = "/qorapp/var/quenlix/instances";
const std::string kRootfs = "/qorapp/var/quenlix/rootfs";

// api reaches the service under test, while core goes straight to the simulator. A test can
// therefore send a request through one and check its effect through the other.
const Peer api = adminAt(kListen, 60s);
const Peer core = coreAt(kCoreSocket, 60s);

// The quenlix-admin process under test.
class Admin {
 public:
  // The probe needs more than an open port. /api/list answers 502 while the core fails, so a 200
  // shows that the service is up and also reaches the core.
  void start() {
    startAdmin(process_,
               {.env = {"QUENLIX_HUX_LISTEN=" + std::string(kListen), "MORVITH_APP_DEPLOY_ID=app.me",
                        "QUENLIX_HUX_DISABLE_RESTORE=1", "PATH=/usr/bin:/bin",
                        // Sandboxes have no systemd: the managed SSH set-up is tested on machines.
                        "QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1", "QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1"}},
               [] { return api("GET", "/api/list").status == 200; }, 30s, 50ms);
  }
  // The object stays usable afterwards: the restart test calls start() again on the same Admin.
  void stop() { process_.kill(); }

 private:
  Process process_;
};

// Asks the core itself, not the service. An empty result means that the core has no such instance
// (or gives no status for it), which is how the tests check that one is gone.
std::string coreStatus(const std::string& name) {
  auto rows = core("GET", "/api/list").json();
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("status", "");
  }
  return "";
}

// Polls because a state change may lag behind the reply that caused it. The status is read once
// more after the wait, so a timeout prints the actual value. The fatal assertion leaves only this
// helper, and the calling test goes on.
void waitCoreStatus(const std::string& name, const std::string& status) {
  eventually([&] { return coreStatus(name) == status; }, 10s, 25ms);
  ASSERT_EQ(coreStatus(name), status) << name;
}

// Returns a copy, so it can be given the temporary from list.json(). With no matching row the
// result is JSON null, so callers assert is_object() before they index it.
qx::Json rowOf(const qx::Json& list, const std::string& name) {
  for (const auto& r : list) {
    if (r.value("name", "") == name) return r;
  }
  return nullptr;
}

// Plants an instance as the service would find it on disk: a state file and a root tree. The
// marker file lets a test see later whether a tree survived or was copied into a clone.
void writeState(const std::string& name, const std::string& json) {
  qxtest::writeFile(kStateDir + "/" + name + ".json", json);
  std::filesystem::create_directories(kRootfs + "/" + name);
  qxtest::writeFile(kRootfs + "/" + name + "/.marker", name);
}

// One service process and one simulator serve the whole suite, so what a test leaves behind is
// seen by the next. Tests therefore delete the instances they make and clear the faults they set.
class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The three states look alike but meet different conditions in the core: "drift" has a runtime
    // that no longer matches, "steady" has a matching one and "lost" has none. "foreign" gets no
    // state here because it is known from the core alone.
    writeState("drift", R"({"name": "drift", "rootfs_path": "/qorapp/var/quenlix/rootfs/drift", "username": "dev", "network_mode": "nat", "enable_ssh": true})");
    writeState("steady", R"({"name": "steady", "rootfs_path": "/qorapp/var/quenlix/rootfs/steady", "username": "dev", "network_mode": "nat", "enable_ssh": true})");
    writeState("lost", R"({"name": "lost", "rootfs_path": "/qorapp/var/quenlix/rootfs/lost", "username": "dev", "network_mode": "nat", "enable_ssh": true})");
    // Started only after the states are written, so the service finds them from its first request.
    admin = new Admin();
    admin->start();
  }
  static void TearDownTestSuite() {
    delete admin;
    admin = nullptr;
  }
  // Static because gtest builds a new fixture object for each test, while the process has to
  // outlive them all.
  static Admin* admin;
};
Admin* Road::admin = nullptr;

// Walks one instance through its whole life, each step relying on the one before. Both "box" and
// its clone are gone at the end.
TEST_F(Road, CreateListStopStartCloneDelete) {
  // The create below names this directory as rootfs_dest_dir. The .profile put here is what later
  // proves that the clone received the source's files.
  std::filesystem::create_directories(kRootfs + "/box");
  qxtest::writeFile(kRootfs + "/box/.profile", "p");
  auto created = api("POST", "/api/create",
                     R"({"name": "box", "username": "dev", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/box", "auto_start": true})");
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_TRUE(std::filesystem::exists(kStateDir + "/box.json"));
  // Read once, without waiting: with auto_start the create has to answer only when the core
  // already shows the instance running.
  EXPECT_EQ(coreStatus("box"), "running");

  auto list = api("GET", "/api/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.back(), '\n');
  auto box = rowOf(list.json(), "box");
  ASSERT_TRUE(box.is_object()) << list.body;
  // The request names no owner. The value is the MORVITH_APP_DEPLOY_ID that start() puts into the
  // environment.
  EXPECT_EQ(box["owner_deploy_id"], "app.me");
  EXPECT_EQ(box["owner_is_current_app"], true);
  // SSH on, port 22 and no forwarding are defaults, since the create request mentions none of
  // them.
  EXPECT_EQ(box["enable_ssh"], true);
  EXPECT_EQ(box["ssh_port"], 22);
  EXPECT_EQ(box["ssh_service_port"], 22);
  EXPECT_EQ(box["auto_start"], true);
  EXPECT_EQ(box["ssh_forward"], false);
  // The list also covers instances of other apps. They are marked as not belonging to the current
  // app instead of being left out.
  auto foreign = rowOf(list.json(), "foreign");
  ASSERT_TRUE(foreign.is_object());
  EXPECT_EQ(foreign["owner_is_current_app"], false);
  EXPECT_EQ(foreign["owner_app_name"], "other.app");

  auto stopped = api("POST", "/api/stop", R"({"name": "box"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  // A stop is followed by polling, unlike the start below, whose effect is checked as soon as the
  // reply is there.
  waitCoreStatus("box", "stopped");
  auto started = api("POST", "/api/start", R"({"name": "box"})");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(coreStatus("box"), "running");  // the reply waits until the core reports it running

  // A clone needs a stopped source.
  auto refused = api("POST", "/api/create", R"({"name": "box2", "clone_from": "box"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "clone source must be stopped\n");
  // The refusal has to come before any copying, otherwise half a clone would keep the name
  // occupied.
  EXPECT_FALSE(std::filesystem::exists(kRootfs + "/box2"));
  api("POST", "/api/stop", R"({"name": "box"})");
  waitCoreStatus("box", "stopped");
  auto cloned = api("POST", "/api/create", R"({"name": "box2", "clone_from": "box"})");
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  EXPECT_EQ(qxtest::readFile(kRootfs + "/box2/.profile"), "p");
  // The clone request gave only a name and a source. The stored state must point to the clone's
  // own tree, not to that of "box", while the username is taken over from the source.
  auto cloneState = qx::parse_json_first(qxtest::readFile(kStateDir + "/box2.json"));
  EXPECT_EQ(cloneState["rootfs_path"], kRootfs + "/box2");
  EXPECT_EQ(cloneState["username"], "dev");

  // The core refuses to delete a running instance: its state, tree and records stay.
  auto running = api("POST", "/api/delete", R"({"name": "box2"})");
  // The clone came up running although its own request did not set auto_start, so this delete
  // meets a running instance.
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body, "instance is running\n");
  EXPECT_TRUE(std::filesystem::exists(kStateDir + "/box2.json"));
  EXPECT_TRUE(std::filesystem::exists(kRootfs + "/box2/.profile"));
  api("POST", "/api/stop", R"({"name": "box2"})");
  waitCoreStatus("box2", "stopped");

  for (const char* name : {"box2", "box"}) {
    // The raw string ends at the quote after the bracket, so for "box2" the pieces join to
    // {"name": "box2"}.
    auto del = api("POST", "/api/delete", std::string(R"({"name": ")") + name + "\"}");
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(std::filesystem::exists(kStateDir + "/" + name + ".json"));
    EXPECT_FALSE(std::filesystem::exists(kRootfs + "/" + name));
    EXPECT_EQ(coreStatus(name), "");
  }
}

// The reply alone does not tell which way a start went. The simulator's request log does, so it is
// cleared before a start whose way matters and searched afterwards.
TEST_F(Road, StartRoads) {
  // The core lost it: re-created from the stored state.
  auto lost = api("POST", "/api/start", R"({"name": "lost"})");
  EXPECT_EQ(lost.status, 200) << lost.body;
  EXPECT_EQ(coreStatus("lost"), "running");
  // Stopped with a runtime that no longer matches the state: deleted and re-created.
  core("POST", "/sim/requests/clear");
  auto drift = api("POST", "/api/start", R"({"name": "drift"})");
  EXPECT_EQ(drift.status, 200) << drift.body;
  EXPECT_EQ(drift.json()["message"], "started");
  auto sent = core("GET", "/sim/requests").body;
  // A delete without a start means that the old runtime was dropped and the instance came up
  // through a new create. The log holds what reached the core, so the test's own call to the
  // service's /api/start does not count.
  EXPECT_NE(sent.find("/api/delete"), std::string::npos);
  EXPECT_EQ(sent.find("/api/start"), std::string::npos);
  // A matching stopped runtime is started by the core itself.
  core("POST", "/sim/requests/clear");
  auto steady = api("POST", "/api/start", R"({"name": "steady"})");
  EXPECT_EQ(steady.status, 200) << steady.body;
  sent = core("GET", "/sim/requests").body;
  EXPECT_NE(sent.find("/api/start"), std::string::npos);
  EXPECT_EQ(sent.find("/api/delete"), std::string::npos);
  // Unknown everywhere.
  auto ghost = api("POST", "/api/start", R"({"name": "ghost"})");
  // An unknown name is an error for start and stop, but not for delete: the wanted result is
  // already there, so repeating a delete succeeds.
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.body, "instance not found\n");
  EXPECT_EQ(api("POST", "/api/stop", R"({"name": "ghost"})").body, "instance not found\n");
  auto deleted = api("POST", "/api/delete", R"({"name": "ghost"})");
  EXPECT_EQ(deleted.status, 200);
  // Pins the exact bytes: two-space indent, "message" before "ok" and a closing newline.
  EXPECT_EQ(deleted.body, "{\n  \"message\": \"deleted\",\n  \"ok\": true\n}\n");
}

TEST_F(Road, ForeignInstanceIsRefused) {
  for (const char* route : {"/api/start", "/api/stop", "/api/delete"}) {
    auto r = api("POST", route, R"({"name": "foreign"})");
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.body, "instance is managed by another app\n") << route;
  }
  // The status shows that neither the stop nor the delete was passed on to the core before the
  // refusal.
  EXPECT_EQ(coreStatus("foreign"), "running");
}

TEST_F(Road, FailedCloneAndCoreErrors) {
  // "steady" may still be running from an earlier test, and a clone needs a stopped source. The
  // reply is not checked because the wait below settles it.
  api("POST", "/api/stop", R"({"name": "steady"})");
  waitCoreStatus("steady", "stopped");
  core("POST", "/sim/fault", R"({"route": "/api/create", "method": "POST", "status": 500, "text": "disk full", "count": 1})");
  auto r = api("POST", "/api/create", R"({"name": "copy", "clone_from": "steady"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("disk full"), std::string::npos);
  // When the core refuses, the tree already copied for the clone and its state must both go, while
  // the source keeps its own tree.
  EXPECT_FALSE(std::filesystem::exists(kRootfs + "/copy"));
  EXPECT_FALSE(std::filesystem::exists(kStateDir + "/copy.json"));
  EXPECT_TRUE(std::filesystem::exists(kRootfs + "/steady/.marker"));

  // The count of 3 covers the three requests below, since the list, the start and the name check
  // each need the core's list.
  core("POST", "/sim/fault", R"({"route": "/api/list", "method": "GET", "status": 503, "text": "core is down", "count": 3})");
  auto list = api("GET", "/api/list");
  // The core's 503 becomes a 502 of the service, with the core's text kept and a newline added.
  EXPECT_EQ(list.status, 502);
  EXPECT_EQ(list.body, "core is down\n");
  auto start = api("POST", "/api/start", R"({"name": "steady"})");
  EXPECT_EQ(start.status, 502);
  EXPECT_EQ(start.body, "core is down\n");
  auto check = api("POST", "/api/check-name", R"({"name": "fresh"})");
  // Without the core's list a name cannot be called free, so the check fails instead of guessing.
  EXPECT_EQ(check.status, 502);
  // Drops whatever is left of the fault so that it cannot hit the next test.
  core("POST", "/sim/fault/clear", "{}");
}

// The port rules of a create are judged before the core is asked: a refused create leaves no
// instance in the core without a state.
TEST_F(Road, CreateRefusedByItsPortRulesNeverReachesTheCore) {
  // Another instance's forward listener on host port 2400.
  writeState("relay", R"({"name": "relay", "rootfs_path": "/qorapp/var/quenlix/rootfs/relay", "network_mode": "host",
                          "enable_ssh": false, "ssh_forward_enabled": true, "ssh_forward_port": 2400,
                          "ssh_forward_target_port": 22})");
  // ports is a piece of JSON that is pasted into the request body, and text is the expected error
  // without its closing newline.
  struct Case {
    std::string name;
    std::string ports;
    std::string text;
  };
  // In host network mode the listeners share the host's ports. The first case wants 2222 for both
  // sshd and the forward, with SSH on by default. The second listens on 2300 and forwards to 2300,
  // so it would call itself. The third forwards 2401 to 2400, where "relay" listens and forwards
  // again.
  const Case cases[] = {
      {"clash-sshd", R"("ssh_port": 2222, "ssh_forward_enabled": true, "ssh_forward_port": 2222)",
       "host network sshd port 2222 conflicts with this instance ssh forward listener"},
      {"clash-loop", R"("enable_ssh": false, "ssh_forward_enabled": true, "ssh_forward_port": 2300, "ssh_forward_target_port": 2300)",
       "host network ssh forward target port 2300 points back to this instance ssh forward listener"},
      {"clash-chain", R"("enable_ssh": false, "ssh_forward_enabled": true, "ssh_forward_port": 2401, "ssh_forward_target_port": 2400)",
       "host network ssh forward target port 2400 points to ssh forward listener of quenlix instance relay"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a create found in the log below can only come from this one.
    core("POST", "/sim/requests/clear");
    auto r = api("POST", "/api/create",
                 R"({"name": ")" + c.name + R"(", "network_mode": "host", "rootfs_dest_dir": ")" + kRootfs + "/" + c.name +
                     "\", " + c.ports + "}");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, c.text + "\n") << c.name;
    EXPECT_EQ(core("GET", "/sim/requests").body.find("/api/create"), std::string::npos) << c.name;
    EXPECT_EQ(coreStatus(c.name), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(kStateDir + "/" + c.name + ".json")) << c.name;
  }
  // A leftover "relay" state would have later creates judged against its port 2400, and the
  // restart test would count it too.
  std::filesystem::remove(kStateDir + "/relay.json");
  std::filesystem::remove_all(kRootfs + "/relay");
}

// A core killed mid-create: it made the instance, its answer never came. The state is kept so the
// instance keeps its settings (and, for a clone, the tree the state names).
TEST_F(Road, CreateWhoseAnswerIsLostKeepsItsState) {
  api("POST", "/api/stop", R"({"name": "steady"})");
  waitCoreStatus("steady", "stopped");
  // The two ways to get a tree: a given directory and a clone of "steady". Both set auto_start, a
  // value that the check below can find again only in the stored state.
  const std::string creates[] = {
      R"({"name": "orphan", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/orphan", "username": "dev", "auto_start": true})",
      R"({"name": "orphan-clone", "clone_from": "steady", "auto_start": true})",
  };
  for (const auto& body : creates) {
    // The drop lets the core make the instance and then lose the answer, unlike a status fault,
    // where the create itself fails and everything is undone.
    core("POST", "/sim/fault", R"({"route": "/api/create", "method": "POST", "drop": true, "count": 1})");
    auto r = api("POST", "/api/create", body);
    EXPECT_EQ(r.status, 502) << body;
    // Only asks for some text, because the wording of a broken connection is not part of what is
    // tested.
    EXPECT_FALSE(r.body.empty()) << body;
  }
  auto list = api("GET", "/api/list").json();
  for (const char* name : {"orphan", "orphan-clone"}) {
    EXPECT_NE(coreStatus(name), "") << name;
    EXPECT_TRUE(std::filesystem::exists(kStateDir + "/" + std::string(name) + ".json")) << name;
    auto row = rowOf(list, name);
    ASSERT_TRUE(row.is_object()) << name;
    EXPECT_EQ(row["owner_is_current_app"], true) << name;
    EXPECT_EQ(row["auto_start"], true) << name;  // known only to the stored state
  }
  // The marker was written into the tree of "steady", so finding it here shows that the copied
  // tree was kept.
  EXPECT_TRUE(std::filesystem::exists(kRootfs + "/orphan-clone/.marker"));

  for (const char* name : {"orphan", "orphan-clone"}) {
    const std::string named = std::string(R"({"name": ")") + name + "\"}";
    // The instances are removed through the service, which also shows that such a half-reported
    // instance can be managed like any other.
    api("POST", "/api/stop", named);
    waitCoreStatus(name, "stopped");
    EXPECT_EQ(api("POST", "/api/delete", named).status, 200) << name;
    EXPECT_FALSE(std::filesystem::exists(kStateDir + "/" + std::string(name) + ".json")) << name;
  }
}

TEST_F(Road, NameAndPortChecks) {
  auto ok = api("POST", "/api/check-name", R"({"name": "fresh"})");
  // A check that could be carried out answers 200 even when the result is negative. The result is
  // in "available" and "message".
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["available"], true);
  EXPECT_EQ(ok.json()["message"], "name is available");
  EXPECT_EQ(api("POST", "/api/check-name", R"({"name": "foreign"})").json()["message"], "name is already in use");
  EXPECT_EQ(api("POST", "/api/check-name", R"({"name": "steady"})").json()["message"], "name is already in use");
  auto port = api("POST", "/api/check-port", R"({"port": 2222, "name": "steady"})");
  EXPECT_EQ(port.status, 200);
  EXPECT_EQ(port.json()["available"], false);
  // rfind with position 0 tests for a prefix. What follows it is the reason for the failure and is
  // not pinned.
  EXPECT_EQ(port.json()["message"].get<std::string>().rfind("host port check failed: ", 0), 0u) << port.body;
  // 70000 is above 65535, the highest port. In the next call the port is valid, so the unknown
  // kind is what gets refused.
  EXPECT_EQ(api("POST", "/api/check-port", R"({"port": 70000})").json()["message"], "invalid port");
  EXPECT_EQ(api("POST", "/api/check-port", R"({"port": 22, "kind": "http"})").json()["message"], "invalid port kind");
}

TEST_F(Road, BadInputEverywhere) {
  const std::string upper = R"({"name": "Box"})";
  const std::string longName = R"({"name": ")" + std::string(64, 'a') + "\"}";
  // 3u << 20 is 3,145,728, so the body is a little over 3 MiB. It is valid JSON with a valid name,
  // which leaves its size as the only reason to refuse it.
  const std::string huge = R"({"name": "box", "x": ")" + std::string(3u << 20, 'x') + "\"}";
  // An empty text means that only the status is compared, as for the port values of the wrong
  // type.
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/start", "{", 400, "unexpected end of JSON input\n"},
      {"/api/start", upper, 400, "name is required\n"},
      {"/api/stop", longName, 400, "name is required\n"},
      {"/api/delete", R"({"name": "../etc"})", 400, "name is required\n"},
      {"/api/delete", huge, 400, "http: request body too large\n"},
      {"/api/create", upper, 400, "invalid instance name\n"},
      {"/api/create", longName, 400, "invalid instance name\n"},
      // A local build of a bad name makes nothing and is refused as bad input.
      {"/api/create", R"({"name": "Box", "distro": "debian"})", 400, "invalid instance name\n"},
      {"/api/create", "[1]", 400, "json: cannot unmarshal array into object\n"},
      {"/api/create", huge, 400, "http: request body too large\n"},
      {"/api/create", R"({"name": "box"} {"name": "other"})", 400, "invalid character '{' after top-level value\n"},
      {"/api/create", R"({"name": "box", "rootfs_path": "/etc"})", 400,
       "rootfs_path must be inside /qorapp/var/quenlix/rootfs\n"},
      {"/api/build/delete", "", 400, "unexpected end of JSON input\n"},
      {"/api/build/delete", upper, 400, "invalid name\n"},
      {"/api/build/delete", R"({"name": "nobuild"})", 404, "build not found\n"},
      {"/api/check-name", "", 400, "unexpected end of JSON input\n"},
      {"/api/check-name", R"({"name": "fresh"} trailing)", 400, "invalid character 't' after top-level value\n"},
      // The build delete reads the first JSON value only.
      {"/api/build/delete", R"({"name": "nobuild"} trailing)", 404, "build not found\n"},
      {"/api/check-port", R"({"port": 22.5})", 400, ""},
      {"/api/check-port", R"({"port": "22"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = api("POST", c.path, c.body);
    // The body is cut to 60 characters so that a failure does not print the 3 MiB one.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.path << " " << c.body.substr(0, 60);
    }
  }
  auto upperCheck = api("POST", "/api/check-name", upper);
  // A badly formed name is an answer of this route, not a bad request. Only a body that cannot be
  // parsed gets a 400 here.
  EXPECT_EQ(upperCheck.status, 200);
  EXPECT_EQ(upperCheck.json()["message"], "name must be lowercase letters, numbers, or hyphen");
  EXPECT_EQ(api("GET", "/api/build/log?name=Box").body, "invalid name\n");
  EXPECT_EQ(api("GET", "/api/build/log?name=" + std::string(64, 'a')).status, 400);
  // Three outcomes are kept apart: an id with a slash is invalid, an absent one is missing, and a
  // well-formed but unknown one gives 404.
  EXPECT_EQ(api("GET", "/api/owner-icon?deploy_id=a/b").body, "invalid deploy_id\n");
  EXPECT_EQ(api("GET", "/api/owner-icon").body, "missing deploy_id\n");
  EXPECT_EQ(api("GET", "/api/owner-icon?deploy_id=none").status, 404);
}

TEST_F(Road, UnknownKeysAreIgnored) {
  // Only the update refuses members it does not know; these routes read what they need.
  EXPECT_EQ(api("POST", "/api/stop", R"({"name": "ghost", "extra": [1, 2]})").body, "instance not found\n");
  // The expected results are those of the same requests without the extra member, whether it holds
  // an array, a flag, an object or a number.
  EXPECT_EQ(api("POST", "/api/start", R"({"name": "ghost", "force": true})").status, 404);
  EXPECT_EQ(api("POST", "/api/delete", R"({"name": "ghost", "x": {}})").json()["message"], "deleted");
  EXPECT_EQ(api("POST", "/api/check-name", R"({"name": "fresh", "x": 1})").json()["available"], true);
  EXPECT_EQ(api("POST", "/api/check-port", R"({"port": 70000, "x": 1})").json()["message"], "invalid port");
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "nobuild", "x": 1})").status, 404);
}

TEST_F(Road, SecondCreateOfOneNameIsRefusedWhileTheFirstRuns) {
  // The loop below waits for a create in the log, so one left by an earlier test would end the
  // wait too early.
  core("POST", "/sim/requests/clear");
  // Hold the first create in the core until the second one has been answered.
  core("POST", "/sim/fault", R"({"route": "/api/create", "method": "POST", "delay_ms": 3000, "count": 1})");
  // Written by the thread and read only after join(), so it needs no lock.
  Reply first;
  std::thread creator([&] {
    // An exception leaving a thread function would end the whole test program. Its text is kept in
    // the body instead and shown by the check of the first reply.
    try {
      first = api("POST", "/api/create", R"({"name": "twin", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/twin"})");
    } catch (const std::exception& e) {
      first.body = e.what();
    }
  });
  // Waits until the first create has reached the core, for at most 400 rounds of 10 ms plus the
  // time of the requests. The core holds it for 3000 ms, which leaves time to send the second one
  // meanwhile.
  for (int i = 0; i < 400 && core("GET", "/sim/requests").body.find("/api/create") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = api("POST", "/api/create", R"({"name": "twin", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/twin"})");
  creator.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "instance is already being created\n");
  EXPECT_EQ(first.status, 200) << first.body;
  api("POST", "/api/stop", R"({"name": "twin"})");
  waitCoreStatus("twin", "stopped");
  EXPECT_EQ(api("POST", "/api/delete", R"({"name": "twin"})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(kStateDir + "/twin.json"));
}

TEST_F(Road, DeleteReportsAStateThatCannotBeRemoved) {
  // Put straight into the simulator with the service's own deploy id and stopped, so neither the
  // ownership rule nor the running rule refuses the delete.
  core("POST", "/sim/instance", R"({"name": "stuck", "owner_deploy_id": "app.me", "status": "stopped"})");
  // A directory in place of the state file: removing it fails.
  std::filesystem::create_directories(kStateDir + "/stuck.json/keep");
  auto r = api("POST", "/api/delete", R"({"name": "stuck"})");
  EXPECT_EQ(r.status, 500) << r.body;
  // The error has to name the file, so that whoever reads it knows what is left to remove.
  EXPECT_NE(r.body.find("stuck.json"), std::string::npos) << r.body;
  EXPECT_EQ(coreStatus("stuck"), "");  // the core deleted it; the failure is not reported as success
  // The restart test reads every entry of this directory as a file, so the directory must not
  // stay.
  std::filesystem::remove_all(kStateDir + "/stuck.json");
}

// Runs last: a restarted service keeps every state and lists the same instances.
TEST_F(Road, ZRestartKeepsStates) {
  auto before = api("GET", "/api/list").json();
  std::vector<std::string> files;
  // Collects the contents in directory order. The directory is not meant to change in between, so
  // both passes are compared as they come.
  for (const auto& e : std::filesystem::directory_iterator(kStateDir)) files.push_back(qxtest::readFile(e.path()));
  admin->stop();
  admin->start();
  auto after = api("GET", "/api/list").json();
  std::vector<std::string> filesAfter;
  for (const auto& e : std::filesystem::directory_iterator(kStateDir)) filesAfter.push_back(qxtest::readFile(e.path()));
  EXPECT_EQ(files, filesAfter);
  // Fatal, because the loop below uses one index for both lists. Comparing by position also
  // demands that the order of the rows survives the restart.
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    // The core's usage counters move on by themselves.
    for (const char* key : {"uptime_sec", "cpu_usage_usec", "io_read_bytes", "io_write_bytes", "memory_bytes",
                            "process_count"}) {
      // Erasing a key that a row does not have does nothing, so rows without counters need no
      // special case.
      before[i].erase(key);
      after[i].erase(key);
    }
    EXPECT_EQ(before[i], after[i]);
  }
}

}  // namespace

// The private network keeps two runs on one machine from competing for the fixed port in kListen.
int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true}); }
