// Test-only crash points of the long operations. The crash tests start the service with
// QX_TEST_KILL_AT naming one step; reaching it, the process kills itself with SIGKILL, exactly as
// a crash there would. Read once when the program starts; unset (always, outside those tests)
// every point is a no-op, and no request can set it.
#pragma once

#include <string_view>

namespace qx::admin {

void faultPoint(std::string_view step);

}  // namespace qx::admin
