// The HTTP mode of quenlix-admin after its page tree is loaded: wait for the
// core's stream protocol, warm the built-in provider, build the router and
// serve it.
#pragma once

#include "core/core_client.h"

#include <qx/context.hpp>
#include <qx/runtime.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace qx::admin {

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:18081";

struct httpModeOptions {
  // Listen address; "" means kDefaultListenAddr.
  std::string listen;
  // Budget of the core capability probe.
  std::chrono::milliseconds probeBudget = streamProtocolInitTimeout;
  // Called with the bound address once the port is open.
  std::function<void(const std::string&)> onListening;
  // The server is closed when this ends; the program passes a context that
  // never ends.
  qx::Context stop = qx::Context::background();
};

// Returns only after `stop` ended; throws qx::Error on a fatal failure (the
// core never qualified, the port cannot be opened, serving failed).
qx::awaitable<void> runHTTPMode(httpModeOptions options);

}  // namespace qx::admin
