// Build tasks of streamed creates: one task per instance name that outlives the request, relays
// every output line into the kept build log and to every attached client, and ends with one
// result marker line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"

namespace qx::admin {

class apiProxy;
class buildSessionStore;
class buildTaskManager;

inline constexpr std::size_t buildTaskQueueLimit = 64;

// The result marker line: prefix, compact JSON ({"error":...,"ok":false} or {"ok":true}), newline.
std::string formatProgressResult(bool ok, std::string_view err);
// Whether a line is a result marker (trimmed, longer than 18 bytes, with the prefix).
bool isBuildResultMarkerLine(std::string_view line);

// Writes one piece of a stream to a client; throws when the client is gone.
using chunkWriter = std::function<qx::awaitable<void>(std::string_view)>;

// One attached client's bounded queue of chunks. Offers never wait; the reader takes queued
// chunks before it sees the end.
class buildChunkQueue {
 public:
  explicit buildChunkQueue(qx::Executor ex);
  ~buildChunkQueue();
  // False when the queue is full (nothing queued).
  bool offer(std::shared_ptr<const std::string> chunk);
  // Ends the queue; with dropped, the reader's pending write is abandoned too.
  void close(bool dropped);
  // The next chunk, or null at the end. Throws the context's error when ctx ends first.
  qx::awaitable<std::shared_ptr<const std::string>> next(const qx::Context& ctx);
  // Cancelled when the client is dropped.
  qx::Context dropContext() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class buildTask;

class buildTaskSubscription {
 public:
  buildTaskSubscription() = default;
  buildTaskSubscription(std::shared_ptr<buildTask> task, std::uint64_t id, std::shared_ptr<buildChunkQueue> ch,
                        std::string history);
  buildTaskSubscription(buildTaskSubscription&& o) noexcept { *this = std::move(o); }
  // The moved-from subscription holds no registration: its destructor must not unregister.
  buildTaskSubscription& operator=(buildTaskSubscription&& o) noexcept {
    if (this != &o) {
      close();
      task_ = std::move(o.task_);
      id_ = std::exchange(o.id_, 0);
      ch_ = std::move(o.ch_);
      history_ = std::move(o.history_);
    }
    return *this;
  }
  ~buildTaskSubscription();

  // History, then the live chunks until the task ends (no error), ctx ends (its error) or a write
  // fails (that error). Closes the subscription on every way out.
  qx::awaitable<void> stream(qx::Context ctx, chunkWriter writer);
  void close();
  std::uint64_t id() const { return id_; }
  const std::string& history() const { return history_; }

 private:
  std::shared_ptr<buildTask> task_;
  std::uint64_t id_ = 0;
  std::shared_ptr<buildChunkQueue> ch_;
  std::string history_;
};

class buildTask : public std::enable_shared_from_this<buildTask> {
 public:
  buildTask(buildTaskManager& manager, std::string name);

  const std::string& name() const { return name_; }
  const qx::Context& ctx() const { return ctx_; }

  // Throws the session load error (with history).
  buildTaskSubscription subscribe(qx::Executor ex, bool includeHistory);
  void removeSubscriber(std::uint64_t id);
  void closeAllSubscribers();
  void broadcast(std::string_view chunk);
  // Blocking (the session file): call from blocking work or through qx::blocking.
  void emitChunk(std::string_view chunk);
  void emitLine(std::string_view text);
  void emitResult(bool ok, std::string_view err);
  void fail(std::string_view err);
  // The progress sink of the preparation steps.
  std::function<void(std::string_view)> progressWriter();

  // The whole streamed create; ends with finish().
  qx::awaitable<void> run(payloadMap payload, qx::http::Headers header);

  qx::awaitable<bool> waitDone(std::chrono::steady_clock::duration timeout);
  std::size_t subscriberCount();

 private:
  friend class buildTaskManager;
  qx::awaitable<void> runSteps(payloadMap payload, const qx::http::Headers& header);

  std::string name_;
  buildTaskManager& manager_;
  qx::Context ctx_;
  qx::Event done_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<buildChunkQueue>> subscribers_;
  std::uint64_t nextSubID_ = 0;
  bool closed_ = false;
};

class buildTaskManager {
 public:
  // store: the sessions the tasks keep their logs in; api: the core client and the stores.
  buildTaskManager(apiProxy* api, std::shared_ptr<buildSessionStore> store);

  std::shared_ptr<buildTask> lookup(std::string_view name);
  // (task, made by this call). Throws "invalid instance name".
  std::pair<std::shared_ptr<buildTask>, bool> create(std::string_view name);
  // True when the task ended within the timeout (<= 0: 10 s) or none runs.
  qx::awaitable<bool> cancel(std::string_view name, std::chrono::steady_clock::duration timeout);
  void finish(const std::shared_ptr<buildTask>& task);

  apiProxy* api() const { return api_; }
  buildSessionStore& sessions() const { return *store_; }

 private:
  apiProxy* api_;
  std::shared_ptr<buildSessionStore> store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<buildTask>, std::less<>> tasks_;
};

}  // namespace qx::admin
