// Throughput of the SSH-forward daemon's relay, all in one run on loopback: bytes from a
// service inside a simulated instance reach a client
//   - through a forward: host port -> quenlix-admin daemon -> core tcp-stream -> service,
//   - through one bare core tcp-stream session opened by this process (the baseline),
//   - through socat forwarding TCP to TCP (no core in the way),
// then 100 concurrent forwarded connections against 100 concurrent bare sessions, and the
// relay's copy buffer size swept with the same manager code in this process.
// Runs inside scripts/run-in-netns.sh and scripts/with-platform-root.sh (bench/forward/run.sh).
//
//   forward_bench QUENLIX_ADMIN_BIN [total bytes, default 1 GiB]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_config.h"
#include "core/core_streams.h"
#include "../../tests/admin/inside_service.h"
#include "qx/json.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "ssh/forward_manager.h"

// Each measurement asks the service for an exact byte count, reads until the connection ends and
// turns the best elapsed time into a rate. main starts the source first, because its port goes
// into the instance record that the daemon reads and into socat's arguments, then polls until both
// listeners answer. tcpFetch and sessionFetch are interchangeable fetchers, and timed runs either
// of them on k threads and stops the program if a count is off. The daemon has to be gone before
// the buffer sweep, which listens on the same port from this process.
extern char** environ;
namespace fs = std::filesystem;
using namespace qx::admin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kForwardPort = 42301;
constexpr int kSocatPort = 42302;
// Both fetchers read with this size, so the client side costs the same on every path compared.
constexpr std::size_t kReadChunk = 256 * 1024;
// Must stay byte for byte what the Python source sends first: the fetchers subtract its length, 15
// bytes, from what they received.
const char* kBanner = "SSH-2.0-bench\r\n";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "forward_bench: %s\n", text.c_str());
  std::exit(1);
}

using insideservice::run;

// The vectors are taken by value because argv and envp point into their strings, which have to
// stay alive and writable until the spawn returns. Extra variables are appended to the inherited
// ones, not merged with them. Only stderr goes to the log; stdout stays shared with the benchmark.
pid_t spawnWith(std::vector<std::string> args, std::vector<std::string> extraEnv, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : extraEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  // kill treats 0 and negative pids as process groups, and -1 as every process it may signal, so
  // an unset pid must not get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
}

// Inside the instance: to each client the banner, then as many bytes as its first line asks for.
execStreamConnPtr startSource(int& port) {
  execSessionCreateRequest req;
  req.Name = "box";
  req.Command = "/usr/bin/python3";
  // The script binds port 0 and prints the port the kernel chose. Accepting runs on a daemon
  // thread while the main thread blocks on stdin, so end of input ends the whole script. A client
  // that closes without asking gives an empty line, whose ValueError is swallowed, so bare
  // connection probes do no harm.
  req.Args = {"-u", "-c", R"(
import socket, sys, threading
block = memoryview(b"f" * (1 << 20))
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(256)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.sendall(b"SSH-2.0-bench\r\n")
        f = c.makefile("rb")
        n = int(f.readline())
        while n > 0:
            k = c.send(block[:min(n, len(block))])
            n -= k
    except (OSError, ValueError):
        pass
    c.close()
def accept():
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
)"};
  try {
    return insideservice::startInsideService(req, port);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

// One blocking TCP client: asks for n bytes; returns the bytes received after the banner.
std::size_t tcpFetch(int port, std::size_t n) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect " + std::to_string(port));
  // The request goes out without waiting for the banner; the source sends its banner first anyway,
  // and the read loop counts both together.
  std::string ask = std::to_string(n) + "\n";
  ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::vector<char> buf(kReadChunk);
  std::size_t total = 0;
  ssize_t r;
  while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += static_cast<std::size_t>(r);
  ::close(fd);
  // For n = 1000 the loop counts 1015 bytes and this returns 1000. If the peer closed before a
  // whole banner, the unsigned subtraction wraps to a huge value, which timed still sees as a
  // mismatch.
  return total - std::strlen(kBanner);
}

// The same over one bare core tcp-stream session opened here.
qx::awaitable<std::size_t> sessionFetch(std::shared_ptr<coreTCPStreamOpener> opener, int port, std::size_t n) {
  qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(60));
  auto s = co_await opener->openTCPSessionStream(qx::opening(ctx), "box", "127.0.0.1", port);
  co_await s->write_all(std::to_string(n) + "\n");
  std::vector<char> buf(kReadChunk);
  // A read of 0 bytes is the end of the stream; it comes when the source has sent n bytes and
  // closed.
  std::size_t total = 0;
  while (std::size_t r = co_await s->read_some(buf.data(), buf.size())) total += r;
  s->close();
  co_return total - std::strlen(kBanner);
}

// k parallel fetches of each bytes; seconds for all. Each fetch must deliver every byte.
double timed(int k, std::size_t each, const std::function<std::size_t(std::size_t)>& fetch) {
  std::atomic<bool> short_read{false};
  // The clock starts before the threads do, so connecting, the banner and the request are part of
  // the measured time.
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < k; ++i)
    ts.emplace_back([&] {
      if (fetch(each) != each) short_read = true;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Checked only after every thread has joined, so the exit never happens on a worker thread.
  if (short_read) die("a fetch ended short");
  return secs;
}

double sessionsTimed(std::shared_ptr<coreTCPStreamOpener> opener, int port, int k, std::size_t each) {
  // Each of the k threads blocks in run on a session of its own, which mirrors the one blocking
  // socket per thread of tcpFetch.
  return timed(k, each, [&](std::size_t n) { return run(sessionFetch(opener, port, n)); });
}

bool runtimeReady() {
  std::ifstream in("/qorapp/run/quenlix/ssh-forward-runtime.json");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    // A file that is absent or half written fails to parse and counts as not ready. A missing key
    // yields null, which is not equal to true, so the caller just polls again.
    auto doc = nlohmann::json::parse(ss.str());
    return doc["instances"]["box"]["ready"] == true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) die("usage: forward_bench QUENLIX_ADMIN_BIN [total bytes]");
  std::string admin = argv[1];
  std::size_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (std::size_t(1) << 30);
  fs::path dir = fs::temp_directory_path() / ("qx-forward-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  int port = 0;
  auto source = startSource(port);
  fs::create_directories("/qorapp/var/quenlix/instances");
  // The temporary stream closes at the end of this statement, so the record is complete on disk
  // before the daemon starts.
  std::ofstream("/qorapp/var/quenlix/instances/box.json")
      << R"({"name": "box", "network_mode": "nat", "enable_ssh": true, "ssh_forward_enabled": true, "ssh_forward_port": )"
      << kForwardPort << R"(, "ssh_forward_target_port": )" << port << "}";
  pid_t daemon = spawnWith({admin}, {"QUENLIX_HUX_MODE=ssh-forward-daemon", "MORVITH_APP_DEPLOY_ID=app.me"},
                           (dir / "daemon.log").string());
  // With fork, socat serves each connection in a child and keeps listening; without it the first
  // probe below would use up the listener.
  pid_t socat = spawnWith({"socat", "TCP-LISTEN:" + std::to_string(kSocatPort) + ",reuseaddr,fork,backlog=256",
                           "TCP:127.0.0.1:" + std::to_string(port)},
                          {}, (dir / "socat.log").string());
  // Waits about 60 s at most (3000 polls of 20 ms). die skips the cleanup at the end of main, so
  // the log it names is still there to read.
  for (int i = 0; !runtimeReady(); ++i) {
    if (i > 3000) die("the forward never became ready (see " + (dir / "daemon.log").string() + ")");
    usleep(20000);
  }
  // Running out of tries is not reported here; the first fetch through socat then stops the
  // program with its connect error.
  for (int i = 0; i < 3000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSocatPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) break;
    usleep(20000);
  }

  auto opener = std::make_shared<coreTCPStreamOpener>(newDefaultCoreBackendClient());
  // Rates are in decimal megabytes while sizes print in MiB: 1 GiB is 1073.74 MB here.
  const double mb = static_cast<double>(total) / 1e6;
  auto rate = [mb](double secs) { return mb / secs; };

  // Best of two rounds, interleaved, so a busy moment of the machine hits all three alike.
  double fwd = 1e9, bare = 1e9, so = 1e9;
  for (int round = 0; round < 2; ++round) {
    fwd = std::min(fwd, timed(1, total, [](std::size_t n) { return tcpFetch(kForwardPort, n); }));
    bare = std::min(bare, sessionsTimed(opener, port, 1, total));
    so = std::min(so, timed(1, total, [](std::size_t n) { return tcpFetch(kSocatPort, n); }));
  }
  std::printf("one connection, %zu MiB:\n", total >> 20);
  std::printf("  %-34s %8.0f MB/s\n", "forward (daemon + tcp-stream)", rate(fwd));
  std::printf("  %-34s %8.0f MB/s\n", "bare tcp-stream session", rate(bare));
  std::printf("  %-34s %8.0f MB/s\n", "socat TCP to TCP", rate(so));
  // Dividing seconds the other way round gives the throughput ratio, as the bytes are equal: 2 s
  // forwarded against 1 s bare prints 0.50.
  std::printf("  forward / bare tcp-stream = %.2f   forward / socat = %.2f\n", bare / fwd, so / fwd);

  const int k = 100;
  // Integer division drops the remainder: 1 GiB over 100 gives 10737418 bytes each, 24 fewer in
  // total, so mbK below is computed from each * k and not from total.
  const std::size_t each = total / k;
  double fwdK = 1e9, bareK = 1e9;
  for (int round = 0; round < 2; ++round) {
    fwdK = std::min(fwdK, timed(k, each, [](std::size_t n) { return tcpFetch(kForwardPort, n); }));
    bareK = std::min(bareK, sessionsTimed(opener, port, k, each));
  }
  double mbK = static_cast<double>(each * k) / 1e6;
  std::printf("%d concurrent connections, %zu MiB each:\n", k, each >> 20);
  std::printf("  %-34s %8.0f MB/s (%.2f s)\n", "forward (daemon + tcp-stream)", mbK / fwdK, fwdK);
  std::printf("  %-34s %8.0f MB/s (%.2f s)\n", "bare tcp-stream sessions", mbK / bareK, bareK);
  std::printf("  forward / bare tcp-stream = %.2f\n", bareK / fwdK);
  // stop waits for the exit, which frees kForwardPort for the managers created below.
  stop(daemon);

  // The relay's copy buffer: the daemon's manager code in this process, one size at a time.
  std::printf("relay copy buffer (same manager code in this process), one connection, %zu MiB:\n", total >> 20);
  for (std::size_t size : {std::size_t(2048), std::size_t(16 << 10), std::size_t(64 << 10), std::size_t(256 << 10)}) {
    auto m = std::make_shared<sshForwardManager>();
    m->manageListeners = true;
    m->deployID = "app.me";
    m->legacyPath = (dir / "legacy.json").string();
    m->relayBufferSize = size;
    // Takes the place of the daemon's way to the service: each relayed connection opens its
    // session through the same opener as the bare baseline.
    m->openTarget = [opener](qx::OpeningCtx ctx, std::string sel, int p) -> qx::awaitable<qx::StreamPtr> {
      co_return co_await opener->openTCPSessionStream(std::move(ctx), std::move(sel), "127.0.0.1", p);
    };
    // The same forward as in box.json, handed over directly as a list, so this phase reads no
    // record file.
    std::vector<coreInstanceSummary> rows(1);
    rows[0].Name = "box";
    rows[0].Status = "running";
    rows[0].SSHForwardEnabled = true;
    rows[0].SSHForwardPort = kForwardPort;
    rows[0].SSHForwardTargetPort = port;
    run(m->syncFromItems(qx::Context::background(), rows));
    double best = 1e9;
    for (int round = 0; round < 2; ++round)
      best = std::min(best, timed(1, total, [](std::size_t n) { return tcpFetch(kForwardPort, n); }));
    // Has to finish before the next pass, whose new manager listens on the same port.
    run(m->shutdown());
    // The baseline is the bare time from the single-connection rounds above; it is not measured
    // again for each size.
    std::printf("  %6zu KiB: %8.0f MB/s  (/ bare tcp-stream = %.2f)\n", size >> 10, rate(best), bare / best);
  }

  stop(socat);
  // End of input lets the script's stdin read return, so it exits by itself before the stream is
  // closed.
  source->CloseWrite();
  source->Close();
  fs::remove_all(dir);
  return 0;
}
