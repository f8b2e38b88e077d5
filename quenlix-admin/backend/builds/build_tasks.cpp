/*
 * Runs a streamed create as a task of its own and fans its output out to any number of clients.
 * The manager holds one task per name; run() prepares files, asks the core to create the instance
 * and passes its output to emitChunk, which stores it in the session log and broadcasts it. Each
 * subscriber has a bounded queue, so a slow client is dropped and does not delay the build. A
 * record is saved before anything is made and removed last, so a create cut short can be settled
 * later. finish() ends the task by freeing the name, closing the queues and waking waiters.
 */
#include "builds/build_tasks.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "builds/build_sessions.h"
#include "builds/build_streams.h"
#include "core/core_errors.h"
#include "instances/create_payload.h"
#include "instances/create_prepare.h"
#include "instances/create_records.h"
#include "instances/instance_feature_sync.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "common/patterns.h"
#include "common/limits.h"

namespace qx::admin {
namespace asio = boost::asio;

// Builds the marker line that ends a stream. A failure with "disk full" gives the marker followed
// by {"error":"disk full","ok":false}; success carries no error key.
std::string formatProgressResult(bool ok, std::string_view err) {
  qx::Json j = qx::Json::object();
  if (!ok) j["error"] = std::string(err);
  j["ok"] = ok;
  return std::string(kBuildResultMarker) + qx::json_compact(j, qx::HtmlEscape::escape) + "\n";
}

bool isBuildResultMarkerLine(std::string_view line) {
  auto t = qx::trim_space(line);
  return t.size() > 18 && t.starts_with(kBuildResultMarker);
}

// --- queue --------------------------------------------------------------------------------

using signalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared state of one queue. The signal channel holds a single wake-up token, and a send that
// finds it full may fail without harm: one token is enough, since the reader looks at items again
// after each wake-up.
struct buildChunkQueue::Impl {
  explicit Impl(qx::Executor ex) : signal(ex, 1) {}
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> items;
  bool closed = false;
  signalChannel signal;
  // Cancelled only by a drop, so a reader stuck in a write can be told apart from one whose queue
  // ended normally.
  qx::Context dropCtx = qx::Context().with_cancel();
};

buildChunkQueue::buildChunkQueue(qx::Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}
buildChunkQueue::~buildChunkQueue() = default;
qx::Context buildChunkQueue::dropContext() const { return impl_->dropCtx; }

// Returns false only when the queue is full, which broadcast takes as the sign to drop the client.
// A closed queue swallows the chunk and returns true, so it is not dropped a second time.
bool buildChunkQueue::offer(std::shared_ptr<const std::string> chunk) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return true;
  if (impl_->items.size() >= buildTaskQueueLimit) return false;
  impl_->items.push_back(std::move(chunk));
  impl_->signal.try_send(boost::system::error_code());
  return true;
}

void buildChunkQueue::close(bool dropped) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    // A drop throws the backlog away; a normal close leaves it, so the client still gets the final
    // lines and the result marker.
    if (dropped) impl_->items.clear();
    impl_->signal.try_send(boost::system::error_code());
  }
  // Done after the lock is released, so cancel callbacks do not run while the queue is locked.
  if (dropped) impl_->dropCtx.cancel(qx::Error("build stream subscriber dropped"));
}

qx::awaitable<std::shared_ptr<const std::string>> buildChunkQueue::next(const qx::Context& ctx) {
  // Own reference to the state, so it outlives the queue object while this coroutine is suspended.
  auto impl = impl_;
  for (;;) {
    {
      std::lock_guard lk(impl->mu);
      if (!impl->items.empty()) {
        auto c = std::move(impl->items.front());
        impl->items.pop_front();
        co_return c;
      }
      // Checked only once items is empty, which lets a closed queue drain before nullptr marks its
      // end.
      if (impl->closed) co_return nullptr;
    }
    // A token may be stale: if a chunk was taken without waiting, its token is still there. The
    // loop then finds nothing and waits again.
    co_await qx::with_ctx(ctx, impl->signal.async_receive(asio::use_awaitable));
  }
}

// --- subscription -------------------------------------------------------------------------

buildTaskSubscription::buildTaskSubscription(std::shared_ptr<buildTask> task, std::uint64_t id,
                                             std::shared_ptr<buildChunkQueue> ch, std::string history)
    : task_(std::move(task)), id_(id), ch_(std::move(ch)), history_(std::move(history)) {}

buildTaskSubscription::~buildTaskSubscription() { close(); }

void buildTaskSubscription::close() {
  // Id 0 means not registered, as subscribe gives it for a finished task. Setting it to 0 below
  // makes a second close, or the destructor after stream, do nothing.
  if (id_ == 0 || !task_) return;
  task_->removeSubscriber(id_);
  id_ = 0;
}

qx::awaitable<void> buildTaskSubscription::stream(qx::Context ctx, chunkWriter writer) {
  // A drop (the client fell a whole queue behind) ends this stream even inside a write that
  // never completes: the request's writes run under a child context that the drop cancels.
  qx::Context sctx = ctx.with_cancel();
  qx::Context::Registration dropWatch;
  if (ch_) dropWatch = ch_->dropContext().on_cancel([sctx] { sctx.cancel(qx::Error("build stream subscriber dropped")); });
  std::exception_ptr failed;
  try {
    // The kept log goes out first; chunks that arrive meanwhile wait in the queue and count
    // towards its limit.
    if (!history_.empty()) co_await qx::with_ctx(sctx, writer(history_));
    while (ch_) {
      auto chunk = co_await ch_->next(sctx);
      if (!chunk) break;
      if (chunk->empty()) continue;
      co_await qx::with_ctx(sctx, writer(*chunk));
    }
  } catch (...) {
    // Held back so that close() runs on failure too; otherwise the task would go on filling the
    // queue of a client that has left.
    failed = std::current_exception();
  }
  close();
  if (failed) std::rethrow_exception(failed);
}

// --- task ---------------------------------------------------------------------------------

buildTask::buildTask(buildTaskManager& manager, std::string name)
    : name_(std::move(name)), manager_(manager), ctx_(qx::Context::background().with_cancel()) {}

// Registers a client and, if asked, takes the kept log as its history. The log is read before mu_
// is taken, so file access does not hold up broadcast.
buildTaskSubscription buildTask::subscribe(qx::Executor ex, bool includeHistory) {
  std::string history;
  if (includeHistory) {
    auto session = manager_.sessions().load(name_);
    if (session) history = session->Log;
  }
  auto q = std::make_shared<buildChunkQueue>(std::move(ex));
  std::lock_guard lk(mu_);
  // The task has ended: the client gets its history and an already closed queue, so stream writes
  // the history and returns without waiting.
  if (closed_) {
    q->close(false);
    return buildTaskSubscription(shared_from_this(), 0, q, std::move(history));
  }
  std::uint64_t id = ++nextSubID_;
  subscribers_[id] = q;
  return buildTaskSubscription(shared_from_this(), id, q, std::move(history));
}

void buildTask::removeSubscriber(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = subscribers_.find(id);
  // Not an error: broadcast or closeAllSubscribers may have removed the entry first.
  if (it == subscribers_.end()) return;
  it->second->close(false);
  subscribers_.erase(it);
}

void buildTask::closeAllSubscribers() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Set under the same lock that subscribe uses, so a new client is either in the map and closed
  // here or sees closed_ itself. None can be left waiting on a queue that nobody closes.
  closed_ = true;
  for (auto& [id, q] : subscribers_) q->close(false);
  subscribers_.clear();
}

std::size_t buildTask::subscriberCount() {
  std::lock_guard lk(mu_);
  return subscribers_.size();
}

void buildTask::broadcast(std::string_view chunk) {
  if (chunk.empty()) return;
  // One immutable copy is shared by all queues, so the text is not copied per client.
  auto copy = std::make_shared<const std::string>(chunk);
  std::lock_guard lk(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second->offer(copy)) {
      ++it;
      continue;
    }
    // A client that cannot keep up is cut off; the build and the other clients go on.
    it->second->close(true);
    it = subscribers_.erase(it);
  }
}

// Blank chunks and result markers reach the clients but not the kept log, so a replayed history
// holds no old verdict. A failure to store is only logged: losing log text must not stop the
// build.
void buildTask::emitChunk(std::string_view chunk) {
  if (chunk.empty()) return;
  if (!qx::trim_space(chunk).empty() && !isBuildResultMarkerLine(chunk)) {
    try {
      manager_.sessions().append(name_, chunk);
    } catch (const std::exception& e) {
      qx::logf("quenlix hux build %s: keeping the log failed: %s", name_.c_str(), e.what());
    }
  }
  broadcast(chunk);
}

void buildTask::emitLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  emitChunk(line);
}

void buildTask::emitResult(bool ok, std::string_view err) { broadcast(formatProgressResult(ok, err)); }

// Reports a failure in three steps: an ERROR line for log and clients, the failed state in the
// session, then the result marker. The marker comes last so that clients have the reason before
// the verdict. An empty text becomes "create failed".
void buildTask::fail(std::string_view errIn) {
  std::string err(errIn);
  if (err.empty()) err = "create failed";
  auto trimmed = qx::trim_space(err);
  if (!trimmed.empty()) emitLine("ERROR: " + std::string(trimmed));
  try {
    manager_.sessions().markFailed(name_, err);
  } catch (const std::exception& e) {
    qx::logf("quenlix hux build %s: marking the session failed: %s", name_.c_str(), e.what());
  }
  emitResult(false, err);
}

std::function<void(std::string_view)> buildTask::progressWriter() {
  // The writer may be kept by other code, so it holds a reference that keeps the task alive.
  auto self = shared_from_this();
  return [self](std::string_view chunk) { self->emitChunk(chunk); };
}

qx::awaitable<bool> buildTask::waitDone(std::chrono::steady_clock::duration timeout) {
  if (done_.is_set()) co_return true;
  try {
    co_await qx::with_ctx(qx::Context().with_timeout(timeout), done_.wait());
  } catch (const qx::Error&) {
  }
  // A timeout is not an error here: the exception is swallowed and the state of done_ gives the
  // answer, which also covers a task that ended just as the time ran out.
  co_return done_.is_set();
}

// Wraps runSteps so that the task is finished after success and failure alike. File work goes
// through run_blocking to keep it off the coroutine's executor. The reference in self is needed
// because finish drops the manager's own.
qx::awaitable<void> buildTask::run(payloadMap payload, qx::http::Headers header) {
  auto self = shared_from_this();
  std::optional<std::string> unexpected;
  try {
    co_await runSteps(std::move(payload), header);
  } catch (const std::exception& e) {
    // Every step reports its own failure; this is the last guard of the task.
    unexpected = qx::error_text(e);
  }
  if (unexpected) co_await qx::run_blocking([&] { fail(*unexpected); });
  co_await qx::run_blocking([&] {
    try {
      // Covers paths that did not end the session themselves. After a success the session is
      // normally gone, and after fail it is already inactive, so this mostly changes nothing.
      manager_.sessions().setActive(name_, false);
    } catch (const std::exception&) {
    }
  });
  manager_.finish(self);
}

// Does the whole create in an order that allows undoing: claim the name, save the record, prepare
// the tree, save the state, ask the core. Each failure reports through failWith exactly once and
// returns; what must be undone depends on how far it got. The manager's api pointer must not be
// null.
qx::awaitable<void> buildTask::runSteps(payloadMap payload, const qx::http::Headers& header) {
  apiProxy& api = *manager_.api();
  auto failWith = [&](std::string text) -> qx::awaitable<void> {
    co_await qx::run_blocking([&] { fail(text); });
  };

  // One create per name at a time, streamed or plain.
  auto claim = activeInstanceCreates().tryClaim(name_);
  if (!claim) {
    std::string text(errInstanceBeingCreated);
    co_await failWith(text);
    co_return;
  }
  // A clone or a local root file system build changes the payload, so its state can be checked
  // only after preparation. Other creates are checked at once, before any record is written.
  const bool prepares = !payloadText(payload, "clone_from").empty() || requiresLocalRootfsBuild(payload);
  bool owner = false;
  if (payloadCreatesDocumentBindMount(payload)) {
    if (auto err = co_await tryStepValue(coreSupportsDocumentBindMountOwner(api, ctx_, &header, payload), owner)) {
      co_await failWith(err->text);
      co_return;
    }
  }
  std::string coreBody;
  // Encoded early so that an unusable payload fails before anything is on disk; after a
  // preparation it is encoded again from the new payload.
  if (auto err = co_await tryBlocking([&] { coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner)); })) {
    co_await failWith(err->text);
    co_return;
  }
  instanceState state;
  if (!prepares) {
    if (auto err = co_await tryBlocking([&] { state = checkedCreateState(api, payload); })) {
      co_await failWith(err->text);
      co_return;
    }
  }
  // What this create makes is on disk before it is made: a process or core killed from here on
  // leaves a record that is settled with the core later (the tree it builds, the state it keeps),
  // never a guess.
  createRecord record;
  record.Name = name_;
  record.Stream = true;
  if (auto err = co_await tryBlocking([&] {
        if (prepares) record.RootfsPath = plannedCreateTree(payload, name_);
        api.createRecords->save(record);
      })) {
    co_await failWith(err->text);
    co_return;
  }
  auto forget = [&] {
    try {
      // State first, record second: if removing the state throws, the record remains and the
      // create can still be settled later.
      api.states->remove(name_);
      api.createRecords->remove(name_);
    } catch (const std::exception& e) {
      qx::logf("quenlix hux build %s: removing the record of a failed create: %s", name_.c_str(), e.what());
    }
  };

  // The argument says whether the prepared tree is kept: true keeps it, false discards it. Without
  // a preparation there is nothing to do.
  finishFunc cleanup = [](bool) {};
  if (prepares) {
    preparedCreate prepared;
    auto sink = progressWriter();
    if (auto err = co_await tryStepValue(prepareCoreCreatePayload(api, ctx_, &header, payload, sink), prepared)) {
      co_await qx::run_blocking(forget);
      co_await failWith(err->text);
      co_return;
    }
    payload = std::move(prepared.payload);
    cleanup = std::move(prepared.finish);
    std::optional<stepError> err =
        co_await tryStepValue(coreSupportsDocumentBindMountOwner(api, ctx_, &header, payload), owner);
    if (!err) {
      err = co_await tryBlocking([&] {
        state = checkedCreateState(api, payload);
        coreBody = encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(payload, owner));
      });
    }
    if (err) {
      co_await qx::run_blocking([&] {
        // The tree goes before the record, so a process killed between the two still leaves a
        // record that names the tree.
        cleanup(false);
        forget();
      });
      co_await failWith(err->text);
      co_return;
    }
  }

  // Saved before the request, so an instance the core creates has its state on disk even if this
  // process dies during the call.
  if (auto err = co_await tryBlocking([&] { api.states->save(state); })) {
    co_await qx::run_blocking([&] {
      cleanup(false);
      forget();
    });
    co_await failWith(err->text);
    co_return;
  }
  // The core's answer is lost or gives no clear outcome: the core says whether the instance exists.
  // Only a core that does not have it loses the state and the tree; one that cannot be asked
  // (killed, or this task cancelled) leaves the record for later.
  auto settleThenFail = [&](std::string text) -> qx::awaitable<void> {
    // Tells whether settling has discarded the tree already. If not, cleanup(true) below ends the
    // preparation and keeps the tree, so cleanup runs once on either path.
    bool removed = false;
    std::function<void()> removeTree = [&] {
      cleanup(false);
      removed = true;
    };
    auto outcome = co_await settleClaimedCreate(api, ctx_, &header, record, removeTree);
    if (!removed) co_await qx::run_blocking([&] { cleanup(true); });
    if (outcome == createOutcome::unknown) {
      qx::logf("quenlix hux build %s: outcome unknown (%s); its state and tree stay until the core answers",
               name_.c_str(), text.c_str());
    }
    co_await failWith(text);
  };

  qx::http::Headers h = header;
  qx::http::ClientResponsePtr reply;
  if (auto err = co_await tryStepValue(api.doCoreRequestWithTimeout(ctx_, "POST", "/api/create-stream", &h,
                                                                    std::chrono::milliseconds(0), coreBody),
                                       reply)) {
    // The error text decides: if the request cannot have reached the core, all of it is undone at
    // once. Otherwise an instance may exist, and the core has to be asked first.
    if (!createMayHaveReachedCore(err->text)) {
      co_await qx::run_blocking([&] {
        cleanup(false);
        forget();
      });
      co_await failWith(err->text);
      co_return;
    }
    co_await settleThenFail(err->text);
    co_return;
  }
  // Another status is a plain refusal, so the undo needs no settling and is done before the reply
  // body is read.
  if (reply->status != 200) {
    co_await qx::run_blocking([&] {
      cleanup(false);
      forget();
    });
    std::string body;
    if (auto err = co_await tryStepValue(reply->read_all(wholeReplyLimit), body)) {
      reply->close();
      co_await failWith(err->text);
      co_return;
    }
    reply->close();
    std::string text(qx::trim_space(body));
    if (!body.empty()) {
      // Ends the body with a newline, so the ERROR line that fail adds starts on a line of its
      // own.
      if (body.back() != '\n') body += '\n';
      co_await qx::run_blocking([&] { emitChunk(body); });
    }
    if (text.empty()) text = reply->status_text();
    co_await failWith(text);
    co_return;
  }

  // The core's create output, line by line; the last marker decides.
  std::optional<BuildStreamResult> outcome;
  auto* body = reply.get();
  lineReader lines([body](char* d, std::size_t n) { return body->read_some(d, n); });
  std::optional<stepError> readErr;
  for (;;) {
    std::optional<std::string> line;
    if (auto err = co_await tryStepValue(lines.next(), line)) {
      readErr = err;
      break;
    }
    if (!line) break;
    if (line->empty()) continue;
    std::string chunk = std::move(*line);
    // Markers of the core pass to the clients here as well, so a stream can carry a marker before
    // the one this task sends at the end.
    co_await qx::run_blocking([&] { emitChunk(chunk); });
    auto r = parseBuildStreamResult(chunk);
    if (r.ok || r.error) outcome = r;
  }
  reply->close();
  // Tested before the outcome: even after an ok marker, a broken stream is settled with the core.
  if (readErr) {
    co_await settleThenFail(readErr->text);
    co_return;
  }
  if (!outcome || !outcome->ok) {
    // A failing marker may still leave an instance the core keeps.
    std::string text = outcome && outcome->error ? std::string(outcome->error->what()) : std::string("create failed");
    co_await settleThenFail(text);
    co_return;
  }
  // The instance exists from here on: the tree and the state stay, and only the record goes. If
  // that removal fails, the create still counts as done.
  co_await qx::run_blocking([&] {
    cleanup(true);
    try {
      api.createRecords->remove(name_);
    } catch (const std::exception& e) {
      qx::logf("quenlix hux build %s: created, but its record stays: %s", name_.c_str(), e.what());
    }
  });
  co_await qx::run_blocking([&] { emitLine("Configure SSH"); });
  // The after-start set-up keeps its own budget: a cancelled build must not cut it short.
  if (auto err = co_await tryStep(syncManagedInstanceFeaturesAfterStartWithRequestContext(api, qx::Context(), state))) {
    // Reported as a failure, but nothing is undone, because the instance has been created and only
    // its set-up is incomplete.
    co_await failWith(std::string(errCreatedButSSHSetupFailed) + err->text);
    co_return;
  }
  co_await qx::run_blocking([&] {
    // Success is told before the session is deleted. A client that joins after the deletion finds
    // no history.
    emitResult(true, "");
    try {
      manager_.sessions().remove(name_);
    } catch (const std::exception& e) {
      qx::logf("quenlix hux build %s: removing the session failed: %s", name_.c_str(), e.what());
    }
  });
}

// --- manager ------------------------------------------------------------------------------

buildTaskManager::buildTaskManager(apiProxy* api, std::shared_ptr<buildSessionStore> store)
    : api_(api), store_(std::move(store)) {}

std::shared_ptr<buildTask> buildTaskManager::lookup(std::string_view nameIn) {
  std::string name(qx::trim_space(nameIn));
  std::lock_guard lk(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

// Returns the task for a name and whether it is new. It does not start it: the caller should call
// run only when the flag is true, since otherwise the task belongs to an earlier create.
std::pair<std::shared_ptr<buildTask>, bool> buildTaskManager::create(std::string_view nameIn) {
  std::string name(qx::trim_space(nameIn));
  if (!validInstanceName(name)) throw qx::Error("invalid instance name");
  std::lock_guard lk(mu_);
  auto it = tasks_.find(name);
  if (it != tasks_.end()) return {it->second, false};
  auto task = std::make_shared<buildTask>(*this, name);
  tasks_.emplace(name, task);
  return {task, true};
}

// True means that no task of this name runs any more, not that its work was undone; an unknown
// name gives true as well. A zero or negative timeout becomes 10 seconds. False means the task is
// still winding down.
qx::awaitable<bool> buildTaskManager::cancel(std::string_view name, std::chrono::steady_clock::duration timeout) {
  auto task = lookup(name);
  if (!task) co_return true;
  if (timeout <= std::chrono::steady_clock::duration::zero()) timeout = std::chrono::seconds(10);
  task->ctx_.cancel();
  co_return co_await task->waitDone(timeout);
}

void buildTaskManager::finish(const std::shared_ptr<buildTask>& task) {
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(task->name());
    // Compares the task too, so a newer one under the same name would stay in the map.
    if (it != tasks_.end() && it->second == task) tasks_.erase(it);
  }
  task->closeAllSubscribers();
  // Set last: whoever waitDone wakes finds the name free and the queues closed.
  task->done_.set();
}

}  // namespace qx::admin
