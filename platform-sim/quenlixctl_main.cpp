// Simulated instance control tool ("/qorinit/quenlixctl" inside the private
// platform root):
//   ps                           JSON list of the simulator's instances
//   system admin-info --json     the administration service's deploy id, domain and base URL
//   exec [-i] <selector> <argv>  runs argv in the instance (its sandbox, or its booted machine
//                                when the simulator's instances are of the systemd kind: the
//                                simulator says which, and boots the machine); without -i
//                                standard input is empty; output and exit status are the program's
// Settings (environment): QX_PLATFORM_STATE (the simulator's state file),
// QX_PLATFORM_SOCKET (the simulator's socket, default /qorapp/run/sys/quenlix-core.sock),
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

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "sim_core.hpp"
#include "sim_machines.hpp"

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

// Asks the simulator where the instance's commands run (booting its machine when it has
// one): the command line that runs argv there, or an empty one for the instance's sandbox.
// Throws std::runtime_error with the simulator's reason.
std::vector<std::string> machine_command(const std::string& selector, const std::vector<std::string>& argv) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket sock(io);
  const std::string socket_path = env_or("QX_PLATFORM_SOCKET", "/qorapp/run/sys/quenlix-core.sock");
  boost::system::error_code ec;
  sock.connect(boost::asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) throw std::runtime_error("the simulator does not answer on " + socket_path + ": " + ec.message());
  http::request<http::string_body> req{http::verb::post, "/sim/exec-place", 11};
  req.set(http::field::host, "platform-sim");
  req.set(http::field::content_type, "application/json");
  req.body() = nlohmann::json{{"instance", selector}}.dump();
  req.prepare_payload();
  http::write(sock, req, ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(sock, buf, res, ec);
  if (ec) throw std::runtime_error("asking the simulator where " + selector + " runs: " + ec.message());
  std::string reason = res.body();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (res.result_int() != 200) throw std::runtime_error("cannot enter the instance: " + reason);
  auto place = nlohmann::json::parse(res.body(), nullptr, false);
  if (!place.is_object() || !place.contains("kind")) throw std::runtime_error("the simulator's answer: " + reason);
  if (place["kind"] != "machine") return {};
  auto leader = place.value("leader", 0L);
  if (leader <= 0) throw std::runtime_error("the simulator's answer: " + reason);
  return sim::machines::command(static_cast<pid_t>(leader), argv);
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
  // Where the simulator's own exec streams run it too, so both see one instance.
  std::vector<std::string> cmd = machine_command(selector, argv);
  if (cmd.empty()) {
    sim::sandbox::Spec spec{sim::sandbox::default_base_dir(), text_of(row, "name"), text_of(row, "username")};
    std::string sandbox = sim::sandbox::prepare(spec);
    cmd = sim::sandbox::command(sandbox, argv);
  }

  if (!interactive) {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) return fail(std::string("stdin: ") + std::strerror(errno));
    ::close(devnull);
  }
  // The command replaces this process: standard input, output and error pass
  // through untouched and the program's exit status becomes ours.
  std::vector<char*> cargv;
  for (auto& a : cmd) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execvp(cargv[0], cargv.data());
  return fail(std::string("cannot enter the instance: ") + std::strerror(errno), 127);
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
