/*
 * Counts running operations through tokens and lets the stop wait for the last one; mu_ guards the
 * count and the stopping flag.
 */
#include "common/running_operations.h"

namespace qx::admin {

runningOperations::token::~token() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  if (--owner_->running_ == 0 && owner_->stopping_) owner_->idle_.set();
}

runningOperations::token runningOperations::enter() {
  std::lock_guard lk(mu_);
  if (stopping_) throw qx::Error(errServiceStopping);
  ++running_;
  return token(this);
}

qx::awaitable<void> runningOperations::stopAndWait() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (running_ == 0) idle_.set();
  }
  // Runs after the lock is released, since operations ending in response need mu_ in their token's
  // destructor.
  stop_.cancel(qx::Error(errServiceStopping));
  co_await idle_.wait();
}

runningOperations& serviceOperations() {
  static runningOperations ops;
  return ops;
}

}  // namespace qx::admin
