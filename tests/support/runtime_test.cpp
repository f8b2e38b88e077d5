#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include "test_util.hpp"

using namespace std::chrono_literals;
using qx::awaitable;
using qxt::run;

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = qx::Context().with_cancel();
  auto child = parent.with_timeout(1h);
  auto sibling = parent.with_cancel();
  int called = 0;
  auto reg = child.on_cancel([&] { ++called; });
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  parent.cancel(qx::Error("client went away"));
  EXPECT_TRUE(sibling.done());
  EXPECT_STREQ(sibling.err().what(), "client went away");
  EXPECT_STREQ(child.err().what(), "context canceled");
  EXPECT_EQ(called, 1);
  qx::Context().cancel();  // the background context never ends
  EXPECT_FALSE(qx::Context().done());

  auto limited = qx::Context().with_timeout(10ms);
  EXPECT_TRUE(limited.deadline());
  EXPECT_EQ(limited.with_timeout_if_none(1h).deadline(), limited.deadline());
  EXPECT_FALSE(qx::Context().with_timeout_if_none(1h).deadline() == limited.deadline());
}

TEST(Runtime, WithCtxCancelsTheOperation) {
  run([]() -> awaitable<void> {
    std::string err;
    try {
      co_await qx::with_ctx(qx::Context().with_timeout(50ms), qx::sleep_for(1h));
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "context deadline exceeded");
    // Cancellation from another thread.
    auto ctx = qx::Context().with_cancel();
    std::thread t([ctx] {
      std::this_thread::sleep_for(20ms);
      ctx.cancel();
    });
    err.clear();
    try {
      co_await qx::with_ctx(ctx, qx::sleep_for(1h));
    } catch (const qx::Error& e) {
      err = e.what();
    }
    t.join();
    EXPECT_EQ(err, "context canceled");
    // An operation that fails first reports its own error.
    err.clear();
    try {
      co_await qx::with_ctx(qx::Context().with_timeout(1h), []() -> awaitable<void> {
        throw qx::Error("own failure");
        co_return;
      }());
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "own failure");
  });
}

TEST(Runtime, BlockingWorkRunsOffTheIoThreads) {
  run([]() -> awaitable<void> {
    auto io_thread = std::this_thread::get_id();
    auto worker = co_await qx::blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, io_thread);
    std::string err;
    try {
      co_await qx::blocking([] { throw qx::Error("store failed"); });
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "store failed");
  });
}

// A shutdown while a blocking job runs: the job's end resumes its caller on a
// context of the runtime that is gone (ASan saw the freed strand service).
TEST(Runtime, BlockingJobOutlivingItsRuntimeTouchesNoFreedContext) {
  std::promise<void> started, release;
  auto released = release.get_future().share();
  {
    qx::Runtime rt(2);
    qx::spawn(rt.executor(), [](std::promise<void>& started, std::shared_future<void> released) -> awaitable<void> {
      co_await qx::run_blocking([&] {
        started.set_value();
        released.wait();
      });
    }(started, released));
    started.get_future().wait();
  }
  release.set_value();
  while (qx::blocking_jobs_in_flight() != 0) std::this_thread::yield();
}

TEST(Streams, PipeBridgeAndPrefix) {
  run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a1, a2] = qx::make_pipe(ex);
    auto [b1, b2] = qx::make_pipe(ex);
    auto done = std::make_shared<qx::Event>();
    qx::spawn_on(ex, [](qx::StreamPtr x, qx::StreamPtr y, std::shared_ptr<qx::Event> d) -> awaitable<void> {
      co_await qx::bridge(x, y);
      d->set();
    }(a2, b1, done));
    auto pa = qx::prepend_bytes(a1, "pre:");
    co_await b2->write_all("from-b");
    co_await a1->write_all("from-a");
    char buf[64];
    std::size_t n = co_await b2->read_some(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "from-a");
    std::string got;
    while (got.size() < 10) {
      n = co_await pa->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "pre:from-b");
    b2->close();  // one side ends: the bridge closes both
    co_await qx::with_ctx(qxt::guard_ctx(), done->wait());
    EXPECT_EQ(co_await a1->read_some(buf, sizeof buf), 0u);
  });
}

namespace {

// An io_context executor that counts its live copies. A copy destroyed twice
// (GCC 12 does that to some temporaries of co_await expressions) shows as fewer
// live copies than were made; with a shared executor such as a connection's
// strand it drops the last reference while the socket still uses it.
struct CountingExecutor {
  static inline std::atomic<long> live{0};
  boost::asio::io_context::executor_type inner;

  explicit CountingExecutor(boost::asio::io_context::executor_type e) noexcept : inner(e) { ++live; }
  CountingExecutor(const CountingExecutor& o) noexcept : inner(o.inner) { ++live; }
  CountingExecutor(CountingExecutor&& o) noexcept : inner(o.inner) { ++live; }
  CountingExecutor& operator=(const CountingExecutor&) noexcept = default;
  CountingExecutor& operator=(CountingExecutor&&) noexcept = default;
  ~CountingExecutor() { --live; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return inner.context();
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  CountingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept { return a.inner == b.inner; }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }
};

}  // namespace

TEST(Runtime, BlockingWorkKeepsTheCallersExecutorAccountedFor) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  long before = CountingExecutor::live;
  {
    qx::Executor ex = CountingExecutor(io.get_executor());
    std::promise<int> done;
    auto fut = done.get_future();
    auto task = []() -> awaitable<int> {
      int sum = 0;
      for (int i = 0; i < 5; ++i) sum += co_await qx::blocking([i] { return i; });
      co_await qx::blocking([&sum] { ++sum; });
      std::function<void()> job = [&sum] { sum += 100; };
      co_await qx::run_blocking(std::move(job));
      std::string err;
      try {
        co_await qx::blocking([]() -> int { throw qx::Error("disk on fire"); });
      } catch (const qx::Error& e) {
        err = e.what();
      }
      EXPECT_EQ(err, "disk on fire");
      co_return sum;
    };
    boost::asio::co_spawn(ex, task(), [&done](std::exception_ptr e, int v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(v);
    });
    EXPECT_EQ(fut.get(), 111);
  }
  guard.reset();
  runner.join();  // every handler has run and every frame is gone
  // A pool thread may still be leaving the job that posted the last resumption, with its
  // executor copy in scope: wait for that, then nothing may be left.
  for (int i = 0; i < 3000 && CountingExecutor::live != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CountingExecutor::live, before);
}

// Each accepted connection gets an I/O thread of its own runtime (the next one,
// round robin), and everything its exchange awaits resumes on that thread.
TEST(Runtime, ConnectionsAreSpreadOverTheIoThreadsAndStayOnTheirs) {
  constexpr int kThreads = 4;
  // A runtime of its own (its loops are counted), kept like the shared one:
  // connections the server closes may still hold its executors at exit.
  static qx::Runtime& server_rt = *new qx::Runtime(kThreads);
  std::mutex mu;
  std::vector<std::thread::id> first;  // per request: the thread it started on
  int moved = 0;                       // resumptions on another thread
  qx::http::Server srv([&](qx::http::Request&, qx::http::ResponseWriter& w) -> awaitable<void> {
    auto id = std::this_thread::get_id();
    int away = 0;
    for (int i = 0; i < 20; ++i) {
      co_await qx::blocking([] { return 0; });
      if (std::this_thread::get_id() != id) ++away;
    }
    {
      std::lock_guard lk(mu);
      first.push_back(id);
      moved += away;
    }
    co_await w.write("ok");
  });
  auto listener = qx::listen(server_rt.executor(), "127.0.0.1:0");
  qx::spawn(server_rt.executor(), srv.serve(listener), "spread serve");
  std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/";
  for (int i = 0; i < kThreads; ++i) {
    run([&]() -> awaitable<void> {
      qx::http::Client client;  // a new connection per request
      qx::http::ClientRequest getReq("GET", url);
      auto r = co_await client.request(qx::whole(qxt::guard_ctx()), std::move(getReq));
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), "ok");
    });
  }
  srv.close();
  std::set<std::thread::id> threads(first.begin(), first.end());
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(moved, 0);
}
