// The one harness of the admin road tests, which drive real quenlix-admin processes (and at times
// a simulator of their own) over HTTP: spawning a process with its output kept in a file, HTTP
// requests to the admin, the core simulator or any unix socket, waiting on a condition with the
// time-out the test chooses, and main(). Only the support library: the road tests of every
// admin area include it.
#pragma once

#include <gtest/gtest.h>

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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "../admin-instances/test_util.h"

namespace roadharness {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// The quenlix-admin executable under test (main's argument).
inline std::string gAdminBin;
inline const std::string kCoreSocket = "/qorapp/run/sys/quenlix-core.sock";

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls cond every `every` until it holds, at most timeout/every times (bounded only so that a
// broken build ends; no timing is asserted); the outcome is cond's.
inline bool eventually(const std::function<bool()>& cond, Duration timeout = 300s, Duration every = 100ms) {
  for (long i = 0, tries = timeout / every; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// Like eventually, with a probe that throws while nothing answers yet.
inline bool eventuallyAnswers(const std::function<bool()>& probe, Duration timeout, Duration every) {
  return eventually(
      [&] {
        try {
          return probe();
        } catch (const std::exception&) {
          return false;
        }
      },
      timeout, every);
}

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  qx::Json json() const { return qx::parse_json_first(body); }
};

// Where requests go: a TCP "host:port", or "unix:PATH" (then `host` names it in the URL).
// Called like a function: peer("POST", "/api/x", body). Throws when the connection fails.
struct Peer {
  std::string address;
  std::string host = "core";
  Duration timeout = 120s;
  bool asUser = true;  // sends the platform's user header "X-Qx-User-Id: 1000"

  Reply operator()(const std::string& method, const std::string& path, const std::string& body = "") const {
    return qx::block_on_value(qx::Runtime::global().executor(), [&]() -> qx::awaitable<Reply> {
      qx::http::Client::Options opts;
      std::string url = "http://" + address + path;
      if (address.starts_with("unix:")) {
        opts.dialer = qx::http::fixed_dialer(qx::parse_address(address));
        url = "http://" + host + path;
      }
      qx::http::Client client(opts);
      qx::http::ClientRequest req;
      req.method = method;
      req.url = url;
      req.body = body;
      if (asUser) req.headers.set("X-Qx-User-Id", "1000");
      if (!body.empty()) req.headers.set("Content-Type", "application/json");
      auto ctx = qx::Context().with_timeout(timeout);
      auto r = co_await client.request(qx::whole(ctx), std::move(req));
      Reply out;
      out.status = r->status;
      out.contentType = r->headers.get("Content-Type");
      out.body = co_await r->read_all(SIZE_MAX);
      co_return out;
    }());
  }
};

// One streamed answer (POST /api/create-stream and the like), read as the output arrives.
class StreamReply {
 public:
  // cutIsEnd: a connection that breaks (the peer was killed) ends the stream instead of throwing.
  StreamReply(const Peer& to, const std::string& method, const std::string& path, const std::string& body,
              bool cutIsEnd = false)
      : cutIsEnd_(cutIsEnd) {
    qx::http::Client::Options opts;
    std::string url = "http://" + to.address + path;
    if (to.address.starts_with("unix:")) {
      opts.dialer = qx::http::fixed_dialer(qx::parse_address(to.address));
      url = "http://" + to.host + path;
    }
    client_ = std::make_shared<qx::http::Client>(opts);
    resp_ = qx::block_on_value(qx::Runtime::global().executor(), [&]() -> qx::awaitable<qx::http::ClientResponsePtr> {
      qx::http::ClientRequest req;
      req.method = method;
      req.url = url;
      req.body = body;
      if (to.asUser) req.headers.set("X-Qx-User-Id", "1000");
      req.headers.set("Content-Type", "application/json");
      co_return co_await client_->request(qx::whole(qx::Context().with_timeout(to.timeout)), std::move(req));
    }());
    status = resp_->status;
    contentType = resp_->headers.get("Content-Type");
  }
  StreamReply(const StreamReply&) = delete;
  StreamReply& operator=(const StreamReply&) = delete;
  ~StreamReply() {
    if (resp_) resp_->close();
  }
  // Reads until text appears (true) or the stream ends (false).
  bool readUntil(const std::string& text) {
    while (got.find(text) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }
  std::string readToEnd() {
    while (readSome()) {
    }
    return got;
  }

  int status = 0;
  std::string contentType;
  std::string got;

 private:
  bool readSome() {
    if (ended_) return false;
    std::size_t n = 0;
    try {
      n = qx::block_on_value(qx::Runtime::global().executor(), [&]() -> qx::awaitable<std::size_t> {
        co_return co_await resp_->read_some(buf_, sizeof buf_);
      }());
    } catch (const std::exception&) {
      if (!cutIsEnd_) throw;
      n = 0;
    }
    if (n == 0) {
      ended_ = true;
      return false;
    }
    got.append(buf_, n);
    return true;
  }
  bool cutIsEnd_;
  std::shared_ptr<qx::http::Client> client_;
  qx::http::ClientResponsePtr resp_;
  char buf_[4096];
  bool ended_ = false;
};

// The admin's HTTP listener and the core simulator's socket.
inline Peer adminAt(std::string listen, Duration timeout, bool asUser = true) {
  return Peer{std::move(listen), "core", timeout, asUser};
}
inline Peer coreAt(const std::string& socket, Duration timeout, bool asUser = true) {
  return Peer{"unix:" + socket, "core", timeout, asUser};
}

// What to spawn and where its output goes.
struct Spawn {
  std::vector<std::string> argv;  // argv[0] is the executable
  std::vector<std::string> env;
  // stderr (and stdout with bothToLog) goes to this file, appended to; "" leaves both inherited.
  std::string log;
  bool bothToLog = true;
  bool truncateLog = false;
  bool removeLog = false;  // the log goes with the Process
  std::optional<mode_t> umask;
};

// A fresh file for a process log; the caller removes it (Spawn::removeLog).
inline std::string tempLog(const std::string& prefix) {
  // A name of its own from mkstemp: road tests run in PID namespaces of their own, where
  // concurrent tests share process ids but not /tmp.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp for the process log");
  ::close(fd);
  return tmpl;
}

// One child process; killed with SIGKILL (and reaped) at destruction.
class Process {
 public:
  Process() = default;
  explicit Process(Spawn s) { spawn(std::move(s)); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    kill();
    if (removeLog_ && !log_.empty()) {
      std::error_code ec;
      std::filesystem::remove(log_, ec);
    }
  }

  // Throws when the spawn fails.
  void spawn(Spawn s) {
    log_ = s.log;
    removeLog_ = s.removeLog;
    std::vector<char*> args, envp;
    for (auto& a : s.argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : s.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log_.empty()) {
      if (auto dir = std::filesystem::path(log_).parent_path(); !dir.empty()) std::filesystem::create_directories(dir);
      posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | (s.truncateLog ? O_TRUNC : O_APPEND),
                                       0644);
      if (s.bothToLog) posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    mode_t old = s.umask ? ::umask(*s.umask) : 0;
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    if (s.umask) ::umask(old);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn " + s.argv[0]);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends sig; SIGKILL also reaps the process.
  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) wait();
  }
  // The wait status once it ended.
  int wait() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  // Like wait, for a process meant to end by itself: one that does not end within the time-out
  // is killed and reported as a failure.
  int waitEnd(Duration timeout, Duration every) {
    if (pid_ <= 0) return status_;
    bool gone = eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout, every);
    if (!gone) {
      ADD_FAILURE() << "quenlix-admin did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
    return status_;
  }
  std::string log() const { return log_.empty() ? "" : readFile(log_); }
  const std::string& logPath() const { return log_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string log_;
  bool removeLog_ = false;
};

// A quenlix-admin with these settings, once `up` holds (polled as eventuallyAnswers); a gtest
// failure (with the log) when it never does. Check HasFatalFailure() after it.
inline void startAdmin(Process& p, Spawn s, const std::function<bool()>& up, Duration timeout, Duration every) {
  if (s.argv.empty()) s.argv = {gAdminBin};
  p.spawn(std::move(s));
  ASSERT_TRUE(eventuallyAnswers(up, timeout, every)) << "quenlix-admin did not come up:\n" << p.log();
}

struct MainOptions {
  bool privateNetwork = false;  // a fixed listen port is then private to this run
  bool binaryRequired = true;
};

// main() of a road test program: its one argument is the quenlix-admin executable.
inline int runRoadTests(int argc, char** argv, MainOptions o = {}) {
  if (o.privateNetwork) {
    if (std::string err = qxtest::usePrivateNetwork(); !err.empty()) {
      std::fprintf(stderr, "no private network: %s\n", err.c_str());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2 && o.binaryRequired) {
    std::fprintf(stderr, "usage: %s QUENLIX_ADMIN_BINARY\n", argv[0]);
    return 2;
  }
  if (argc > 1) gAdminBin = argv[1];
  return RUN_ALL_TESTS();
}

}  // namespace roadharness
