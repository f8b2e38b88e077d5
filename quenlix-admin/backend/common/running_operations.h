// The long operations of the service (snapshot copies, switches, clones) as the stop sequence
// sees them: their common stop context, and a count the stop waits on so that each one's own
// clean-up (a partial copy removed) has run before the process ends.
#pragma once

#include <cstddef>
#include <mutex>

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

inline const qx::ErrorTag errServiceStopping{"service is stopping"};

class runningOperations {
 public:
  // Held for the whole of one operation; moves only.
  class token {
   public:
    token() = default;
    token(token&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    token& operator=(token&&) = delete;
    ~token();

   private:
    friend class runningOperations;
    explicit token(runningOperations* o) : owner_(o) {}
    runningOperations* owner_ = nullptr;
  };

  // Ends when the stop begins.
  const qx::Context& stopContext() const { return stop_; }
  // Throws errServiceStopping once the stop has begun.
  token enter();
  // Ends the stop context, refuses new operations and returns once every running one is over.
  qx::awaitable<void> stopAndWait();

 private:
  std::mutex mu_;
  qx::Event idle_;  // set once stopping with none running
  std::size_t running_ = 0;
  bool stopping_ = false;
  qx::Context stop_ = qx::Context::background().with_cancel();
};

// The process's one tracker.
runningOperations& serviceOperations();

}  // namespace qx::admin
