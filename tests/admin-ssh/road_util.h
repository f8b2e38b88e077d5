// A real quenlix-admin against the platform simulator, driven over HTTP: the helpers of the
// managed-SSH road tests. Runs inside scripts/with-platform-root.sh (private /qorapp).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../admin/road_harness.h"

namespace sshroad {

using namespace std::chrono_literals;
using roadharness::eventually;
using roadharness::gAdminBin;
using roadharness::readFile;
using roadharness::Reply;
// Gives tests two ways to look at the admin: HTTP peers that send requests to its port or to the
// core's socket, and direct access to the files under /qorapp. Admin::start passes kListen to the
// process and api sends to the same address, so the two agree through that one constant. A test
// calls api only after start has returned.
inline const std::string kStateDir = "/qorapp/var/quenlix/instances";
inline const std::string kRootfs = "/qorapp/var/quenlix/rootfs";
inline const std::string kRuntimeFile = "/qorapp/run/quenlix/ssh-service-runtime.json";
// Stays above api, whose initializer reads it while globals are being set up.
inline const std::string kListen = "127.0.0.1:18961";

// Creates and starts wait for the machine's set-up units.
inline const roadharness::Peer api = roadharness::adminAt(kListen, 900s);
inline const roadharness::Peer core = roadharness::coreAt(roadharness::kCoreSocket, 900s);

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  // An ofstream does not create missing directories. An existing file is replaced, and the stream
  // closes on return, so a reader started afterwards sees all the data.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The quenlix-admin process under test; its log goes to a file.
class Admin {
 public:
  explicit Admin(std::vector<std::string> extraEnv = {}) : extra_(std::move(extraEnv)) {}
  void start(const std::string& logPath) {
    std::vector<std::string> env = {"QUENLIX_HUX_LISTEN=" + kListen, "MORVITH_APP_DEPLOY_ID=app.me",
                                    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
    env.insert(env.end(), extra_.begin(), extra_.end());
    // Any HTTP status counts as up, even an error reply.
    roadharness::startAdmin(process_, {.env = std::move(env), .log = logPath},
                            [] { return api("GET", "/api/capabilities").status > 0; }, 60s, 100ms);
  }
  void stop() { process_.kill(); }
  std::string log() const { return process_.log(); }

 private:
  std::vector<std::string> extra_;
  roadharness::Process process_;
};

// Gives "" both for an instance the core does not list and for a row without a status.
inline std::string coreStatus(const std::string& name) {
  auto rows = core("GET", "/api/list").json();
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r.value("status", "");
  }
  return "";
}

// A name that is not found gives JSON null, so check for that before reading keys.
inline qx::Json rowOf(const qx::Json& list, const std::string& name) {
  for (const auto& r : list) {
    if (r.value("name", "") == name) return r;
  }
  return nullptr;
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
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
  // Output is read to its end first, so the command cannot block on a full pipe while pclose waits
  // for it.
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

}  // namespace sshroad
