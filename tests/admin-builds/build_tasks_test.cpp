// Build tasks: live chunks to every subscriber, history on attach, and a subscriber that stops
// reading is cut off without holding up the build or the others.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

#include "builds/build_sessions.h"
#include "builds/build_tasks.h"

namespace fs = std::filesystem;

namespace qx::admin {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qx-buildtasks-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What one attached client received, and how its stream ended.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::size_t writes = 0;
  bool ended = false;
  std::string endError;

  void waitFor(std::size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return writes >= n || ended; });
  }
  void waitEnd() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended; });
  }
};

// Streams a subscription into c; stallAfter > 0 makes every write after that many hang until
// cancelled (a client that stops reading).
void attach(qx::Runtime& rt, buildTaskSubscription sub, Client& c, std::size_t stallAfter = 0) {
  auto run = [](buildTaskSubscription s, Client& c, std::size_t stallAfter) -> qx::awaitable<void> {
    chunkWriter w = [&c, stallAfter](std::string_view d) -> qx::awaitable<void> {
      {
        std::lock_guard lk(c.mu);
        if (stallAfter > 0 && c.writes >= stallAfter) {
          // fall through to the wait below, outside the lock
        } else {
          c.got.append(d);
          ++c.writes;
          c.cv.notify_all();
          co_return;
        }
      }
      qx::Event never;
      co_await never.wait();
    };
    std::string err;
    try {
      co_await s.stream(qx::Context(), w);
    } catch (const std::exception& e) {
      err = qx::error_text(e);
    }
    std::lock_guard lk(c.mu);
    c.ended = true;
    c.endError = err;
    c.cv.notify_all();
  };
  qx::spawn(rt.executor(), run(std::move(sub), c, stallAfter), "test subscriber");
}

TEST(BuildTasks, SlowSubscriberIsDroppedOthersGetEverything) {
  TempDir t;
  qx::Runtime rt(2, 2);
  auto store = std::make_shared<buildSessionStore>(t.path.string());
  store->start(toSortedJson(qx::parse_json_strict(R"({"name": "web"})")));
  buildTaskManager manager(nullptr, store);
  auto [task, made] = manager.create(" web ");
  ASSERT_TRUE(made);
  EXPECT_EQ(manager.create("web").first, task);
  EXPECT_FALSE(manager.create("web").second);

  Client a, b, slow;
  attach(rt, task->subscribe(rt.executor(), false), a);
  attach(rt, task->subscribe(rt.executor(), false), b);
  attach(rt, task->subscribe(rt.executor(), false), slow, /*stallAfter=*/1);
  ASSERT_EQ(task->subscriberCount(), 3u);

  // Each line is emitted once the two readers have taken the one before: they never fall behind,
  // while the stalled client's queue fills up and it is cut off.
  const std::size_t lines = 3 * buildTaskQueueLimit;
  std::string expected;
  Client late;
  for (std::size_t i = 1; i <= lines; ++i) {
    std::string line = (i == 3 ? "STEP 3/4: create instance" : "line " + std::to_string(i)) + "\n";
    expected += line;
    task->emitChunk(line);
    a.waitFor(i);
    b.waitFor(i);
    if (i == lines / 2) attach(rt, task->subscribe(rt.executor(), true), late);  // a reload mid-build
  }
  slow.waitEnd();
  EXPECT_EQ(slow.got, "line 1\n");
  EXPECT_EQ(slow.endError, "build stream subscriber dropped");
  EXPECT_EQ(task->subscriberCount(), 3u);  // a, b and the late one

  task->emitChunk("   \n");  // sent, not kept
  task->emitResult(true, "");
  manager.finish(task);
  a.waitEnd();
  b.waitEnd();
  late.waitEnd();
  const std::string tail = "   \n__QUENLIX_RESULT__:{\"ok\":true}\n";
  EXPECT_EQ(a.got, expected + tail);
  EXPECT_EQ(b.got, expected + tail);
  EXPECT_EQ(a.endError, "");
  // History then live: every line once, in order (the attach happened between two emits).
  EXPECT_EQ(late.got, expected + tail);
  EXPECT_EQ(manager.lookup("web"), nullptr);

  auto session = store->load("web");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Log, expected);
  EXPECT_EQ(session->BuildProgress, 75);  // the step of line 3; later lines carry none
}

TEST(BuildTasks, FailMarksTheSessionAndEndsWithAFailingMarker) {
  TempDir t;
  qx::Runtime rt(2, 2);
  auto store = std::make_shared<buildSessionStore>(t.path.string());
  store->start(toSortedJson(qx::parse_json_strict(R"({"name": "web"})")));
  buildTaskManager manager(nullptr, store);
  auto task = manager.create("web").first;
  Client c;
  attach(rt, task->subscribe(rt.executor(), false), c);
  task->emitChunk("STEP 2/4: prepare rootfs\n");
  task->fail("  disk <full>  ");
  manager.finish(task);
  c.waitEnd();
  EXPECT_EQ(c.got,
            "STEP 2/4: prepare rootfs\nERROR: disk <full>\n"
            "__QUENLIX_RESULT__:{\"error\":\"  disk \\u003cfull\\u003e  \",\"ok\":false}\n");
  auto s = store->load("web");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "failed");
  EXPECT_EQ(s->BuildProgress, 100);
  EXPECT_EQ(s->BuildHint, "Build failed");
  EXPECT_EQ(s->Log, "STEP 2/4: prepare rootfs\nERROR: disk <full>\n");

  // After the end: an attach gets the kept log and the end, no marker; cancel of no task is true.
  Client after;
  attach(rt, task->subscribe(rt.executor(), true), after);
  after.waitEnd();
  EXPECT_EQ(after.got, s->Log);
  EXPECT_TRUE(qx::block_on_value(rt.executor(), manager.cancel("web", std::chrono::seconds(1))));
  EXPECT_THROW(manager.create("Web!"), qx::Error);
}

}  // namespace
}  // namespace qx::admin
