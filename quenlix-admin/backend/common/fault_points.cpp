/*
 * Compares each reached step with one name taken from the environment at start-up and kills the
 * process on a match.
 */
#include "common/fault_points.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace qx::admin {

namespace {

const std::string killAt = [] {
  const char* v = std::getenv("QX_TEST_KILL_AT");
  return std::string(v ? v : "");
}();

}  // namespace

void faultPoint(std::string_view step) {
  if (killAt.empty() || step != killAt) return;
  ::raise(SIGKILL);
}

}  // namespace qx::admin
