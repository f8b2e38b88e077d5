#include <gtest/gtest.h>

#include "qx/reverse_proxy.hpp"
#include "qx/text.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;
using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;
using qxt::run;

namespace {

// A proxy in front of a backend on a unix socket, as the admin's core pass-through.
std::shared_ptr<qx::http::ReverseProxy> unix_proxy(const std::string& path) {
  return std::make_shared<qx::http::ReverseProxy>(qx::http::ReverseProxyOptions{
      .dial = [path](qx::OpeningCtx ctx, const Request&) -> awaitable<qx::StreamPtr> {
        co_return co_await qx::dial_unix(std::move(ctx), path);
      },
  });
}

}  // namespace

TEST(ReverseProxy, StreamsBothBodiesAndPassesHeaders) {
  auto go_on = std::make_shared<qx::Event>();
  std::string sock = qxt::temp_socket_path("backend1");
  qxt::TestServer backend(
      [go_on](Request& req, ResponseWriter& w) -> awaitable<void> {
        if (req.path == "/echo") {
          std::string body = co_await req.read_body();
          w.header().set("X-Seen-Host", req.host);
          w.header().set("X-Seen-Conn", req.headers.get("Connection"));
          w.header().set("X-Seen-User", req.headers.get("X-Qx-User-Id"));
          w.header().set("X-Seen-Query", req.raw_query);
          w.header().set("X-Seen-Forwarded", req.headers.get("X-Forwarded-For"));
          co_await w.write("len=" + std::to_string(body.size()) + " head=" + body.substr(0, 5));
          co_return;
        }
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        co_await w.write("step 1\n");
        co_await w.flush();
        co_await qx::with_ctx(qxt::guard_ctx(), go_on->wait());
        co_await w.write("step 2\n");
      },
      sock);
  auto proxy = unix_proxy(sock);
  qxt::TestServer front(proxy->handler());
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    // Response streaming: the first line arrives while the backend is still inside.
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), {"POST", front.url("/api/create-stream")});
    EXPECT_EQ(r->status, 200);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      std::size_t n = co_await r->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "step 1\n");
    go_on->set();
    got += co_await r->read_all();
    EXPECT_EQ(got, "step 1\nstep 2\n");

    // Request streaming with an unknown length (chunked) and header handling.
    std::size_t sent = 0;
    const std::size_t total = 5 << 20;
    qx::http::ClientRequest rq{"POST", front.url("/echo?a=1&b=%2F")};
    rq.headers.add("X-QX-USER-ID", "u7");
    rq.headers.add("Connection", "X-Drop-Me");
    rq.headers.add("X-Drop-Me", "secret");
    rq.headers.add("X-Forwarded-For", "10.0.0.1");
    rq.host = "front.example";
    rq.body_source = [&sent, total](char* data, std::size_t size) -> awaitable<std::size_t> {
      std::size_t n = std::min(size, total - sent);
      std::memset(data, 'z', n);
      sent += n;
      co_return n;
    };
    r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(co_await r->read_all(), "len=" + std::to_string(total) + " head=zzzzz");
    EXPECT_EQ(r->headers.get("X-Seen-Host"), "front.example");
    EXPECT_EQ(r->headers.get("X-Seen-User"), "u7");
    EXPECT_EQ(r->headers.get("X-Seen-Query"), "a=1&b=%2F");
    EXPECT_EQ(r->headers.get("X-Seen-Conn"), "");
    EXPECT_EQ(r->headers.get("X-Seen-Forwarded"), "10.0.0.1, 127.0.0.1");
  });
  ::unlink(sock.c_str());
}

TEST(ReverseProxy, CarriesUpgradesBothWays) {
  std::string sock = qxt::temp_socket_path("backend2");
  qxt::TestServer backend(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        if (!qx::iequals(req.headers.get("Upgrade"), "echo-proto")) {
          co_await qx::http::write_text_error(w, 400, "no upgrade");
          co_return;
        }
        auto h = co_await w.hijack();
        // Bytes right behind the 101 head, in the same write.
        co_await h.stream->write_all(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo-proto\r\n\r\nhello;");
        auto s = qx::prepend_bytes(h.stream, h.leftover);
        co_await qx::copy_stream(*s, *s);
        s->close();
      },
      sock);
  auto proxy = unix_proxy(sock);
  qxt::TestServer front(proxy->handler());
  run([&]() -> awaitable<void> {
    auto conn = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), front.addr);
    std::string head = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo-proto\r\n\r\n";
    auto r = co_await qx::http::raw_exchange(qx::opening(qxt::guard_ctx()), conn, head, "ping;", "GET");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.stream);
    if (!r.stream) co_return;
    std::string got;
    char buf[256];
    while (got.size() < std::string("hello;ping;").size()) {
      std::size_t n = co_await r.stream->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "hello;ping;");
    co_await r.stream->write_all("pong");
    got.clear();
    while (got.size() < 4) {
      std::size_t n = co_await r.stream->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "pong");
    r.stream->close();
  });
  ::unlink(sock.c_str());
}

TEST(ReverseProxy, BackendDownGives502WithDialError) {
  std::string sock = qxt::temp_socket_path("nobody");
  auto proxy = unix_proxy(sock);
  qxt::TestServer front(proxy->handler());
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), {"GET", front.url("/api/anything")});
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(co_await r->read_all(), "dial unix " + sock + ": connect: no such file or directory\n");
  });
}
