// The second process mode: the SSH-forward daemon.
#pragma once

#include <qx/context.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

// Runs until ctx ends (SIGINT or SIGTERM); returns normally after a clean
// stop and throws qx::Error on a fatal failure.
qx::awaitable<void> RunSSHForwardDaemon(qx::Context ctx);

}  // namespace qx::admin
