// Managed SSH port rules: payload defaults, state validation, port owners and the port check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "instances/instance_state.h"

namespace qx::admin {

// Owner lookup: (port, excluded name) -> owner name or "".
using portOwnerLookup = std::function<std::string(std::int64_t, std::string_view)>;

payloadMap applyManagedSSHDefaults(const payloadMap& payload);
// Throws qx::Error with the clash, loop or chain message. forwardTargetOwner may be empty.
void validateManagedSSHPortState(const instanceState& state, const portOwnerLookup& forwardTargetOwner);

// Same-instance conflict message for a loaded state (or "" when none).
std::string sameInstanceManagedPortConflict(const instanceState& state, std::int64_t port, std::string_view kind);

// First stored state (name order), other than excluded, whose forward / host SSHD port is port.
std::string storedSSHForwardPortOwner(const std::vector<instanceState>& states, std::int64_t port, std::string_view excluded);
std::string storedSSHServicePortOwner(const std::vector<instanceState>& states, std::int64_t port, std::string_view excluded);

struct portCheckResult {
  bool available = false;
  std::string message;
};

}  // namespace qx::admin
