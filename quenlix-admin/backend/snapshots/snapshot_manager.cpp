/*
 * Creates, lists, deletes, switches and prunes the snapshots of instances, on request and from a
 * periodic loop. The public operations and the periodic pass take one lock for their whole length;
 * the ...ByState steps expect it to be held and must not take it again. File system work goes
 * through run_blocking, while waits and calls to the core stay on the coroutine side. The
 * directories decide which snapshots exist, and a JSON file per snapshot under .meta adds the
 * details, such as whether it was automatic.
 */
#include "snapshots/snapshot_manager.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>
#include <set>

#include <qx/json.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "common/atomic_file.h"
#include "common/fault_points.h"
#include "common/running_operations.h"
#include "common/patterns.h"
#include "instances/rootfs_paths.h"
#include "snapshots/directory_snapshots.h"

namespace qx::admin {

namespace {

// Releases the manager's lock on every way out of an operation.
struct heldLock {
  // Must already be locked when this is built: the destructor unlocks, but nothing here locks.
  asyncMutex* m;
  ~heldLock() { m->unlock(); }
};

// A blank path is refused before cleaning, so no snapshot path is ever derived from an empty tree
// path.
std::string treeOf(const instanceState& state) {
  std::string t(qx::trim_space(state.RootfsPath));
  if (t.empty()) throw qx::Error(errSnapshotRootfsUnavailable);
  return qx::clean_path(t);
}

// A snapshot name from a request: trimmed, required, within the pattern.
std::string checkedSnapshotName(std::string_view requested) {
  std::string name(qx::trim_space(requested));
  if (name.empty()) throw qx::Error(errSnapshotNameRequired);
  if (!matchesWhole(snapshotNamePattern, name)) throw qx::Error(errSnapshotNameInvalid);
  return name;
}

// A missing key and a value that is not a string both read as empty, so callers have one case to
// handle.
std::string jsonText(const qx::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return std::string(qx::trim_space(it->get<std::string>()));
}

// The lock is held by the caller; ignore failures of one instance and go on.
// The step is a named lambda of the caller (no temporaries inside a co_await expression).
template <class F>
qx::awaitable<std::exception_ptr> attempt(F& f) {
  std::exception_ptr err;
  try {
    co_await f();
  } catch (...) {
    // The exception becomes the return value, null meaning success, so "if (co_await
    // attempt(step)) continue;" skips on failure.
    err = std::current_exception();
  }
  co_return err;
}

}  // namespace

// --- lock ------------------------------------------------------------------------------------

qx::awaitable<void> asyncMutex::lock() {
  std::shared_ptr<qx::Event> turn;
  {
    std::lock_guard g(m_);
    // A free lock is taken without suspending.
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    // The event is shared by the queue and the waiting coroutine, so it lives until both have let
    // go of it.
    turn = std::make_shared<qx::Event>();
    waiters_.push_back(turn);
  }
  // Ownership is handed over by unlock(): locked_ stays true meanwhile.
  co_await turn->wait();
}

void asyncMutex::unlock() {
  std::shared_ptr<qx::Event> next;
  {
    std::lock_guard g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Waiters are served in order of arrival. Since locked_ is not cleared here, a newcomer cannot
    // slip in before the waiter that was chosen.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Set after m_ is released, so a coroutine resumed by it does not meet the internal mutex still
  // held.
  next->set();
}

// --- places and metadata ------------------------------------------------------------------

std::string snapshotBaseDirForState(const instanceState& state) { return snapshotBaseDirForRootfsPath(treeOf(state)); }

// The pattern check comes before the join, so an unchecked name never becomes part of the path.
std::string snapshotPathForState(const instanceState& state, std::string_view name) {
  if (!matchesWhole(snapshotNamePattern, name)) throw qx::Error(errSnapshotNameInvalid);
  return snapshotBaseDirForState(state) + "/" + std::string(name);
}

// The start-up recovery spells out the same "/.meta" directory and ".json" ending when it looks
// for orphans, so both places must change together.
std::string snapshotMetaDirForState(const instanceState& state) { return snapshotBaseDirForState(state) + "/.meta"; }

std::string snapshotMetadataPathForState(const instanceState& state, std::string_view name) {
  if (!matchesWhole(snapshotNamePattern, name)) throw qx::Error(errSnapshotNameInvalid);
  return snapshotMetaDirForState(state) + "/" + std::string(name) + ".json";
}

void writeSnapshotMetadata(const instanceState& state, const snapshotMetadata& meta) {
  std::string path = snapshotMetadataPathForState(state, meta.Name);
  // The directory is made on each write, as the first snapshot of a tree has none yet.
  makeDirs(snapshotMetaDirForState(state), 0755);
  writeFileAtomic(path, qx::json_indent_nonl(meta.toJSON(), qx::HtmlEscape::escape), 0644, false);
}

// Absent, unreadable and malformed metadata all give nullopt, so one bad file cannot make a whole
// listing fail.
std::optional<snapshotMetadata> readSnapshotMetadata(const instanceState& state, std::string_view name) {
  try {
    auto bytes = readWholeFile(snapshotMetadataPathForState(state, name));
    if (!bytes) return std::nullopt;
    snapshotMetadata meta = snapshotInfoFromJSON(qx::parse_json_strict(*bytes));
    // Metadata without a name takes the one it was looked up by.
    if (qx::is_blank(meta.Name)) meta.Name = std::string(name);
    return meta;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Local time in whole seconds: 5 March 2024, 14:07:09 gives "20240305-140709". Two calls within
// one second give the same text, and normalizeSnapshotName settles the clash.
std::string snapshotNameStamp(qx::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string normalizeSnapshotName(const std::vector<snapshotInfo>& list, std::string_view requested, bool automatic,
                                  qx::SysTime now) {
  std::string base(qx::trim_space(requested));
  // A blank request gets the time stamp as its name, with "auto-" in front for an automatic one.
  if (base.empty()) base = (automatic ? "auto-" : "") + snapshotNameStamp(now);
  if (!matchesWhole(snapshotNamePattern, base)) throw qx::Error(errSnapshotNameInvalid);
  std::set<std::string> taken;
  for (const auto& item : list) taken.insert(std::string(qx::trim_space(item.Name)));
  std::string name = base;
  // With "daily" and "daily-1" taken, a request for "daily" tries "daily-1", then settles on
  // "daily-2".
  for (int n = 1; taken.count(name); ++n) name = base + "-" + std::to_string(n);
  // A numbered name past 64 characters could never be deleted or switched to by name.
  if (!matchesWhole(snapshotNamePattern, name)) throw qx::Error(errSnapshotNameInvalid);
  return name;
}

qx::awaitable<void> contextSleep(qx::Context ctx, std::chrono::steady_clock::duration d) {
  // A zero or negative delay returns at once, without looking at the context.
  if (d <= std::chrono::steady_clock::duration::zero()) co_return;
  co_await qx::sleep_for(d, ctx);
}

// --- manager ----------------------------------------------------------------------------------

snapshotManager::snapshotManager(apiProxy& p)
    : proxy(p), clock([] { return std::chrono::system_clock::now(); }), snapshotQuiesceSleep(contextSleep) {
  // The period counts from here (newAPIProxy starts the loop right after), not from the end of
  // a pass; ticks missed during a long pass are dropped.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The deadline moves in whole intervals and is shared between calls. If the first tick falls at
  // 1 interval and its pass ends at 3.5, the deadline steps through 2 and 3 to 4, and the wait is
  // half an interval.
  autoSnapshotTicker = [next]() -> qx::awaitable<bool> {
    auto now = std::chrono::steady_clock::now();
    do {
      *next += autoSnapshotInterval;
    } while (*next <= now);
    co_await qx::sleep_for(*next - now);
    co_return true;
  };
}

void snapshotManager::start() {
  // Later calls do nothing. The manager must be owned by a shared_ptr, or shared_from_this throws.
  std::call_once(started_, [this] {
    auto self = shared_from_this();
    // The pointer is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, whereas captures would die with the temporary lambda. It also keeps the manager
    // alive while the loop runs.
    qx::spawn(qx::Runtime::global().executor(),
              [](std::shared_ptr<snapshotManager> m) -> qx::awaitable<void> { co_await m->autoSnapshotLoop(); }(self),
              "auto snapshot loop");
  });
}

qx::awaitable<void> snapshotManager::autoSnapshotLoop() {
  qx::Context stop = serviceOperations().stopContext();
  // The first pass runs at once, so a snapshot that fell due while the service was down does not
  // wait for a tick.
  co_await runAutoSnapshotTick(stop);
  for (;;) {
    bool more = co_await autoSnapshotTicker();
    // A ticker that returns false ends the loop. The stop is checked after the wait, so no new
    // pass begins once it has been asked for.
    if (!more || stop.done()) co_return;
    co_await runAutoSnapshotTick(stop);
  }
}

// An invalid name and an unknown instance give the same error. The state is loaded afresh under
// the caller's lock, so it reflects what earlier operations left.
qx::awaitable<instanceState> snapshotManager::mustLoadOwnedState(std::string instance) {
  std::string name(qx::trim_space(instance));
  // Only a valid instance name ever becomes part of a path.
  if (!validInstanceName(name)) throw qx::Error(errSnapshotInstanceNotFound);
  std::optional<instanceState> state;
  // Capturing locals by reference works because this coroutine stays suspended until the blocking
  // step is done.
  co_await qx::run_blocking([&] { state = proxy.states->load(name); });
  if (!state) throw qx::Error(errSnapshotInstanceNotFound);
  if (qx::is_blank(state->RootfsPath)) throw qx::Error(errSnapshotRootfsUnavailable);
  co_return std::move(*state);
}

qx::awaitable<std::vector<snapshotInfo>> snapshotManager::listByState(qx::Context, instanceState state) {
  std::vector<snapshotInfo> out;
  co_await qx::run_blocking([&] {
    auto entries = listLocalDirectorySnapshots(snapshotBaseDirForState(state));
    for (const auto& e : entries) {
      snapshotInfo item;
      item.Name = e.Name;
      item.CreatedAt = e.CreatedAt;
      // Directory names outside the pattern are listed but never read for metadata.
      if (matchesWhole(snapshotNamePattern, e.Name)) {
        // Readable metadata replaces the whole entry; otherwise the directory's name and
        // modification time stand.
        if (auto meta = readSnapshotMetadata(state, e.Name)) item = *meta;
      }
      out.push_back(std::move(item));
    }
  });
  // Sorted again, because times from metadata may differ from the modification times that ordered
  // the directory listing.
  sortSnapshotsNewestFirst(out);
  co_return out;
}

// Picks a free name, waits, then copies. The caller's lock spans all three, so no other operation
// of this manager can take the name during the wait.
qx::awaitable<snapshotInfo> snapshotManager::createByState(qx::Context ctx, instanceState state,
                                                           std::string requested, bool automatic) {
  std::vector<snapshotInfo> current = co_await listByState(ctx, state);
  std::string name = normalizeSnapshotName(current, requested, automatic, clock());
  // The name is settled before this pause, while the creation time is read after the copy, so a
  // stamped name can be earlier than CreatedAt.
  co_await snapshotQuiesceSleep(ctx, stoppedSnapshotQuiesceDelay);
  snapshotInfo info;
  co_await qx::run_blocking([&] {
    std::string tree = treeOf(state);
    // The metadata is written once the copy is whole and before the copy takes its name, so a
    // listed snapshot always has it.
    auto complete = [&](const createdDirectorySnapshot& made) {
      // Setting the name also records that metadata may now exist on disk; the failure path below
      // relies on it.
      info.Name = name;
      info.CreatedAt = made.createdAt;
      info.Auto = automatic;
      writeSnapshotMetadata(state, info);
    };
    try {
      createLocalDirectorySnapshot(ctx, tree, snapshotPathForState(state, name), clock, complete);
    } catch (...) {
      // An empty name means the copy failed before any metadata was written. Otherwise the later
      // rename, or the metadata write itself, may have failed, and the file would describe a
      // snapshot that does not exist.
      if (!info.Name.empty()) {
        try {
          removeFileIfExists(snapshotMetadataPathForState(state, name));
        } catch (const std::exception&) {
        }
      }
      // Passes on the original failure; an error from the clean-up above is dropped so that it
      // cannot hide it.
      throw;
    }
  });
  co_return info;
}

// Moved aside first, so that a removal cut short is neither listed nor kept; its metadata goes
// before the copy is removed.
static void removeSnapshotOfState(const instanceState& state, const std::string& name, bool missingIsGone) {
  // Stays empty when the snapshot was already gone; the metadata is then still removed, but there
  // is no tree to delete.
  std::string aside;
  try {
    aside = hideDirectorySnapshot(snapshotPathForState(state, name));
  } catch (const std::exception& e) {
    // The missing case is recognised by the words of the error message, so the text thrown by the
    // directory code and this search must stay in step.
    if (!missingIsGone || qx::error_text(e).find("does not exist") == std::string::npos) throw;
  }
  faultPoint("snapshot-hidden");
  removeFileIfExists(snapshotMetadataPathForState(state, name));
  faultPoint("snapshot-undescribed");
  // The long part comes last: by now the snapshot is neither listed nor described, and if the
  // process dies here, start-up can sweep the hidden copy.
  if (!aside.empty()) localSnapshotRemoveAll(aside);
}

qx::awaitable<void> snapshotManager::deleteByState(qx::Context, instanceState state, std::string name) {
  // Passing true makes an already missing snapshot count as deleted, so pruning from a listing
  // does not fail on it.
  co_await qx::run_blocking([&] { removeSnapshotOfState(state, name, true); });
}

qx::awaitable<void> snapshotManager::pruneAutoSnapshots(qx::Context ctx, instanceState state,
                                                        std::vector<snapshotInfo> items, qx::SysTime now) {
  std::set<std::string> keep = selectAutoSnapshotsToKeep(items, now, state.AutoSnapshotMaxDays);
  for (const auto& item : items) {
    // Snapshots made by hand are passed over whatever their age. The first deletion that fails
    // ends the pruning with its exception.
    if (!item.Auto || keep.count(item.Name)) continue;
    co_await deleteByState(ctx, state, item.Name);
  }
}

qx::awaitable<std::string> snapshotManager::instanceStatus(qx::Context ctx, std::string name) {
  std::optional<qx::Json> row = co_await proxy.coreItemByName(ctx, nullptr, name);
  // An instance the core does not know counts as stopped, which lets a switch go ahead for it.
  if (!row) co_return "stopped";
  co_return jsonText(*row, "status");
}

qx::awaitable<std::vector<snapshotInfo>> snapshotManager::list(std::string instance) {
  // Waits for a running create or switch, so a listing never shows the state in the middle of one.
  co_await mu_.lock();
  heldLock held{&mu_};
  instanceState state = co_await mustLoadOwnedState(instance);
  co_return co_await listByState(qx::Context::background(), state);
}

qx::awaitable<snapshotInfo> snapshotManager::create(qx::Context ctx, std::string instance, std::string requested,
                                                    bool automatic) {
  co_await mu_.lock();
  // Declared before the running token, so on return the token is released first and the lock last.
  heldLock held{&mu_};
  // The stop waits for it (its copy is killed, its clean-up runs) before the process ends.
  auto running = serviceOperations().enter();
  instanceState state = co_await mustLoadOwnedState(instance);
  co_return co_await createByState(ctx, state, requested, automatic);
}

qx::awaitable<void> snapshotManager::remove(qx::Context, std::string instance, std::string snapshot) {
  co_await mu_.lock();
  heldLock held{&mu_};
  // The stop waits for it (its copy is killed, its clean-up runs) before the process ends.
  auto running = serviceOperations().enter();
  instanceState state = co_await mustLoadOwnedState(instance);
  std::string name = checkedSnapshotName(snapshot);
  // Passing false makes a missing snapshot an error here, since a caller asked for it by name.
  co_await qx::run_blocking([&] { removeSnapshotOfState(state, name, false); });
}

qx::awaitable<void> snapshotManager::switchTo(qx::Context ctx, std::string instance, std::string snapshot) {
  co_await mu_.lock();
  heldLock held{&mu_};
  // The stop waits for it (its copy is killed, its clean-up runs) before the process ends.
  auto running = serviceOperations().enter();
  instanceState state = co_await mustLoadOwnedState(instance);
  std::string name = checkedSnapshotName(snapshot);
  std::string status = co_await instanceStatus(ctx, state.Name);
  // A row without a status reads as empty and passes like "stopped"; other values, such as
  // "running", are refused before the tree is touched.
  if (!status.empty() && status != "stopped") throw qx::Error(errSnapshotSwitchRequiresStopped);
  co_await qx::run_blocking([&] { switchLocalDirectorySnapshot(ctx, treeOf(state), snapshotPathForState(state, name)); });
}

qx::awaitable<void> snapshotManager::applyStateUpdate(qx::Context ctx, instanceState before, instanceState after) {
  co_await mu_.lock();
  heldLock held{&mu_};
  // The stop waits for it (its copy is killed, its clean-up runs) before the process ends.
  auto running = serviceOperations().enter();
  // Acts on a settings change of one and the same instance; a changed name or a blank tree path
  // ends it without any work.
  if (after.Name.empty() || after.Name != before.Name || qx::is_blank(before.RootfsPath) ||
      qx::is_blank(after.RootfsPath))
    co_return;
  // A paused schedule counts as not making snapshots. Going from paused to unpaused therefore
  // gives false here and true below, and a snapshot is taken at once, as when the schedule is
  // first switched on.
  const bool wasMaking = before.AutoSnapshot && !before.AutoSnapshotPaused;
  const bool makes = after.AutoSnapshot && !after.AutoSnapshotPaused;
  if (makes && !wasMaking) {
    std::string requested = "auto-" + snapshotNameStamp(clock());
    co_await createByState(ctx, after, requested, true);
  }
  // Listed after the possible creation, so the pruning below counts the new snapshot too.
  std::vector<snapshotInfo> items = co_await listByState(ctx, after);
  if (!before.AutoSnapshot && !after.AutoSnapshot) co_return;
  // Pruning also applies while the schedule is paused, so a changed day limit takes effect
  // straight away.
  if (after.AutoSnapshot) {
    co_await pruneAutoSnapshots(ctx, after, items, clock());
    co_return;
  }
  // Reached when automatic snapshots were just switched off: the automatic ones go and those made
  // by hand stay.
  for (const auto& item : items) {
    if (item.Auto) co_await deleteByState(ctx, after, item.Name);
  }
}

qx::awaitable<void> snapshotManager::runAutoSnapshotTick(qx::Context ctx) {
  co_await mu_.lock();
  heldLock held{&mu_};
  // The stop waits for it (its copy is killed, its clean-up runs) before the process ends.
  std::optional<runningOperations::token> running;
  try {
    running.emplace(serviceOperations().enter());
  } catch (const qx::Error&) {
    // When the operation cannot be registered, the pass ends quietly. The token sits in an
    // optional outside the try block because it has to last for the whole pass.
    co_return;
  }
  std::vector<instanceState> states;
  auto loadStates = [&]() -> qx::awaitable<void> {
    co_await qx::run_blocking([&] { states = proxy.states->list(); });
  };
  // Without the states or the core's list there is nothing to decide on, so a failure of either
  // ends this pass and the next tick tries again.
  if (co_await attempt(loadStates)) co_return;
  apiProxy::coreList core;
  auto loadCore = [&]() -> qx::awaitable<void> { core = co_await proxy.listCoreItems(ctx, nullptr); };
  if (co_await attempt(loadCore)) co_return;
  std::map<std::string, std::string> statusByName;
  for (const auto& row : core.items) {
    std::string name = jsonText(row, "name");
    if (name.empty()) continue;
    statusByName[name] = jsonText(row, "status");
  }
  // One time serves the whole pass, so age, name and retention are judged by the same moment for
  // all instances.
  const qx::SysTime now = clock();
  for (const auto& state : states) {
    if (!state.AutoSnapshot || state.AutoSnapshotPaused) continue;
    auto it = statusByName.find(std::string(qx::trim_space(state.Name)));
    // An instance the core does not list is skipped like one that is not running, so its old
    // snapshots are not pruned here either.
    if (it == statusByName.end() || it->second != "running") continue;
    std::vector<snapshotInfo> items;
    auto listStep = [&]() -> qx::awaitable<void> { items = co_await listByState(ctx, state); };
    if (co_await attempt(listStep)) continue;
    std::optional<qx::SysTime> latest = latestAutoSnapshotTime(items);
    // No automatic snapshot yet means one is due now, and an age of exactly autoSnapshotEvery is
    // due as well.
    if (!latest || now - *latest >= autoSnapshotEvery) {
      auto createStep = [&]() -> qx::awaitable<void> {
        std::string requested = "auto-" + snapshotNameStamp(now);
        co_await createByState(ctx, state, requested, true);
      };
      if (co_await attempt(createStep)) continue;
      // Lists again so that pruning sees the snapshot just made. If this fails, pruning on the
      // stale list is skipped.
      if (co_await attempt(listStep)) continue;
    }
    // A pruning failure waits for the next pass.
    auto pruneStep = [&]() -> qx::awaitable<void> { co_await pruneAutoSnapshots(ctx, state, items, now); };
    co_await attempt(pruneStep);
  }
}

}  // namespace qx::admin
