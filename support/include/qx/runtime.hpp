// The process runtime: a few I/O threads, each running an io_context of its
// own, C++20 coroutines (boost::asio::awaitable) for every connection and
// loop, and a separate pool for blocking work. An accepted connection is
// placed on the next I/O thread; tasks spawned from it and the connections it
// opens stay on that thread, so its completions need no hand-over between
// threads. A task that blocks its I/O thread stalls every connection there.
//
// Threading rule: every task is spawned on a strand of its own (spawn() and the
// HTTP server do this). I/O objects made inside a task use the task's executor
// (co_await boost::asio::this_coro::executor), and helper tasks that touch the
// same sockets are spawned on that same executor. Stream::close() and
// Context::cancel() may be called from anywhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "qx/context.hpp"

namespace qx {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  // io_threads 0: min(4, hardware threads), one io_context each.
  // blocking_threads: pool for blocking work.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of one of the io_contexts, the next one on each call (not a strand).
  Executor executor();
  // A new strand on the next io_context.
  Executor make_strand();

  // The I/O threads start at construction; start() is an idempotent no-op kept
  // for symmetry. The runtime keeps running (a work guard) until stop().
  void start();
  // Stops the io_context and joins its threads.
  void stop();

  // The process-wide runtime made by the first call (started). Tests and
  // programs may use it or their own.
  static Runtime& global();

  void* native_io_context();  // boost::asio::io_context* of the first I/O thread

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocking jobs (run_blocking) not yet finished, in every runtime.
unsigned blocking_jobs_in_flight();

// A new strand over the same execution context as ex (ex itself may be a strand).
Executor new_strand(Executor ex);
// The executor of the next I/O loop of the runtime ex belongs to (round
// robin), for placing a new connection; ex itself outside a Runtime.
Executor spread(Executor ex);
// Both run on the same io_context (the same I/O thread of a Runtime).
bool same_loop(const Executor& a, const Executor& b);

// Spawns a detached task on a new strand of ex's execution context (or on ex
// itself when same_strand). An exception ending the task is logged with name.
void spawn(Executor ex, awaitable<void> task, std::string name = "task");
void spawn_on(Executor strand, awaitable<void> task, std::string name = "task");

// Destroys obj on ex after the running task has yielded: a handler's large
// state is freed once its reply has gone out, not before the reply ends.
void release_later(Executor ex, std::shared_ptr<void> obj);

// Runs the task on a new strand of ex and blocks the calling (non-I/O) thread
// until it ends; rethrows its exception. For main() and tests.
void block_on(Executor ex, awaitable<void> task);
template <class T>
T block_on_value(Executor ex, awaitable<T> task) {
  std::optional<T> out;
  block_on(ex, [](awaitable<T> t, std::optional<T>& o) -> awaitable<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

// --- blocking work -------------------------------------------------------
// Runs fn on the blocking pool and resumes the caller on its own executor.
// Use for file stores, process waits, synchronous gRPC. Not cancellable.
awaitable<void> run_blocking(std::function<void()> fn);
template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&fn] { fn(); };
    co_await run_blocking(std::move(job));
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] { out.emplace(fn()); };
    co_await run_blocking(std::move(job));
    co_return std::move(*out);
  }
}

// --- contexts ------------------------------------------------------------
// Runs op; when ctx ends first (cancel or deadline) the op is cancelled
// (Asio per-operation cancellation, terminal) and awaited, then ctx.err() is
// thrown. An op that finishes first returns/throws normally.
awaitable<void> with_ctx(const Context& ctx, awaitable<void> op);
template <class T>
awaitable<T> with_ctx(const Context& ctx, awaitable<T> op) {
  std::optional<T> out;
  co_await with_ctx(ctx, [](awaitable<T> o, std::optional<T>& r) -> awaitable<void> {
    r.emplace(co_await std::move(o));
  }(std::move(op), out));
  co_return std::move(*out);
}
// Waits until ctx ends (cancel or deadline); never throws for that.
awaitable<void> wait_done(const Context& ctx);
// Sleeps; throws ctx.err() when ctx ends first.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d, const Context& ctx = Context());

// A one-shot event usable across strands: set() from anywhere; wait() until set.
class Event {
 public:
  Event();
  ~Event();
  void set();
  bool is_set() const;
  awaitable<void> wait();  // cancellable (with_ctx)
 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qx
