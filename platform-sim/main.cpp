// platform-sim: stands in for the platform's core service (instance runtime) on a
// unix socket, for tests and for running the system on a developer machine.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qx/error.hpp"
#include "qx/http_server.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"
#include "sandbox.hpp"
#include "sim_core.hpp"
#include "sim_build.hpp"
#include "sim_machines.hpp"
#include "sim_streams.hpp"

namespace {

// quenlixctl falls back to the same path when QX_PLATFORM_SOCKET is unset, and the usage text
// below quotes it, so a change here has to be made in all three places.
constexpr const char* kDefaultSocket = "/qorapp/run/sys/quenlix-core.sock";
// Upper bound handed to read_body for each request: 64 shifted left by 20 bits is 67108864 bytes,
// or 64 MiB.
constexpr std::size_t kMaxBody = 64u << 20;

const char* kUsage = R"(usage: platform-sim [options]

Serves the core service's HTTP API on a unix socket.

  --socket PATH             socket path (default /qorapp/run/sys/quenlix-core.sock)
  --state FILE              state file of the instances (kept across restarts; default: memory only)
  --seed FILE               instances to start with when the state file is missing or empty
  --owner-deploy-id ID      owner deploy id given to instances created through /api/create (default "")
  --start-delay-ms N        starting -> running (default 1000)
  --init-delay-ms N         running with init_status "initializing" (default 0)
  --stop-delay-ms N         stopping -> stopped (default 1000)
  --build-line-delay-ms N   between two lines of a build or streamed create (default 100)
  --fault 'ROUTE=STATUS[:TEXT]'   refuse a route ("POST /api/start=409:text"; ROUTE may end in *)
  --delay 'ROUTE=MS'        delay a route's answer
  --no-capabilities         GET /api/capabilities answers 404
  --no-yamux                leave "yamux-v1" out of the stream protocols
  --no-bind-mount-owner     capabilities say bind mounts take no owner
  --instance-kind KIND      "sandbox" (default: bubblewrap sandboxes) or "systemd" (Debian trees
                            booted with systemd-nspawn; needs root and --systemd-rootfs)
  --systemd-rootfs DIR      the cached tree the systemd kind copies (scripts/make-sim-rootfs.sh)
  -h, --help

Test controls on the same socket (outside /api/): GET /sim/ping, GET /sim/state,
POST /sim/fault, POST /sim/fault/clear, POST /sim/capabilities, POST /sim/instance,
POST /sim/timing, GET /sim/requests, POST /sim/requests/clear, POST /sim/release,
POST /sim/exec-place (where an instance's commands run; boots its machine).
A fault of POST /sim/fault with "drop": true does the route's work and then closes the
connection without an answer. On the build routes and POST /api/create-stream a fault's
"fail_at": N fails at instruction (step) N and "no_marker": true ends the stream without
its result marker.
)";

// What the command line settles before anything starts. main passes options to the simulator's
// constructor, while seed and faults are applied afterwards, in that order. An unset seed stays
// distinct from an empty one.
struct Args {
  std::string socket = kDefaultSocket;
  std::string instance_kind = "sandbox";
  std::string systemd_rootfs;
  std::optional<std::string> seed;
  sim::Options options;
  std::vector<sim::Fault> faults;
};

// Being noreturn is what lets callers go on without a branch: parse_ms dereferences its optional
// right after the check, because a bad value has already ended the process with status 2.
[[noreturn]] void usage_error(const std::string& msg) {
  std::cerr << "platform-sim: " << msg << "\n" << kUsage;
  std::exit(2);
}

// Zero is accepted and means no delay; negative numbers and text that does not parse end the
// program with the flag's name in the message.
std::int64_t parse_ms(const std::string& flag, const std::string& v) {
  auto n = qx::parse_int(v);
  if (!n || *n < 0) usage_error(flag + " needs a non-negative number of milliseconds");
  return *n;
}

// Accepts both "--flag value" and "--flag=value". A repeated scalar option keeps its last value,
// while each --fault and --delay adds another entry to faults.
Args parse_args(int argc, char** argv) {
  Args a;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool has_value = false;
    // Splits at the first '=' and no further, since fault values contain one themselves:
    // "--fault=POST /api/start=409:text" gives the flag "--fault" and the value "POST
    // /api/start=409:text".
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // Yields the inline value if there was one, otherwise consumes the next argument by advancing
    // i. A second call for the same flag could therefore swallow the following option, so each
    // branch calls it once.
    auto need = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) usage_error(flag + " needs a value");
      return args[++i];
    };
    try {
      if (flag == "-h" || flag == "--help") {
        std::cout << kUsage;
        std::exit(0);
      } else if (flag == "--socket") {
        a.socket = need();
      } else if (flag == "--state") {
        a.options.state_path = need();
      } else if (flag == "--seed") {
        a.seed = need();
      } else if (flag == "--owner-deploy-id") {
        a.options.owner_deploy_id = need();
      } else if (flag == "--start-delay-ms") {
        a.options.timing.start_delay_ms = parse_ms(flag, need());
      } else if (flag == "--init-delay-ms") {
        a.options.timing.init_delay_ms = parse_ms(flag, need());
      } else if (flag == "--stop-delay-ms") {
        a.options.timing.stop_delay_ms = parse_ms(flag, need());
      } else if (flag == "--build-line-delay-ms") {
        a.options.timing.build_line_delay_ms = parse_ms(flag, need());
      } else if (flag == "--fault") {
        a.faults.push_back(sim::Fault::parse_refusal(need()));
      } else if (flag == "--delay") {
        a.faults.push_back(sim::Fault::parse_delay(need()));
      } else if (flag == "--no-capabilities") {
        a.options.capabilities.status = 404;
      } else if (flag == "--no-yamux") {
        // The protocol's name and the version string are dropped together, so the capabilities do
        // not carry a version for a protocol they no longer list.
        std::erase(a.options.capabilities.stream_protocols, "yamux-v1");
        a.options.capabilities.stream_protocol_version.clear();
      } else if (flag == "--instance-kind") {
        a.instance_kind = need();
        if (a.instance_kind != "sandbox" && a.instance_kind != "systemd")
          usage_error("--instance-kind is \"sandbox\" or \"systemd\"");
      } else if (flag == "--systemd-rootfs") {
        a.systemd_rootfs = need();
      } else if (flag == "--no-bind-mount-owner") {
        a.options.capabilities.bind_mount_owner = false;
      } else {
        // Reports args[i] rather than flag, so the message shows the argument as typed, including
        // any "=value" part that was split off.
        usage_error("unknown option: " + args[i]);
      }
    } catch (const std::invalid_argument& e) {
      // An invalid_argument raised while a flag's value is handled becomes an ordinary usage
      // failure that names the flag, instead of escaping from main.
      usage_error(flag + ": " + e.what());
    }
  }
  // Reached with "--socket=" or an explicit empty argument; need() accepts an empty string as a
  // value.
  if (a.socket.empty()) usage_error("--socket needs a path");
  return a;
}

// Makes room for the socket: creates its directory and removes a stale socket
// file (never anything that is not a socket).
void prepare_socket_path(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  // A bare file name such as "core.sock" has no parent part, and there is then no directory to
  // create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // socket. A leftover socket has to go because binding a unix socket to an existing path fails.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
}

// The systemd kind follows the core's answers: a created instance gets its tree, a stopped or
// deleted one is powered off.
qx::http::awaitable<void> machine_step(sim::Simulator& sim, const sim::SimRequest& sr, sim::SimReply& reply) {
  // Runs after the simulator has accepted the request. Other paths, and bodies without a string
  // "name", leave the reply as it is.
  const std::string path = sr.path();
  if (path != "/api/create" && path != "/api/stop" && path != "/api/delete") co_return;
  // Parsing with exceptions switched off gives a discarded value for bad JSON, which the is_object
  // test on the next line turns into a plain return.
  sim::Json body = sim::Json::parse(sr.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) co_return;
  std::string name(qx::trim_space(body["name"].get<std::string>()));
  try {
    if (path == "/api/create") {
      auto config = sim.instance_config(name);
      if (!config) co_return;
      sim::machines::Target t;
      t.name = name;
      t.rootfs = config->value("rootfs_dest_dir", "");
      t.network_mode = config->value("network_mode", "");
      // The closure owns a copy of the target and is a named local, so it lives in the coroutine
      // frame until the await below has finished.
      auto provision = [t] { sim::machines::provision(t); };
      co_await qx::blocking(provision);
    } else {
      auto power_off = [name] { sim::machines::power_off(name); };
      co_await qx::blocking(power_off);
    }
  } catch (const std::exception& e) {
    qx::logf("platform-sim: machine %s: %s", name.c_str(), qx::error_text(e).c_str());
    // Only a failed create changes the answer, from 200 to 500 with the reason. A failed power-off
    // is logged and the client still gets the simulator's own reply.
    if (path == "/api/create") reply = sim::SimReply::text(500, qx::error_text(e));
  }
}

// Tries the routes in a fixed order: the two controls that bypass fault planning, then the planned
// delay and drop, then the streaming routes, and last the plain request and answer. A refused
// streaming route skips its own branch and is answered by the plain path at the end.
qx::http::awaitable<void> serve_request(sim::Simulator& sim, qx::http::Request& req,
                                        qx::http::ResponseWriter& w) {
  const auto t0 = std::chrono::steady_clock::now();
  sim::SimRequest sr;
  sr.method = req.method;
  sr.target = req.target;
  for (const auto& [k, v] : req.headers.fields()) sr.headers.emplace_back(k, v);
  // The whole body is read before any routing, so the later steps work on sr alone. A failed read
  // throws and ends up in the handler's catch in run().
  sr.body = co_await req.read_body(kMaxBody);

  // Handled before sim.plan, so a configured delay or refusal cannot hold up the request that
  // releases the holds.
  if (sr.path() == "/sim/release") {
    sim::release_holds();
    co_await qx::http::write_all(w, 200, "application/json", "{\"ok\":true}\n");
    co_return;
  }
  if (sr.path() == "/sim/exec-place") {
    co_await sim::serve_exec_place(sim, sr, w);
    co_return;
  }
  sim::Simulator::Plan plan = sim.plan(sr);
  // This wait comes before the work and also applies to refused and dropped requests. The reply's
  // own delay further down comes after the work, so 200 ms here and 300 ms there add up to at
  // least 500 ms.
  if (plan.delay_ms > 0) co_await qx::sleep_for(std::chrono::milliseconds(plan.delay_ms), req.ctx);
  if (plan.drop) {
    // The work is done, the answer never leaves: as a core killed right after it acted.
    sim.handle(sr);
    // Hijacking takes the stream away from the response writer, so closing it ends the connection
    // without a status line.
    auto taken = co_await w.hijack();
    taken.stream->close();
    qx::logf("platform-sim: %s %s -> dropped [fault]", req.method.c_str(), req.target.c_str());
    co_return;
  }
  // Builds and streamed creates: lines with the configured delay, then the result marker.
  if (!plan.refusal && sr.path() == "/api/rootfs/dockerfile/build-stream") {
    co_await sim::serve_build(sim, sr, w, plan, /*raw=*/true);
    co_return;
  }
  if (!plan.refusal && sr.path() == "/api/rootfs/dockerfile/build") {
    co_await sim::serve_build(sim, sr, w, plan, /*raw=*/false);
    co_return;
  }
  if (!plan.refusal && sr.path() == "/api/create-stream") {
    co_await sim::serve_create_stream(sim, sr, w, plan);
    co_return;
  }
  // Exec and TCP streams: a 200 without a length, then a yamux session.
  if (!plan.refusal && sim::is_stream_route(sr.path())) {
    // quenlixctl prepares its sandboxes under the same default_base_dir, so with the same
    // QX_SIM_SANDBOX_DIR both enter the same instance's namespace.
    co_await sim::serve_stream(sim, sr, w, sim::sandbox::default_base_dir());
    co_return;
  }
  // A refusal replaces the call to handle, so the refused request does not reach the simulator's
  // state.
  sim::SimReply reply = plan.refusal ? *plan.refusal : sim.handle(sr);
  // Has to follow handle, because a create's tree is provisioned from the config that
  // instance_config returns, and has to precede write_all, because machine_step may still replace
  // the reply.
  if (!plan.refusal && reply.status == 200 && sr.method == "POST" && sim::machines::enabled()) {
    co_await machine_step(sim, sr, reply);
  }
  if (reply.delay_ms > 0) co_await qx::sleep_for(std::chrono::milliseconds(reply.delay_ms), req.ctx);
  co_await qx::http::write_all(w, reply.status, reply.content_type, reply.body);

  // Tests poll the request log many times a second; those reads would drown a failure's lines.
  if (sr.method == "GET" && sr.path() == "/sim/requests") co_return;
  // Measured from entry, so the figure includes reading the body and both delays.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  qx::logf("platform-sim: %s %s -> %d (%lld ms)%s", req.method.c_str(), req.target.c_str(), reply.status,
           static_cast<long long>(ms), plan.refusal ? " [fault]" : "");
}

// Serves until the server is closed, then winds down in order: connections end, the signal wait is
// cancelled, and the socket file is removed. sim is held by reference and must outlive this
// coroutine.
qx::http::awaitable<void> run(sim::Simulator& sim, const std::string& socket_path) {
  auto ex = co_await boost::asio::this_coro::executor;
  prepare_socket_path(socket_path);
  qx::Address addr;
  addr.kind = qx::Address::Kind::unix_socket;
  addr.path = socket_path;
  qx::ListenerPtr listener = qx::listen(ex, addr);

  // Catching here keeps one request's failure from spreading to the server; it is logged with its
  // method and target.
  auto handler = [&sim](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::http::awaitable<void> {
    try {
      co_await serve_request(sim, req, w);
    } catch (const std::exception& e) {
      // The client went away during a delay, or the body could not be read.
      qx::logf("platform-sim: %s %s -> not answered: %s", req.method.c_str(), req.target.c_str(),
               qx::error_text(e).c_str());
    }
  };
  auto server = std::make_shared<qx::http::Server>(handler, qx::http::ServerOptions{.read_header_timeout = {}});

  auto signals = std::make_shared<boost::asio::signal_set>(ex, SIGINT, SIGTERM);
  // The callback holds shared pointers to both the server and the signal set, keeping them alive
  // while the wait is pending. Cancelling the wait calls it with an error code, which returns
  // before close().
  signals->async_wait([server, signals](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    qx::logf("platform-sim: signal %d, stopping", sig);
    server->close();
  });

  qx::logf("platform-sim: listening on %s", socket_path.c_str());
  co_await server->serve(listener);
  // Let every connection's coroutine end before the runtime stops: one parked
  // on its connection at exit would be freed by nobody.
  co_await server->shutdown(std::chrono::seconds(5));
  signals->cancel();
  ::unlink(socket_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a client that has gone away then reports an error to the writer instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  Args args = parse_args(argc, argv);
  // Declared before the runtime and so destroyed after it, which matters because the request
  // handlers keep a reference to it.
  sim::Simulator simulator(args.options);
  try {
    simulator.load(args.seed);
  } catch (const std::exception& e) {
    std::cerr << "platform-sim: " << e.what() << std::endl;
    return 2;
  }
  // Command-line faults go in after the state is loaded and before the socket opens, so they are
  // in force from the first request.
  for (auto& f : args.faults) simulator.set_fault(f);
  // Checked before the runtime starts, so a missing tree exits with status 2, like a bad option or
  // an unreadable state. Status 1 is left for failures while serving.
  if (args.instance_kind == "systemd") {
    sim::machines::Config mc;
    mc.cache_tree = args.systemd_rootfs;
    mc.machine_dir = "/qorapp/var/platform-sim/machines";
    if (mc.cache_tree.empty() || !std::filesystem::is_directory(mc.cache_tree)) {
      std::cerr << "platform-sim: --instance-kind=systemd needs --systemd-rootfs naming the cached tree" << std::endl;
      return 2;
    }
    // serve_request consults machines::enabled() before it calls machine_step, so this has to
    // happen before any request is accepted.
    sim::machines::enable(mc);
  }

  // One I/O thread per CPU (at least four), as a core serving every instance would have: each
  // stream session stays on the thread that accepted its connection, and on a busy machine a
  // preempted thread holds up every session placed on it (with four, the publish benchmark beside
  // sixteen busy loops relayed two thirds of the requests it relays with sixteen).
  qx::Runtime rt(std::max(4u, std::thread::hardware_concurrency()), 2);
  rt.start();
  try {
    // Blocks the main thread until run() returns after a signal or throws, for example when the
    // socket path holds something that is not a socket.
    qx::block_on(rt.executor(), run(simulator, args.socket));
  } catch (const std::exception& e) {
    std::cerr << "platform-sim: " << qx::error_text(e) << std::endl;
    // Booted machines are separate from this process's own state, so both ways out of serving
    // power them off before returning.
    sim::machines::power_off_all();
    return 1;
  }
  sim::machines::power_off_all();
  return 0;
}
