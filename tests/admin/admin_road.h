// The road tests of the SSH-forward daemon and the HTTP mode, on road_harness.h: their
// processes, requests to the HTTP process, its control socket or the core, and services started
// inside an instance. Runs inside
// scripts/run-in-netns.sh and scripts/with-platform-root.sh (private network namespace and
// /qorapp).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "core/core_streams.h"
#include "inside_service.h"
#include "road_harness.h"

namespace adminroad {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using roadharness::gAdminBin;
using roadharness::readFile;
using roadharness::Reply;
// Each road test runs in a network namespace of its own: one fixed port serves them all.
inline const char* const kAdminListen = "127.0.0.1:18941";
inline const std::string kStateDir = "/qorapp/var/quenlix/instances";
inline const std::string kRuntimeFile = "/qorapp/run/quenlix/ssh-forward-runtime.json";
inline const std::string kDefaultControl = "/qorapp/run/quenlix/ssh-forward-control.sock";

using insideservice::run;

// One HTTP request; unixPath empty: to the HTTP process.
inline Reply request(const std::string& unixPath, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  roadharness::Peer to{unixPath.empty() ? std::string(kAdminListen) : "unix:" + unixPath, "control", 60s, false};
  return to(method, path, body);
}
inline Reply core(const std::string& method, const std::string& path, const std::string& body = "") {
  return request(roadharness::kCoreSocket, method, path, body);
}

// Polls cond until it holds (bounded only so that a broken build ends; no timing is asserted).
inline bool eventually(const std::function<bool()>& cond) { return roadharness::eventually(cond, 120s, 20ms); }

using insideservice::startInsideService;

// A python service script (its arguments after it) run inside the instance, for startInsideService.
inline qx::admin::execSessionCreateRequest pythonService(const std::string& instance, const std::string& script,
                                                         const std::vector<std::string>& args = {}) {
  qx::admin::execSessionCreateRequest req;
  req.Name = instance;
  req.Command = "/usr/bin/python3";
  req.Args = {"-u", "-c", script};
  req.Args.insert(req.Args.end(), args.begin(), args.end());
  return req;
}

// The end of a python service script for startInsideService: each client of its listening
// socket s is served (serve(c)) on a thread of its own until the script's input ends.
inline constexpr const char* kServeEachClient = R"(
def accept():
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
os._exit(0)
)";

inline int countDir(const std::string& path) {
  int n = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A quenlix-admin process with stderr kept in a file of its own.
class Process : public roadharness::Process {
 public:
  Process(std::vector<std::string> env, mode_t umaskValue = 022) {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("MORVITH_APP_DEPLOY_ID=app.me");
    env.push_back("QUENLIX_HUX_DISABLE_RESTORE=1");
    spawn({.argv = {gAdminBin},
           .env = std::move(env),
           .log = roadharness::tempLog("qx-admin-road"),
           .bothToLog = false,
           .truncateLog = true,
           .removeLog = true,
           .umask = umaskValue});
  }
};

inline std::unique_ptr<Process> startDaemon(std::vector<std::string> env = {}, mode_t umaskValue = 022) {
  env.push_back("QUENLIX_HUX_MODE=ssh-forward-daemon");
  return std::make_unique<Process>(std::move(env), umaskValue);
}

// The HTTP process on kAdminListen, once it answers; extraEnv: more settings.
inline std::unique_ptr<Process> startHTTP(std::vector<std::string> extraEnv = {}) {
  extraEnv.push_back("QUENLIX_HUX_LISTEN=" + std::string(kAdminListen));
  auto p = std::make_unique<Process>(std::move(extraEnv));
  bool up = roadharness::eventuallyAnswers([] { return request("", "GET", "/api/list").status == 200; }, 120s, 20ms);
  if (!up) throw std::runtime_error("quenlix-admin did not come up: " + p->log());
  return p;
}

inline void writeState(const std::string& name, const std::string& json) {
  fs::create_directories(kStateDir);
  std::ofstream(kStateDir + "/" + name + ".json") << json;
}

// main() of a road test program: its one argument is the quenlix-admin executable.
inline int runRoadTests(int argc, char** argv) { return roadharness::runRoadTests(argc, argv); }

}  // namespace adminroad
