// ForwardConn between real loopback TCP connections: which end closes what,
// which errors count, the half-close and idle timers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harrowline/forward.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

using namespace harrowline::forward;
using namespace std::chrono_literals;

namespace {

// A connected TCP pair: `outer` is the test's end, `inner` the end handed to ForwardConn.
struct Link {
  qx::StreamPtr outer;
  qx::StreamPtr inner;
};

// The listener binds port 0, so the system picks a free port and l->address() tells the dialer
// which one. The dial can finish before accept() is awaited because the kernel completes the
// handshake from the listen queue. Closing the listener afterwards leaves the accepted connection
// alone.
qx::awaitable<Link> make_link() {
  auto ex = co_await boost::asio::this_coro::executor;
  qx::ListenerPtr l = qx::listen(ex, "127.0.0.1:0");
  qx::Context ctx = qx::Context::background().with_timeout(30s);
  auto dialed = co_await qx::dial_tcp(qx::opening(ctx), l->address());
  auto accepted = co_await l->accept();
  l->close();
  co_return Link{dialed, accepted};
}

// Blocks the calling thread until t has finished on the global runtime's executor and hands back
// its value, so a test body stays an ordinary function.
template <class T>
T run(qx::awaitable<T> t) {
  return qx::block_on_value(qx::Runtime::global().executor(), std::move(t));
}

// The outcome of one ForwardConn call and what each outer end read.
struct Outcome {
  std::optional<qx::Error> err;
  std::string a_read, b_read;
};

// Runs ForwardConn(a.inner, b.inner) while `drive` acts on the outer ends;
// returns once both the call and drive ended.
template <class Drive>
Outcome forward_with(std::vector<Option> opts, Drive drive, qx::Context ctx = qx::Context::background()) {
  // The coroutine lambda captures nothing. Its parameters are kept in the coroutine frame, while
  // captures would stay in the closure object and depend on that object's lifetime.
  return run([](std::vector<Option> opts, Drive drive, qx::Context ctx) -> qx::awaitable<Outcome> {
    Link a = co_await make_link();
    Link b = co_await make_link();
    auto ex = co_await boost::asio::this_coro::executor;
    // Shared ownership lets the spawned call touch result and done even if this coroutine wakes
    // from the wait and ends first.
    auto result = std::make_shared<std::optional<qx::Error>>();
    auto done = std::make_shared<qx::Event>();
    auto call = [](qx::Context ctx, qx::StreamPtr c1, qx::StreamPtr c2, std::vector<Option> opts,
                   std::shared_ptr<std::optional<qx::Error>> result,
                   std::shared_ptr<qx::Event> done) -> qx::awaitable<void> {
      *result = co_await ForwardConn(ctx, c1, c2, opts);
      // Set only after *result is stored, so whoever wakes from done->wait() reads a finished
      // value.
      done->set();
    };
    qx::spawn(ex, call(ctx, a.inner, b.inner, opts, result, done), "forward call");
    Outcome out;
    co_await drive(a.outer, b.outer, out);
    // The outer ends are closed only after this wait, so drive has to bring the forwarding to its
    // end itself, by a close, a half-close, a timer or a cancellation.
    co_await done->wait();
    out.err = *result;
    a.outer->close();
    b.outer->close();
    co_return out;
  }(std::move(opts), std::move(drive), ctx));
}

TEST(Forward, PlainModeCopiesBothWaysAndTheFirstEndClosesBoth) {
  Outcome o = forward_with({}, [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
    std::string big(1 << 20, 'z');
    co_await a->write_all(big);
    std::string got;
    char buf[65536];
    // One read returns at most 64 KiB of the 1 MiB, so this takes at least 16 rounds. A zero read
    // means the stream ended early, and the break turns that into a failed comparison instead of
    // an endless loop.
    while (got.size() < big.size()) {
      std::size_t n = co_await b->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    out.b_read = got;
    co_await b->write_all("pong");
    char p[4];
    std::size_t n = 0;
    while (n < 4) n += co_await a->read_some(p + n, 4 - n);
    out.a_read.assign(p, 4);
    a->close();  // c1's peer leaves: both connections close
    // The test never closes b here, so this read returns only once the forwarder has closed its
    // side. Surplus bytes would be appended and break the equality below.
    out.b_read += co_await b->read_to_end();
  });
  // The message is evaluated only when the expectation fails, which is when err holds a value to
  // dereference.
  EXPECT_FALSE(o.err) << o.err->what();
  EXPECT_EQ(o.b_read, std::string(1 << 20, 'z'));
  EXPECT_EQ(o.a_read, "pong");
}

TEST(Forward, InvalidOptionsCloseBothConnections) {
  struct Case {
    Option opt;
    std::string text;
  } cases[] = {
      {WithBufferSize(-1), "forward buffer size must not be negative"},
      {WithHalfCloseIdleTimeout(-1s), "forward half-close idle timeout must not be negative"},
      {WithIdleCloseTimeout(-1s), "forward idle close timeout must not be negative"},
  };
  for (auto& c : cases) {
    // Neither outer end writes or closes, so both reads can end only because ForwardConn let go of
    // the inner ends.
    Outcome o = forward_with({c.opt}, [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
      out.a_read = co_await a->read_to_end();  // ends: closed by the refusal
      out.b_read = co_await b->read_to_end();
    });
    ASSERT_TRUE(o.err);
    EXPECT_EQ(std::string(o.err->what()), c.text);
  }
}

TEST(Forward, ZeroBufferSizeMeansTheDefault) {
  // Zero must be neither refused, as -1 is, nor stall the copy.
  Outcome o = forward_with({WithBufferSize(0)}, [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
    co_await a->write_all("hello through 2048-byte buffers");
    a->shutdown_write();
    out.b_read = co_await b->read_to_end();
  });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.b_read, "hello through 2048-byte buffers");
}

TEST(Forward, HalfCloseModeKeepsTheOtherDirectionGoing) {
  // With 30 s the timer should not fire during the test, so the two half-closes are what ends the
  // call.
  Outcome o = forward_with({WithHalfCloseIdleTimeout(30s)},
                           [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
                             co_await a->write_all("request");
                             a->shutdown_write();
                             out.b_read = co_await b->read_to_end();  // the half-close reached b
                             // This direction must still be open although a has finished sending.
                             // In plain mode the first end would already have closed both
                             // connections.
                             co_await b->write_all("reply after the half-close");
                             b->shutdown_write();
                             out.a_read = co_await a->read_to_end();
                           });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.b_read, "request");
  EXPECT_EQ(o.a_read, "reply after the half-close");
}

TEST(Forward, HalfCloseSilenceClosesBoth) {
  Outcome o = forward_with({WithHalfCloseIdleTimeout(200ms)},
                           [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
                             a->shutdown_write();
                             out.b_read = co_await b->read_to_end();
                             // b never answers: the timer closes both, so a reads its end.
                             out.a_read = co_await a->read_to_end();
                           });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.a_read, "");
}

TEST(Forward, IdleTimeoutClosesASilentPair) {
  // No byte is sent and nobody closes, so only the 200 ms idle timer can end these reads.
  Outcome o = forward_with({WithIdleCloseTimeout(200ms)},
                           [](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
                             out.a_read = co_await a->read_to_end();
                             out.b_read = co_await b->read_to_end();
                           });
  EXPECT_FALSE(o.err);
}

TEST(Forward, EndingTheContextClosesBoth) {
  // The lambda's copy and the one given to ForwardConn must share one cancellation state, since
  // the test cancels through its copy.
  qx::Context ctx = qx::Context::background().with_cancel();
  Outcome o = forward_with(
      {},
      [ctx](qx::StreamPtr a, qx::StreamPtr b, Outcome& out) -> qx::awaitable<void> {
        co_await a->write_all("x");
        char c;
        // Receiving the byte first proves that copying is under way, so the cancellation hits a
        // running forwarder.
        co_await b->read_some(&c, 1);
        ctx.cancel();
        out.a_read = co_await a->read_to_end();
        out.b_read = co_await b->read_to_end();
      },
      ctx);
  EXPECT_FALSE(o.err);
}

TEST(Forward, ErrorClassificationAndJoining) {
  EXPECT_FALSE(stripEndError(qx::Error("read tcp 1->2: use of closed network connection")));
  EXPECT_FALSE(stripEndError(qx::Error("yamux: stream reset")));
  // An empty result means the error counts as an ordinary end. This text does, while the longer
  // "connection reset by peer" below is kept, so the match is finer than the words they share.
  EXPECT_FALSE(stripEndError(qx::Error("read: connection reset")));
  EXPECT_TRUE(stripEndError(qx::Error("read tcp 1->2: connection reset by peer")));
  qx::Error reset("read tcp 1->2: connection reset by peer");
  qx::Error timeout("write tcp 1->2: connection timed out");
  // A lone reset gives nothing when the last argument is false and an error when it is true.
  EXPECT_FALSE(joinForwardErrors(reset, std::nullopt, false));
  ASSERT_TRUE(joinForwardErrors(reset, std::nullopt, true));
  // With two errors the result is reported even under false, the first text and the second joined
  // by a newline.
  auto both = joinForwardErrors(reset, timeout, false);
  ASSERT_TRUE(both);
  EXPECT_EQ(std::string(both->what()), std::string(reset.what()) + "\n" + timeout.what());
}

}  // namespace
