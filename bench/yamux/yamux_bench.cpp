// Throughput of yamux sessions on TCP loopback: one stream and 64 concurrent
// streams through our client and server, against the same bytes over direct
// TCP connections and through hashicorp's Go client and server (one Go
// process), all measured in this run. Prints MB/s and the ratios.
//
//   yamux_bench [total bytes, default 1 GiB] [path of the Go peer]
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/yamux.hpp"

namespace ym = qx::yamux;
using qx::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Senders and receivers use the same size in the direct and the yamux run, so the chunk size
// doesn't skew their ratio.
constexpr std::size_t kChunk = 32 * 1024;

// Sends `n` bytes, the last chunk cut to fit: 70000 goes out as 32768, 32768 and 4464. Shutting
// down the write side afterwards is what ends the receiver's drain().
awaitable<void> send_bytes(qx::StreamPtr s, std::size_t n) {
  std::string chunk(kChunk, 'b');
  for (std::size_t sent = 0; sent < n;) {
    std::size_t m = std::min(kChunk, n - sent);
    co_await s->write_all(std::string_view(chunk.data(), m));
    sent += m;
  }
  s->shutdown_write();
}

// Reads and discards until read_some returns 0, the end of the stream; it would wait on if the
// sender left its side open.
awaitable<std::size_t> drain(qx::StreamPtr s) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  while (std::size_t n = co_await s->read_some(buf.data(), buf.size())) total += n;
  co_return total;
}

// Runs `k` senders and `k` receivers; returns when all bytes arrived.
struct Join {
  // Receivers still running. Copies of Join share this counter and the event, so each coroutine
  // can take its own copy by value.
  std::shared_ptr<int> left;
  std::shared_ptr<qx::Event> done = std::make_shared<qx::Event>();
  explicit Join(int n) : left(std::make_shared<int>(n)) {}
};

awaitable<void> receive_one(qx::StreamPtr s, std::size_t want, Join j, std::shared_ptr<std::mutex> mu) {
  std::size_t got = co_await drain(s);
  // A wrong count ends the whole process, so a short transfer can't show up as a good speed.
  if (got != want) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", got, want);
    std::exit(1);
  }
  // The counter is a plain int and the runtime has four threads, so the decrement and the test for
  // the last receiver happen under one lock.
  std::lock_guard lk(*mu);
  if (--*j.left == 0) j.done->set();
}

// Direct TCP: k connections, each carrying total/k bytes.
awaitable<double> direct_tcp(std::size_t total, int k) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which is then read back for the dial address.
  auto listener = qx::listen(ex, "127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(listener->port());
  // 1 GiB over 64 connections is 16 MiB each.
  std::size_t per = total / k;
  Join j(k);
  auto mu = std::make_shared<std::mutex>();
  auto start = Clock::now();
  for (int i = 0; i < k; ++i) {
    // Dialing and accepting in turn leaves one connection pending at a time, so `c` and `s` are
    // the two ends of the same one.
    auto c = co_await qx::dial_tcp(qx::opening(qx::Context()), addr);
    auto s = co_await listener->accept();
    qx::spawn(ex, send_bytes(c, per), "bench send");
    qx::spawn(ex, receive_one(s, per, j, mu), "bench receive");
  }
  // Waits for the receivers, not the senders: the clock stops when the data has been read, not
  // when it was handed to the socket.
  co_await j.done->wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  listener->close();
  co_return secs;
}

// Our client and server over one TCP connection: k streams of total/k bytes.
awaitable<double> ours(std::size_t total, int k) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto listener = qx::listen(ex, "127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(listener->port());
  auto c = co_await qx::dial_tcp(qx::opening(qx::Context()), addr);
  auto s = co_await listener->accept();
  // One connection carries all the streams, so the listener is done after a single accept.
  listener->close();
  ym::Options opt;
  // Well above the 64 streams that are opened in a burst below.
  opt.accept_backlog = 1024;
  auto client = ym::client(c, opt);
  auto server = ym::server(s, opt);
  std::size_t per = total / k;
  Join j(k);
  auto mu = std::make_shared<std::mutex>();
  // The connection and both sessions exist by now, so the time covers opening the streams and
  // moving the data.
  auto start = Clock::now();
  // Accepting runs beside the opening loop. The lambda takes its state as parameters, which are
  // copied into the coroutine frame; captures would be lost with the temporary lambda object at
  // the first suspension. Which stream is accepted first doesn't matter, as each carries `per`
  // bytes.
  qx::spawn(ex, [](ym::SessionPtr server, int k, std::size_t per, Join j, std::shared_ptr<std::mutex> mu) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < k; ++i) {
      auto st = co_await server->accept();
      qx::spawn(ex, receive_one(st, per, j, mu), "bench receive");
    }
  }(server, k, per, j, mu), "bench accept");
  for (int i = 0; i < k; ++i) {
    auto st = co_await client->open();
    qx::spawn(ex, send_bytes(st, per), "bench send");
  }
  co_await j.done->wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  client->close();
  server->close();
  co_return secs;
}

// Runs the peer and reads the seconds it prints as its first output. 0 stands for no result, which
// main shows as 0.0 MB/s.
double go_pair(const std::string& peer, std::size_t total, int k) {
  std::string cmd = peer + " -mode bench -n " + std::to_string(total) + " -streams " + std::to_string(k);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  double secs = 0;
  if (std::fscanf(f, "%lf", &secs) != 1) secs = 0;
  ::pclose(f);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::size_t(1) << 30);
  std::string peer = argc > 2 ? argv[2] : YAMUX_GO_PEER;
  bool have_go = std::filesystem::exists(peer);
  qx::Runtime rt(4);
  // Decimal megabytes: 1 GiB in 0.5 s is 2147.5 MB/s. The guard turns a missing time into 0
  // instead of a division by zero.
  auto mbps = [&](double secs) { return secs > 0 ? double(total) / secs / 1e6 : 0.0; };

  std::printf("yamux throughput, %zu MiB client->server on TCP loopback, 4 I/O threads\n", total >> 20);
  for (int k : {1, 64}) {
    // The runs follow one another, so they don't compete for the processor.
    double tcp = qx::block_on_value(rt.executor(), direct_tcp(total, k));
    double our = qx::block_on_value(rt.executor(), ours(total, k));
    double go = have_go ? go_pair(peer, total, k) : 0;
    std::printf("%2d stream%s: direct TCP %8.1f MB/s | ours %8.1f MB/s | Go pair %8.1f MB/s\n", k, k == 1 ? " " : "s",
                mbps(tcp), mbps(our), mbps(go));
    // Both rates use the same total, so this is direct time over yamux time: 0.5 s against 1.0 s
    // prints 0.50.
    std::printf("           ours/TCP %.2f", mbps(our) / mbps(tcp));
    if (go > 0) std::printf(" | ours/Go %.2f", mbps(our) / mbps(go));
    std::printf("\n");
  }
  if (!have_go) std::printf("(Go peer %s not found: build the yamux_go_peer target)\n", peer.c_str());
  return 0;
}
