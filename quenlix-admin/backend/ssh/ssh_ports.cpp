/*
 * Settles which SSH ports an instance uses and finds clashes between them. Defaults are written to
 * a copy of the request payload, while the checks read loaded instanceState values through their
 * effective port methods. validateManagedSSHPortState throws on a clash and learns about other
 * instances only through the lookup it is given; the remaining checks return text, with "" meaning
 * nothing was found. No state is kept between calls.
 */
#include "ssh/ssh_ports.h"

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

namespace qx::admin {

payloadMap applyManagedSSHDefaults(const payloadMap& payload) {
  payloadMap out = payload.is_object() ? payload : payloadMap::object();
  bool ssh = payloadSwitch(payload, "enable_ssh").value_or(true);
  std::int64_t port = payloadNumber(payload, "ssh_port").value_or(0);
  std::string mode = payloadText(payload, "network_mode");
  if (!ssh) {
    out["ssh_port"] = 0;
  } else if (mode != "host") {
    // Outside host mode a requested port is overridden: ssh_port 2222 becomes 22. In host mode
    // 2222 stays and -5 becomes 0.
    out["ssh_port"] = 22;
  } else {
    out["ssh_port"] = port > 0 ? port : 0;
  }
  // Only an explicit false clears the forward ports; an absent switch leaves them as received.
  if (auto fwd = payloadSwitch(payload, "ssh_forward_enabled"); fwd && !*fwd) {
    out["ssh_forward_port"] = 0;
    out["ssh_forward_target_port"] = 0;
  }
  return out;
}

void validateManagedSSHPortState(const instanceState& state, const portOwnerLookup& forwardTargetOwner) {
  if (qx::trim_space(state.NetworkMode) != "host") return;
  auto service = state.effectiveSSHServicePort();
  auto forward = state.effectiveSSHForwardPort();
  auto target = state.effectiveSSHForwardTargetPort();
  if (state.EnableSSH && service > 0 && forward > 0 && service == forward) {
    throw qx::Error("host network sshd port " + std::to_string(service) +
                    " conflicts with this instance ssh forward listener");
  }
  if (!state.SSHForwardEnabled || forward <= 0 || target <= 0) return;
  if (forward == target) {
    throw qx::Error("host network ssh forward target port " + std::to_string(target) +
                    " points back to this instance ssh forward listener");
  }
  // Passing the state's own name excludes its stored record from the search. An empty
  // std::function would throw when called, hence the test.
  if (forwardTargetOwner) {
    auto owner = forwardTargetOwner(target, state.Name);
    if (!owner.empty()) {
      throw qx::Error("host network ssh forward target port " + std::to_string(target) +
                      " points to ssh forward listener of quenlix instance " + owner);
    }
  }
}

// The port is compared with the opposite listener: kind "ssh_forward" against sshd, "ssh_service"
// against the forward. Any other kind yields "".
std::string sameInstanceManagedPortConflict(const instanceState& state, std::int64_t port, std::string_view kind) {
  if (port <= 0) return "";
  if (qx::trim_space(state.NetworkMode) != "host") return "";
  auto k = qx::trim_space(kind);
  if (k == "ssh_forward" && state.EnableSSH && port == state.effectiveSSHServicePort()) {
    return "port conflicts with this instance sshd listener";
  }
  if (k == "ssh_service" && state.SSHForwardEnabled && port == state.effectiveSSHForwardPort()) {
    return "port conflicts with this instance ssh forward listener";
  }
  return "";
}

std::string storedSSHForwardPortOwner(const std::vector<instanceState>& states, std::int64_t port,
                                      std::string_view excluded) {
  if (port <= 0) return "";
  auto ex = qx::trim_space(excluded);
  for (const auto& s : states) {
    // A blank excluded name skips nobody.
    if (!ex.empty() && s.Name == ex) continue;
    if (s.effectiveSSHForwardPort() == port) return s.Name;
  }
  return "";
}

std::string storedSSHServicePortOwner(const std::vector<instanceState>& states, std::int64_t port,
                                      std::string_view excluded) {
  if (port <= 0) return "";
  auto ex = qx::trim_space(excluded);
  for (const auto& s : states) {
    if (!ex.empty() && s.Name == ex) continue;
    // applyManagedSSHDefaults gives non-host instances with SSH on port 22, so without this filter
    // they would all appear to own it.
    if (s.NetworkMode != "host") continue;
    if (s.effectiveSSHServicePort() == port) return s.Name;
  }
  return "";
}

}  // namespace qx::admin
