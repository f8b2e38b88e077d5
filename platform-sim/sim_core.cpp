/*
 * Keeps a table of simulated instances in memory and answers the core's JSON API from it, with
 * faults, capabilities and delays that a test can change at run time. Simulator::plan logs a
 * request and takes a matching fault; Simulator::handle runs the Store operation or the /sim/
 * control behind the path. Store has no timers: it records when a phase began, and advance catches
 * up with the clock when rows are listed or an operation looks one up. Simulator does the locking
 * with mu_, as Store and FaultTable have none. Successful instance changes go to the state file,
 * which load prefers to a seed.
 */
#include "sim_core.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// The replace handler matters because names, bodies and headers come from clients: without it a
// byte sequence that is not UTF-8 would make dump throw.
std::string dump(const Json& j, int indent = 2) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Without this return an all-blank text would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which bytes above 0x7F have where char is signed,
  // hence the cast to unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A value of another type counts as absent, so a caller gets the fallback and not an exception.
std::string string_or(const Json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Fractions are cut towards zero, so 12.9 gives 12; a value that is not a number gives the
// fallback.
std::int64_t int_or(const Json& obj, const char* key, std::int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(it->get<double>());
}

// Stable per-instance numbers for the usage figures.
std::uint64_t name_hash(std::string_view s) {
  // Mixes each byte in with an xor and a multiplication; the unsigned product wraps by definition.
  // The same name gives the same number in every run, which std::hash does not promise.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Counters the simulator makes up while an instance runs, unless its row sets them.
constexpr const char* kUsageKeys[] = {"cpu_usage_usec", "memory_bytes", "io_read_bytes",
                                      "io_write_bytes", "process_count"};

bool is_usage_key(std::string_view key) {
  return std::find(std::begin(kUsageKeys), std::end(kUsageKeys), key) != std::end(kUsageKeys);
}

// These words serve both ways: rows and the state file show them, and from_seed_row compares a
// row's status with them. Phase::other has none because its text is kept in other_status.
const char* phase_word(Phase p) {
  switch (p) {
    case Phase::stopped: return "stopped";
    case Phase::starting: return "starting";
    case Phase::running: return "running";
    case Phase::stopping: return "stopping";
    case Phase::other: return "";
  }
  return "";
}

// Keys every row carries. The image and distribution are not among them: a row shows those only when
// the create or the seed gave them, as a real core keeps what it was created with, and an empty text
// here would replace what the admin stored.
Json default_row() {
  return Json{
      {"name", ""},
      {"owner_deploy_id", ""},
      {"security_level", "system"},
      {"username", ""},
      {"network_mode", ""},
      {"network_ip", ""},
      {"network_parent", ""},
      {"network_gateway", ""},
      {"network_dns", ""},
      {"enable_ssh", false},
      {"ssh_port", 0},
      {"ssh_forward_enabled", false},
      {"ssh_forward_port", 0},
      {"ssh_forward_target_port", 0},
      {"ssh_forward_target_selector", ""},
      {"mount_dev", false},
      {"allow_disk_device", false},
      {"bind_mounts", Json::array()},
      {"rootfs_dest_dir", ""},
      {"created_at", ""},
  };
}

Json default_parents() {
  auto item = [](const char* name, const char* kind, Json blocked, Json status) {
    return Json{{"name", name},
                {"kind", kind},
                {"supported_modes", Json::array({"macvlan", "ipvlan"})},
                {"blocked_reasons", std::move(blocked)},
                {"status_reasons", std::move(status)}};
  };
  return Json::array({
      item("eth0", "ethernet", Json::object(), Json::array()),
      item("eth1", "ethernet", Json::object(), Json::array({"no_carrier"})),
      item("wlan0", "wireless", Json{{"macvlan", "wireless_macvlan_unsupported"}}, Json::array()),
  });
}

SimReply ok_reply(const char* message, Json extra = Json::object()) {
  Json body{{"ok", true}, {"message", message}};
  // Copied last, so a key of extra named "ok" or "message" would replace the one set above.
  for (auto& [k, v] : extra.items()) body[k] = v;
  return SimReply::json(200, body);
}

}  // namespace

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Milliseconds are dropped and the host's time zone applies. An offset of -12600 seconds gives the
// sign '-', 12600 / 3600 = 3 hours and 1800 / 60 = 30 minutes, thus "-03:30"; an offset of zero is
// written "Z".
std::string format_rfc3339_local(std::int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// Takes 1 to 63 characters out of a-z, 0-9 and '-', where '-' may not come first: "web-1" and "a-"
// pass, "-a", "Web" and "a.b" do not.
bool valid_instance_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

// Names the keys that describe an instance's present state. They are kept out of the stored
// configuration wherever a row or payload is taken in, since row() works them out anew and a
// stored copy would go stale; "_sim" is where save() puts the exact times.
bool is_runtime_key(std::string_view key) {
  static constexpr const char* keys[] = {"status",      "pid",           "init_status",
                                         "init_progress", "init_hint",   "stop_progress",
                                         "stop_hint",   "uptime_sec",    "_sim"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string Instance::name() const { return string_or(config, "name"); }
std::string Instance::owner() const { return string_or(config, "owner_deploy_id"); }

bool is_stream_route(std::string_view path) {
  if (path == "/api/rootfs/dockerfile/build-stream") return true;
  constexpr std::string_view prefix = "/api/instances/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  // For "/api/instances/web/exec-stream" the rest is "web/exec-stream" and the tail
  // "/exec-stream", which is accepted. An empty selector puts the slash at 0 and is refused, and
  // so is a further path part, as it stays in the tail.
  auto rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  auto tail = rest.substr(slash);
  return tail == "/exec-stream" || tail == "/tcp-stream";
}

std::string SimRequest::path() const {
  // Faults and routes are compared with this text, so a query never affects the match; percent
  // escapes are left as they are.
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

SimReply SimReply::json(int status, const Json& body) {
  SimReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump(body) + "\n";
  return r;
}

SimReply SimReply::text(int status, std::string text) {
  SimReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  // An empty text gives an empty body, not a lone newline.
  r.body = text.empty() ? std::string() : text + "\n";
  return r;
}

// ---------------------------------------------------------------------------
// Faults

bool Fault::matches(std::string_view m, std::string_view path) const {
  // A fault without a method applies to every method; otherwise upper and lower case are treated
  // alike.
  if (!method.empty() && upper(method) != upper(m)) return false;
  if (!route.empty() && route.back() == '*') {
    return path.substr(0, route.size() - 1) == std::string_view(route).substr(0, route.size() - 1);
  }
  return path == route;
}

Json Fault::to_json() const {
  Json j{{"route", route}, {"status", status}, {"text", text}, {"delay_ms", delay_ms}};
  if (!method.empty()) j["method"] = method;
  if (drop) j["drop"] = true;
  // Shows the uses still left, so the number falls as take() hands the fault out. A negative value
  // means no limit and is left out.
  if (remaining >= 0) j["count"] = remaining;
  if (fail_at > 0) j["fail_at"] = fail_at;
  if (no_marker) j["no_marker"] = true;
  if (hold_at > 0) j["hold_at"] = hold_at;
  return j;
}

// A field that is absent or null keeps its default, and a wrong type or range throws
// std::invalid_argument. Everything is checked before the fault is returned, so a bad request
// never reaches the table.
Fault Fault::from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("fault must be a JSON object");
  Fault f;
  auto text_field = [&](const char* key, std::string& out) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
    out = j[key].get<std::string>();
  };
  auto int_field = [&](const char* key, auto& out) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
    out = j[key].get<std::int64_t>();
  };
  text_field("route", f.route);
  text_field("method", f.method);
  text_field("text", f.text);
  // Read as 64 bits and narrowed only after the range check; narrowed at once, 4294967496 would
  // turn into 200 and pass.
  std::int64_t status = 0;
  int_field("status", status);
  int_field("delay_ms", f.delay_ms);
  int_field("count", f.remaining);
  int_field("fail_at", f.fail_at);
  int_field("hold_at", f.hold_at);
  if (f.hold_at < 0) throw std::invalid_argument("hold_at must not be negative");
  if (j.contains("no_marker") && !j["no_marker"].is_null()) {
    if (!j["no_marker"].is_boolean()) throw std::invalid_argument("no_marker must be a boolean");
    f.no_marker = j["no_marker"].get<bool>();
  }
  if (f.fail_at < 0) throw std::invalid_argument("fail_at must not be negative");
  if (j.contains("drop") && !j["drop"].is_null()) {
    if (!j["drop"].is_boolean()) throw std::invalid_argument("drop must be a boolean");
    f.drop = j["drop"].get<bool>();
  }
  if (f.drop && status != 0) throw std::invalid_argument("drop and status exclude each other");
  if (f.route.empty() || f.route[0] != '/') throw std::invalid_argument("route must be a path beginning with /");
  if (status != 0 && (status < 100 || status > 599)) throw std::invalid_argument("status must be 100..599 or 0");
  if (f.delay_ms < 0) throw std::invalid_argument("delay_ms must not be negative");
  // take() counts down only from values above 0, so a count of 0 would never run out and would act
  // like no limit.
  if (f.remaining == 0 || f.remaining < -1) throw std::invalid_argument("count must be positive");
  f.status = static_cast<int>(status);
  // Stored in upper case so that set() recognises the same fault however the method was written.
  f.method = upper(f.method);
  return f;
}

namespace {
// "METHOD /route" or "/route" before the "=".
void parse_route(std::string_view lhs, Fault& f) {
  std::string l = trim(lhs);
  // "post /api/start" gives the method POST and the route "/api/start"; without a blank the method
  // stays empty and the fault applies to all methods.
  auto sp = l.find(' ');
  if (sp != std::string::npos) {
    f.method = upper(l.substr(0, sp));
    l = trim(l.substr(sp + 1));
  }
  if (l.empty() || l[0] != '/') throw std::invalid_argument("fault route must begin with /: " + l);
  f.route = l;
}

std::int64_t parse_int(std::string_view s, const char* what) {
  std::string t = trim(s);
  // Accepts digits alone, so a sign is refused; that is why parse_delay needs no check for
  // negative numbers.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument(std::string("invalid ") + what + ": " + t);
  }
  return std::stoll(t);
}
}  // namespace

// "/api/start=503:busy: retry" gives status 503 and the text "busy: retry", because only the first
// colon separates.
Fault Fault::parse_refusal(std::string_view spec) {
  auto eq = spec.find('=');
  if (eq == std::string_view::npos) throw std::invalid_argument("fault must be ROUTE=STATUS[:TEXT]");
  Fault f;
  parse_route(spec.substr(0, eq), f);
  auto rhs = spec.substr(eq + 1);
  auto colon = rhs.find(':');
  // Without a colon the position is npos, and substr then takes the whole right-hand side as the
  // status.
  std::int64_t status = parse_int(rhs.substr(0, colon), "status");
  if (status < 100 || status > 599) throw std::invalid_argument("status must be 100..599");
  f.status = static_cast<int>(status);
  if (colon != std::string_view::npos) f.text = std::string(rhs.substr(colon + 1));
  return f;
}

Fault Fault::parse_delay(std::string_view spec) {
  auto eq = spec.find('=');
  if (eq == std::string_view::npos) throw std::invalid_argument("delay must be ROUTE=MS");
  Fault f;
  parse_route(spec.substr(0, eq), f);
  f.delay_ms = parse_int(spec.substr(eq + 1), "delay");
  return f;
}

// Keeps one fault per pair of route and method: setting the same pair again replaces the fault,
// count included, but leaves its place in the order.
void FaultTable::set(Fault f) {
  auto same = [&](const Fault& g) { return g.route == f.route && g.method == f.method; };
  auto it = std::find_if(faults_.begin(), faults_.end(), same);
  // A fault without any effect is taken as a wish to remove the one with the same route and
  // method, and is never stored itself.
  if (f.status == 0 && f.delay_ms == 0 && !f.drop && f.fail_at == 0 && !f.no_marker && f.hold_at == 0) {
    if (it != faults_.end()) faults_.erase(it);
    return;
  }
  if (it != faults_.end()) {
    *it = std::move(f);
  } else {
    faults_.push_back(std::move(f));
  }
}

void FaultTable::clear(std::optional<std::string> route) {
  if (!route) {
    faults_.clear();
    return;
  }
  std::erase_if(faults_, [&](const Fault& f) { return f.route == *route; });
}

// The first match in table order wins, so a wide pattern set early hides an exact route set after
// it. With a count of 2, two calls return the fault and the second one erases it.
std::optional<Fault> FaultTable::take(std::string_view method, std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->matches(method, path)) continue;
    // Copied before the countdown, because erase destroys the element that would otherwise be
    // returned.
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

Json FaultTable::to_json() const {
  Json out = Json::array();
  for (const auto& f : faults_) out.push_back(f.to_json());
  return out;
}

Json Capabilities::to_json() const {
  return Json{{"stream_protocols", stream_protocols},
              {"stream_protocol_version", stream_protocol_version},
              {"bind_mount_owner", bind_mount_owner}};
}

// ---------------------------------------------------------------------------
// Store

Store::Store(Timing timing, Clock clock, std::string owner_deploy_id)
    : timing_(timing), clock_(std::move(clock)), owner_(std::move(owner_deploy_id)), parents_(default_parents()) {}

// A selector is "name" or "name@owner". With an '@' the owner must match as well, so "web@" finds
// web only if its owner is empty. The index returned holds good until a row is erased or the table
// is reloaded.
int Store::find(std::string_view selector) const {
  std::string sel = trim(selector);
  std::string name = sel, owner;
  bool with_owner = false;
  if (auto at = sel.find('@'); at != std::string::npos) {
    name = sel.substr(0, at);
    owner = sel.substr(at + 1);
    with_owner = true;
  }
  for (std::size_t i = 0; i < instances_.size(); ++i) {
    const auto& in = instances_[i];
    if (in.name() != name) continue;
    if (with_owner && in.owner() != owner) continue;
    return static_cast<int>(i);
  }
  return -1;
}

// Moves a phase on by its configured delay and not to the time of the call, so results do not
// depend on how often someone asks. With a start delay of 2000, a start at 10000 that is first
// looked at at 15000 has been running since 12000, an uptime of 3 seconds.
void Store::advance(Instance& in, std::int64_t now) const {
  for (;;) {
    if (in.phase == Phase::starting && now - in.phase_since_ms >= timing_.start_delay_ms) {
      in.phase = Phase::running;
      in.phase_since_ms += timing_.start_delay_ms;
      in.running_since_ms = in.phase_since_ms;
      continue;
    }
    if (in.phase == Phase::stopping && now - in.phase_since_ms >= timing_.stop_delay_ms) {
      in.phase = Phase::stopped;
      in.phase_since_ms += timing_.stop_delay_ms;
      // Cleared so that the next start does not inherit the old uptime or process number.
      in.running_since_ms = 0;
      in.pid = 0;
      continue;
    }
    return;
  }
}

void Store::begin(Instance& in, Phase phase, std::int64_t now) {
  in.phase = phase;
  in.phase_since_ms = now;
  in.other_status.clear();
  if (phase == Phase::starting || phase == Phase::running) {
    // Each start draws a new number, while stopping leaves the pid alone until advance reaches
    // stopped.
    in.pid = next_pid_++;
    if (phase == Phase::running) in.running_since_ms = now;
  }
  // With a delay of 0 the phase ends at once, so callers must read in.phase again afterwards and
  // not assume the phase they passed.
  advance(in, now);
}

// Built in layers: defaults first, then the stored configuration, which may add keys of its own,
// then the state worked out for now. in should have been advanced to now before, since this method
// does not move the phase.
Json Store::row(const Instance& in, std::int64_t now) const {
  Json r = default_row();
  for (const auto& [k, v] : in.config.items()) {
    if (!is_runtime_key(k)) r[k] = v;
  }
  // A stopping instance still counts as live: its uptime and usage go on until the stop delay is
  // over.
  const bool live = in.phase == Phase::running || in.phase == Phase::stopping;
  // The lower bound of 0 covers a clock that was set back and a start time in the future.
  const std::int64_t elapsed = live ? std::max<std::int64_t>(0, now - in.running_since_ms) : 0;

  std::string status = in.phase == Phase::other ? in.other_status : phase_word(in.phase);
  std::string init_status, init_hint, stop_hint;
  std::int64_t init_progress = 0, stop_progress = 0;
  if (in.phase == Phase::starting) {
    init_status = "initializing";
    init_hint = "Starting runtime...";
  } else if (live) {
    if (elapsed < timing_.init_delay_ms) {
      init_status = "initializing";
      // With an init delay of 4000 and 1000 elapsed this gives 25. The branch requires elapsed,
      // which is at least 0, to be below the delay, so the divisor cannot be 0.
      init_progress = elapsed * 100 / timing_.init_delay_ms;
      init_hint = "Running first-boot set-up...";
    } else {
      init_status = "ready";
      init_progress = 100;
    }
  }
  if (in.phase == Phase::stopping) {
    std::int64_t spent = std::max<std::int64_t>(0, now - in.phase_since_ms);
    // 1500 of 3000 ms gives 50. The cap of 99 keeps a row that still says "stopping" from showing
    // a finished stop, and a delay of 0 must not be divided by.
    stop_progress = timing_.stop_delay_ms > 0 ? std::min<std::int64_t>(99, spent * 100 / timing_.stop_delay_ms) : 99;
    stop_hint = "Waiting for processes to exit...";
  }
  r["status"] = status;
  r["pid"] = in.phase == Phase::stopped ? 0 : in.pid;
  r["init_status"] = init_status;
  r["init_progress"] = init_progress;
  r["init_hint"] = init_hint;
  r["stop_progress"] = stop_progress;
  r["stop_hint"] = stop_hint;
  r["uptime_sec"] = elapsed / 1000;

  std::uint64_t h = name_hash(in.name());
  // In the order of kUsageKeys, which the loop below relies on. Shifting the hash gives each
  // figure its own bits, so instances differ in each independently. The CPU and I/O counters grow
  // in proportion to elapsed and so rise through a run; memory moves in steps of 256 KiB every 3
  // seconds.
  std::int64_t figures[] = {
      live ? elapsed * static_cast<std::int64_t>(15 + h % 120) : 0,  // 1.5 % .. 13.5 % of a CPU
      live ? static_cast<std::int64_t>(96 + (h >> 8) % 700) * kMiB + (now / 3000 % 7) * 256 * 1024 : 0,
      live ? elapsed * static_cast<std::int64_t>(1 + (h >> 16) % 64) * 16 : 0,
      live ? elapsed * static_cast<std::int64_t>(1 + (h >> 24) % 32) * 8 : 0,
      live ? static_cast<std::int64_t>(6 + (h >> 4) % 24) : 0,
  };
  for (std::size_t i = 0; i < std::size(kUsageKeys); ++i) {
    // A figure stored in the configuration stays fixed. create and update drop these keys, so it
    // can come only from a seed, a state file or /sim/instance.
    if (!in.config.contains(kUsageKeys[i])) r[kUsageKeys[i]] = figures[i];
  }
  return r;
}

Instance Store::from_seed_row(const Json& row, std::int64_t now) {
  if (!row.is_object()) throw std::invalid_argument("instance row must be a JSON object");
  std::string name = string_or(row, "name");
  if (name.empty()) throw std::invalid_argument("instance row without a \"name\" string");
  Instance in;
  for (const auto& [k, v] : row.items()) {
    if (!is_runtime_key(k)) in.config[k] = v;
  }
  if (!in.config.contains("owner_deploy_id")) in.config["owner_deploy_id"] = "";

  std::string status = trim(string_or(row, "status", "stopped"));
  // A status that is none of the four words stays Phase::other with its text kept, and the row
  // shows that text unchanged. A row without a status counts as stopped.
  Phase phase = Phase::other;
  for (Phase p : {Phase::stopped, Phase::starting, Phase::running, Phase::stopping}) {
    if (status == phase_word(p)) phase = p;
  }
  in.phase = phase;
  in.other_status = phase == Phase::other ? status : "";
  in.phase_since_ms = now;
  if (phase == Phase::running || phase == Phase::stopping) {
    // An uptime_sec of 90 puts the start 90000 ms before now; a negative one counts as 0.
    in.running_since_ms = now - std::max<std::int64_t>(0, int_or(row, "uptime_sec", 0)) * 1000;
  }
  if (phase != Phase::stopped) {
    std::int64_t pid = int_or(row, "pid", 0);
    in.pid = pid > 0 ? pid : next_pid_++;
  }
  // Exact values written by save() override the estimates above, so after a restart the phases go
  // on from where they really began and the time spent down counts too.
  if (auto s = row.find("_sim"); s != row.end() && s->is_object()) {
    in.phase_since_ms = int_or(*s, "phase_since_ms", in.phase_since_ms);
    in.running_since_ms = int_or(*s, "running_since_ms", in.running_since_ms);
    in.pid = int_or(*s, "pid", in.pid);
  }
  // Keeps later starts from being given a process number that a loaded row already uses.
  next_pid_ = std::max(next_pid_, in.pid + 1);
  // A seeded instance that has been up for a while was created before that.
  if (!in.config.contains("created_at")) {
    in.config["created_at"] = format_rfc3339_local(in.running_since_ms > 0 ? in.running_since_ms : now);
  }
  return in;
}

void Store::load(const Json& seed) {
  // Accepts either a bare array of rows or an object that holds them under "instances", as save()
  // writes it.
  const Json* rows = &seed;
  if (seed.is_object()) {
    auto it = seed.find("instances");
    if (it == seed.end()) throw std::invalid_argument("seed object without \"instances\"");
    rows = &*it;
    if (auto p = seed.find("network_parents"); p != seed.end()) {
      if (!p->is_array()) throw std::invalid_argument("\"network_parents\" must be an array");
      parents_ = *p;
    }
  }
  if (rows->is_null()) return;
  if (!rows->is_array()) throw std::invalid_argument("\"instances\" must be an array of rows");
  std::int64_t now = clock_();
  // Rows are gathered aside and put in place at the end, so a bad or duplicate row leaves the
  // present instances as they were.
  std::vector<Instance> loaded;
  for (const auto& r : *rows) {
    Instance in = from_seed_row(r, now);
    for (const auto& other : loaded) {
      if (other.name() == in.name()) throw std::invalid_argument("duplicate instance name: " + in.name());
    }
    advance(in, now);
    loaded.push_back(std::move(in));
  }
  instances_ = std::move(loaded);
}

// Writes the stored configuration and not row()'s result; otherwise the made-up usage figures
// would come back as configured values and stay frozen.
Json Store::save() const {
  Json rows = Json::array();
  for (const auto& in : instances_) {
    Json r = in.config;
    r["status"] = in.phase == Phase::other ? in.other_status : phase_word(in.phase);
    r["_sim"] = Json{{"phase_since_ms", in.phase_since_ms},
                     {"running_since_ms", in.running_since_ms},
                     {"pid", in.pid}};
    rows.push_back(std::move(r));
  }
  return Json{{"instances", std::move(rows)}, {"network_parents", parents_}};
}

Json Store::list_rows() {
  std::int64_t now = clock_();
  Json out = Json::array();
  for (auto& in : instances_) {
    advance(in, now);
    out.push_back(row(in, now));
  }
  return out;
}

void Store::advance_all() {
  std::int64_t now = clock_();
  for (auto& in : instances_) advance(in, now);
}

Json Store::network_parents() const { return Json{{"items", parents_}}; }

// Gives the row's index or a finished error reply. The row is advanced first so that the operation
// judges its present phase: an instance whose stop delay has just run out can be deleted or
// started at once.
std::variant<int, SimReply> Store::lookup(const Json& payload) {
  auto it = payload.find("name");
  if (it == payload.end() || !it->is_string() || trim(it->get<std::string>()).empty()) {
    return SimReply::text(400, "name is required");
  }
  int idx = find(it->get<std::string>());
  if (idx < 0) return SimReply::text(404, "instance not found");
  advance(instances_[idx], clock_());
  return idx;
}

SimReply Store::create(const Json& payload) {
  std::string name = trim(string_or(payload, "name"));
  if (!valid_instance_name(name)) return SimReply::text(400, "invalid instance name");
  if (find(name) >= 0) return SimReply::text(409, "instance already exists");
  std::int64_t now = clock_();
  Instance in;
  for (const auto& [k, v] : payload.items()) {
    // Usage figures are dropped along with the runtime keys, so that a created instance gets
    // simulated ones.
    if (!is_runtime_key(k) && !is_usage_key(k)) in.config[k] = v;
  }
  in.config["name"] = name;
  // An owner in the payload wins, even an empty one; the simulator's own is used when the key is
  // absent or not a string.
  in.config["owner_deploy_id"] = string_or(payload, "owner_deploy_id", owner_);
  in.config["created_at"] = format_rfc3339_local(now);
  begin(in, Phase::starting, now);
  instances_.push_back(std::move(in));
  // The core answers a create once the instance has been created and started.
  SimReply r = ok_reply("created", Json{{"name", name}});
  // Tells the caller how long to hold the reply back; the row is in the table already and is
  // listed as starting meanwhile. With a start delay of 0 begin() has reached running and nothing
  // is to be waited for. back() is used because in has been moved from.
  r.delay_ms = instances_.back().phase == Phase::starting ? timing_.start_delay_ms : 0;
  return r;
}

SimReply Store::start(const Json& payload) {
  auto found = lookup(payload);
  if (auto* r = std::get_if<SimReply>(&found)) return *r;
  Instance& in = instances_[std::get<int>(found)];
  switch (in.phase) {
    case Phase::running:
    case Phase::starting:
      return SimReply::text(409, "instance already running");
    case Phase::stopping:
      return SimReply::text(409, "instance is stopping");
    // Covers stopped and other, so an instance with an unusual status can be started; begin() then
    // clears that status.
    default:
      break;
  }
  begin(in, Phase::starting, clock_());
  return ok_reply("started", Json{{"status", phase_word(in.phase)}});
}

SimReply Store::stop(const Json& payload) {
  auto found = lookup(payload);
  if (auto* r = std::get_if<SimReply>(&found)) return *r;
  Instance& in = instances_[std::get<int>(found)];
  switch (in.phase) {
    case Phase::stopped:
    case Phase::other:
      return SimReply::text(409, "instance is not running");
    case Phase::stopping:
      return SimReply::text(409, "instance is already stopping");
    default:
      break;
  }
  std::int64_t now = clock_();
  // A starting instance has no running time yet, but row() counts uptime for a stopping one, so it
  // needs a start to count from.
  if (in.phase == Phase::starting) in.running_since_ms = now;
  begin(in, Phase::stopping, now);
  // With a stop delay of 0 the instance is already stopped here, and the reply says so with a
  // progress of 100 and no hint.
  Json extra{{"status", phase_word(in.phase)}, {"stop_progress", in.phase == Phase::stopped ? 100 : 0},
             {"stop_hint", in.phase == Phase::stopped ? "" : "Waiting for processes to exit..."}};
  return ok_reply("stopping", extra);
}

SimReply Store::update(const Json& payload) {
  auto found = lookup(payload);
  if (auto* r = std::get_if<SimReply>(&found)) return *r;
  Instance& in = instances_[std::get<int>(found)];
  for (const auto& [k, v] : payload.items()) {
    // The name picks the row and cannot be changed here. Other keys replace the stored value
    // whole, so a null is stored as null and does not delete the key.
    if (k == "name" || is_runtime_key(k) || is_usage_key(k)) continue;
    in.config[k] = v;
  }
  return ok_reply("updated");
}

SimReply Store::remove(const Json& payload) {
  auto found = lookup(payload);
  if (auto* r = std::get_if<SimReply>(&found)) return *r;
  int idx = std::get<int>(found);
  switch (instances_[idx].phase) {
    case Phase::running:
    case Phase::starting:
      return SimReply::text(409, "instance is running");
    case Phase::stopping:
      return SimReply::text(409, "instance is stopping");
    default:
      break;
  }
  // Later rows move down by one, so no index found before this may be used after it.
  instances_.erase(instances_.begin() + idx);
  return ok_reply("deleted");
}

Json Store::put(const Json& row) {
  std::int64_t now = clock_();
  // The row is parsed in full first, so an invalid one throws before the table is touched.
  Instance in = from_seed_row(row, now);
  advance(in, now);
  int idx = find(in.name());
  if (idx >= 0) {
    // Keys the row leaves out stay as they were.
    Json merged = instances_[idx].config;
    for (const auto& [k, v] : in.config.items()) {
      // from_seed_row adds an owner and a creation time when the row has none; checking against
      // the row itself keeps those defaults from overwriting the stored values.
      if (row.contains(k)) merged[k] = v;
    }
    in.config = std::move(merged);
    // Without a status the parsed row defaults to stopped, which would halt a running instance on
    // a mere change of configuration, so the old state is carried over.
    if (!row.contains("status")) {
      Instance& old = instances_[idx];
      in.phase = old.phase;
      in.other_status = old.other_status;
      in.phase_since_ms = old.phase_since_ms;
      in.running_since_ms = old.running_since_ms;
      in.pid = old.pid;
    }
    instances_[idx] = std::move(in);
    // Needs this-> because the parameter row hides the method of that name.
    return this->row(instances_[idx], now);
  }
  instances_.push_back(std::move(in));
  return this->row(instances_.back(), now);
}

// ---------------------------------------------------------------------------
// Simulator

Simulator::Simulator(Options opts, Clock clock)
    : opts_(std::move(opts)), clock_(clock), store_(opts_.timing, clock, opts_.owner_deploy_id) {}

namespace {
Json read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // A blank file gives null, which Simulator::load takes as having nothing to load.
  if (trim(text).empty()) return Json();
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}
}  // namespace

void Simulator::load(const std::optional<std::string>& seed_path) {
  std::lock_guard lock(mu_);
  namespace fs = std::filesystem;
  std::optional<std::string> from;
  // A state file with content wins over the seed, so a restart keeps earlier changes; an empty one
  // counts as absent.
  if (!opts_.state_path.empty() && fs::exists(opts_.state_path) && fs::file_size(opts_.state_path) > 0) {
    from = opts_.state_path;
  } else if (seed_path) {
    from = *seed_path;
  }
  if (from) {
    Json j = read_json_file(*from);
    try {
      if (!j.is_null()) store_.load(j);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(*from + ": " + e.what());
    }
  }
  // Saved at once, so that the seed's rows are in the state file even if no request ever changes
  // them.
  persist();
}

void Simulator::set_fault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.set(std::move(f));
}

// The caller must hold mu_, since this reads store_. Faults, capabilities and timing are not
// saved.
void Simulator::persist() {
  if (opts_.state_path.empty()) return;
  namespace fs = std::filesystem;
  fs::path path(opts_.state_path);
  fs::path tmp = path;
  tmp += ".tmp";
  try {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    {
      // The inner block closes the file before the rename. Writing beside the target and renaming
      // over it means a reader finds the old state or the new one, not a half-written file.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << dump(store_.save()) << "\n";
      if (!out.flush()) throw std::runtime_error("write failed");
    }
    fs::rename(tmp, path);
  } catch (const std::exception& e) {
    // A failed write is reported but not thrown, so the request that caused it still succeeds and
    // the change lives on in memory.
    std::cerr << "platform-sim: cannot write state file " << path << ": " << e.what() << std::endl;
  }
}

Simulator::Plan Simulator::plan(const SimRequest& req) {
  std::lock_guard lock(mu_);
  Plan p;
  std::string path = req.path();
  if (path.rfind("/sim/", 0) == 0) return p;  // the test controls are never faulted nor logged

  // Logged before the fault is looked up, so refused and dropped requests are recorded too; beyond
  // the limit the oldest go first.
  requests_.push_back(req);
  while (requests_.size() > opts_.request_log_limit) requests_.pop_front();

  // Taking the fault uses up one of its counted uses. Without a status there is no refusal, so the
  // request can still be handled, with the delay and stream settings of the plan.
  if (auto f = faults_.take(req.method, path)) {
    p.delay_ms = f->delay_ms;
    p.drop = f->drop;
    p.fail_at = f->fail_at;
    p.no_marker = f->no_marker;
    p.hold_at = f->hold_at;
    if (f->status != 0) p.refusal = SimReply::text(f->status, f->text);
  }
  return p;
}

SimReply Simulator::handle(const SimRequest& req) {
  // Held for the whole request, so operations run one at a time; handle_api and handle_control
  // rely on it and take no lock themselves.
  std::lock_guard lock(mu_);
  if (req.path().rfind("/sim/", 0) == 0) return handle_control(req);
  return handle_api(req);
}

namespace {
// The JSON object of a request body, or the error reply.
std::variant<Json, SimReply> body_object(const SimRequest& req, bool allow_empty = false) {
  if (trim(req.body).empty()) {
    // Lets a control be posted without a body: for /sim/fault/clear the empty object means every
    // fault.
    if (allow_empty) return Json::object();
    return SimReply::text(400, "empty body");
  }
  Json j;
  try {
    j = Json::parse(req.body);
  } catch (const std::exception& e) {
    return SimReply::text(400, std::string("invalid JSON body: ") + e.what());
  }
  if (!j.is_object()) return SimReply::text(400, "request body must be a JSON object");
  return j;
}

SimReply method_not_allowed() { return SimReply::text(405, "method not allowed"); }

Json caps_state(const Capabilities& caps) {
  Json j = caps.to_json();
  j["status"] = caps.status;
  return j;
}
}  // namespace

SimReply Simulator::handle_api(const SimRequest& req) {
  const std::string path = req.path();
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";

  if (path == "/api/list") {
    if (!get) return method_not_allowed();
    Json rows = store_.list_rows();
    return SimReply::json(200, rows);
  }
  if (path == "/api/capabilities") {
    if (!get) return method_not_allowed();
    const auto& caps = opts_.capabilities;
    // A status other than 200 replaces the JSON, and 404 gets the same text as an unknown route.
    if (caps.status != 200) return SimReply::text(caps.status, caps.status == 404 ? "404 page not found" : "");
    return SimReply::json(200, caps.to_json());
  }
  if (path == "/api/network/parents") {
    if (!get) return method_not_allowed();
    return SimReply::json(200, store_.network_parents());
  }

  using Op = SimReply (Store::*)(const Json&);
  static const std::pair<const char*, Op> ops[] = {
      {"/api/create", &Store::create},         {"/api/start", &Store::start},
      {"/api/stop", &Store::stop},             {"/api/instance/update", &Store::update},
      {"/api/delete", &Store::remove},
  };
  for (const auto& [route, op] : ops) {
    if (path != route) continue;
    // The path is compared first, so a GET on a known operation is answered with 405 and not 404.
    if (!post) return method_not_allowed();
    auto body = body_object(req);
    if (auto* r = std::get_if<SimReply>(&body)) return *r;
    SimReply reply = (store_.*op)(std::get<Json>(body));
    // Refused operations change nothing worth saving. Phases that merely moved on with time are
    // not saved either, as they can be worked out again from the saved times.
    if (reply.status == 200) persist();
    return reply;
  }
  if (is_stream_route(path)) return SimReply::text(501, "this stream route is not simulated");
  return SimReply::text(404, "404 page not found");
}

std::int64_t Simulator::build_line_delay_ms() {
  std::lock_guard lk(mu_);
  return store_.timing().build_line_delay_ms;
}

std::optional<std::pair<std::string, bool>> Simulator::stream_instance(std::string_view selector) {
  std::lock_guard lk(mu_);
  store_.advance_all();
  int i = store_.find(selector);
  if (i < 0) return std::nullopt;
  const Instance& in = store_.instances()[static_cast<std::size_t>(i)];
  // Returns copies, because the row may be changed or erased as soon as the lock is released.
  return std::make_pair(in.name(), in.phase == Phase::running);
}

std::optional<Json> Simulator::instance_config(std::string_view selector) {
  std::lock_guard lk(mu_);
  int i = store_.find(selector);
  if (i < 0) return std::nullopt;
  // The configuration does not depend on the phase, so no advance is needed here.
  return store_.instances()[static_cast<std::size_t>(i)].config;
}

SimReply Simulator::handle_control(const SimRequest& req) {
  const std::string path = req.path();
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";

  if (path == "/sim/ping") return SimReply::text(200, "ok");
  if (path == "/sim/state") {
    if (!get) return method_not_allowed();
    const auto& t = store_.timing();
    return SimReply::json(200, Json{{"instances", store_.list_rows()},
                                    {"faults", faults_.to_json()},
                                    {"capabilities", caps_state(opts_.capabilities)},
                                    {"timing", Json{{"start_delay_ms", t.start_delay_ms},
                                                    {"init_delay_ms", t.init_delay_ms},
                                                    {"stop_delay_ms", t.stop_delay_ms},
                                                    {"build_line_delay_ms", t.build_line_delay_ms}}}});
  }
  if (path == "/sim/requests") {
    if (!get) return method_not_allowed();
    Json out = Json::array();
    for (const auto& r : requests_) {
      Json headers = Json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(Json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    return SimReply::json(200, out);
  }
  // The controls that answer GET were dealt with above, so a GET that gets here names an unknown
  // path, and any method but POST is refused.
  if (!post) return get ? SimReply::text(404, "404 page not found") : method_not_allowed();

  if (path == "/sim/requests/clear") {
    requests_.clear();
    return SimReply::json(200, Json{{"ok", true}});
  }
  auto body = body_object(req, /*allow_empty=*/true);
  if (auto* r = std::get_if<SimReply>(&body)) return *r;
  const Json& j = std::get<Json>(body);

  try {
    if (path == "/sim/fault") {
      faults_.set(Fault::from_json(j));
      return SimReply::json(200, Json{{"ok", true}, {"faults", faults_.to_json()}});
    }
    if (path == "/sim/fault/clear") {
      std::optional<std::string> route;
      if (j.contains("route")) {
        if (!j["route"].is_string()) throw std::invalid_argument("route must be a string");
        route = j["route"].get<std::string>();
      }
      faults_.clear(route);
      return SimReply::json(200, Json{{"ok", true}, {"faults", faults_.to_json()}});
    }
    if (path == "/sim/capabilities") {
      // Edited as a copy and put in place after the last check, so a bad field leaves the present
      // capabilities whole.
      Capabilities next = opts_.capabilities;
      if (j.contains("status")) {
        if (!j["status"].is_number_integer()) throw std::invalid_argument("status must be an integer");
        next.status = j["status"].get<int>();
        if (next.status < 100 || next.status > 599) throw std::invalid_argument("status must be 100..599");
      }
      if (j.contains("stream_protocols")) {
        if (!j["stream_protocols"].is_array()) throw std::invalid_argument("stream_protocols must be an array");
        next.stream_protocols.clear();
        for (const auto& p : j["stream_protocols"]) {
          if (!p.is_string()) throw std::invalid_argument("stream_protocols must hold strings");
          next.stream_protocols.push_back(p.get<std::string>());
        }
      }
      if (j.contains("stream_protocol_version")) {
        if (!j["stream_protocol_version"].is_string()) throw std::invalid_argument("stream_protocol_version must be a string");
        next.stream_protocol_version = j["stream_protocol_version"].get<std::string>();
      }
      if (j.contains("bind_mount_owner")) {
        if (!j["bind_mount_owner"].is_boolean()) throw std::invalid_argument("bind_mount_owner must be a boolean");
        next.bind_mount_owner = j["bind_mount_owner"].get<bool>();
      }
      opts_.capabilities = std::move(next);
      return SimReply::json(200, caps_state(opts_.capabilities));
    }
    if (path == "/sim/instance") {
      // A row without a name throws here, which skips the save and ends as a 400 below.
      Json r = store_.put(j);
      persist();
      return SimReply::json(200, r);
    }
    if (path == "/sim/timing") {
      // A reference to the live settings: a new delay also applies to phases already under way,
      // because advance compares with the value it finds at that moment.
      Timing& t = store_.timing();
      for (auto [key, field] : {std::pair{"start_delay_ms", &t.start_delay_ms},
                                std::pair{"init_delay_ms", &t.init_delay_ms},
                                std::pair{"stop_delay_ms", &t.stop_delay_ms},
                                std::pair{"build_line_delay_ms", &t.build_line_delay_ms}}) {
        if (!j.contains(key)) continue;
        if (!j[key].is_number_integer() || j[key].get<std::int64_t>() < 0) {
          throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
        }
        *field = j[key].get<std::int64_t>();
      }
      return SimReply::json(200, Json{{"start_delay_ms", t.start_delay_ms},
                                      {"init_delay_ms", t.init_delay_ms},
                                      {"stop_delay_ms", t.stop_delay_ms},
                                      {"build_line_delay_ms", t.build_line_delay_ms}});
    }
  } catch (const std::invalid_argument& e) {
    return SimReply::text(400, e.what());
  }
  return SimReply::text(404, "404 page not found");
}

}  // namespace sim
