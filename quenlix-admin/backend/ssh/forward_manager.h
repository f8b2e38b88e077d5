// The SSH forward manager: which instance forwards should exist, their host
// listeners and relayed connections (daemon only), the banner probe of their
// targets, and the two files it keeps (the forward runtime file the daemon
// writes and the HTTP process reads, and the legacy forward file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qx/context.hpp>
#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "core/core_config.h"
#include "instances/instance_state.h"

namespace qx::admin {

// --- forward runtime file ---------------------------------------------------------------------

inline constexpr std::string_view defaultSSHForwardRuntimePath = "/qorapp/run/quenlix/ssh-forward-runtime.json";
inline constexpr std::string_view sshForwardLegacyStatePath = "/qorapp/var/quenlix-ssh-forward.json";

struct sshForwardRuntimeEntry {
  bool ready = false;
  std::string error;
  bool operator==(const sshForwardRuntimeEntry&) const = default;
};
using sshForwardRuntimeEntries = std::map<std::string, sshForwardRuntimeEntry>;

class sshForwardRuntimeStore {
 public:
  explicit sshForwardRuntimeStore(std::string path) : path(std::move(path)) {}
  std::string path;

  // Missing file: empty. Throws qx::Error on another read failure or bad JSON.
  sshForwardRuntimeEntries load() const;
  // {"instances": {...}}, sorted keys, two-space indentation, final newline, 0644.
  void save(const sshForwardRuntimeEntries& entries) const;
  // The store's `delete`: load, drop the name, save (written even when absent).
  void remove(std::string_view name) const;
  // nullopt for a blank name, a load failure or no entry.
  std::optional<sshForwardRuntimeEntry> lookup(std::string_view name) const;
};

// QUENLIX_HUX_SSH_FORWARD_RUNTIME_PATH (trimmed), else the default path.
std::shared_ptr<sshForwardRuntimeStore> newSSHForwardRuntimeStore();

// --- rows and their rules ---------------------------------------------------------------------

// Core rows contribute existence, owner, network mode, selector and status; the SSH settings
// come from the stored states only. Core rows first (their order), then states the core does
// not list (status "stopped").
std::vector<coreInstanceSummary> mergeSSHForwardItems(const std::vector<instanceState>& states,
                                                      const std::vector<coreInstanceSummary>& rows);

bool claimsForwardPort(const coreInstanceSummary& row);
std::int64_t forwardTargetPort(const coreInstanceSummary& row);
std::string resolveSSHForwardTargetSelector(const coreInstanceSummary& row, std::string_view currentDeployID);
// "" when the row passes; else the loop or chain message.
std::string sshForwardTargetValidationError(const coreInstanceSummary& row,
                                            const std::map<std::int64_t, std::string>& claims);

// Reads an SSH identification line's start from conn within `deadline` (whole test). Throws
// qx::Error with the probe's texts; returns on a banner beginning "SSH-".
qx::awaitable<void> probeSSHBanner(qx::StreamPtr conn, std::chrono::steady_clock::duration deadline);

// --- the manager ------------------------------------------------------------------------------

struct sshForwardSources {
  std::vector<instanceState> states;
  std::vector<coreInstanceSummary> rows;
};

class sshForwardManager : public std::enable_shared_from_this<sshForwardManager> {
 public:
  using openTargetFn = std::function<qx::awaitable<qx::StreamPtr>(qx::OpeningCtx, std::string selector, int port)>;
  using listItemsFn = std::function<qx::awaitable<sshForwardSources>(qx::Context)>;
  // (network, address) as "tcp", ":2222"; throws the listen error.
  using listenFn = std::function<qx::ListenerPtr(qx::Executor, std::string_view address)>;

  openTargetFn openTarget;
  listItemsFn listItems;
  listenFn listen;
  std::shared_ptr<sshForwardRuntimeStore> runtime;
  bool manageListeners = false;

  // Budgets; tests shorten them.
  std::chrono::steady_clock::duration listBudget = std::chrono::seconds(10);
  std::chrono::steady_clock::duration openBudget = std::chrono::seconds(10);
  std::chrono::steady_clock::duration probeOpenBudget = std::chrono::seconds(5);
  std::chrono::steady_clock::duration bannerDeadline = std::chrono::seconds(5);
  // Copy buffer per direction of a relayed connection.
  std::size_t relayBufferSize = 2048;
  // A relayed connection whose one direction ended cleanly half-closes that direction's
  // destination (FIN) and lets the other drain while it moves a byte at least this often.
  std::chrono::steady_clock::duration relayDrainIdle = std::chrono::seconds(30);
  // Where the legacy forward file lives (fixed in production).
  std::string legacyPath = std::string(sshForwardLegacyStatePath);
  std::string deployID;

  sshForwardManager();
  ~sshForwardManager();

  // One synchronisation from listItems (active role only); ctx ends a long one early.
  qx::awaitable<void> refresh(qx::Context ctx);
  qx::awaitable<void> syncFromSources(qx::Context ctx, const std::vector<instanceState>& states,
                                      const std::vector<coreInstanceSummary>& rows);
  qx::awaitable<void> syncFromItems(qx::Context ctx, std::vector<coreInstanceSummary> rows);
  // Passive role (no listeners): the caches only; never blocks on I/O.
  void syncCachesFromSources(const std::vector<instanceState>& states, const std::vector<coreInstanceSummary>& rows);

  bool forwardReady(std::string_view name, std::string_view networkMode, bool enabled, std::int64_t port,
                    std::int64_t targetPort) const;
  std::string forwardError(std::string_view name, std::string_view networkMode, bool enabled, std::int64_t port,
                           std::int64_t targetPort) const;
  // The same two from one reading of the runtime file (nullopt: unreadable), for a whole list.
  std::optional<sshForwardRuntimeEntries> loadRuntimeEntries() const;
  static bool forwardReadyIn(const std::optional<sshForwardRuntimeEntries>& entries, std::string_view name,
                             bool enabled, std::int64_t port);
  static std::string forwardErrorIn(const std::optional<sshForwardRuntimeEntries>& entries, std::string_view name,
                                    bool enabled, std::int64_t port);
  std::string findReservedPortOwner(std::int64_t port) const;
  // Forgets an instance; stops its listener (awaits its accept task). Blocking file work inside.
  qx::awaitable<void> removeForward(std::string name);
  // Passive role form of removeForward (no listener can exist): plain blocking call.
  void removeForwardPassive(std::string_view name);
  // Stops every listener (name order), ends every relayed connection and probe, waits for their
  // tasks, and writes the runtime file with no instances.
  qx::awaitable<void> shutdown();

  // Steps of a synchronisation (public for tests).
  qx::awaitable<void> startListener(std::string name, std::int64_t port);
  qx::awaitable<void> stopListener(std::string name);
  qx::awaitable<void> probeForwardTarget(qx::Context ctx, std::string name);
  void persistRuntimeState();

  // Snapshot of the error of a name (tests and logs).
  std::string lastErrorOf(std::string_view name) const;
  std::vector<std::string> listenerNames() const;
  // Relayed connections and probes in flight.
  int activeTasks() const;

  // The legacy forward file (ignored failures).
  void loadLegacy();
  void saveLegacy();

  struct listenerRec;
  struct taskGroup;

 private:
  struct rowIndex;
  static rowIndex indexRows(std::vector<coreInstanceSummary>& rows);
  void keepIndexLocked(rowIndex& ix);
  void setError(const std::string& name, std::string text);
  qx::awaitable<void> acceptLoop(std::shared_ptr<listenerRec> rec);
  qx::awaitable<void> handleSSHForwardConn(std::string name, qx::StreamPtr inbound);

  mutable std::mutex mu_;
  std::set<std::string> disabled_;
  std::map<std::string, std::shared_ptr<listenerRec>> listeners_;
  std::map<std::string, coreInstanceSummary> lastByName_;
  std::map<std::int64_t, std::string> lastByPort_;
  std::map<std::string, std::string> lastError_;
  bool stopped_ = false;

  // Every accept task, relayed connection and probe runs under life_ and counts in tasks_.
  qx::Context life_;
  std::shared_ptr<taskGroup> tasks_;
};

// Empty maps, its own runtime store, listeners not managed, legacy file loaded.
std::shared_ptr<sshForwardManager> newSSHForwardManager();

}  // namespace qx::admin
