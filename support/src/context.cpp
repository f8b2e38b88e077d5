/*
 * Carries cancellation and deadlines down a tree of contexts that share their state through shared
 * pointers. A derived context copies its parent's deadline and registers a callback with the
 * parent, so cancelling the parent cancels it too. Deadlines are compared with the clock when
 * someone asks; passing one runs no callback here. Each state has its own mutex, and callbacks run
 * with it released.
 */
#include "qx/context.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace qx {

struct Context::State {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Error> reason;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  bool root = false;
  Registration parent_reg;

  // The first cancel wins; later ones, and any on the root, change nothing. The callbacks are
  // swapped out and run after the unlock, since they may lock this same mutex, as the one from
  // with_cancel does to read the reason.
  void cancel_with(const std::optional<Error>& why) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled || root) return;
      cancelled = true;
      reason = why;
      cbs.swap(callbacks);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  std::uint64_t id = 0;
  // The weak pointer lets the state die first. A callback that cancel_with has already swapped out
  // can still run after this erase.
  ~Impl() {
    if (auto s = state.lock()) {
      std::lock_guard lk(s->mu);
      s->callbacks.erase(id);
    }
  }
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  impl_ = std::move(o.impl_);
  return *this;
}
Context::Registration::~Registration() = default;
void Context::Registration::reset() { impl_.reset(); }

namespace {
std::shared_ptr<Context::State> background_state() {
  static std::shared_ptr<Context::State> s = [] {
    auto st = std::make_shared<Context::State>();
    st->root = true;
    return st;
  }();
  return s;
}
}  // namespace

Context Context::background() { return Context(background_state()); }
Context::Context() : s_(background_state()) {}

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  if (!s_->root) {
    std::weak_ptr<State> weak = child;
    std::weak_ptr<State> parent = s_;
    // Both captures are weak, so neither context keeps the other alive through the callback. If
    // the parent is already cancelled, on_cancel runs this at once and the child starts out
    // cancelled.
    child->parent_reg = on_cancel([weak, parent] {
      auto c = weak.lock();
      if (!c) return;
      std::optional<Error> why;
      if (auto p = parent.lock()) {
        std::lock_guard lk(p->mu);
        why = p->reason;
      }
      c->cancel_with(why);
    });
  }
  return Context(child);
}

Context Context::with_deadline(Clock::time_point t) const {
  Context c = with_cancel();
  std::lock_guard lk(c.s_->mu);
  // A deadline can only move earlier: with 5 s left on the parent, asking for 10 s keeps the 5.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::with_timeout(Clock::duration d) const { return with_deadline(Clock::now() + d); }

Context Context::with_timeout_if_none(Clock::duration d) const {
  if (deadline()) return with_cancel();
  return with_timeout(d);
}

void Context::cancel() const { s_->cancel_with(std::nullopt); }
void Context::cancel(const Error& reason) const { s_->cancel_with(reason); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  // An explicit cancel outranks a passed deadline.
  if (s_->cancelled) return s_->reason ? *s_->reason : Error(kCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error(kDeadlineExceeded);
  return Error(kCanceled);
}

void Context::check() const {
  if (done()) throw err();
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->cancelled) {
      if (s_->root) return reg;  // never cancelled
      auto impl = std::make_shared<Registration::Impl>();
      impl->state = s_;
      impl->id = s_->next_id++;
      s_->callbacks.emplace(impl->id, std::move(fn));
      reg.impl_ = std::move(impl);
      return reg;
    }
  }
  // Already cancelled: fn runs on the caller's thread, after the unlock because it may take the
  // same mutex, and the registration stays empty.
  fn();
  return reg;
}

}  // namespace qx
