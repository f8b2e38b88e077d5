#pragma once

#include <string>
#include <string_view>

namespace qx::admin {

// The displayed form of a host: without brackets and port, an IPv6 address
// put back in brackets; "" for a blank value.
std::string normalizeSSHHost(std::string_view value);
// The host shown in SSH commands: normalizeSSHHost of MORVITH_BOX_DOMAIN.
std::string resolveDisplaySSHHost();

}  // namespace qx::admin
