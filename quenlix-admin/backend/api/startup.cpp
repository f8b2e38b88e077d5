#include "api/startup.h"

#include "api/router.h"
#include "providers/webshell_providers.h"

#include <qx/http_server.hpp>
#include <qx/stream.hpp>

#include <boost/asio/this_coro.hpp>

namespace qx::admin {
namespace {

qx::awaitable<void> closeWhenDone(qx::Context stop, std::shared_ptr<qx::http::Server> server) {
  co_await qx::wait_done(stop);
  server->close();
}

}  // namespace

qx::awaitable<void> runHTTPMode(httpModeOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;

  // The port stays closed unless the core speaks the multiplexed stream protocol.
  co_await InitStreamProtocolCapabilities(qx::Context::background(), options.probeBudget);

  qx::spawn(ex, WarmDefaultWebshellProvider(qx::Context::background()), "webshell provider warm-up");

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
}

}  // namespace qx::admin
