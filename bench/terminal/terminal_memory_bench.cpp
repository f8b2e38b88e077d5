// Resident memory of the web terminal server (the real vaxo-webshell process)
// and of the agent daemon after terminal floods, once every client has left:
// CLIENTS terminals on one pane each `cat` a FILE MiB file ROUNDS times, then
// close; the server's size with no client attached is compared with its fresh
// size (goal: within 16 MiB).
// It needs the platform's fixed paths and the server's fixed port; run it as
// (one command line)
//   QX_PLATFORM_SIM=build/platform-sim/platform-sim QX_PLATFORM_SYSAPI=none
//   QX_PLATFORM_SEED=platform-sim/fixtures/example-instances.json
//   scripts/run-in-netns.sh scripts/with-platform-root.sh --
//   build/bench/terminal/terminal_memory_bench [FILE MiB, default 64] [CLIENTS, default 4] [ROUNDS, default 3]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr const char* kSelector = "devbox@quenlix-admin-dev";
constexpr const char* kAccount = "admin";

// Matches lines such as "VmRSS:   90112 kB": the colon is part of the wanted prefix, and atol
// skips the blanks and stops before " kB", giving 90112. When the process or the line is missing
// the result is -1, which callers must tell apart from a size.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string want = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

double mib(long kib) { return kib / 1024.0; }

// A GET with the account header; the body, or "" when the server does not answer.
std::string get(const std::string& target) {
  // A refused connection throws inside this block and becomes "", so main can call this in a loop
  // until the server listens. A 200 reply with an empty body also gives "".
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::ip::tcp::resolver r(io);
    asio::connect(s, r.resolve("127.0.0.1", "8080"));
    // "Connection: close" makes the server end the stream after its reply; the read loop below
    // relies on that end, since it doesn't look at any length header.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QX-USER-ID: " + kAccount +
                      "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string out;
    beast::error_code ec;
    char buf[65536];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      // Append before testing ec, so bytes that arrive together with an error are kept. End of
      // file is the normal way out.
      out.append(buf, n);
      if (ec) break;
    }
    auto body = out.find("\r\n\r\n");
    if (out.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
    return out.substr(body + 4);
  } catch (const std::exception&) {
    return {};
  }
}

// One blocking websocket terminal attached to a pane. Each Client has its own io_context, so the
// flood threads can run theirs side by side without sharing state. Connect, read and write errors
// throw.
class Client {
 public:
  explicit Client(const std::string& pane) : ws_(io_) {
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", "8080"));
    // The decorator edits the upgrade request, so it has to be installed before handshake() sends
    // it.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("X-QX-USER-ID", kAccount); }));
    // Raises Beast's default message limit of 16 MiB to 64 MiB; a message above the limit would
    // fail the read.
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1", std::string("/ws?name=") + kSelector + "&pane=" + pane + "&cols=200&rows=50");
    std::string tail;
    // Waits for the text message that ends the replay. Binary messages that come before it are
    // dropped here, so an end marker of an earlier round in them can't satisfy a later readUntil.
    readUntil("history-replay-complete", true);
  }
  void send(const std::string& s) {
    ws_.binary(true);
    ws_.write(asio::buffer(s));
  }
  // Reads until `needle` shows (in text messages when `text`); the bytes read.
  std::size_t readUntil(const std::string& needle, bool text = false) {
    std::string tail;
    std::size_t total = 0;
    for (;;) {
      // read() appends to the buffer, so it is emptied first; its capacity stays for the next
      // message. The view `got` points into it and is valid only until the next pass.
      buf_.clear();
      ws_.read(buf_);
      auto b = buf_.data();
      std::string_view got(static_cast<const char*>(b.data()), b.size());
      // Messages of the other kind are consumed but neither counted nor searched.
      if (ws_.got_text() != text) continue;
      total += got.size();
      // The tail carries the end of earlier messages over, so a needle split between two of them
      // is still found. It holds at most 512 + 256 = 768 bytes at the search and is then cut back
      // to 512, however long the flood is.
      tail.append(got.substr(got.size() - std::min<std::size_t>(got.size(), 256)));
      if (tail.find(needle) != std::string::npos) return total;
      if (tail.size() > 512) tail.erase(0, tail.size() - 512);
    }
  }
  void close() {
    beast::error_code ec;
    // Taking an error code keeps an already broken connection from throwing here.
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  // Must stay declared before ws_, which is built from it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
};

pid_t agentDaemonPid() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets "agent" and
    // "daemon", two separate arguments, match as one phrase. The first matching process wins.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("agent daemon") != std::string::npos) return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return -1;
}

// Resident size once it stops falling (at most 5 s).
long settled(pid_t pid) {
  long last = statusKiB(pid, "VmRSS");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = statusKiB(pid, "VmRSS");
    // An equal or higher reading ends the wait: 90000, 60000, 60000 returns 60000 after 200 ms. A
    // process that is gone reads -1 twice and returns -1.
    if (now >= last) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the server has closed then fails with an error instead of killing the
  // bench.
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long fileMiB = argc > 1 ? std::atol(argv[1]) : 64;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (!fs::exists("/qorinit/quenlixctl")) {
    std::fprintf(stderr, "needs the private platform root (see the header of this file)\n");
    return 2;
  }
  // The pid keeps the directories of parallel runs apart. The binary and its runtime directory are
  // copied side by side, as they lie in the build tree.
  fs::path root = fs::temp_directory_path() / ("qxterm-mem-" + std::to_string(getpid()));
  fs::create_directories(root);
  fs::copy_file(VAXO_WEBSHELL_BIN, root / "vaxo-webshell");
  fs::copy(fs::path(VAXO_WEBSHELL_BIN).parent_path() / "runtime", root / "runtime", fs::copy_options::recursive);
  pid_t server = fork();
  if (server == 0) {
    setenv("MORVITH_APP_DEPLOY_UID", "1000", 1);
    std::string exe = (root / "vaxo-webshell").string();
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit leaves without running the parent's exit handlers or
    // flushing its buffers in the child.
    _exit(127);
  }
  int rc = 0;
  try {
    for (int i = 0; get("/api/server-revision").empty(); ++i) {
      // Gives up after 501 waits of 20 ms, a little over 10 s, which also covers a child that
      // could not start.
      if (i > 500) throw std::runtime_error("the server did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The baseline for the goal, read before any terminal attaches.
    long fresh = statusKiB(server, "VmRSS");
    // The file, written inside the instance: lines of text, as a terminal prints them.
    std::string file = "/tmp/qx-terminal-mem.txt";
    // fold adds a newline after 79 characters, so 79 of every 80 bytes come from head. For 64 MiB:
    // 67108864 / 80 = 838860 lines, times 79 is 66269940 bytes, and with the newlines about
    // 67108800.
    std::string make = "head -c " + std::to_string(fileMiB * 1048576 / 80 * 79) +
                       " /dev/zero | tr '\\0' 'x' | fold -w 79 > " + file;
    if (std::system(("/qorinit/quenlixctl exec " + std::string(kSelector) + " sh -c \"" + make + "\"").c_str()) != 0)
      throw std::runtime_error("making the file failed");
    // An empty reply makes parse throw, which ends the run through the catch below.
    auto state = nlohmann::json::parse(get(std::string("/api/workspace?name=") + kSelector + "&cols=200&rows=50"));
    std::string pane = state["tabs"][0]["active_pane_id"];
    {
      Client c(pane);  // one quiet attach: the agent and the bridge exist
      // The terminal echoes the typed line with "$((1+1))" in it; only the shell's output contains
      // "__READY__2", so the wait can't end on the echo.
      c.send("echo __READY__$((1+1))\r");
      c.readUntil("__READY__2");
      c.close();
    }
    long quiet = settled(server);
    pid_t agent = agentDaemonPid();
    long agentQuiet = agent > 0 ? settled(agent) : -1;
    std::printf("server fresh %.1f MiB, after one quiet attach %.1f MiB; agent %.1f MiB\n", mib(fresh), mib(quiet),
                mib(agentQuiet));
    long peak = 0;
    for (int round = 1; round <= rounds; ++round) {
      std::vector<std::thread> ts;
      for (int i = 0; i < clients; ++i) {
        // `i` is copied because the loop changes it; the rest is captured by reference, which
        // holds since the threads are joined before the round ends.
        ts.emplace_back([&, i] {
          Client c(pane);
          // One client starts the flood, and all of them read it from the shared pane.
          if (i == 0) c.send("cat " + file + "; echo __FLOOD__$((40+2))\r");
          c.readUntil("__FLOOD__42");
          c.close();
        });
      }
      for (auto& t : ts) t.join();
      // VmHWM is the kernel's high-water mark of resident size, so it catches peaks between
      // readings.
      peak = std::max(peak, statusKiB(server, "VmHWM"));
      long after = settled(server);
      std::printf("round %d: %d clients x %ld MiB: server %.1f MiB with no client (%.1f above fresh), agent %.1f MiB\n",
                  round, clients, fileMiB, mib(after), mib(after - fresh), mib(agent > 0 ? settled(agent) : -1));
    }
    long after = settled(server);
    if (std::getenv("QX_BENCH_SMAPS")) {
      // Where the server's memory lies: each mapping of more than 1 MiB.
      std::ifstream in("/proc/" + std::to_string(server) + "/smaps");
      std::string mapping;
      for (std::string line; std::getline(in, line);) {
        // A mapping header has its first dash before the first space and its first colon after it
        // (the device field); a field line such as "Rss:  2048 kB" has the colon first. The header
        // is kept for the Rss line that follows.
        if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) mapping = line;
        if (line.rfind("Rss:", 0) == 0 && std::atol(line.c_str() + 4) > 1024)
          std::printf("  %6ld KiB  %s\n", std::atol(line.c_str() + 4), mapping.c_str());
      }
    }
    if (const char* pause = std::getenv("QX_BENCH_PAUSE")) {
      // Time to look at the server from outside (a debugger, pmap).
      std::printf("server pid %d; pausing %s s\n", server, pause);
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
    }
    std::printf("server peak %.1f MiB\n", mib(peak));
    // 8 MiB above fresh prints 0.50; up to 1.00 meets the goal. The exit code doesn't depend on
    // it.
    std::printf("server retained   : %.1f MiB above fresh with no client (goal <= 16 MiB): %.2f of the goal\n",
                mib(after - fresh), mib(after - fresh) / 16.0);
    if (agent > 0)
      std::printf("agent retained    : %.1f MiB above its quiet size with no client\n",
                  mib(settled(agent) - agentQuiet));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal memory bench: %s\n", e.what());
    rc = 1;
  }
  // Reached after success and failure alike. The server is reaped before its directory is removed.
  kill(server, SIGTERM);
  int st = 0;
  waitpid(server, &st, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
