// Road tests of the streamed create: a real quenlix-admin against the platform simulator, driven
// over HTTP. Runs inside scripts/with-platform-root.sh (private /qorapp with the simulator).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../admin/road_harness.h"

namespace fs = std::filesystem;

namespace {

using namespace roadharness;

// Both the address the service is told to listen on and the one the api client calls, so the two
// can't drift apart.
const char* kListen = "127.0.0.1:18932";
// The tests look into these directories themselves, besides asking over HTTP, to see what a build
// leaves on disk.
const std::string kRootfs = "/qorapp/var/quenlix/rootfs";
const std::string kSessions = "/qorapp/var/quenlix/build-sessions";
const std::string kContexts = "/qorapp/cache/quenlix/build-contexts";
const std::string kAdminLog = "/qorapp/var/admin-builds-test.log";
// A text unusual enough that finding it in a file or a request means the password got there; don't
// use it in a fixture stored under /qorapp.
const std::string kPassword = "pw-Secret-91";
const char* kBramoURL = "https://127.0.0.1:1/bramo/bramo";
// Ends before the system's own error text, so the tests don't depend on how that is worded.
const std::string kBramoWarning = "WARNING: failed to preinstall bramo: dial tcp 127.0.0.1:1: ";

const Peer api = adminAt(kListen, 120s);
// Talks to the simulator directly, past the admin service: it sets faults, releases held calls and
// shows what the service asked of the core.
const Peer core = coreAt(kCoreSocket, 120s);

// One client of POST /api/create-stream, read as the output arrives.
struct StreamClient : StreamReply {
  // Constructing the client sends the request, so the order of declaration in a test is the order
  // in which clients join a build.
  explicit StreamClient(const std::string& body) : StreamReply(api, "POST", "/api/create-stream", body) {}
};

// Owns the service process. start() may follow stop(), as in the restart test; the new process
// then works on the same directories as the old one.
class Admin {
 public:
  // The service counts as started once /api/list answers 200, so a test can send its first request
  // without waiting. PATH and TZ are fixed to keep the outcome independent of the caller's
  // environment.
  void start() {
    startAdmin(process_,
               {.env = {"QUENLIX_HUX_LISTEN=" + std::string(kListen), "MORVITH_APP_DEPLOY_ID=app.me",
                        "QUENLIX_HUX_DISABLE_RESTORE=1", "PATH=/usr/bin:/bin", "TZ=UTC",
                        // Nothing listens there: the bramo preinstall fails at once.
                        std::string("QUENLIX_HUX_BRAMO_BINARY_URL=") + kBramoURL},
                .log = kAdminLog},
               [] { return api("GET", "/api/list").status == 200; }, 120s, 50ms);
  }
  // The restart test uses this to cut a build off in the middle.
  void stop() { process_.kill(); }

 private:
  Process process_;
};

// Asks the core and not the admin service, whose own list also shows failed builds that never
// became instances.
bool coreLists(const std::string& name) {
  for (const auto& r : core("GET", "/api/list").json())
    if (r.value("name", "") == name) return true;
  return false;
}

// The recorded requests as raw text, which the tests search for routes and names.
std::string simRequests() { return core("GET", "/sim/requests").body; }

// A fault names the route it applies to, and the tests pass a count of 1 so that it hits a single
// call. ASSERT returns from this helper only: after a refused fault the test is marked failed but
// runs on.
void setFault(const std::string& json) { ASSERT_EQ(core("POST", "/sim/fault", json).status, 200); }

// extra is raw JSON that starts with a comma, such as , "locale": "x", and goes in just before the
// closing brace. Nothing is escaped, so name must be plain text.
std::string createBody(const std::string& name, const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "distro": "debian", "password": ")" + kPassword +
         R"(", "enable_ssh": false)" + extra + "}";
}

// A missing directory counts as empty. It has to be tested first, because is_empty throws for a
// path that doesn't exist.
bool isEmptyDir(const std::string& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// One service process serves all the tests, so sessions and instances outlive the test that made
// them; that is why every test builds under names of its own. Only the simulator's state is reset
// between tests.
class BuildRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    admin = new Admin();
    admin->start();
  }
  static void TearDownTestSuite() {
    delete admin;
    admin = nullptr;
  }
  // Counting creates, or showing that a route was not called, needs a record that starts empty.
  void SetUp() override { core("POST", "/sim/requests/clear", "{}"); }
  // Runs after a failed assertion too, so a held call or an unused fault can't reach the next
  // test.
  void TearDown() override {
    core("POST", "/sim/fault/clear", "{}");
    core("POST", "/sim/release", "{}");
  }
  static Admin* admin;
};
Admin* BuildRoad::admin = nullptr;

// Two clients watch one build live; a third attaches later and gets the history and the rest.
TEST_F(BuildRoad, StreamedCreateToSeveralClients) {
  // The core's create pauses before its second step until released.
  setFault(R"({"route": "/api/create-stream", "hold_at": 2, "count": 1})");
  // The hold keeps the build at a known point, which gives the later clients time to attach and
  // the session time to be inspected while it runs.
  StreamClient first(createBody("web"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; charset=utf-8");
  ASSERT_TRUE(first.readUntil("STEP 0/4: build rootfs\n")) << first.got;
  StreamClient second(createBody("web"));  // attaches: its payload is not used
  ASSERT_TRUE(first.readUntil("STEP 1/4")) << first.got;
  ASSERT_TRUE(second.readUntil("STEP 1/4")) << second.got;
  // Joins after STEP 1/4 was sent, so it can get that line only from the history. Its other
  // distribution must have no effect, as its output is compared with the first client's below.
  StreamClient third(createBody("web", R"(, "distro": "archlinux")"));
  ASSERT_TRUE(third.readUntil("STEP 1/4")) << third.got;

  auto running = api("GET", "/api/build/log?name=web").json();
  EXPECT_EQ(running["status"], "building");
  EXPECT_EQ(running["active"], true);
  // One step of four is 25 percent.
  EXPECT_EQ(running["build_progress"], 25);
  EXPECT_EQ(running["build_hint"], "Step 1 of 4");
  // The failed bramo preinstall is a warning in the stream and the build log; the create goes on.
  std::string runningLog = running["log"];
  // The leading newline requires the warning to start a line of its own.
  EXPECT_NE(runningLog.find("\n" + kBramoWarning), std::string::npos) << runningLog;
  auto warnAt = first.got.find("\n" + kBramoWarning);
  ASSERT_NE(warnAt, std::string::npos) << first.got;
  // The preinstall comes before the core's first step, so its warning must too.
  EXPECT_LT(warnAt, first.got.find("STEP 1/4"));
  EXPECT_NE(readFile(kAdminLog).find(kBramoWarning), std::string::npos);

  // Everything that needs a running build is checked by now. Reading to the end before the release
  // would wait on the held create.
  ASSERT_EQ(core("POST", "/sim/release", "{}").status, 200);
  std::string a = first.readToEnd(), b = second.readToEnd(), c = third.readToEnd();
  const std::string ok = "__QUENLIX_RESULT__:{\"ok\":true}\n";
  // The core's own result marker also passes through the stream, before the SSH step, so a marker
  // ends the output only when nothing follows it.
  ASSERT_TRUE(a.ends_with("Configure SSH\n" + ok)) << a;
  for (const char* step : {"STEP 1/4", "STEP 2/4", "STEP 3/4", "STEP 4/4", "[5/5] ENV LANG=en_US.UTF-8"})
    EXPECT_NE(a.find(step), std::string::npos) << step;
  // The kept log leaves out the markers: a client that attached later lacks the inner ones it
  // got as history, and has every line once, in order.
  auto withoutInnerMarkers = [&](std::string s) {
    // Erases markers from the front until the one found ends the text. For A, marker, B, marker
    // the first is removed and the second stays, so a lost final marker still shows up as a
    // difference.
    for (std::size_t at; (at = s.find(ok)) != std::string::npos && at + ok.size() < s.size();) s.erase(at, ok.size());
    return s;
  };
  EXPECT_EQ(withoutInnerMarkers(b), withoutInnerMarkers(a));
  EXPECT_EQ(withoutInnerMarkers(c), withoutInnerMarkers(a));
  EXPECT_TRUE(c.ends_with("STEP 4/4: start instance\n" + ok + "Configure SSH\n" + ok)) << c;  // live after the attach

  EXPECT_TRUE(coreLists("web"));
  EXPECT_EQ(api("GET", "/api/build/log?name=web").status, 404);  // a finished build keeps no session
  EXPECT_TRUE(fs::exists(kRootfs + "/web/etc/quenlix/seed.env"));
  EXPECT_TRUE(isEmptyDir(kContexts));
  // One core create for the three clients.
  std::string reqs = simRequests();
  std::size_t creates = 0;
  // The closing quote is part of the search text, so only the exact route counts; at + 1 moves
  // past the match just found.
  for (auto at = reqs.find("\"/api/create-stream\""); at != std::string::npos; at = reqs.find("\"/api/create-stream\"", at + 1))
    ++creates;
  EXPECT_EQ(creates, 1u);
}

TEST_F(BuildRoad, FailedBuildKeepsItsLogUntilDeleted) {
  // Instruction 3 of 5 fails while the root file system is still being built, before the core's
  // create would begin.
  setFault(R"({"route": "/api/rootfs/dockerfile/build-stream", "fail_at": 3, "count": 1})");
  StreamClient s(createBody("bad"));
  std::string out = s.readToEnd();
  const std::string err = "instruction 3 failed: exit status 1";
  // The error appears twice: as a line for people and in the marker for programs.
  EXPECT_TRUE(out.ends_with("ERROR: " + err + "\n__QUENLIX_RESULT__:{\"error\":\"" + err + "\",\"ok\":false}\n")) << out;
  EXPECT_EQ(out.find("[4/5]"), std::string::npos);
  EXPECT_EQ(simRequests().find("/api/create-stream"), std::string::npos);  // the core was never asked to create

  auto log = api("GET", "/api/build/log?name=bad");
  ASSERT_EQ(log.status, 200) << log.body;
  auto session = log.json();
  EXPECT_EQ(session["status"], "failed");
  // Progress says that the build is over, not that it succeeded; the status tells the two apart.
  EXPECT_EQ(session["build_progress"], 100);
  EXPECT_EQ(session["build_hint"], "Build failed");
  std::string kept = session["log"];
  EXPECT_NE(kept.find("STEP 0/4: build rootfs\n[1/5] FROM library/debian:bookworm\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find("[3/5] RUN"), std::string::npos);
  // Markers belong to the stream and are not kept in the log.
  EXPECT_EQ(kept.find("__QUENLIX_RESULT__"), std::string::npos);
  // The half-built tree and the generated context are gone.
  EXPECT_FALSE(fs::exists(kRootfs + "/bad"));
  EXPECT_TRUE(isEmptyDir(kContexts));
  // The list shows the failed build as a row.
  bool listed = false;
  // Stays false both when the row is missing and when it has another status.
  for (const auto& r : api("GET", "/api/list").json())
    if (r.value("name", "") == "bad") listed = r.value("status", "") == "failed";
  EXPECT_TRUE(listed);

  auto del = api("POST", "/api/build/delete", R"({"name": "bad"})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json()["ok"], true);
  EXPECT_EQ(del.json()["message"], "deleted");
  EXPECT_EQ(api("GET", "/api/build/log?name=bad").status, 404);
  // The first delete removed the session, so there is nothing left to find.
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "bad"})").status, 404);
}

TEST_F(BuildRoad, BuildStreamWithoutResultIsAFailure) {
  // All five instructions run, but no result marker follows. Success is taken from the marker
  // alone, so the finished tree is still thrown away.
  setFault(R"({"route": "/api/rootfs/dockerfile/build-stream", "no_marker": true, "count": 1})");
  StreamClient s(createBody("half"));
  std::string out = s.readToEnd();
  EXPECT_NE(out.find("[5/5]"), std::string::npos);
  EXPECT_TRUE(out.ends_with("ERROR: build stream ended without a result\n"
                            "__QUENLIX_RESULT__:{\"error\":\"build stream ended without a result\",\"ok\":false}\n"))
      << out;
  EXPECT_FALSE(fs::exists(kRootfs + "/half"));
  EXPECT_FALSE(coreLists("half"));
  // The delete finds something because a failed build keeps its session.
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "half"})").status, 200);
}

TEST_F(BuildRoad, CoreCreateStreamWithoutMarkerFails) {
  // The core stops at its second step without giving a reason, so the service falls back to its
  // general text "create failed".
  setFault(R"({"route": "/api/create-stream", "no_marker": true, "fail_at": 2, "count": 1})");
  StreamClient s(createBody("nocore"));
  std::string out = s.readToEnd();
  EXPECT_TRUE(out.ends_with("ERROR: create failed\n__QUENLIX_RESULT__:{\"error\":\"create failed\",\"ok\":false}\n"))
      << out;
  EXPECT_FALSE(fs::exists(kRootfs + "/nocore"));  // the built tree is removed with the failed create
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "nocore"})").status, 200);
}

TEST_F(BuildRoad, CoreRefusalIsRelayedThenFails) {
  setFault(R"({"route": "/api/create-stream", "status": 500, "text": "core <exploded>", "count": 1})");
  StreamClient s(createBody("refused"));
  std::string out = s.readToEnd();
  EXPECT_TRUE(out.ends_with("\ncore <exploded>\nERROR: core <exploded>\n"
                            "__QUENLIX_RESULT__:{\"error\":\"core \\u003cexploded\\u003e\",\"ok\":false}\n"))
      << out;
  EXPECT_FALSE(fs::exists(kRootfs + "/refused"));
  EXPECT_TRUE(isEmptyDir(kContexts));
  EXPECT_EQ(api("POST", "/api/build/delete", R"({"name": "refused"})").status, 200);
}

// A restart of the service leaves an unfinished build "building" but no longer active.
TEST_F(BuildRoad, RestartMarksUnfinishedSessionsInactive) {
  setFault(R"({"route": "/api/create-stream", "hold_at": 1, "count": 1})");
  {
    StreamClient s(createBody("cut"));
    // [5/5] is the last instruction of the root file system build, so the core's create is the
    // next thing to come.
    ASSERT_TRUE(s.readUntil("[5/5]")) << s.got;
    // The core's create is now held; the session is active.
    eventually([] { return api("GET", "/api/build/log?name=cut").json().value("active", false) == true; }, 120s, 25ms);
    EXPECT_EQ(api("GET", "/api/build/log?name=cut").json()["active"], true);
    // Stopped while the client is still attached and the create is held, so the build has no
    // chance to record an end.
    admin->stop();
  }
  admin->start();
  // The new process has no memory of the build; what it reports was stored by the old one.
  auto session = api("GET", "/api/build/log?name=cut").json();
  EXPECT_EQ(session["status"], "building");
  // The field is absent, not false, which is why the wait above reads it with a default.
  EXPECT_FALSE(session.contains("active")) << session.dump();
  // Frees the create that the stopped process left waiting in the simulator.
  core("POST", "/sim/release", "{}");
  // No task runs for it: the delete removes the session and what the build left at once.
  auto del = api("POST", "/api/build/delete", R"({"name": "cut"})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(fs::exists(kRootfs + "/cut"));
}

// Deleting a running build stops its task first; the attached client sees the failure.
TEST_F(BuildRoad, DeleteStopsARunningBuild) {
  setFault(R"({"route": "/api/create-stream", "hold_at": 2, "count": 1})");
  StreamClient s(createBody("stopme"));
  ASSERT_TRUE(s.readUntil("STEP 1/4")) << s.got;
  auto del = api("POST", "/api/build/delete", R"({"name": "stopme"})");
  EXPECT_EQ(del.status, 200) << del.body;
  // The create was never released, so the stream can end here only because the delete stopped the
  // build.
  std::string out = s.readToEnd();
  EXPECT_TRUE(out.ends_with("\"ok\":false}\n")) << out;
  EXPECT_EQ(api("GET", "/api/build/log?name=stopme").status, 404);
  EXPECT_FALSE(fs::exists(kRootfs + "/stopme"));
  EXPECT_FALSE(coreLists("stopme"));
}

TEST_F(BuildRoad, PlainCreateBuildsLocally) {
  auto r = api("POST", "/api/create", R"({"name": "plain", "distro": "archlinux", "enable_ssh": false, "password": ")" + kPassword + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(kRootfs + "/plain/etc/quenlix/seed.env"));
  // The closing quote keeps the build-stream route from matching.
  EXPECT_NE(simRequests().find("/api/rootfs/dockerfile/build\""), std::string::npos);
  // Set only after the first create has succeeded, so that the single fault falls on plain2.
  setFault(R"({"route": "/api/rootfs/dockerfile/build", "fail_at": 2, "count": 1})");
  auto failed = api("POST", "/api/create", R"({"name": "plain2", "distro": "archlinux", "enable_ssh": false})");
  // Without a stream the failure is the HTTP answer itself: status 400 and the error as plain
  // text.
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "instruction 2 failed: exit status 1\n");
  EXPECT_FALSE(fs::exists(kRootfs + "/plain2"));
}

TEST_F(BuildRoad, SplicedValuesAndContextPathsAreChecked) {
  struct Case {
    std::string extra;
    std::string error;
  };
  // The escapes stand in raw strings, so the JSON parser is what turns them into control
  // characters. A newline in the locale would otherwise start a Dockerfile instruction of its own.
  // /qorapp/var/../../etc begins with an allowed directory but resolves to /etc, so comparing
  // prefixes alone would let it through.
  const Case cases[] = {
      {R"(, "locale": "en_US.UTF-8\nRUN rm -rf /")", "locale must not contain control characters"},
      {R"(, "image_name": "debian\r")", "image_name must not contain control characters"},
      {R"(, "image_registry": "reg\u0000x")", "image_registry must not contain control characters"},
      {R"(, "package_mirror": "ustc\t")", "package_mirror must not contain control characters"},
      {R"(, "context_path": "/etc", "dockerfile": "FROM x")", "context_path must be inside /qorapp/var or /qorapp/cache"},
      {R"(, "context_path": "/qorapp/var/../../etc", "dockerfile": "FROM x")",
       "context_path must be inside /qorapp/var or /qorapp/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Both routes must refuse alike. On the streamed one, status 400 shows that the check comes
    // before any output is sent.
    for (const char* route : {"/api/create", "/api/create-stream"}) {
      auto r = api("POST", route, createBody("spliced", c.extra));
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.body, c.error + "\n") << route;
    }
  }
  // The name never reached the core, so the refusal came before any work there.
  EXPECT_EQ(simRequests().find("spliced"), std::string::npos);
}

// Runs last: the password of every create above never reached a log, a store or the core.
TEST_F(BuildRoad, ZzPasswordNeverLeavesAsText) {
  EXPECT_EQ(readFile(kAdminLog).find(kPassword), std::string::npos);
  EXPECT_EQ(simRequests().find(kPassword), std::string::npos);
  // Directories that can't be opened are skipped; without this option the iterator would throw and
  // end the scan.
  for (const auto& e : fs::recursive_directory_iterator("/qorapp", fs::directory_options::skip_permission_denied)) {
    // The service's log was searched above, and sockets and other special files have no content to
    // read.
    if (!e.is_regular_file() || e.path() == kAdminLog) continue;
    EXPECT_EQ(readFile(e.path()).find(kPassword), std::string::npos) << e.path();
  }
}

}  // namespace

int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.privateNetwork = true}); }
