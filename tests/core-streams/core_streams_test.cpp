// Exec and TCP sessions against a real simulator process: merged output, window
// updates, context bounds, a real HTTP server inside an instance, and faults
// (the simulator killed, a reset stream, a peer that stops reading) without
// leaked descriptors or threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/core_config.h"
#include "core/core_streams.h"
#include "qx/runtime.hpp"

// Each test gets a freshly spawned simulator and a client pointed at its Unix socket, then drives
// coroutines to completion from the test thread and checks the bytes or the error that come back.
// The fixture records socket and thread counts before the simulator starts and compares them after
// client and simulator are gone, so setup and teardown order matter. Two helpers run blocking work
// on threads of their own: one owns the child process and drains its log, the other plays a badly
// behaved TCP peer. Their destructors unblock those threads before joining them.
extern char** environ;

namespace fs = std::filesystem;
using namespace qx::admin;
using namespace std::chrono_literals;

namespace {

int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Counts only descriptors whose link reads "socket:", so the directory handle opened here and the
// log pipe do not disturb the result.
int count_sockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminator; the zeroed buffer and the one byte held back keep target a
      // valid C string.
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A platform-sim process on a socket of its own with one running instance.
class SimProcess {
 public:
  explicit SimProcess(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    socket_ = (dir_ / "core.sock").string();
    std::ofstream(dir_ / "seed.json") << R"({"instances": [{"name": "box1", "status": "running"}]})";
    int err[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy that adddup2 places
    // on descriptor 2. The parent also closes its write end after the spawn, otherwise the reader
    // would never see end of file.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string sandboxes = "QX_SIM_SANDBOX_DIR=" + (dir_ / "sandboxes").string();
    std::vector<std::string> args = {QX_PLATFORM_SIM_BIN, "--socket", socket_, "--seed",
                                     (dir_ / "seed.json").string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(sandboxes.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn platform-sim");
    // Drains the log; ready once it says it listens.
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      // Ends when the last write end of the pipe closes, or on a read error.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        // Searches the whole log rather than the latest chunk, because the message may be split
        // over two reads.
        if (log_.find("listening on") != std::string::npos) ready_ = true;
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      // Wakes the constructor when the child exits without ever listening; waiting for ready_
      // alone would hang.
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return ready_ || ended_; });
    if (!ready_) throw std::runtime_error("platform-sim did not start: " + log_);
  }
  // The order matters: killing the child brings the end of file that lets the reader finish, and
  // the sandboxes are ended once no simulator is left to start more.
  ~SimProcess() {
    kill();
    reader_.join();
    end_instances();
  }
  // May be called again, as the destructor does after a test has killed the simulator itself.
  // Resetting pid_ after the reap keeps a second call from signalling an unrelated process that
  // got the same pid.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  // The instances' sandboxes are detached on purpose (they outlive their commands, as an
  // instance does); nothing outside a private PID namespace ends them, so the test does:
  // killing a sandbox's first process ends everything in its PID namespace.
  void end_instances() {
    // With the error code, a sandboxes directory that was never created yields an empty loop
    // instead of an exception inside the destructor.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "sandboxes", ec)) {
      if (e.path().extension() != ".holder") continue;
      std::ifstream in(e.path());
      long pid = 0;
      std::string started;
      // Zero and negative pids must be skipped, since kill would take them as process groups.
      if (!(in >> pid >> started) || pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name in the stat line stands in parentheses and may itself contain spaces or
      // ')', so fields are counted from the last one. In "77 (a) b) S 1 ...", skipping two
      // characters past it lands on "S", which is field 3.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      // Reads fields 3 to 22, leaving the process start time in field; pid and start time together
      // identify one process.
      for (int i = 3; i <= 22 && rest >> field; ++i) {
      }
      if (field == started) ::kill(static_cast<pid_t>(pid), SIGKILL);  // the same process, not a reused pid
    }
  }
  std::string socket() const { return socket_; }
  std::string log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::thread reader_;
  // Guards log_, ready_ and ended_, which the reader thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ready_ = false, ended_ = false;
};

// A loopback listener on an ephemeral port that accepts one connection and
// then does what the test asks (blocking socket calls on a thread of its own).
class RawPeer {
 public:
  enum class Mode { reset_after_request, never_read };
  explicit RawPeer(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port was left at zero for bind, so the kernel chose one and getsockname filled it in.
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, mode] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails when the destructor shuts the listener down before anyone has connected.
      if (c < 0) return;
      if (mode == Mode::reset_after_request) {
        char b[16];
        (void)::read(c, b, sizeof b);
        // Lingering with a zero timeout makes close send a reset instead of an orderly end of
        // stream. The read before it waits until the client's bytes have arrived, so the reset
        // hits an established stream.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      } else {
        // Holds the connection open without reading, so the buffers on the way fill up and the
        // sender stalls.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return done_; });
        ::close(c);
      }
    });
  }
  // Releases the thread wherever it waits: done_ ends the never_read wait, and the shutdown ends a
  // pending accept4. The descriptor is closed after the join, so the thread cannot use a number
  // that has been reused.
  ~RawPeer() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class CoreStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel runs and different tests apart.
    dir_ = fs::temp_directory_path() / ("qx-core-streams-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    qx::Runtime::global();  // its threads are there before counting
    // The baseline is taken before the simulator and client exist, so whatever they open must be
    // gone again by the end of TearDown.
    sockets_ = count_sockets();
    threads_ = count_dir("/proc/self/task");
    sim_ = std::make_unique<SimProcess>(dir_);
    ::setenv("QUENLIX_HUX_BACKEND_ADDR", ("unix://" + sim_->socket()).c_str(), 1);
    client_ = newDefaultCoreBackendClient();
  }
  void TearDown() override {
    client_.reset();
    // Copied now because the log goes away with sim_, while it is printed only after the leak
    // checks have had their say.
    std::string log = sim_->log();
    sim_.reset();  // its log reader thread ends with it
    // Closes finish on the sessions' strands: wait until the counts settle.
    int sockets = 0, threads = 0;
    // Polls for up to about 10 seconds (1000 rounds of 10 ms) and stops as soon as both counts are
    // back at or below the baseline.
    for (int i = 0; i < 1000; ++i) {
      sockets = count_sockets();
      threads = count_dir("/proc/self/task");
      if (sockets <= sockets_ && threads <= threads_) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(sockets, sockets_) << "sockets left open";
    EXPECT_LE(threads, threads_) << "threads left running";
    if (HasFailure()) std::cerr << "--- simulator log ---\n" << log;
    ::unsetenv("QUENLIX_HUX_BACKEND_ADDR");
    fs::remove_all(dir_);
  }

  template <class T>
  T run(qx::awaitable<T> task) {
    // Blocks the test thread until the task ends; an error thrown in the task comes out here,
    // which the tests below rely on.
    return qx::block_on_value(qx::Runtime::global().executor(), std::move(task));
  }
  void run(qx::awaitable<void> task) { qx::block_on(qx::Runtime::global().executor(), std::move(task)); }

  // Reads an exec session's output until `marker` appeared; returns it.
  static qx::awaitable<std::string> read_until(execStreamConn& conn, std::string marker) {
    std::string out;
    char buf[4096];
    // Searches all output so far, so a marker split over two reads is found. The result may hold
    // bytes beyond the marker.
    while (out.find(marker) == std::string::npos) {
      std::size_t n = co_await conn.read_some(buf, sizeof buf);
      // Zero means the output ended; without the throw the loop would never finish.
      if (n == 0) throw qx::Error("output ended before " + marker + ": " + out);
      out.append(buf, n);
    }
    co_return out;
  }

  fs::path dir_;
  int sockets_ = 0;
  int threads_ = 0;
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<coreBackendClient> client_;
};

qx::Context timeout_ctx(std::chrono::milliseconds d) { return qx::Context::background().with_timeout(d); }

TEST_F(CoreStreams, CommandOutputsAreMerged) {
  std::string out = run(runInstanceCommand(qx::whole(timeout_ctx(60s)), "box1",
                                           {"/bin/sh", "-c", "echo one; echo two >&2; echo three; cat; echo end"}));
  // Each output keeps its order; the input was closed at once, so cat ends.
  EXPECT_NE(out.find("one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("two\n"), std::string::npos) << out;
  EXPECT_LT(out.find("one\n"), out.find("three\n")) << out;
  EXPECT_LT(out.find("three\n"), out.find("end\n")) << out;
  // The exact size, 4 + 4 + 6 + 4 = 18 bytes, rules out lost, repeated or extra output. Where
  // "two" lands is left open, as it comes from the other output.
  EXPECT_EQ(out.size(), std::string("one\ntwo\nthree\nend\n").size()) << out;
}

TEST_F(CoreStreams, EightMebibytesOfOutputNeedWindowUpdates) {
  std::string out = run(runInstanceCommand(qx::whole(timeout_ctx(120s)), "box1",
                                           {"/bin/sh", "-c", "head -c 8388608 /dev/zero | tr '\\0' x; echo tail >&2"}));
  // 8 MiB of 'x' plus the five bytes of "tail\n".
  ASSERT_EQ(out.size(), 8388608u + 5u);
  // The first byte that is not 'x' must begin an unbroken "tail\n"; if the two outputs were mixed
  // within it, find would return npos.
  EXPECT_EQ(out.find_first_not_of('x'), out.find("tail\n")) << "stderr bytes inside stdout";
}

TEST_F(CoreStreams, CommandRunsInTheInstanceSandbox) {
  std::string out = run(runInstanceCommand(
      qx::whole(timeout_ctx(60s)), "box1",
      {"/bin/sh", "-c", "echo written > /etc/qx-core-streams-probe && cat /etc/qx-core-streams-probe && readlink /proc/self/ns/pid"}));
  char host_ns[64] = {};
  ASSERT_GT(::readlink("/proc/self/ns/pid", host_ns, sizeof host_ns - 1), 0);
  EXPECT_EQ(out.substr(0, 8), "written\n") << out;
  EXPECT_NE(out.substr(8), std::string(host_ns) + "\n") << "the instance shares the host's PID namespace";
  // Keeps the inequality above from passing on empty or unrelated output.
  EXPECT_EQ(out.substr(8, 5), "pid:[") << out;
  EXPECT_FALSE(fs::exists("/etc/qx-core-streams-probe")) << "a write inside the instance reached the host";
}

TEST_F(CoreStreams, NeverEndingCommandIsBoundedByItsContext) {
  try {
    run(runInstanceCommand(qx::whole(timeout_ctx(500ms)), "box1", {"/bin/sh", "-c", "echo started; sleep 1000"}));
    FAIL() << "a command that never ends returned";
  } catch (const qx::Error& e) {
    EXPECT_TRUE(e.is(qx::kDeadlineExceeded)) << e.what();
  }
}

TEST_F(CoreStreams, RefusalsAndArgumentErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {"  ", {"/bin/true"}, "name is required"},
      {"box1", {}, "no shell available"},
      {"box1", {" "}, "command is required"},
      {"nosuchbox", {"/bin/true"}, "instance not found"},
  };
  for (const auto& c : cases) {
    try {
      run(runInstanceCommand(qx::whole(timeout_ctx(30s)), c.name, c.argv));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const qx::Error& e) {
      // Compares the whole message, so added context around the error would fail the case too.
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// The selector is written into the request line: anything that is not a
// selector is refused before a connection is even made.
TEST_F(CoreStreams, SelectorsThatAreNotSelectorsNeverReachTheRequestLine) {
  // Shared and atomic because the dial hook is copied into the client and may run on a runtime
  // thread.
  auto dials = std::make_shared<std::atomic<int>>(0);
  backendConfig target = parseBackendConfig("unix://" + sim_->socket());
  // Keeps the original dialer before the field is replaced, so the counting hook can forward to
  // it.
  auto real = target.dialContext;
  target.dialContext = [dials, real](qx::OpeningCtx ctx) -> qx::awaitable<qx::StreamPtr> {
    ++*dials;
    co_return co_await real(ctx);
  };
  auto client = newCoreBackendClient(target);
  // Covers request-line and header injection, path and query characters, upper case, an empty or
  // spaced part after '@', control characters and non-ASCII bytes.
  const char* bad[] = {"box1 HTTP/1.1\r\nX-Injected: 1\r\n\r\nPOST /api/x", "box1\n", "box 1", "box1/../../api/create",
                       "box1?x=1",  "BOX1", "box1@", "box1@dep loy", "\tbox1", "box1\x7f", "b\xc3\xa4x"};
  for (const char* sel : bad) {
    execSessionCreateRequest req;
    req.Name = sel;
    req.Command = "/bin/true";
    EXPECT_THROW(run(openExecSessionStream(*client, qx::opening(timeout_ctx(10s)), nullptr, req)), qx::Error) << sel;
    coreTCPStreamOpener opener(client);
    EXPECT_THROW(run(opener.openTCPSessionStream(qx::opening(timeout_ctx(10s)), sel, "127.0.0.1", 80)), qx::Error)
        << sel;
  }
  // Eleven selectors through two kinds of session make 22 attempts, none of which may dial. The
  // single dial expected below shows that the counter really is wired in.
  EXPECT_EQ(dials->load(), 0);
  // A well-formed selector does go through.
  execSessionCreateRequest ok;
  ok.Name = "box1";
  ok.Command = "/bin/true";
  auto conn = run(openExecSessionStream(*client, qx::opening(timeout_ctx(30s)), nullptr, ok));
  conn->Close();
  EXPECT_EQ(dials->load(), 1);
}

TEST_F(CoreStreams, TcpStreamReachesAnHttpServerInsideTheInstance) {
  execSessionCreateRequest req;
  req.Name = "box1";
  req.Command = "/usr/bin/python3";
  // Port 0 lets the server pick a free port, and -u makes Python write the banner at once although
  // its output is not a terminal.
  req.Args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", "/etc"};
  auto server = run(openExecSessionStream(*client_, qx::opening(timeout_ctx(30s)), nullptr, req));
  std::string banner = run(read_until(*server, ") ...\n"));
  auto at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  // Skips the six characters of " port "; atoi stops at the first non-digit and gives 0 if there
  // is none, which the next check catches.
  int port = std::atoi(banner.c_str() + at + 6);
  ASSERT_GT(port, 0) << banner;

  coreTCPStreamOpener opener(client_);
  // The opening context ending later does not end the connection.
  qx::Context open_ctx = qx::Context::background().with_cancel();
  qx::StreamPtr conn = run(opener.openTCPSessionStream(qx::opening(open_ctx), "box1", "127.0.0.1", port));
  open_ctx.cancel();
  std::string reply = run([](qx::StreamPtr c) -> qx::awaitable<std::string> {
    co_await c->write_all("GET /hostname HTTP/1.0\r\nHost: box1\r\n\r\n");
    c->shutdown_write();  // the replies still arrive after the half-close
    co_return co_await c->read_to_end(1 << 20);
  }(conn));
  conn->close();
  server->Close();
  // rfind with position 0 matches only at the very start, so this is a prefix check.
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
}

TEST_F(CoreStreams, SimulatorKilledMidStreamFailsTheReader) {
  execSessionCreateRequest req;
  req.Name = "box1";
  req.Command = "/bin/sh";
  req.Args = {"-c", "echo started; sleep 1000"};
  auto conn = run(openExecSessionStream(*client_, qx::opening(timeout_ctx(30s)), nullptr, req));
  // Waiting for the output makes sure the command is running, so the kill lands in the middle of a
  // live stream.
  run(read_until(*conn, "started\n"));
  sim_->kill();
  // A clean end would leave the loop without an exception and fail the test, so a lost simulator
  // cannot pass for a finished command.
  EXPECT_THROW(run([](execStreamConnPtr c) -> qx::awaitable<void> {
                 char buf[256];
                 while (co_await c->read_some(buf, sizeof buf) > 0) {
                 }
               }(conn)),
               qx::Error);
  conn->Close();
}

TEST_F(CoreStreams, StreamResetByThePeerFailsTheReader) {
  RawPeer peer(RawPeer::Mode::reset_after_request);
  coreTCPStreamOpener opener(client_);
  qx::StreamPtr conn = run(opener.openTCPSessionStream(qx::opening(timeout_ctx(30s)), "box1", "127.0.0.1", peer.port()));
  try {
    run([](qx::StreamPtr c) -> qx::awaitable<void> {
      // The peer waits for these bytes before it resets the connection.
      co_await c->write_all("hello");
      co_await qx::with_ctx(timeout_ctx(30s), c->read_to_end());
    }(conn));
    ADD_FAILURE() << "a reset stream read as a normal end";
  } catch (const qx::Error& e) {
    // Checks the text as well, so that some other error is not taken for the reset.
    EXPECT_NE(std::string(e.what()).find("reset"), std::string::npos) << e.what();
  }
  conn->close();
}

TEST_F(CoreStreams, PeerThatStopsReadingFailsTheWriterWithinItsTimeout) {
  RawPeer peer(RawPeer::Mode::never_read);
  coreTCPStreamOpener opener(client_);
  qx::StreamPtr conn = run(opener.openTCPSessionStream(qx::opening(timeout_ctx(30s)), "box1", "127.0.0.1", peer.port()));
  try {
    run([](qx::StreamPtr c) -> qx::awaitable<void> {
      std::string chunk(1 << 20, 'y');
      // Created after the session is open, so the second covers the writes and not the opening.
      qx::Context ctx = timeout_ctx(1s);
      // The write loop has no exit of its own; only the context or a write error ends it.
      co_await qx::with_ctx(ctx, [](qx::StreamPtr c, std::string chunk) -> qx::awaitable<void> {
        while (true) co_await c->write_all(chunk);
      }(c, chunk));
    }(conn));
    ADD_FAILURE() << "writes into a peer that never reads never blocked";
  } catch (const qx::Error& e) {
    EXPECT_TRUE(e.is(qx::kDeadlineExceeded)) << e.what();
  }
  conn->close();
}

}  // namespace
