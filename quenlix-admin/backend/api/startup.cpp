#include "api/startup.h"

#include "api/router.h"
#include "common/running_operations.h"
#include "instances/instance_state.h"
#include "providers/webshell_providers.h"
#include "snapshots/interrupted_work.h"

#include <qx/http_server.hpp>
#include <qx/log.hpp>
#include <qx/stream.hpp>

#include <boost/asio/this_coro.hpp>

namespace qx::admin {
namespace {

// Closing the server ends every request's context: the copies they run are killed.
qx::awaitable<void> closeWhenDone(qx::Context stop, std::shared_ptr<qx::http::Server> server) {
  co_await qx::wait_done(stop);
  server->close();
}

void recoverBeforeServing() {
  std::vector<instanceState> states;
  try {
    states = instanceStateStore().list();
  } catch (const std::exception& e) {
    qx::logf("quenlix hux start-up recovery: states unreadable: err=%s", qx::error_text(e).c_str());
  }
  recoverInterruptedWork(states);
}

}  // namespace

qx::awaitable<void> runHTTPMode(httpModeOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;

  // The port stays closed unless the core speaks the multiplexed stream protocol.
  // A stop during the probe ends the start-up there.
  std::exception_ptr probeErr;
  try {
    co_await InitStreamProtocolCapabilities(options.stop, options.probeBudget);
  } catch (...) {
    probeErr = std::current_exception();
  }
  if (options.stop.done()) co_return;
  if (probeErr) std::rethrow_exception(probeErr);

  qx::spawn(ex, WarmDefaultWebshellProvider(qx::Context::background()), "webshell provider warm-up");

  // What a killed predecessor left half done is finished or undone before any request or
  // background loop (autostart, automatic snapshots) runs.
  co_await qx::run_blocking(recoverBeforeServing);
  auto mux = NewMux();
  qx::http::ServerOptions serverOptions;
  serverOptions.read_header_timeout = std::chrono::seconds(10);
  // Connections still finishing after the server closed keep the router alive.
  qx::http::Handler handler = [mux](qx::http::Request& req, qx::http::ResponseWriter& w) {
    return mux->router->serve(req, w);
  };
  auto server = std::make_shared<qx::http::Server>(std::move(handler), serverOptions);

  std::string addr = options.listen.empty() ? std::string(kDefaultListenAddr) : options.listen;
  qx::ListenerPtr listener = qx::listen(ex, addr);
  if (options.onListening) options.onListening(listener->address());
  qx::spawn(ex, closeWhenDone(options.stop, server), "http server stop");
  co_await server->serve(listener);
  // The stop: every long operation is cancelled, and its own clean-up has run when this returns.
  if (options.stop.done()) co_await serviceOperations().stopAndWait();
}

}  // namespace qx::admin
