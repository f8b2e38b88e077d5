// Helpers for the agent tests: bounded waiting, child processes on pipes and
// a frame collector.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_frame.hpp"
#include "agent_io.hpp"

namespace agenttest {

// Shells started by the tests read their start-up files from an empty home,
// not from the invoking user's, whose start-up work (and its locks) would
// make the tests depend on the machine. Made on first use; removed when the
// test program ends, whatever the tests' outcome.
class QuietHome : public ::testing::Environment {
 public:
  static QuietHome& instance() {
    static QuietHome* const home = [] {
      auto* h = new QuietHome;
      ::testing::AddGlobalTestEnvironment(h);  // owned by the test framework
      return h;
    }();
    return *home;
  }
  const std::string& dir() {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) {
      char tmpl[] = "/tmp/qxagent-home-XXXXXX";
      if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    return dir_;
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  std::mutex mu_;
  std::string dir_;
};

inline void useQuietHome() {
  const std::string& dir = QuietHome::instance().dir();
  setenv("HOME", dir.empty() ? "/tmp" : dir.c_str(), 1);
}

// A temporary directory removed with everything in it when it goes out of
// scope, also when a test fails half-way.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls a condition with a generous bound; never a timed assertion.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
  int exitStatus = -1;
  bool reaped = false;

  // Waits for the end (bounded) and returns the exit status, -1 when killed.
  int wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (reaped) return exitStatus;
    bool done = waitFor(
        [&] {
          int st = 0;
          pid_t r = waitpid(pid, &st, WNOHANG);
          if (r == pid) {
            reaped = true;
            exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return true;
          }
          return false;
        },
        bound);
    return done ? exitStatus : -2;
  }
  void kill(int sig = SIGKILL) {
    if (!reaped && pid > 0) ::kill(pid, sig);
  }
  void closeIn() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  ~Child() {
    closeIn();
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// Runs argv with piped standard input and output; standard error goes to
// errPath (appended) or is inherited when empty.
inline std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::string& errPath = "",
                                    bool pipeIn = true, bool pipeOut = true) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipeIn && pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipeOut && pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(pipeIn ? inPipe[0] : devnull, 0);
    dup2(pipeOut ? outPipe[1] : devnull, 1);
    if (!errPath.empty()) {
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (e >= 0) dup2(e, 2);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  auto c = std::make_unique<Child>();
  c->pid = pid;
  if (pipeIn) {
    ::close(inPipe[0]);
    c->in = inPipe[1];
  }
  if (pipeOut) {
    ::close(outPipe[1]);
    c->out = outPipe[0];
  }
  return c;
}

// Runs a command to its end and returns its standard output.
inline std::string runCapture(const std::vector<std::string>& argv, int* status = nullptr,
                              const std::string& errPath = "") {
  auto c = spawn(argv, errPath, false, true);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(c->out, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  int st = c->wait();
  if (status) *status = st;
  return out;
}

struct Frame {
  char type;
  std::string payload;
};

// Reads frames from a descriptor on its own thread.
class FrameCollector {
 public:
  explicit FrameCollector(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FrameCollector() {
    if (thread_.joinable()) thread_.join();
  }
  FrameCollector(const FrameCollector&) = delete;
  FrameCollector& operator=(const FrameCollector&) = delete;

  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
  }
  std::string endError() {
    std::lock_guard<std::mutex> lk(mu_);
    return endErr_;
  }
  // Output bytes ("B" frames) after the history replay.
  std::string live() { return collect(true); }
  // Output bytes of the history replay.
  std::string history() { return collect(false); }
  std::string allOutput() { return history() + live(); }
  std::vector<nlohmann::json> controls() {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
      if (f.type == 'T') out.push_back(nlohmann::json::parse(f.payload));
    }
    return out;
  }
  bool replayComplete() {
    for (const auto& c : controls()) {
      if (c.value("type", "") == "history-replay-complete") return true;
    }
    return false;
  }
  bool hasControl(const std::string& type) {
    for (const auto& c : controls()) {
      if (c.value("type", "") == type) return true;
    }
    return false;
  }

 private:
  std::string collect(bool afterReplay) {
    std::string out;
    bool replayDone = false;
    for (const auto& f : frames()) {
      if (f.type == 'T') {
        if (nlohmann::json::parse(f.payload).value("type", "") == "history-replay-complete") replayDone = true;
        continue;
      }
      if (f.type == 'B' && replayDone == afterReplay) out += f.payload;
    }
    return out;
  }
  void run() {
    vaxo::agent::FdReader r(fd_);
    vaxo::agent::BufferedReader br(r, 65536);
    for (;;) {
      Frame f;
      std::string err = vaxo::agent::readAgentFrame(br, f.type, f.payload);
      std::lock_guard<std::mutex> lk(mu_);
      if (!err.empty()) {
        ended_ = true;
        endErr_ = err;
        return;
      }
      frames_.push_back(std::move(f));
    }
  }
  int fd_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  bool ended_ = false;
  std::string endErr_;
  std::thread thread_;
};

inline bool sendFrame(int fd, char type, const std::string& payload) {
  vaxo::agent::FdWriter w(fd);
  return vaxo::agent::writeAgentFrame(w, type, payload).empty();
}

}  // namespace agenttest
