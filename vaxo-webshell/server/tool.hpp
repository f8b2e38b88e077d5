// The instance control tool: the one way the server reaches instances. Runs
// "/qorinit/quenlixctl" as a child process with the server's environment and
// working directory, in a process group of its own so that a limit or a
// cancellation kills the tool together with everything it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qx/context.hpp"

namespace vaxo::server {

inline constexpr const char* kInstanceToolPath = "/qorinit/quenlixctl";

struct ToolRun {
  std::vector<std::string> args;          // after the program path
  std::optional<std::string> stdin_data;  // written whole, then closed; nullopt: empty input
  bool separate = false;                  // standard output and error apart (else combined)
  std::chrono::steady_clock::duration limit{};  // 0: only the context bounds the run
  std::string program = kInstanceToolPath;
};

struct ToolResult {
  std::string combined;  // both streams in the order written (not separate)
  std::string out, err;  // separate
};

// The run's outcome without the throw: `error` is the bare failure ("exit
// status 1", "signal: killed", "fork/exec <path>: <reason>"), empty on success;
// the output is kept either way.
struct ToolOutcome {
  ToolResult result;
  std::string error;
};
ToolOutcome runInstanceToolOutcome(const qx::Context& ctx, const ToolRun& run);

// Blocks until the tool ends. A failure throws qx::Error in the form of a
// failed instance command: the error ("exit status 1", "signal: killed",
// "fork/exec <path>: <reason>"), then ": " and the trimmed combined output (or
// standard error when separate) when that is not blank.
ToolResult runInstanceTool(const qx::Context& ctx, const ToolRun& run);

// Every value placed into a shell script: 'text' with each ' as '"'"'.
std::string shellQuote(std::string_view s);

// In a forked child: its own process group, default signal handling, the three standard
// descriptors, then exec of argv[0]; a failed exec writes its errno to execReport. Never returns.
[[noreturn]] void execToolChild(int in, int out, int err, char* const* argv, int execReport);

}  // namespace vaxo::server
