// Simulated instance control tool ("/qorinit/quenlixctl" inside the private
// platform root):
//   ps                           JSON list of the simulator's instances
//   system admin-info --json     the administration service's deploy id, domain and base URL
//   exec [-i] <selector> <argv>  runs argv in the instance's sandbox; without -i standard
//                                input is empty; output and exit status are the program's
// Settings (environment): QX_PLATFORM_STATE (the simulator's state file),
// QX_SIM_OWNER_DEPLOY_ID (owner of rows that name none), QX_SIM_ADMIN_DEPLOY_ID
// (else MORVITH_APP_DEPLOY_ID), QX_SIM_ADMIN_DOMAIN, QX_SIM_ADMIN_BASE_URL,
// QX_SIM_SANDBOX_DIR.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "sim_core.hpp"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

int fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "quenlixctl: %s\n", msg.c_str());
  return code;
}

int usage() {
  return fail("usage: quenlixctl ps | system admin-info --json | exec [-i] <selector> <argv...>", 2);
}

// The simulator's instances as its state file holds them, statuses advanced to now.
sim::Store load_store() {
  std::string path = env_or("QX_PLATFORM_STATE", "");
  if (path.empty()) throw std::runtime_error("instance list unavailable: QX_PLATFORM_STATE is not set");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("instance list unavailable: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  sim::Store store(sim::Timing{}, sim::system_now_ms, env_or("QX_SIM_OWNER_DEPLOY_ID", ""));
  store.load(sim::Json::parse(ss.str()));
  return store;
}

std::string text_of(const sim::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int cmd_ps() {
  sim::Store store = load_store();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : store.list_rows()) {
    nlohmann::ordered_json r;
    r["name"] = text_of(row, "name");
    r["owner_deploy_id"] = text_of(row, "owner_deploy_id");
    r["status"] = text_of(row, "status");
    std::string user = text_of(row, "username");
    if (!user.empty()) r["username"] = user;
    out.push_back(std::move(r));
  }
  std::cout << out.dump() << "\n";
  return 0;
}

int cmd_admin_info() {
  nlohmann::ordered_json out;
  out["deploy_id"] = env_or("QX_SIM_ADMIN_DEPLOY_ID", env_or("MORVITH_APP_DEPLOY_ID", ""));
  out["domain"] = env_or("QX_SIM_ADMIN_DOMAIN", "localhost");
  out["base_url"] = env_or("QX_SIM_ADMIN_BASE_URL", "http://127.0.0.1:18081");
  std::cout << out.dump() << "\n";
  return 0;
}

int cmd_exec(std::vector<std::string> args) {
  bool interactive = false;
  if (!args.empty() && args[0] == "-i") {
    interactive = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) return usage();
  std::string selector = args[0];
  std::vector<std::string> argv(args.begin() + 1, args.end());

  sim::Store store = load_store();
  int idx = store.find(selector);
  if (idx < 0) return fail("instance not found: " + selector);
  auto rows = store.list_rows();
  const auto& row = rows.at(static_cast<std::size_t>(idx));
  if (text_of(row, "status") != "running") {
    return fail("instance " + text_of(row, "name") + " is not running (" + text_of(row, "status") + ")");
  }
  sim::sandbox::Spec spec{sim::sandbox::default_base_dir(), text_of(row, "name"), text_of(row, "username")};
  std::string dir = sim::sandbox::prepare(spec);
  std::vector<std::string> cmd = sim::sandbox::command(dir, argv);

  if (!interactive) {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) return fail(std::string("stdin: ") + std::strerror(errno));
    ::close(devnull);
  }
  // The sandbox replaces this process: standard input, output and error pass
  // through untouched and the program's exit status becomes ours.
  std::vector<char*> cargv;
  for (auto& a : cmd) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execvp(cargv[0], cargv.data());
  return fail(std::string("cannot run bwrap: ") + std::strerror(errno), 127);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "ps") return cmd_ps();
    if (args.size() == 3 && args[0] == "system" && args[1] == "admin-info" && args[2] == "--json") {
      return cmd_admin_info();
    }
    if (!args.empty() && args[0] == "exec") return cmd_exec({args.begin() + 1, args.end()});
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return usage();
}
