// Pass-through throughput against the server it fronts, measured side by side
// in one process on loopback: an upstream HTTP server on a unix socket (the
// core's place) and a reverse proxy in front of it on TCP, set up as the admin
// service sets up its core pass-through. The upstream, the proxy and the
// clients each run on a runtime of their own, as the three processes of a real
// deployment would. Prints direct and proxied figures and
// their ratio (proxy/direct; for latencies direct/proxy, so 1.0 is parity and
// higher is better everywhere).
//
// The stand-in core runs on the same runtime as the proxy, so a faster runtime
// lifts both sides. Proxied, every exchange takes two hops instead of one
// (the proxy serves like the core and sends like a client), so at a fixed
// concurrency the ratios stay near 0.5x whether the loop is bound by CPU or
// by wake-ups (more proxy threads do not move it). --core-threads, --proxy-threads and --client-threads set the
// I/O threads of each side (default: the runtime's).
//
//   qx_proxy_bench [--stream-mib N] [--upload-mib N] [--requests N] [--concurrency N] [--rounds N]
//                  [--only stream|blob|upload|small] [--core-threads N]
//                  [--proxy-threads N] [--client-threads N]
//
// With --core-socket PATH and one or more --front HOST:PORT, the small-reply
// load runs against running processes instead: GET --path (default
// /api/capabilities) from the core's socket directly and through each front
// (e.g. two builds of the admin service in front of one core), in turns.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/reverse_proxy.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"

using namespace std::chrono;
using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::size_t size_param(const Request& req) {
  auto v = qx::parse_int(req.query("size"));
  return v && *v > 0 ? static_cast<std::size_t>(*v) : 0;
}

// The stand-in core: streamed replies, fixed-length replies, uploads, small answers.
awaitable<void> upstream(Request& req, ResponseWriter& w) {
  if (req.path == "/stream" || req.path == "/blob") {
    std::size_t total = size_param(req);
    if (req.path == "/blob") w.header().set("Content-Length", std::to_string(total));
    w.header().set("Content-Type", "application/octet-stream");
    std::string piece(kPiece, 'x');
    for (std::size_t sent = 0; sent < total; sent += piece.size())
      co_await w.write(std::string_view(piece).substr(0, std::min(piece.size(), total - sent)));
    co_return;
  }
  if (req.path == "/upload") {
    std::vector<char> buf(kPiece);
    std::size_t total = 0;
    while (std::size_t n = co_await req.body->read_some(buf.data(), buf.size())) total += n;
    co_await w.write(std::to_string(total));
    co_return;
  }
  co_await w.write("{\"ok\":true}");
}

struct Side {
  const char* name;
  qx::http::Client* client;
  std::string base;  // URL prefix
};

awaitable<std::size_t> drain(qx::http::ClientResponse& r) {
  std::unique_ptr<char[]> buf(new char[kPiece]);  // not zero-filled: a small reply stays cheap
  std::size_t total = 0;
  while (std::size_t n = co_await r.read_some(buf.get(), kPiece)) total += n;
  co_return total;
}

awaitable<double> stream_mb_s(Side s, std::size_t bytes) {
  auto t0 = steady_clock::now();
  qx::http::ClientRequest streamReq("GET", s.base + "/stream?size=" + std::to_string(bytes));
  auto r = co_await s.client->request(qx::whole(qx::Context()), std::move(streamReq));
  std::size_t got = co_await drain(*r);
  double secs = duration<double>(steady_clock::now() - t0).count();
  if (got != bytes) throw qx::Error("stream: got " + std::to_string(got) + " bytes");
  co_return bytes / 1e6 / secs;
}

awaitable<double> upload_mb_s(Side s, std::size_t bytes) {
  std::string piece(kPiece, 'u');
  std::size_t sent = 0;
  qx::http::ClientRequest rq("POST", s.base + "/upload");
  rq.body_length = static_cast<std::int64_t>(bytes);
  rq.body_source = [&](char* data, std::size_t size) -> awaitable<std::size_t> {
    std::size_t n = std::min({size, piece.size(), bytes - sent});
    std::memcpy(data, piece.data(), n);
    sent += n;
    co_return n;
  };
  auto t0 = steady_clock::now();
  auto r = co_await s.client->request(qx::whole(qx::Context()), rq);
  std::string answer = co_await r->read_all(SIZE_MAX);
  double secs = duration<double>(steady_clock::now() - t0).count();
  if (answer != std::to_string(bytes)) throw qx::Error("upload: upstream read " + answer);
  co_return bytes / 1e6 / secs;
}

struct Load {
  double per_s = 0;
  double p50_ms = 0;
  // Summed over the slices.
  std::vector<double> lat;
  double secs = 0;
  void add(const Load& slice) {
    lat.insert(lat.end(), slice.lat.begin(), slice.lat.end());
    secs += slice.secs;
    std::sort(lat.begin(), lat.end());
    per_s = secs > 0 ? lat.size() / secs : 0;
    p50_ms = lat.empty() ? 0 : lat[lat.size() / 2];
  }
};

// `total` requests of `path` from `workers` concurrent tasks.
Load load(qx::Runtime& rt, Side s, const std::string& path, int workers, int total) {
  std::atomic<int> next{0};
  std::vector<std::vector<double>> lat(workers);
  auto t0 = steady_clock::now();
  std::vector<std::thread> waiters;
  std::mutex mu;
  std::string failure;
  for (int i = 0; i < workers; ++i) {
    waiters.emplace_back([&, i] {
      try {
        qx::block_on(rt.executor(), [](Side s, std::string url, std::atomic<int>& next, int total,
                                       std::vector<double>& out) -> awaitable<void> {
          while (next.fetch_add(1) < total) {
            auto t = steady_clock::now();
            qx::http::ClientRequest loadReq("GET", url);
            auto r = co_await s.client->request(qx::whole(qx::Context()), std::move(loadReq));
            std::size_t got = co_await drain(*r);
            bool short_body = r->content_length >= 0 && got != static_cast<std::size_t>(r->content_length);
            if (r->status != 200 || short_body)
              throw qx::Error(url + ": status " + std::to_string(r->status) + ", " + std::to_string(got) +
                              " bytes");
            out.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
          }
        }(s, s.base + path, next, total, lat[i]));
      } catch (const std::exception& e) {
        std::lock_guard lk(mu);
        failure = e.what();
        next = total;
      }
    });
  }
  for (auto& t : waiters) t.join();
  if (!failure.empty()) throw qx::Error(failure);
  double secs = duration<double>(steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load l;
  l.per_s = all.size() / secs;
  l.p50_ms = all.empty() ? 0 : all[all.size() / 2];
  l.lat = std::move(all);
  l.secs = secs;
  return l;
}

void row(const char* what, double direct, double proxied, const char* unit, bool lower_is_better = false);

// CPU time of the whole process (all three sides), in seconds.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The rate of `bytes` moved `rounds` times each way, direct and proxied in turns, and the
// process's CPU time per GiB of each (load-independent: the proxied figure holds the extra hop).
template <class Run>
void transfer_rows(const std::string& what, int rounds, std::size_t bytes, Run run) {
  double td = 0, tp = 0, cd = 0, cp = 0;
  for (int i = 0; i < rounds; ++i) {
    double c0 = cpu_seconds();
    td += bytes / 1e6 / run(true);
    double c1 = cpu_seconds();
    tp += bytes / 1e6 / run(false);
    cd += c1 - c0;
    cp += cpu_seconds() - c1;
  }
  double gib = rounds * static_cast<double>(bytes) / (1 << 30);
  row((what + ", " + std::to_string(rounds) + " rounds").c_str(), rounds * bytes / 1e6 / td,
      rounds * bytes / 1e6 / tp, "MB/s");
  row(("  CPU time of " + what).c_str(), cd * 1000 / gib, cp * 1000 / gib, "ms/GiB", true);
}

void row(const char* what, double direct, double proxied, const char* unit, bool lower_is_better) {
  double ratio = lower_is_better ? direct / proxied : proxied / direct;
  std::printf("%-34s %12.2f %12.2f  %-6s %7.2fx\n", what, direct, proxied, unit, ratio);
}

// The small-reply load against a running core and the fronts before it.
int external(const std::string& core_socket, const std::vector<std::string>& fronts, const std::string& path,
             int requests, int concurrency, int rounds, unsigned client_threads) {
  qx::Runtime rt(client_threads);
  qx::http::Client::Options direct_opts;
  direct_opts.dialer = qx::http::fixed_dialer(qx::parse_address(core_socket));
  qx::http::Client direct_client(direct_opts);
  std::vector<std::unique_ptr<qx::http::Client>> front_clients;
  std::vector<Side> sides;
  for (auto& f : fronts) {
    front_clients.push_back(std::make_unique<qx::http::Client>());
    sides.push_back(Side{f.c_str(), front_clients.back().get(), "http://" + f});
  }
  Side direct{"direct", &direct_client, "http://core"};
  int rc = 0;
  try {
    Load d;
    std::vector<Load> p(sides.size());
    int slice = std::max(1, requests / rounds);
    for (int i = 0; i < rounds; ++i) {
      d.add(load(rt, direct, path, concurrency, slice));
      for (std::size_t k = 0; k < sides.size(); ++k) p[k].add(load(rt, sides[k], path, concurrency, slice));
    }
    std::printf("%-34s %12s %12s  %-6s %8s\n", "", "direct", "front", "", "ratio");
    std::string c = ", concurrency " + std::to_string(concurrency);
    for (std::size_t k = 0; k < sides.size(); ++k) {
      std::printf("front %s, GET %s\n", sides[k].name, path.c_str());
      row(("  small reply" + c).c_str(), d.per_s, p[k].per_s, "req/s");
      row(("  small reply p50" + c).c_str(), d.p50_ms, p[k].p50_ms, "ms", true);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx_proxy_bench: %s\n", e.what());
    rc = 1;
  }
  rt.stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t stream_mib = 256, upload_mib = 256;
  int requests = 2000;
  int concurrency = 16;
  int rounds = 5;  // alternating slices of the request loads
  std::string only;  // one of stream, blob, upload, small (for profiling)
  std::string core_socket, path = "/api/capabilities";
  std::vector<std::string> fronts;
  unsigned core_threads = 0, proxy_threads = 0, client_threads = 0;  // 0: the runtime's default
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--stream-mib") stream_mib = v;
    else if (a == "--upload-mib") upload_mib = v;
    else if (a == "--requests") requests = v;
    else if (a == "--concurrency") concurrency = std::max(1, v);
    else if (a == "--rounds") rounds = std::max(1, v);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--core-threads") core_threads = v;
    else if (a == "--proxy-threads") proxy_threads = v;
    else if (a == "--client-threads") client_threads = v;
    else if (a == "--core-socket") core_socket = argv[i + 1];
    else if (a == "--front") fronts.push_back(argv[i + 1]);
    else if (a == "--path") path = argv[i + 1];
  }
  if (!core_socket.empty()) return external(core_socket, fronts, path, requests, concurrency, rounds, client_threads);
  qx::Runtime core_rt(core_threads), proxy_rt(proxy_threads), rt(client_threads);
  std::string sock = "/tmp/qx-proxy-bench-" + std::to_string(::getpid()) + ".sock";
  ::unlink(sock.c_str());
  qx::Address core_addr = qx::parse_address(sock);

  qx::http::Server core(upstream);
  auto core_listener = qx::listen(core_rt.executor(), core_addr);
  qx::spawn(core_rt.executor(), core.serve(core_listener), "bench core");

  // The pass-through as the admin service builds it (single host, unix
  // transport, target path joined in front, 100 ms flushes).
  qx::http::Dialer transport = qx::http::fixed_dialer(core_addr);
  qx::http::ReverseProxyOptions po;
  po.dial = [transport](qx::OpeningCtx ctx, const Request&) { return transport(std::move(ctx)); };
  po.transport = transport;
  po.rewrite = [](const Request& req, qx::http::ProxyRequest& out) {
    out.target = qx::http::ReverseProxy::join_target("", req);
  };
  po.flush_interval = milliseconds(100);
  qx::http::ReverseProxy proxy(std::move(po));
  qx::http::Server front(proxy.handler());
  auto front_listener = qx::listen(proxy_rt.executor(), "127.0.0.1:0");
  qx::spawn(proxy_rt.executor(), front.serve(front_listener), "bench proxy");

  qx::http::Client::Options direct_opts;
  direct_opts.dialer = qx::http::fixed_dialer(core_addr);
  qx::http::Client direct_client(direct_opts);
  qx::http::Client proxy_client;
  Side direct{"direct", &direct_client, "http://core"};
  Side proxied{"proxy", &proxy_client, "http://127.0.0.1:" + std::to_string(front_listener->port())};

  int rc = 0;
  try {
      std::printf("%-34s %12s %12s  %-6s %8s\n", "", "direct", "proxy", "", "ratio");
      auto ex = rt.executor();
      std::size_t sb = stream_mib << 20, ub = upload_mib << 20;
      auto want = [&](const char* what) { return only.empty() || only == what; };
      if (want("stream")) {
        transfer_rows("streamed reply " + std::to_string(stream_mib) + " MiB", rounds, sb, [&](bool d) {
          return qx::block_on_value(ex, stream_mb_s(d ? direct : proxied, sb));
        });
      }
      if (want("blob")) {
      int big_requests = std::max(16, requests / 4 / rounds);
      Load bd, bp;
      for (int i = 0; i < rounds; ++i) {
        bd.add(load(rt, direct, "/blob?size=1048576", concurrency, big_requests));
        bp.add(load(rt, proxied, "/blob?size=1048576", concurrency, big_requests));
      }
      std::string c = ", concurrency " + std::to_string(concurrency);
      row(("1 MiB reply" + c).c_str(), bd.per_s, bp.per_s, "req/s");
      row(("1 MiB reply p50" + c).c_str(), bd.p50_ms, bp.p50_ms, "ms", true);
      }
      if (want("upload")) {
        transfer_rows("upload " + std::to_string(upload_mib) + " MiB", rounds, ub, [&](bool d) {
          return qx::block_on_value(ex, upload_mb_s(d ? direct : proxied, ub));
        });
      }
      if (want("small")) {
      // Direct and proxied take turns in slices: a machine whose load
      // changes during the run weighs on both alike.
      Load sd16, sp16;
      for (int i = 0; i < rounds; ++i) {
        sd16.add(load(rt, direct, "/small", concurrency, std::max(1, requests / rounds)));
        sp16.add(load(rt, proxied, "/small", concurrency, std::max(1, requests / rounds)));
      }
      std::string c = ", concurrency " + std::to_string(concurrency);
      row(("small reply" + c).c_str(), sd16.per_s, sp16.per_s, "req/s");
      row(("small reply p50" + c).c_str(), sd16.p50_ms, sp16.p50_ms, "ms", true);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qx_proxy_bench: %s\n", e.what());
      rc = 1;
    }
    front.close();
    core.close();
    ::unlink(sock.c_str());
    rt.stop();
    proxy_rt.stop();
    core_rt.stop();
    return rc;
  }
