/*
 * Keeps the SSH readiness of instances in a JSON file and finds it out by running a shell probe
 * inside an instance. The store's public methods that touch the file hold one process-wide mutex
 * and leave the work to loadLocked and saveLocked, which both pass entries through the same
 * normalisation. A probe queues for its turn, runs the script, and has its marker lines turned
 * into an entry. It returns that entry without storing it; recording it takes a separate call to
 * update.
 */
#include "ssh/managed_ssh_runtime.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "core/core_streams.h"

namespace qx::admin {

namespace {

// One lock for every store of the process: they may name the same file.
std::mutex& runtimeFileMutex() {
  // Not recursive: a public method locks it once and then calls only the Locked helpers. Calling
  // load() from update() would lock it twice on one thread, which std::mutex does not allow.
  static std::mutex mu;
  return mu;
}

// An out-of-range port becomes 0, meaning none known, and not the nearest bound: 70000 and -1 both
// give 0.
std::int64_t clampPort(std::int64_t p) { return (p >= 1 && p <= 65535) ? p : 0; }

// Used on both reading and writing. Names that trim to the same key collapse and the later one in
// map order wins: " web" sorts before "web", so the entry of "web" stays.
std::map<std::string, sshServiceRuntimeEntry> normalized(const std::map<std::string, sshServiceRuntimeEntry>& in) {
  std::map<std::string, sshServiceRuntimeEntry> out;
  for (const auto& [name, e] : in) {
    std::string n(qx::trim_space(name));
    if (n.empty()) continue;
    sshServiceRuntimeEntry c;
    c.ready = e.ready;
    c.detectedPort = clampPort(e.detectedPort);
    c.error = std::string(qx::trim_space(e.error));
    out[n] = std::move(c);
  }
  return out;
}

// Drops a carriage return only when a line feed follows directly; a lone one stays in the text.
std::string normalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// An async lock handed from one probe to the next in arrival order.
class probeQueue {
 public:
  // The mutex guards only the bookkeeping and is let go before the co_await, so it is not held
  // across a suspension.
  qx::awaitable<void> acquire() {
    std::shared_ptr<qx::Event> wait;
    {
      std::lock_guard lk(mu_);
      if (!busy_) {
        busy_ = true;
        co_return;
      }
      // Queued while mu_ is still held, so a concurrent release() either finds this waiter or has
      // already cleared busy_; no wake-up falls between the two.
      wait = std::make_shared<qx::Event>();
      waiters_.push_back(wait);
    }
    co_await wait->wait();  // set by release(): the lock is ours then
  }
  // Call once for each finished acquire. With waiters present busy_ stays true, so a newcomer
  // cannot slip in ahead: if A holds and B and C wait, A's release passes the lock to B and leaves
  // C queued.
  void release() {
    std::shared_ptr<qx::Event> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        busy_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    // Set after mu_ is released, so the woken probe does not run into a lock still held here.
    next->set();
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  std::deque<std::shared_ptr<qx::Event>> waiters_;
};

probeQueue& probes() {
  static probeQueue q;
  return q;
}

}  // namespace

std::string encodeSSHServiceRuntimeState(const std::map<std::string, sshServiceRuntimeEntry>& entries) {
  qx::SortedJson instances = qx::SortedJson::object();
  for (const auto& [name, e] : normalized(entries)) {
    qx::SortedJson j = qx::SortedJson::object();
    j["ready"] = e.ready;
    // A zero port and an empty error are left out; loadLocked gives the same defaults for absent
    // keys, so the round trip loses nothing.
    if (e.detectedPort != 0) j["detected_port"] = e.detectedPort;
    if (!e.error.empty()) j["error"] = e.error;
    instances[name] = std::move(j);
  }
  qx::SortedJson doc = qx::SortedJson::object();
  doc["instances"] = std::move(instances);
  // The replace handler turns invalid UTF-8 into the replacement character. Error texts may hold
  // raw command output, and the default handler would throw on such bytes and fail the save.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller holds runtimeFileMutex. Broken JSON or a wrong shape throws, which also keeps update
// and remove from overwriting a file they could not read.
std::map<std::string, sshServiceRuntimeEntry> sshServiceRuntimeStore::loadLocked() {
  std::map<std::string, sshServiceRuntimeEntry> out;
  std::string path(qx::trim_space(path_));
  if (path.empty()) return out;
  auto data = readWholeFile(path);
  if (!data) return out;
  qx::SortedJson doc;
  try {
    doc = qx::SortedJson::parse(*data);
  } catch (const std::exception& e) {
    throw qx::Error("parse " + path + ": " + e.what());
  }
  if (!doc.is_object()) throw qx::Error("parse " + path + ": not a JSON object");
  auto it = doc.find("instances");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) throw qx::Error("parse " + path + ": \"instances\" is not an object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_object()) throw qx::Error("parse " + path + ": entry " + e.key() + " is not an object");
    sshServiceRuntimeEntry entry;
    // A field of the wrong type is skipped and keeps its default; only an entry that is no object
    // fails the load. A port stored as "22" or 22.0 thus reads as 0.
    if (auto r = e->find("ready"); r != e->end() && r->is_boolean()) entry.ready = r->get<bool>();
    if (auto p = e->find("detected_port"); p != e->end() && p->is_number_integer())
      entry.detectedPort = p->get<std::int64_t>();
    if (auto m = e->find("error"); m != e->end() && m->is_string()) entry.error = m->get<std::string>();
    out[e.key()] = entry;
  }
  return normalized(out);
}

// The caller holds runtimeFileMutex. A blank path turns saving into a no-op, matching the empty
// map that loadLocked gives for it.
void sshServiceRuntimeStore::saveLocked(const std::map<std::string, sshServiceRuntimeEntry>& entries) {
  std::string path(qx::trim_space(path_));
  if (path.empty()) return;
  std::filesystem::path p(path);
  if (p.has_parent_path()) makeDirs(p.parent_path().string(), 0755);
  writeFileAtomic(path, encodeSSHServiceRuntimeState(entries), 0644, false);
}

std::map<std::string, sshServiceRuntimeEntry> sshServiceRuntimeStore::load() {
  std::lock_guard lk(runtimeFileMutex());
  return loadLocked();
}

void sshServiceRuntimeStore::save(const std::map<std::string, sshServiceRuntimeEntry>& entries) {
  std::lock_guard lk(runtimeFileMutex());
  saveLocked(entries);
}

// Replaces the whole entry and merges nothing: an update with port 0 drops a port stored earlier.
// The load and the save share one lock hold, so two updates in the process cannot overwrite each
// other.
void sshServiceRuntimeStore::update(std::string_view name, sshServiceRuntimeEntry entry) {
  std::string n(qx::trim_space(name));
  if (n.empty()) return;
  std::lock_guard lk(runtimeFileMutex());
  auto entries = loadLocked();
  entry.detectedPort = clampPort(entry.detectedPort);
  entry.error = std::string(qx::trim_space(entry.error));
  entries[n] = entry;
  saveLocked(entries);
}

// Saves even when the name was absent, so the file exists afterwards unless the path is blank.
void sshServiceRuntimeStore::remove(std::string_view name) {
  std::string n(qx::trim_space(name));
  if (n.empty()) return;
  std::lock_guard lk(runtimeFileMutex());
  auto entries = loadLocked();
  entries.erase(n);
  saveLocked(entries);
}

std::shared_ptr<sshServiceRuntimeStore> newSSHServiceRuntimeStore() {
  std::string path = qx::env("QUENLIX_HUX_SSH_SERVICE_RUNTIME_PATH");
  if (path.empty()) path = "/qorapp/run/quenlix/ssh-service-runtime.json";
  return std::make_shared<sshServiceRuntimeStore>(path);
}

// The first marker line decides, even when its value is bad: "2222" after the marker gives 2222,
// while "abc" or "70000" gives 0 and later lines are not tried.
std::int64_t parseManagedSSHDetectedPort(std::string_view output) {
  constexpr std::string_view marker = "__QUENLIX_SSH_DETECTED_PORT__:";
  for (const auto& line : qx::split(normalizeLineEnds(output), "\n")) {
    std::string_view t = qx::trim_space(line);
    if (!t.starts_with(marker)) continue;
    auto v = qx::parse_int(qx::trim_space(t.substr(marker.size())));
    return v ? clampPort(*v) : 0;
  }
  return 0;
}

// The script prints the port line first, then one status line. An active unit counts as ready
// without a connection; otherwise ssh-keyscan on the expected port decides. No unit and no answer
// is "missing", a unit without an answer is "error" followed by its journal or status. These paths
// exit 0, so the outcome has to be read from the output.
std::string managedSSHProbeScript(std::int64_t expectedPort) {
  std::string port = std::to_string(expectedPort);
  return R"PROBE(resolve_ssh_service() {
  for name in sshd ssh; do
    load="$(systemctl show --property=LoadState --value "$name.service" 2>/dev/null || true)"
    if [ -n "$load" ] && [ "$load" != "not-found" ]; then
      printf '%s\n' "$name.service"
      return 0
    fi
  done
  return 1
}
detect_ssh_port() {
  port=""
  if command -v sshd >/dev/null 2>&1; then
    port="$(sshd -T 2>/dev/null | awk '$1 == "port" { print $2; exit }')"
  fi
  if [ -z "$port" ]; then
    for f in /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf; do
      [ -f "$f" ] || continue
      v="$(awk '/^[[:space:]]*#/ { next } tolower($1) == "port" { p = $2 } END { print p }' "$f")"
      if [ -n "$v" ]; then port="$v"; break; fi
    done
  fi
  case "$port" in
    ''|*[!0-9]*) return 1 ;;
  esac
  printf '__QUENLIX_SSH_DETECTED_PORT__:%s\n' "$port"
}
keyscan_ready() {
  command -v ssh-keyscan >/dev/null 2>&1 && timeout 3 ssh-keyscan -T 2 -p )PROBE" +
         port + R"PROBE( 127.0.0.1 >/dev/null 2>&1
}
detect_ssh_port || true
if ! unit="$(resolve_ssh_service)"; then
  if keyscan_ready; then
    printf '__QUENLIX_SSH_STATUS__:ready\n'
  else
    printf '__QUENLIX_SSH_STATUS__:missing\n'
  fi
  exit 0
fi
if [ "$(systemctl show --property=ActiveState --value "$unit" 2>/dev/null)" = "active" ]; then
  printf '__QUENLIX_SSH_STATUS__:ready\n'
  exit 0
fi
if keyscan_ready; then
  printf '__QUENLIX_SSH_STATUS__:ready\n'
  exit 0
fi
printf '__QUENLIX_SSH_STATUS__:error\n'
# A journal without lines of the unit ("-- No entries --": it never ran) says nothing about it:
# the unit's status does (not installed, disabled, inactive).
if journal="$(journalctl -u "$unit" -n 8 --no-pager -l 2>/dev/null)" && [ -n "$journal" ] \
    && [ "$journal" != "-- No entries --" ]; then
  printf '%s\n' "$journal"
else
  systemctl status "$unit" --no-pager -l 2>&1
fi
exit 0
)PROBE";
}

// For example, a port line with 22, then the error status and "bind failed", gives port 22, ready
// false and the error "bind failed".
sshServiceRuntimeEntry managedSSHEntryFromProbeOutput(std::string_view output) {
  std::string text(qx::trim_space(normalizeLineEnds(output)));
  sshServiceRuntimeEntry e;
  e.detectedPort = parseManagedSSHDetectedPort(text);
  constexpr std::string_view ready = "__QUENLIX_SSH_STATUS__:ready";
  constexpr std::string_view missing = "__QUENLIX_SSH_STATUS__:missing";
  constexpr std::string_view error = "__QUENLIX_SSH_STATUS__:error";
  if (text.find(ready) != std::string::npos) {
    e.ready = true;
  } else if (text.find(missing) != std::string::npos) {
    e.error = "SSH service is unavailable.";
  } else if (auto at = text.find(error); at != std::string::npos) {
    // Only the text behind the marker is kept, so the port line printed before it stays out of the
    // message.
    e.error = std::string(qx::trim_space(std::string_view(text).substr(at + error.size())));
    if (e.error.empty()) e.error = "SSHD is not ready.";
  } else {
    // No status marker means the script did not get as far as reporting, so whatever it printed
    // serves as the error.
    e.error = text.empty() ? std::string("SSHD is not ready.") : text;
  }
  return e;
}

qx::awaitable<sshServiceRuntimeEntry> probeManagedSSHRuntime(qx::Context ctx, std::string name,
                                                             std::int64_t expectedPort) {
  if (expectedPort <= 0) expectedPort = 22;
  // Stands outside the try so that release() below pairs with a finished acquire. The wait ignores
  // ctx: a deadline set by the caller keeps running down in the queue.
  co_await probes().acquire();
  sshServiceRuntimeEntry entry;
  try {
    // The 8 s begin once it is this probe's turn.
    qx::Context c = ctx.with_timeout_if_none(std::chrono::seconds(8));
    std::vector<std::string> argv{"/bin/sh", "-lc", managedSSHProbeScript(expectedPort)};
    std::string output = co_await runManagedInstanceCommand(qx::whole(c), name, std::move(argv));
    entry = managedSSHEntryFromProbeOutput(output);
  } catch (const std::exception& e) {
    entry = sshServiceRuntimeEntry{};
    entry.error = qx::error_text(e);
  }
  // Reached after success and after a caught failure alike; without it the queued probes would
  // wait forever.
  probes().release();
  co_return entry;
}

}  // namespace qx::admin
