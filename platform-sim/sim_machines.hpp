// The simulator's second kind of instance: a Debian root file system (copied from a cached tree
// made by scripts/make-sim-rootfs.sh) booted with systemd-nspawn, so that systemd units, sshd and
// the instance's own network behave as in a real instance. Commands and TCP connections enter the
// booted machine's namespaces (nsenter / setns). A machine boots on first use of a running
// instance and powers off when the instance stops or is deleted. All functions block.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim::machines {

struct Config {
  std::string cache_tree;   // the cached root file system (copied into each instance's tree)
  std::string machine_dir;  // trees of instances that name no "rootfs_dest_dir"
};

// Turns the kind on for every instance of this simulator.
void enable(Config config);
bool enabled();

struct Target {
  std::string name;
  std::string rootfs;        // the instance's "rootfs_dest_dir" ("" = machine_dir/name)
  std::string network_mode;  // "host" shares the host's network; anything else gets its own
  std::string login_user;    // the instance's "username", added to its tree when missing
};

// Fills tree from the cache when it holds no system yet (files already there stay); what names
// the tree in errors. Throws std::runtime_error.
void fill_tree(const std::string& tree, const std::string& what);
// Fills the instance's tree from the cache when it holds no system yet (files already there
// stay). Throws std::runtime_error.
void provision(const Target& t);
// Boots the machine unless it runs; returns the pid of its init. Throws std::runtime_error.
pid_t ensure_booted(const Target& t);
// Shuts the machine down (SIGKILL when it does not end); nothing when it does not run.
void power_off(const std::string& name);
void power_off_all();

// The command line that runs argv inside the machine whose init is leader.
std::vector<std::string> command(pid_t leader, const std::vector<std::string>& argv);
// A connected TCP socket to host:port seen from inside the machine; throws std::runtime_error.
int connect_tcp(pid_t leader, const std::string& host, int port);

}  // namespace sim::machines
