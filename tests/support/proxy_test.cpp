/*
 * Runs a reverse proxy between two live test servers, a backend on a unix socket and a front on
 * TCP, and drives it with a real client. Requests go client, front, proxy, backend, and the
 * replies come back the same way; the backends report what reached them through headers, shared
 * events or counters. The tests cover streaming in both directions, protocol upgrades, a missing
 * backend, broken request bodies and fields that are too large. Waits are tied to a guard context,
 * so a proxy that stalls fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "qx/reverse_proxy.hpp"
#include "qx/text.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;
using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;
using qxt::run;

namespace {

// A proxy in front of a backend on a unix socket, as the admin's core
// pass-through: through the socket's pooled transport, or dialing each time.
std::shared_ptr<qx::http::ReverseProxy> unix_proxy(const std::string& path, bool pooled = true) {
  qx::http::ReverseProxyOptions o;
  if (pooled) {
    o.transport = qx::http::fixed_dialer(qx::parse_address(path));
  } else {
    // The path is captured by value because the function returns before the first dial. A lambda
    // coroutine reads its captures from the closure, not from its own frame, so the stored closure
    // must outlive a running dial.
    o.dial = [path](qx::OpeningCtx ctx, const Request&) -> awaitable<qx::StreamPtr> {
      co_return co_await qx::dial_unix(std::move(ctx), path);
    };
  }
  return std::make_shared<qx::http::ReverseProxy>(std::move(o));
}

// Waits (bounded by the test guard) until the process holds no more than
// `want` descriptors: sockets are closed on their strands right after the
// events the tests wait on (and earlier tests' sockets may close meanwhile).
bool fds_back_to(std::size_t want) {
  // The limit is 20 seconds from the call. Fewer descriptors than wanted also count as success.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (qxt::open_fds() > want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(ReverseProxy, StreamsBothBodiesAndPassesHeaders) {
  // Holds the backend between its two lines. A proxy that collected the whole reply before passing
  // it on could not deliver "step 1" while the event is unset.
  auto go_on = std::make_shared<qx::Event>();
  std::string sock = qxt::temp_socket_path("backend1");
  qxt::TestServer backend(
      [go_on](Request& req, ResponseWriter& w) -> awaitable<void> {
        // The echo path reports the request as the backend saw it, in X-Seen-* reply headers, so
        // the client side can check what the proxy changed.
        if (req.path == "/echo") {
          std::string body = co_await req.read_body(SIZE_MAX);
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
        // Pushes the first line out before the wait; left in a buffer, it would reach the client
        // after the event, and the client sets the event after reading that line.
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
    qx::http::ClientRequest createStreamReq("POST", front.url("/api/create-stream"));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(createStreamReq));
    EXPECT_EQ(r->status, 200);
    std::string got;
    char buf[256];
    // One read may return part of the line, so reading goes on to the newline or the end of the
    // body.
    while (got.find('\n') == std::string::npos) {
      std::size_t n = co_await r->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "step 1\n");
    // Has to come before read_all: the backend finishes the body after this event, so the opposite
    // order would wait for an end that cannot come.
    go_on->set();
    got += co_await r->read_all(SIZE_MAX);
    EXPECT_EQ(got, "step 1\nstep 2\n");

    // Request streaming with an unknown length (chunked) and header handling.
    std::size_t sent = 0;
    // 5 << 20 is 5,242,880 bytes, and the echo must report exactly that length.
    const std::size_t total = 5 << 20;
    qx::http::ClientRequest rq{"POST", front.url("/echo?a=1&b=%2F")};
    // Sent in capitals and looked up by the backend as X-Qx-User-Id, so the spelling of a name's
    // case must not matter along the way.
    rq.headers.add("X-QX-USER-ID", "u7");
    rq.headers.add("Connection", "X-Drop-Me");
    rq.headers.add("X-Drop-Me", "secret");
    rq.headers.add("X-Forwarded-For", "10.0.0.1");
    rq.host = "front.example";
    // Fills each buffer with as much as is left. Once sent equals total, n is 0, which ends the
    // body. sent is captured by reference and lives in the enclosing coroutine, which waits for
    // the request.
    rq.body_source = [&sent, total](char* data, std::size_t size) -> awaitable<std::size_t> {
      std::size_t n = std::min(size, total - sent);
      std::memset(data, 'z', n);
      sent += n;
      co_return n;
    };
    r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "len=" + std::to_string(total) + " head=zzzzz");
    EXPECT_EQ(r->headers.get("X-Seen-Host"), "front.example");
    EXPECT_EQ(r->headers.get("X-Seen-User"), "u7");
    // The query must pass byte for byte; decoding and encoding it again could turn %2F into a
    // plain slash.
    EXPECT_EQ(r->headers.get("X-Seen-Query"), "a=1&b=%2F");
    // Connection speaks about a single hop, so the client's value must not reach the backend.
    EXPECT_EQ(r->headers.get("X-Seen-Conn"), "");
    // The proxy appends the address of its own peer, here loopback, to the list the client sent
    // and does not replace it.
    EXPECT_EQ(r->headers.get("X-Seen-Forwarded"), "10.0.0.1, 127.0.0.1");
  });
  ::unlink(sock.c_str());
}

TEST(ReverseProxy, CarriesUpgradesBothWays) {
  std::string sock = qxt::temp_socket_path("backend2");
  qxt::TestServer backend(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        // The backend switches protocols only if the client's Upgrade header survived the proxy;
        // otherwise the client sees an error status instead of 101.
        if (!qx::iequals(req.headers.get("Upgrade"), "echo-proto")) {
          co_await qx::http::write_text_error(w, 400, "no upgrade");
          co_return;
        }
        // From here on the handler owns the raw stream and has to write the 101 head itself.
        auto h = co_await w.hijack();
        // Bytes right behind the 101 head, in the same write.
        co_await h.stream->write_all(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo-proto\r\n\r\nhello;");
        // "ping;" follows the request head directly, so part of it may already have been read
        // along with the head. Putting the leftover back in front keeps those bytes in the echo.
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
    // Sends the head with "ping;" right behind it, before any 101 has arrived. The proxy has to
    // carry these early bytes over to the upgraded stream.
    auto r = co_await qx::http::raw_exchange(qx::opening(qxt::guard_ctx()), conn, head, "ping;", "GET");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.stream);
    // ASSERT_TRUE would expand to a plain return, which a coroutine may not contain, hence the
    // separate check before the stream is used.
    if (!r.stream) co_return;
    std::string got;
    char buf[256];
    // Loops because the 11 bytes may arrive in pieces. "hello;" comes first, as the backend writes
    // it before it starts copying.
    while (got.size() < std::string("hello;ping;").size()) {
      std::size_t n = co_await r.stream->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "hello;ping;");
    // A second round trip on the open stream shows that both directions still work after the early
    // bytes have been delivered.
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
  // No server listens here and no socket file is made, so the dial fails with "no such file or
  // directory". The proxy has to turn that into a 502 with the dial error as its text.
  std::string sock = qxt::temp_socket_path("nobody");
  auto proxy = unix_proxy(sock, false);
  qxt::TestServer front(proxy->handler());
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    qx::http::ClientRequest anythingReq("GET", front.url("/api/anything"));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(anythingReq));
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "dial unix " + sock + ": connect: no such file or directory\n");
  });
}

// A client request body that breaks ends the exchange at once: the backend
// sees its connection end, the client's connection is closed (after a 400
// wherever the client can still read one), and no descriptor is left behind.
TEST(ReverseProxy, BrokenRequestBodyEndsBothSides) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    // half_close ends the sending side but can still read a reply; close drops both directions;
    // stay keeps the connection open, so the proxy has to notice the fault from the bytes alone.
    enum class End { half_close, close, stay } end;
    std::string reply;  // its head's first line and the body; empty: no reply at all
  } cases[] = {
      {"short Content-Length, half-closed", "Content-Length: 100\r\n", "0123456789", Case::End::half_close,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"short Content-Length, closed", "Content-Length: 100\r\n", "0123456789", Case::End::close, ""},
      {"malformed chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n", Case::End::stay,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"malformed first chunk", "Transfer-Encoding: chunked\r\n", "zz\r\n", Case::End::stay,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"cut chunked body", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n3\r\nab", Case::End::half_close,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  // The table runs over both kinds of transport, since a broken exchange must not leave its
  // backend connection open in either.
  for (bool pooled : {true, false}) {
    for (auto& cs : cases) {
      SCOPED_TRACE(std::string(cs.name) + (pooled ? ", pooled" : ", dialing"));
      auto upstream_saw_end = std::make_shared<qx::Event>();
      auto upstream_err = std::make_shared<std::string>();
      std::string sock = qxt::temp_socket_path("broken-body");
      std::size_t before = 0;
      {
        qxt::TestServer backend(
            [upstream_saw_end, upstream_err](Request& req, ResponseWriter& w) -> awaitable<void> {
              // A cut body must surface here as an exception, not as a shorter body that looks
              // complete. The text is stored before the event is set, because the test reads it
              // after waiting for that event.
              try {
                co_await req.read_body(SIZE_MAX);
              } catch (const std::exception& e) {
                *upstream_err = e.what();
              }
              upstream_saw_end->set();
              co_await w.write("read\n");
            },
            sock);
        auto proxy = unix_proxy(sock, pooled);
        qxt::TestServer front(proxy->handler());
        // Counted with both servers up and before the client dials, so the listening sockets are
        // included and whatever this exchange opens has to be gone again.
        before = qxt::open_fds();
        run([&]() -> awaitable<void> {
          auto conn = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), front.addr);
          // Closes the connection if the guard context ends, which stops read_to_end from waiting
          // forever. fired() being false later proves that the proxy ended the connection, not
          // this guard.
          qx::CloseOnDone guard(qxt::guard_ctx(), conn);
          // Head and body go out in one write. In the short cases 10 bytes follow a promise of
          // 100, so the proxy learns of the gap from the end of the connection.
          co_await conn->write_all("POST /upload HTTP/1.1\r\nHost: x\r\n" + cs.head + "\r\n" + cs.body);
          if (cs.end == Case::End::half_close) conn->shutdown_write();
          if (cs.end == Case::End::close) conn->close();
          // The backend must see its request end before the client looks at the reply; this alone
          // shows that the fault was passed upstream.
          co_await qx::with_ctx(qxt::guard_ctx(), upstream_saw_end->wait());
          if (cs.end != Case::End::close) {
            // The proxy closes the client's connection, after its answer when there is one.
            std::string rest = co_await conn->read_to_end();
            EXPECT_FALSE(guard.fired());
            if (cs.reply.empty()) {
              EXPECT_EQ(rest, "");
            } else {
              EXPECT_TRUE(rest.starts_with(cs.reply)) << rest;
              // The place where the next request would start is unknown after a broken body, so
              // the connection cannot be reused and the reply has to say so.
              EXPECT_NE(rest.find("\r\nConnection: close\r\n"), std::string::npos) << rest;
              EXPECT_NE(rest.find("\r\n\r\nhttp: request body read: "), std::string::npos) << rest;
            }
          }
          // Releases the test's own socket; left open, it would count against the descriptors
          // compared below.
          conn->close();
        });
        EXPECT_NE(*upstream_err, "");
        EXPECT_TRUE(fds_back_to(before)) << "open descriptors: " << qxt::open_fds() << ", before: " << before;
      }
      ::unlink(sock.c_str());
    }
  }
}

// No oversized field makes an exception escape: a request field the proxy
// cannot forward is answered 431, a backend reply head with a field Beast
// cannot hold 502; the proxy goes on serving.
TEST(ReverseProxy, OversizedFieldsAreAnsweredNotThrown) {
  std::string sock = qxt::temp_socket_path("oversized");
  // Shared by the backend's handler and the client coroutine, hence atomic. It shows whether a
  // request got past the proxy.
  auto backend_calls = std::make_shared<std::atomic<int>>(0);
  qxt::TestServer backend(
      [backend_calls](Request& req, ResponseWriter& w) -> awaitable<void> {
        ++*backend_calls;
        // 70,000 bytes are more than a field may hold, so the failure comes while the proxy reads
        // the backend's reply head, after the handler has run.
        if (req.path == "/huge-reply-field") w.header().set("X-Big", std::string(70000, 'r'));
        co_await w.write("ok");
      },
      sock);
  auto proxy = unix_proxy(sock);
  qxt::TestServer front(proxy->handler());
  // The appended text has 11 characters, so 65,530 grows to 65,541. That request is refused before
  // the backend is called (0 calls), whereas the bad reply needs one call to exist. The ordinary
  // request comes last to show that the same proxy still works after both failures.
  struct Case {
    const char* name;
    std::string path;
    std::string forwarded_for;
    int status;
    int backend_calls;
  } cases[] = {
      // 65,530 bytes fit in the incoming field; with ", 127.0.0.1" appended they do not.
      {"X-Forwarded-For grown past the field size", "/x", std::string(65530, '1'), 431, 0},
      {"backend reply field past the field size", "/huge-reply-field", "", 502, 1},
      {"ordinary request after them", "/x", "10.0.0.1", 200, 1},
  };
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    for (auto& cs : cases) {
      *backend_calls = 0;
      qx::http::ClientRequest rq{"GET", front.url(cs.path)};
      // An empty value means that the header is not sent at all, which differs from sending it
      // empty.
      if (!cs.forwarded_for.empty()) rq.headers.add("X-Forwarded-For", cs.forwarded_for);
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
      EXPECT_EQ(r->status, cs.status) << cs.name;
      std::string body = co_await r->read_all(SIZE_MAX);
      if (cs.status == 431) EXPECT_EQ(body, "431 Request Header Fields Too Large\n") << cs.name;
      if (cs.status == 502) EXPECT_EQ(body, "malformed HTTP response: header limit exceeded\n") << cs.name;
      // Compared after the body has been read to its end, so the exchange is over and the count is
      // settled. It is reset for each case.
      EXPECT_EQ(backend_calls->load(), cs.backend_calls) << cs.name;
    }
  });
  ::unlink(sock.c_str());
}
