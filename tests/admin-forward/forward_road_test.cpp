// Road tests of the SSH-forward daemon: real quenlix-admin processes (daemon and HTTP mode)
// against the platform simulator, a banner service running inside a simulated instance, real
// TCP clients on the forward's host port. Runs inside scripts/run-in-netns.sh and
// scripts/with-platform-root.sh (private network namespace and /qorapp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <qx/http_client.hpp>
#include <qx/digest.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "../admin/admin_road.h"
#include "core/core_streams.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace adminroad;

// Sorted keys, so entries compare whatever their member order.
nlohmann::json sorted(const std::string& text) { return nlohmann::json::parse(text); }

nlohmann::json runtimeEntry(const std::string& name) {
  try {
    auto doc = sorted(readFile(kRuntimeFile));
    if (doc.contains("instances") && doc["instances"].contains(name)) return doc["instances"][name];
  } catch (const std::exception&) {
  }
  return nullptr;
}

qx::Json listRow(const std::string& name) {
  auto list = request("", "GET", "/api/list");
  for (const auto& r : list.json())
    if (r.value("name", "") == name) return r;
  return nullptr;
}

// A banner service inside the instance: sends "SSH-2.0-qxroad\r\n" to every client, then echoes.
// It prints its port and ends when its input ends.
class InsideService {
 public:
  explicit InsideService(const std::string& instance) {
    conn_ = startInsideService(pythonService(instance, R"(
import os, socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.sendall(b"SSH-2.0-qxroad\r\n")
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except OSError:
        pass
    c.close()
)" + std::string(kServeEachClient)),
                               port_);
  }
  ~InsideService() { stop(); }
  int port() const { return port_; }
  void stop() {
    if (!conn_) return;
    conn_->CloseWrite();
    std::string rest = run([](qx::admin::execStreamConnPtr c) -> qx::awaitable<std::string> {
      co_return co_await [](qx::admin::execStreamConnPtr c) -> qx::awaitable<std::string> {
        std::string got;
        char b[256];
        while (true) {
          std::size_t n = co_await c->read_some(b, sizeof b);
          if (n == 0) co_return got;
          got.append(b, n);
        }
      }(c);
    }(conn_));
    conn_->Close();
    conn_.reset();
  }

 private:
  qx::admin::execStreamConnPtr conn_;
  int port_ = 0;
};

// A checksumming service inside the instance. Each connection sends one command line:
// "sink" (the service reads to the end, then prints "sink <count> <sha256>" and answers
// "<count> <sha256>\n"), or "source <n>" (the service sends n random bytes, prints
// "source <n> <sha256>" and closes). It prints its port first and ends when its input ends.
class ChecksumService {
 public:
  explicit ChecksumService(const std::string& instance) {
    conn_ = startInsideService(pythonService(instance, R"(
import hashlib, os, socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print("port", s.getsockname()[1], flush=True)
lock = threading.Lock()
def report(*words):
    with lock:
        print(*words, flush=True)
def serve(c):
    buf = b""
    try:
        while b"\n" not in buf:
            d = c.recv(65536)
            if not d:
                return
            buf += d
        line, rest = buf.split(b"\n", 1)
        words = line.split()
        if words[0] == b"sink":
            h, n = hashlib.sha256(rest), len(rest)
            try:
                while True:
                    d = c.recv(1 << 20)
                    if not d:
                        break
                    h.update(d)
                    n += len(d)
            except OSError as e:
                report("sink-error", n, e)
                return
            report("sink", n, h.hexdigest())
            try:
                c.sendall(b"%d %s\n" % (n, h.hexdigest().encode()))
            except OSError:
                pass
        elif words[0] == b"source":
            n = left = int(words[1])
            h = hashlib.sha256()
            while left:
                d = os.urandom(min(left, 1 << 20))
                h.update(d)
                c.sendall(d)
                left -= len(d)
            report("source", n, h.hexdigest())
    except OSError as e:
        report("error", e)
    finally:
        c.close()
)" + std::string(kServeEachClient)),
                               port_);
  }
  ~ChecksumService() {
    conn_->CloseWrite();
    conn_->Close();
  }
  int port() const { return port_; }
  // The next line the service printed (without its newline).
  std::string nextLine() {
    while (pending_.find('\n') == std::string::npos) {
      std::string more = run([](qx::admin::execStreamConnPtr c) -> qx::awaitable<std::string> {
        char b[4096];
        std::size_t n = co_await c->read_some(b, sizeof b);
        co_return std::string(b, n);
      }(conn_));
      if (more.empty()) return std::exchange(pending_, "");
      pending_ += more;
    }
    auto nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

 private:
  qx::admin::execStreamConnPtr conn_;
  int port_ = 0;
  std::string pending_;
};

// A plain blocking TCP client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Every byte, in as many writes as it takes; false when the connection broke.
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Reads until `marker` arrived or the stream ended.
  std::string readUntil(const std::string& marker) {
    std::string got;
    char b[4096];
    while (got.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string readToEnd() { return readUntil(std::string(1, '\0') + "never"); }
  // Everything up to the end of the stream (large replies: no marker search).
  std::string readAll() {
    std::string got;
    std::string b(1 << 20, '\0');
    while (true) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) return got;
      got.append(b.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Whether a listener may take the port (as the daemon's, with SO_REUSEADDR).
bool portFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ForwardRoad, ForwardsReadinessClaimsAndShutdown) {
  InsideService service("alpha");
  std::string p = std::to_string(service.port());
  writeState("alpha", R"({"name": "alpha", "network_mode": "nat", "enable_ssh": true, "ssh_forward_enabled": true, "ssh_forward_port": 42201, "ssh_forward_target_port": )" + p + "}");
  writeState("beta", R"({"name": "beta", "network_mode": "nat", "enable_ssh": true, "ssh_forward_enabled": true, "ssh_forward_port": 42201, "ssh_forward_target_port": )" + p + "}");
  writeState("hosty", R"({"name": "hosty", "network_mode": "host", "enable_ssh": true, "ssh_port": 42202, "ssh_forward_enabled": true, "ssh_forward_port": 42202})");
  writeState("chain", R"({"name": "chain", "network_mode": "host", "enable_ssh": true, "ssh_port": 42204, "ssh_forward_enabled": true, "ssh_forward_port": 42203, "ssh_forward_target_port": 42201})");

  auto http = startHTTP();
  auto daemon = startDaemon();
  // The first refresh runs before the control socket opens.
  ASSERT_TRUE(eventually([] { return fs::exists(kDefaultControl); })) << daemon->log();
  EXPECT_EQ(runtimeEntry("alpha"), sorted(R"({"ready": true})")) << daemon->log();
  EXPECT_EQ(runtimeEntry("beta"), sorted(R"({"ready": false})"));
  EXPECT_EQ(runtimeEntry("hosty"),
            sorted(R"({"ready": false, "error": "host network ssh forward target port 42202 points back to the same ssh forward listener"})"));
  EXPECT_EQ(runtimeEntry("chain"),
            sorted(R"({"ready": false, "error": "host network ssh forward target port 42201 points to ssh forward listener of alpha"})"));
  EXPECT_TRUE(portFree(42202)) << "a refused forward listens";
  EXPECT_TRUE(portFree(42203)) << "a refused forward listens";

  {
    Client c(42201);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.readUntil("\r\n"), "SSH-2.0-qxroad\r\n");
    c.send("hello through the forward\n");
    EXPECT_EQ(c.readUntil("forward\n"), "hello through the forward\n");
  }
  auto alpha = listRow("alpha");
  EXPECT_EQ(alpha["ssh_forward"], true);
  EXPECT_EQ(alpha["ssh_forward_ready"], true) << alpha.dump();
  EXPECT_EQ(listRow("beta")["ssh_forward_ready"], false);
  EXPECT_EQ(listRow("hosty")["ssh_forward_error"],
            "host network ssh forward target port 42202 points back to the same ssh forward listener");

  // Port checks: the daemon's own table and the HTTP process's route through it.
  const std::string ctl = kDefaultControl;
  EXPECT_EQ(request(ctl, "POST", "/check-port", R"({"port": 42201, "name": "alpha"})").json(),
            qx::parse_json_first(R"({"available": true, "message": "port is already assigned to this instance"})"));
  auto taken = request(ctl, "POST", "/check-port", R"({"port": 42201, "name": "beta"})").json();
  EXPECT_EQ(taken["available"], false);
  EXPECT_TRUE(taken["message"].get<std::string>().ends_with("address already in use")) << taken.dump();
  EXPECT_EQ(request(ctl, "POST", "/check-port", R"({"port": 42250})").json(),
            qx::parse_json_first(R"({"available": true, "message": "port is available"})"));
  EXPECT_TRUE(portFree(42250));
  EXPECT_EQ(request("", "POST", "/api/check-port", R"({"port": 42251, "name": "alpha"})").json(),
            qx::parse_json_first(R"({"available": true, "message": "port is available"})"));
  EXPECT_EQ(request("", "POST", "/api/check-port", R"({"port": 42201, "name": "gamma"})").json()["message"],
            "port is reserved by quenlix instance alpha");
  // A host port another program holds: the daemon's refusal reaches the page with its text.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(42252);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto held = request("", "POST", "/api/check-port", R"({"port": 42252})").json();
    ::close(fd);
    EXPECT_EQ(held["available"], false);
    EXPECT_TRUE(held["message"].get<std::string>().ends_with("address already in use")) << held.dump();
  }

  // Relayed connections leave no descriptor behind; the daemon starts no child.
  std::string fdDir = "/proc/" + std::to_string(daemon->pid()) + "/fd";
  int baseline = countDir(fdDir);
  for (int i = 0; i < 20; ++i) {
    Client c(42201);
    ASSERT_EQ(c.readUntil("\r\n"), "SSH-2.0-qxroad\r\n");
    c.send("x\n");
    ASSERT_EQ(c.readUntil("x\n"), "x\n");
  }
  EXPECT_TRUE(eventually([&] { return countDir(fdDir) <= baseline; }))
      << countDir(fdDir) << " descriptors, " << baseline << " before the connections";
  std::string children;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task"))
    children += readFile(t.path().string() + "/children");
  EXPECT_EQ(children, "");

  // A refresh held up by a slow core blocks no port check.
  core("POST", "/sim/requests/clear");
  core("POST", "/sim/fault", R"({"route": "/api/list", "method": "GET", "delay_ms": 600000})");
  ASSERT_TRUE(eventually([] { return core("GET", "/sim/requests").body.find("/api/list") != std::string::npos; }));
  EXPECT_EQ(request(ctl, "POST", "/check-port", R"({"port": 42201, "name": "alpha"})").json()["available"], true);

  // SIGTERM during that refresh: accepting stops, relayed connections end, nothing is ready.
  Client open(42201);
  ASSERT_EQ(open.readUntil("\r\n"), "SSH-2.0-qxroad\r\n");
  daemon->kill(SIGTERM);
  int st = daemon->wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << daemon->log();
  EXPECT_EQ(open.readToEnd(), "");
  EXPECT_EQ(readFile(kRuntimeFile), "{\n  \"instances\": {}\n}\n");
  EXPECT_FALSE(fs::exists(kDefaultControl));
  EXPECT_FALSE(Client(42201).connected()) << "still accepting after SIGTERM";
  EXPECT_TRUE(portFree(42201));
  core("POST", "/sim/fault/clear", "{}");

  // Restarted: ready again; the inside service stops: an error, in the file and the list.
  auto again = startDaemon();
  ASSERT_TRUE(eventually([] { return runtimeEntry("alpha") == sorted(R"({"ready": true})"); }))
      << again->log();
  // Deleting an instance in the HTTP process forgets its forward there too: the legacy forward
  // file (which only that process writes) is rewritten.
  core("POST", "/api/stop", R"({"name": "beta"})");
  ASSERT_TRUE(eventually([] {
    for (const auto& r : qx::parse_json_first(core("GET", "/api/list").body))
      if (r.value("name", "") == "beta") return r.value("status", "") == "stopped";
    return false;
  }));
  auto deleted = request("", "POST", "/api/delete", R"({"name": "beta"})");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(readFile("/qorapp/var/quenlix-ssh-forward.json"), "{\n  \"disabled\": {}\n}");

  service.stop();
  ASSERT_TRUE(eventually([] {
    auto e = runtimeEntry("alpha");
    return e.is_object() && e.value("ready", true) == false && !e.value("error", "").empty();
  })) << again->log();
  alpha = listRow("alpha");
  EXPECT_EQ(alpha["ssh_forward_ready"], false);
  EXPECT_NE(alpha["ssh_forward_error"], "");
  again->kill(SIGTERM);
  again->wait();
  for (const auto* n : {"alpha", "beta", "hosty", "chain"}) fs::remove(kStateDir + "/" + std::string(n) + ".json");
}

// Every byte a client sends through the forward reaches the instance, whether the client
// half-closes after its last write (and reads the answer) or closes right away; every byte the
// instance sends reaches the client. Checksummed on both sides.
TEST(ForwardRoad, EveryByteArrivesBothWays) {
  ChecksumService service("alpha");
  writeState("alpha", R"({"name": "alpha", "network_mode": "nat", "enable_ssh": true, "ssh_forward_enabled": true, "ssh_forward_port": 42211, "ssh_forward_target_port": )" +
                          std::to_string(service.port()) + "}");
  auto daemon = startDaemon();
  // The service sends no banner, so the forward is not "ready"; it listens all the same. (A
  // connection that sends no command is not reported.)
  ASSERT_TRUE(eventually([] { return Client(42211).connected(); })) << daemon->log();

  constexpr std::size_t kSize = 64u << 20;
  std::string data(kSize, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  const std::string sum = qx::sha256_hex(data);
  const std::string want = std::to_string(kSize) + " " + sum;

  struct Case {
    const char* name;
    int transfers;
    bool halfClose;
  } cases[] = {{"half-close after the last write", 20, true}, {"close right after the last write", 5, false}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.transfers; ++i) {
      SCOPED_TRACE(std::string(c.name) + ", transfer " + std::to_string(i));
      Client client(42211);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.sendAll("sink\n"));
      ASSERT_TRUE(client.sendAll(data));
      if (c.halfClose) {
        client.shutdownWrite();
        EXPECT_EQ(client.readAll(), want + "\n");
      } else {
        client.close();
      }
      ASSERT_EQ(service.nextLine(), "sink " + want) << daemon->log();
    }
  }

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("from the instance, transfer " + std::to_string(i));
    Client client(42211);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendAll("source " + std::to_string(kSize) + "\n"));
    std::string got = client.readAll();
    std::string line = service.nextLine();
    EXPECT_EQ(line, "source " + std::to_string(got.size()) + " " + qx::sha256_hex(got)) << daemon->log();
    ASSERT_EQ(got.size(), kSize);
  }
  daemon->kill(SIGTERM);
  int st = daemon->wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << daemon->log();
  fs::remove(kStateDir + "/alpha.json");
}

TEST(ForwardRoad, ControlSocket) {
  // mkdtemp: concurrent road tests share process ids (PID namespaces) but not /tmp.
  std::string tmpl = (fs::temp_directory_path() / "qx-forward-control-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  {
    auto d = startDaemon({"QUENLIX_HUX_SSH_FORWARD_CONTROL_ADDR=127.0.0.1:18942"});
    int st = d->wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    EXPECT_NE(d->log().find("ssh forward control address must be a unix socket"), std::string::npos) << d->log();
  }

  // The HTTP process with no daemon: the dial error.
  const std::string sock = (dir / "ctl.sock").string();
  {
    auto http = std::make_unique<Process>(std::vector<std::string>{
        "QUENLIX_HUX_LISTEN=" + std::string(kAdminListen), "QUENLIX_HUX_SSH_FORWARD_CONTROL_ADDR=unix:" + sock});
    ASSERT_TRUE(eventually([] {
      try {
        return request("", "GET", "/api/list").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }));
    auto down = request("", "POST", "/api/check-port", R"({"port": 42260})").json();
    EXPECT_EQ(down["available"], false);
    EXPECT_EQ(down["message"], "host port check failed: dial unix " + sock + ": connect: no such file or directory");

    for (const std::string form : {"unix:", "unix://"}) {
      // A file left by an earlier run is replaced; the mode ignores the umask.
      std::ofstream(sock) << "stale";
      // An invalid gateway port: the gateway status is {"ready": false} whatever else listens.
      auto d = startDaemon({"QUENLIX_HUX_SSH_FORWARD_CONTROL_ADDR=" + form + sock, "QUENLIX_HUX_PUBLISH_HTTP_PORT=0"}, 077);
      ASSERT_TRUE(eventually([&] {
        struct stat st {};
        return ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      })) << d->log();
      struct stat st {};
      ::stat(sock.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0666u) << form;

      struct Case {
        std::string method, path, body;
        int status;
        std::string reply;
      } cases[] = {
          {"POST", "/check-port", R"({"port": 0})", 200, R"({"available": false, "message": "invalid port"})"},
          {"POST", "/check-port", R"({"port": 70000})", 200, R"({"available": false, "message": "invalid port"})"},
          {"POST", "/check-port", R"({"port": 42261, "kind": "x"})", 400, ""},
          {"POST", "/check-port", "", 400, R"({"error": "empty body"})"},
          {"GET", "/check-port", "", 405, R"({"error": "method not allowed"})"},
          {"POST", "/check-port", R"({"port": 42261})", 200, R"({"available": true, "message": "port is available"})"},
          {"GET", "/publish-http-gateway-status", "", 200, R"({"ready": false})"},
          {"POST", "/publish-http-gateway-status", "", 405, R"({"error": "method not allowed"})"},
          {"GET", "/other", "", 404, ""},
      };
      for (const auto& c : cases) {
        auto r = request(sock, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << form << c.method << " " << c.path << " " << c.body << ": " << r.body;
        if (!c.reply.empty()) {
          EXPECT_EQ(r.json(), qx::parse_json_first(c.reply)) << c.method << " " << c.path << " " << c.body;
        }
      }
      // Through the HTTP process's route, answered by the daemon.
      EXPECT_EQ(request("", "POST", "/api/check-port", R"({"port": 42262})").json(),
                qx::parse_json_first(R"({"available": true, "message": "port is available"})"));
      d->kill(SIGTERM);
      d->wait();
      EXPECT_FALSE(fs::exists(sock)) << form;
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return adminroad::runRoadTests(argc, argv); }
