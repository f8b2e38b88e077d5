// The simulator's model of the core service: instances with their timed status
// changes, the answers of the core routes, fault injection and the test controls.
// No HTTP here: the server hands each request over as a SimRequest and sends the
// SimReply back after the delays it names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sim {

using Json = nlohmann::json;  // sorted keys: rows come out in byte order
using Clock = std::function<std::int64_t()>;  // Unix time in milliseconds

std::int64_t system_now_ms();
// RFC 3339 in local time, whole seconds, "Z" for a zero offset.
std::string format_rfc3339_local(std::int64_t unix_ms);
// "^[a-z0-9][a-z0-9-]{0,62}$"
bool valid_instance_name(std::string_view name);

struct Timing {
  std::int64_t start_delay_ms = 1000;  // starting -> running
  std::int64_t init_delay_ms = 0;      // running with init_status "initializing"
  std::int64_t stop_delay_ms = 1000;   // stopping -> stopped
  std::int64_t build_line_delay_ms = 100;  // between two lines of a build or create stream
};

enum class Phase { stopped, starting, running, stopping, other };

struct Instance {
  Json config = Json::object();  // every stored key except the runtime ones
  Phase phase = Phase::stopped;
  std::string other_status;       // the status text of Phase::other
  std::int64_t phase_since_ms = 0;
  std::int64_t running_since_ms = 0;
  std::int64_t pid = 0;

  std::string name() const;
  std::string owner() const;
};

// Keys the simulator computes for every row; stored configuration never sets them.
bool is_runtime_key(std::string_view key);

// POST /api/instances/<name>/exec-stream, .../tcp-stream (raw HTTP upgrades carrying a
// yamux session) and /api/rootfs/dockerfile/build-stream (a raw upgrade carrying lines).
// The server hands these to a stream handler instead of Simulator::handle.
bool is_stream_route(std::string_view path);

struct SimRequest {
  std::string method;
  std::string target;  // path with an optional "?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;  // target without the query
};

struct SimReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::int64_t delay_ms = 0;  // wait this long before sending (after the work is done)

  static SimReply json(int status, const Json& body);
  static SimReply text(int status, std::string text);  // plain text, final line feed
};

struct Fault {
  std::string route;   // exact path, or a prefix ending in "*"
  std::string method{};  // "" = any
  int status = 0;      // 0 = no refusal (delay only)
  std::string text{};
  std::int64_t delay_ms = 0;
  // Do the route's work, then close the connection without an answer (a core
  // that dies after reading the request).
  bool drop = false;
  std::int64_t remaining = -1;  // answers left; -1 = until cleared
  // Build and create streams: fail at this instruction (1-based; 0 = none), or end the
  // stream without its result marker.
  std::int64_t fail_at = 0;
  bool no_marker = false;
  // Pause before this instruction (step) until POST /sim/release.
  std::int64_t hold_at = 0;

  bool matches(std::string_view method, std::string_view path) const;
  Json to_json() const;
  static Fault from_json(const Json& j);  // throws std::invalid_argument
  // "ROUTE=STATUS[:TEXT]" ("METHOD ROUTE=..." allowed) and "ROUTE=MS" for delays.
  static Fault parse_refusal(std::string_view spec);
  static Fault parse_delay(std::string_view spec);
};

class FaultTable {
 public:
  // Adds a fault; one with the same route and method replaces it. A fault with
  // neither status, delay nor drop removes that entry.
  void set(Fault f);
  void clear(std::optional<std::string> route = std::nullopt);
  // The first matching fault; counts one use of it.
  std::optional<Fault> take(std::string_view method, std::string_view path);
  Json to_json() const;

 private:
  std::vector<Fault> faults_;
};

struct Capabilities {
  int status = 200;  // 404: the route does not exist
  std::vector<std::string> stream_protocols{"yamux-v1"};
  std::string stream_protocol_version = "yamux-v1";
  bool bind_mount_owner = true;

  Json to_json() const;
};

// Instances with their status timing. Not thread-safe (Simulator locks).
class Store {
 public:
  Store(Timing timing, Clock clock, std::string owner_deploy_id);

  // {"instances": [rows], "network_parents": [items]} or a bare array of rows.
  // A row's "status" sets its phase (starting/stopping start now unless "_sim"
  // holds the saved timers). Throws std::invalid_argument on a malformed seed.
  void load(const Json& seed);
  // The state file form (loadable again).
  Json save() const;

  Json list_rows();  // the GET /api/list reply
  void advance_all();  // brings the timed phases up to now (what list_rows does first)
  Json network_parents() const;

  SimReply create(const Json& payload);
  SimReply start(const Json& payload);
  SimReply stop(const Json& payload);
  SimReply update(const Json& payload);
  SimReply remove(const Json& payload);

  // Test control: replaces or adds a row as a seed row would; returns the row.
  Json put(const Json& row);

  Timing& timing() { return timing_; }
  const std::vector<Instance>& instances() const { return instances_; }
  // Index of the instance a name or "name@owner" selector names, or -1.
  int find(std::string_view selector) const;

 private:
  void advance(Instance& in, std::int64_t now) const;
  Json row(const Instance& in, std::int64_t now) const;
  void begin(Instance& in, Phase phase, std::int64_t now);
  Instance from_seed_row(const Json& row, std::int64_t now);
  // The named instance of a request body; the error reply otherwise.
  std::variant<int, SimReply> lookup(const Json& payload);

  Timing timing_;
  Clock clock_;
  std::string owner_;
  std::vector<Instance> instances_;
  Json parents_;
  std::int64_t next_pid_ = 4100;
};

struct Options {
  Timing timing;
  std::string owner_deploy_id;
  Capabilities capabilities;
  std::string state_path;  // "" = keep in memory only
  std::size_t request_log_limit = 1000;
};

// Everything behind the socket: the store, faults, capabilities and the request
// log, under one mutex.
class Simulator {
 public:
  explicit Simulator(Options opts, Clock clock = system_now_ms);

  // Loads the state file when it exists, else the seed (when given). Throws
  // std::runtime_error with a message on an unreadable or malformed file.
  void load(const std::optional<std::string>& seed_path);
  void set_fault(Fault f);

  // Step 1 for each request: a matching fault (its delay comes first; its
  // refusal, when it has one, is the reply). Logs the request.
  struct Plan {
    std::int64_t delay_ms = 0;
    std::optional<SimReply> refusal;
    bool drop = false;  // handle, then close without answering
    std::int64_t fail_at = 0;
    bool no_marker = false;
    std::int64_t hold_at = 0;
  };
  Plan plan(const SimRequest& req);
  // Step 2: the answer of the route (after the fault's delay).
  SimReply handle(const SimRequest& req);

  std::int64_t build_line_delay_ms();

  // The instance a stream route's selector names: its name and whether it runs
  // now; nullopt when there is none.
  std::optional<std::pair<std::string, bool>> stream_instance(std::string_view selector);
  // The stored configuration of the instance a selector names.
  std::optional<Json> instance_config(std::string_view selector);

 private:
  SimReply handle_api(const SimRequest& req);
  SimReply handle_control(const SimRequest& req);
  void persist();

  std::mutex mu_;
  Options opts_;
  Clock clock_;
  Store store_;
  FaultTable faults_;
  // The request log, as received; GET /sim/requests renders it (a request's own path keeps
  // only the copy).
  std::deque<SimRequest> requests_;
};

}  // namespace sim
