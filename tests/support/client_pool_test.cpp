// Keep-alive connection reuse of the client and the proxy.
#include <gtest/gtest.h>

#include <atomic>

#include "qx/reverse_proxy.hpp"
#include "qx/text.hpp"
#include "test_util.hpp"

using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;
using qxt::run;

namespace {

// Answers each request with the client's address, which names its connection.
awaitable<void> conn_id_handler(Request& req, ResponseWriter& w) {
  if (req.path == "/close") w.header().set("Connection", "close");
  if (req.path == "/big") {
    co_await w.write(std::string(1 << 20, 'b'));
    co_return;
  }
  co_await w.write(req.remote_addr);
}

}  // namespace

// A connection is reused only after its reply was read whole and allowed
// keep-alive; the client's own per-host pool and a fixed_dialer transport alike.
TEST(Client, ReusesAConnectionOnlyAfterAWholeKeepAliveReply) {
  qxt::TestServer ts(conn_id_handler);
  for (bool via_transport : {false, true}) {
    qx::http::Client::Options o;
    if (via_transport) o.dialer = qx::http::fixed_dialer(qx::parse_address(ts.addr));
    qx::http::Client c(o);
    run([&]() -> awaitable<void> {
      auto get = [&](std::string path, std::size_t read_limit) -> awaitable<std::string> {
        qx::http::ClientRequest pathReq("GET", ts.url(path));
        auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(pathReq));
        EXPECT_EQ(r->status, 200) << path;
        co_return co_await r->read_all(read_limit);
      };
      std::string a = co_await get("/id", SIZE_MAX);
      EXPECT_EQ(co_await get("/id", SIZE_MAX), a) << "a whole keep-alive reply keeps its connection";
      EXPECT_EQ(co_await get("/close", SIZE_MAX), a);
      std::string b = co_await get("/id", SIZE_MAX);
      EXPECT_NE(b, a) << "after Connection: close";
      EXPECT_EQ((co_await get("/big", 10)).size(), 10u);
      std::string d = co_await get("/id", SIZE_MAX);
      EXPECT_NE(d, b) << "after a reply body left unread";
      EXPECT_EQ(co_await get("/id", SIZE_MAX), d);
    });
  }
}

// A kept connection the server drops when the next request arrives: a request
// without body is sent once more on a new connection, one with a body is not
// (the server may have acted on it). The client and the proxy alike.
TEST(Client, RetriesOnlyABodilessRequestOnANewConnection) {
  auto serve_conn = [](qx::StreamPtr s) -> awaitable<void> {
    // The first request of a connection gets its answer, the next one a close.
    for (int n = 0;; ++n) {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::size_t got = co_await s->read_some(&ch, 1);
        if (got == 0) break;
        head += ch;
      }
      if (head.empty() || n > 0) break;
      co_await s->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    s->close();
  };
  for (bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the proxy" : "client");
    auto listener = qx::listen(qxt::rt().executor(), "127.0.0.1:0");
    auto accepted = std::make_shared<std::atomic<int>>(0);
    qx::spawn(
        qxt::rt().executor(),
        [](qx::ListenerPtr l, std::shared_ptr<std::atomic<int>> count, decltype(serve_conn) serve) -> awaitable<void> {
          while (true) {
            qx::StreamPtr s;
            try {
              s = co_await l->accept();
            } catch (const qx::Error&) {
              co_return;  // closed at the end of the test
            }
            ++*count;
            qx::spawn(s->get_executor(), serve(s), "raw conn");
          }
        }(listener, accepted, serve_conn),
        "raw accept");
    std::string upstream = "127.0.0.1:" + std::to_string(listener->port());
    qx::http::ReverseProxyOptions o;
    o.transport = qx::http::fixed_dialer(qx::parse_address(upstream));
    qx::http::ReverseProxy proxy(std::move(o));
    qxt::TestServer front(proxy.handler());
    std::string base = "http://" + (through_proxy ? front.addr : upstream);
    run([&]() -> awaitable<void> {
      qx::http::Client c;
      qx::http::ClientRequest firstReq("GET", base + "/1");
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(firstReq));
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), "ok");
      qx::http::ClientRequest secondReq("GET", base + "/2");
      r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(secondReq));
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), "ok");
      EXPECT_EQ(accepted->load(), 2);
      std::string err;
      int status = 0;
      try {
        qx::http::ClientRequest post("POST", base + "/3", {}, "payload");
        auto p = co_await c.request(qx::whole(qxt::guard_ctx()), post);
        status = p->status;
      } catch (const qx::Error& e) {
        err = e.what();
      }
      if (through_proxy)
        EXPECT_EQ(status, 502);
      else
        EXPECT_NE(err, "");
      EXPECT_EQ(accepted->load(), 2);
    });
    listener->close();
  }
}

// The proxy sends through the kept connections of its transport, and never
// keeps one whose exchange broke.
TEST(ReverseProxy, KeepsBackendConnectionsOfWholeExchanges) {
  qxt::TestServer backend(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        try {
          co_await req.read_body(SIZE_MAX);
        } catch (const std::exception&) {
          co_return;
        }
        if (req.path == "/big") {
          // A long reply of known length, in pieces.
          w.header().set("Content-Length", std::to_string(3 << 20));
          for (char c : {'a', 'b', 'c'}) co_await w.write(std::string(1 << 20, c));
          co_return;
        }
        co_await w.write(req.remote_addr);
      });
  qx::http::ReverseProxyOptions o;
  o.transport = qx::http::fixed_dialer(qx::parse_address(backend.addr));
  qx::http::ReverseProxy proxy(std::move(o));
  qxt::TestServer front(proxy.handler());
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    auto get = [&]() -> awaitable<std::string> {
      qx::http::ClientRequest idReq("GET", front.url("/id"));
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(idReq));
      co_return co_await r->read_all(SIZE_MAX);
    };
    std::string a = co_await get();
    EXPECT_EQ(co_await get(), a);
    qx::http::ClientRequest bigReq("GET", front.url("/big"));
    auto big = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(bigReq));
    std::string body = co_await big->read_all(SIZE_MAX);
    EXPECT_EQ(body.size(), std::size_t{3 << 20});
    EXPECT_EQ(body.find_first_not_of('a'), std::size_t{1 << 20});
    EXPECT_EQ(body.back(), 'c');
    EXPECT_EQ(co_await get(), a) << "a long reply read to its end keeps the connection";
    qx::http::ClientRequest post("POST", front.url("/id"), {}, std::string(300000, 'p'));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), post);
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), a) << "an upload through a kept connection";
    // A body that breaks: that backend connection is dropped.
    auto conn = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), front.addr);
    co_await conn->write_all("POST /id HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nshort");
    conn->shutdown_write();
    co_await conn->read_to_end();
    conn->close();
    EXPECT_NE(co_await get(), a);
  });
}

// A request with "Expect: 100-continue" gets an interim 100 before its answer,
// from the server and through the proxy: the client and the proxy wait for
// the answer behind it, and the kept connections stay in step.
TEST(ReverseProxy, InterimRepliesAreSkipped) {
  std::string sock = qxt::temp_socket_path("interim");
  qxt::TestServer backend(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        std::string body = co_await req.read_body(SIZE_MAX);
        co_await w.write(req.method + " " + body);
      },
      sock);
  qx::http::ReverseProxyOptions o;
  o.transport = qx::http::fixed_dialer(qx::parse_address(sock));
  qx::http::ReverseProxy proxy(std::move(o));
  qxt::TestServer front(proxy.handler());
  run([&]() -> awaitable<void> {
    qx::http::Client direct(qx::http::Client::Options{.dialer = qx::http::fixed_dialer(qx::parse_address(sock))});
    qx::http::Client c;
    for (auto* client : {&direct, &c}) {
      std::string base = client == &direct ? "http://core" : "http://" + front.addr;
      for (int i = 0; i < 2; ++i) {
        qx::http::Headers h;
        h.set("Expect", "100-continue");
        qx::http::ClientRequest post("POST", base + "/x", h, "hello" + std::to_string(i));
        auto r = co_await client->request(qx::whole(qxt::guard_ctx()), post);
        EXPECT_EQ(r->status, 200) << base;
        EXPECT_EQ(co_await r->read_all(SIZE_MAX), "POST hello" + std::to_string(i)) << base;
        qx::http::ClientRequest yReq("GET", base + "/y");
        auto g = co_await client->request(qx::whole(qxt::guard_ctx()), std::move(yReq));
        EXPECT_EQ(g->status, 200) << base;
        EXPECT_EQ(co_await g->read_all(SIZE_MAX), "GET ") << base;
      }
    }
  });
  ::unlink(sock.c_str());
}
