// Blocking helpers shared by the road tests and the forward benchmark: running a coroutine to
// its end on the global runtime, and a service started inside an instance over an exec stream.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <qx/runtime.hpp>
#include <qx/stream.hpp>

#include "core/core_streams.h"

namespace insideservice {

template <class T>
T run(qx::awaitable<T> task) {
  return qx::block_on_value(qx::Runtime::global().executor(), std::move(task));
}
inline void run(qx::awaitable<void> task) { qx::block_on(qx::Runtime::global().executor(), std::move(task)); }

// The service prints "port N" first and ends when its input ends, so the returned stream keeps
// it running.
inline qx::admin::execStreamConnPtr startInsideService(const qx::admin::execSessionCreateRequest& req, int& port) {
  auto client = qx::admin::newDefaultCoreBackendClient();
  auto conn = run(qx::admin::openExecSessionStream(
      *client, qx::opening(qx::Context().with_timeout(std::chrono::seconds(60))), nullptr, req));
  std::string out = run([](qx::admin::execStreamConnPtr c) -> qx::awaitable<std::string> {
    std::string got;
    char b[256];
    while (got.find('\n') == std::string::npos) {
      std::size_t n = co_await c->read_some(b, sizeof b);
      if (n == 0) break;
      got.append(b, n);
    }
    co_return got;
  }(conn));
  if (out.rfind("port ", 0) != 0) throw std::runtime_error("inside service did not start: " + out);
  port = std::atoi(out.c_str() + 5);
  return conn;
}

}  // namespace insideservice
