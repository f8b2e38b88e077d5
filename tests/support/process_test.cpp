/*
 * Starts real shell programs through run_combined and checks what a caller gets back: the merged
 * output, the status text and whether the runner killed the program. Further tests cover the
 * output limit, a program that does not exist, a cancel from another thread and the sudden death
 * of the calling process. The last two meet the started program through a file it creates in a
 * temporary directory, so nothing is killed before the program is known to run, and their polling
 * loops are bounded.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <string>
#include <thread>
#include <vector>

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/process.hpp>

namespace {

TEST(Process, RunsToItsEndWithCombinedOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool ok;
    std::string status;
    std::string output;
  } cases[] = {
      {"both streams in order", {"sh", "-c", "echo out; echo err >&2"}, true, "exit status 0", "out\nerr\n"},
      {"failure keeps its status", {"sh", "-c", "echo no; exit 3"}, false, "exit status 3", "no\n"},
      {"signal", {"sh", "-c", "kill -TERM $$"}, false, "signal: terminated", ""},
      {"stdin is empty", {"sh", "-c", "cat; echo done"}, true, "exit status 0", "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cat case ends at once only because the child's stdin is already at its end; an inherited
    // terminal would leave it waiting.
    auto res = qx::run_combined(qx::Context::background(), c.argv);
    EXPECT_EQ(res.succeeded(), c.ok);
    EXPECT_EQ(res.status_text(), c.status);
    EXPECT_EQ(res.output, c.output);
    // killed marks a kill by the runner. The program that sends itself TERM also ends by a signal,
    // yet must not set it.
    EXPECT_FALSE(res.killed);
  }
}

TEST(Process, OutputIsCutAtTheLimitAndTheRestDrained) {
  // 100000 bytes are more than a Linux pipe holds by default (65536), so a reader that stopped at
  // 1000 would leave the child blocked on a full pipe.
  auto res = qx::run_combined(qx::Context::background(), {"sh", "-c", "head -c 100000 /dev/zero; echo end >&2"}, 1000);
  EXPECT_TRUE(res.succeeded());
  EXPECT_EQ(res.output.size(), 1000u);
}

TEST(Process, MissingProgramIsAnExecError) {
  try {
    qx::run_combined(qx::Context::background(), {"qx-no-such-program"});
    FAIL() << "no error";
  } catch (const qx::Error& e) {
    EXPECT_EQ(std::string(e.what()), "exec: \"qx-no-such-program\": no such file or directory");
  }
}

// A cancel ends the whole process group, a grandchild holding the pipe included.
TEST(Process, CancelKillsTheWholeGroup) {
  // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qx-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/up";
  // The thread gets its own copy of the context; cancelling the copy has to end the run that was
  // given this one.
  auto ctx = qx::Context::background().with_cancel();
  std::thread canceller([ctx, marker]() mutable {
    // Cancel once the program runs (it leaves the marker first); bounded in case it never does.
    for (int i = 0; i < 60000 && ::access(marker.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.cancel();
  });
  // The background sleep inherits the output pipe. If just the shell were killed, that sleep would
  // hold the pipe open and the read for end of output would last up to 1000 seconds.
  auto res = qx::run_combined(ctx, {"sh", "-c", "sleep 1000 & touch " + marker + "; sleep 1000"});
  canceller.join();
  std::remove(marker.c_str());
  ::rmdir(dir);
  EXPECT_TRUE(res.killed);
  EXPECT_FALSE(res.succeeded());
  EXPECT_EQ(res.status_text(), "signal: killed");
}

// True once the process is gone or a zombie (it no longer runs).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The second field is the program name in parentheses and may itself contain spaces or ')', so
  // the last ')' is the reliable mark. In "42 (a) b) S 1" the state S stands two places after it.
  auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

// A program whose caller is killed outright (no clean-up of its own runs) is killed with it.
TEST(Process, DiesWithItsCaller) {
  char dir[] = "/tmp/qx-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pidFile = std::string(dir) + "/pid";
  pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  // The forked child serves as the caller to be killed. Should run_combined return, _exit ends the
  // child there, so it doesn't go on to run the remaining tests.
  if (caller == 0) {
    // The pid is written to a .tmp file and renamed, so the reader finds either no file or a
    // complete number. exec keeps the shell's pid, which makes $$ the pid of the sleep.
    qx::run_combined(qx::Context::background(),
                     {"sh", "-c", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile + " && exec sleep 1000"});
    ::_exit(0);
  }
  pid_t program = 0;
  for (int i = 0; i < 60000 && program == 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> program)) {
      program = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::kill(caller, SIGKILL);
  int st = 0;
  ::waitpid(caller, &st, 0);
  // Checked after the caller is killed and reaped, so a failure here leaves no caller process
  // behind.
  ASSERT_GT(program, 0) << "the program never started";
  bool gone = false;
  for (int i = 0; i < 60000 && !(gone = ended(program)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!gone) ::kill(program, SIGKILL);
  std::remove(pidFile.c_str());
  ::rmdir(dir);
  EXPECT_TRUE(gone) << "the program outlived its caller";
}

}  // namespace
