// Panes with real shells on pseudo-terminals, and the daemon served in this
// process over a unix socket: the threaded parts, run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "agent.hpp"
#include "agent_test_util.hpp"

using namespace vaxo::agent;
using agenttest::waitFor;

namespace {

// Drains one client the way the attach writer does.
class Drain {
 public:
  // The thread starts in the initializer list, and run() touches mu_, output_ and the other
  // members at once. That works because thread_ is declared last, so those members are already
  // constructed.
  explicit Drain(std::shared_ptr<PaneClient> c) : client_(std::move(c)), thread_([this] { run(); }) {}
  ~Drain() {
    // run() leaves its loop only when next() yields nothing or a message carries closeAfter. The
    // client is therefore closed before the join, which could otherwise wait on a shell that is
    // still running.
    client_->close();
    thread_.join();
  }
  std::string output() {
    // Returns a copy made under the lock, so a test can search it while run() keeps appending.
    std::lock_guard<std::mutex> lk(mu_);
    return output_;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }
  bool ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
  }
  // Kind of each message in order: 'B' or 'T'.
  std::string kinds() {
    // Output and text messages are stored apart, so this string is the one record of their
    // relative order.
    std::lock_guard<std::mutex> lk(mu_);
    return kinds_;
  }

 private:
  void run() {
    for (;;) {
      // Called before mu_ is taken, so a wait for the next message does not hold up a test polling
      // output() or ended().
      auto m = client_->next();
      std::lock_guard<std::mutex> lk(mu_);
      if (!m) {
        ended_ = true;
        return;
      }
      // The byte count goes back to the client for text and output messages alike, before they are
      // sorted by type.
      client_->dequeued(static_cast<int64_t>(m->payload.size()));
      if (m->messageType == paneMessageText) {
        texts_.emplace_back(m->payload.view());
        kinds_ += 'T';
      } else {
        output_ += m->payload.view();
        kinds_ += 'B';
      }
      // Checked after the payload is stored and under the same lock, so a test that sees ended()
      // return true also finds the last message in texts() and kinds().
      if (m->closeAfter) {
        ended_ = true;
        return;
      }
    }
  }
  std::shared_ptr<PaneClient> client_;
  std::mutex mu_;
  std::string output_;
  std::vector<std::string> texts_;
  std::string kinds_;
  bool ended_ = false;
  // Must stay the last member: members are constructed in declaration order, and the thread uses
  // the ones above.
  std::thread thread_;
};

// Joins the chunks in snapshot order, so tests can find text that straddles a chunk boundary.
std::string joinChunks(const PaneHistorySnapshot& s) {
  std::string out;
  for (const auto& c : s.chunks) out += c.view();
  return out;
}

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::useQuietHome();
    ws_ = TerminalWorkspace::make("inst@app", "", "/", 0);
    // Held for the rest of SetUp, covering both the Locked call and the direct read of ws_->panes.
    std::lock_guard<std::mutex> lk(ws_->mu);
    ASSERT_EQ(ws_->createTabLocked("", "", 100, 30), "");
    // The fixture keeps its own reference, so tests can still query the pane after the workspace
    // has dropped it.
    pane_ = ws_->panes.at("pane-1");
  }
  // Runs after the test body's locals are gone, so each Drain has already closed its client and
  // joined its thread.
  void TearDown() override { ws_->shutdown(); }
  std::shared_ptr<TerminalWorkspace> ws_;
  std::shared_ptr<TerminalPane> pane_;
};

}  // namespace

// One shell serves all the steps, so their order matters: the blocks must be lifted before the
// long line is sent, and the exit comes last because the pane refuses input afterwards.
TEST_F(PaneTest, InputOutputResizeAndExit) {
  auto att = pane_->attachClient();
  ASSERT_EQ(att.error, "");
  EXPECT_TRUE(att.firstAttach);
  Drain d(att.client);
  // The terminal echoes the typed command, so the tests let the shell compute part of the expected
  // text. "42" can come only from the result, not from the echoed "$((6*7))".
  ASSERT_EQ(pane_->writeInput("echo $((6*7))\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("42\r\n") != std::string::npos; })) << d.output();

  // The 1000 columns are cut to 500. stty prints rows first, hence the "50 500" below.
  ASSERT_EQ(pane_->resize(1000, 50), "");
  ASSERT_EQ(pane_->writeInput("stty size\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("50 500") != std::string::npos; })) << d.output();
  EXPECT_EQ(pane_->summary().cols, 500);

  // Input dropped while blocked: by the time later input shows, it would have.
  pane_->setInputBlockedBy("", true);
  // A second key now blocks input as well. Dropped input still returns an empty error, so the
  // caller is not told that it went nowhere.
  pane_->setInputBlockedBy("other", true);
  EXPECT_EQ(pane_->writeInput("echo blocked-$((1+1))\n"), "");
  // This lifts the block set above under the empty key, so an empty key and "global" mean the same
  // holder. "other" still blocks, and input passes only once no key is left.
  pane_->setInputBlockedBy("global", false);
  EXPECT_EQ(pane_->writeInput("echo still-$((1+1))\n"), "");
  pane_->setInputBlockedBy("other", false);
  ASSERT_EQ(pane_->writeInput("echo open-$((1+1))\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("open-2") != std::string::npos; }));
  // Only the typed prefix is searched for, so even an echo of the command would fail the check:
  // dropped input must not reach the terminal at all.
  EXPECT_EQ(d.output().find("blocked-"), std::string::npos);
  EXPECT_EQ(d.output().find("still-"), std::string::npos);

  // Input in pieces: 40000 bytes reach the shell whole.
  std::string longLine = "echo " + std::string(40000, 'q') + " | wc -c\n";
  // wc counts the 40000 letters plus the newline that echo adds, giving 40001. A lost piece would
  // lower the number.
  ASSERT_EQ(pane_->writeInput(longLine), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("40001") != std::string::npos; }));

  ASSERT_EQ(pane_->writeInput("printf 'last-%s\\n' line; exit 3\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.ended(); }));
  ASSERT_FALSE(d.texts().empty());
  EXPECT_EQ(d.texts().back(), R"({"exit_code":3,"message":"exit status 3","type":"process-exit"})");
  EXPECT_EQ(d.kinds().back(), 'T');
  // The first 'T' is also the last character, as in "BBBT" (found at 3, size 4). So there is
  // exactly one notice, and it follows all output.
  EXPECT_EQ(d.kinds().find('T'), d.kinds().size() - 1);
  EXPECT_NE(d.output().find("last-line"), std::string::npos);

  // The workspace dropped the pane and its tab; the pane is finished.
  ASSERT_TRUE(pane_->waitReaderDone(std::chrono::seconds(60)));
  EXPECT_EQ(ws_->getPane("pane-1"), nullptr);
  EXPECT_TRUE(ws_->snapshot().tabs.empty());
  EXPECT_EQ(pane_->writeInput("x"), "pane is not running");
  // A finished pane refuses input and new clients but still accepts a resize, and its summary
  // shows the new size.
  EXPECT_EQ(pane_->resize(90, 20), "");
  EXPECT_EQ(pane_->summary().cols, 90);
  EXPECT_EQ(pane_->attachClient().error, "pane has exited");
  PaneSummary s = pane_->summary();
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.exitCode, 3);
}

TEST_F(PaneTest, CleanExitHasNoMessage) {
  auto att = pane_->attachClient();
  Drain d(att.client);
  ASSERT_EQ(pane_->writeInput("exit\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.ended(); }));
  ASSERT_FALSE(d.texts().empty());
  // With exit code 0 the message key is left out altogether rather than sent empty.
  EXPECT_EQ(d.texts().back(), R"({"exit_code":0,"type":"process-exit"})");
}

TEST_F(PaneTest, HistorySnapshotAndSecondAttach) {
  auto first = pane_->attachClient();
  Drain d1(first.client);
  ASSERT_EQ(pane_->writeInput("echo marker-$((3*3))\n"), "");
  ASSERT_TRUE(waitFor([&] { return d1.output().find("marker-9") != std::string::npos; }));
  auto second = pane_->attachClient();
  EXPECT_FALSE(second.firstAttach);
  // The marker was printed before this client attached, so it can reach it only through the
  // snapshot.
  EXPECT_NE(joinChunks(second.snapshot).find("marker-9"), std::string::npos);
  Drain d2(second.client);
  ASSERT_EQ(pane_->writeInput("echo after-$((4*4))\n"), "");
  ASSERT_TRUE(waitFor([&] { return d2.output().find("after-16") != std::string::npos; }));
  // Snapshot plus live output of the second client equals the whole output.
  ASSERT_TRUE(waitFor([&] { return joinChunks(second.snapshot) + d2.output() == d1.output(); }));
  pane_->detachClient(first.client);
  pane_->detachClient(second.client);
  // No client is attached at this point, yet firstAttach stays false: it depends on whether the
  // pane was ever attached, not on the current number of clients.
  auto third = pane_->attachClient();
  EXPECT_FALSE(third.firstAttach);
  pane_->detachClient(third.client);
}

TEST_F(PaneTest, HistoryLimitTrimsOldOutput) {
  auto att = pane_->attachClient();
  Drain d(att.client);
  // The two markers lie 200000 bytes apart, so a 35000-byte history that holds the second cannot
  // hold the first.
  ASSERT_EQ(pane_->writeInput("echo first-$((5*5)); head -c 200000 /dev/zero | tr '\\0' a; echo; echo done-$((6*6))\n"),
            "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("done-36") != std::string::npos; }));
  // Lowered only after the output has arrived, so the limit has to trim history that already
  // exists, not just bound what comes later.
  ws_->setHistoryLimitBytes(35000);
  auto later = pane_->attachClient();
  std::string history = joinChunks(later.snapshot);
  EXPECT_LE(history.size(), 35000u);
  EXPECT_GT(history.size(), 0u);
  EXPECT_EQ(history.find("first-25"), std::string::npos);
  EXPECT_NE(history.find("done-36"), std::string::npos);
  for (const auto& c : later.snapshot.chunks) EXPECT_LE(c.size(), historyChunkMaxBytes);
  pane_->detachClient(later.client);
}

TEST_F(PaneTest, CloseEndsClientsWithoutNotice) {
  auto att = pane_->attachClient();
  Drain d(att.client);
  ASSERT_EQ(pane_->writeInput("echo ready-$((2*2))\n"), "");
  ASSERT_TRUE(waitFor([&] { return d.output().find("ready-4") != std::string::npos; }));
  {
    // closeTabLocked needs this mutex held. The block releases it before the waits below, so any
    // part of the teardown that needs it can go on.
    std::lock_guard<std::mutex> lk(ws_->mu);
    ASSERT_EQ(ws_->closeTabLocked("tab-1"), "");
  }
  ASSERT_TRUE(waitFor([&] { return d.ended(); }));
  ASSERT_TRUE(pane_->waitReaderDone(std::chrono::seconds(60)));
  // Unlike a shell that exits by itself, a closed tab ends its clients without a process-exit
  // message.
  EXPECT_TRUE(d.texts().empty());
  EXPECT_TRUE(pane_->exited());
  EXPECT_EQ(pane_->summary().exitCode, -1);  // killed
}

TEST_F(PaneTest, NextTabContinuesCounters) {
  auto att = pane_->attachClient();
  Drain d(att.client);
  pane_->writeInput("exit\n");
  // Waits for the old pane to finish before taking the mutex, since the tab list is expected to be
  // empty by then.
  ASSERT_TRUE(pane_->waitReaderDone(std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lk(ws_->mu);
  ASSERT_TRUE(ws_->tabs.empty());
  ASSERT_EQ(ws_->createTabLocked("", "", 0, 999), "");
  ASSERT_EQ(ws_->tabs.size(), 1u);
  // Numbering goes on from the closed tab although the list was empty, so an ID is not reused for
  // a different shell.
  EXPECT_EQ(ws_->tabs[0].ID, "tab-2");
  EXPECT_EQ(ws_->tabs[0].Label, "Shell 2");
  EXPECT_EQ(ws_->tabs[0].PaneIDs, std::vector<std::string>{"pane-2"});
  PaneSummary s = ws_->panes.at("pane-2")->summary();
  // Zero columns become the default of 120, while 999 rows are cut to the maximum of 300.
  EXPECT_EQ(s.cols, 120);
  EXPECT_EQ(s.rows, 300);
}

// ---- the daemon in this process --------------------------------------------------------

namespace {

// Runs serve() on its own thread against a real socket in a temporary directory; tests reach it
// through connectRaw() or request(). TearDown stops it through the eventfd.
class InProcessDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::useQuietHome();
    tmp_ = std::make_unique<agenttest::TempDir>("qxagent-ut");
    dir_ = tmp_->path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/d.sock";
    std::string err;
    listenFd_ = listenAgentSocket(path_, err);
    ASSERT_GE(listenFd_, 0) << err;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    daemon_ = std::make_unique<AgentDaemon>("", "", "");
    // serveResult_ is written on this thread without a lock, so it may be read only after server_
    // has been joined.
    server_ = std::thread([this] { serveResult_ = daemon_->serve(listenFd_, stopFd_); });
  }
  void TearDown() override {
    uint64_t one = 1;
    // An eventfd takes exactly eight bytes. The write makes it readable, which is the signal for
    // serve() to return.
    ASSERT_EQ(write(stopFd_, &one, sizeof one), 8);
    server_.join();
    EXPECT_EQ(serveResult_, "");
    // The shells are shut down before waitIdle(), so that work tied to a running shell can finish.
    // The descriptors are closed last, when serve() no longer uses them.
    if (auto ws = daemon_->currentWorkspace()) ws->shutdown();
    daemon_->waitIdle();
    close(listenFd_);
    close(stopFd_);
  }
  int connectRaw() {
    std::string err;
    int fd = dialAgentSocket(path_, err);
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
    // return void.
    EXPECT_GE(fd, 0) << err;
    return fd;
  }
  std::string request(const std::string& line) {
    int fd = connectRaw();
    std::string data = line;
    FdWriter w(fd);
    w.write(data.data(), data.size());
    // Ends the input while keeping the read side open. Without it, the request lacking a newline
    // would leave both ends waiting. The reply is then read until the daemon closes the
    // connection.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  std::unique_ptr<agenttest::TempDir> tmp_;
  std::string dir_, path_;
  int listenFd_ = -1, stopFd_ = -1;
  std::unique_ptr<AgentDaemon> daemon_;
  std::thread server_;
  std::string serveResult_;
};

}  // namespace

TEST_F(InProcessDaemon, SocketModeAndRequests) {
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The cases share one daemon and run in order. It starts with no selector, and the fifth case
  // gives it "inst@app", which is why the sixth is refused as a mismatch.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"{\"type\":\" ping \"}\n", R"({"ok":true,"version":"vaxo-webshell-agent-v5"})" "\n"},
      {"\n", R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"unexpected end of JSON input"})" "\n"},
      {"{\"type\":\"ping\"}", ""},  // no newline before the end: no answer
      {"{\"type\":\"nope\"}\n", R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"unknown request type"})" "\n"},
      {"{\"type\":\"ping\",\"selector\":\"inst@app\",\"account_id\":\"acc\"}\n",
       R"({"ok":true,"version":"vaxo-webshell-agent-v5"})" "\n"},
      {"{\"type\":\"ping\",\"selector\":\"other@app\",\"account_id\":\"acc\"}\n",
       R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"agent selector mismatch: daemon \"inst@app\", request \"other@app\""})" "\n"},
      {"{\"type\":\"ping\",\"selector\":\"inst@app\"}\n",
       R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"agent account is required"})" "\n"},
      {"{\"type\":\"action\",\"account_id\":\"acc\"}\n",
       R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"action is required"})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.line), c.reply) << c.line;
  // A ping never made the workspace.
  EXPECT_EQ(daemon_->currentWorkspace(), nullptr);

  // This request creates the workspace with its first tab. The 900 columns are cut to 500, and the
  // negative row count becomes the default of 32.
  std::string state = request("{\"type\":\"state\",\"account_id\":\"acc\",\"cols\":900,\"rows\":-5}\n");
  AgentResponse resp;
  ASSERT_EQ(decodeAgentResponse(state, resp), "") << state;
  ASSERT_TRUE(resp.ok) << state;
  ASSERT_TRUE(resp.state);
  // The request named no selector; this one is remembered from the earlier ping.
  EXPECT_EQ(resp.state->selector, "inst@app");
  ASSERT_EQ(resp.state->tabs.size(), 1u);
  EXPECT_EQ(resp.state->tabs[0].label, "Shell 1");
  ASSERT_EQ(resp.state->tabs[0].panes.size(), 1u);
  EXPECT_EQ(resp.state->tabs[0].panes[0].cols, 500);
  EXPECT_EQ(resp.state->tabs[0].panes[0].rows, 32);

  std::string act = request("{\"type\":\"action\",\"account_id\":\"acc\",\"action\":{\"action\":\"CREATE_TAB\"}}\n");
  EXPECT_EQ(act, R"({"ok":false,"version":"vaxo-webshell-agent-v5","error":"unknown workspace action"})" "\n");
  std::string activity = request("{\"type\":\"activity\",\"account_id\":\"acc\"}\n");
  AgentResponse ar;
  ASSERT_EQ(decodeAgentResponse(activity, ar), "");
  EXPECT_TRUE(ar.ok);
  ASSERT_TRUE(ar.activity);
  // Still one pane, so the refused action above added nothing.
  EXPECT_EQ(ar.activity->panes.size(), 1u);
}

TEST_F(InProcessDaemon, AttachFrames) {
  // Unknown pane: exactly one control frame, then the end.
  {
    int fd = connectRaw();
    std::string line = "{\"type\":\"attach\",\"pane_id\":\"pane-9\"}\n";
    write(fd, line.data(), line.size());
    agenttest::FrameCollector fc(fd);
    ASSERT_TRUE(waitFor([&] { return fc.ended(); }));
    auto frames = fc.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 'T');
    EXPECT_EQ(frames[0].payload, R"({"exit_code":-1,"message":"pane not found","type":"process-exit"})");
    EXPECT_EQ(fc.endError(), "EOF");
    // The collector has already seen the end, so its thread is no longer reading when the
    // descriptor is closed.
    close(fd);
  }
  int fd = connectRaw();
  // The request line and the first frames arrive in one write.
  std::string first = "{\"type\":\"attach\",\"pane_id\":\"pane-1\",\"cols\":80,\"rows\":24}\n";
  // An unknown frame type: one type byte, a four-byte big-endian length of 3, then "abc", 8 bytes
  // in all. The explicit size is needed because the literal contains zero bytes. The frame must be
  // skipped whole for the input frame behind it to be understood.
  first += std::string("X\0\0\0\3abc", 8);
  StringWriter sw;
  writeAgentFrame(sw, 'I', "echo attach-$((7*6))\n");
  first += sw.data;
  // The daemon may read past the newline of the request line, and those extra bytes must still
  // reach its frame reader.
  write(fd, first.data(), first.size());
  agenttest::FrameCollector fc(fd);
  ASSERT_TRUE(waitFor([&] { return fc.live().find("attach-42") != std::string::npos; })) << fc.live();
  auto controls = fc.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls[0].dump(),
            R"({"allow_generated_input":true,"pane_id":"pane-1","selector":"","type":"history-replay-start"})");
  EXPECT_TRUE(fc.replayComplete());

  // Resize frames: ignored when not positive or not JSON, clamped otherwise.
  ASSERT_TRUE(agenttest::sendFrame(fd, 'R', R"({"type":"resize","cols":0,"rows":10,"data":""})"));
  ASSERT_TRUE(agenttest::sendFrame(fd, 'R', "not json"));
  ASSERT_TRUE(agenttest::sendFrame(fd, 'R', R"({"type":"resize","cols":1000,"rows":40,"data":""})"));
  // Frames are handled in order, so "40 500" shows that the two bad resizes neither ended the
  // attach nor took effect, and that 1000 columns were cut to 500.
  ASSERT_TRUE(agenttest::sendFrame(fd, 'I', "stty size\n"));
  ASSERT_TRUE(waitFor([&] { return fc.live().find("40 500") != std::string::npos; })) << fc.live();

  // A lock frame blocks input under this attach's key; its end lifts it.
  ASSERT_TRUE(agenttest::sendFrame(fd, 'L', R"({"type":"input_lock","blocked":true})"));
  ASSERT_TRUE(agenttest::sendFrame(fd, 'I', "echo locked-$((1+1))\n"));
  ASSERT_TRUE(agenttest::sendFrame(fd, 'D', ""));
  ASSERT_TRUE(waitFor([&] { return fc.ended(); }));
  close(fd);
  // Fetched from the daemon directly: the detach ended the connection, but the shell lives on.
  auto pane = daemon_->currentWorkspace()->getPane("pane-1");
  ASSERT_TRUE(pane);
  // The connection closed after the attach ended, so its lock is gone.
  ASSERT_EQ(pane->writeInput("echo unlocked-$((2+2))\n"), "");

  int fd2 = connectRaw();
  std::string line = "{\"type\":\"attach\",\"pane_id\":\"pane-1\"}\n";
  write(fd2, line.data(), line.size());
  agenttest::FrameCollector fc2(fd2);
  // Searches replay and live output together, because the text may be printed before or after this
  // attach.
  ASSERT_TRUE(waitFor([&] { return fc2.allOutput().find("unlocked-4") != std::string::npos; }));
  // The digit matters: "unlocked-4" itself contains "locked-", so a search for the bare prefix
  // would match the wrong line.
  EXPECT_EQ(fc2.allOutput().find("locked-2"), std::string::npos);
  // False this time, because the pane has been attached before; the first attach above got true.
  EXPECT_FALSE(fc2.controls()[0]["allow_generated_input"].get<bool>());
  shutdown(fd2, SHUT_WR);  // end of input ends the attach like a detach
  ASSERT_TRUE(waitFor([&] { return fc2.ended(); }));
  close(fd2);
}
