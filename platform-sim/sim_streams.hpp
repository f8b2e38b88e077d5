// The core's raw stream routes in the simulator: POST
// /api/instances/<selector>/exec-stream and .../tcp-stream answer 200 without a
// length, then run a yamux server session on the connection. Exec runs the
// command in the instance's bubblewrap sandbox; tcp-stream connects to
// host:port on the host's network (which the sandboxes share). With the systemd
// kind both enter the instance's booted machine (its processes and network).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "qx/http_server.hpp"
#include "sim_core.hpp"

namespace sim {

// Serves one stream route request whose body was read already; answers
// refusals itself. Never throws.
boost::asio::awaitable<void> serve_stream(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w,
                                          std::string sandbox_base);

// POST /sim/exec-place {"instance": SELECTOR}: where the instance's commands run, for the
// simulated instance control tool, which must run them where the streams do. A machine (the
// systemd kind) is booted first: {"kind":"machine","leader":PID}; else {"kind":"sandbox"}.
// 404 / 409 when the instance is missing / not running, 500 with the reason when the machine
// cannot boot.
boost::asio::awaitable<void> serve_exec_place(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w);

}  // namespace sim
