// The terminal road on loopback, measured against its baselines in the same run:
//   throughput  `cat` of a file (default 256 MiB of text) in a pane: pane ->
//               agent -> instance control tool -> server -> WebSocket client,
//               against the same bytes read straight from a pseudo-terminal;
//   echo        keystroke echo latency p50/p99 over 500 keystrokes (or as
//               many as asked) through the same road (`cat` in the pane, its
//               terminal without echo),
//               against the instance control tool's own round trip
//               (`exec -i <selector> cat`) on a pseudo-terminal, as a person
//               runs it, and on pipes (no terminal on that road at all);
//   slow reader the resident memory of the server and the agent while a reader
//               that offered permessage-deflate pauses for 30 s during a flood,
//               and whether its shell is still the same afterwards.
// It serves the web terminal's routes in this process and needs the platform's
// fixed paths; run it as (one command line)
//   QX_PLATFORM_SIM=build/platform-sim/platform-sim QX_PLATFORM_SYSAPI=none
//   QX_PLATFORM_SEED=platform-sim/fixtures/example-instances.json
//   scripts/run-in-netns.sh scripts/with-platform-root.sh --
//   build/bench/terminal/terminal_bench [MiB, default 256] [pause seconds, default 30]
//                                       [throughput rounds, default 2] [keystrokes, default 500]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "agent_manager.hpp"
#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "server.hpp"
#include "tool.hpp"

namespace fs = std::filesystem;
namespace http = qx::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSelector = "devbox@quenlix-admin-dev";
constexpr const char* kAccount = "bench";
std::uint16_t gPort = 0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string inInstance(std::vector<std::string> args) {
  vaxo::server::ToolRun run;
  run.args = {"exec", kSelector};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return vaxo::server::runInstanceTool(qx::Context::background(), run).combined;
}

std::string get(const std::string& path) {
  static http::Client client;
  http::Headers h;
  h.set("X-QX-USER-ID", kAccount);
  http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(gPort) + path, std::move(h));
  return qx::block_on_value(qx::Runtime::global().executor(), [](http::ClientRequest r) -> qx::awaitable<std::string> {
    auto resp = co_await client.request(qx::whole(qx::Context::background()), std::move(r));
    std::string body = co_await resp->read_all(SIZE_MAX);
    if (resp->status != 200) throw std::runtime_error("status " + std::to_string(resp->status) + ": " + body);
    co_return body;
  }(std::move(req)));
}

class Client {
 public:
  // `early` is sent as input right after the handshake, before the history
  // replay is read: during a flood the replay alone can put this attach
  // behind, and the interrupt must land before the agent drops it.
  explicit Client(const std::string& pane, bool offerDeflate = false, const std::string& early = "") : ws_(io_) {
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(gPort)));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("X-QX-USER-ID", kAccount); }));
    if (offerDeflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    ws_.read_message_max(64 << 20);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1", std::string("/ws?name=") + kSelector + "&pane=" + pane + "&cols=200&rows=50");
    if (!early.empty()) send(early);
    // History first: everything up to the end of its replay.
    for (;;) {
      if (!read()) throw std::runtime_error("closed during the history replay");
      if (text && data.find("history-replay-complete") != std::string::npos) break;
    }
  }
  bool read() {
    buf_.clear();
    beast::error_code ec;
    ws_.read(buf_, ec);
    if (ec) return false;
    text = ws_.got_text();
    auto b = buf_.data();
    data.assign(static_cast<const char*>(b.data()), b.size());
    return true;
  }
  // The size of the next message without copying it.
  std::size_t readSize(bool& ok, std::string& tail) {
    buf_.clear();
    beast::error_code ec;
    ws_.read(buf_, ec);
    ok = !ec;
    if (ec) {
      ended = ec.message();
      if (ec == websocket::error::closed) ended += " (code " + std::to_string(ws_.reason().code) + " \"" +
                                                   std::string(ws_.reason().reason.data(), ws_.reason().reason.size()) + "\")";
      return 0;
    }
    text = ws_.got_text();
    auto b = buf_.data();
    std::size_t n = b.size();
    std::size_t keep = std::min<std::size_t>(n, 64);
    tail.append(static_cast<const char*>(b.data()) + n - keep, keep);
    if (tail.size() > 128) tail.erase(0, tail.size() - 128);
    return n;
  }
  void send(const std::string& s) {
    ws_.binary(true);
    ws_.write(asio::buffer(s));
  }
  void textMessage(const std::string& s) {
    ws_.text(true);
    ws_.write(asio::buffer(s));
  }
  bool text = false;
  std::string data;
  std::string ended;  // why the connection ended

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// Reads output until `needle` shows; the bytes read.
std::size_t readUntil(Client& c, const std::string& needle, std::size_t limit = SIZE_MAX) {
  std::string tail;
  std::size_t total = 0;
  for (;;) {
    bool ok = false;
    std::size_t n = c.readSize(ok, tail);
    if (!ok) throw std::runtime_error("connection ended before \"" + needle + "\": " + c.ended);
    if (c.text) {
      if (c.data.find("process-exit") != std::string::npos || c.data.find("client-dropped") != std::string::npos) {
        throw std::runtime_error("attach ended: " + c.data);
      }
      continue;
    }
    total += n;
    if (tail.find(needle) != std::string::npos) return total;
    if (total > limit) throw std::runtime_error("no \"" + needle + "\" in " + std::to_string(total) + " bytes");
  }
}

// The bare baseline: `cat` on a pseudo-terminal, its master read to the end.
std::pair<std::size_t, double> barePty(const std::string& file) {
  int master = -1;
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  auto t0 = Clock::now();
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the slave side closed
  }
  double t = seconds(Clock::now() - t0);
  ::close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  return {total, t};
}

std::pair<double, double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
  return {at(0.5), at(0.99)};
}

// One keystroke out and back on one road: send it, then read until its echo
// (bytes before it, such as a late earlier echo, are skipped).
struct EchoRoad {
  std::function<void(char)> send, wait;
  std::vector<double> lat;
};

// The same letters and the same count on every road: a warm-up key, then
// `keys` measured ones. The roads take turns key by key, the first road
// rotating, so a burst of load on the shared machine falls on all of them
// alike instead of on whichever happened to run then.
void echoInTurns(int keys, std::vector<EchoRoad*> roads) {
  for (int i = 0; i <= keys; ++i) {
    char ch = static_cast<char>('a' + i % 26);
    for (std::size_t k = 0; k < roads.size(); ++k) {
      EchoRoad& r = *roads[(k + static_cast<std::size_t>(i)) % roads.size()];
      auto t0 = Clock::now();
      r.send(ch);
      r.wait(ch);
      if (i > 0) r.lat.push_back(seconds(Clock::now() - t0) * 1e6);
    }
  }
}

// Reads `fd` until `ch` shows.
void readUntilByte(int fd, char ch) {
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("echo ended");
    if (std::memchr(buf, ch, static_cast<std::size_t>(n))) return;
  }
}

// The tool's own round trip: `exec -i <selector> cat`. With `onPty` its
// standard input and output are a pseudo-terminal in raw mode, as for a person
// typing at a terminal, so the only echo is cat's (the road has a terminal
// too: the pane's); without it they are pipes.
class ToolEcho {
 public:
  explicit ToolEcho(bool onPty) {
    const char* argv[] = {"/qorinit/quenlixctl", "exec", "-i", kSelector, "cat", nullptr};
    if (onPty) {
      struct winsize ws {};
      ws.ws_col = 200;
      ws.ws_row = 50;
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        struct termios t {};
        tcgetattr(0, &t);
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
      }
      if (pid_ < 0) throw std::runtime_error("forkpty");
      wfd_ = rfd_ = master;
    } else {
      int in[2], out[2];
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      pid_ = fork();
      if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      wfd_ = in[1];
      rfd_ = out[0];
    }
    road.send = [this](char ch) {
      if (write(wfd_, &ch, 1) != 1) throw std::runtime_error("tool echo failed");
    };
    road.wait = [this](char ch) { readUntilByte(rfd_, ch); };
  }
  ~ToolEcho() {
    kill(pid_, SIGKILL);
    close(wfd_);
    if (rfd_ != wfd_) close(rfd_);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  EchoRoad road;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int wfd_ = -1, rfd_ = -1;
};

// The agent's share: its attach client run through the tool directly, frames
// written and read here (no server, no WebSocket).
std::vector<double> agentEcho(const std::string& pane, int keys) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  vaxo::server::agentScope scope{kSelector, kAccount};
  std::string socket = vaxo::server::scopedAgentSocketPath(scope);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/qorinit/quenlixctl", "quenlixctl", "exec", "-i", kSelector, vaxo::server::agentExecutablePath, "agent",
          "attach", "--socket", socket.c_str(), "--selector", kSelector, "--account", kAccount, "--pane",
          pane.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  auto readFull = [&](char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = read(out[0], p, n);
      if (r <= 0) throw std::runtime_error("attach output ended");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  };
  auto frame = [&](char& type, std::string& payload) {
    unsigned char h[5];
    readFull(reinterpret_cast<char*>(h), 5);
    type = static_cast<char>(h[0]);
    std::uint32_t len = (std::uint32_t(h[1]) << 24) | (std::uint32_t(h[2]) << 16) | (std::uint32_t(h[3]) << 8) | h[4];
    payload.resize(len);
    readFull(payload.data(), len);
  };
  auto send = [&](const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    std::string f = {'I', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    f += s;
    if (write(in[1], f.data(), f.size()) != static_cast<ssize_t>(f.size())) throw std::runtime_error("write");
  };
  char type;
  std::string payload;
  do frame(type, payload);
  while (!(type == 'T' && payload.find("history-replay-complete") != std::string::npos));
  EchoRoad road;
  road.send = [&](char ch) { send(std::string(1, ch)); };
  road.wait = [&](char ch) {
    do frame(type, payload);
    while (!(type == 'B' && payload.find(ch) != std::string::npos));
  };
  echoInTurns(keys, {&road});
  close(in[1]);
  close(out[0]);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  return road.lat;
}

// The pane's terminal without echo and without line editing: the only echo is
// cat's, as on the tool's own terminal.
EchoRoad roadEcho(Client& c) {
  c.send("stty -icanon -echo; cat\r");
  readUntil(c, "cat\r\n");
  EchoRoad road;
  road.send = [&c](char ch) { c.send(std::string(1, ch)); };
  road.wait = [&c](char ch) { readUntil(c, std::string(1, ch)); };
  return road;
}

// Threads of processes whose sleeps and CPU time are counted together: every
// thread of `pids`, or with `thread` set only that thread of the first one,
// and with `without` set every thread but that one.
struct TaskGroup {
  std::vector<pid_t> pids;
  pid_t thread = 0, without = 0;
};

struct TaskCounts {
  long wakeups = 0;  // voluntary context switches: each a sleep that took a wake-up to end
  long long cpuNs = 0;
  long long delayNs = 0;  // runnable, not yet running: mostly the wake-up's own latency
};

TaskCounts counts(const TaskGroup& g) {
  TaskCounts out;
  auto add = [&out](const fs::path& task) {
    std::ifstream in(task / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.wakeups += std::atol(line.c_str() + 24);
    }
    std::ifstream st(task / "schedstat");
    long long ns = 0, delay = 0;
    if (st >> ns >> delay) {
      out.cpuNs += ns;
      out.delayNs += delay;
    }
  };
  for (pid_t pid : g.pids) {
    fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    if (g.thread) {
      add(tasks / std::to_string(g.thread));
      break;
    }
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      if (g.without && t.path().filename() == std::to_string(g.without)) continue;
      add(t.path());
    }
  }
  return out;
}

// The processes called `comm` below `ancestor`.
std::vector<pid_t> descendantsNamed(pid_t ancestor, const std::string& comm) {
  auto parentOf = [](pid_t p) -> pid_t {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
  };
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "comm");
    std::string c;
    std::getline(in, c);
    if (c != comm) continue;
    pid_t p = static_cast<pid_t>(std::atol(name.c_str()));
    for (pid_t up = parentOf(p); up > 1; up = parentOf(up)) {
      if (up == ancestor) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// Wake-ups, CPU time and run-queue delay (us) per keystroke of each group of
// threads on one road, its keys sent alone (kernel workers, such as a
// terminal's, are not counted).
struct PerKey {
  double wakeups, cpu, delay;
};
std::vector<PerKey> perKey(EchoRoad& road, const std::vector<TaskGroup>& groups, int keys) {
  auto sample = [&] {
    std::vector<TaskCounts> v;
    for (const auto& g : groups) v.push_back(counts(g));
    return v;
  };
  std::vector<TaskCounts> before = sample();
  echoInTurns(keys, {&road});
  std::vector<TaskCounts> after = sample();
  std::vector<PerKey> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    out.push_back({double(after[i].wakeups - before[i].wakeups) / (keys + 1),
                   double(after[i].cpuNs - before[i].cpuNs) / 1e3 / (keys + 1),
                   double(after[i].delayNs - before[i].delayNs) / 1e3 / (keys + 1)});
  }
  return out;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The processes of the bench's scope running `agent <sub>`, seen from here
// (the sandboxes' PID namespaces lie inside this one).
std::vector<pid_t> agentPids(const std::string& sub) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("agent " + sub) != std::string::npos && cmd.find(std::string("--account ") + kAccount + " ") !=
                                                              std::string::npos) {
      out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  return out;
}

pid_t agentDaemonPid() {
  auto pids = agentPids("daemon");
  return pids.empty() ? -1 : pids.front();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long mib = argc > 1 ? std::atol(argv[1]) : 256;
  int pauseSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 2);
  // More keystrokes give a profiler or a tracer attached from outside time to look.
  const int keys = std::max(100, argc > 4 ? std::atoi(argv[4]) : 500);
  if (!fs::exists("/qorinit/quenlixctl")) {
    std::fprintf(stderr, "needs the private platform root (see the header of this file)\n");
    return 2;
  }
  auto& settings = vaxo::server::agentManagerSettings();
  settings.executablePath = VAXO_WEBSHELL_BIN;
  fs::path root = fs::temp_directory_path() / ("qxterm-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "runtime/static");
  std::ofstream(root / "runtime/static/index.html") << "<p>bench</p>";
  vaxo::server::pluginServer s;
  s.rootDir = root.string();
  s.serverRevision = "bench";
  auto router = s.routes();
  auto server = std::make_shared<http::Server>(router->handler());
  auto ex = qx::Runtime::global().executor();
  auto listener = qx::listen(ex, "127.0.0.1:0");
  gPort = listener->port();
  qx::spawn(ex, server->serve(listener), "bench server");

  int rc = 0;
  try {
    // The file, written inside the instance: lines of text, as a terminal prints them.
    std::string file = "/tmp/qx-terminal-flood.txt";
    inInstance({"sh", "-c", "head -c " + std::to_string(mib * 1048576 / 80 * 79) + " /dev/zero | tr '\\0' 'x' | "
                            "fold -w 79 > " + file});
    fs::path hostFile = fs::path("/qorapp/var/platform-sim/sandboxes/devbox/tmp") / "qx-terminal-flood.txt";
    std::size_t fileBytes = fs::file_size(hostFile);

    auto state = nlohmann::json::parse(get(std::string("/api/workspace?name=") + kSelector + "&cols=200&rows=50"));
    std::string pane = state["tabs"][0]["active_pane_id"];

    // Bare and road in turns, the best of each: the machine is shared and a
    // burst of load during one measurement would decide the ratio.
    Client c(pane, true);
    c.send("stty -echo\r");
    readUntil(c, "$ ");
    std::printf("file: %zu bytes\n", fileBytes);
    double bareBest = 0, roadBest = 0;
    for (int round = 1; round <= rounds; ++round) {
      auto [bareBytes, bareSec] = barePty(hostFile.string());
      double bareRate = bareBytes / bareSec / 1e6;
      auto t0 = Clock::now();
      c.send("cat " + file + "; echo __FLOOD__$((40+2))\r");
      std::size_t roadBytes = readUntil(c, "__FLOOD__42");
      double roadSec = seconds(Clock::now() - t0);
      double roadRate = roadBytes / roadSec / 1e6;
      std::printf("throughput bare pty : %8.1f MB/s (%zu bytes in %.2f s)\n", bareRate, bareBytes, bareSec);
      std::printf("throughput road     : %8.1f MB/s (%zu bytes in %.2f s), round %d: %.2fx\n", roadRate, roadBytes,
                  roadSec, round, roadRate / bareRate);
      bareBest = std::max(bareBest, bareRate);
      roadBest = std::max(roadBest, roadRate);
    }
    c.send("stty echo\r");
    std::printf("throughput ratio    : %8.2fx bare pty, best of %d each (goal >= 0.80)\n", roadBest / bareBest, rounds);

    // The tools and the road in turns; then the agent alone (a second attach
    // of the pane: measured beside the road it would see the road's echoes).
    std::pair<double, double> tool, tty, road;
    {
      ToolEcho pipes(false), onPty(true);
      EchoRoad viaRoad = roadEcho(c);
      echoInTurns(keys, {&pipes.road, &onPty.road, &viaRoad});
      tool = percentiles(pipes.road.lat);
      tty = percentiles(onPty.road.lat);
      road = percentiles(viaRoad.lat);
      // Where the time goes, road by road: the sleeps each keystroke ends, the
      // CPU time it takes and the time its threads wait for a CPU once woken.
      const int kCounted = std::max(200, keys / 2);
      pid_t agent = agentDaemonPid();
      pid_t self = getpid();
      auto r = perKey(viaRoad,
                      {{{self}, self}, {{self}, 0, self}, {agentPids("attach")}, {{agent}},
                       {descendantsNamed(agent, "cat")}},
                      kCounted);
      auto t = perKey(onPty.road, {{{self}, self}, {descendantsNamed(onPty.pid(), "cat")}}, kCounted);
      auto line = [&](const char* title, double PerKey::*f) {
        std::printf("%-20s: road %.1f (client %.1f, server %.1f, attach %.1f, agent %.1f, cat %.1f); "
                    "tool on a pty %.1f (client %.1f, cat %.1f)\n",
                    title, r[0].*f + r[1].*f + r[2].*f + r[3].*f + r[4].*f, r[0].*f, r[1].*f, r[2].*f, r[3].*f,
                    r[4].*f, t[0].*f + t[1].*f, t[0].*f, t[1].*f);
      };
      line("wake-ups per key", &PerKey::wakeups);
      line("CPU us per key", &PerKey::cpu);
      line("run-queue us per key", &PerKey::delay);
    }
    auto [toolP50, toolP99] = tool;
    auto [ttyP50, ttyP99] = tty;
    auto [roadP50, roadP99] = road;
    auto [agentP50, agentP99] = percentiles(agentEcho(pane, keys));
    c.send("\x03");
    c.send("stty icanon echo\r");
    std::printf("echo tool, pipes    : p50 %7.0f us  p99 %7.0f us\n", toolP50, toolP99);
    std::printf("echo tool on a pty  : p50 %7.0f us  p99 %7.0f us (cat on a terminal, as in the pane)\n", ttyP50,
                ttyP99);
    std::printf("echo road           : p50 %7.0f us  p99 %7.0f us\n", roadP50, roadP99);
    std::printf("echo agent alone    : p50 %7.0f us  p99 %7.0f us (its attach client through the tool)\n", agentP50,
                agentP99);
    std::printf("echo ratio          : p50 %.2fx  p99 %.2fx the tool's own on a pty (goal p99 <= 2.00)\n",
                roadP50 / ttyP50, roadP99 / ttyP99);
    std::printf("echo ratio, pipes   : p50 %.2fx  p99 %.2fx the tool's own on pipes (no terminal on its road)\n",
                roadP50 / toolP50, roadP99 / toolP99);

    if (pauseSeconds > 0) {
      // A reader that stops reading during a flood.
      pid_t agent = agentDaemonPid();
      long serverBefore = rssKiB(getpid()), agentBefore = rssKiB(agent);
      c.send("while :; do cat " + file + "; done\r");
      long serverPeak = serverBefore, agentPeak = agentBefore;
      auto until = Clock::now() + std::chrono::seconds(pauseSeconds);
      while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        serverPeak = std::max(serverPeak, rssKiB(getpid()));
        agentPeak = std::max(agentPeak, rssKiB(agent));
      }
      std::printf("paused reader %ds: server RSS %ld -> peak %ld KiB, agent RSS %ld -> peak %ld KiB\n", pauseSeconds,
                  serverBefore, serverPeak, agentBefore, agentPeak);
      // Back: read what is there; then the shell, interrupted, must be the same one.
      bool alive = true;
      std::size_t drained = 0;
      std::string why;
      try {
        c.send("\x03");
        c.send("echo __ALIVE__$((1+1))\r");
        drained = readUntil(c, "__ALIVE__2");
      } catch (const std::exception& e) {
        alive = false;
        why = e.what();
      }
      std::printf("paused reader: connection %s (%zu bytes drained)%s%s\n", alive ? "kept" : "ended", drained,
                  why.empty() ? "" : ": ", why.c_str());
      // The flood still runs: an attach that falls behind it is dropped by the
      // agent, so the interrupt may take a few attaches to land.
      int attempts = 0;
      for (bool done = false; !done;) {
        if (++attempts > 20) throw std::runtime_error("the shell did not answer after 20 attaches");
        try {
          Client again(pane, true, "\x03");
          again.send("echo __AGAIN__$((1+1))\r");
          readUntil(again, "__AGAIN__2", std::size_t{64} << 20);
          done = true;
        } catch (const std::exception& e) {
          std::printf("paused reader: attach %d: %s\n", attempts, e.what());
        }
      }
      std::printf("paused reader: attaches until the interrupt landed: %d\n", attempts);
      std::printf("paused reader: pane and shell kept, attached again with its history (agent daemon %s)\n",
                  agentDaemonPid() == agent ? "the same" : "replaced");
    }
    inInstance({"rm", "-f", file});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    rc = 1;
  }
  server->close();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  _exit(rc);
}
