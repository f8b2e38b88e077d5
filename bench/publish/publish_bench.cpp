// Requests per second and p99 latency at concurrency 16 for a 1 KiB reply of a service that an
// instance reaches on its loopback, measured in one run on loopback:
//   - through the publish gateway: client -> quenlix-admin daemon (port 53444) -> one core
//     tcp-stream session per request -> service,
//   - through Debian's nginx proxying to the same service directly, keep-alive to it off
//     (proxy_http_version 1.0, a new upstream connection per request), the baseline.
// Clients keep their own connection alive on both sides. Sandbox instances share the host's
// network, so the service runs in this process on a runtime of its own. Besides rates and
// latency percentiles it prints, per request, the CPU time, wake-ups and preemptions of the
// proxying processes (nginx and its workers; the daemon and the core simulator), which depend
// less on the machine's load than the rates do. QX_BENCH_CONCURRENCY sets another concurrency.
// Runs inside scripts/run-in-netns.sh and scripts/with-platform-root.sh (bench/publish/run.sh).
//
//   publish_bench QUENLIX_ADMIN_BIN NGINX_BIN [seconds per side, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "publish/publish_store.h"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServicePort = 18600;
constexpr int kNginxPort = 18700;
constexpr int kGatewayPort = 53444;
int gConcurrency = 16;  // QX_BENCH_CONCURRENCY sets another
constexpr double kSliceSeconds = 1;
const std::string kToken = "bench-token";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "publish_bench: %s\n", text.c_str());
  std::exit(1);
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) die("cannot start " + argv[0]);
  return pid;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET on a kept-alive connection; returns false when the connection has to be renewed.
bool exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char tmp[8192];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      }
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// CPU seconds (user + system) a process has used, all its threads.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < text.size()) {
    auto sp = text.find(' ', pos);
    if (sp == std::string::npos) sp = text.size();
    fields.push_back(text.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields 14 and 15 of the line; the list starts at field 3.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t parentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return static_cast<pid_t>(std::atoi(text.c_str() + close + 4));  // ") S PPID"
}

// Context switches of a process's threads: voluntary ones are sleeps that took a wake-up to
// end; involuntary ones are preemptions (the thread had more to do and waited for a CPU).
std::pair<double, double> switches(pid_t pid) {
  double woken = 0, preempted = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) woken += std::atof(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) preempted += std::atof(line.c_str() + 27);
    }
  }
  return {woken, preempted};
}

// CPU seconds and wake-ups of a process and its children (nginx's workers).
struct Usage {
  double cpu = 0, wakes = 0, preempts = 0;
  void add(pid_t pid) {
    cpu += cpuSeconds(pid);
    auto [w, p] = switches(pid);
    wakes += w;
    preempts += p;
  }
};
Usage usage(pid_t root, bool withChildren) {
  Usage u;
  u.add(root);
  if (!withChildren) return u;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && pid != root && parentOf(pid) == root) u.add(pid);
    }
    ::closedir(d);
  }
  return u;
}

// The process listening on the core socket (the simulator), by the socket's peer credentials.
pid_t corePid() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, "/qorapp/run/sys/quenlix-core.sock");
  ucred cred{};
  socklen_t len = sizeof cred;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : 0;
}

struct Result {
  double rps = 0;
  double p99ms = 0;
  long errors = 0;
  // CPU seconds and wake-ups of the proxying processes during the slices (nginx; or the daemon
  // and the simulator).
  double cpu[2] = {0, 0};
  double wakes[2] = {0, 0};
  double preempts[2] = {0, 0};
  void count(int i, const Usage& before, const Usage& after) {
    cpu[i] += after.cpu - before.cpu;
    wakes[i] += after.wakes - before.wakes;
    preempts[i] += after.preempts - before.preempts;
  }
  double pct(double q) const {
    return lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(static_cast<double>(lat.size()) * q))];
  }
  // Summed over the slices.
  std::vector<double> lat;
  double seconds = 0;
  void add(const Result& slice) {
    lat.insert(lat.end(), slice.lat.begin(), slice.lat.end());
    seconds += slice.seconds;
    errors += slice.errors;
    std::sort(lat.begin(), lat.end());
    rps = seconds > 0 ? static_cast<double>(lat.size()) / seconds : 0;
    p99ms = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
};

Result load(int port, const std::string& path, double seconds) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(gConcurrency);
  std::vector<long> errors(gConcurrency, 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < gConcurrency; ++t) {
    threads.emplace_back([&, t] {
      std::string buf;
      int fd = connectTo(port);
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) fd = connectTo(port);
        auto t0 = Clock::now();
        if (fd >= 0 && exchange(fd, request, buf)) {
          lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
          ++errors[t];
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Result r;
  for (int t = 0; t < gConcurrency; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    r.errors += errors[t];
  }
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / elapsed;
  r.p99ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.lat = std::move(all);
  r.seconds = elapsed;
  return r;
}

void waitFor(int port, const std::string& path) {
  std::string buf;
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      bool ok = exchange(fd, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n", buf);
      ::close(fd);
      if (ok) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("port " + std::to_string(port) + " did not answer " + path + ": " + buf);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: publish_bench QUENLIX_ADMIN_BIN NGINX_BIN [seconds]");
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* c = std::getenv("QX_BENCH_CONCURRENCY"); c && std::atoi(c) > 0) gConcurrency = std::atoi(c);

  // The service: 1 KiB for every request.
  qx::Runtime serviceRt(2, 1);
  std::string body(1024, 'x');
  auto server = std::make_shared<qx::http::Server>(
      [&body](qx::http::Request&, qx::http::ResponseWriter& w) -> qx::http::awaitable<void> {
        co_await qx::http::write_all(w, 200, "text/plain", body);
      });
  auto ln = qx::listen(serviceRt.executor(), "127.0.0.1:" + std::to_string(kServicePort));
  qx::spawn(serviceRt.executor(), server->serve(ln), "bench service");

  // The published record, written where the daemon reads it.
  qx::admin::httpPublishRecord rec;
  rec.ID = qx::admin::newRandomUUID();
  rec.Token = kToken;
  rec.InstanceName = "box";
  rec.Upstream = "http://127.0.0.1:" + std::to_string(kServicePort);
  qx::admin::newHTTPPublishStore()->save(rec);

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "MORVITH_APP_DEPLOY_ID=app.me", "QUENLIX_HUX_DISABLE_RESTORE=1",
                                  "QUENLIX_HUX_MODE=ssh-forward-daemon"};
  pid_t daemon = spawn({argv[1]}, env);

  fs::path ngDir = fs::temp_directory_path() / ("qx-publish-bench-" + std::to_string(::getpid()));
  fs::create_directories(ngDir);
  std::ofstream(ngDir / "nginx.conf") << "daemon off;\nworker_processes auto;\npid " << (ngDir / "nginx.pid").string()
                                      << ";\nerror_log stderr warn;\nevents { worker_connections 1024; }\n"
                                         "http {\n  access_log off;\n  client_body_temp_path "
                                      << ngDir.string() << ";\n  proxy_temp_path " << ngDir.string()
                                      << ";\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << kNginxPort
                                      << ";\n    location / {\n      proxy_pass http://127.0.0.1:" << kServicePort
                                      << ";\n      proxy_http_version 1.0;\n      proxy_buffering off;\n    }\n  }\n}\n";
  pid_t nginx = spawn({argv[2], "-p", ngDir.string(), "-c", (ngDir / "nginx.conf").string(), "-e", "stderr"},
                      {"PATH=/usr/bin:/bin"});

  waitFor(kNginxPort, "/");
  waitFor(kGatewayPort, "/publish/http/" + kToken + "/");

  // The two sides take turns in short slices: a machine whose load changes
  // during the run weighs on both alike.
  Result viaNginx, viaGateway;
  pid_t sim = corePid();
  int slices = std::max(1, static_cast<int>(seconds / kSliceSeconds + 0.5));
  for (int i = 0; i < slices; ++i) {
    Usage n0 = usage(nginx, true);
    viaNginx.add(load(kNginxPort, "/", seconds / slices));
    viaNginx.count(0, n0, usage(nginx, true));
    Usage d0 = usage(daemon, false), s0 = sim > 0 ? usage(sim, false) : Usage{};
    viaGateway.add(load(kGatewayPort, "/publish/http/" + kToken + "/", seconds / slices));
    viaGateway.count(0, d0, usage(daemon, false));
    if (sim > 0) viaGateway.count(1, s0, usage(sim, false));
  }

  std::printf("1 KiB replies, concurrency %d, %.0f s per side in %d alternating slices\n", gConcurrency, seconds,
              slices);
  std::printf("  nginx (keep-alive to the service off): %9.0f req/s  p99 %7.2f ms  errors %ld\n", viaNginx.rps,
              viaNginx.p99ms, viaNginx.errors);
  std::printf("  publish gateway (core tcp-stream):      %9.0f req/s  p99 %7.2f ms  errors %ld\n", viaGateway.rps,
              viaGateway.p99ms, viaGateway.errors);
  for (auto* r : {&viaNginx, &viaGateway})
    std::printf("  %-8s latency ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
                r == &viaNginx ? "nginx" : "gateway", r->pct(0.5), r->pct(0.9), r->pct(0.99), r->pct(0.999),
                r->lat.empty() ? 0 : r->lat.back());
  auto perRequest = [](const Result& r, const double* v, double scale) {
    return r.lat.empty() ? 0.0 : *v * scale / static_cast<double>(r.lat.size());
  };
  std::printf("  CPU per request (us): nginx %.0f; gateway daemon %.0f + core simulator %.0f\n",
              perRequest(viaNginx, &viaNginx.cpu[0], 1e6), perRequest(viaGateway, &viaGateway.cpu[0], 1e6),
              perRequest(viaGateway, &viaGateway.cpu[1], 1e6));
  std::printf("  wake-ups per request: nginx %.1f; gateway daemon %.1f + core simulator %.1f\n",
              perRequest(viaNginx, &viaNginx.wakes[0], 1), perRequest(viaGateway, &viaGateway.wakes[0], 1),
              perRequest(viaGateway, &viaGateway.wakes[1], 1));
  std::printf("  preemptions per request: nginx %.2f; gateway daemon %.2f + core simulator %.2f\n",
              perRequest(viaNginx, &viaNginx.preempts[0], 1), perRequest(viaGateway, &viaGateway.preempts[0], 1),
              perRequest(viaGateway, &viaGateway.preempts[1], 1));
  std::printf("  ratio gateway/nginx: rate %.2fx, p99 %.2fx (nginx p99 / gateway p99; 1.0 is parity)\n",
              viaNginx.rps > 0 ? viaGateway.rps / viaNginx.rps : 0,
              viaGateway.p99ms > 0 ? viaNginx.p99ms / viaGateway.p99ms : 0);
  std::fflush(stdout);

  ::kill(nginx, SIGTERM);
  ::kill(daemon, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  ::waitpid(daemon, nullptr, 0);
  std::error_code ec;
  fs::remove_all(ngDir, ec);
  server->close();
  ln->close();
  return 0;
}
