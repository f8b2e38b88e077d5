/*
 * Finds the service's deploy id through two environment variables, tried in order.
 */
#include "core/deploy_id.h"

#include <qx/text.hpp>

namespace qx::admin {

std::string currentDeployID() {
  std::string id = qx::env("MORVITH_APP_DEPLOY_ID");
  if (id.empty()) id = qx::env("MORVITH_APP_ID");
  return id;
}

}  // namespace qx::admin
