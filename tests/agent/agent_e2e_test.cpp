// End-to-end: the real `vaxo-webshell agent daemon` in a temporary directory,
// driven through `agent request` and `agent attach` on pipes, as the web
// terminal server drives them. Needs root (identity switch, test user).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "agent.hpp"
#include "agent_test_util.hpp"
#include "qx/text.hpp"

using namespace vaxo::agent;
using agenttest::Child;
using agenttest::FrameCollector;
using agenttest::spawn;
using agenttest::waitFor;

namespace {

const std::string kBin = VAXO_WEBSHELL_BIN;
const char* kTestUser = "qxagenttest";

std::string base64(const std::string& in) {
  // Base64 takes four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9; the function returns 8,
  // and the resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A file that cannot be opened reads as empty, so this can be used in failure messages and on
// /proc entries of a process that has gone.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Needs root when the user does not exist yet. The account is left in place, so later tests and
// runs return at the first check.
bool ensureTestUser() {
  if (getpwnam(kTestUser)) return true;
  std::string cmd = std::string("useradd -m -s /bin/bash ") + kTestUser + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0 && getpwnam(kTestUser);
}

// One running `agent attach` together with the collector that reads its output. The collector may
// be created later than the process, or not at all, which lets a test leave the output unread.
struct Attach {
  std::unique_ptr<Child> proc;
  std::unique_ptr<FrameCollector> frames;
  // The type letters used here are 'I' for typed input, 'R' for a resize in JSON and 'D' for a
  // detach.
  bool send(char type, const std::string& payload) { return agenttest::sendFrame(proc->in, type, payload); }
  bool input(const std::string& text) { return send('I', text); }
  // The orderly way to leave: the detach frame goes first, then the input closes. The tests expect
  // the process to exit with 0 after it.
  void detach() {
    send('D', "");
    proc->closeIn();
  }
  // Ends the child before the collector is dropped, so that the stream it reads comes to its end.
  // The collector goes before the process object because it was built on that object's output
  // descriptor.
  ~Attach() {
    proc->closeIn();
    proc->kill();
    proc->wait();
    frames.reset();
    proc.reset();
  }
};

// Each test has its own directory, socket and log, and starts the daemon itself, since some need
// another user, a descriptor limit or no daemon at all. rawRequest talks to the socket directly;
// request, attach and attachReady go through the real binary. TearDown stops the daemon and then
// searches the logs that all these processes left behind.
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or failed assertion in SetUp leaves out the test body, but TearDown still runs; its
    // check for an empty dir_ covers that case.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the identity switch and the test user";
    agenttest::useQuietHome();
    ASSERT_TRUE(ensureTestUser()) << "cannot create the test user " << kTestUser;
    tmp_ = std::make_unique<agenttest::TempDir>("qxagent-e2e");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
    // Lets other users enter the directory, since some tests run a shell or the daemon itself as
    // the test user.
    chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/agent.sock";
    log_ = dir_ + "/daemon.log";
  }

  void TearDown() override {
    if (dir_.empty()) return;
    if (daemon_) {
      // The daemon has to be gone before its log is read, because a sanitizer may write its report
      // during exit.
      daemon_->kill(SIGTERM);
      daemon_->wait();
    }
    // Daemon log and the clients' standard error: no sanitizer report anywhere.
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The length is checked first, since substr with a start computed from a name shorter than
        // four characters would be out of range.
        if (name.size() < 4 || (name.substr(name.size() - 4) != ".log" && name.substr(name.size() - 4) != ".err"))
          continue;
        std::string text = readFile(dir_ + "/" + name);
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << name << ":\n" << text;
        EXPECT_EQ(text.find("runtime error"), std::string::npos) << name << ":\n" << text;
      }
      closedir(d);
    }
  }

  // The prefix is a command that runs the daemon, such as prlimit followed by setpriv. Both
  // replace themselves with their command, so daemon_->pid remains the process number of the
  // daemon and can be used for /proc and waitpid.
  void startDaemon(const std::string& username = "", const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const auto& a : std::vector<std::string>{kBin, "agent", "daemon", "--socket", socket_, "--selector", "inst@app",
                                                  "--account", "acc-1", "--username", username})
      argv.push_back(a);
    daemon_ = spawn(argv, log_, false, false);
    ASSERT_TRUE(daemon_);
    // The socket appears some time after the process starts. Until then rawRequest returns an
    // empty string and the ping is repeated; a test body continues once the daemon has answered.
    ASSERT_TRUE(waitFor([&] { return rawRequest(R"({"type":"ping","selector":"inst@app","account_id":"acc-1"})")
                                          .find("\"ok\":true") != std::string::npos; }))
        << readFile(log_);
  }

  // One request line straight over the socket, without the peer check.
  std::string rawRequest(const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path and ends it with a NUL; a longer path would be cut,
    // so the temporary directory needs a short one.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    // No listener is an ordinary result here, not a test failure: callers poll with this function
    // while the daemon starts or recovers.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {};
    }
    // The newline ends the request. MSG_NOSIGNAL makes a closed peer an error return instead of a
    // SIGPIPE that would end the test program.
    std::string data = line + "\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string out;
    // Reads until the daemon closes the connection, which marks the end of its answer.
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  // Goes through the command-line client, with the JSON in base64 as one argument. The exit status
  // tells whether the exchange worked, not whether the daemon agreed: a refused claim still exits
  // with 0 and carries its error in the response.
  AgentResponse request(const std::string& json, int* status = nullptr) {
    int st = 0;
    std::string out = agenttest::runCapture({kBin, "agent", "request", "--socket", socket_, "--request", base64(json)},
                                            &st, dir_ + "/request.err");
    if (status) *status = st;
    AgentResponse resp;
    // The decoder returns an error text, so an empty string means success. The client's output is
    // trimmed first.
    EXPECT_EQ(decodeAgentResponse(qx::trim_space(out), resp), "") << out;
    return resp;
  }

  // Not a plain query: when there is no tab, the state request makes one. The first call in a test
  // therefore starts the shell, and a call after that shell has exited yields a new pane. An empty
  // result means that the response held no pane.
  std::string firstPane(int64_t scrollback = 0) {
    std::string req = R"({"type":"state","selector":"inst@app","account_id":"acc-1")";
    // Zero leaves the field out, so the daemon applies its own default.
    if (scrollback) req += ",\"terminal_scrollback\":" + std::to_string(scrollback);
    req += "}";
    AgentResponse r = request(req);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.state || r.state->tabs.empty() || r.state->tabs[0].panes.empty()) return {};
    return r.state->tabs[0].panes[0].id;
  }

  // Returns without waiting for any frame, which suits attaches that are expected to be refused.
  // Use attachReady when the test goes on to type.
  std::unique_ptr<Attach> attach(const std::string& pane, int64_t scrollback = 5000, int64_t cols = 100,
                                 int64_t rows = 30, const std::string& selector = "inst@app") {
    auto a = std::make_unique<Attach>();
    a->proc = spawn({kBin, "agent", "attach", "--socket", socket_, "--selector", selector, "--account", "acc-1",
                     "--pane", pane, "--cols", std::to_string(cols), "--rows", std::to_string(rows),
                     "--terminal-scrollback", std::to_string(scrollback)},
                    dir_ + "/attach.err");
    a->frames = std::make_unique<FrameCollector>(a->proc->out);
    return a;
  }

  std::unique_ptr<Attach> attachReady(const std::string& pane, int64_t scrollback = 5000) {
    auto a = attach(pane, scrollback);
    // The wait also stops when the stream ends, so a refused attach fails at once instead of using
    // up the time limit. The next check tells the two outcomes apart.
    EXPECT_TRUE(waitFor([&] { return a->frames->replayComplete() || a->frames->ended(); }));
    EXPECT_TRUE(a->frames->replayComplete()) << readFile(dir_ + "/attach.err");
    return a;
  }

  std::unique_ptr<agenttest::TempDir> tmp_;  // removed last, after the daemon has ended
  std::string dir_, socket_, log_;
  std::unique_ptr<Child> daemon_;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST_F(AgentE2E, InputOutputAndResize) {
  startDaemon();
  std::string pane = firstPane();
  ASSERT_EQ(pane, "pane-1");
  auto a = attachReady(pane);
  // The start of the replay is announced before any other control frame. This is the pane's first
  // attach, and it is told that generated input is allowed; the reattach test expects false for a
  // later one.
  auto start = a->frames->controls().at(0);
  EXPECT_EQ(start.dump(),
            R"({"allow_generated_input":true,"pane_id":"pane-1","selector":"inst@app","type":"history-replay-start"})");
  ASSERT_TRUE(a->input("echo $((6*7))\n"));
  // The typed line echoes "$((6*7))"; only the shell's answer holds "42".
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "42\r\n"); })) << a->frames->live();

  // The attach began with 30 rows and 100 columns. stty prints rows first, so after the resize the
  // shell must report "50 100".
  ASSERT_TRUE(a->send('R', R"({"type":"resize","cols":100,"rows":50,"data":""})"));
  ASSERT_TRUE(a->input("stty size\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "50 100"); })) << a->frames->live();

  a->detach();
  EXPECT_EQ(a->proc->wait(), 0);
}

TEST_F(AgentE2E, ExitNoticeComesAfterAllOutput) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  // The shell exits right behind 3000 lines of output, so its end and the last bytes from the
  // terminal reach the daemon close together. The notice must wait until those bytes have been
  // passed on.
  ASSERT_TRUE(a->input("seq 1 3000 | sed 's/^/row-/'; exit 3\n"));
  ASSERT_TRUE(waitFor([&] { return a->frames->hasControl("process-exit"); }));
  // The attach lasts until its peer ends it; the exit notice was the last frame.
  a->detach();
  EXPECT_EQ(a->proc->wait(), 0);
  auto frames = a->frames->frames();
  ASSERT_FALSE(frames.empty());
  // 'T' frames carry control messages in JSON, here with the shell's own exit status.
  EXPECT_EQ(frames.back().type, 'T');
  EXPECT_EQ(frames.back().payload, R"({"exit_code":3,"message":"exit status 3","type":"process-exit"})");
  EXPECT_TRUE(contains(a->frames->live(), "row-3000"));

  // The next request finds no tab and makes a new one with the next numbers.
  ASSERT_TRUE(waitFor([&] { return firstPane() == "pane-2"; }));
  AgentResponse r = request(R"({"type":"state","selector":"inst@app","account_id":"acc-1"})");
  ASSERT_TRUE(r.state);
  EXPECT_EQ(r.state->tabs.at(0).id, "tab-2");
  // Attaching to the finished pane reports it as one frame.
  auto gone = attach("pane-1");
  ASSERT_TRUE(waitFor([&] { return gone->frames->ended(); }));
  ASSERT_EQ(gone->frames->frames().size(), 1u);
  EXPECT_EQ(gone->frames->frames()[0].payload, R"({"exit_code":-1,"message":"pane not found","type":"process-exit"})");
  EXPECT_EQ(gone->proc->wait(), 0);
}

TEST_F(AgentE2E, DetachAndReattachReplaysHistory) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  ASSERT_TRUE(a->input("echo one-$((10+1)); echo $$ > " + dir_ + "/pid1\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "one-11"); }));
  a->detach();
  EXPECT_EQ(a->proc->wait(), 0);
  // Taken after the attach has ended, so it is final. B's history may be longer, for instance by a
  // prompt printed later, which is why the last check compares a prefix of this length.
  std::string seenByA = a->frames->allOutput();

  auto b = attachReady(pane);
  // Differs from the first attach to a pane, which gets true.
  EXPECT_FALSE(b->frames->controls().at(0)["allow_generated_input"].get<bool>());
  EXPECT_TRUE(contains(b->frames->history(), "one-11"));
  ASSERT_TRUE(b->input("echo two-$((20+2))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(b->frames->live(), "two-22"); }));
  // Replayed bytes belong to the history and must not show up again as live output.
  EXPECT_FALSE(contains(b->frames->live(), "one-11"));
  // Nothing lost or repeated: B's history begins with all that A saw.
  EXPECT_EQ(b->frames->history().substr(0, seenByA.size()), seenByA);
}

TEST_F(AgentE2E, TwoAttachesSeeTheSameBytes) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  auto b = attachReady(pane);
  ASSERT_TRUE(a->input("echo shared-$((1+1))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(b->frames->live(), "shared-2"); }));
  ASSERT_TRUE(b->input("echo from-b-$((2+3))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "from-b-5"); }));
  // B joined later, so bytes that A received live may have come to B as history; the totals are
  // compared, not the live parts. Each attach receives its frames at its own pace, hence the poll
  // until both agree.
  ASSERT_TRUE(waitFor([&] { return a->frames->allOutput() == b->frames->allOutput(); }))
      << a->frames->allOutput().size() << " vs " << b->frames->allOutput().size();
}

TEST_F(AgentE2E, KilledAttachLeavesDaemonAndShellAlive) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  ASSERT_TRUE(a->input("echo pid-$$\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "pid-"); }));
  std::string live = a->frames->live();
  std::string pidLine = live.substr(live.rfind("pid-"));
  pidLine = pidLine.substr(0, pidLine.find('\r'));
  // SIGKILL cannot be caught, so the attach has no chance to send a detach frame or to close
  // anything in order.
  a->proc->kill(SIGKILL);
  a->proc->wait();
  // The daemon wrote to the attach's output itself: with the attach gone it
  // lets go of it, so its reader sees the end though it still holds the input.
  ASSERT_TRUE(waitFor([&] { return a->frames->ended(); }));
  a.reset();

  EXPECT_TRUE(request(R"({"type":"ping","selector":"inst@app","account_id":"acc-1"})").ok);
  auto b = attachReady(pane);
  ASSERT_TRUE(b->input("echo pid-$$\n"));
  ASSERT_TRUE(waitFor([&] {
    std::string l = b->frames->live();
    // The two line ends stand for the echoed command and the shell's answer to it.
    return std::count(l.begin(), l.end(), '\n') >= 2 && contains(l, pidLine + "\r\n");
  })) << b->frames->live();
}

// A daemon that answers on the connection instead of taking the attach's
// standard input and output (an older one still running): the attach relays
// both ways, its first answer included.
TEST_F(AgentE2E, AttachRelaysForADaemonThatAnswersOnTheConnection) {
  std::string path = dir_ + "/older.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  auto attach = spawn({kBin, "agent", "attach", "--socket", path, "--selector", "inst@app", "--account", "acc-1",
                       "--pane", "pane-1"},
                      dir_ + "/older-attach.err");
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(conn, 0);
  // Plain reads: descriptors passed along are dropped, as an older daemon does.
  FdReader raw(conn);
  // The same buffered reader serves both the request line and the later frames: it may have read
  // past the line's end, and those bytes would be lost to a second reader on the descriptor.
  BufferedReader reader(raw);
  std::string line;
  ASSERT_EQ(reader.readLine(line), "");
  EXPECT_TRUE(contains(line, R"("type":"attach")")) << line;
  // Sent on the connection itself, so it reaches the attach's standard output only if the attach
  // copies it there.
  ASSERT_TRUE(agenttest::sendFrame(conn, 'B', "from-the-daemon"));
  FrameCollector frames(attach->out);
  ASSERT_TRUE(waitFor([&] { return !frames.frames().empty(); }));
  EXPECT_EQ(frames.frames()[0].payload, "from-the-daemon");
  ASSERT_TRUE(agenttest::sendFrame(attach->in, 'I', "typed"));
  char type = 0;
  std::string payload;
  ASSERT_EQ(readAgentFrame(reader, type, payload), "");
  EXPECT_EQ(type, 'I');
  EXPECT_EQ(payload, "typed");
  // The daemon's side closing counts as a normal end: the attach exits with 0 and its output ends
  // too.
  close(conn);
  EXPECT_EQ(attach->wait(), 0) << readFile(dir_ + "/older-attach.err");
  EXPECT_TRUE(waitFor([&] { return frames.ended(); }));
}

TEST_F(AgentE2E, HistoryStaysWithinItsBound) {
  startDaemon();
  // This request creates the pane, so the small scrollback has to be given here already; the
  // attaches below repeat the same value.
  std::string pane = firstPane(100);
  auto a = attachReady(pane, 100);
  // The lines add up to about 229,000 bytes: 20,000 times "line-" and a line end make 140,000, and
  // the digits 88,894. That is more than six times the bound checked below, so the beginning must
  // have been discarded.
  ASSERT_TRUE(a->input("echo begin-$((9*9)); seq 1 20000 | sed 's/^/line-/'; echo end-$((8*8))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "end-64"); }))
      << "dropped=" << a->frames->hasControl("client-dropped") << " ended=" << a->frames->ended();
  a->detach();
  a->proc->wait();
  auto b = attachReady(pane, 100);
  std::string history = b->frames->history();
  // The lower bound in the next check rules out a history that was simply emptied when it grew too
  // large.
  EXPECT_LE(history.size(), 35000u);
  EXPECT_GT(history.size(), 1000u);
  EXPECT_TRUE(contains(history, "end-64"));
  EXPECT_FALSE(contains(history, "begin-81"));
  // The line end is part of the search text; without it "line-1" would also match "line-19999".
  EXPECT_FALSE(contains(history, "line-1\r\n"));
}

TEST_F(AgentE2E, SteadyReaderOfTinyWritesIsNeverDropped) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  // sed writes each line on its own to a terminal: a flood of tiny writes,
  // far below the client's byte bound however far the reader lags.
  ASSERT_TRUE(a->input("seq 1 200000 | sed 's/^/t-/'; echo flood-$((7*7))\n"));
  // Stops early if the stream ends. The long limit leaves time for 200,000 separate writes in a
  // slow build.
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "flood-49") || a->frames->ended(); },
                      std::chrono::seconds(300)));
  ASSERT_FALSE(a->frames->hasControl("client-dropped"));
  // Every line arrived, in order.
  std::string live = a->frames->live();
  int next = 1;
  std::istringstream lines(live);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // When the line holds no further '\r', rfind returns npos and adding 1 wraps to 0, so the
    // whole line is kept. Otherwise just the text after the last '\r' remains.
    line = line.substr(line.rfind('\r') + 1);  // after the shell's own controls
    if (line.rfind("t-", 0) != 0) continue;
    ASSERT_EQ(line, "t-" + std::to_string(next)) << "after line " << next - 1;
    ++next;
  }
  // One past the last number, so a flood that stopped early fails here even though each line seen
  // was in order.
  EXPECT_EQ(next, 200001);
}

namespace {

int64_t residentBytes(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:  5120 kB". Dropping the six characters of the label leaves the
    // number, which stoll reads up to the unit; 5120 becomes 5242880 bytes. A process that has
    // gone gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Sends everything it can (the daemon may close early) and returns all that
// comes back until the daemon closes, or "<no end>" when it never does.
int connectTo(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // The caller owns the returned descriptor and has to close it; -1 means that nobody accepted the
  // connection.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A failed send ends the sending but not the exchange: a daemon that refuses a request need not
// read all of it, and its answer is still wanted.
std::string converse(const std::string& socketPath, const std::string& data) {
  int fd = connectTo(socketPath);
  if (fd < 0) return "<no connection>";
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // The two minutes apply to each wait for more data, not to the whole answer. Running out
    // replaces what was received so far, so a partial answer cannot pass for a complete one.
    if (poll(&p, 1, 120000) <= 0) {
      out = "<no end>";
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    // A closed and a reset connection both count as the end.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

TEST_F(AgentE2E, HostileRequestsLeaveDaemonAndShellsServing) {
  startDaemon();
  std::string pane = firstPane();
  auto a = attachReady(pane);
  ASSERT_TRUE(a->input("echo ready-$((1+2))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "ready-3"); }));

  // Frame headers announcing the largest payload cost no memory before the
  // payload arrives.
  int64_t before = residentBytes(daemon_->pid);
  ASSERT_GT(before, 0);
  std::vector<int> greedy;
  // Closes the connections even when an ASSERT leaves the test early. It holds a reference, so
  // descriptors added to the list after this point are included.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) close(fd);
    }
  } closeGreedy{greedy};
  // Eight attaches to the pane that is already in use, each made by hand so that the test can stop
  // in the middle of a frame.
  for (int i = 0; i < 8; ++i) {
    int fd = connectTo(socket_);
    ASSERT_GE(fd, 0);
    greedy.push_back(fd);
    std::string line = R"({"type":"attach","selector":"inst@app","account_id":"acc-1","pane_id":")" + pane + "\"}\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    FdReader r(fd);
    char type = 0;
    std::string payload;
    // The replay is read to its end first, so that the header sent next arrives at a fully
    // established attach.
    do {
      ASSERT_EQ(readAgentFrame(r, type, payload), "");
    } while (!contains(payload, "history-replay-complete"));
    // The header of an input frame of 32 MiB, without its payload.
    const char header[5] = {'I', 2, 0, 0, 0};
    // The type letter is followed by the length, highest byte first: 2, 0, 0, 0 is 2 * 16777216 =
    // 33554432 bytes.
    ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), 5);
  }
  // The daemon has taken every header off its sockets.
  for (int fd : greedy) {
    ASSERT_TRUE(waitFor([&] {
      int unread = -1;
      // SIOCOUTQ reports the bytes the other side has not read yet. Without waiting for 0, memory
      // could be measured before the daemon had seen the headers.
      return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
  }
  ASSERT_TRUE(a->input("echo after-$((2+5))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "after-7"); }));
  int64_t after = residentBytes(daemon_->pid);
  // Filling buffers for all eight announced payloads would take 8 * 32 = 256 MiB, far above the 64
  // MiB allowed here for ordinary growth.
  EXPECT_LT(after - before, 64 << 20) << before << " -> " << after;

  // A request line that never ends is cut off with an error.
  EXPECT_EQ(converse(socket_, std::string(2 * agentMaxRequestLineBytes, 'x')),
            R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"request line longer than 1048576 bytes"})"
            "\n");

  // A layout nested 30000 levels deep is refused with a clear error.
  std::string deep = R"({"type":"action","selector":"inst@app","account_id":"acc-1","action":{"action":"split_pane",)"
                     R"("tab_id":"tab-1","layout":)";
  // Each level adds 28 characters here and 2 in the closing loop, about 900,000 in total. That
  // stays below the line limit of 1048576, so it is the nesting check that answers and not the
  // length check.
  for (int i = 0; i < 30000; ++i) deep += R"({"type":"split","children":[)";
  deep += "{}";
  for (int i = 0; i < 30000; ++i) deep += "]}";
  deep += "}}\n";
  EXPECT_EQ(converse(socket_, deep),
            R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"invalid JSON: nested deeper than 256 levels"})"
            "\n");

  // The daemon serves others, and the shell is the one from the start.
  EXPECT_TRUE(contains(rawRequest(R"({"type":"ping","selector":"inst@app","account_id":"acc-1"})"), "\"ok\":true"));
  ASSERT_TRUE(a->input("echo still-$((4*4))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), "still-16"); }));
  // The same pane again: had its shell ended, the state request would have made a new one with
  // another number.
  EXPECT_EQ(firstPane(), pane);
  int st = 0;
  // With WNOHANG, 0 means that the child is still running; a daemon that had died would return its
  // process number.
  EXPECT_EQ(waitpid(daemon_->pid, &st, WNOHANG), 0) << readFile(log_);
}

TEST_F(AgentE2E, IdentitySwitchToInstanceUser) {
  startDaemon(kTestUser);
  std::string pane = firstPane();
  auto a = attachReady(pane);
  // The typed line comes back with "$(id -un)" unexpanded, so the text waited for can come from
  // the shell's answer alone. It shows both the user the shell runs as and the home directory it
  // was given.
  ASSERT_TRUE(a->input("echo user=$(id -un) home=$HOME\n"));
  ASSERT_TRUE(waitFor([&] { return contains(a->frames->live(), std::string("user=") + kTestUser + " home=/home/"); }))
      << a->frames->live();
}

TEST_F(AgentE2E, ClaimsAndRequests) {
  startDaemon();
  int status = 0;
  // The selector is wrong and the account right, so the error has to be about the selector. The
  // requests after it vary the account.
  AgentResponse r = request(R"({"type":"ping","selector":"other@app","account_id":"acc-1"})", &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.version, "vaxo-webshell-agent-v5");
  EXPECT_EQ(r.error, R"(agent selector mismatch: daemon "inst@app", request "other@app")");
  r = request(R"({"type":"state","selector":"inst@app"})");
  EXPECT_EQ(r.error, "agent account is required");
  // The selector is left out and the complaint is about the account, so an omitted selector is
  // accepted while a wrong one is not. A missing account, in the request before, is refused.
  r = request(R"({"type":"state","account_id":"acc-2"})");
  EXPECT_EQ(r.error, R"(agent account mismatch: daemon "acc-1", request "acc-2")");
  // A refused request must not carry the state along with the error.
  EXPECT_FALSE(r.state);
  r = request(R"({"type":"activity","account_id":"acc-1"})");
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.activity);
  // The request named no selector, so this value comes from the daemon.
  EXPECT_EQ(r.activity->selector, "inst@app");

  auto bad = attach("pane-1", 5000, 100, 30, "other@app");
  ASSERT_TRUE(waitFor([&] { return bad->frames->ended(); }));
  // A refused attach gets a single control frame holding the reason, and then the stream ends. No
  // history goes out before the claims are checked.
  ASSERT_EQ(bad->frames->frames().size(), 1u);
  EXPECT_EQ(bad->frames->controls()[0]["message"], R"(agent selector mismatch: daemon "inst@app", request "other@app")");
}

// Another user's process listens where the daemon is expected. Both clients have to compare the
// uid of the serving process with their own and leave before sending a byte; the listener counts
// what it receives.
TEST_F(AgentE2E, SquattedSocketReceivesNothing) {
  passwd* pw = getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  // The listener gives up root before it binds, so the directory has to be writable for the test
  // user.
  chmod(dir_.c_str(), 0777);
  std::string squat = dir_ + "/squat.sock";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The group changes first: once the user id has been given up, the process may no longer
    // change its group.
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", squat.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) _exit(4);
    long total = 0;
    // Two connections, in the order the parent makes them: the request client, then the attach.
    // Each is read until the client closes it, and the sum is reported after both.
    for (int i = 0; i < 2; ++i) {
      int c = accept(fd, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) total += n;
      close(c);
    }
    ssize_t w = write(report[1], &total, sizeof total);
    _exit(w == sizeof total ? 0 : 5);
  }
  // With the parent's copy of the write end closed, the read below returns if the child dies early
  // instead of waiting without end.
  close(report[1]);
  ASSERT_TRUE(waitFor([&] { struct stat st; return stat(squat.c_str(), &st) == 0; }));

  auto req = spawn({kBin, "agent", "request", "--socket", squat, "--request", base64(R"({"type":"ping"})")},
                   dir_ + "/squat-request.err");
  EXPECT_EQ(req->wait(), 1);
  auto att = spawn({kBin, "agent", "attach", "--socket", squat, "--pane", "pane-1"}, dir_ + "/squat-attach.err");
  // The result is not checked, because the attach may have left before the frame is written. What
  // matters is that these bytes do not get through to the listener.
  agenttest::sendFrame(att->in, 'I', "secret keystrokes\n");
  att->closeIn();
  EXPECT_EQ(att->wait(), 1);
  // Starts at -1 so that a missing report cannot look like a count of zero.
  long total = -1;
  ASSERT_EQ(read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  close(report[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(total, 0);
  std::string expected = "is served by uid " + std::to_string(pw->pw_uid) + ", not by uid 0";
  EXPECT_TRUE(contains(readFile(dir_ + "/squat-request.err"), expected)) << readFile(dir_ + "/squat-request.err");
  EXPECT_TRUE(contains(readFile(dir_ + "/squat-attach.err"), expected));
}

TEST_F(AgentE2E, OutOfDescriptorsDoesNotEndTheDaemon) {
  passwd* pw = getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  // The daemon runs as the test user here and has to create its socket in this directory.
  ASSERT_EQ(chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // As an ordinary user the daemon cannot raise its hard limit of 32.
  startDaemon("", {"/usr/bin/prlimit", "--nofile=32:32", "/usr/bin/setpriv", "--reuid=" + std::string(kTestUser),
                   "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"});
  std::vector<int> idle;
  // More connections than the daemon may have descriptors. They still succeed, since the kernel
  // queues connections that have not been accepted yet, so the list can grow beyond 32. Failed
  // ones are closed and left out.
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
    else close(fd);
  }
  EXPECT_GT(idle.size(), 32u);
  // The daemon has used up its descriptors on the idle connections.
  std::string fdDir = "/proc/" + std::to_string(daemon_->pid) + "/fd";
  ASSERT_TRUE(waitFor([&] {
    int n = 0;
    if (DIR* d = opendir(fdDir.c_str())) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    // The listing includes "." and "..", so two are subtracted: 34 entries mean 32 open
    // descriptors, the whole limit. A directory that cannot be opened counts as not there yet.
    return n - 2 >= 32;
  })) << readFile(log_);
  // While descriptors are exhausted the daemon keeps running; once they are
  // given back it serves again.
  for (int fd : idle) close(fd);
  // Repeated, because the daemon needs time to notice the closed connections and to work through
  // those still queued.
  ASSERT_TRUE(waitFor([&] {
    return contains(rawRequest(R"({"type":"ping","selector":"inst@app","account_id":"acc-1"})"), "\"ok\":true");
  }));
  int st = 0;
  EXPECT_EQ(waitpid(daemon_->pid, &st, WNOHANG), 0) << readFile(log_);
}

TEST_F(AgentE2E, ClientFallingBehindIsDroppedWithNotice) {
  startDaemon();
  std::string pane = firstPane();
  // This attach's output is not read while the shell floods the terminal, so
  // its queue overflows. Any other attach may fall behind just the same, so
  // the end of the flood is seen through a file.
  auto slow = std::make_unique<Attach>();
  // Started by hand instead of through attach(), which would begin reading the output at once.
  slow->proc = spawn({kBin, "agent", "attach", "--socket", socket_, "--selector", "inst@app", "--account", "acc-1",
                      "--pane", pane},
                     dir_ + "/slow.err");
  std::string doneFile = dir_ + "/flood-done";
  // The input goes in without waiting for the replay, since nothing reads the frames that would
  // announce it. The file is created last, after the 12,000,000 bytes and the marker, so its
  // presence means that the shell was not held up by the slow reader.
  ASSERT_TRUE(slow->input("head -c 12000000 /dev/zero | tr '\\0' x; echo; echo flood-$((5*5)); touch " + doneFile +
                          "\n"));
  ASSERT_TRUE(waitFor([&] { struct stat st; return stat(doneFile.c_str(), &st) == 0; }, std::chrono::seconds(300)));
  // Now read it: what was queued, the notice, then the end of the stream.
  slow->frames = std::make_unique<FrameCollector>(slow->proc->out);
  ASSERT_TRUE(waitFor([&] { return slow->frames->ended(); }, std::chrono::seconds(120)));
  auto frames = slow->frames->frames();
  ASSERT_FALSE(frames.empty());
  // The notice has to come after everything that was still queued, and nothing may follow it.
  EXPECT_EQ(frames.back().type, 'T');
  EXPECT_EQ(frames.back().payload, R"({"message":"client fell behind","type":"client-dropped"})");
  EXPECT_EQ(slow->proc->wait(), 0);
  // The pane carries on, and a new attach gets its history and live output.
  auto again = attachReady(pane);
  // The slow attach lost part of the flood, but the pane's history kept the end of it.
  EXPECT_TRUE(contains(again->frames->history(), "flood-25"));
  ASSERT_TRUE(again->input("echo still-$((6*6))\n"));
  ASSERT_TRUE(waitFor([&] { return contains(again->frames->live(), "still-36"); }));
}

// ---- the user prelude's ownership changes -------------------------------------------

namespace {

// Runs with the caller's own identity, so it is root just because the test checks for that. Output
// is discarded. Returns the script's exit code, 99 if the shell could not be started, or -1 if a
// signal ended it.
int runScriptAsRoot(const std::string& script) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(99);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// Runs the bootstrap script directly, without a daemon, on the real file system. The test
// therefore records what was there before and puts it back.
TEST(AgentPrelude, NeverChownsRootOrFollowsConfigLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(ensureTestUser());
  // A user whose home is "/": the root directory is never handed over.
  const char* rootHomeUser = "qxagentroothome";
  if (!getpwnam(rootHomeUser)) {
    std::string cmd = std::string("useradd -M -d / -s /bin/sh ") + rootHomeUser + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  struct stat hadConfig {};
  // lstat also reports a link whose target is missing, so an entry of any kind counts as already
  // there. The cleanup below removes "/.config" just when this was false, and rmdir refuses a
  // directory that is not empty.
  bool configExisted = lstat("/.config", &hadConfig) == 0;
  EXPECT_EQ(runScriptAsRoot(buildUserShellBootstrapScript(rootHomeUser)), 0);
  struct stat root {};
  ASSERT_EQ(stat("/", &root), 0);
  EXPECT_EQ(root.st_uid, 0u);
  EXPECT_EQ(root.st_gid, 0u);
  struct stat cfg {};
  if (lstat("/.config", &cfg) == 0) {
    EXPECT_EQ(cfg.st_uid, 0u);
    if (!configExisted) rmdir("/.config");
  }

  // A ".config" that is a symbolic link is left alone, and so is its target.
  passwd* pw = getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  std::string config = home + "/.config";
  std::string saved = home + "/.config.saved-by-test";
  // Fails quietly when the user has no ".config"; the rename back then fails the same way and
  // nothing is left over.
  rename(config.c_str(), saved.c_str());
  // The user's own ".config" comes back, also when a check below fails.
  struct RestoreConfig {
    std::string config, saved;
    // unlink removes the link made by the test, not the directory it points to. The path must be
    // free before the saved entry can return, because a directory cannot be renamed over a link.
    ~RestoreConfig() {
      unlink(config.c_str());
      rename(saved.c_str(), config.c_str());
    }
  } restore{config, saved};
  agenttest::TempDir target("qxagent-target");
  ASSERT_FALSE(target.path().empty());
  ASSERT_EQ(symlink(target.path().c_str(), config.c_str()), 0);
  EXPECT_EQ(runScriptAsRoot(buildUserShellBootstrapScript(kTestUser)), 0);
  struct stat t {};
  ASSERT_EQ(stat(target.path().c_str(), &t), 0);
  // The target was made by root. Ownership passing through the link would show up here as the test
  // user's uid.
  EXPECT_EQ(t.st_uid, 0u);
  struct stat l {};
  // lstat looks at the link itself, where stat would follow it: the script must not have replaced
  // it with a real directory.
  ASSERT_EQ(lstat(config.c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  // The home itself does belong to the user.
  struct stat h {};
  ASSERT_EQ(stat(home.c_str(), &h), 0);
  EXPECT_EQ(h.st_uid, pw->pw_uid);
}
