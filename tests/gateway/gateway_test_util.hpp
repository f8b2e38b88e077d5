// Helpers of the gateway tests: temporary directories, test certificates made
// with openssl, and the simulated system API as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace gwtest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qx-gateway-test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs argv to its end; the exit status (-1 when it did not exit).
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A certificate set of scripts/make-test-certs.sh in dir.
inline void makeCerts(const std::string& dir, const std::string& appKey = "rsa") {
  ASSERT_EQ(run({QX_MAKE_CERTS, dir, "--app-key", appKey}), 0) << "make-test-certs.sh " << dir;
}

// Key files made by the openssl tool.
inline void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run(argv), 0) << "openssl " << args.front();
}

// The simulated system API as a child process; stopped (and reaped) when the
// object goes. Construction returns once the server listens.
class SysApi {
 public:
  SysApi(std::vector<std::string> extra) {
    std::vector<std::string> argv{QX_SYSAPI_BIN, "--seed", QX_SYSAPI_SEED};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    // The ready line, or the end of the output when the server gave up.
    FILE* out = ::fdopen(fds[0], "r");
    char line[512];
    std::string ready;
    if (std::fgets(line, sizeof line, out) != nullptr) ready = line;
    std::fclose(out);
    if (ready.rfind("platform-sysapi: ready", 0) != 0) {
      stop();
      throw std::runtime_error("platform-sysapi did not start");
    }
    if (auto p = ready.find("plain="); p != std::string::npos) {
      plain_ = ready.substr(p + 6);
      while (!plain_.empty() && (plain_.back() == '\n' || plain_.back() == ' ')) plain_.pop_back();
    }
  }
  ~SysApi() { stop(); }
  SysApi(const SysApi&) = delete;
  SysApi& operator=(const SysApi&) = delete;

  const std::string& plainAddress() const { return plain_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string plain_;
};

}  // namespace gwtest
