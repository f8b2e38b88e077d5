// The platform-sim executable over its unix socket, with curl as the client.
// Usage: sim_http_test <path of platform-sim> [gtest flags]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Passed to each child, so that curl is found on the same PATH as the test's.
extern char** environ;

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Path of the program under test, set in `main` before any test runs.
std::string g_sim_path;

// An exit code of -1 means that the program was not started or the pipe could not be made.
struct Result {
  int exit_code = -1;
  std::string out;
};

// Runs argv, collecting standard output; standard error goes to ours.
Result run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of every child, including one started by another thread
  // at the same moment. The copy made by `adddup2` loses that flag, so the child still has its
  // standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  // The spawn call wants non-const pointers. They point into the strings of `argv`, which outlive
  // the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for a bare name such as `curl`; a path with a slash is used as it is. The error
  // comes back as the return value, not in `errno`.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Result r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  // Read until end of file, which comes only when all copies of the write end are closed. That is
  // why the parent's own copy was closed first.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Wait only after the output is drained. A child that fills the pipe would block on writing, and
  // waiting for it first would never end.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal number, as shells do: signal 15 becomes
  // 143.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Status 0 means that curl got no usable answer; the body is then empty and `json` throws on it.
struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
};

// One running simulator on a socket in a temporary directory.
class SimProcess {
 public:
  // Starts the simulator and returns once it answers a ping or has exited. A directory given by
  // the caller stays the caller's to remove, so two processes can use the same state one after the
  // other; without one, a temporary directory is made and owned here.
  explicit SimProcess(std::vector<std::string> flags, fs::path dir = {}) : dir_(std::move(dir)) {
    if (dir_.empty()) {
      // `mkdtemp` writes the final name into this array, so it must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/sim-http-test.XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      own_dir_ = true;
    }
    socket_ = (dir_ / "run" / "core.sock").string();
    std::vector<std::string> argv{g_sim_path, "--socket", socket_, "--state", (dir_ / "state.json").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> args;
    // The pointers go into the strings of `argv`, so `argv` must not change from here until the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // At most 400 tries with 25 ms between them, about 10 seconds of sleep plus the time of the
    // calls.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      // Until the socket is there, curl fails and the status is 0, so an early try simply counts
      // as not ready.
      if (call("GET", "/sim/ping").status == 200) return;
      int status;
      // Notices a simulator that ended early, for instance over a bad flag, without blocking. The
      // process is reaped here, so the id is dropped to keep `stop` from signalling it later.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Stop first, then delete: the process still uses its socket and state file in this directory
  // until it has ended.
  ~SimProcess() {
    stop();
    if (own_dir_) fs::remove_all(dir_);
  }
  bool running() const { return pid_ > 0; }
  // SIGTERM; the exit status.
  int stop() {
    // A second stop does nothing and returns -1, so the destructor can follow a test that has
    // already stopped the process.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& socket() const { return socket_; }
  const fs::path& dir() const { return dir_; }

  // Sends one request with a new curl process. It changes no member, so two threads may call it at
  // once, as the delay test does.
  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             std::vector<std::string> extra = {}) const {
    // Curl writes a newline and the status code after the body, which lets one output stream carry
    // both.
    std::vector<std::string> argv{"curl", "-s", "--max-time", "30", "--unix-socket", socket_, "-X", method,
                                  "-w", "\n%{http_code}"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The host name is just there to make a valid URL; the connection goes to the socket.
    argv.push_back("http://core" + path);
    Result r = run_capture(argv);
    Reply reply;
    // Split at the last newline, because a body may end with one itself: `[]`, newline, newline,
    // `200` gives the body `[]` with its newline and the status 200.
    auto nl = r.out.rfind('\n');
    if (r.exit_code != 0 || nl == std::string::npos) return reply;
    reply.status = std::atoi(r.out.c_str() + nl + 1);
    reply.body = r.out.substr(0, nl);
    return reply;
  }

  // Reads a fresh list on each call and returns a copy of the row, or null when the name is
  // absent.
  Json row(const std::string& name) const {
    for (const auto& r : call("GET", "/api/list").json()) {
      if (r["name"] == name) return r;
    }
    return Json();
  }
  // Polls the list until the instance shows the status (no time limit of its own
  // beyond a generous bound that only guards against a hang).
  bool wait_status(const std::string& name, const std::string& status) const {
    // 1200 rounds of 25 ms come to 30 seconds of sleep. The instance must already be listed,
    // because `value` throws on the null that `row` gives for an unknown name.
    for (int i = 0; i < 1200; ++i) {
      if (row(name).value("status", "") == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  fs::path dir_;
  bool own_dir_ = false;
  std::string socket_;
  pid_t pid_ = -1;
};

// Makes the directory if needed. The file is closed by the end of the write statement, so a
// process started afterwards reads it whole.
fs::path write_seed(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  auto p = dir / "seed.json";
  std::ofstream(p) << text;
  return p;
}

const char* kSeed = R"({"instances": [
  {"name": "dev", "owner_deploy_id": "me", "status": "running", "network_mode": "nat", "username": "dev"},
  {"name": "notes", "owner_deploy_id": "other-app", "status": "stopped"}]})";

TEST(SimHttp, LifecycleOverTheSocket) {
  char tmpl[] = "/tmp/sim-http-test.XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto seed = write_seed(dir, kSeed);
  {
    // The directory is passed in, so it outlives this process and the second block can start from
    // the state left there.
    SimProcess sim({"--seed", seed.string(), "--owner-deploy-id", "me", "--start-delay-ms", "300",
                    "--stop-delay-ms", "300"},
                   dir);
    ASSERT_TRUE(sim.running());

    Json rows = sim.call("GET", "/api/list").json();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["owner_deploy_id"], "me");
    EXPECT_EQ(rows[1]["owner_deploy_id"], "other-app");

    // The create answers once the instance has started.
    Reply created = sim.call("POST", "/api/create", R"({"name":"box","network_mode":"nat","security_level":"system"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json()["message"], "created");
    // No polling is needed: the create answer was held back for the 300 ms start delay, so the row
    // is running when it arrives.
    Json box = sim.row("box");
    EXPECT_EQ(box["status"], "running");
    EXPECT_EQ(box["owner_deploy_id"], "me");

    struct Case {
      const char* method;
      const char* path;
      const char* body;
      int status;
      const char* text;
    };
    // A null text means that only the status is checked, because the wording for broken JSON is
    // not fixed here.
    const Case refusals[] = {
        {"POST", "/api/start", R"({"name":"box"})", 409, "instance already running\n"},
        {"POST", "/api/start", R"({"name":"ghost"})", 404, "instance not found\n"},
        {"POST", "/api/delete", R"({"name":"box"})", 409, "instance is running\n"},
        {"POST", "/api/stop", R"({"name":"notes"})", 409, "instance is not running\n"},
        {"POST", "/api/create", R"({"name":"dev"})", 409, "instance already exists\n"},
        {"POST", "/api/start", "not json", 400, nullptr},
        {"GET", "/api/start", "", 405, "method not allowed\n"},
        {"GET", "/api/nothing-here", "", 404, "404 page not found\n"},
    };
    for (const auto& c : refusals) {
      Reply r = sim.call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
      if (c.text) {
        EXPECT_EQ(r.body, c.text) << c.path << " " << c.body;
      }
    }

    // Phases last their delay as read when the row is: a long one while a phase is looked at (a
    // slow machine may take longer than any short delay), then none.
    auto delays = [&](const char* body) { ASSERT_EQ(sim.call("POST", "/sim/timing", body).status, 200); };
    // Ten minutes, so the phase cannot run out during the checks. Setting it back to 0 below ends
    // the running phase, since the delay is looked up when the row is read.
    delays(R"({"stop_delay_ms":600000})");
    Reply stopped = sim.call("POST", "/api/stop", R"({"name":"box"})");
    ASSERT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.json()["status"], "stopping");
    EXPECT_TRUE(stopped.json().contains("stop_progress"));
    EXPECT_EQ(sim.call("POST", "/api/delete", R"({"name":"box"})").status, 409) << "still stopping";
    delays(R"({"stop_delay_ms":0})");
    ASSERT_TRUE(sim.wait_status("box", "stopped"));

    Reply updated = sim.call("POST", "/api/instance/update", R"({"name":"box","mount_dev":true})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(sim.row("box")["mount_dev"], true);

    delays(R"({"start_delay_ms":600000})");
    // Unlike a create, a start answers at once. If it waited out this delay, curl would give up
    // after 30 seconds and the status would be 0.
    ASSERT_EQ(sim.call("POST", "/api/start", R"({"name":"notes"})").status, 200);
    EXPECT_EQ(sim.row("notes")["status"], "starting");
    delays(R"({"start_delay_ms":0})");
    ASSERT_TRUE(sim.wait_status("notes", "running"));
    EXPECT_GT(sim.row("notes")["pid"].get<int>(), 0);

    // Stopped by hand to see the exit status; the destructor then finds nothing left to stop.
    EXPECT_EQ(sim.stop(), 0) << "SIGTERM ends the simulator cleanly";
    EXPECT_FALSE(fs::exists(sim.socket())) << "and removes its socket";
  }
  {
    // A restart reads the state file, not the seed.
    SimProcess sim({"--seed", seed.string(), "--start-delay-ms", "0"}, dir);
    ASSERT_TRUE(sim.running());
    // The seed has no `box` and shows `notes` as stopped, so these values prove that the changes
    // made over the socket were saved.
    EXPECT_EQ(sim.row("box")["status"], "stopped");
    EXPECT_EQ(sim.row("box")["mount_dev"], true);
    EXPECT_EQ(sim.row("notes")["status"], "running");
  }
  fs::remove_all(dir);
}

TEST(SimHttp, CapabilitiesAndFaultFlags) {
  {
    SimProcess sim({});
    ASSERT_TRUE(sim.running());
    Json caps = sim.call("GET", "/api/capabilities").json();
    EXPECT_EQ(caps["stream_protocols"], Json::array({"yamux-v1"}));
    EXPECT_EQ(caps["stream_protocol_version"], "yamux-v1");
    EXPECT_EQ(caps["bind_mount_owner"], true);
    Json parents = sim.call("GET", "/api/network/parents").json();
    EXPECT_FALSE(parents["items"].empty());
  }
  {
    // Without the fault, a start for the unknown `x` would be a 404. The 503 shows that a fault is
    // applied before the name is looked up.
    SimProcess sim({"--no-capabilities", "--fault", "POST /api/start=503:core is busy", "--fault", "/api/list=500"});
    ASSERT_TRUE(sim.running());
    EXPECT_EQ(sim.call("GET", "/api/capabilities").status, 404);
    Reply r = sim.call("POST", "/api/start", R"({"name":"x"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "core is busy\n");
    r = sim.call("GET", "/api/list");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "") << "a fault without text answers an empty body";
  }
  {
    SimProcess sim({"--no-yamux", "--no-bind-mount-owner"});
    ASSERT_TRUE(sim.running());
    Json caps = sim.call("GET", "/api/capabilities").json();
    // Turning yamux off empties both the protocol list and the version, so the two stay in step.
    EXPECT_EQ(caps["stream_protocols"], Json::array());
    EXPECT_EQ(caps["stream_protocol_version"], "");
    EXPECT_EQ(caps["bind_mount_owner"], false);
  }
  {
    // Bad flags and seeds refuse to start.
    char tmpl[] = "/tmp/sim-http-test.XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    auto seed = write_seed(dir, R"({"instances": [{"name": "a"}, {"name": "a"}]})");
    // `run_capture` waits for the process to end, so a simulator that accepted the bad input and
    // kept serving would hold the test here. Code 2 also tells a refusal from death by a signal,
    // which would be 128 or more.
    EXPECT_EQ(run_capture({g_sim_path, "--socket", (dir / "s.sock").string(), "--seed", seed.string()}).exit_code, 2);
    EXPECT_EQ(run_capture({g_sim_path, "--fault", "/api/start"}).exit_code, 2);
    EXPECT_EQ(run_capture({g_sim_path, "--bogus"}).exit_code, 2);
    fs::remove_all(dir);
  }
}

// The simulator runs the support library's HTTP server: a header field too
// large for it is refused and the process goes on.
TEST(SimHttp, OversizedHeaderFieldIsRefused) {
  SimProcess sim({});
  ASSERT_TRUE(sim.running());
  EXPECT_EQ(sim.call("GET", "/sim/ping", {}, {"-H", "X-Big: " + std::string(70000, 'b')}).status, 431);
  // A second request on a new connection shows that the refusal ended just one exchange; the clean
  // exit below confirms it.
  EXPECT_EQ(sim.call("GET", "/sim/ping").status, 200);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimHttp, ControlEndpointFaultsDelaysAndRequestLog) {
  // Both delays are 0, so a create or stop has taken full effect by the time it is answered.
  SimProcess sim({"--start-delay-ms", "0", "--stop-delay-ms", "0"});
  ASSERT_TRUE(sim.running());

  // A refusal for one answer only.
  ASSERT_EQ(sim.call("POST", "/sim/fault", R"({"route":"/api/create","status":500,"text":"disk full","count":1})").status,
            200);
  Reply r = sim.call("POST", "/api/create", R"({"name":"box"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "disk full\n");
  // A 200 here, not a 409, also shows that the refused create above did not make the instance.
  EXPECT_EQ(sim.call("POST", "/api/create", R"({"name":"box"})").status, 200);

  // Capabilities switched off and on at run time.
  sim.call("POST", "/sim/capabilities", R"({"status":404})");
  EXPECT_EQ(sim.call("GET", "/api/capabilities").status, 404);
  sim.call("POST", "/sim/capabilities", R"({"status":200,"stream_protocols":["other"],"stream_protocol_version":""})");
  EXPECT_EQ(sim.call("GET", "/api/capabilities").json()["stream_protocols"], Json::array({"other"}));

  // A delayed route does not hold up other requests: the list answers while
  // the delayed start is still waiting.
  ASSERT_EQ(sim.call("POST", "/sim/fault", R"({"route":"/api/stop","delay_ms":3000})").status, 200);
  // Written by the second thread and read here only after `join`, so it needs no lock.
  Reply delayed;
  std::thread slow([&] { delayed = sim.call("POST", "/api/stop", R"({"name":"box"})"); });
  // Gives the slow request time to reach the simulator. The list is then read about 200 ms into a
  // 3000 ms delay, with the stop not yet carried out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.row("box")["status"], "running") << "the delay comes before the stop is carried out";
  slow.join();
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(sim.row("box")["status"], "stopped");
  sim.call("POST", "/sim/fault/clear");
  EXPECT_EQ(sim.call("GET", "/sim/state").json()["faults"], Json::array());

  // Rows put in by a test: a foreign instance appears in the list.
  ASSERT_EQ(sim.call("POST", "/sim/instance", R"({"name":"web","owner_deploy_id":"other","status":"running"})").status,
            200);
  EXPECT_EQ(sim.row("web")["owner_deploy_id"], "other");

  // The request log shows what a client sent, headers included.
  sim.call("POST", "/sim/requests/clear");
  // The header is sent in capitals but looked up below as `X-Qx-User-Id`, so the log must store
  // names in that one form.
  sim.call("POST", "/api/instance/update", R"({"name":"box","mount_dev":true})", {"-H", "X-QX-USER-ID: 1000"});
  Json log = sim.call("GET", "/sim/requests").json();
  // One entry: the clear before and the log read itself are control requests and leave no trace.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/api/instance/update");
  EXPECT_EQ(log[0]["body"], R"({"name":"box","mount_dev":true})");
  EXPECT_EQ(log[0]["headers"]["X-Qx-User-Id"], "1000");

  // Bad control requests get a 400: a fault without a route, then a negative delay.
  EXPECT_EQ(sim.call("POST", "/sim/fault", R"({"status":500})").status, 400);
  EXPECT_EQ(sim.call("POST", "/sim/timing", R"({"stop_delay_ms":-1})").status, 400);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest has taken its own flags out of `argv` by now, so the first argument left is the
  // simulator's path, wherever the flags stood.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <platform-sim> [gtest flags]\n", argv[0]);
    return 2;
  }
  g_sim_path = argv[1];
  return RUN_ALL_TESTS();
}
