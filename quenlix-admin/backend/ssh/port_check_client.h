// Client of the SSH-forward daemon's control socket for host port checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

inline constexpr std::string_view defaultSSHForwardControlAddr = "unix:///qorapp/run/quenlix/ssh-forward-control.sock";

// QUENLIX_HUX_SSH_FORWARD_CONTROL_ADDR (trimmed), else the default socket.
std::string sshForwardControlAddr();

struct hostPortAvailability {
  bool available = false;
  std::string message;
};

// POST "/check-port" {"port", "name"} to the daemon, under ctx or 5 s when ctx has no deadline.
// Throws qx::Error: transport and decoding errors as they are; another status than 200 as the
// reply's trimmed "message" or the status line.
qx::awaitable<hostPortAvailability> checkHostPortAvailability(qx::Context ctx, std::int64_t port, std::string_view name);

}  // namespace qx::admin
