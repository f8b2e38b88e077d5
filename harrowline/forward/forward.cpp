/*
 * Forwards bytes both ways between two streams until both directions have ended, then closes the
 * streams and returns the error worth reporting, if there is one. ForwardConn applies the options,
 * checks them and starts one copy coroutine per direction; these report into a shared Pair that it
 * waits on. Idle timers and failures end the work the same way, by cancelling a child context
 * whose watcher closes both streams and so unblocks the copies. Everything runs on the caller's
 * executor, which must be a strand because the timers and the Pair have no locks.
 */
#include "harrowline/forward.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string_view>

#include "qx/runtime.hpp"

namespace harrowline::forward {
namespace asio = boost::asio;

// The option only stores the value; ForwardConn checks the range. Options run in order, so the
// last one for a field wins.
Option WithBufferSize(std::int64_t size) {
  return [size](options& o) { o.bufferSize = size; };
}
Option WithHalfCloseIdleTimeout(duration d) {
  return [d](options& o) { o.halfCloseIdleTimeout = d; };
}
Option WithIdleCloseTimeout(duration d) {
  return [d](options& o) { o.idleCloseTimeout = d; };
}
Option WithStrictErrorHandling(bool strict) {
  return [strict](options& o) { o.strictErrorHandling = strict; };
}

// Every qx::Stream offers shutdown_write (sockets, pipes and multiplexed
// streams close their write side; the rest ignore it).
bool supportsCloseWrite(const qx::Stream&) { return true; }

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One idle timer: fires `cancel` after `timeout` without a touch. All calls
// come from the forwarding strand.
class timeoutController {
 public:
  // Creates the timer without arming it; the countdown begins with start().
  timeoutController(asio::any_io_executor ex, duration timeout, std::function<void()> cancel)
      : timer_(std::make_shared<asio::steady_timer>(ex)), timeout_(timeout), cancel_(std::move(cancel)) {}
  ~timeoutController() { stop(); }
  void start() {
    if (armed_) return;
    armed_ = true;
    arm();
  }
  void touch() {
    // A touch before start() does nothing. onWrite touches the half-close timer from the first
    // byte on, and this check keeps it from running before one side has ended.
    if (armed_) arm();
  }
  void stop() {
    if (!armed_) return;
    armed_ = false;
    // Needed besides cancel(), which can't recall a handler that is already queued with a success
    // code.
    ++*generation_;
    timer_->cancel();
  }

 private:
  // A firing already queued when the timer is re-armed or stopped sees a
  // newer generation and does nothing.
  void arm() {
    // If the wait of generation 5 has expired and is queued when a touch arrives, the touch makes
    // it 6, and the old handler sees 6 != 5.
    std::uint64_t gen = ++*generation_;
    timer_->expires_after(timeout_);
    // The handler holds copies of the counter and the callback, not `this`, so it may run after
    // the controller is destroyed.
    timer_->async_wait([gen, g = generation_, cancel = cancel_](const boost::system::error_code& ec) {
      if (!ec && *g == gen) cancel();
    });
  }

  std::shared_ptr<asio::steady_timer> timer_;
  duration timeout_;
  std::function<void()> cancel_;
  bool armed_ = false;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

std::unique_ptr<timeoutController> newTimeoutController(asio::any_io_executor ex, duration timeout,
                                                        std::function<void()> cancel) {
  // A null pointer means the timeout is off, so callers test it before each use.
  if (timeout <= duration::zero()) return nullptr;
  return std::make_unique<timeoutController>(std::move(ex), timeout, std::move(cancel));
}

// Turns a caught exception into a value. qx::Error comes first so that it is returned unchanged,
// not rebuilt from its text.
std::optional<qx::Error> current_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const qx::Error& err) {
    return err;
  } catch (const std::exception& ex) {
    return qx::Error(qx::error_text(ex));
  } catch (...) {
    return qx::Error("unknown error");
  }
}

// Shared by ForwardConn and both copies. `first` is the index of the direction that ended first,
// -1 until then.
struct Pair {
  std::optional<qx::Error> result[2];  // [0]: c2 into c1, [1]: c1 into c2
  int finished = 0;
  int first = -1;
  qx::Event first_done;
  qx::Event all_done;
  void finish(int i, std::optional<qx::Error> err) {
    // The result is stored before an event is set, because the waiter reads it as soon as it
    // wakes.
    result[i] = std::move(err);
    if (first < 0) {
      first = i;
      first_done.set();
    }
    if (++finished == 2) all_done.set();
  }
};

}  // namespace

// Drops errors that only say a stream was closed or reset, the usual way for a copy to end once
// the other side is torn down. Other errors pass through unchanged.
std::optional<qx::Error> stripEndError(std::optional<qx::Error> err) {
  if (!err) return std::nullopt;
  std::string_view text = err->what();
  if (contains(text, "use of closed network connection") || contains(text, "stream reset") ||
      contains(text, "closed pipe"))
    return std::nullopt;
  // A multiplexed stream reset by its peer ("connection reset" without the
  // operating system's "by peer").
  if (text == "connection reset" || (text.size() > 18 && text.ends_with(": connection reset")))
    return std::nullopt;
  return err;
}

// Two real errors are joined, strict or not. A single one is returned only when strict: with err1
// set and err2 empty, strict gives err1 and otherwise nothing.
std::optional<qx::Error> joinForwardErrors(std::optional<qx::Error> err1, std::optional<qx::Error> err2,
                                           bool strict) {
  err1 = stripEndError(std::move(err1));
  err2 = stripEndError(std::move(err2));
  if (err1 && err2) return qx::Error::wrap(std::string(err1->what()) + "\n", *err2);
  if (!strict) return std::nullopt;
  if (err1) return err1;
  return err2;
}

// Takes references, so both streams, the buffer and the callback must outlive the coroutine;
// `direction` keeps them in its own frame.
asio::awaitable<std::uint64_t> copyBuffer(qx::Stream& src, qx::Stream& dst, std::span<char> buffer,
                                          const std::function<void()>& onWrite) {
  co_return co_await qx::copy_buffer(src, dst, buffer, onWrite);
}

// Takes over both streams: they are closed on refused options as well as at the normal end.
asio::awaitable<std::optional<qx::Error>> ForwardConn(qx::Context ctx, qx::StreamPtr c1, qx::StreamPtr c2,
                                                      std::vector<Option> opts) {
  options o;
  for (auto& f : opts)
    if (f) f(o);
  auto closeBoth = [c1, c2] {
    c1->close();
    c2->close();
  };
  std::optional<qx::Error> refused;
  if (o.bufferSize < 0) refused = qx::Error(ErrInvalidBufferSize);
  else if (o.halfCloseIdleTimeout < duration::zero()) refused = qx::Error(ErrInvalidHalfCloseIdleTimeout);
  else if (o.idleCloseTimeout < duration::zero()) refused = qx::Error(ErrInvalidIdleCloseTimeout);
  // A zero half-close timeout turns half-closing off, and then the end of either direction ends
  // both.
  const bool halfClose = !refused && o.halfCloseIdleTimeout > duration::zero();
  if (halfClose && (!supportsCloseWrite(*c1) || !supportsCloseWrite(*c2))) refused = qx::Error(ErrHalfCloseUnsupported);
  if (refused) {
    closeBoth();
    co_return refused;
  }

  auto ex = co_await asio::this_coro::executor;
  // Cancelling the child stops this forward without cancelling the caller's context.
  qx::Context child = ctx.with_cancel();
  qx::CloseOnDone watcher(child, ex, closeBoth);
  auto cancel = [child] { child.cancel(); };
  auto idle = newTimeoutController(ex, o.idleCloseTimeout, cancel);
  if (idle) idle->start();
  auto halfIdle = halfClose ? newTimeoutController(ex, o.halfCloseIdleTimeout, cancel) : nullptr;
  const std::size_t size = o.bufferSize == 0 ? DefaultBufferSize : static_cast<std::size_t>(o.bufferSize);

  std::function<void()> onWrite;
  if (idle || halfIdle) {
    // Raw pointers are enough because ForwardConn keeps both controllers until the two copies have
    // finished.
    onWrite = [h = halfIdle.get(), i = idle.get()] {
      if (h) h->touch();
      if (i) i->touch();
    };
  }
  auto pair = std::make_shared<Pair>();
  // Captures nothing; its arguments live in the coroutine frame for the whole copy.
  auto direction = [](int index, qx::StreamPtr src, qx::StreamPtr dst, std::size_t size, bool halfClose,
                      std::function<void()> onWrite, qx::Context child,
                      std::shared_ptr<Pair> pair) -> asio::awaitable<void> {
    // Uninitialised: the copy only ever reads into it.
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::optional<qx::Error> err;
    try {
      co_await copyBuffer(*src, *dst, std::span<char>(buf.get(), size), onWrite);
    } catch (...) {
      err = current_error(std::current_exception());
    }
    err = stripEndError(std::move(err));
    // Without half-close the first direction to end cancels the other. With it, a clean end only
    // shuts down the write side of `dst`, so the peer sees end of stream and can still answer.
    if (!halfClose) child.cancel();
    else if (!err) dst->shutdown_write();
    pair->finish(index, std::move(err));
  };
  // Both copies share the caller's strand, so the controllers need no lock.
  qx::spawn_on(ex, direction(0, c2, c1, size, halfClose, onWrite, child, pair), "forward");
  qx::spawn_on(ex, direction(1, c1, c2, size, halfClose, onWrite, child, pair), "forward");

  if (halfClose) {
    co_await pair->first_done.wait();
    // If c1 ends cleanly first, c2 may go on sending as long as no gap between writes reaches the
    // half-close timeout. If the first direction failed, the other is cancelled at once.
    if (pair->result[pair->first]) {
      child.cancel();
    } else {
      halfIdle->start();
    }
  }
  // Both copies must be done before the timers go away, since onWrite points at them.
  co_await pair->all_done.wait();
  if (halfIdle) halfIdle->stop();
  if (idle) idle->stop();
  closeBoth();
  child.cancel();
  watcher.release();
  co_return joinForwardErrors(pair->result[0], pair->result[1], o.strictErrorHandling);
}

}  // namespace harrowline::forward
