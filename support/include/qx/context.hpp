// qx::Context — cancellation plus an optional deadline (no Asio in this header).
//
// Copies share one state. A child made by with_cancel/with_timeout/with_deadline
// ends when its parent ends; its deadline is the earlier of its own and the
// parent's. Cancelling a child leaves the parent alone.
//
// Two uses, told apart at call sites by the wrapper given:
//   qx::opening(ctx)  bounds only the opening (dial, raw upgrade, session
//                     open): once handed over, the stream lives until closed.
//   qx::whole(ctx)    bounds the whole run (a request including reading the
//                     reply body; a command including its output).
// Awaiting under a context: qx::with_ctx (runtime.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "qx/error.hpp"

namespace qx {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends unless cancelled through a child.
  static Context background();
  Context();  // == background()

  Context with_cancel() const;
  Context with_timeout(Clock::duration d) const;
  Context with_deadline(Clock::time_point t) const;
  // with_timeout only when this context has no deadline yet ("limited to 180 s
  // when that context has no deadline").
  Context with_timeout_if_none(Clock::duration d) const;

  // Ends this context (and its children) with "context canceled". Thread-safe,
  // idempotent. Cancelling background() itself is not allowed (no-op).
  void cancel() const;
  // Ends with a given error (e.g. a client disconnect); first end wins.
  void cancel(const Error& reason) const;

  // Ended by cancel, by a parent, or its deadline has passed.
  bool done() const;
  std::optional<Clock::time_point> deadline() const;
  // The reason once done(): canceled / deadline exceeded / given reason.
  // Undefined content when not done (returns kCanceled text).
  Error err() const;
  // Throws err() when done().
  void check() const;

  // Calls fn once when the context is cancelled (at once when already
  // cancelled). Deadlines do not call it: waiters arm their own timers
  // (with_ctx does). fn runs on the cancelling thread and must be quick.
  // The registration is removed when the returned handle is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Call-site markers of the two uses (see above).
// (Constructors, not aggregates: see the GCC 12 note in http_client.hpp.)
struct OpeningCtx {
  explicit OpeningCtx(Context c) : ctx(std::move(c)) {}
  Context ctx;
};
struct WholeCtx {
  explicit WholeCtx(Context c) : ctx(std::move(c)) {}
  Context ctx;
};
inline OpeningCtx opening(Context c) { return OpeningCtx{std::move(c)}; }
inline WholeCtx whole(Context c) { return WholeCtx{std::move(c)}; }

}  // namespace qx
