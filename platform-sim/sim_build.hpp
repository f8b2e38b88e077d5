// The core's build and streamed create routes in the simulator. It cannot build an image: a
// build prepares its output directory as a minimal root file system (the directories the
// admin's first-boot step writes into), writes one line per recipe instruction with the
// configured delay and ends with the result marker. A fault's "fail_at" fails the build (or
// the create) at that instruction (step); "no_marker" ends the stream without a marker;
// "hold_at" pauses before that instruction (step) until POST /sim/release.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "qx/http_server.hpp"
#include "sim_core.hpp"

namespace sim {

// The recipe's instructions, one text each (continuation lines joined with one blank).
std::vector<std::string> recipe_instructions(std::string_view dockerfile);
// Creates dir and the directories of a bare root file system. keep_modes leaves the modes of
// directories that already exist (a copied Debian tree's /tmp stays 1777). Throws
// std::runtime_error.
void prepare_minimal_rootfs(const std::string& dir, bool keep_modes = false);
// "__QUENLIX_RESULT__:" + {"ok":true} or {"error":...,"ok":false} + "\n".
std::string result_marker(bool ok, std::string_view error = {});

// Lets every held build and create stream go on.
void release_holds();

// POST /api/rootfs/dockerfile/build (whole), .../build-stream (raw stream of lines) and
// /api/create-stream (a streamed reply). Never throw.
boost::asio::awaitable<void> serve_build(Simulator& sim, const SimRequest& req, qx::http::ResponseWriter& w,
                                         const Simulator::Plan& plan, bool raw);
boost::asio::awaitable<void> serve_create_stream(Simulator& sim, const SimRequest& req,
                                                 qx::http::ResponseWriter& w, const Simulator::Plan& plan);

}  // namespace sim
