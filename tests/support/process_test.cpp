#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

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
    auto res = qx::run_combined(qx::Context::background(), c.argv);
    EXPECT_EQ(res.succeeded(), c.ok);
    EXPECT_EQ(res.status_text(), c.status);
    EXPECT_EQ(res.output, c.output);
    EXPECT_FALSE(res.killed);
  }
}

TEST(Process, OutputIsCutAtTheLimitAndTheRestDrained) {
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
  char dir[] = "/tmp/qx-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/up";
  auto ctx = qx::Context::background().with_cancel();
  std::thread canceller([ctx, marker]() mutable {
    // Cancel once the program runs (it leaves the marker first); bounded in case it never does.
    for (int i = 0; i < 60000 && ::access(marker.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.cancel();
  });
  auto res = qx::run_combined(ctx, {"sh", "-c", "sleep 1000 & touch " + marker + "; sleep 1000"});
  canceller.join();
  std::remove(marker.c_str());
  ::rmdir(dir);
  EXPECT_TRUE(res.killed);
  EXPECT_FALSE(res.succeeded());
  EXPECT_EQ(res.status_text(), "signal: killed");
}

}  // namespace
