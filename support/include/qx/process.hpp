// Running a program to its end with its combined output, bounded by a context.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qx/context.hpp"

namespace qx {

struct ProcessResult {
  int wait_status = 0;  // as waitpid gives it
  bool killed = false;  // the context ended and the process group was killed
  std::string output;   // standard output and error as they came, cut at the limit

  bool succeeded() const;  // exit status 0 and not killed
  // "exit status N" or "signal: killed" (lower-case signal description).
  std::string status_text() const;
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null and
// standard output and error into one pipe, in a process group of its own with
// an empty signal mask and default dispositions. When ctx ends, the whole group
// is killed; the call returns once the process is reaped. The process is
// killed as well when the calling thread or the whole caller dies (SIGKILL
// included): no command outlives the program that waits for it. Keeps at most
// output_limit bytes of output (the rest is read and dropped).
// Throws qx::Error "exec: \"NAME\": <errno text>" when the program cannot start.
ProcessResult run_combined(const Context& ctx, const std::vector<std::string>& argv,
                           std::size_t output_limit = std::size_t{1} << 20);

}  // namespace qx
