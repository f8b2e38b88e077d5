// A real quenlix-admin against the platform simulator, driven over HTTP: the helpers of the
// managed-SSH road tests. Runs inside scripts/with-platform-root.sh (private /qorapp).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <qx/http_client.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

extern char** environ;

namespace sshroad {

inline std::string gAdminBin;
inline const std::string kStateDir = "/qorapp/var/quenlix/instances";
inline const std::string kRootfs = "/qorapp/var/quenlix/rootfs";
inline const std::string kRuntimeFile = "/qorapp/run/quenlix/ssh-service-runtime.json";

struct Reply {
  int status = 0;
  std::string body;
  qx::Json json() const { return qx::parse_json_first(body); }
};

inline std::string& listenAddr() {
  static std::string addr = "127.0.0.1:18961";
  return addr;
}

inline Reply send(bool toCore, const std::string& method, const std::string& path, const std::string& body = "") {
  return qx::block_on_value(qx::Runtime::global().executor(), [&]() -> qx::awaitable<Reply> {
    qx::http::Client::Options opts;
    std::string url;
    if (toCore) {
      opts.dialer = qx::http::fixed_dialer(qx::parse_address("unix:/qorapp/run/sys/quenlix-core.sock"));
      url = "http://core" + path;
    } else {
      url = "http://" + listenAddr() + path;
    }
    qx::http::Client client(opts);
    qx::http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers.set("X-Qx-User-Id", "1000");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    // Creates and starts wait for the machine's set-up units.
    auto ctx = qx::Context().with_timeout(std::chrono::seconds(900));
    auto r = co_await client.request(qx::whole(ctx), std::move(req));
    Reply out;
    out.status = r->status;
    out.body = co_await r->read_all(SIZE_MAX);
    co_return out;
  }());
}

inline Reply api(const std::string& method, const std::string& path, const std::string& body = "") {
  return send(false, method, path, body);
}
inline Reply core(const std::string& method, const std::string& path, const std::string& body = "") {
  return send(true, method, path, body);
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Polls cond (every 100 ms) until it holds or many tries have passed; the outcome is cond's.
inline bool eventually(const std::function<bool()>& cond, int tries = 3000) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// The quenlix-admin process under test; its log goes to a file.
class Admin {
 public:
  explicit Admin(std::vector<std::string> extraEnv = {}) : extra_(std::move(extraEnv)) {}
  void start(const std::string& logPath) {
    log_ = logPath;
    std::vector<std::string> env = {"QUENLIX_HUX_LISTEN=" + listenAddr(), "MORVITH_APP_DEPLOY_ID=app.me",
                                    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
    env.insert(env.end(), extra_.begin(), extra_.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {gAdminBin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&pid_, gAdminBin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    bool up = eventually([] {
      try {
        return api("GET", "/api/capabilities").status > 0;
      } catch (const std::exception&) {
        return false;
      }
    }, 600);
    ASSERT_TRUE(up) << "quenlix-admin did not come up:\n" << readFile(log_);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string log() const { return readFile(log_); }
  ~Admin() { stop(); }

 private:
  std::vector<std::string> extra_;
  std::string log_;
  pid_t pid_ = -1;
};

inline std::string coreStatus(const std::string& name) {
  auto rows = core("GET", "/api/list").json();
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("status", "");
  }
  return "";
}

inline qx::Json rowOf(const qx::Json& list, const std::string& name) {
  for (const auto& r : list) {
    if (r.value("name", "") == name) return r;
  }
  return nullptr;
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a command; its combined output and exit status.
inline std::pair<std::string, int> runCommand(const std::string& shellCommand) {
  std::string out;
  FILE* p = ::popen((shellCommand + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

}  // namespace sshroad
