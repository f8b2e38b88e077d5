// The snapshot manager: manual and automatic snapshots of the root file systems of the instances
// this service keeps a state for, their metadata files, the automatic policy with its 60 s loop,
// and the one lock that serialises all of it. Lock order: this manager's lock, then the state
// store's own (inside its calls); never the reverse.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/runtime.hpp>
#include <qx/timefmt.hpp>

#include "instances/instance_state.h"
#include "snapshots/snapshot_retention.h"

namespace qx::admin {

class apiProxy;

inline const qx::ErrorTag errSnapshotInstanceNotFound{"instance not found"};
inline const qx::ErrorTag errSnapshotRootfsUnavailable{"instance rootfs_path is not available"};
inline const qx::ErrorTag errSnapshotNameRequired{"snapshot_name is required"};
inline const qx::ErrorTag errSnapshotNameInvalid{"invalid snapshot name"};
inline const qx::ErrorTag errSnapshotSwitchRequiresStopped{"instance must be stopped before switching snapshots"};

inline constexpr std::chrono::seconds stoppedSnapshotQuiesceDelay{3};
inline constexpr std::chrono::seconds autoSnapshotInterval{60};
inline constexpr std::chrono::hours autoSnapshotEvery{6};

// A lock that coroutines hold across suspensions and release from any thread; waiters are
// served in arrival order.
class asyncMutex {
 public:
  qx::awaitable<void> lock();
  void unlock();

 private:
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<qx::Event>> waiters_;
};

// Places of a state's snapshots (the tree's "rootfs_path" trimmed and cleaned). Names are checked
// against the snapshot name pattern first: errSnapshotNameInvalid.
std::string snapshotBaseDirForState(const instanceState& state);
std::string snapshotPathForState(const instanceState& state, std::string_view name);
std::string snapshotMetaDirForState(const instanceState& state);
std::string snapshotMetadataPathForState(const instanceState& state, std::string_view name);
void writeSnapshotMetadata(const instanceState& state, const snapshotMetadata& meta);
// nullopt when the file is missing or cannot be read or decoded.
std::optional<snapshotMetadata> readSnapshotMetadata(const instanceState& state, std::string_view name);

// The requested name trimmed, or the local time "YYYYMMDD-hhmmss" ("auto-" first for automatic
// ones); the first of it, it-1, it-2, ... not taken in the list. Throws errSnapshotNameInvalid
// when that name is outside the snapshot name pattern.
std::string normalizeSnapshotName(const std::vector<snapshotInfo>& list, std::string_view requested, bool automatic,
                                  qx::SysTime now);
// Local time "YYYYMMDD-hhmmss".
std::string snapshotNameStamp(qx::SysTime t);

// The default quiesce wait: returns at once for d <= 0, else sleeps d or throws ctx's error.
qx::awaitable<void> contextSleep(qx::Context ctx, std::chrono::steady_clock::duration d);

class snapshotManager : public std::enable_shared_from_this<snapshotManager> {
 public:
  explicit snapshotManager(apiProxy& proxy);

  apiProxy& proxy;

  // Replaceable steps; set before start() and before any operation.
  std::function<qx::SysTime()> clock;
  std::function<qx::awaitable<void>(qx::Context, std::chrono::steady_clock::duration)> snapshotQuiesceSleep;
  // The loop's wait for its next pass; false ends the loop. Default: a 60 s period whose missed
  // ticks are dropped, never ending.
  std::function<qx::awaitable<bool>()> autoSnapshotTicker;

  // Starts the automatic loop (once per manager): a pass at once, then one per tick.
  void start();

  // Public operations: each holds the lock for its whole run. Errors are qx::Error values.
  qx::awaitable<std::vector<snapshotInfo>> list(std::string instance);
  qx::awaitable<snapshotInfo> create(qx::Context ctx, std::string instance, std::string requested, bool automatic);
  // The snapshot `delete`.
  qx::awaitable<void> remove(qx::Context ctx, std::string instance, std::string snapshot);
  qx::awaitable<void> switchTo(qx::Context ctx, std::string instance, std::string snapshot);
  // Called by the instance update after it saved a changed snapshot policy.
  qx::awaitable<void> applyStateUpdate(qx::Context ctx, instanceState before, instanceState after);
  // One pass of the automatic policy; never throws, reports nothing.
  qx::awaitable<void> runAutoSnapshotTick(qx::Context ctx);

  // Called with the lock held.
  qx::awaitable<void> pruneAutoSnapshots(qx::Context ctx, instanceState state, std::vector<snapshotInfo> list,
                                         qx::SysTime now);
  qx::awaitable<snapshotInfo> createByState(qx::Context ctx, instanceState state, std::string requested,
                                            bool automatic);
  qx::awaitable<void> deleteByState(qx::Context ctx, instanceState state, std::string name);
  qx::awaitable<std::vector<snapshotInfo>> listByState(qx::Context ctx, instanceState state);
  qx::awaitable<instanceState> mustLoadOwnedState(std::string instance);
  qx::awaitable<std::string> instanceStatus(qx::Context ctx, std::string name);

 private:
  qx::awaitable<void> autoSnapshotLoop();

  asyncMutex mu_;
  std::once_flag started_;
};

}  // namespace qx::admin
