#include "qx/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/log.hpp"

namespace asio = boost::asio;

namespace qx {

namespace {

// One io_context per I/O thread: a connection and the tasks spawned for it
// stay on the thread that polls its sockets, so a completion runs where it
// was detected instead of waking another thread (the wake-ups and the shared
// queue's lock were most of a small exchange's cost with one shared context).
// An io_context whose pending work can be dropped ahead of its destruction.
struct LoopContext : asio::io_context {
  using asio::io_context::io_context;
  void drop_pending() { shutdown(); }
};

struct LoopSet {
  struct Loop {
    LoopContext io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<unsigned> next{0};

  asio::io_context& pick() { return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->io; }
};

// Placed in each of a runtime's io_contexts: leads from an executor to the
// runtime's other loops.
struct RuntimeLink : asio::execution_context::service {
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& ctx, LoopSet* rt = nullptr) : service(ctx), runtime(rt) {}
  void shutdown() override {}
  LoopSet* runtime = nullptr;
};

asio::io_context* context_of(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<asio::strand<Executor>>()) return context_of(s->get_inner_executor());
  if (auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  return nullptr;
}

}  // namespace

struct Runtime::Impl {
  LoopSet set;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool stopped = false;

  // A pending task of one loop may hold sockets of another (an accept loop moved
  // between them): every loop drops its pending work while all their services
  // still exist, and only then are the loops destroyed.
  ~Impl() {
    for (auto& l : set.loops) l->io.drop_pending();
  }
};

namespace {

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

// Blocking jobs still running: each ends by posting its caller's resumption
// to the caller's io_context, so a runtime must not free its contexts under one.
std::atomic<unsigned> blocking_in_flight{0};

Executor fresh_strand(Executor ex) { return new_strand(std::move(ex)); }

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) : impl_(std::make_unique<Impl>()) {
  (void)blocking_threads;
  (void)blocking_pool();
  if (io_threads == 0) io_threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < io_threads; ++i) {
    impl_->set.loops.push_back(std::make_unique<LoopSet::Loop>());
    asio::make_service<RuntimeLink>(impl_->set.loops.back()->io, &impl_->set);
    // The loop's reactor (its epoll, event and timer descriptors) is made now,
    // not at its first socket: a runtime holds the same descriptors all along.
    asio::steady_timer warm(impl_->set.loops.back()->io);
  }
  for (unsigned i = 0; i < io_threads; ++i)
    impl_->threads.emplace_back([loop = impl_->set.loops[i].get()] { loop->io.run(); });
}

Runtime::~Runtime() {
  stop();
  // A blocking job that outlives the runtime (a shutdown while one runs) later
  // posts to these contexts: they are kept, stopped, for the rest of the process.
  if (blocking_in_flight.load() != 0) {
    static std::mutex mu;
    static std::vector<std::unique_ptr<Impl>> kept;
    std::lock_guard lk(mu);
    kept.push_back(std::move(impl_));
  }
}

Executor Runtime::executor() { return impl_->set.pick().get_executor(); }
Executor Runtime::make_strand() { return asio::make_strand(impl_->set.pick().get_executor()); }
void Runtime::start() {}

void Runtime::stop() {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (auto& l : impl_->set.loops) {
    l->guard.reset();
    l->io.stop();
  }
  for (auto& t : impl_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();
  return *rt;
}

void* Runtime::native_io_context() { return &impl_->set.loops.front()->io; }

unsigned blocking_jobs_in_flight() { return blocking_in_flight.load(); }

bool same_loop(const Executor& a, const Executor& b) {
  asio::io_context* ca = context_of(a);
  return ca && ca == context_of(b);
}

Executor spread(Executor ex) {
  asio::io_context* ctx = context_of(ex);
  if (!ctx || !asio::has_service<RuntimeLink>(*ctx)) return ex;
  return asio::use_service<RuntimeLink>(*ctx).runtime->pick().get_executor();
}

// A strand over the io_context's own executor, never over an any_io_executor: that
// one does not fit an any_io_executor's inline storage, and every operation's work
// guard (a prefer() of the handler's executor) then allocated a new copy.
Executor new_strand(Executor ex) {
  if (auto* e = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*e);
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<Executor>>()) return new_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

void spawn_on(Executor strand, awaitable<void> task, std::string name) {
  asio::co_spawn(strand, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) logf("%s failed: %s", name.c_str(), error_text(e).c_str());
  });
}

void spawn(Executor ex, awaitable<void> task, std::string name) {
  spawn_on(fresh_strand(ex), std::move(task), std::move(name));
}

void release_later(Executor ex, std::shared_ptr<void> obj) {
  asio::post(ex, [o = std::move(obj)]() mutable { o.reset(); });
}

void block_on(Executor ex, awaitable<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(fresh_strand(ex), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  fut.get();
}

awaitable<void> run_blocking(std::function<void()> fn) {
  std::exception_ptr err;
  // The initiation holds references only. GCC 12 may destroy an initiation
  // object made for a co_await twice; with an executor copy inside, that drops
  // one reference too many on the caller's (shared) strand, which is then
  // freed while the connection's socket and pending operations still use it.
  // The caller's executor comes from the handler itself.
  auto init = [&fn, &err](auto handler) {
    blocking_in_flight.fetch_add(1);
    asio::post(blocking_pool(), [&fn, &err, h = std::move(handler)]() mutable {
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
      {
        auto hex = asio::get_associated_executor(h);
        asio::post(hex, std::move(h));
      }
      blocking_in_flight.fetch_sub(1);
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
  if (err) std::rethrow_exception(err);
}

awaitable<void> wait_done(const Context& ctx) {
  if (ctx.done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (auto d = ctx.deadline())
    timer->expires_at(*d);
  else
    timer->expires_at(asio::steady_timer::time_point::max());
  auto reg = ctx.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> with_ctx(const Context& ctx, awaitable<void> op) {
  ctx.check();
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, wait_done(ctx), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return;
  }
  throw ctx.err();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d, const Context& ctx) {
  ctx.check();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto until = std::chrono::steady_clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  timer->expires_at(until);
  auto reg = ctx.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ctx.done()) throw ctx.err();
  if (ec) throw Error(kCanceled);
}

struct Event::Impl {
  std::mutex mu;
  bool set = false;
  std::vector<std::pair<Executor, std::weak_ptr<asio::steady_timer>>> waiters;
};

Event::Event() : impl_(std::make_shared<Impl>()) {}
Event::~Event() = default;

void Event::set() {
  std::vector<std::pair<Executor, std::weak_ptr<asio::steady_timer>>> ws;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->set) return;
    impl_->set = true;
    ws.swap(impl_->waiters);
  }
  for (auto& [ex, wt] : ws)
    asio::post(ex, [wt] {
      if (auto t = wt.lock()) t->cancel();
    });
}

bool Event::is_set() const {
  std::lock_guard lk(impl_->mu);
  return impl_->set;
}

awaitable<void> Event::wait() {
  auto impl = impl_;
  {
    // Already set: no timer to make.
    std::lock_guard lk(impl->mu);
    if (impl->set) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(impl->mu);
    if (impl->set) co_return;
    impl->waiters.emplace_back(ex, timer);
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(impl->mu);
  if (impl->set) co_return;
  std::erase_if(impl->waiters, [&](auto& w) { return w.second.lock() == timer || w.second.expired(); });
  throw Error(kCanceled);
}

}  // namespace qx
