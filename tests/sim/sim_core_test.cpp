// The simulator's instance model, answers, faults and controls, driven by a
// hand-moved clock.
#include "sim_core.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sim {
namespace {

// Hand-moved time source in milliseconds. A test changes `now` directly, and the store sees the
// new value on its next read, so no test here has to sleep.
struct FakeClock {
  std::int64_t now = 1'700'000'000'000;
  Clock fn() {
    // The lambda holds a pointer to this object, not a copy of the time. The clock must therefore
    // outlive each store or simulator that was given it, which is why the tests declare it first:
    // locals are destroyed in reverse order.
    return [this] { return now; };
  }
};

// Parses an answer as JSON. Refusals carry plain text, which makes the parser throw, so check the
// status first where a refusal is possible.
Json body(const SimReply& r) { return Json::parse(r.body); }

// Searches the list for the first row with this name and returns a copy. An absent name gives a
// null Json; indexing that copy yields null again, so a comparison with a text fails instead of
// throwing.
Json row_of(Store& s, const std::string& name) {
  for (const auto& r : s.list_rows()) {
    if (r["name"] == name) return r;
  }
  return Json();
}

// Walks one instance through create, set-up, stop and a second start. Nothing runs in the
// background: each row is read again after the clock moves, and its phase follows from the time
// that has passed.
TEST(SimStore, LifecycleMovesThroughTimedPhases) {
  FakeClock clock;
  Store s(Timing{.start_delay_ms = 1000, .init_delay_ms = 2000, .stop_delay_ms = 400}, clock.fn(), "admin-app");

  SimReply created = s.create(Json{{"name", "box"}, {"network_mode", "nat"}, {"security_level", "system"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // The store does not wait itself. It hands the start delay back as a number, and the row read
  // below still says `starting` because the clock has not moved.
  EXPECT_EQ(created.delay_ms, 1000) << "the create answer waits until the instance has started";
  EXPECT_EQ(body(created)["message"], "created");

  Json r = row_of(s, "box");
  EXPECT_EQ(r["status"], "starting");
  EXPECT_EQ(r["owner_deploy_id"], "admin-app");
  EXPECT_EQ(r["init_status"], "initializing");
  EXPECT_GT(r["pid"].get<std::int64_t>(), 0);
  EXPECT_EQ(r["cpu_usage_usec"], 0);

  // At 1500 ms after the create, the first 1000 ms were the start and 500 ms of the 2000 ms set-up
  // have gone, so progress is 500 / 2000 = 25 percent.
  clock.now += 1000 + 500;  // running, a quarter into the set-up
  r = row_of(s, "box");
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["init_status"], "initializing");
  EXPECT_EQ(r["init_progress"], 25);

  // Now 6000 ms after the create. Set-up ended at 3000 ms, so it is ready. Uptime counts from the
  // moment the instance ran, not from the create: 6000 - 1000 = 5000 ms, or 5 seconds.
  clock.now += 1500 + 3000;
  r = row_of(s, "box");
  EXPECT_EQ(r["init_status"], "ready");
  EXPECT_EQ(r["uptime_sec"], 5);
  // Keep these two figures as a base. The checks compare growth and sign rather than exact values,
  // so the rates behind the counters can change without breaking the test.
  std::int64_t cpu = r["cpu_usage_usec"], rd = r["io_read_bytes"];
  EXPECT_GT(cpu, 0);
  EXPECT_GT(r["memory_bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(r["process_count"].get<std::int64_t>(), 0);
  clock.now += 3000;
  r = row_of(s, "box");
  EXPECT_GT(r["cpu_usage_usec"].get<std::int64_t>(), cpu) << "counters grow while it runs";
  EXPECT_GT(r["io_read_bytes"].get<std::int64_t>(), rd);

  SimReply stopped = s.stop(Json{{"name", "box"}});
  ASSERT_EQ(stopped.status, 200);
  Json sb = body(stopped);
  EXPECT_EQ(sb["status"], "stopping");
  // No time has passed since the stop call, so progress starts at exactly 0.
  EXPECT_EQ(sb["stop_progress"], 0);
  EXPECT_FALSE(sb["stop_hint"].get<std::string>().empty());
  // Half of the 400 ms stop delay: 200 / 400 = 50 percent.
  clock.now += 200;
  r = row_of(s, "box");
  EXPECT_EQ(r["status"], "stopping");
  EXPECT_EQ(r["stop_progress"], 50);
  // Exactly 400 ms have passed. The end of the delay belongs to the next phase, so the row is
  // already stopped and not stopping at 100 percent.
  clock.now += 200;
  r = row_of(s, "box");
  EXPECT_EQ(r["status"], "stopped");
  // A stopped row must not keep figures from its last run: pid, uptime and memory go back to 0,
  // and the set-up status becomes empty.
  EXPECT_EQ(r["pid"], 0);
  EXPECT_EQ(r["uptime_sec"], 0);
  EXPECT_EQ(r["memory_bytes"], 0);
  EXPECT_EQ(r["init_status"], "");

  // A stopped instance can be started again, and it goes through the start delay once more.
  EXPECT_EQ(s.start(Json{{"name", "box"}}).status, 200);
  EXPECT_EQ(row_of(s, "box")["status"], "starting");
}

TEST(SimStore, ZeroDelaysChangeStatusAtOnce) {
  FakeClock clock;
  // With all delays at 0 the clock never has to move: each phase is over at the instant it begins.
  Store s(Timing{.start_delay_ms = 0, .init_delay_ms = 0, .stop_delay_ms = 0}, clock.fn(), "");
  SimReply c = s.create(Json{{"name", "a"}});
  EXPECT_EQ(c.delay_ms, 0);
  EXPECT_EQ(row_of(s, "a")["status"], "running");
  EXPECT_EQ(row_of(s, "a")["init_status"], "ready");
  // The stop answer itself already says `stopped`, skipping `stopping`. The remove on the next
  // line depends on that, since a running or stopping instance is refused.
  EXPECT_EQ(body(s.stop(Json{{"name", "a"}}))["status"], "stopped");
  EXPECT_EQ(s.remove(Json{{"name", "a"}}).status, 200);
  EXPECT_TRUE(s.list_rows().empty());
}

TEST(SimStore, RefusalsCarryTheTextsTheProductMatches) {
  FakeClock clock;
  // The clock stands still in this test, so the 1000 ms stop delay keeps `going` in its stopping
  // phase for the whole table of cases.
  Store s(Timing{.start_delay_ms = 1000, .init_delay_ms = 0, .stop_delay_ms = 1000}, clock.fn(), "");
  s.load(Json::parse(R"({"instances": [
      {"name": "up", "status": "running"},
      {"name": "down", "status": "stopped"},
      {"name": "going", "status": "stopping"}]})"));

  // `op` is a pointer to a member function, so one loop can drive start, stop, remove, update and
  // create, which share a signature.
  struct Case {
    const char* what;
    SimReply (Store::*op)(const Json&);
    Json payload;
    int status;
    std::string text;
  };
  // The cases share one store and run in order. That works because each is refused: a case that
  // succeeded would change a row and could upset the cases after it.
  const Case cases[] = {
      {"start running", &Store::start, {{"name", "up"}}, 409, "instance already running"},
      {"start missing", &Store::start, {{"name", "ghost"}}, 404, "instance not found"},
      {"start stopping", &Store::start, {{"name", "going"}}, 409, "instance is stopping"},
      {"stop stopped", &Store::stop, {{"name", "down"}}, 409, "instance is not running"},
      {"stop missing", &Store::stop, {{"name", "ghost"}}, 404, "instance not found"},
      {"delete running", &Store::remove, {{"name", "up"}}, 409, "instance is running"},
      {"delete stopping", &Store::remove, {{"name", "going"}}, 409, "instance is stopping"},
      {"delete missing", &Store::remove, {{"name", "ghost"}}, 404, "instance not found"},
      {"update missing", &Store::update, {{"name", "ghost"}}, 404, "instance not found"},
      {"name not a string", &Store::start, {{"name", 5}}, 400, "name is required"},
      {"no name", &Store::remove, Json::object(), 400, "name is required"},
      {"create existing", &Store::create, {{"name", "up"}}, 409, "instance already exists"},
      {"create bad name", &Store::create, {{"name", "Box"}}, 400, "invalid instance name"},
  };
  for (const auto& c : cases) {
    SimReply r = (s.*c.op)(c.payload);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The table holds the bare text; the answer adds one newline to it. Clients that compare the
    // whole body must allow for that newline.
    EXPECT_EQ(r.body, c.text + "\n") << c.what;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.what;
  }
  // Nothing refused changed anything.
  EXPECT_EQ(row_of(s, "up")["status"], "running");
  EXPECT_EQ(row_of(s, "down")["status"], "stopped");
  // Still three rows, so neither refused create left a row behind and no refused delete took one
  // away.
  EXPECT_EQ(s.list_rows().size(), 3u);
}

TEST(SimStore, SeedRowsOwnedAndForeignKeepTheirKeys) {
  FakeClock clock;
  Store s(Timing{}, clock.fn(), "admin-app");
  // One row belongs to the store's own deploy id and one to another. The running row gives an
  // uptime of 60 seconds, which places its start a minute before the clock's present time.
  s.load(Json::parse(R"({"instances": [
      {"name": "dev", "owner_deploy_id": "admin-app", "status": "running", "uptime_sec": 60,
       "network_mode": "macvlan", "network_parent": "eth0", "memory_bytes": 314572800,
       "enable_ssh": true, "ssh_port": 22, "username": "dev"},
      {"name": "web", "owner_deploy_id": "other-app", "status": "paused"}]})"));

  Json rows = s.list_rows();
  ASSERT_EQ(rows.size(), 2u);
  // A reference into `rows`, which therefore has to stay a named local for the rest of the test.
  const Json& dev = rows[0];
  EXPECT_EQ(dev["status"], "running");
  EXPECT_EQ(dev["uptime_sec"], 60);
  EXPECT_EQ(dev["network_parent"], "eth0");
  EXPECT_EQ(dev["memory_bytes"], 314572800) << "a seed may pin a usage figure";
  // The seed gives no processor figure, so it is worked out from the uptime. 60 seconds must give
  // at least 60'000 microseconds, that is, 1 ms of processor time per second.
  EXPECT_GE(dev["cpu_usage_usec"].get<std::int64_t>(), 60'000) << "counters cover the seeded uptime";
  // Every row has to carry these keys, including those the seed left out, such as
  // `network_gateway`. Only their presence is checked, so a default value is enough.
  for (const char* key : {"owner_deploy_id", "network_mode", "network_ip", "network_parent", "network_gateway",
                          "network_dns", "enable_ssh", "ssh_port", "ssh_forward_enabled", "ssh_forward_port",
                          "ssh_forward_target_port", "ssh_forward_target_selector", "bind_mounts",
                          "security_level", "cpu_usage_usec", "memory_bytes", "io_read_bytes", "io_write_bytes",
                          "process_count", "uptime_sec", "init_status", "init_progress", "init_hint",
                          "stop_progress", "stop_hint", "pid", "created_at", "username", "rootfs_dest_dir", "mount_dev", "allow_disk_device"}) {
    EXPECT_TRUE(dev.contains(key)) << key;
  }
  EXPECT_EQ(rows[1]["owner_deploy_id"], "other-app");
  EXPECT_EQ(rows[1]["status"], "paused") << "an unknown status is shown as given";
  // `find` returns the row's position, or -1 when there is none. A name may be followed by `@` and
  // an owner, which must then match too, and blanks around the name are ignored.
  EXPECT_EQ(s.find("web@other-app"), 1);
  EXPECT_EQ(s.find("web@admin-app"), -1);
  EXPECT_EQ(s.find(" web "), 1);

  // A bare array is an accepted form, so the first two fail for their content: a repeated name,
  // then a row without a name. The third fails because the object has no `instances` key.
  EXPECT_THROW(s.load(Json::parse(R"([{"name": "x"}, {"name": "x"}])")), std::invalid_argument);
  EXPECT_THROW(s.load(Json::parse(R"([{"status": "running"}])")), std::invalid_argument);
  EXPECT_THROW(s.load(Json::parse(R"({"rows": []})")), std::invalid_argument);
}

TEST(SimStore, SavedStateReloadsMidPhase) {
  FakeClock clock;
  Timing t{.start_delay_ms = 1000, .init_delay_ms = 0, .stop_delay_ms = 1000};
  // Both stores share one clock and the same timing, so any difference between their rows comes
  // from saving and loading.
  Store a(t, clock.fn(), "me");
  a.create(Json{{"name", "box"}, {"image_name", "library/debian:bookworm"}});
  // Saves 400 ms into a 1000 ms start, so the saved state has to hold when the phase began, not
  // just its name.
  clock.now += 400;
  Json saved = a.save();

  Store b(t, clock.fn(), "me");
  b.load(saved);
  // Compares the whole row, so a key or counter lost in the save also fails here.
  EXPECT_EQ(row_of(b, "box"), row_of(a, "box"));
  // 400 + 600 = 1000 ms since the create, just enough to finish the start. Had the reload begun
  // the delay again, the row would still be `starting`.
  clock.now += 600;
  EXPECT_EQ(row_of(b, "box")["status"], "running") << "the start delay counts from the create, not the reload";
  EXPECT_EQ(row_of(b, "box")["image_name"], "library/debian:bookworm");
}

// The admin merges the core's row over its stored state: a key the core was never given must not come
// back as an empty text, and a key it was given comes back as given.
TEST(SimStore, RowsCarryOnlyTheImageTheCreateGave) {
  FakeClock clock;
  Store s(Timing{.start_delay_ms = 0, .init_delay_ms = 0, .stop_delay_ms = 0}, clock.fn(), "me");
  // Covers the two ways a row can come without an image: from a seed, and from a create that gives
  // just a root directory.
  s.load(Json::parse(R"([{"name": "seeded", "status": "stopped"}])"));
  s.create(Json{{"name", "plain"}, {"rootfs_dest_dir", "/qorapp/var/quenlix/rootfs/plain"}});
  s.create(Json{{"name", "deb"}, {"image_name", "library/debian:bookworm"}, {"distro", "debian"},
                {"distro_version", "bookworm"}});
  for (const char* name : {"seeded", "plain"}) {
    Json r = row_of(s, name);
    // Tests for the key itself, because comparing the value with an empty text could not tell an
    // absent key from an empty one.
    for (const char* key : {"image_name", "distro", "distro_version"}) {
      EXPECT_FALSE(r.contains(key)) << name << ": " << key;
    }
  }
  Json deb = row_of(s, "deb");
  EXPECT_EQ(deb["image_name"], "library/debian:bookworm");
  EXPECT_EQ(deb["distro"], "debian");
  EXPECT_EQ(deb["distro_version"], "bookworm");
}

TEST(SimStore, UpdateChangesStoredKeysOnly) {
  FakeClock clock;
  Store s(Timing{.start_delay_ms = 0, .init_delay_ms = 0, .stop_delay_ms = 0}, clock.fn(), "");
  s.create(Json{{"name", "box"}, {"mount_dev", false}});
  // Mixes a key the store keeps, a status the caller may not set and an empty address. The request
  // still succeeds as a whole: the status is passed over, not refused.
  SimReply r = s.update(Json{{"name", "box"}, {"mount_dev", true}, {"status", "stopped"}, {"network_ip", ""}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"message", "updated"}}));
  Json row = row_of(s, "box");
  EXPECT_EQ(row["mount_dev"], true);
  EXPECT_EQ(row["status"], "running") << "status is the simulator's, not the caller's";
}

TEST(SimFaults, SpecsParse) {
  // `delay` picks the parser: true for `parse_delay`, false for `parse_refusal`. The other fields
  // are what the parsed fault must hold, with 0 or an empty text where the spec says nothing.
  struct Case {
    std::string spec;
    bool delay;
    std::string method, route, text;
    int status;
    std::int64_t delay_ms;
  };
  // Only the first colon after the status splits, so `503:a:b` gives 503 and the text `a:b`. The
  // method is optional and is turned to upper case, as `get` shows.
  const Case ok[] = {
      {"/api/start=409:instance already running", false, "", "/api/start", "instance already running", 409, 0},
      {"POST /api/create=500", false, "POST", "/api/create", "", 500, 0},
      {"/api/list=503:a:b", false, "", "/api/list", "a:b", 503, 0},
      {"/api/list=2500", true, "", "/api/list", "", 0, 2500},
      {"get /api/instances/*=250", true, "GET", "/api/instances/*", "", 0, 250},
  };
  for (const auto& c : ok) {
    Fault f = c.delay ? Fault::parse_delay(c.spec) : Fault::parse_refusal(c.spec);
    EXPECT_EQ(f.method, c.method) << c.spec;
    EXPECT_EQ(f.route, c.route) << c.spec;
    EXPECT_EQ(f.text, c.text) << c.spec;
    EXPECT_EQ(f.status, c.status) << c.spec;
    EXPECT_EQ(f.delay_ms, c.delay_ms) << c.spec;
  }
  // In order: no `=`, no leading slash, a status below the range, a status that is not a number,
  // and a status above the range.
  for (const char* bad : {"/api/start", "api/start=409", "/api/start=99", "/api/start=abc", "/api/start=700:x"}) {
    EXPECT_THROW(Fault::parse_refusal(bad), std::invalid_argument) << bad;
  }
  // A delay may not be negative, a count of 0 would be a fault that never applies, and a fault
  // without a route has nothing to match.
  EXPECT_THROW(Fault::parse_delay("/api/list=-5"), std::invalid_argument);
  EXPECT_THROW(Fault::from_json(Json{{"route", "/x"}, {"count", 0}}), std::invalid_argument);
  EXPECT_THROW(Fault::from_json(Json{{"status", 500}}), std::invalid_argument);
}

TEST(SimFaults, TableMatchesCountsAndClears) {
  FaultTable t;
  // `take` returns the matching fault and uses up one of its `remaining`. This one has no fault
  // left after two matches.
  t.set(Fault{.route = "/api/start", .method = "POST", .status = 500, .text = "boom", .remaining = 2});
  t.set(Fault{.route = "/api/instances/*", .delay_ms = 100});
  EXPECT_FALSE(t.take("GET", "/api/start")) << "method must match";
  EXPECT_FALSE(t.take("POST", "/api/start/x")) << "exact routes match whole paths";
  // The two misses above did not count against the limit of 2, so both of these takes still find
  // the fault.
  EXPECT_EQ(t.take("POST", "/api/start")->status, 500);
  EXPECT_EQ(t.take("POST", "/api/start")->text, "boom");
  EXPECT_FALSE(t.take("POST", "/api/start")) << "used up after its count";
  // The star matches the rest of the path, further slashes included, and a fault without a method
  // matches any method.
  EXPECT_EQ(t.take("POST", "/api/instances/box/exec-stream")->delay_ms, 100);
  t.set(Fault{.route = "/api/instances/*"});  // neither status nor delay: removes it
  EXPECT_FALSE(t.take("POST", "/api/instances/box/exec-stream"));
  t.set(Fault{.route = "/api/list", .status = 503});
  // The same route and method make the same entry, so the table keeps one fault and the later
  // status wins.
  t.set(Fault{.route = "/api/list", .status = 502});  // replaces
  EXPECT_EQ(t.to_json().size(), 1u);
  EXPECT_EQ(t.take("GET", "/api/list")->status, 502);
  t.clear();
  EXPECT_FALSE(t.take("GET", "/api/list"));
}

// Builds a request with one fixed header, which the request log check looks up later.
SimRequest req(std::string method, std::string target, std::string body = {}) {
  return SimRequest{std::move(method), std::move(target), {{"X-Qx-User-Id", "1000"}}, std::move(body)};
}

// Does what a server does for one request: plan first, then handle unless the plan refuses. It
// neither waits for a planned delay nor acts on a drop, so tests of those call `plan` themselves.
// Planning uses up a counted fault, so call it once per request.
SimReply run(Simulator& sim, const SimRequest& r) {
  auto plan = sim.plan(r);
  if (plan.refusal) return *plan.refusal;
  return sim.handle(r);
}

// One simulator serves the whole test and the steps build on each other: the `box` made near the
// top is stopped further down, and the request log is checked by position.
TEST(Simulator, RoutesFaultsAndControls) {
  FakeClock clock;
  Options o;
  o.timing = Timing{.start_delay_ms = 0, .init_delay_ms = 0, .stop_delay_ms = 0};
  o.owner_deploy_id = "me";
  Simulator sim(o, clock.fn());
  sim.load(std::nullopt);

  // With no seed and no state path the list starts empty. This request also becomes entry 0 of the
  // request log, which puts the create at entry 1.
  EXPECT_EQ(run(sim, req("GET", "/api/list")).body, "[]\n");
  EXPECT_EQ(run(sim, req("POST", "/api/create", R"({"name":"box","network_mode":"nat"})")).status, 200);
  // A known path with the wrong method gives 405, while a path that is not known at all gives 404.
  EXPECT_EQ(run(sim, req("GET", "/api/create")).status, 405);
  // Three kinds of bad body: broken JSON, nothing at all, and valid JSON that is not an object.
  EXPECT_EQ(run(sim, req("POST", "/api/start", "{")).status, 400);
  EXPECT_EQ(run(sim, req("POST", "/api/start", "")).body, "empty body\n");
  EXPECT_EQ(run(sim, req("POST", "/api/start", "[1]")).status, 400);
  EXPECT_EQ(run(sim, req("GET", "/api/unknown")).status, 404);
  // `handle` cannot answer a stream route and says 501; `is_stream_route` is how a caller can tell
  // such a path beforehand.
  EXPECT_EQ(run(sim, req("POST", "/api/instances/box/exec-stream")).status, 501);
  EXPECT_TRUE(is_stream_route("/api/instances/box/tcp-stream"));
  EXPECT_TRUE(is_stream_route("/api/rootfs/dockerfile/build-stream"));
  // The instance name between the slashes may not be empty, and nothing may follow the last part.
  EXPECT_FALSE(is_stream_route("/api/instances//exec-stream"));
  EXPECT_FALSE(is_stream_route("/api/instances/box/exec-stream/x"));

  Json caps = body(run(sim, req("GET", "/api/capabilities")));
  EXPECT_EQ(caps["stream_protocols"], Json::array({"yamux-v1"}));
  EXPECT_EQ(caps["stream_protocol_version"], "yamux-v1");
  EXPECT_EQ(caps["bind_mount_owner"], true);
  EXPECT_EQ(run(sim, req("POST", "/sim/capabilities", R"({"stream_protocols":["raw"],"stream_protocol_version":""})"))
                .status,
            200);
  caps = body(run(sim, req("GET", "/api/capabilities")));
  EXPECT_EQ(caps["stream_protocols"], Json::array({"raw"}));
  // A status in the capabilities replaces the whole answer, so the route can act as if it did not
  // exist.
  run(sim, req("POST", "/sim/capabilities", R"({"status":404})"));
  EXPECT_EQ(run(sim, req("GET", "/api/capabilities")).status, 404);

  Json parents = body(run(sim, req("GET", "/api/network/parents")));
  ASSERT_FALSE(parents["items"].empty());
  for (const auto& item : parents["items"]) {
    for (const char* k : {"name", "kind", "supported_modes", "blocked_reasons", "status_reasons"}) {
      EXPECT_TRUE(item.contains(k)) << k;
    }
  }

  // A refusal with a count, then the route answers normally again.
  ASSERT_EQ(run(sim, req("POST", "/sim/fault", R"({"route":"/api/stop","status":503,"text":"core busy","count":1})"))
                .status,
            200);
  SimReply refused = run(sim, req("POST", "/api/stop", R"({"name":"box"})"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "core busy\n");
  EXPECT_EQ(run(sim, req("POST", "/api/stop", R"({"name":"box"})")).status, 200);
  // A delay is part of the plan; the route still answers.
  run(sim, req("POST", "/sim/fault", R"({"route":"/api/list","delay_ms":1500})"));
  // The fault has no count, so planning twice gives the delay twice. It stays until it is cleared.
  EXPECT_EQ(sim.plan(req("GET", "/api/list")).delay_ms, 1500);
  EXPECT_FALSE(sim.plan(req("GET", "/api/list")).refusal);
  run(sim, req("POST", "/sim/fault/clear", ""));
  EXPECT_EQ(sim.plan(req("GET", "/api/list")).delay_ms, 0);
  // A route must begin with a slash here too, and a bad fault is answered with 400 instead of an
  // exception reaching the caller.
  EXPECT_EQ(run(sim, req("POST", "/sim/fault", R"({"route":"api/list","status":500})")).status, 400);
  // A drop has no refusal of its own: the route does its work, the server sends nothing.
  run(sim, req("POST", "/sim/fault", R"({"route":"/api/list","drop":true,"count":1})"));
  // Keep the plan in a variable: the count is 1, so a second call would no longer show the drop,
  // as the check further down confirms.
  auto dropped = sim.plan(req("GET", "/api/list"));
  EXPECT_TRUE(dropped.drop);
  EXPECT_FALSE(dropped.refusal);
  EXPECT_FALSE(sim.plan(req("GET", "/api/list")).drop);
  // A drop and a status contradict each other, so the pair is refused. `drop` must also be a real
  // boolean, not 1.
  EXPECT_EQ(run(sim, req("POST", "/sim/fault", R"({"route":"/api/list","drop":true,"status":500})")).status, 400);
  EXPECT_EQ(run(sim, req("POST", "/sim/fault", R"({"route":"/api/list","drop":1})")).status, 400);

  // The request log holds what the product sent (control requests are left out).
  Json log = body(run(sim, req("GET", "/sim/requests")));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["target"], "/api/create");
  EXPECT_EQ(log[1]["body"], R"({"name":"box","network_mode":"nat"})");
  EXPECT_EQ(log[1]["headers"]["X-Qx-User-Id"], "1000");
  // `rfind` with position 0 can match only at the start, so a result of 0 means the target begins
  // with `/sim/`.
  for (const auto& entry : log) EXPECT_NE(entry["target"].get<std::string>().rfind("/sim/", 0), 0u);
  run(sim, req("POST", "/sim/requests/clear"));
  // Neither the clear nor this read is logged, so the count is exactly 0.
  EXPECT_EQ(body(run(sim, req("GET", "/sim/requests"))).size(), 0u);

  // A row put in by a test, then changed.
  Json put = body(run(sim, req("POST", "/sim/instance", R"({"name":"web","owner_deploy_id":"other","status":"running"})")));
  EXPECT_EQ(put["status"], "running");
  // The same name addresses the existing row, so this merges one key into it instead of adding a
  // second row.
  put = body(run(sim, req("POST", "/sim/instance", R"({"name":"web","username":"ops"})")));
  EXPECT_EQ(put["status"], "running") << "keys left out stay";
  EXPECT_EQ(put["owner_deploy_id"], "other");
  EXPECT_EQ(put["username"], "ops");
}

TEST(Simulator, StateFilePersistsAcrossRestarts) {
  // The process id keeps test runs at the same time apart, and removing the directory first clears
  // what an earlier run with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("sim-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto seed = dir / "seed.json";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // simulator reads it.
  std::ofstream(seed) << R"({"instances":[{"name":"web","owner_deploy_id":"other","status":"running"}]})";
  FakeClock clock;
  Options o;
  o.timing = Timing{.start_delay_ms = 0, .init_delay_ms = 0, .stop_delay_ms = 0};
  // The `state` directory does not exist yet. The simulator has to make it, or the check after the
  // first load fails.
  o.state_path = (dir / "state" / "instances.json").string();
  {
    Simulator sim(o, clock.fn());
    sim.load(seed.string());
    EXPECT_TRUE(std::filesystem::exists(o.state_path)) << "the state file is written at start";
    run(sim, req("POST", "/api/create", R"({"name":"box"})"));
    run(sim, req("POST", "/api/stop", R"({"name":"web"})"));
  }
  {
    Simulator sim(o, clock.fn());
    // The seed has `web` running and no `box`, so a stopped `web` and a present `box` can come
    // only from the state file.
    sim.load(seed.string());  // the state file wins over the seed
    Json rows = body(run(sim, req("GET", "/api/list")));
    ASSERT_EQ(rows.size(), 2u);
    // Order survives the restart: the seeded row first, then the created one.
    EXPECT_EQ(rows[0]["name"], "web");
    EXPECT_EQ(rows[0]["status"], "stopped");
    EXPECT_EQ(rows[1]["name"], "box");
    EXPECT_EQ(rows[1]["status"], "running");
  }
  // Replaces the state with broken JSON. Loading must fail loudly instead of starting with an
  // empty list, and with a runtime error rather than the invalid argument used for bad rows.
  std::ofstream(o.state_path) << "{not json";
  Simulator broken(o, clock.fn());
  EXPECT_THROW(broken.load(std::nullopt), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(SimTime, Rfc3339LocalOffsets) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A zero offset is written as `Z`, not `+00:00`. The zone is process-wide and is read again only
  // after `tzset`, hence the pair of calls before each check.
  EXPECT_EQ(format_rfc3339_local(0), "1970-01-01T00:00:00Z");
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(format_rfc3339_local(0), "1970-01-01T08:00:00+08:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(SimNames, Pattern) {
  // The longest accepted name has 63 characters; the list below tries 64. Digits may come first, a
  // dash may not.
  for (std::string ok : {std::string("a"), std::string("box-1"), std::string("0"), std::string(63, 'a')}) {
    EXPECT_TRUE(valid_instance_name(ok)) << ok;
  }
  for (std::string bad : {std::string(), std::string("-a"), std::string("Box"), std::string("a_b"),
                          std::string("a/b"), std::string(".."), std::string(64, 'a')}) {
    EXPECT_FALSE(valid_instance_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace sim
