// Starting a child of the simulator: in a process group of its own (so it can be killed whole),
// with default signal dispositions and an empty signal mask whatever the simulator set.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

// Starts argv[0] (looked up in PATH) with argv; fa sets up its descriptors. Returns 0 and the
// child's pid, or the posix_spawn error number.
int spawn_in_own_group(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* fa, pid_t& pid);

}  // namespace sim
