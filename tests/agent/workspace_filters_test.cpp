// Output filters read by read, the cursor-report matchers, and the activity
// scanner over a made-up process table.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_test_util.hpp"
#include "workspace_activity.hpp"
#include "workspace_pane.hpp"

using namespace vaxo::agent;

namespace {

// The three filters in the order of the reader, then what is still held at
// the end, as the reader delivers it when the process ends.
std::string filterReads(TerminalPane& pane, const std::vector<std::string>& reads) {
  std::string out;
  for (const auto& r : reads) {
    std::string o = pane.filterGeneratedInputEcho(r);
    o = pane.filterTerminalQueryOutput(o);
    out += pane.filterPrivateControlOutput(o);
  }
  return out + pane.drainHeldOutput();
}

// Every way of cutting text into two reads, and one read per byte.
std::vector<std::vector<std::string>> cuts(const std::string& text) {
  std::vector<std::vector<std::string>> all;
  for (size_t i = 0; i <= text.size(); ++i) all.push_back({text.substr(0, i), text.substr(i)});
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  all.push_back(bytes);
  return all;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 27) out += "\\e";
    else if (c < 32) out += "\\x" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

TEST(OutputFilters, QueriesAndMarkersSplitAtEveryPosition) {
  const std::string da = "\x1b[?1;2c";
  struct Case {
    std::string name;
    std::string output;
    std::string shown;
    std::vector<std::string> answers;  // generated input the agent sent itself
    std::string tty;
  } cases[] = {
      {"identify", "ls\x1bZok", "lsok", {da}, ""},
      {"device attributes", "a\x1b[cb", "ab", {da}, ""},
      {"device attributes 0", "a\x1b[0cb", "ab", {da}, ""},
      {"secondary", "\x1b[>c|\x1b[>0c", "|", {"\x1b[>0;0;0c", "\x1b[>0;0;0c"}, ""},
      {"not a query", "\x1b[1c\x1b[?1;2c", "\x1b[1c\x1b[?1;2c", {}, ""},
      {"colours pass", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m", {}, ""},
      {"other escapes pass", "\x1b" "7x\x1b" "8", "\x1b" "7x\x1b" "8", {}, ""},
      {"marker with BEL", "x\x1b]777;webshell-tty=/dev/pts/7\ay", "xy", {}, "/dev/pts/7"},
      {"marker with ST", "\x1b]777;webshell-tty=/dev/pts/12\x1b\\$ ", "$ ", {}, "/dev/pts/12"},
      {"foreign marker value", "a\x1b]777;webshell-tty=/dev/tty1\ab", "ab", {}, ""},
      {"other OSC passes", "\x1b]0;title\a", "\x1b]0;title\a", {}, ""},
      {"query and marker", "\x1b[c\x1b]777;webshell-tty=/dev/pts/3\a$", "$", {da}, "/dev/pts/3"},
  };
  for (const auto& c : cases) {
    for (const auto& reads : cuts(c.output)) {
      auto pane = TerminalPane::createWithoutProcess("pane-t");
      std::string where = c.name + " cut " + printable(reads.front()) + " | " + std::to_string(reads.size());
      EXPECT_EQ(printable(filterReads(*pane, reads)), printable(c.shown)) << where;
      EXPECT_EQ(pane->ttyPath(), c.tty) << where;
      // Each answer was sent once: its echo is awaited once, and no further
      // copy of it is let through as generated input.
      EXPECT_EQ(pane->pendingGeneratedEchoCount(), c.answers.size()) << where;
      for (const auto& a : c.answers) EXPECT_FALSE(pane->consumeExpectedGeneratedInput(a)) << where;
    }
  }
}

TEST(OutputFilters, HeldTailsAndOverlongSequences) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::string firstShown;  // output of the first read alone
  } cases[] = {
      {"ESC at the end", {"ab\x1b", "[c"}, "ab"},
      {"ESC [ at the end", {"ab\x1b[", "c"}, "ab"},
      {"unfinished sequence", {"ab\x1b[12;3", "4H"}, "ab"},
      {"nine bytes of the marker", {"ab\x1b]777;web", "shell-tty=/dev/pts/1\a"}, "ab"},
  };
  for (const auto& c : cases) {
    auto pane = TerminalPane::createWithoutProcess("pane-t");
    std::string o = pane->filterGeneratedInputEcho(c.reads[0]);
    o = pane->filterTerminalQueryOutput(o);
    EXPECT_EQ(printable(pane->filterPrivateControlOutput(o)), printable(c.firstShown)) << c.name;
  }
  // An unfinished sequence longer than 64 bytes is not a query: it passes.
  auto pane = TerminalPane::createWithoutProcess("pane-t");
  std::string longSeq = "\x1b[" + std::string(80, '1');
  EXPECT_EQ(pane->filterTerminalQueryOutput(longSeq), longSeq);
  // An unterminated marker longer than 512 bytes reaches the output after its first byte.
  std::string marker = "\x1b]777;webshell-tty=" + std::string(600, 'x');
  EXPECT_EQ(pane->filterPrivateControlOutput(marker), marker);
  EXPECT_EQ(pane->ttyPath(), "");
}

TEST(OutputFilters, EchoOfGeneratedInput) {
  struct Case {
    std::string name;
    std::vector<std::string> echoes;
    std::string output;
    std::string shown;
    size_t pendingAfter;
  } cases[] = {
      {"caret echo", {"\x1b[?1;2c"}, "pre^[[?1;2cpost", "prepost", 0},
      {"raw echo", {"\x1b[12;40R"}, "pre\x1b[12;40Rpost", "prepost", 0},
      // A complete echo before a held-back tail is removed too.
      {"echo before a held tail", {"xy", "zzzz"}, "qxyzzzzw", "qw", 0},
      {"two echoes in a row", {"ab", "cd"}, "1abcd2", "12", 0},
      {"echo not shown yet", {"\x1b[0n"}, "plain text", "plain text", 1},
      // The start of an echo that turns out different is shown whole.
      {"near miss", {"^[[0n"}, "^[[0x", "^[[0x", 1},
  };
  for (const auto& c : cases) {
    for (const auto& reads : cuts(c.output)) {
      auto pane = TerminalPane::createWithoutProcess("pane-t");
      for (const auto& e : c.echoes) pane->addGeneratedEchoFilter(e);
      std::string where = c.name + " cut " + printable(reads.front()) + " | " + std::to_string(reads.size());
      std::string out;
      for (const auto& r : reads) out += pane->filterGeneratedInputEcho(r);
      EXPECT_EQ(pane->pendingGeneratedEchoCount(), c.pendingAfter) << where;
      out += pane->drainHeldOutput();
      EXPECT_EQ(printable(out), printable(c.shown)) << where;
    }
  }
}

TEST(OutputFilters, PendingEchoesStayBounded) {
  // A program in raw mode never echoes: answers pile up only to the bound.
  auto pane = TerminalPane::createWithoutProcess("pane-t");
  for (int i = 0; i < 1000; ++i) {
    pane->expectGeneratedInput("\x1b[0n", 1);
    ASSERT_TRUE(pane->consumeExpectedGeneratedInput("\x1b[0n"));
    pane->addGeneratedEchoFilter("\x1b[0n");
    pane->filterGeneratedInputEcho("screen update " + std::to_string(i));
  }
  EXPECT_LE(pane->pendingGeneratedEchoCount(), maxPendingGeneratedEchoes);
}

TEST(OutputFilters, ExpectedAnswersAndCursorReports) {
  auto pane = TerminalPane::createWithoutProcess("pane-t");
  // Status: one answer let through per request.
  EXPECT_EQ(pane->filterTerminalQueryOutput("\x1b[5n"), "\x1b[5n");
  EXPECT_TRUE(pane->consumeExpectedGeneratedInput("\x1b[0n"));
  EXPECT_FALSE(pane->consumeExpectedGeneratedInput("\x1b[0n"));

  // No window: a report typed is ordinary input, generated it is refused.
  std::optional<std::string> gen;
  EXPECT_FALSE(pane->consumeGeneratedCursorReportInput("\x1b[12;40R", gen));
  EXPECT_FALSE(gen);
  EXPECT_FALSE(pane->consumeExpectedGeneratedInput("\x1b[12;40R"));

  // One request: the first report goes to the shell, a second is dropped,
  // and so is a piece of one while the window is open.
  EXPECT_EQ(pane->filterTerminalQueryOutput("\x1b[6n"), "\x1b[6n");
  EXPECT_FALSE(pane->consumeGeneratedCursorReportInput("\x1b[12;40R", gen));
  ASSERT_TRUE(gen);
  EXPECT_EQ(*gen, "\x1b[12;40R");
  EXPECT_TRUE(pane->consumeGeneratedCursorReportInput("\x1b[12;40R", gen));
  EXPECT_FALSE(gen);
  EXPECT_TRUE(pane->consumeGeneratedCursorReportInput("[12;40R", gen));
  EXPECT_FALSE(pane->consumeGeneratedCursorReportInput("hello", gen));

  // As "G": one report per request.
  pane->filterTerminalQueryOutput("\x1b[6n");
  EXPECT_TRUE(pane->consumeExpectedGeneratedInput("\x1b[3;4R"));
  EXPECT_FALSE(pane->consumeExpectedGeneratedInput("\x1b[3;4R"));
}

TEST(OutputFilters, CursorReportMatchers) {
  struct Case {
    std::string text;
    bool full;
    bool tail;
  } cases[] = {
      {"\x1b[12;40R", true, false},
      {"\x1b[1;1R", true, false},
      {"\x1b[12345;1R", false, false},
      {"\x1b[1R", false, false},
      {"\x1b[;1R", false, false},
      {"\x1b[a;1R", false, false},
      {"[12;40R", false, true},
      {"[12R", false, true},
      {"12;40R", false, true},
      {";40R", false, true},
      {"40R", false, true},
      {"7R", false, true},
      {"[1;2R[3;4R5R", false, true},
      {"R", false, false},
      {"[R", false, false},
      {";R", false, false},
      {"12345R", false, false},
      {";1;2R", false, false},
      {"[1;2", false, false},
      {"hello", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCursorPositionReport(c.text), c.full) << printable(c.text);
    EXPECT_EQ(isCursorPositionReportTail(c.text), c.tail) << printable(c.text);
  }
  // Long input: linear, no recursion.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "[1;2R";
  EXPECT_TRUE(isCursorPositionReportTail(many));
  many += "x";
  EXPECT_FALSE(isCursorPositionReportTail(many));
}

// ---- activity --------------------------------------------------------------------

namespace {

class FakeProc {
 public:
  FakeProc() : tmp_("qxagent-proc") {}
  const std::string& root() const { return tmp_.path(); }
  struct Proc {
    int pid;
    std::string comm;
    int pgrp;
    int ttyNr;
    int tpgid;
    std::string fd0;      // "" for no link
    std::string cmdline;  // arguments separated by NUL
    std::string cwd;      // "" for no link
  };
  void add(const Proc& p) {
    std::string dir = root() + "/" + std::to_string(p.pid);
    std::filesystem::create_directories(dir + "/fd");
    std::ofstream(dir + "/stat") << p.pid << " (" << p.comm << ") S 1 " << p.pgrp << " " << p.pgrp << " "
                                 << p.ttyNr << " " << p.tpgid << " 4194304 100 0 0 0\n";
    std::ofstream(dir + "/cmdline") << p.cmdline;
    if (!p.fd0.empty()) symlink(p.fd0.c_str(), (dir + "/fd/0").c_str());
    if (!p.cwd.empty()) symlink(p.cwd.c_str(), (dir + "/cwd").c_str());
  }
  void raw(const std::string& name, const std::string& stat) {
    std::filesystem::create_directories(root() + "/" + name);
    if (!stat.empty()) std::ofstream(root() + "/" + name + "/stat") << stat;
  }

 private:
  agenttest::TempDir tmp_;
};

std::string nul(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) out += a + std::string(1, '\0');
  return out;
}

}  // namespace

TEST(Activity, FakeProcessTable) {
  FakeProc proc;
  ASSERT_FALSE(proc.root().empty());
  const int pts5 = 34821, pts6 = 34822, pts8 = 34824, pts9 = 34825, pts10 = 34826;
  // pts/5: a login shell running sleep in the foreground.
  proc.add({100, "bash", 100, pts5, 200, "/dev/pts/5", nul({"-bash"}), "/home/u"});
  proc.add({200, "sleep", 200, pts5, 200, "/dev/pts/5", nul({"sleep", "100"}), "/tmp/work"});
  // pts/6: an idle login shell at its prompt.
  proc.add({300, "bash", 300, pts6, 300, "/dev/pts/6", nul({"-bash"}), "/srv"});
  // pts/8: a pipeline; only its first member reads the terminal, the
  // second reads a pipe but belongs to the foreground group.
  proc.add({400, "bash", 400, pts8, 410, "/dev/pts/8", nul({"bash"}), "/"});
  proc.add({411, "grep", 410, pts8, 410, "pipe:[77]", nul({"grep", "x"}), "/data"});
  proc.add({410, "cat", 410, pts8, 410, "/dev/pts/8", nul({"/usr/bin/cat", "-n"}), ""});
  // pts/9: a program through sudo, whose command line is empty: its name
  // from the stat file, spaces and parentheses included.
  proc.add({500, "bash", 500, pts9, 510, "/dev/pts/9", nul({"bash"}), "/root"});
  proc.add({510, "sudo", 510, pts9, 510, "/dev/pts/9", nul({"sudo", "top"}), "/root"});
  proc.add({511, "my (odd) prog", 510, pts9, 510, "/dev/pts/9", "", ""});
  // pts/10: no reader belongs to the foreground group it names: the
  // highest-numbered reader anchors the terminal (the lowest names a stale
  // group with no members).
  proc.add({600, "bash", 600, pts10, 999, "/dev/pts/10", nul({"bash"}), "/a"});
  proc.add({610, "bash", 610, pts10, 650, "/dev/pts/10", nul({"bash"}), "/b"});
  proc.add({650, "vi", 650, pts10, 650, "", nul({"vi", "f"}), "/c"});
  // Entries that are skipped: no stat, broken or short stat, no terminal,
  // not a number, not a directory.
  proc.raw("700", "");
  proc.raw("701", "garbage without parentheses");
  proc.raw("702", "702 (x) S 1");
  proc.raw("703", "703 (x) S 1 703 703 0 0 0");
  proc.raw("704", "704 (x) S 1 x 704 34821 200");
  proc.raw("self", "1 (init) S 0 1 1 34821 200");
  std::ofstream(proc.root() + "/705") << "not a directory";

  std::string err;
  auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ActivityMap got = scanProcActivities(proc.root(),
                                       {"/dev/pts/5", " /dev/pts/5 ", "/dev/pts/6", "/dev/pts/7", "/dev/pts/8",
                                        "/dev/pts/9", "/dev/pts/10", "/dev/tty1", "pts/5"},
                                       far, err);
  EXPECT_EQ(err, "");
  struct Want {
    std::string tty;
    bool busy;
    std::string command, commandLine, cwd;
  } wants[] = {
      {"/dev/pts/5", true, "sleep", "sleep 100", "/tmp/work"},
      {"/dev/pts/6", false, "bash", "-bash", "/srv"},
      {"/dev/pts/7", false, "", "", ""},
      {"/dev/pts/8", true, "cat", "/usr/bin/cat -n", ""},
      {"/dev/pts/9", true, "my (odd) prog", "", "/root"},
      {"/dev/pts/10", true, "vi", "vi f", "/c"},
  };
  EXPECT_EQ(got.size(), std::size(wants));
  for (const auto& w : wants) {
    ASSERT_TRUE(got.count(w.tty)) << w.tty;
    const PaneActivity& a = got[w.tty];
    EXPECT_EQ(a.TTY, w.tty);
    EXPECT_EQ(a.Busy, w.busy) << w.tty;
    EXPECT_EQ(a.Command, w.command) << w.tty;
    EXPECT_EQ(a.CommandLine, w.commandLine) << w.tty;
    EXPECT_EQ(a.CWD, w.cwd) << w.tty;
  }

  // A passed deadline ends the scan with an error; no usable terminal ends
  // it before the table is read; a missing table is an error.
  scanProcActivities(proc.root(), {"/dev/pts/5"}, std::chrono::steady_clock::now() - std::chrono::seconds(1), err);
  EXPECT_EQ(err, "context deadline exceeded");
  got = scanProcActivities(proc.root() + "/missing", {"/dev/tty1", "/dev/pts/x"}, far, err);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(got.empty());
  scanProcActivities(proc.root() + "/missing", {"/dev/pts/1"}, far, err);
  EXPECT_NE(err, "");
}

TEST(Activity, StatLinesAndNames) {
  ProcInfo p;
  ASSERT_EQ(parseProcStat("  42 (a) b (c)) R 1 7 7 34816 9 0\n", p), "");
  EXPECT_EQ(p.PID, 42);
  EXPECT_EQ(p.Comm, "a) b (c)");
  EXPECT_EQ(p.Pgrp, 7);
  EXPECT_EQ(p.TTYNr, 34816);
  EXPECT_EQ(p.TPgid, 9);
  EXPECT_EQ(parseProcStat("42 )x( R 1 2 3 4 5", p), "invalid proc stat");
  EXPECT_EQ(parseProcStat("42 (x) R 1 2 3 4", p), "short proc stat");

  struct Case {
    std::string cmd, comm, display;
    bool idle;
  } cases[] = {
      {"-bash", "bash", "bash", true},
      {"/usr/bin/vim.tiny file", "vi", "vim.tiny", false},
      {"/opt/tool/ --x", "t", "tool", false},
      {"", "-zsh", "zsh", true},
      {"sudo vim", "sudo", "sudo", true},
      {"", " ", "", true},
      {"Bash", "Bash", "Bash", false},
  };
  for (const auto& c : cases) {
    ProcInfo q;
    q.Cmd = c.cmd;
    q.Comm = c.comm;
    EXPECT_EQ(displayCommand(q), c.display) << c.cmd;
    EXPECT_EQ(isIdleShellCommand(displayCommand(q), c.comm), c.idle) << c.cmd;
  }
}
