// The second process mode: the SSH-forward daemon, its control socket and
// the forward manager in its active role.
#pragma once

#include <memory>
#include <mutex>

#include <qx/context.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

namespace qx::admin {

class sshForwardManager;
class httpPublishGatewayRuntime;

// Runs until ctx ends (SIGINT or SIGTERM); returns normally after a clean
// stop and throws qx::Error on a fatal failure.
qx::awaitable<void> RunSSHForwardDaemon(qx::Context ctx);


// Active manager: core list and stored states, core TCP sessions, host TCP listeners, its own
// runtime store.
std::shared_ptr<sshForwardManager> newSSHForwardDaemonManager();

// The two control routes.
qx::http::Handler newSSHForwardControlMux(std::shared_ptr<sshForwardManager> manager,
                                          std::shared_ptr<httpPublishGatewayRuntime> status);

// One life of the control-socket server on sshForwardControlAddr(): returns when ctx ends
// (socket file removed), throws when it cannot start or serving fails.
qx::awaitable<void> serveSSHForwardControlWithPublishRuntime(qx::Context ctx,
                                                             std::shared_ptr<sshForwardManager> manager,
                                                             std::shared_ptr<httpPublishGatewayRuntime> status);

}  // namespace qx::admin
