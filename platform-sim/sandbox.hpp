// The simulated instances' sandboxes: each instance's commands run under
// bubblewrap with the host's system read-only, writable directories of the
// instance's own for its mutable parts, a PID namespace of their own and the
// host's network. The directories live under the private platform root, so
// they vanish with it and no write reaches the host's files.
#pragma once

#include <string>
#include <vector>

namespace sim::sandbox {

// Mutable parts of an instance; each is a directory of its own in the sandbox.
inline constexpr const char* kWritableDirs[] = {"/etc", "/root", "/home", "/tmp",
                                               "/usr/local", "/run", "/var"};

// QX_SIM_SANDBOX_DIR, else "/qorapp/var/platform-sim/sandboxes".
std::string default_base_dir();

struct Spec {
  std::string base_dir;    // holds one directory per instance
  std::string instance;    // a valid instance name (no "/" or "..")
  std::string login_user;  // added to the sandbox's user database when missing; "" = none
};

// Makes the instance's directories on first use (serialised by a lock file, so
// concurrent commands of one instance agree) and returns the sandbox directory.
// Throws std::runtime_error with a message.
std::string prepare(const Spec& spec);

// The bubblewrap command line that runs argv inside the sandbox directory made
// by prepare(). The sandbox dies with the process that runs it.
std::vector<std::string> command(const std::string& sandbox_dir, const std::vector<std::string>& argv);

}  // namespace sim::sandbox
