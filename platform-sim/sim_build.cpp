/*
 * Serves simulated builds and streamed creates, pacing their output so that a client sees
 * progress, failures and pauses as they happen. serve_build checks the request and lets run_build
 * prepare the output tree, then pass one numbered line per recipe instruction to a sink, which
 * drops it or writes it to the hijacked connection. serve_create_stream sends four fixed steps and
 * performs the create itself at the third. Both follow the Plan handed in by the caller, and the
 * streamed forms finish with result_marker's line unless that plan suppresses it. Paused streams
 * wait on one shared event, which release_holds replaces before setting it.
 */
#include "sim_build.hpp"

#include "sim_machines.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "qx/error.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"

namespace sim {

namespace {

const char* kText = "text/plain; charset=utf-8";

// Writes one line and waits the configured delay before the next.
using lineSink = std::function<boost::asio::awaitable<void>(std::string_view)>;

// Guards the pointer g_release, not the waiting: a coroutine copies the pointer under the lock and
// waits after letting go, so none is suspended while it holds the mutex.
std::mutex g_hold_mu;
std::shared_ptr<qx::Event> g_release = std::make_shared<qx::Event>();

std::shared_ptr<qx::Event> current_release() {
  std::lock_guard lk(g_hold_mu);
  return g_release;
}

// step counts from 1, so a hold_at of 0 holds nothing and one beyond the last step is never
// reached. The event is fetched on arrival here, so a release sent earlier does not let this
// stream through.
boost::asio::awaitable<void> hold_if(const Simulator::Plan& plan, std::size_t step, const std::string& what) {
  if (plan.hold_at <= 0 || static_cast<std::size_t>(plan.hold_at) != step) co_return;
  auto ev = current_release();
  qx::logf("platform-sim: %s held before %zu until POST /sim/release", what.c_str(), step);
  co_await ev->wait();
}

}  // namespace

void release_holds() {
  std::shared_ptr<qx::Event> ev;
  {
    std::lock_guard lk(g_hold_mu);
    // The swap comes before set(): streams already waiting share the old event and wake, while one
    // that arrives after the swap gets the new event and waits for the next release.
    ev = std::move(g_release);
    g_release = std::make_shared<qx::Event>();
  }
  ev->set();
}

// Joins continued lines and drops comments and blank lines between instructions. The lines "RUN a
// \", "  b" and "COPY x y" give two texts, "RUN a b" and "COPY x y".
std::vector<std::string> recipe_instructions(std::string_view dockerfile) {
  std::vector<std::string> out;
  std::string current;
  bool continued = false;
  std::size_t i = 0;
  while (i < dockerfile.size()) {
    auto nl = dockerfile.find('\n', i);
    if (nl == std::string_view::npos) nl = dockerfile.size();
    std::string line(qx::trim_space(dockerfile.substr(i, nl - i)));
    i = nl + 1;
    // Skipping applies only between instructions. Inside a continuation a line beginning with # is
    // joined as text, and an empty line ends the instruction because it carries no backslash.
    if (!continued && (line.empty() || line[0] == '#')) continue;
    bool more = !line.empty() && line.back() == '\\';
    // Trimmed again once the backslash is gone, so the blanks before it vanish and the single one
    // added below is all that separates the parts.
    if (more) line = std::string(qx::trim_space(std::string_view(line).substr(0, line.size() - 1)));
    if (!current.empty() && !line.empty()) current += ' ';
    current += line;
    continued = more;
    if (!more) {
      // A moved-from string has an unspecified value, so clear() is needed before the next
      // instruction is gathered.
      out.push_back(std::move(current));
      current.clear();
    }
  }
  // Reached when the recipe's last line ends in a backslash: what was gathered still counts as an
  // instruction.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void prepare_minimal_rootfs(const std::string& dir, bool keep_modes) {
  namespace fs = std::filesystem;
  for (const char* sub : {"", "bin", "etc", "etc/systemd/system", "root", "run", "tmp", "usr/bin", "usr/local/bin",
                          "usr/share/zoneinfo", "var/lib"}) {
    fs::path p = fs::path(dir) / sub;
    std::error_code ec;
    bool created = fs::create_directories(p, ec);
    if (ec) throw std::runtime_error("mkdir " + p.string() + ": " + ec.message());
    // The chmod makes the listed directories 0755 whatever the umask is. Parents created on the
    // way, such as usr/share, are not in the list and keep the mode they were created with.
    if (created || !keep_modes) ::chmod(p.c_str(), 0755);
  }
  std::error_code ec;
  fs::path osr = fs::path(dir) / "etc/os-release";
  // An os-release that is already there stays, so a copied tree keeps its own identity. Failing to
  // open the file for writing does not fail the build.
  if (!fs::exists(osr, ec)) {
    FILE* f = std::fopen(osr.c_str(), "w");
    if (f) {
      std::fputs("ID=simulated\nNAME=\"platform-sim rootfs\"\n", f);
      std::fclose(f);
    }
  }
}

std::string result_marker(bool ok, std::string_view error) {
  Json j = Json::object();
  if (!ok) j["error"] = std::string(error);
  j["ok"] = ok;
  // The core's JSON writer escapes <, > and & in the error text.
  std::string compact = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  for (char c : compact) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return "__QUENLIX_RESULT__:" + out + "\n";
}

namespace {

// The body of a build request: (output path, instructions) or an error text.
struct BuildRequest {
  std::string output;
  std::vector<std::string> instructions;
  std::string error;
};

BuildRequest read_build_request(const SimRequest& req) {
  BuildRequest out;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // one check below covers both bad syntax and a wrong type.
  Json j = Json::parse(req.body, nullptr, false);
  if (!j.is_object()) {
    out.error = "invalid JSON body";
    return out;
  }
  // A key that is absent or not a string reads as "", and so fails the required checks below like
  // an empty one.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.output = std::string(qx::trim_space(text("output_path")));
  std::string recipe = text("dockerfile");
  if (out.output.empty()) out.error = "output_path is required";
  else if (qx::trim_space(recipe).empty()) out.error = "dockerfile is required";
  else if (qx::trim_space(text("context_path")).empty()) out.error = "context_path is required";
  out.instructions = recipe_instructions(recipe);
  return out;
}

// Runs the build's lines through sink; returns the failure text, or "" on success.
boost::asio::awaitable<std::string> run_build(const BuildRequest& b, const Simulator::Plan& plan,
                                              std::int64_t delay_ms, const lineSink& sink) {
  // Turns exceptions into a text, so a failed preparation is reported in the same way as a failed
  // instruction. It refers to b, which the awaiting coroutine keeps alive.
  auto prepare = [&b]() -> std::string {
    try {
      // Machines boot the tree with systemd-nspawn: the build starts from the cached Debian tree
      // (a bare tree in its place would keep the copy at boot from filling it).
      const bool machine = machines::enabled();
      if (machine) machines::fill_tree(b.output, "build " + b.output);
      prepare_minimal_rootfs(b.output, machine);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  std::string err = co_await qx::blocking(prepare);
  if (!err.empty()) co_return err;
  const std::size_t n = b.instructions.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The order is hold, delay, line, failure. With fail_at 2 and three instructions, "[1/3]" and
    // "[2/3]" are sent and then the build fails; a fail_at above the count never fires.
    co_await hold_if(plan, i + 1, "build");
    if (delay_ms > 0) co_await qx::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string line = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + b.instructions[i] + "\n";
    co_await sink(line);
    if (plan.fail_at > 0 && static_cast<std::size_t>(plan.fail_at) == i + 1) {
      co_return "instruction " + std::to_string(i + 1) + " failed: exit status 1";
    }
  }
  co_return "";
}

}  // namespace

boost::asio::awaitable<void> serve_build(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w,
                                         const Simulator::Plan& plan, bool raw) {
  const std::string path = req.path();
  try {
    if (req.method != "POST") {
      co_await qx::http::write_all(w, 405, kText, "method not allowed\n");
      co_return;
    }
    BuildRequest b = read_build_request(req);
    if (!b.error.empty()) {
      co_await qx::http::write_all(w, 400, kText, b.error + "\n");
      co_return;
    }
    const std::int64_t delay = sim.build_line_delay_ms();
    if (!raw) {
      // The whole form discards the lines but still goes through every hold and delay, so its
      // single reply comes as late as the stream would end.
      lineSink quiet = [](std::string_view) -> boost::asio::awaitable<void> { co_return; };
      std::string err = co_await run_build(b, plan, delay, quiet);
      if (err.empty()) {
        co_await qx::http::write_all(w, 200, "application/json", "{\"ok\":true}\n");
      } else {
        co_await qx::http::write_all(w, 500, kText, err + "\n");
      }
      qx::logf("platform-sim: POST %s -> %s", path.c_str(), err.empty() ? "built" : err.c_str());
      co_return;
    }
    // From here on the reply is written by hand and w is no longer used. The head gives no length,
    // so the body ends when the stream is closed below.
    auto taken = co_await w.hijack();
    qx::StreamPtr s = taken.stream;
    std::exception_ptr failed;
    try {
      co_await s->write_all("HTTP/1.1 200 OK\r\n\r\n");
      lineSink sink = [s](std::string_view line) -> boost::asio::awaitable<void> { co_await s->write_all(line); };
      std::string err = co_await run_build(b, plan, delay, sink);
      const std::string errLine = "ERROR: " + err + "\n";
      const std::string marker = result_marker(err.empty(), err);
      if (!err.empty()) co_await s->write_all(errLine);
      if (!plan.no_marker) co_await s->write_all(marker);
      qx::logf("platform-sim: POST %s -> stream ended (%s%s)", path.c_str(), err.empty() ? "built" : err.c_str(),
               plan.no_marker ? ", no marker" : "");
    } catch (...) {
      // The exception is kept until the stream has been closed, so both outcomes close it before
      // the error goes on to the outer handler.
      failed = std::current_exception();
    }
    s->close();
    if (failed) std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    qx::logf("platform-sim: POST %s -> build failed: %s", path.c_str(), qx::error_text(e).c_str());
  }
}

boost::asio::awaitable<void> serve_create_stream(Simulator& sim, const SimRequest& req,
                                                 qx::http::ResponseWriter& w, const Simulator::Plan& plan) {
  const std::string path = req.path();
  try {
    if (req.method != "POST") {
      co_await qx::http::write_all(w, 405, kText, "method not allowed\n");
      co_return;
    }
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      co_await qx::http::write_all(w, 400, kText, "request body must be a JSON object\n");
      co_return;
    }
    // The 200 goes out before any step runs, so a later failure, even a refused create, can be
    // told only by the ERROR line and the marker.
    w.header().set("Content-Type", kText);
    w.write_header(200);
    co_await w.flush();
    auto line = [&w](std::string_view text) -> boost::asio::awaitable<void> {
      co_await w.write(text);
      co_await w.flush();
    };
    const std::int64_t delay = sim.build_line_delay_ms();
    static const char* steps[] = {"STEP 1/4: validate config", "STEP 2/4: prepare rootfs",
                                  "STEP 3/4: create instance", "STEP 4/4: start instance"};
    std::string err;
    for (int i = 0; i < 4 && err.empty(); ++i) {
      co_await hold_if(plan, static_cast<std::size_t>(i + 1), "create stream");
      if (delay > 0) co_await qx::sleep_for(std::chrono::milliseconds(delay));
      const std::string stepLine = std::string(steps[i]) + "\n";
      co_await line(stepLine);
      // Checked before the create below: fail_at 3 ends the stream with no instance made, while
      // fail_at 4 leaves the one created at step 3 in place.
      if (plan.fail_at == i + 1) {
        err = "step " + std::to_string(i + 1) + " failed";
        break;
      }
      if (i == 2) {
        // Goes through handle() like a plain create, so it is validated and persisted the same
        // way. It bypasses plan(), so faults set for /api/create do not apply and the request log
        // does not show it.
        SimRequest create;
        create.method = "POST";
        create.target = "/api/create";
        create.headers = req.headers;
        create.body = req.body;
        SimReply r = sim.handle(create);
        // The refusal's text ends the loop through its condition, so the line of step 4 is not
        // sent.
        if (r.status != 200) err = std::string(qx::trim_space(r.body));
      }
    }
    const std::string errLine = "ERROR: " + err + "\n";
    const std::string marker = result_marker(err.empty(), err);
    if (!err.empty()) co_await line(errLine);
    if (!plan.no_marker) co_await line(marker);
    qx::logf("platform-sim: POST %s -> stream ended (%s%s)", path.c_str(), err.empty() ? "created" : err.c_str(),
             plan.no_marker ? ", no marker" : "");
  } catch (const std::exception& e) {
    qx::logf("platform-sim: POST %s -> create stream failed: %s", path.c_str(), qx::error_text(e).c_str());
  }
}

}  // namespace sim
