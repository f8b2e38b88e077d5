#include "ssh/ssh_forward_daemon.h"

namespace qx::admin {

// The listeners, control socket and publish gateway are not served yet: the
// daemon only stays up until it is told to stop.
qx::awaitable<void> RunSSHForwardDaemon(qx::Context ctx) { co_await qx::wait_done(ctx); }

}  // namespace qx::admin
