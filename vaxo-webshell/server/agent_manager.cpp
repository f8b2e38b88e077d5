// The persistent agent manager and the agent requests (see agent_manager.hpp).
#include "agent_manager.hpp"
#include "qx/digest.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_frame.hpp"
#include "agent_records.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"
#include "server.hpp"

namespace vaxo::server {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps one background agent per scope (selector plus account) running inside an instance and
// sends requests to it through the instance tool. A request first passes through
// ensurePersistentAgent, which pings, installs this program's own binary, starts it as a daemon
// and pings until it answers, stopping at the first step that finds a working agent. The results
// are remembered in one process-wide cache under one mutex, and a gate per scope keeps two callers
// from installing or starting at once. A failed request drops the running mark and is tried once
// more after a new ensure. Startup failures and notices are stored per scope for later reading.
std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

using qx::format;

// One ensure of a scope at a time: a waiting ensure holds no thread.
struct ScopeGate {
  // Guards busy and waiters. It is released before any suspension, since a coroutine may resume on
  // another thread.
  std::mutex mu;
  // Stays true while ownership passes from one holder to the next, so a newcomer can't slip in
  // between.
  bool busy = false;
  std::list<std::shared_ptr<qx::Event>> waiters;

  // Wakes at most one waiter, the one that has waited longest. The gate becomes free only when
  // nobody waits.
  void release() {
    std::lock_guard lk(mu);
    if (waiters.empty()) {
      busy = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    next->set();  // ownership passes to the first waiter
  }
};

// Releases the gate when it goes out of scope, also when an exception leaves
// ensurePersistentAgent. Copying is deleted because two copies would release the same gate twice.
struct GateHold {
  std::shared_ptr<ScopeGate> gate;
  GateHold() = default;
  explicit GateHold(std::shared_ptr<ScopeGate> g) : gate(std::move(g)) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (gate) gate->release();
  }
};

// Returns once the caller owns the gate, and throws if ctx ends first. After a throw the caller
// owns nothing and must not release.
boost::asio::awaitable<void> acquireGate(std::shared_ptr<ScopeGate> gate, qx::Context ctx) {
  std::shared_ptr<qx::Event> ev;
  {
    std::lock_guard lk(gate->mu);
    if (!gate->busy) {
      gate->busy = true;
      co_return;
    }
    ev = std::make_shared<qx::Event>();
    // Queued under the same lock that found the gate busy, so a release in between can't miss this
    // waiter.
    gate->waiters.push_back(ev);
  }
  std::exception_ptr failed;
  try {
    co_await qx::with_ctx(ctx, ev->wait());
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // If the event is still queued, nobody handed the gate over. If it is gone, release() had
  // already chosen this waiter, and without passing the gate on it would stay busy for good.
  bool owned = true;
  {
    std::lock_guard lk(gate->mu);
    for (auto it = gate->waiters.begin(); it != gate->waiters.end(); ++it) {
      if (*it == ev) {
        gate->waiters.erase(it);
        owned = false;
        break;
      }
    }
  }
  if (owned) gate->release();  // handed over while the wait was cancelled
  std::rethrow_exception(failed);
}

// The process-wide agent cache: one lock over its maps.
struct PersistentAgentCache {
  std::mutex mu;
  // Scope key to the manifest last known to be in the instance. An entry saves the check script,
  // not the ping.
  std::map<std::string, std::string> installed;
  // Scopes whose last known ping succeeded. A failed request removes the scope, so an entry is a
  // hint and not proof that the agent still lives.
  std::set<std::string> running;
  // Keyed by selector alone, unlike the other maps, because the login user is looked up per
  // instance and not per account.
  std::map<std::string, std::string> username;
  std::map<std::string, std::string> startupErrors;
  std::map<std::string, std::string> notices;
  std::map<std::string, std::shared_ptr<ScopeGate>> gates;
};

PersistentAgentCache& persistentAgentCache() {
  // Allocated once and never destroyed, so work still finishing at process exit finds valid maps.
  static auto* cache = new PersistentAgentCache();
  return *cache;
}

std::shared_ptr<ScopeGate> gateFor(const agentScope& scope) {
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  // Found or created under the cache lock, so callers racing on a new scope share one gate.
  auto& g = c.gates[agentCacheKey(scope)];
  if (!g) g = std::make_shared<ScopeGate>();
  return g;
}

// Makes the next install step look inside the instance again instead of trusting the cache. The
// running mark is left as it is.
void forgetInstalled(const agentScope& scope) {
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.installed.erase(agentCacheKey(scope));
}

// The failed-instance-command form: the error, ": " and the trimmed output.
qx::Error commandError(const ToolOutcome& o) {
  std::string text = o.error;
  std::string_view shown = qx::trim_space(o.result.combined);
  if (!shown.empty()) text += ": " + std::string(shown);
  return qx::Error(text);
}

// A ping or request failure that says the agent program itself could not be
// run in the instance: the copy there is gone (or broken), so the install
// cache of the scope no longer holds.
bool agentProgramMissing(std::string_view text) {
  std::string t = qx::to_lower_ascii(text);
  // By shell convention 126 means a program was found but could not be run, and 127 that it was
  // not found.
  if (t.rfind("exit status 126", 0) == 0 || t.rfind("exit status 127", 0) == 0) return true;
  // Phrases such as "no such file" count only next to the agent's path, since a missing socket can
  // produce them too. The text is lower-cased, so the path constant must hold no capitals.
  return t.find(agentExecutablePath) != std::string::npos &&
         (t.find("no such file") != std::string::npos || t.find("not found") != std::string::npos ||
          t.find("permission denied") != std::string::npos || t.find("exec format error") != std::string::npos);
}

// Collects what each step of one ensure did, so that a failure can report the whole sequence and
// not just its last error.
class StartupTrace {
 public:
  explicit StartupTrace(const agentScope& scope)
      : scope_(scope), socketPath_(scopedAgentSocketPath(scope)), logPath_(scopedAgentLogPath(scope)) {}

  void add(std::string line) { entries_.push_back(std::move(line)); }
  void addCommandResult(const std::string& stage, const ToolOutcome& o) {
    std::string out = trimmed(o.result.combined);
    if (out.empty()) out = "<empty>";
    if (o.error.empty()) add(stage + " succeeded: output=" + out);
    else add(stage + " failed: err=" + o.error + " output=" + out);
  }
  std::string String() const {
    std::string s = "selector=" + scope_.Selector + " account=" + scope_.AccountID + " socket=" + socketPath_ +
                    " log=" + logPath_;
    for (const auto& e : entries_) s += "\n" + e;
    return s;
  }
  // Logs the trace, stores it as the scope's latest startup error and returns the error. It
  // doesn't throw, so the caller has to.
  qx::Error errorf(const std::string& message) const {
    std::string t = trimmed(String());
    qx::logf("persistent webshell agent startup failed: %s\n%s", message.c_str(), t.c_str());
    std::string text = message + "\nagent startup trace:\n" + t;
    rememberPersistentAgentStartupError(scope_, text);
    return qx::Error(text);
  }

 private:
  agentScope scope_;
  std::string socketPath_, logPath_;
  std::vector<std::string> entries_;
};

std::string errText(std::exception_ptr e) { return qx::error_text(e); }

ToolRun scriptRun(const agentScope& scope, const std::string& script, Clock::duration limit) {
  ToolRun run;
  run.args = {"exec", scope.Selector, "/bin/sh", "-lc", script};
  run.limit = limit;
  return run;
}

// Folds exceptions into the error field, so callers have one field to test whether the command
// failed or could not be run at all. The lambda may hold references because this coroutine waits
// for it.
boost::asio::awaitable<ToolOutcome> runOutcome(qx::Context ctx, ToolRun run) {
  run.program = agentManagerSettings().toolProgram;
  ToolOutcome o;
  try {
    o = co_await qx::blocking([&ctx, &run] { return runInstanceToolOutcome(ctx, run); });
  } catch (const std::exception& e) {
    o.error = qx::error_text(e);
  }
  co_return o;
}

std::string readExecutable() {
  std::string path = agentManagerSettings().executablePath;
  // By default the running program itself is read, so the agent in the instance is the same build
  // as this server. On Linux this link still opens the running file after it was replaced on disk.
  if (path.empty()) path = "/proc/self/exe";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qx::Error("open " + path + ": " + qx::errno_text(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw qx::Error("read " + path + ": read failed");
  return ss.str();
}

// Goes from cheap to costly: the cache, then a check script in the instance, then the full upload.
// Returns the manifest and throws if the install fails.
boost::asio::awaitable<std::string> ensureAgentBinaryInstalled(qx::Context ctx, const agentScope& scope,
                                                               StartupTrace& trace) {
  AgentArchive archive;
  try {
    archive = co_await qx::blocking([] { return cachedAgentRuntimeArchive(); });
  } catch (const std::exception& e) {
    throw qx::Error(qx::error_text(e));
  }
  trace.add(format("agent archive ready: manifest=%s payload_bytes=%zu", archive.manifest.c_str(),
                   archive.payload->size()));
  std::string key = agentCacheKey(scope);
  {
    auto& c = persistentAgentCache();
    std::lock_guard lk(c.mu);
    auto it = c.installed.find(key);
    // The manifest must match too, so an entry for a different binary does not count as a hit.
    if (it != c.installed.end() && it->second == archive.manifest) {
      trace.add("install cache hit");
      co_return archive.manifest;
    }
  }
  // Prints the marker only if the file is executable and the stored manifest equals the expected
  // one. A mismatch still exits with 0, so the marker and not the exit status carries the answer.
  std::string check = "set -eu\nmanifest_path=" + shellQuote(agentManifestPath) +
                      "\nexpected=" + shellQuote(archive.manifest) + "\nif [ -x " + shellQuote(agentExecutablePath) +
                      " ] && [ \"$(cat \"$manifest_path\" 2>/dev/null || true)\" = \"$expected\" ]; then\n"
                      "  printf '%s\\n' " + shellQuote(persistentAgentReadyMarker) + "\nfi";
  ToolOutcome checked = co_await runOutcome(ctx, scriptRun(scope, check, std::chrono::seconds(10)));
  trace.addCommandResult("install check", checked);
  auto store = [&] {
    auto& c = persistentAgentCache();
    std::lock_guard lk(c.mu);
    c.installed[key] = archive.manifest;
  };
  if (checked.error.empty() && outputHasReadyMarker(checked.result.combined)) {
    store();
    trace.add("installed binary already matches manifest");
    co_return archive.manifest;
  }
  std::string dir = std::filesystem::path(agentExecutablePath).parent_path().string();
  // The archive arrives on standard input and is unpacked at the root, because its member names
  // are relative to it. With set -e the marker is printed last, after each earlier command has
  // succeeded.
  std::string install = "set -eu\nmkdir -p " + shellQuote(dir) + "\ntar -xpf - -C /\nchmod 755 " +
                        shellQuote(agentExecutablePath) + "\nprintf '%s\\n' " +
                        shellQuote(persistentAgentReadyMarker);
  ToolRun run;
  run.args = {"exec", "-i", scope.Selector, "/bin/sh", "-lc", install};
  // Goes together with the "-i" argument above, which keeps standard input open for tar.
  run.stdin_data = *archive.payload;
  run.limit = std::chrono::seconds(30);
  ToolOutcome installed = co_await runOutcome(ctx, std::move(run));
  trace.addCommandResult("install", installed);
  if (!installed.error.empty()) throw commandError(installed);
  if (!outputHasReadyMarker(installed.result.combined)) {
    throw qx::Error("persistent webshell agent install did not complete");
  }
  store();
  co_return archive.manifest;
}

// Launches the daemon and returns without waiting for it to answer. The ready loop in
// ensurePersistentAgent does that waiting.
boost::asio::awaitable<void> startPersistentAgent(qx::Context ctx, const agentScope& scope,
                                                  const std::string& username, StartupTrace& trace) {
  std::string socket = scopedAgentSocketPath(scope), log = scopedAgentLogPath(scope);
  trace.add("start command prepared: socket=" + socket + " log=" + log);
  // "$socket" and "$log" are expanded by the script that sets them, while the other values are
  // quoted here. The redirections and the final "&" detach the daemon from the tool's streams, so
  // the exec call can end while it runs on.
  std::string args = "agent daemon --socket \"$socket\" --selector " + shellQuote(scope.Selector) + " --account " +
                     shellQuote(scope.AccountID) + " --username " + shellQuote(username) +
                     " </dev/null >>\"$log\" 2>&1 &";
  // The old socket file is removed first, because binding a Unix socket fails when the path
  // already exists. setsid is preferred and nohup is the fallback; both keep the daemon alive
  // after the launching shell ends.
  std::string script = "set -eu\nagent=" + shellQuote(agentExecutablePath) + "\nsocket=" + shellQuote(socket) +
                       "\nlog=" + shellQuote(log) + "\nlegacy_socket=" + shellQuote(legacyAgentSocketPath) +
                       "\nrm -f \"$socket\"\nif [ \"$legacy_socket\" != \"$socket\" ]; then rm -f \"$legacy_socket\" "
                       "|| true; fi\nif command -v setsid >/dev/null 2>&1; then\n  setsid \"$agent\" " +
                       args + "\nelse\n  nohup \"$agent\" " + args + "\nfi\nprintf '%s\\n' " +
                       shellQuote(persistentAgentReadyMarker);
  ToolOutcome started = co_await runOutcome(ctx, scriptRun(scope, script, std::chrono::seconds(10)));
  trace.addCommandResult("start", started);
  if (!started.error.empty()) throw commandError(started);
  // The marker shows that the script reached its end, not that the daemon came up.
  if (!outputHasReadyMarker(started.result.combined)) {
    throw qx::Error("persistent webshell agent start did not complete: selector=" + scope.Selector +
                    " account=" + scope.AccountID + " socket=" + socket + " log=" + log +
                    " output=" + qx::quote(trimmed(started.result.combined)));
  }
}

// Best effort: a failing command gives an empty string, so reading the log can't hide the startup
// error being reported. A line count below 1 becomes 80.
boost::asio::awaitable<std::string> readPersistentAgentLogTail(qx::Context ctx, const agentScope& scope, int lines) {
  if (lines < 1) lines = 80;
  std::string script =
      "tail -n " + std::to_string(lines) + " " + shellQuote(scopedAgentLogPath(scope)) + " 2>/dev/null || true";
  ToolOutcome o = co_await runOutcome(ctx, scriptRun(scope, script, std::chrono::seconds(5)));
  if (!o.error.empty()) co_return std::string();
  co_return trimmed(o.result.combined);
}

boost::asio::awaitable<qx::Error> persistentAgentStartupTimeoutError(qx::Context ctx, const agentScope& scope,
                                                                      StartupTrace& trace) {
  // Read before errorf, so that the log tail becomes part of the text that is logged and stored.
  std::string tail = co_await readPersistentAgentLogTail(ctx, scope, 80);
  if (qx::is_blank(tail)) trace.add("agent log tail: <empty>");
  else trace.add("agent log tail:\n" + tail);
  co_return trace.errorf("persistent webshell agent did not become ready: selector=" + scope.Selector +
                         " account=" + scope.AccountID + " socket=" + scopedAgentSocketPath(scope) +
                         " log=" + scopedAgentLogPath(scope));
}

// A ping's failure, or none.
boost::asio::awaitable<std::optional<qx::Error>> pingFailure(qx::Context ctx, const agentScope& scope) {
  std::optional<qx::Error> err;
  try {
    co_await pingPersistentAgentError(ctx, scope);
  } catch (const qx::Error& e) {
    // Caught ahead of the general case so that a qx::Error is kept as it is and not rebuilt from
    // its text.
    err = e;
  } catch (const std::exception& e) {
    err = qx::Error(qx::error_text(e));
  }
  co_return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scopes

AgentManagerSettings& agentManagerSettings() {
  static auto* s = new AgentManagerSettings();
  return *s;
}

agentScope normalizeAgentScope(std::string_view selector, std::string_view accountID) {
  return agentScope{trimmed(selector), trimmed(accountID)};
}

// The shared key of the cache maps and the socket and log names. The zero byte separates the
// parts, so ("ab", "c") and ("a", "bc") differ; a blank account leaves the selector alone.
std::string agentCacheKey(const agentScope& scope) {
  std::string sel = trimmed(scope.Selector), acc = trimmed(scope.AccountID);
  if (acc.empty()) return sel;
  return sel + std::string(1, '\0') + acc;
}

std::string agentScopeHash(const agentScope& scope) { return qx::sha256_hex(agentCacheKey(scope)); }

// The hash hides odd characters and fixes the length: 25 characters of prefix, 64 hex digits and 5
// for ".sock" make 94, under the 108 bytes Linux allows for a socket path.
std::string scopedAgentSocketPath(const agentScope& scope) {
  if (qx::is_blank(scope.Selector)) return legacyAgentSocketPath;
  return "/tmp/vaxo-webshell-agent-" + agentScopeHash(scope) + ".sock";
}

std::string scopedAgentLogPath(const agentScope& scope) {
  if (qx::is_blank(scope.Selector)) return legacyAgentLogPath;
  return "/tmp/vaxo-webshell-agent-" + agentScopeHash(scope) + ".log";
}

// Unlike runOutcome it lets exceptions from the tool reach the caller.
boost::asio::awaitable<ToolResult> runAgentTool(qx::Context ctx, ToolRun run) {
  run.program = agentManagerSettings().toolProgram;
  co_return co_await qx::blocking([&ctx, &run] { return runInstanceTool(ctx, run); });
}

// Looks for a line that equals the marker after trimming, so text printed by a login profile
// before or after it does no harm.
bool outputHasReadyMarker(std::string_view output) {
  for (const auto& line : qx::split(output, "\n")) {
    if (qx::trim_space(line) == persistentAgentReadyMarker) return true;
  }
  return false;
}

// Finds the reply even when other text surrounds it: of "welcome" followed by a line {"ok":true},
// the second line is returned. With no JSON at all the whole text comes back, and the caller's
// decoder reports it.
std::string agentReplyLine(std::string_view output) {
  std::string whole = trimmed(output);
  if (qx::json_valid(whole)) return whole;
  auto lines = qx::split(output, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = trimmed(*it);
    // The brace test matters because a line such as 123 is valid JSON as well but can't be a
    // reply.
    if (!line.empty() && line[0] == '{' && qx::json_valid(line)) return line;
  }
  return whole;
}

// ---------------------------------------------------------------------------
// Cache

void markPersistentAgentRunning(const agentScope& scope) {
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.running.insert(agentCacheKey(normalizeAgentScope(scope.Selector, scope.AccountID)));
}

void markPersistentAgentNotRunning(const agentScope& scope) {
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.running.erase(agentCacheKey(normalizeAgentScope(scope.Selector, scope.AccountID)));
}

bool persistentAgentRunningCached(const agentScope& scope) {
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  return c.running.count(agentCacheKey(normalizeAgentScope(scope.Selector, scope.AccountID))) > 0;
}

// The lock is dropped during the lookup, so two callers may both ask the tool and then store their
// answers in turn. A failed lookup throws and stores nothing.
boost::asio::awaitable<std::string> cachedInstanceUsername(qx::Context ctx, std::string selector) {
  auto& c = persistentAgentCache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.username.find(selector); it != c.username.end()) co_return it->second;
  }
  std::string name = co_await qx::blocking([&ctx, &selector] { return resolveInstanceLoginUser(ctx, selector); });
  std::lock_guard lk(c.mu);
  c.username[selector] = name;
  co_return name;
}

// ---------------------------------------------------------------------------
// Archive

std::string buildAgentTar(const std::vector<std::pair<std::string, std::pair<std::string, unsigned>>>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  if (!a) throw qx::Error("agent archive: out of memory");
  // The message is built before this runs, which matters because archive_error_string points into
  // the object freed here.
  auto fail = [&](const std::string& why) {
    archive_write_free(a);
    return qx::Error(why);
  };
  archive_write_set_format_ustar(a);
  // Turns off the padding of the last block, so the payload is no larger than needed.
  archive_write_set_bytes_in_last_block(a, 1);
  auto writer = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK) {
    throw fail(std::string("agent archive: ") + archive_error_string(a));
  }
  for (const auto& [name, body] : members) {
    std::string clean = qx::clean_path(trimmed(name));
    // The test uses the cleaned path, so "a/../../b", which cleans to "../b", is refused as well.
    // The entry itself keeps the name as given.
    if (qx::is_blank(name) || clean.rfind("..", 0) == 0) throw fail("invalid agent archive path " + qx::quote(name));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, body.second);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.first.size()));
    // A fixed owner, group and time make the archive depend only on names, modes and contents.
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_mtime(e, 0, 0);
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) throw fail(std::string("agent archive: ") + archive_error_string(a));
    if (!body.first.empty() &&
        archive_write_data(a, body.first.data(), body.first.size()) != static_cast<la_ssize_t>(body.first.size())) {
      throw fail(std::string("agent archive: ") + archive_error_string(a));
    }
  }
  // Closing writes the end of the archive into out, so out is complete only after this.
  if (archive_write_close(a) != ARCHIVE_OK) throw fail(std::string("agent archive: ") + archive_error_string(a));
  archive_write_free(a);
  return out;
}

// Built once per process under its own mutex; later calls share the same payload. If building
// throws, payload stays unset and the next call tries again.
AgentArchive cachedAgentRuntimeArchive() {
  static std::mutex mu;
  static AgentArchive built;
  std::lock_guard lk(mu);
  if (built.payload) return built;
  std::string exe = readExecutable();
  // The hash must be taken here, because the next statement moves exe away. The protocol version
  // is part of the manifest, so changing it alone also forces a new install.
  std::string manifest = std::string(persistentAgentProtocolVersion) + "\t" + qx::sha256_hex(exe);
  // The binary comes before the manifest in the archive. An unpacking that breaks off in between
  // leaves no matching manifest, so the next check installs again.
  std::string payload = buildAgentTar({{"usr/local/bin/vaxo-webshell-agent", {std::move(exe), 0755}},
                                       {"usr/local/bin/.vaxo-webshell-agent.manifest", {manifest, 0644}}});
  built.payload = std::make_shared<const std::string>(std::move(payload));
  built.manifest = manifest;
  return built;
}

// ---------------------------------------------------------------------------
// Ensure

boost::asio::awaitable<void> pingPersistentAgentError(qx::Context ctx, agentScope scope) {
  agent::AgentRequest req;
  req.type = "ping";
  req.selector = scope.Selector;
  req.accountID = scope.AccountID;
  qx::Context limited = ctx.with_timeout(std::chrono::seconds(5));
  co_await runPersistentAgentRequest(limited, scope, req);
}

// Returns the login user once an agent is believed to be running. Failures recorded through the
// trace are stored for latestPersistentAgentStartupError; a bad selector, a missing account or a
// cancelled wait is not.
boost::asio::awaitable<std::string> ensurePersistentAgent(qx::Context ctx, agentScope scope) {
  scope = normalizeAgentScope(scope.Selector, scope.AccountID);
  validateInstanceSelector(scope.Selector);
  if (scope.AccountID.empty()) throw qx::Error("account id is required");

  // A scope cached as running costs nothing; otherwise one ensure at a time.
  GateHold hold;
  // A cached scope skips the gate and leaves hold empty. The cache is asked again further down,
  // because another caller may have started the agent while this one waited.
  if (!persistentAgentRunningCached(scope)) {
    auto gate = gateFor(scope);
    co_await acquireGate(gate, ctx);
    // Set only after the gate was acquired, so a cancelled wait does not release a gate it never
    // owned.
    hold.gate = gate;
  }

  StartupTrace trace(scope);
  trace.add("ensure started");
  std::string username;
  std::optional<std::string> resolveErr;
  try {
    // Needed on the cached path too, since the caller puts the name into its request.
    username = co_await cachedInstanceUsername(ctx, scope.Selector);
  } catch (const std::exception& e) {
    resolveErr = qx::error_text(e);
  }
  if (resolveErr) {
    trace.add("resolve username failed: " + *resolveErr);
    throw trace.errorf("persistent webshell agent username resolve failed");
  }
  trace.add("resolved username=" + username);

  bool ready = false;
  if (persistentAgentRunningCached(scope)) {
    trace.add("agent running cache hit");
    ready = true;
  }
  if (!ready) {
    // The daemon is detached and can outlive this server, so one started earlier may answer here
    // and save the install.
    auto err = co_await pingFailure(ctx, scope);
    if (!err) {
      trace.add("pre-install ping succeeded");
      markPersistentAgentRunning(scope);
      ready = true;
    } else {
      trace.add(std::string("pre-install ping failed: ") + err->what());
      rememberIncompatiblePersistentAgentNotice(scope, &*err);
      if (agentProgramMissing(err->what())) forgetInstalled(scope);
    }
  }
  if (!ready) {
    std::optional<std::string> installErr;
    try {
      co_await ensureAgentBinaryInstalled(ctx, scope, trace);
    } catch (const std::exception& e) {
      installErr = qx::error_text(e);
    }
    if (installErr) throw trace.errorf("persistent webshell agent install failed: " + *installErr);

    // Asked again because the install may take up to 30 seconds and starting removes the socket.
    // An agent that answers by now must not lose it.
    auto err = co_await pingFailure(ctx, scope);
    if (!err) {
      trace.add("pre-start ping succeeded");
      markPersistentAgentRunning(scope);
      ready = true;
    } else {
      trace.add(std::string("pre-start ping failed: ") + err->what());
      rememberIncompatiblePersistentAgentNotice(scope, &*err);
      std::optional<std::string> startErr;
      try {
        co_await startPersistentAgent(ctx, scope, username, trace);
      } catch (const std::exception& e) {
        startErr = qx::error_text(e);
      }
      if (startErr) {
        // A failed start may mean a damaged binary, so the next ensure checks the copy instead of
        // trusting the cache.
        forgetInstalled(scope);
        throw trace.errorf("persistent webshell agent start failed: " + *startErr);
      }
    }
  }
  if (!ready) {
    auto deadline = Clock::now() + agentManagerSettings().readyWait;
    for (int attempt = 1;; ++attempt) {
      // Tested before each ping, so a wait of zero fails without trying. A ping begun just before
      // the deadline may run on for its own limit of 5 seconds.
      if (Clock::now() >= deadline) {
        // The copy in the instance may be what failed: check it again next time.
        forgetInstalled(scope);
        qx::Error timeout = co_await persistentAgentStartupTimeoutError(ctx, scope, trace);
        throw timeout;
      }
      auto err = co_await pingFailure(ctx, scope);
      if (!err) {
        trace.add(format("ready ping attempt %d succeeded", attempt));
        markPersistentAgentRunning(scope);
        break;
      }
      trace.add(format("ready ping attempt %d failed: %s", attempt, err->what()));
      // A cancelled caller gets the context's error at once, without a timeout trace or a stored
      // startup error.
      if (ctx.done()) throw ctx.err();
      co_await qx::sleep_for(std::chrono::milliseconds(120), ctx);
    }
  }
  // Reached on the cached path as well, so an old error does not outlive a later success.
  clearPersistentAgentStartupError(scope);
  co_return username;
}

// ---------------------------------------------------------------------------
// Requests

boost::asio::awaitable<agent::AgentResponse> runPersistentAgentRequest(qx::Context ctx, agentScope scope,
                                                                       const agent::AgentRequest& request) {
  scope = normalizeAgentScope(scope.Selector, scope.AccountID);
  std::string line = agent::encodeCompactJSON(agent::toJSON(request));
  // Room for Base64 plus the zero byte that EVP_EncodeBlock appends. Ten bytes need 4 * ((10 + 2)
  // / 3) + 1 = 17; the call returns 16, and the resize below drops the zero byte.
  std::string encoded(4 * ((line.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
  encoded.resize(static_cast<std::size_t>(n));
  ToolRun run;
  run.args = {"exec", scope.Selector, agentExecutablePath, "agent", "request",
              "--socket", scopedAgentSocketPath(scope), "--request", encoded};
  run.limit = std::chrono::seconds(10);
  ToolOutcome o = co_await runOutcome(ctx, std::move(run));
  if (!o.error.empty()) throw commandError(o);
  agent::AgentResponse resp;
  if (std::string err = agent::decodeAgentResponse(agentReplyLine(o.result.combined), resp); !err.empty()) {
    throw qx::Error(err);
  }
  if (resp.ok) {
    // A reply without a version is accepted. The text of this error is matched by
    // rememberIncompatiblePersistentAgentNotice, so the two must change together.
    if (!resp.version.empty() && resp.version != persistentAgentProtocolVersion) {
      throw qx::Error("unsupported agent protocol " + qx::quote(resp.version));
    }
    co_return resp;
  }
  throw qx::Error(resp.error.empty() ? std::string("agent request failed") : resp.error);
}

// Fills the scope and username into the caller's request and sends it at most twice. The second
// attempt's error goes straight to the caller.
boost::asio::awaitable<agent::AgentResponse> requestPersistentAgent(qx::Context ctx, agentScope scope,
                                                                    agent::AgentRequest& request) {
  scope = normalizeAgentScope(scope.Selector, scope.AccountID);
  std::string username = co_await ensurePersistentAgent(ctx, scope);
  request.selector = scope.Selector;
  request.accountID = scope.AccountID;
  request.username = username;
  std::exception_ptr first;
  try {
    co_return co_await runPersistentAgentRequest(ctx, scope, request);
  } catch (...) {
    // The error is kept for use outside the handler, because C++ does not allow co_await inside a
    // catch block.
    first = std::current_exception();
  }
  // Without this the second ensure would take the cached path and not ping at all.
  markPersistentAgentNotRunning(scope);
  if (agentProgramMissing(errText(first))) forgetInstalled(scope);
  try {
    username = co_await ensurePersistentAgent(ctx, scope);
  } catch (...) {
    // The first error is reported, since it says why the request failed; the failed ensure has its
    // own record.
    std::rethrow_exception(first);
  }
  request.username = username;
  co_return co_await runPersistentAgentRequest(ctx, scope, request);
}

boost::asio::awaitable<std::unique_ptr<agent::WorkspaceState>> requestAgentWorkspaceState(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback) {
  agent::AgentRequest req;
  req.type = "state";
  req.cols = cols;
  req.rows = rows;
  req.terminalScrollback = terminalScrollback;
  agent::AgentResponse resp = co_await requestPersistentAgent(ctx, scope, req);
  // A reply can be ok and still carry no state, so callers never receive a null pointer.
  if (!resp.state) throw qx::Error("agent returned empty workspace state");
  co_return std::move(resp.state);
}

boost::asio::awaitable<std::unique_ptr<agent::WorkspaceState>> requestAgentWorkspaceAction(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback,
    std::unique_ptr<agent::WorkspaceActionRequest> action) {
  agent::AgentRequest req;
  req.type = "action";
  req.cols = cols;
  req.rows = rows;
  req.terminalScrollback = terminalScrollback;
  // The request takes ownership of the action and keeps it until the reply, so a second attempt
  // can send it again.
  req.action = std::move(action);
  agent::AgentResponse resp = co_await requestPersistentAgent(ctx, scope, req);
  if (!resp.state) throw qx::Error("agent returned empty workspace state");
  co_return std::move(resp.state);
}

// Works like the state request, but the answer comes in the activity field and the state field is
// not looked at.
boost::asio::awaitable<std::unique_ptr<agent::WorkspaceActivityState>> requestAgentWorkspaceActivity(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback) {
  agent::AgentRequest req;
  req.type = "activity";
  req.cols = cols;
  req.rows = rows;
  req.terminalScrollback = terminalScrollback;
  agent::AgentResponse resp = co_await requestPersistentAgent(ctx, scope, req);
  if (!resp.activity) throw qx::Error("agent returned empty activity state");
  co_return std::move(resp.activity);
}

// ---------------------------------------------------------------------------
// Startup errors and notices

void rememberPersistentAgentStartupError(const agentScope& s, std::string_view message) {
  agentScope scope = normalizeAgentScope(s.Selector, s.AccountID);
  std::string msg = trimmed(message);
  // Incomplete scopes and blank messages are dropped silently, so an earlier stored error is not
  // overwritten by an empty one.
  if (scope.Selector.empty() || scope.AccountID.empty() || msg.empty()) return;
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.startupErrors[agentCacheKey(scope)] = msg;
}

void clearPersistentAgentStartupError(const agentScope& s) {
  agentScope scope = normalizeAgentScope(s.Selector, s.AccountID);
  if (scope.Selector.empty() || scope.AccountID.empty()) return;
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.startupErrors.erase(agentCacheKey(scope));
}

// Reading leaves the entry in place; a later successful ensure removes it. An empty string means
// that no error is stored.
std::string latestPersistentAgentStartupError(const agentScope& s) {
  agentScope scope = normalizeAgentScope(s.Selector, s.AccountID);
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  auto it = c.startupErrors.find(agentCacheKey(scope));
  return it == c.startupErrors.end() ? std::string() : trimmed(it->second);
}

void rememberPersistentAgentNotice(const agentScope& s, std::string_view message) {
  agentScope scope = normalizeAgentScope(s.Selector, s.AccountID);
  std::string msg = trimmed(message);
  if (scope.Selector.empty() || scope.AccountID.empty() || msg.empty()) return;
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  c.notices[agentCacheKey(scope)] = msg;
}

// Hands out a notice once: reading and erasing happen under one lock, so two callers can't both
// get it.
std::string consumePersistentAgentNotice(const agentScope& s) {
  agentScope scope = normalizeAgentScope(s.Selector, s.AccountID);
  if (scope.Selector.empty() || scope.AccountID.empty()) return {};
  auto& c = persistentAgentCache();
  std::lock_guard lk(c.mu);
  auto it = c.notices.find(agentCacheKey(scope));
  if (it == c.notices.end()) return {};
  std::string out = trimmed(it->second);
  c.notices.erase(it);
  return out;
}

// Stores a notice only for a protocol mismatch, recognised by its message text. A null pointer or
// any other failure leaves the stored notice alone.
void rememberIncompatiblePersistentAgentNotice(const agentScope& scope, const qx::Error* error) {
  if (!error) return;
  if (std::string_view(error->what()).find("unsupported agent protocol") == std::string_view::npos) return;
  rememberPersistentAgentNotice(scope, incompatibleAgentNotice);
}

}  // namespace vaxo::server
