// Throughput of TCP connections into an instance through the simulator's
// tcp-stream (raw upgrade, yamux client and server, the simulator's copy to
// the target), against direct TCP connections to the same sink and against
// hashicorp's Go yamux pair carrying the same bytes, all in this run: one
// stream, then 64 concurrent streams. Prints MB/s and the ratios.
//
//   streams_bench [total bytes, default 512 MiB] [path of the Go peer]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_config.h"
#include "core/core_streams.h"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

// Runs one transfer over several roads and compares the times. main starts the simulator as a
// child process and a byte-counting sink in this process, then hands measure an Opener for each
// road. measure opens the connections, and send_and_wait pushes the bytes through them and checks
// the count that comes back. The simulator must answer before timing starts, so a one-byte
// transfer is retried first; the Go peer runs as a separate command that reports its own seconds.
extern char** environ;
namespace fs = std::filesystem;
using namespace qx::admin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 32 * 1024;

// platform-sim on a socket of its own; its log goes to a file.
struct Sim {
  pid_t pid = -1;
  std::string socket;
  Sim(const fs::path& dir) {
    socket = (dir / "core.sock").string();
    // The temporary stream closes at the end of this statement, so the seed is written out before
    // the child starts.
    std::ofstream(dir / "seed.json") << R"({"instances": [{"name": "box1", "status": "running"}]})";
    std::string env_dir = "QX_SIM_SANDBOX_DIR=" + (dir / "sandboxes").string();
    std::vector<std::string> args = {QX_PLATFORM_SIM_BIN, "--socket", socket, "--seed", (dir / "seed.json").string()};
    // These pointers refer into args, which must stay unchanged until the spawn; a null pointer
    // ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env_dir.data());
    envp.push_back(nullptr);
    std::string log = (dir / "sim.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Success only means the process exists, not that its socket accepts connections yet; main's
    // retry loop covers that gap.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start platform-sim\n");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waiting after the signal reaps the child, so it is gone before main deletes the directory it
  // uses.
  ~Sim() {
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

qx::awaitable<void> send_and_wait(qx::StreamPtr s, std::size_t n) {
  std::string chunk(kChunk, 'b');
  for (std::size_t sent = 0; sent < n;) {
    // The last piece may be short: 70000 bytes go out as 32768, 32768 and 4464.
    std::size_t m = std::min(kChunk, n - sent);
    co_await s->write_all(std::string_view(chunk.data(), m));
    sent += m;
  }
  // Closing only the write side ends the sink's read loop and leaves the other direction open for
  // its count. Without it both ends would wait for each other.
  s->shutdown_write();
  // Waiting for the count makes the timing include delivery to the sink, not just local buffering.
  std::string tail = co_await s->read_to_end(64);  // the sink's count
  if (tail != std::to_string(n)) {
    std::fprintf(stderr, "sink received %s of %zu bytes\n", tail.c_str(), n);
    std::exit(1);
  }
  s->close();
}

// Reads a connection to its end and answers the byte count.
qx::awaitable<void> sink_one(qx::StreamPtr s) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  try {
    while (std::size_t n = co_await s->read_some(buf.data(), buf.size())) total += n;
    co_await s->write_all(std::to_string(total));
  } catch (...) {
  }
  s->close();
}

qx::awaitable<void> sink(qx::ListenerPtr l) {
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    while (true) {
      auto s = co_await l->accept();
      // Spawned rather than awaited, so the next accept does not wait for this connection to
      // finish.
      qx::spawn(ex, sink_one(s), "sink");
    }
  } catch (...) {
  }
}

using Opener = std::function<qx::awaitable<qx::StreamPtr>()>;

// k connections from `open`, each sending total/k bytes; seconds for all.
double measure(qx::Runtime& rt, Opener open, std::size_t total, int k) {
  // k must be at least 1: with 0 no coroutine would ever set done.
  return qx::block_on_value(rt.executor(), [](Opener open, std::size_t total, int k) -> qx::awaitable<double> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<qx::StreamPtr> conns;
    // All connections are open before the clock starts, so dialling and upgrades are not timed.
    for (int i = 0; i < k; ++i) conns.push_back(co_await open());
    auto left = std::make_shared<int>(k);
    auto mu = std::make_shared<std::mutex>();
    auto done = std::make_shared<qx::Event>();
    auto t0 = Clock::now();
    for (auto& c : conns) {
      // State goes in as parameters, which the coroutine frame keeps; captures would die with this
      // lambda at the end of the iteration, while the coroutine may still run.
      auto one = [](qx::StreamPtr c, std::size_t n, std::shared_ptr<int> left, std::shared_ptr<std::mutex> mu,
                    std::shared_ptr<qx::Event> done) -> qx::awaitable<void> {
        co_await send_and_wait(c, n);
        std::lock_guard lk(*mu);
        if (--*left == 0) done->set();
      };
      // With the default 512 MiB and k = 64, each connection sends 8 MiB.
      qx::spawn(ex, one(c, total / static_cast<std::size_t>(k), left, mu, done), "bench conn");
    }
    co_await done->wait();
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
  }(std::move(open), total, k));
}

// Returns the seconds the peer prints first, or -1 if it cannot be run or prints no number.
double go_pair(const std::string& peer, std::size_t total, int k) {
  std::string cmd = peer + " -mode bench -n " + std::to_string(total) + " -streams " + std::to_string(k);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double secs = -1;
  if (std::fscanf(f, "%lf", &secs) != 1) secs = -1;
  ::pclose(f);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::size_t(512) << 20);
  std::string peer = argc > 2 ? argv[2] : YAMUX_GO_PEER;
  bool have_go = fs::exists(peer);

  fs::path dir = fs::temp_directory_path() / ("qx-streams-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    Sim sim(dir);
    ::setenv("QUENLIX_HUX_BACKEND_ADDR", ("unix://" + sim.socket).c_str(), 1);
    qx::Runtime rt(4, 2);
    // Port 0 lets the kernel pick a free port; the real one is read back below.
    auto listener = qx::listen(rt.executor(), "127.0.0.1:0");
    qx::spawn(rt.executor(), sink(listener), "sink");
    const std::string addr = listener->address();
    const int port = static_cast<int>(listener->port());

    // Wait until the simulator answers a session (it was just started).
    auto client = newDefaultCoreBackendClient();
    auto opener = std::make_shared<coreTCPStreamOpener>(client);
    // The coroutine uses the captures in place, so the Opener must outlive it; measure holds it in
    // its own frame.
    Opener via_core = [opener, port]() -> qx::awaitable<qx::StreamPtr> {
      qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
      co_return co_await opener->openTCPSessionStream(qx::opening(ctx), "box1", "127.0.0.1", port);
    };
    Opener direct = [addr]() -> qx::awaitable<qx::StreamPtr> {
      qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
      co_return co_await qx::dial_tcp(qx::opening(ctx), addr);
    };
    for (int attempt = 0;; ++attempt) {
      try {
        measure(rt, via_core, 1, 1);
        break;
      } catch (const std::exception& e) {
        // Attempts 0 to 500 each sleep 20 ms after failing, about 10 s in all, before the next
        // failure gives up.
        if (attempt > 500) {
          std::fprintf(stderr, "simulator not answering: %s\n", e.what());
          return 1;
        }
        usleep(20000);
      }
    }

    std::printf("%zu MiB per run\n", total >> 20);
    std::printf("%-10s %14s %14s %14s %12s %12s\n", "streams", "direct MB/s", "tcp-stream MB/s", "Go pair MB/s",
                "ours/direct", "ours/Go");
    for (int k : {1, 64}) {
      double d = measure(rt, direct, total, k);
      double o = measure(rt, via_core, total, k);
      double g = have_go ? go_pair(peer, total, k) : -1;
      // Rates use decimal megabytes, unlike the MiB heading: 512 MiB counts as 536.9 MB.
      double mb = static_cast<double>(total) / 1e6;
      // Both roads carry the same bytes, so the speed ratio is the inverse time ratio: d = 0.5 s
      // and o = 1.0 s give 0.50. Without a Go time its columns show 0.
      std::printf("%-10d %14.0f %14.0f %14.0f %12.2f %12.2f\n", k, mb / d, mb / o, g > 0 ? mb / g : 0.0, d / o,
                  g > 0 ? g / o : 0.0);
    }
    if (!have_go) std::printf("(Go peer %s not found: build the yamux_go_peer target)\n", peer.c_str());
    listener->close();
    rt.stop();
  }
  fs::remove_all(dir);
  return 0;
}
