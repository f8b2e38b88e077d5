#pragma once

#include <string>

namespace qx::admin {

// The service's own deploy id: MORVITH_APP_DEPLOY_ID, else MORVITH_APP_ID
// (both trimmed); possibly empty.
std::string currentDeployID();

}  // namespace qx::admin
