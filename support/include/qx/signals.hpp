// A context that SIGINT or SIGTERM ends.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "qx/context.hpp"

namespace qx {

// While it lives, SIGINT and SIGTERM cancel ctx(). Through a handler, not a
// blocked mask: threads that libraries start before this point would otherwise
// take the signal with its default action and end the process. The handler
// only writes to a pipe; one waiter thread reads it. One at a time per
// process; the previous dispositions come back when it is destroyed.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  static void on_signal(int);

  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

}  // namespace qx
