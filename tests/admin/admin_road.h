// The road tests' harness for real quenlix-admin processes (the SSH-forward daemon and the HTTP
// mode) against the platform simulator: spawning with the log kept in a file, HTTP requests to
// the HTTP process, its control socket or the core, waiting on a condition. Runs inside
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

namespace adminroad {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string gAdminBin;
// Each road test runs in a network namespace of its own: one fixed port serves them all.
inline const char* const kAdminListen = "127.0.0.1:18941";
inline const std::string kStateDir = "/qorapp/var/quenlix/instances";
inline const std::string kRuntimeFile = "/qorapp/run/quenlix/ssh-forward-runtime.json";
inline const std::string kDefaultControl = "/qorapp/run/quenlix/ssh-forward-control.sock";

using insideservice::run;

struct Reply {
  int status = 0;
  std::string body;
  qx::Json json() const { return qx::parse_json_first(body); }
};

// One HTTP request; unixPath empty: to the HTTP process.
inline Reply request(const std::string& unixPath, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  return run([&]() -> qx::awaitable<Reply> {
    qx::http::Client::Options opts;
    std::string url = std::string("http://") + kAdminListen + path;
    if (!unixPath.empty()) {
      opts.dialer = qx::http::fixed_dialer(qx::parse_address("unix:" + unixPath));
      url = "http://control" + path;
    }
    qx::http::Client client(opts);
    qx::http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto ctx = qx::Context().with_timeout(60s);
    auto r = co_await client.request(qx::whole(ctx), std::move(req));
    Reply out;
    out.status = r->status;
    out.body = co_await r->read_all(SIZE_MAX);
    co_return out;
  }());
}
inline Reply core(const std::string& method, const std::string& path, const std::string& body = "") {
  return request("/qorapp/run/sys/quenlix-core.sock", method, path, body);
}

inline std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond until it holds (bounded only so that a broken build ends; no timing is asserted).
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

using insideservice::startInsideService;

inline int countDir(const std::string& path) {
  int n = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A quenlix-admin process with stderr kept in a file.
class Process {
 public:
  Process(std::vector<std::string> env, mode_t umaskValue = 022) {
    // A name of its own from mkstemp: road tests run in PID namespaces of their own, where
    // concurrent tests share process ids but not /tmp.
    std::string tmpl = (fs::temp_directory_path() / "qx-admin-road-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp for the process log");
    ::close(fd);
    log_ = tmpl;
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("MORVITH_APP_DEPLOY_ID=app.me");
    env.push_back("QUENLIX_HUX_DISABLE_RESTORE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {gAdminBin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    mode_t old = ::umask(umaskValue);
    int rc = ::posix_spawn(&pid_, gAdminBin.c_str(), &fa, nullptr, argv.data(), envp.data());
    ::umask(old);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn quenlix-admin");
  }
  ~Process() {
    kill(SIGKILL);
    std::error_code ec;
    fs::remove(log_, ec);
  }
  pid_t pid() const { return pid_; }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) wait();
  }
  int wait() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  std::string log() const { return readFile(log_.string()); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  fs::path log_;
};

inline std::unique_ptr<Process> startDaemon(std::vector<std::string> env = {}, mode_t umaskValue = 022) {
  env.push_back("QUENLIX_HUX_MODE=ssh-forward-daemon");
  return std::make_unique<Process>(std::move(env), umaskValue);
}

// The HTTP process on kAdminListen, once it answers; extraEnv: more settings.
inline std::unique_ptr<Process> startHTTP(std::vector<std::string> extraEnv = {}) {
  extraEnv.push_back("QUENLIX_HUX_LISTEN=" + std::string(kAdminListen));
  auto p = std::make_unique<Process>(std::move(extraEnv));
  bool up = eventually([] {
    try {
      return request("", "GET", "/api/list").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!up) throw std::runtime_error("quenlix-admin did not come up: " + p->log());
  return p;
}

inline void writeState(const std::string& name, const std::string& json) {
  fs::create_directories(kStateDir);
  std::ofstream(kStateDir + "/" + name + ".json") << json;
}

// main() of a road test program: its one argument is the quenlix-admin executable.
inline int runRoadTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QUENLIX_ADMIN_BIN\n", argv[0]);
    return 2;
  }
  gAdminBin = argv[1];
  return RUN_ALL_TESTS();
}

}  // namespace adminroad
