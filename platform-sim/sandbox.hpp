// The simulated instances' sandboxes: each instance is a bubblewrap sandbox
// with the host's system read-only, writable directories of the instance's own
// for its mutable parts, a PID namespace of its own and the host's network.
// A detached holder keeps the namespace alive; every command of the instance
// joins it (nsenter), so processes a command leaves running live on as they
// would in an instance. The directories live under the private platform root
// and the holders in its PID namespace, so both vanish with it and no write
// reaches the host's files.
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

// Makes the instance's directories and starts its holder on first use (or
// when the holder has ended), serialised by a lock file so concurrent commands
// of one instance agree. Returns the sandbox handle for command().
// Throws std::runtime_error with a message.
std::string prepare(const Spec& spec);

// Adds the login user (an entry in passwd, group and shadow of the etc directory given) when
// missing, as an instance's image would have it; an invalid name is left out.
void add_login_user(const std::string& etc_dir, const std::string& user);

// The command line that runs argv inside the sandbox, with a clean
// environment, in "/". Its exit status is argv's; killing it (or its process
// group) kills argv, not the instance.
std::vector<std::string> command(const std::string& sandbox, const std::vector<std::string>& argv);

}  // namespace sim::sandbox
