// The forward manager in process: the banner probe table, merge and claim rules, and a
// synchronisation with real loopback listeners and fake core sessions (listeners per claim,
// probes that never hold the manager's mutex, relayed connections that end with the manager).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "ssh/forward_manager.h"

namespace fs = std::filesystem;
using namespace qx::admin;
using namespace std::chrono_literals;

namespace {

// Drives the task on the global runtime's executor and blocks the calling thread until it ends. An
// exception thrown by the task comes out of this call, which is what EXPECT_THROW around run()
// relies on.
template <class T>
T run(qx::awaitable<T> task) {
  return qx::block_on_value(qx::Runtime::global().executor(), std::move(task));
}
void run(qx::awaitable<void> task) { qx::block_on(qx::Runtime::global().executor(), std::move(task)); }

// A loopback TCP server on an ephemeral port whose every connection gets `serve` (blocking
// socket calls on threads of its own).
class Peer {
 public:
  // The socket is bound and listening before the constructor returns, so a test can take port()
  // and dial at once; connections wait in the backlog until the accept thread picks them up.
  explicit Peer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so sin_port stays 0 and the kernel picks a free port; getsockname below
    // reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the thread uses fd_, mu_, conns_ and workers_, which are all ready by the time
    // the constructor body runs.
    th_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept4 fail, and that is how
        // this loop ends.
        if (c < 0) return;
        std::lock_guard lk(mu_);
        // The descriptor is recorded before its worker starts and is closed only by the
        // destructor. A `serve` function must not close it: the number could be reused while
        // conns_ still lists it.
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters. Shutting the listener down ends the accept thread, and joining it
  // guarantees that neither vector grows any more. Shutting the connections down then wakes
  // workers blocked in recv so that they can be joined. Descriptors are closed last, when no
  // thread uses them.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process; on an error the
// rest is dropped silently.
void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (or the test shuts the socket down).
void drain(int fd) {
  char b[4096];
  // Keeps the socket open without sending, so the probe judges what was sent before, or the
  // silence, and not a close.
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
}

// "SSH-2.0-peer\r\n", then echoes.
void sshLikeEcho(int fd) {
  sendAll(fd, "SSH-2.0-peer\r\n");
  char b[65536];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) sendAll(fd, std::string_view(b, static_cast<std::size_t>(n)));
}

// Returns "ok" when the probe accepts the peer, otherwise the text of its exception, so that a
// table row can compare one string. `deadline` bounds only the probe; the dial has its own 30 s
// context.
std::string probeText(int port, std::chrono::milliseconds deadline) {
  return run([](int port, std::chrono::milliseconds deadline) -> qx::awaitable<std::string> {
    auto ctx = qx::Context::background().with_timeout(30s);
    // Outside the try on purpose: a failed dial throws out of run() and fails the test instead of
    // passing for a probe verdict.
    auto conn = co_await qx::dial_tcp(qx::opening(ctx), "127.0.0.1:" + std::to_string(port));
    std::string out = "ok";
    try {
      co_await probeSSHBanner(conn, deadline);
    } catch (const std::exception& e) {
      out = qx::error_text(e);
    }
    // Reached on both paths, since the catch above swallows the probe's error.
    conn->close();
    co_return out;
  }(port, deadline));
}

TEST(BannerProbe, Table) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    std::string want;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"ssh banner", [](int fd) { sendAll(fd, "SSH-2.0-x"); drain(fd); }, "ok"},
      {"banner in pieces", [](int fd) { sendAll(fd, "SS"); std::this_thread::sleep_for(20ms); sendAll(fd, "H-2.0\r\n"); drain(fd); }, "ok"},
      {"partial then close", [](int fd) { sendAll(fd, "SS"); ::shutdown(fd, SHUT_WR); drain(fd); },
       "SSH target port is not an SSH service"},
      {"http text", [](int fd) { sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); drain(fd); },
       "SSH target port is not an SSH service"},
      {"short line", [](int fd) { sendAll(fd, "S\n"); drain(fd); }, "SSH target port is not an SSH service"},
      {"300 bytes of noise", [](int fd) { sendAll(fd, std::string(300, 'S')); drain(fd); },
       "SSH target port is not an SSH service"},
      {"closes at once", [](int fd) { ::shutdown(fd, SHUT_WR); drain(fd); }, "SSH target closed before sending a banner"},
      {"silence past the deadline", [](int fd) { drain(fd); }, "SSH target did not send a banner: "},
  };
  for (const auto& c : cases) {
    // A fresh server per row; its destructor ends the row's drain() even if the probe left the
    // connection open.
    Peer peer(c.serve);
    // Only the silent peer needs a short deadline; the others answer whatever the
    // machine's speed, so they get a long one.
    bool silent = c.want == "SSH target did not send a banner: ";
    std::string got = probeText(peer.port(), silent ? 300ms : 60s);
    if (c.want.ends_with(": ")) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The text
      // after ": " is the underlying error, which the table leaves open.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // A null stream must be reported as an exception with its own text, not dereferenced.
  EXPECT_EQ(run([]() -> qx::awaitable<std::string> {
              try {
                co_await probeSSHBanner(nullptr, 1s);
              } catch (const std::exception& e) {
                co_return qx::error_text(e);
              }
              co_return "ok";
            }()),
            "SSH target is unavailable");
}

// Builds a state with SSH on. The forward counts as enabled exactly when `fwd` is positive: 2201
// gives an enabled forward on 2201, 0 a disabled one. `sshPort` matters to the host network cases,
// where it can equal the forward port.
instanceState stateOf(std::string name, std::string mode, std::int64_t fwd, std::int64_t target, std::int64_t sshPort = 0) {
  instanceState s;
  s.Name = std::move(name);
  s.NetworkMode = std::move(mode);
  s.EnableSSH = true;
  s.SSHPort = sshPort;
  s.SSHForwardEnabled = fwd > 0;
  s.SSHForwardPort = fwd;
  s.SSHForwardTargetPort = target;
  return s;
}

coreInstanceSummary coreRow(std::string name, std::string status, std::string mode = "nat") {
  coreInstanceSummary r;
  r.Name = std::move(name);
  r.Status = std::move(status);
  r.NetworkMode = std::move(mode);
  r.OwnerDeployID = "app.me";
  // SSH settings of the core never count.
  r.SSHForwardEnabled = true;
  // A decoy: if the merge copied it, "coreonly" would claim a port and "b" would show 40999
  // instead of 2201.
  r.SSHForwardPort = 40999;
  return r;
}

TEST(ForwardRows, MergeTakesSSHSettingsFromStatesOnly) {
  auto rows = mergeSSHForwardItems({stateOf("b", "nat", 2201, 22), stateOf("lonely", "nat", 2202, 22)},
                                   {coreRow("coreonly", "running"), coreRow("b", "running")});
  ASSERT_EQ(rows.size(), 3u);
  // Core rows come first in the core's order, then the states that have no core row; the indices
  // below depend on it.
  EXPECT_EQ(rows[0].Name, "coreonly");
  EXPECT_FALSE(claimsForwardPort(rows[0]));
  EXPECT_EQ(rows[1].Name, "b");
  EXPECT_EQ(rows[1].SSHForwardPort, 2201);
  EXPECT_EQ(rows[1].OwnerDeployID, "app.me");
  EXPECT_EQ(rows[2].Name, "lonely");
  // No core row exists for this instance, so the merge fills in the status itself.
  EXPECT_EQ(rows[2].Status, "stopped");
  // The bare name is enough inside the instance's own deployment; from another one the owner is
  // appended.
  EXPECT_EQ(resolveSSHForwardTargetSelector(rows[1], "app.me"), "b");
  EXPECT_EQ(resolveSSHForwardTargetSelector(rows[1], "other"), "b@app.me");
}

TEST(ForwardRows, HostNetworkLoopsAreRefused) {
  // Forward port to the instance that claimed it.
  std::map<std::int64_t, std::string> claims{{2222, "self"}, {2300, "other"}};
  coreInstanceSummary self;
  self.Name = "self";
  self.NetworkMode = "host";
  self.SSHForwardEnabled = true;
  self.SSHForwardPort = 2222;
  // No target port is set yet, so the SSH port serves as the target: 2222 equals the forward's own
  // port, a connection to itself.
  self.SSHPort = 2222;
  EXPECT_EQ(sshForwardTargetValidationError(self, claims),
            "host network ssh forward target port 2222 points back to the same ssh forward listener");
  // An explicit target port wins over SSHPort, so the check now looks up 2300 and finds the claim
  // of "other".
  self.SSHForwardTargetPort = 2300;
  EXPECT_EQ(sshForwardTargetValidationError(self, claims),
            "host network ssh forward target port 2300 points to ssh forward listener of other");
  // Same ports, but outside the host network port 2300 belongs to the instance and not to the
  // host, so there is no loop.
  self.NetworkMode = "nat";
  EXPECT_EQ(sshForwardTargetValidationError(self, claims), "");
}

// A manager in its active role whose listeners bind ephemeral loopback ports (the asked port is
// remembered) and whose targets are opened by the test.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps the files of different tests and parallel runs apart.
    dir_ = fs::temp_directory_path() / ("qx-forward-manager-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    m_ = std::make_shared<sshForwardManager>();
    m_->runtime = std::make_shared<sshForwardRuntimeStore>((dir_ / "runtime.json").string());
    m_->legacyPath = (dir_ / "legacy.json").string();
    m_->deployID = "app.me";
    m_->manageListeners = true;
    // Replaces the real bind: the asked address serves only as a key and the listener gets
    // whatever port is free, so tests can claim fixed numbers such as 42201 without needing them
    // on the host. The map is locked because this hook may run on a runtime thread while the test
    // thread reads it.
    m_->listen = [this](qx::Executor ex, std::string_view addr) {
      auto ln = qx::listen(ex, "127.0.0.1:0");
      std::lock_guard lk(mu_);
      bound_[std::string(addr)] = ln->port();
      return ln;
    };
  }
  // Shutdown comes before the manager is released and the directory removed, because it still
  // writes the runtime file. A test may already have called it, so a second shutdown must be
  // harmless.
  void TearDown() override {
    run(m_->shutdown());
    m_.reset();
    fs::remove_all(dir_);
  }
  // Translates a claimed port to the one really bound, 0 if no listener was asked for. Keys have
  // the form ":42201". An entry stays after its listener stops, so a nonzero result doesn't prove
  // that it still listens.
  int boundPort(std::int64_t asked) {
    std::lock_guard lk(mu_);
    auto it = bound_.find(":" + std::to_string(asked));
    return it == bound_.end() ? 0 : it->second;
  }
  qx::Json runtimeFile() {
    std::ifstream in(dir_ / "runtime.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return qx::parse_json_first(text);
  }
  // Returns only when the synchronisation is complete, probes included, so checks that follow see
  // its final result.
  void sync(std::vector<instanceState> states, std::vector<coreInstanceSummary> rows) {
    run(m_->syncFromSources(qx::Context::background(), states, rows));
  }

  fs::path dir_;
  std::shared_ptr<sshForwardManager> m_;
  std::mutex mu_;
  std::map<std::string, int> bound_;
};

qx::awaitable<qx::StreamPtr> dialPort(qx::OpeningCtx ctx, int port) {
  co_return co_await qx::dial_tcp(std::move(ctx), "127.0.0.1:" + std::to_string(port));
}

TEST_F(ManagerFixture, ClaimsListenersAndTheRuntimeFile) {
  Peer ssh(sshLikeEcho);
  int sshPort = ssh.port();
  // Whatever instance and port the manager asks for, the connection goes to the one peer above.
  m_->openTarget = [sshPort](qx::OpeningCtx ctx, std::string, int) { return dialPort(std::move(ctx), sshPort); };
  // alpha and beta both ask for 42201 and the first one gets it. gone has no core row, so it
  // counts as stopped. hosty targets its own forward port, and chain targets alpha's.
  sync({stateOf("alpha", "nat", 42201, 22), stateOf("beta", "nat", 42201, 22), stateOf("gone", "nat", 42203, 22),
        stateOf("hosty", "host", 42204, 42204, 42204), stateOf("chain", "host", 42205, 42201)},
       {coreRow("alpha", "running"), coreRow("beta", "running"), coreRow("hosty", "running", "host"),
        coreRow("chain", "running", "host"), coreRow("plain", "running")});
  EXPECT_EQ(m_->listenerNames(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(m_->findReservedPortOwner(42201), "alpha");
  auto doc = runtimeFile();
  // Compares the whole object, so an unexpected "error" member would fail too; beta and gone below
  // are likewise not ready without an error.
  EXPECT_EQ(doc["instances"]["alpha"], qx::parse_json_first(R"({"ready": true})"));
  EXPECT_EQ(doc["instances"]["beta"], qx::parse_json_first(R"({"ready": false})"));
  EXPECT_EQ(doc["instances"]["gone"], qx::parse_json_first(R"({"ready": false})"));
  EXPECT_EQ(doc["instances"]["hosty"]["error"],
            "host network ssh forward target port 42204 points back to the same ssh forward listener");
  EXPECT_EQ(doc["instances"]["chain"]["error"],
            "host network ssh forward target port 42201 points to ssh forward listener of alpha");
  EXPECT_FALSE(doc["instances"].contains("plain"));

  // A changed port: the old listener stops, the new one starts in the same synchronisation.
  int first = boundPort(42201);
  sync({stateOf("alpha", "nat", 42210, 22)}, {coreRow("alpha", "running")});
  EXPECT_EQ(m_->findReservedPortOwner(42201), "");
  EXPECT_EQ(m_->findReservedPortOwner(42210), "alpha");
  EXPECT_NE(boundPort(42210), 0);
  // Dials the port really bound for 42201, since nothing ever listened on 42201 itself.
  EXPECT_THROW(run(dialPort(qx::opening(qx::Context::background().with_timeout(10s)), first)), qx::Error)
      << "the old listener still accepts";
}

// A probe that waits on an unreachable target ends with its budget and never holds the mutex.
TEST_F(ManagerFixture, UnreachableTargetIsBoundedAndNeverHoldsTheMutex) {
  // Guards only `opening`; it is unrelated to the manager's own mutex, which this test is about.
  std::mutex gate;
  std::condition_variable cv;
  bool opening = false;
  // Bounds the wait in the hook below, and is also the window in which the test thread must make
  // its checks.
  m_->probeOpenBudget = 2s;
  m_->openTarget = [&](qx::OpeningCtx ctx, std::string, int) -> qx::awaitable<qx::StreamPtr> {
    {
      std::lock_guard lk(gate);
      opening = true;
    }
    cv.notify_all();
    co_await qx::wait_done(ctx.ctx);  // a target that never answers
    throw ctx.ctx.err();
  };
  // sync() blocks until the probe gives up, so it needs a thread of its own while this one queries
  // the manager.
  std::thread refresher([&] { sync({stateOf("alpha", "nat", 42201, 22)}, {coreRow("alpha", "running")}); });
  {
    std::unique_lock lk(gate);
    cv.wait(lk, [&] { return opening; });
  }
  // Would block until the probe ends if the probe held the mutex.
  EXPECT_EQ(m_->findReservedPortOwner(42201), "alpha");
  // The listener is already registered while its probe is still waiting, so readiness doesn't
  // decide whether a port is served.
  EXPECT_EQ(m_->listenerNames(), std::vector<std::string>{"alpha"});
  // The error and the file are final only after the synchronisation has returned.
  refresher.join();
  EXPECT_EQ(m_->lastErrorOf("alpha"), "SSH target is not reachable: context deadline exceeded");
  EXPECT_EQ(runtimeFile()["instances"]["alpha"]["ready"], false);
}

// Relayed connections end with the manager: shutdown closes both sides, every task is gone and
// the runtime file holds no instance.
TEST_F(ManagerFixture, ShutdownEndsRelayedConnections) {
  Peer ssh(sshLikeEcho);
  int sshPort = ssh.port();
  m_->openTarget = [sshPort](qx::OpeningCtx ctx, std::string, int) { return dialPort(std::move(ctx), sshPort); };
  sync({stateOf("alpha", "nat", 42201, 22)}, {coreRow("alpha", "running")});
  int port = boundPort(42201);
  ASSERT_NE(port, 0);
  auto client = run(dialPort(qx::opening(qx::Context::background().with_timeout(10s)), port));
  std::string echoed = run([](qx::StreamPtr c) -> qx::awaitable<std::string> {
    co_await c->write_all("ping\n");
    std::string got;
    char b[256];
    // The banner and the echo may arrive in one read or several, so it collects until the echoed
    // line is complete; a read of 0 means the stream ended.
    while (got.find("ping\n") == std::string::npos) {
      std::size_t n = co_await c->read_some(b, sizeof b);
      if (n == 0) break;
      got.append(b, n);
    }
    co_return got;
  }(client));
  EXPECT_EQ(echoed, "SSH-2.0-peer\r\nping\n");
  EXPECT_EQ(m_->activeTasks(), 2);  // the accept task and the connection
  run(m_->shutdown());
  EXPECT_EQ(m_->activeTasks(), 0);
  // The banner and echo were consumed above, so only the end of the stream is left. A relay still
  // alive would keep this read waiting.
  EXPECT_EQ(run(client->read_to_end()), "") << "the relayed connection outlived the manager";
  client->close();
  std::ifstream in(dir_ / "runtime.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared byte for byte: two-space indent and a final newline, which the legacy file in the
  // next test doesn't have.
  EXPECT_EQ(text, "{\n  \"instances\": {}\n}\n");
}

TEST_F(ManagerFixture, RemoveForwardRewritesTheFiles) {
  m_->openTarget = nullptr;
  // beta is stopped: it gets no listener but still has an entry in the runtime file.
  sync({stateOf("alpha", "nat", 42201, 22), stateOf("beta", "nat", 42202, 22)},
       {coreRow("alpha", "running"), coreRow("beta", "stopped")});
  // No synchronisation follows, so the removal itself has to stop the listener, release the port
  // and rewrite both files.
  run(m_->removeForward("alpha"));
  EXPECT_EQ(m_->findReservedPortOwner(42201), "");
  EXPECT_TRUE(m_->listenerNames().empty());
  auto doc = runtimeFile();
  EXPECT_FALSE(doc["instances"].contains("alpha"));
  // Only the named instance is dropped; the entries of the others survive the rewrite.
  EXPECT_TRUE(doc["instances"].contains("beta"));
  std::ifstream in(dir_ / "legacy.json");
  std::string legacy((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(legacy, "{\n  \"disabled\": {}\n}");
}

}  // namespace
