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

// What to start: the program with its arguments and which pipes it gets.
struct ToolSpawn {
  std::string program = kInstanceToolPath;
  std::vector<std::string> args;  // after the program path
  bool stdinPipe = true;          // false: standard input is /dev/null
  bool separate = false;          // standard error on a pipe of its own (else with standard output)
};

// A started tool: the parent's ends of its pipes and a pidfd, each closed by
// the destructor (-1 where there is none). The process is neither killed nor
// reaped here: the owner does both.
struct ToolProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1, pidfd = -1;
  ToolProcess() = default;
  ToolProcess(ToolProcess&& o) noexcept;
  ToolProcess& operator=(ToolProcess&&) = delete;
  ~ToolProcess();
  // Hands a descriptor over to the caller (-1 is left behind).
  static int take(int& fd) {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Starts the tool in a process group of its own (so that it can be killed
// with everything it started) once the exec has succeeded. Throws qx::Error
// "fork/exec <program>: <reason>" when it could not be started (the child is
// reaped then), and for a failed pipe or pidfd.
ToolProcess spawnTool(const ToolSpawn& launch);

}  // namespace vaxo::server
