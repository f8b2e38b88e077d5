/*
 * Runs the SSH-forward daemon: a manager refreshed on a five-second schedule, an HTTP control
 * server on a unix socket, and the publish gateway loop. The control server answers port checks
 * from the manager and reports the gateway's status from a runtime object that it shares with the
 * gateway. After the capability probe and a first refresh, both servers are spawned beside the
 * refresh loop. The end of the control server also ends the loop, after which the manager is shut
 * down and the gateway is awaited.
 */
#include "ssh/ssh_forward_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/stream.hpp>
#include <qx/text.hpp>

#include "common/json_reply.h"
#include "common/atomic_file.h"
#include "core/core_client.h"
#include "core/core_streams.h"
#include "instances/instance_state.h"
#include "publish/publish_gateway.h"
#include "publish/publish_store.h"
#include "ssh/forward_manager.h"
#include "ssh/port_check_client.h"

namespace qx::admin {

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(5);
constexpr auto kControlShutdownBudget = std::chrono::seconds(5);
constexpr auto kPublishGatewayRetry = std::chrono::seconds(5);

// Lower-cases the first letter so the text reads on after a prefix: "Permission denied" becomes
// "permission denied".
std::string errnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// Decides in three steps: the range, a reservation by the asking instance, then a real listen on
// the port. The reservation must come before the listen, because a port the manager already
// listens on for that instance would fail the bind and look taken. A port reserved under another
// name goes on to the listen test.
qx::awaitable<void> handleControlCheckPort(sshForwardManager& manager, qx::http::Request& req,
                                           qx::http::ResponseWriter& w) {
  std::int64_t port = 0;
  std::string name;
  std::string bad;
  try {
    qx::JsonFields f;
    f.add("port", port).add("name", name);
    co_await readJSON(req, f);
  } catch (const std::exception& e) {
    // The text is kept and the reply sent below, because C++ does not allow co_await inside a
    // catch handler.
    bad = qx::error_text(e);
  }
  if (!bad.empty()) {
    co_await writeError(w, 400, bad);
    co_return;
  }
  if (port < 1 || port > 65535) {
    co_await writeJSONStatus(w, 200, availability(false, "invalid port"));
    co_return;
  }
  std::string owner(qx::trim_space(manager.findReservedPortOwner(port)));
  if (!owner.empty() && owner == qx::trim_space(name)) {
    co_await writeJSONStatus(w, 200, availability(true, "port is already assigned to this instance"));
    co_return;
  }
  // The listen test runs outside the manager's mutex; a refresh binding the same port at the same
  // moment makes one of the two see "address already in use".
  std::string failure;
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    qx::ListenerPtr ln = qx::listen(ex, ":" + std::to_string(port));
    // Closed at once: the listen is just a probe, and a positive answer does not hold the port for
    // the caller.
    ln->close();
  } catch (const std::exception& e) {
    failure = std::string(qx::trim_space(qx::error_text(e)));
  }
  if (!failure.empty()) {
    co_await writeJSONStatus(w, 200, availability(false, failure));
    co_return;
  }
  co_await writeJSONStatus(w, 200, availability(true, "port is available"));
}

// Holds the control server's end: its error (none for a clean end) and a wake-up of the main loop.
struct controlResult {
  // Set after err has its final value, so a waiter may read err once this has fired.
  qx::Event done;
  std::optional<qx::Error> err;
};

}  // namespace

// Connects the manager to its sources: core rows plus stored instance states for the listing, and
// core TCP sessions for the connections. The lambdas hold shared pointers, so these clients live
// as long as the manager keeps the callbacks.
std::shared_ptr<sshForwardManager> newSSHForwardDaemonManager() {
  auto m = newSSHForwardManager();
  auto core = newDefaultCoreBackendClient();
  auto states = std::make_shared<instanceStateStore>();
  m->listItems = [core, states](qx::Context ctx) -> qx::awaitable<sshForwardSources> {
    sshForwardSources out;
    out.rows = co_await core->listCoreInstances(ctx);
    auto readStates = [states] { return states->list(); };
    out.states = co_await qx::blocking(readStates);
    co_return out;
  };
  auto opener = std::make_shared<coreTCPStreamOpener>(core);
  m->openTarget = [opener](qx::OpeningCtx ctx, std::string selector, int port) -> qx::awaitable<qx::StreamPtr> {
    co_return co_await opener->openTCPSessionStream(std::move(ctx), std::move(selector), "127.0.0.1",
                                                    port > 0 ? port : 22);
  };
  m->manageListeners = true;
  // Measured by bench/forward: larger copies keep a relayed connection at the rate of a bare
  // core TCP session; peers never see the size.
  m->relayBufferSize = 64 * 1024;
  return m;
}

qx::http::Handler newSSHForwardControlMux(std::shared_ptr<sshForwardManager> manager,
                                          std::shared_ptr<httpPublishGatewayRuntime> status) {
  auto router = std::make_shared<qx::http::Router>();
  router->handle("/check-port", [manager](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
    if (req.method != "POST") {
      co_await writeError(w, 405, "method not allowed");
      co_return;
    }
    co_await handleControlCheckPort(*manager, req, w);
  });
  router->handle("/publish-http-gateway-status",
                 [status](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
                   if (req.method != "GET") {
                     co_await writeError(w, 405, "method not allowed");
                     co_return;
                   }
                   qx::Json snap = status->snapshot();
                   co_await writeJSONStatus(w, 200, snap);
                 });
  // The returned handler owns the router, and the routes own the manager and status, so the caller
  // need not keep them alive.
  return [router](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
    co_await router->serve(req, w);
  };
}

// Serves the control socket until ctx ends or the server fails, then removes the socket file on
// both paths. Failures before serving starts are thrown directly.
qx::awaitable<void> serveSSHForwardControlWithPublishRuntime(qx::Context ctx,
                                                             std::shared_ptr<sshForwardManager> manager,
                                                             std::shared_ptr<httpPublishGatewayRuntime> status) {
  auto [rawPath, isUnix] = unixSocketPath(sshForwardControlAddr());
  std::string path(qx::trim_space(rawPath));
  // The client also accepts a TCP address from the same setting, but the daemon serves a unix
  // socket alone and stops here for anything else.
  if (!isUnix || path.empty()) throw qx::Error("ssh forward control address must be a unix socket");
  auto slash = path.rfind('/');
  // "/run/a/x.sock" creates "/run/a"; a bare name or a file directly under the root needs no
  // directory.
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), 0755);
  // Clears a socket file left by an earlier run. ENOENT is the normal case after a clean stop.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw qx::Error("remove " + path + ": " + errnoText(errno));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Bound under a temporary name and renamed once its mode is set: a client
  // never finds the socket with the umask's mode.
  const std::string tmpPath = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmpPath.c_str());
  qx::Address addr;
  addr.kind = qx::Address::Kind::unix_socket;
  addr.path = tmpPath;
  qx::ListenerPtr ln = qx::listen(ex, addr);
  if (::chmod(tmpPath.c_str(), 0666) != 0 || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    // Saved first, because close and unlink can overwrite errno before the message is built.
    int e = errno;
    ln->close();
    ::unlink(tmpPath.c_str());
    throw qx::Error("publish control socket " + path + ": " + errnoText(e));
  }

  qx::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  auto server = std::make_shared<qx::http::Server>(newSSHForwardControlMux(manager, status), options);
  std::optional<qx::Error> failed;
  try {
    co_await qx::http::serve_until(ctx, server, ln, kControlShutdownBudget);
  } catch (const std::exception& e) {
    // Held back rather than thrown here, so that the socket file is removed first.
    failed = qx::Error(qx::error_text(e));
  }
  ::unlink(path.c_str());
  if (failed) {
    qx::Error err = *failed;
    throw err;
  }
}

// Starts the parts in order and takes them down again whichever one ends first. An exception from
// start-up or the loop is rethrown after the clean-up; otherwise the control server's error, if
// there is one, is thrown.
qx::awaitable<void> RunSSHForwardDaemon(qx::Context ctx) {
  backendConfig target = quenlixBackendConfig();
  std::exception_ptr probeFailed;
  try {
    co_await initStreamProtocolCapabilities(ctx, target);
  } catch (...) {
    probeFailed = std::current_exception();
  }
  // Told to stop while still waiting for the core: a clean stop, nothing listens yet.
  if (probeFailed && ctx.done()) co_return;
  if (probeFailed) std::rethrow_exception(probeFailed);

  auto manager = newSSHForwardDaemonManager();
  auto status = std::make_shared<httpPublishGatewayRuntime>();
  auto ex = co_await boost::asio::this_coro::executor;
  std::exception_ptr failed;
  auto control = std::make_shared<controlResult>();
  // Ends with ctx or when the control server finishes. The loop and the gateway run under it,
  // while the control server runs under ctx itself.
  qx::Context loopCtx = ctx.with_cancel();
  bool controlStarted = false;
  bool gatewayStarted = false;
  auto gatewayDone = std::make_shared<qx::Event>();
  try {
    // Done before either server is spawned. If it throws, both started flags are still false, so
    // the clean-up does not wait for events that nobody would set.
    co_await manager->refresh(ctx);
    controlStarted = true;
    // The coroutine takes its values as parameters, which are copied into its frame. Captures
    // would live in the temporary lambda, which is gone by the time the coroutine resumes.
    qx::spawn(
        ex,
        [](qx::Context ctx, std::shared_ptr<sshForwardManager> manager, std::shared_ptr<httpPublishGatewayRuntime> status,
           std::shared_ptr<controlResult> control, qx::Context loopCtx) -> qx::awaitable<void> {
          try {
            co_await serveSSHForwardControlWithPublishRuntime(ctx, manager, status);
          } catch (const std::exception& e) {
            control->err = qx::Error(qx::error_text(e));
          }
          control->done.set();
          // Wakes the refresh loop from its sleep, so the daemon does not run on without its
          // control socket.
          loopCtx.cancel();
        }(ctx, manager, status, control, loopCtx),
        "ssh forward control");

    gatewayStarted = true;
    qx::spawn(
        ex,
        [](qx::Context ctx, std::shared_ptr<httpPublishGatewayRuntime> status,
           std::shared_ptr<qx::Event> gatewayDone) -> qx::awaitable<void> {
          try {
            auto opener = std::make_shared<coreTCPStreamOpener>(newDefaultCoreBackendClient());
            co_await runHTTPPublishGatewayLoopWithServe(ctx, kPublishGatewayRetry, newHTTPPublishStore(), opener,
                                                        status, nullptr);
          } catch (const std::exception& e) {
            // A gateway failure is logged and does not stop the forwarding. The event after it is
            // still set, so the clean-up cannot hang on it.
            qx::logf("quenlix hux publish gateway failed: %s", qx::error_text(e).c_str());
          }
          gatewayDone->set();
        }(loopCtx, status, gatewayDone),
        "publish gateway");

    // One refresh at a time; ticks that fall due during a long refresh are dropped.
    auto next = std::chrono::steady_clock::now() + kRefreshEvery;
    while (!loopCtx.done()) {
      auto wait = next - std::chrono::steady_clock::now();
      if (wait > std::chrono::steady_clock::duration::zero()) {
        try {
          co_await qx::sleep_for(wait, loopCtx);
        } catch (const std::exception&) {
          // A cancelled sleep is the ordinary way out and not a failure, so it goes to the
          // clean-up without setting failed.
          break;
        }
      }
      co_await manager->refresh(loopCtx);
      // Moves next past the present in whole steps. With next at 5 s and a refresh that ends at 17
      // s, it goes through 10 and 15 to 20, which keeps the original rhythm.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += kRefreshEvery;
    }
  } catch (...) {
    // Stored because the clean-up below must co_await, which a catch handler cannot do.
    failed = std::current_exception();
  }
  co_await manager->shutdown();
  if (gatewayStarted) {
    // The gateway stops with the loop (its server gives running exchanges up to 5 s).
    loopCtx.cancel();
    co_await gatewayDone->wait();
  }
  if (failed) std::rethrow_exception(failed);
  if (controlStarted) {
    // Once the context has ended, the control server removes its socket within its budget.
    co_await control->done.wait();
    if (control->err) {
      qx::Error err = *control->err;
      throw err;
    }
  }
}

}  // namespace qx::admin
