/*
 * Listens on the forward ports that running instances claim and relays accepted connections to
 * those instances' SSH targets. Saved states and runtime rows are merged, indexed by name and port
 * and validated; the listeners are then reconciled with the result, their targets probed, and the
 * outcome written to a runtime file from which the readiness queries answer. The maps of
 * listeners, rows, ports and errors are shared under mu_, which is released before a coroutine
 * suspends. Shutdown stops the listeners, cancels life_ to end the relays, and waits for the task
 * group to empty.
 */
#include "ssh/forward_manager.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <harrowline/forward.hpp>
#include <qx/error.hpp>
#include <qx/json.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "common/json_reply.h"
#include "common/atomic_file.h"
#include "core/deploy_id.h"

namespace qx::admin {

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Names that are blank after trimming are dropped; when two trim to the same text, the later
// replaces the earlier. load and save both pass through here, so a lookup by trimmed name finds
// what was stored.
sshForwardRuntimeEntries normalizeEntries(const sshForwardRuntimeEntries& in) {
  sshForwardRuntimeEntries out;
  for (const auto& [name, e] : in) {
    std::string n = trimmed(name);
    if (n.empty()) continue;
    out[n] = sshForwardRuntimeEntry{e.ready, trimmed(e.error)};
  }
  return out;
}

}  // namespace

// --- forward runtime file ---------------------------------------------------------------------

sshForwardRuntimeEntries sshForwardRuntimeStore::load() const {
  if (qx::is_blank(path)) return {};
  auto text = readWholeFile(path);
  if (!text) return {};
  qx::Json doc = qx::parse_json_first(*text);
  sshForwardRuntimeEntries out;
  if (doc.is_object() && doc.contains("instances") && doc["instances"].is_object()) {
    for (auto it = doc["instances"].begin(); it != doc["instances"].end(); ++it) {
      sshForwardRuntimeEntry e;
      if (it.value().is_object()) {
        qx::JsonFields f;
        f.add("ready", e.ready).add("error", e.error);
        f.decode(it.value(), qx::Unknown::ignore);
      }
      out[it.key()] = e;
    }
  }
  return normalizeEntries(out);
}

void sshForwardRuntimeStore::save(const sshForwardRuntimeEntries& entries) const {
  if (qx::is_blank(path)) return;
  qx::SortedJson instances = qx::SortedJson::object();
  for (const auto& [name, e] : normalizeEntries(entries)) {
    qx::SortedJson v = qx::SortedJson::object();
    v["ready"] = e.ready;
    if (!e.error.empty()) v["error"] = e.error;
    instances[name] = std::move(v);
  }
  qx::SortedJson doc = qx::SortedJson::object();
  doc["instances"] = std::move(instances);
  makeDirs(parentDir(path), 0755);
  // Readers in the other process see the old or the new file, never half of one.
  writeFileAtomic(path, marshalIndentedJSON(doc), 0644, false);
}

// Rewrites the file without this name. Errors from load or save go to the caller; the manager's
// two callers swallow them.
void sshForwardRuntimeStore::remove(std::string_view name) const {
  std::string n = trimmed(name);
  if (n.empty()) return;
  auto entries = load();
  entries.erase(n);
  save(entries);
}

std::optional<sshForwardRuntimeEntry> sshForwardRuntimeStore::lookup(std::string_view name) const {
  std::string n = trimmed(name);
  if (n.empty()) return std::nullopt;
  // A failed load reads as no entry, so callers cannot tell it from an unknown name.
  try {
    auto entries = load();
    auto it = entries.find(n);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<sshForwardRuntimeStore> newSSHForwardRuntimeStore() {
  std::string p = trimmed(qx::env("QUENLIX_HUX_SSH_FORWARD_RUNTIME_PATH"));
  if (p.empty()) p = std::string(defaultSSHForwardRuntimePath);
  return std::make_shared<sshForwardRuntimeStore>(p);
}

// --- rows and their rules ---------------------------------------------------------------------

std::vector<coreInstanceSummary> mergeSSHForwardItems(const std::vector<instanceState>& states,
                                                      const std::vector<coreInstanceSummary>& rows) {
  // Runtime rows go in first and keep their status and owner; saved states then supply the SSH
  // settings. A state without a row is added as "stopped", so its port stays claimed although no
  // listener is started for it.
  std::vector<coreInstanceSummary> out;
  std::map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    std::string name = trimmed(r.Name);
    if (name.empty()) continue;
    coreInstanceSummary row;
    row.Name = name;
    row.OwnerDeployID = r.OwnerDeployID;
    row.NetworkMode = r.NetworkMode;
    row.SSHForwardTarget = r.SSHForwardTarget;
    row.Status = r.Status;
    // Rows with the same name all stay in out, but the index points at the last, which alone
    // receives the state's settings.
    index[name] = out.size();
    out.push_back(std::move(row));
  }
  for (const auto& s : states) {
    std::string name = trimmed(s.Name);
    if (name.empty()) continue;
    auto apply = [&s](coreInstanceSummary& row) {
      row.EnableSSH = s.EnableSSH;
      row.SSHPort = s.effectiveSSHServicePort();
      row.SSHForwardEnabled = s.SSHForwardEnabled;
      row.SSHForwardPort = s.SSHForwardEnabled && s.SSHForwardPort > 0 ? s.SSHForwardPort : 0;
      row.SSHForwardTargetPort = s.effectiveSSHForwardTargetPort();
    };
    auto it = index.find(name);
    if (it != index.end()) {
      auto& row = out[it->second];
      // Precedence differs by field: a non-blank network mode from the runtime row wins over the
      // state's, while a non-blank target from the state wins over the row's.
      std::string mode = trimmed(row.NetworkMode);
      row.NetworkMode = mode.empty() ? trimmed(s.NetworkMode) : mode;
      apply(row);
      std::string sel = trimmed(s.SSHForwardTarget);
      if (!sel.empty()) row.SSHForwardTarget = sel;
      continue;
    }
    coreInstanceSummary row;
    row.Name = name;
    row.NetworkMode = trimmed(s.NetworkMode);
    row.SSHForwardTarget = trimmed(s.SSHForwardTarget);
    row.Status = "stopped";
    apply(row);
    out.push_back(std::move(row));
  }
  return out;
}

bool claimsForwardPort(const coreInstanceSummary& row) { return row.SSHForwardEnabled && row.SSHForwardPort > 0; }

// Values of 0 or less count as unset: target port 0 with SSH port 2022 gives 2022, and with both
// unset the standard SSH port 22 is used.
std::int64_t forwardTargetPort(const coreInstanceSummary& row) {
  if (row.SSHForwardTargetPort > 0) return row.SSHForwardTargetPort;
  if (row.SSHPort > 0) return row.SSHPort;
  return 22;
}

// An explicit selector wins. Otherwise the owner is appended when it differs from the current
// deploy ID: name "web", owner "d2", current "d1" gives "web@d2", while owner "d1" or a blank
// owner gives "web".
std::string resolveSSHForwardTargetSelector(const coreInstanceSummary& row, std::string_view currentDeployID) {
  std::string sel = trimmed(row.SSHForwardTarget);
  if (!sel.empty()) return sel;
  std::string name = trimmed(row.Name);
  std::string owner = trimmed(row.OwnerDeployID);
  if (name.empty() || owner.empty()) return name;
  if (owner == qx::trim_space(currentDeployID)) return name;
  return name + "@" + owner;
}

// Returns an empty string when the row is acceptable. With host networking the instance shares the
// host's ports, so a target port that is also a claimed forward port would lead back into a
// listener here. If "web" forwards 2222 to 2222, it points at itself; if its target is 2223 and
// "db" claims 2223, it points at db's listener. Both are refused.
std::string sshForwardTargetValidationError(const coreInstanceSummary& row,
                                            const std::map<std::int64_t, std::string>& claims) {
  if (qx::trim_space(row.NetworkMode) != "host" || !claimsForwardPort(row)) return "";
  std::int64_t target = forwardTargetPort(row);
  auto it = claims.find(target);
  if (it == claims.end()) return "";
  std::string owner = trimmed(it->second);
  if (owner.empty()) return "";
  if (owner == qx::trim_space(row.Name)) {
    return "host network ssh forward target port " + std::to_string(target) +
           " points back to the same ssh forward listener";
  }
  return "host network ssh forward target port " + std::to_string(target) + " points to ssh forward listener of " +
         owner;
}

namespace {

qx::awaitable<void> probeBanner(qx::Context parent, qx::StreamPtr conn, std::chrono::steady_clock::duration deadline) {
  if (!conn) throw qx::Error("SSH target is unavailable");
  static constexpr std::string_view prefix = "SSH-";
  const qx::Error notSSH("SSH target port is not an SSH service");
  // The timeout context is made once, so the deadline bounds the whole probe and not each read.
  qx::Context ctx = parent.with_timeout(deadline);
  std::string got;
  char buf[64];
  while (got.size() < 256) {
    std::size_t n = 0;
    std::optional<qx::Error> failed;
    try {
      n = co_await qx::with_ctx(ctx, conn->read_some(buf, std::min(sizeof buf, 256 - got.size())));
    } catch (const std::exception& e) {
      failed = qx::Error(trimmed(qx::error_text(e)));
    }
    if (failed) throw qx::Error("SSH target did not send a banner: " + std::string(failed->what()));
    if (n == 0) {
      if (got.empty()) throw qx::Error("SSH target closed before sending a banner");
      throw notSSH;
    }
    got.append(buf, n);
    if (got.size() >= 4 && got.starts_with(prefix)) co_return;
    // Gives up as soon as the bytes cannot become the prefix. "HTTP" fails at once, "SS" is still
    // a possible start and reads on, and a line break within the first three bytes fails too.
    if (got.size() >= 4 || got.find_first_of("\r\n") != std::string::npos || !prefix.starts_with(got)) throw notSSH;
  }
  throw notSSH;
}

}  // namespace

qx::awaitable<void> probeSSHBanner(qx::StreamPtr conn, std::chrono::steady_clock::duration deadline) {
  co_await probeBanner(qx::Context::background(), std::move(conn), deadline);
}

// --- the manager ------------------------------------------------------------------------------

struct sshForwardManager::listenerRec {
  std::string name;
  std::int64_t port = 0;
  qx::ListenerPtr ln;
  qx::Event done;
};

// Counts the tasks that must end before the manager is gone; once closed, no new one starts.
struct sshForwardManager::taskGroup {
  std::mutex mu;
  int n = 0;
  bool closed = false;
  qx::Event idle;

  // The check and the increment share one lock, so a task is either counted before close or
  // refused; close cannot slip in between.
  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++n;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    // The count may fall to 0 many times while the manager runs, so idle is set just after
    // closing. If the group is already empty at close, no leave would follow and close sets it
    // itself.
    if (--n == 0 && closed) idle.set();
  }
  int count() {
    std::lock_guard lk(mu);
    return n;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    if (n == 0) idle.set();
  }
};

namespace {

// Gives back one place when destroyed, on a normal end or an exception. It does not call enter:
// the place must already be taken, and a copy of a ticket would give it back twice.
struct taskTicket {
  std::shared_ptr<sshForwardManager::taskGroup> g;
  ~taskTicket() {
    if (g) g->leave();
  }
};

}  // namespace

sshForwardManager::sshForwardManager()
    : life_(qx::Context::background().with_cancel()), tasks_(std::make_shared<taskGroup>()) {}

sshForwardManager::~sshForwardManager() { life_.cancel(); }

std::shared_ptr<sshForwardManager> newSSHForwardManager() {
  // The manager must be owned by a shared_ptr, because acceptLoop calls shared_from_this.
  auto m = std::make_shared<sshForwardManager>();
  m->runtime = newSSHForwardRuntimeStore();
  m->deployID = currentDeployID();
  m->loadLegacy();
  return m;
}

void sshForwardManager::loadLegacy() {
  try {
    auto text = readWholeFile(legacyPath);
    if (!text) return;
    qx::Json doc = qx::parse_json_first(*text);
    if (!doc.is_object() || !doc.contains("disabled") || !doc["disabled"].is_object()) return;
    std::lock_guard lk(mu_);
    for (auto it = doc["disabled"].begin(); it != doc["disabled"].end(); ++it) {
      std::string n = trimmed(it.key());
      if (!n.empty() && it.value().is_boolean() && it.value().get<bool>()) disabled_.insert(n);
    }
  } catch (const std::exception&) {
  }
}

// Copies the set under the lock and writes after releasing it, so disk work does not hold up other
// users of mu_. Write failures are ignored.
void sshForwardManager::saveLegacy() {
  std::set<std::string> names;
  {
    std::lock_guard lk(mu_);
    names = disabled_;
  }
  try {
    qx::Json set = qx::Json::object();
    for (const auto& n : names) set[n] = true;
    qx::Json doc = qx::Json::object();
    doc["disabled"] = std::move(set);
    makeDirs(parentDir(legacyPath), 0755);
    writeFileAtomic(legacyPath, qx::json_indent_nonl(doc, qx::HtmlEscape::escape), 0644, false);
  } catch (const std::exception&) {
  }
}

// Takes mu_ itself; code that already holds the lock writes lastError_ directly.
void sshForwardManager::setError(const std::string& name, std::string text) {
  std::lock_guard lk(mu_);
  lastError_[name] = trimmed(text);
}

std::string sshForwardManager::lastErrorOf(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = lastError_.find(std::string(name));
  return it == lastError_.end() ? "" : it->second;
}

std::vector<std::string> sshForwardManager::listenerNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : listeners_) out.push_back(n);
  return out;
}

int sshForwardManager::activeTasks() const { return tasks_->count(); }

// If listing fails, the listeners and caches stay as they were, so a passing failure does not
// close working forwards. listBudget limits the listing alone; the sync that follows runs under
// ctx.
qx::awaitable<void> sshForwardManager::refresh(qx::Context ctx) {
  if (!manageListeners || !listItems) co_return;
  sshForwardSources sources;
  try {
    qx::Context listCtx = ctx.with_timeout(listBudget);
    sources = co_await qx::with_ctx(listCtx, listItems(listCtx));
  } catch (const std::exception& e) {
    qx::logf("quenlix hux ssh forward sync failed: %s", qx::error_text(e).c_str());
    co_return;
  }
  co_await syncFromSources(ctx, sources.states, sources.rows);
}

qx::awaitable<void> sshForwardManager::syncFromSources(qx::Context ctx, const std::vector<instanceState>& states,
                                                       const std::vector<coreInstanceSummary>& rows) {
  co_await syncFromItems(ctx, mergeSSHForwardItems(states, rows));
}

// The rows by name and by claimed port (first in name order wins), each claim's validation
// error, and the claims that passed it.
struct sshForwardManager::rowIndex {
  std::map<std::string, coreInstanceSummary> byName;
  std::map<std::int64_t, std::string> byPort;
  std::map<std::string, std::string> errors;
  std::vector<const coreInstanceSummary*> valid;
};

// Sorting first makes port ownership independent of input order: emplace keeps the first claim, so
// if "a" and "b" both claim 2200, "a" owns it. The valid list points into rows, so the caller must
// keep that vector alive and unchanged while using the index.
sshForwardManager::rowIndex sshForwardManager::indexRows(std::vector<coreInstanceSummary>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  rowIndex ix;
  for (const auto& r : rows) {
    std::string name = trimmed(r.Name);
    if (name.empty()) continue;
    ix.byName[name] = r;
    if (claimsForwardPort(r)) ix.byPort.emplace(r.SSHForwardPort, name);
  }
  // Validation needs a second pass, because a row's target may be a port claimed by a row later in
  // the order.
  for (const auto& r : rows) {
    std::string name = trimmed(r.Name);
    if (name.empty() || !claimsForwardPort(r)) continue;
    std::string err = sshForwardTargetValidationError(r, ix.byPort);
    if (err.empty())
      ix.valid.push_back(&r);
    else
      ix.errors[name] = std::move(err);
  }
  return ix;
}

// Caller holds mu_.
void sshForwardManager::keepIndexLocked(rowIndex& ix) {
  lastByName_ = std::move(ix.byName);
  lastByPort_ = std::move(ix.byPort);
  for (const auto& [name, _] : lastByName_) lastError_.erase(name);
  for (auto& [name, err] : ix.errors) lastError_[name] = std::move(err);
}

// Refreshes the caches alone: no listener starts or stops, and the runtime file is not written.
void sshForwardManager::syncCachesFromSources(const std::vector<instanceState>& states,
                                              const std::vector<coreInstanceSummary>& rows) {
  auto items = mergeSSHForwardItems(states, rows);
  rowIndex ix = indexRows(items);
  std::lock_guard lk(mu_);
  keepIndexLocked(ix);
}

qx::awaitable<void> sshForwardManager::syncFromItems(qx::Context ctx, std::vector<coreInstanceSummary> rows) {
  rowIndex ix = indexRows(rows);
  std::map<std::string, std::int64_t> desired;
  std::set<std::int64_t> desiredPorts;
  for (const coreInstanceSummary* r : ix.valid) {
    std::string name = trimmed(r->Name);
    if (r->Status != "running") continue;
    if (desired.count(name)) continue;
    // Two valid rows may claim the same port; the first in name order gets the listener.
    if (desiredPorts.count(r->SSHForwardPort)) continue;
    desired[name] = r->SSHForwardPort;
    desiredPorts.insert(r->SSHForwardPort);
  }
  std::map<std::string, std::shared_ptr<listenerRec>> running;
  {
    std::lock_guard lk(mu_);
    keepIndexLocked(ix);
    if (!manageListeners) co_return;
    // A copy, because stopListener takes mu_ and erases from listeners_ while the loop below runs.
    running = listeners_;
  }
  auto toStart = desired;
  // A listener whose port changed is stopped and stays in toStart. All stops finish before the
  // first start, so instances can trade ports: if "a" moves from 2201 to 2202 and "b" the other
  // way, both old listeners are closed before either new one is opened.
  for (const auto& [name, rec] : running) {
    auto it = desired.find(name);
    if (it != desired.end() && it->second == rec->port) {
      toStart.erase(name);
    } else {
      co_await stopListener(name);
    }
  }
  for (const auto& [name, port] : toStart) co_await startListener(name, port);
  if (openTarget && !desired.empty()) {
    for (const auto& [name, _] : desired) {
      // A finished ctx skips the remaining probes, but the state is still persisted below.
      if (ctx.done()) break;
      co_await probeForwardTarget(ctx, name);
    }
  }
  std::function<void()> persist = [this] { persistRuntimeState(); };
  co_await qx::run_blocking(std::move(persist));
}

qx::awaitable<void> sshForwardManager::startListener(std::string name, std::int64_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  qx::ListenerPtr ln;
  // A failed listen is recorded and logged, not thrown, so one occupied port does not keep the
  // other listeners from starting.
  try {
    std::string addr = ":" + std::to_string(port);
    ln = listen ? listen(ex, addr) : qx::listen(ex, addr);
  } catch (const std::exception& e) {
    std::string text = trimmed(qx::error_text(e));
    setError(name, text);
    qx::logf("quenlix hux ssh forward listen failed: name=%s port=%lld err=%s", name.c_str(),
             static_cast<long long>(port), text.c_str());
    co_return;
  }
  auto rec = std::make_shared<listenerRec>();
  rec->name = name;
  rec->port = port;
  rec->ln = ln;
  {
    std::lock_guard lk(mu_);
    // The lock was not held while listening, so a shutdown or another start may have come first;
    // hence the check here. enter comes last in the condition so that a place is taken just when
    // the listener gets registered. A place taken on the refused path would never be given back,
    // and shutdown would wait for it forever.
    if (stopped_ || listeners_.count(name) || !tasks_->enter()) {
      ln->close();
      co_return;
    }
    listeners_[name] = rec;
    lastError_.erase(name);
  }
  qx::spawn(ex, acceptLoop(rec), "ssh forward accept");
}

qx::awaitable<void> sshForwardManager::acceptLoop(std::shared_ptr<listenerRec> rec) {
  taskTicket ticket{tasks_};
  // Keeps the manager alive while the loop uses its members. It is released before the ticket,
  // which holds its own pointer to the group and can still call leave if the manager is gone.
  auto self = shared_from_this();
  while (true) {
    qx::StreamPtr conn;
    try {
      conn = co_await rec->ln->accept();
    } catch (const std::exception&) {
      break;
    }
    // The place is taken before the task is spawned, so shutdown also waits for a connection whose
    // task has not begun to run.
    if (!tasks_->enter()) {
      conn->close();
      break;
    }
    // The connection's task runs on the accepted socket's own strand.
    qx::spawn_on(conn->get_executor(), handleSSHForwardConn(rec->name, conn), "ssh forward connection");
  }
  rec->ln->close();
  rec->done.set();
}

// Ends the accept task but leaves relayed connections running, since they have their own tasks.
// The entry is removed under the lock, so a second call for the name returns at once. Waiting for
// done means the accept loop has finished before a caller opens the next listener.
qx::awaitable<void> sshForwardManager::stopListener(std::string name) {
  std::shared_ptr<listenerRec> rec;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(name);
    if (it == listeners_.end()) co_return;
    rec = it->second;
    listeners_.erase(it);
  }
  rec->ln->close();
  co_await rec->done.wait();
}

qx::awaitable<void> sshForwardManager::handleSSHForwardConn(std::string name, qx::StreamPtr inbound) {
  // The ticket was taken by the accept task; it is returned when this task ends.
  taskTicket ticket{tasks_};
  coreInstanceSummary row;
  std::string invalid;
  {
    // The row is read anew for each connection, so a changed target applies without restarting the
    // listener. Validation is repeated because syncCachesFromSources can change the claimed ports
    // while listeners keep running.
    std::lock_guard lk(mu_);
    auto it = lastByName_.find(name);
    if (it != lastByName_.end()) row = it->second;
    invalid = sshForwardTargetValidationError(row, lastByPort_);
  }
  if (!invalid.empty()) {
    setError(name, invalid);
    qx::logf("quenlix hux ssh forward rejected invalid target: name=%s err=%s", name.c_str(), invalid.c_str());
    inbound->close();
    co_return;
  }
  std::string selector = resolveSSHForwardTargetSelector(row, deployID);
  int port = static_cast<int>(forwardTargetPort(row));
  qx::StreamPtr target;
  std::string failure;
  try {
    if (!openTarget) throw qx::Error("ssh forward target opener is not configured");
    // Opening hangs on life_, so shutdown can cut it short before openBudget has run out.
    qx::Context openCtx = life_.with_timeout(openBudget);
    target = co_await openTarget(qx::opening(openCtx), selector, port);
  } catch (const std::exception& e) {
    failure = trimmed(qx::error_text(e));
  }
  if (!target) {
    if (failure.empty()) failure = "SSH target is unavailable";
    setError(name, failure);
    qx::logf("quenlix hux ssh forward open target failed: name=%s target=%s err=%s", name.c_str(), selector.c_str(),
             failure.c_str());
    inbound->close();
    co_return;
  }
  // Ends with both directions, or with the manager (life_): both sockets closed either way. The
  // first direction to end cleanly only half-closes its destination, so a client's last bytes
  // reach the instance before its answer comes back (or the connection goes quiet).
  std::vector<harrowline::forward::Option> opts{
      harrowline::forward::WithBufferSize(static_cast<std::int64_t>(relayBufferSize)),
      harrowline::forward::WithHalfCloseIdleTimeout(relayDrainIdle)};
  co_await harrowline::forward::ForwardConn(life_, inbound, target, std::move(opts));
}

qx::awaitable<void> sshForwardManager::probeForwardTarget(qx::Context ctx, std::string name) {
  coreInstanceSummary row;
  {
    std::lock_guard lk(mu_);
    // Without a listener there is nothing to probe. Going on could also erase the recorded listen
    // error, since a good banner clears the name's error.
    if (!listeners_.count(name)) co_return;
    auto it = lastByName_.find(name);
    if (it != lastByName_.end()) row = it->second;
  }
  if (!openTarget) co_return;
  std::string selector = resolveSSHForwardTargetSelector(row, deployID);
  int port = static_cast<int>(forwardTargetPort(row));
  qx::StreamPtr conn;
  std::string failure;
  try {
    qx::Context openCtx = ctx.with_timeout(probeOpenBudget);
    conn = co_await openTarget(qx::opening(openCtx), selector, port);
  } catch (const std::exception& e) {
    failure = trimmed(qx::error_text(e));
  }
  if (!conn) {
    setError(name, "SSH target is not reachable: " + failure);
    co_return;
  }
  std::string bannerErr;
  try {
    co_await probeBanner(ctx, conn, bannerDeadline);
  } catch (const std::exception& e) {
    bannerErr = trimmed(qx::error_text(e));
  }
  conn->close();
  std::lock_guard lk(mu_);
  if (bannerErr.empty()) lastError_.erase(name);
  else lastError_[name] = bannerErr;
}

// Builds the file's content anew from the cached rows that claim a port, so instances that are
// gone or no longer claim one drop out of it.
void sshForwardManager::persistRuntimeState() {
  if (!runtime || !manageListeners) return;
  sshForwardRuntimeEntries entries;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, row] : lastByName_) {
      if (!claimsForwardPort(row)) continue;
      auto it = lastError_.find(name);
      std::string err = it == lastError_.end() ? "" : trimmed(it->second);
      sshForwardRuntimeEntry e;
      // Ready takes a running instance, a registered listener and no recorded error. A running
      // instance whose probe failed is written as not ready with the probe's text; a stopped one
      // without an error is not ready with no text.
      e.ready = row.Status == "running" && listeners_.count(name) && err.empty();
      if (!e.ready) e.error = err;
      entries[name] = e;
    }
  }
  try {
    runtime->save(entries);
  } catch (const std::exception& e) {
    qx::logf("quenlix hux ssh forward persist runtime state failed: %s", qx::error_text(e).c_str());
  }
}

// Answers from the runtime file and not from listeners_, so a manager that runs no listeners can
// answer too. Each call that passes the first check reads the file again.
bool sshForwardManager::forwardReady(std::string_view name, std::string_view, bool enabled, std::int64_t port,
                                     std::int64_t) const {
  if (!enabled || port <= 0 || !runtime) return false;
  auto e = runtime->lookup(name);
  return e && e->ready;
}

std::string sshForwardManager::forwardError(std::string_view name, std::string_view, bool enabled, std::int64_t port,
                                            std::int64_t) const {
  if (!enabled || port <= 0 || !runtime) return "";
  auto e = runtime->lookup(name);
  return e ? trimmed(e->error) : "";
}

// Lets a caller read the file once and then ask about many instances through forwardReadyIn and
// forwardErrorIn. With nullopt, for no store or a failed load, those answer false and an empty
// text.
std::optional<sshForwardRuntimeEntries> sshForwardManager::loadRuntimeEntries() const {
  if (!runtime) return std::nullopt;
  try {
    return runtime->load();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool sshForwardManager::forwardReadyIn(const std::optional<sshForwardRuntimeEntries>& entries, std::string_view name,
                                       bool enabled, std::int64_t port) {
  if (!enabled || port <= 0 || !entries) return false;
  auto it = entries->find(trimmed(name));
  return it != entries->end() && it->second.ready;
}

std::string sshForwardManager::forwardErrorIn(const std::optional<sshForwardRuntimeEntries>& entries,
                                              std::string_view name, bool enabled, std::int64_t port) {
  if (!enabled || port <= 0 || !entries) return "";
  auto it = entries->find(trimmed(name));
  return it == entries->end() ? "" : trimmed(it->second.error);
}

// Claims of stopped instances and of rows that failed validation count as well, because the port
// index is filled before either is checked.
std::string sshForwardManager::findReservedPortOwner(std::int64_t port) const {
  if (port < 1) return "";
  std::lock_guard lk(mu_);
  auto it = lastByPort_.find(port);
  return it == lastByPort_.end() ? "" : it->second;
}

// Forgets the name in the caches and both files but leaves a running listener open; removeForward
// stops it too. saveLegacy takes mu_ itself, so it is called after the locked block.
void sshForwardManager::removeForwardPassive(std::string_view rawName) {
  std::string name = trimmed(rawName);
  if (name.empty()) return;
  {
    std::lock_guard lk(mu_);
    disabled_.erase(name);
    lastByName_.erase(name);
    lastError_.erase(name);
    for (auto it = lastByPort_.begin(); it != lastByPort_.end();) {
      it = it->second == name ? lastByPort_.erase(it) : std::next(it);
    }
  }
  saveLegacy();
  if (runtime) {
    try {
      runtime->remove(name);
    } catch (const std::exception&) {
    }
  }
}

qx::awaitable<void> sshForwardManager::removeForward(std::string rawName) {
  std::string name = trimmed(rawName);
  if (name.empty()) co_return;
  {
    std::lock_guard lk(mu_);
    disabled_.erase(name);
    lastByName_.erase(name);
    lastError_.erase(name);
    for (auto it = lastByPort_.begin(); it != lastByPort_.end();) {
      it = it->second == name ? lastByPort_.erase(it) : std::next(it);
    }
  }
  std::function<void()> legacy = [this] { saveLegacy(); };
  co_await qx::run_blocking(std::move(legacy));
  co_await stopListener(name);
  std::function<void()> forget = [this, name] {
    if (!runtime) return;
    try {
      runtime->remove(name);
    } catch (const std::exception&) {
    }
  };
  co_await qx::run_blocking(std::move(forget));
}

qx::awaitable<void> sshForwardManager::shutdown() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that collects the names: a startListener still opening its port then
    // closes it again, instead of registering a listener this loop would miss.
    stopped_ = true;
    for (const auto& [n, _] : listeners_) names.push_back(n);
  }
  for (const auto& n : names) co_await stopListener(n);
  if (runtime) {
    std::function<void()> clear = [this] {
      try {
        // Saving an empty set keeps readers of the file from reporting forwards as ready after the
        // listeners have closed.
        runtime->save({});
      } catch (const std::exception& e) {
        qx::logf("quenlix hux ssh forward persist runtime state failed: %s", qx::error_text(e).c_str());
      }
    };
    co_await qx::run_blocking(std::move(clear));
  }
  // Relayed connections and target openings end with life_; wait until their tasks are gone.
  life_.cancel();
  // From here enter refuses new tasks, and idle is set once the last counted one leaves. A counted
  // task must not await shutdown, or it would wait for itself.
  tasks_->close();
  co_await tasks_->idle.wait();
}

}  // namespace qx::admin
