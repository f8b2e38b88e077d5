// Shared helpers of the support tests: one runtime, blocking runs, a server on
// a real listening socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"

namespace qxt {

inline qx::Runtime& rt() {
  static qx::Runtime* r = new qx::Runtime(4);
  return *r;
}

// Runs a coroutine-returning callable to its end on the runtime.
template <class F>
void run(F&& f) {
  qx::block_on(rt().executor(), f());
}

// A generous guard so a broken test fails instead of hanging; never a timing assertion.
inline qx::Context guard_ctx() { return qx::Context().with_timeout(std::chrono::seconds(20)); }

struct TestServer {
  std::unique_ptr<qx::http::Server> srv;
  qx::ListenerPtr listener;
  std::string addr;  // "127.0.0.1:port" or the unix path

  explicit TestServer(qx::http::Handler h, std::string listen_addr = "127.0.0.1:0",
                      qx::http::ServerOptions opt = {}) {
    srv = std::make_unique<qx::http::Server>(std::move(h), opt);
    listener = qx::listen(rt().executor(), listen_addr);
    addr = listen_addr[0] == '/' ? listen_addr : "127.0.0.1:" + std::to_string(listener->port());
    qx::spawn(rt().executor(), srv->serve(listener), "test serve");
  }
  ~TestServer() { srv->close(); }
  std::string url(const std::string& path) const { return "http://" + addr + path; }
};

// Descriptors the process holds now.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::string temp_socket_path(const std::string& name) {
  std::string p = "/tmp/qxs-" + std::to_string(::getpid()) + "-" + name + ".sock";
  ::unlink(p.c_str());
  return p;
}

}  // namespace qxt
