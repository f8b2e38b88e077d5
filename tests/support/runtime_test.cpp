#include <gtest/gtest.h>

#include <thread>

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
