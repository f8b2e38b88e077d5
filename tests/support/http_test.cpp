/*
 * Checks the HTTP router, server and client, mostly over real sockets, down to exact header
 * values, bodies and error texts. A test usually starts a server with a small handler, then drives
 * it from a coroutine under run(), either through the client or by writing raw bytes to a
 * connection. Where timing matters, handler and client share events: one side sets an event and
 * the other waits for it, so the order of steps does not depend on sleeps. Most waits run under a
 * guard context, so a missing event does not have to block the test for good.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>
#include "qx/http_json.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;
using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;
using qxt::run;

namespace {

awaitable<void> ok_handler(Request&, ResponseWriter& w) { co_await w.write("ok"); }

// Reads from a raw stream until `needle` has arrived (or the stream ends).
awaitable<std::string> read_until(qx::Stream& s, std::string_view needle) {
  std::string got;
  char buf[4096];
  // The search covers all bytes so far, so a needle split between two reads is still found. The
  // result may run past the needle, and at end of stream it is whatever arrived, which callers
  // must check.
  while (got.find(needle) == std::string::npos) {
    std::size_t n = co_await s.read_some(buf, sizeof buf);
    if (n == 0) break;
    got.append(buf, n);
  }
  co_return got;
}

}  // namespace

TEST(Router, MatchTable) {
  // A pattern ending in "/" covers everything below it and the longest match wins; others match
  // only their exact path. So "/api/webshell/vostrel/provider-status/x" falls back to "/api/", and
  // "/" catches the rest.
  qx::http::Router r;
  for (const char* p : {"/", "/embed/ssh", "/api/", "/api", "/api/webshell/vostrel/provider-status", "/static/",
                        "/unsafe_api/", "/home.js"})
    r.handle(p, ok_handler);
  using K = qx::http::Router::Match::Kind;
  // A path with doubled slashes or dot segments redirects to its cleaned form with the query kept:
  // "/static//a/../b.js" becomes "/static/b.js". "..x" is an ordinary name and stays. "/static"
  // redirects because only "/static/" is registered, whereas "/api" has its own pattern. CONNECT
  // is matched as it stands, without a redirect, so "/static" lands on "/".
  struct Case {
    std::string method, path, query;
    K kind;
    std::string what;  // pattern or redirect location
  } cases[] = {
      {"GET", "/", "", K::handler, "/"},
      {"GET", "/home.html", "", K::handler, "/"},
      {"GET", "/home.js", "", K::handler, "/home.js"},
      {"GET", "/api", "x=1", K::handler, "/api"},  // exact "/api" registered: no redirect
      {"GET", "/api/", "", K::handler, "/api/"},
      {"POST", "/api/list", "", K::handler, "/api/"},
      {"GET", "/api/webshell/vostrel/provider-status", "", K::handler, "/api/webshell/vostrel/provider-status"},
      {"GET", "/api/webshell/vostrel/provider-status/x", "", K::handler, "/api/"},
      {"GET", "/static", "v=2", K::redirect, "/static/?v=2"},
      {"GET", "/unsafe_api", "", K::redirect, "/unsafe_api/"},
      {"GET", "/static//a/../b.js", "q", K::redirect, "/static/b.js?q"},
      {"GET", "/api/./list", "", K::redirect, "/api/list"},
      {"GET", "//", "", K::redirect, "/"},
      {"GET", "/api//", "", K::redirect, "/api/"},
      {"GET", "/api/list/..", "", K::redirect, "/api"},
      {"GET", "/static/.", "", K::redirect, "/static/"},
      {"GET", "/static/..x/", "", K::handler, "/static/"},
      {"GET", "/a/b/", "", K::handler, "/"},
      {"CONNECT", "/static", "", K::handler, "/"},
  };
  for (auto& c : cases) {
    auto m = r.match(c.method, c.path, c.query);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.kind == K::redirect ? m.location : m.pattern, c.what) << c.method << " " << c.path;
  }
  // Without a "/" pattern nothing catches the rest, so an unmatched path gives not_found.
  // Registering a pattern twice throws instead of replacing the first handler.
  qx::http::Router none;
  none.handle("/only", ok_handler);
  EXPECT_EQ(none.match("GET", "/other", "").kind, K::not_found);
  EXPECT_THROW(none.handle("/only", ok_handler), std::logic_error);
}

TEST(Router, RedirectAndNotFoundOverTheWire) {
  auto router = std::make_shared<qx::http::Router>();
  router->handle("/static/", ok_handler);
  router->handle("/exact", ok_handler);
  qxt::TestServer ts(router->handler());
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    qx::http::ClientRequest staticReq("GET", ts.url("/static?v=1"));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(staticReq));
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->headers.get("Location"), "/static/?v=1");
    EXPECT_EQ(r->headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "<a href=\"/static/?v=1\">Moved Permanently</a>.\n\n");
    // A target starting with "//" is a path, not a host.
    qx::http::ClientRequest doubleSlashReq("GET", ts.url("//static//a?q=1"));
    r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(doubleSlashReq));
    EXPECT_EQ(r->status, 301);
    // Both double slashes collapse in a single redirect, and the query comes along.
    EXPECT_EQ(r->headers.get("Location"), "/static/a?q=1");
    qx::http::ClientRequest nothingReq("GET", ts.url("/nothing"));
    r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(nothingReq));
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "404 page not found\n");
  });
}

TEST(Server, WholeResponseHeadersCaseInsensitiveAndRepeated) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    // The client adds this header twice in different letter case; one lookup must return both
    // values in the order sent.
    auto vals = req.headers.values("x-multi");
    w.header().set("X-Count", std::to_string(vals.size()));
    // The size check keeps the indexing in range for the HEAD request below, which sends no such
    // header.
    w.header().set("X-Joined", vals.size() == 2 ? vals[0] + "|" + vals[1] : "");
    w.header().set("X-User", req.headers.get("X-QX-USER-ID"));
    w.header().set("X-Query", req.query("name"));
    // The path is decoded and the raw path is not: "/a%2Fb/c" reads as "/a/b/c" here, and only
    // raw_path still shows that the first slash was escaped.
    w.header().set("X-Path", req.path);
    w.header().set("X-Raw-Path", req.raw_path);
    w.write_header(201);
    co_await w.write("hello");
  });
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    qx::http::ClientRequest rq{"GET", ts.url("/a%2Fb/c?name=x%20y")};
    rq.headers.add("X-Multi", "one");
    rq.headers.add("x-multi", "two");
    rq.headers.add("x-qx-user-id", "u1");
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->status_text(), "201 Created");
    // The handler sets no length and does not flush, so the server can count the finished body, 5
    // bytes for "hello".
    EXPECT_EQ(r->headers.get("Content-Length"), "5");
    EXPECT_EQ(r->headers.get("x-count"), "2");
    EXPECT_EQ(r->headers.get("X-Joined"), "one|two");
    EXPECT_EQ(r->headers.get("X-User"), "u1");
    EXPECT_EQ(r->headers.get("X-Query"), "x y");
    EXPECT_EQ(r->headers.get("X-Path"), "/a/b/c");
    EXPECT_EQ(r->headers.get("X-Raw-Path"), "/a%2Fb/c");
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "hello");
    // HEAD: same head, no body.
    qx::http::ClientRequest headReq("HEAD", ts.url("/"));
    r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(headReq));
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "");
  });
}

TEST(Server, StreamedBodyArrivesBeforeHandlerEnds) {
  // go_on holds the handler between its two pieces and handler_done tells whether it got past the
  // second. Together they show that the first piece travelled while the handler was still running.
  auto go_on = std::make_shared<qx::Event>();
  auto handler_done = std::make_shared<qx::Event>();
  qxt::TestServer ts([go_on, handler_done](Request&, ResponseWriter& w) -> awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    co_await w.write("first piece\n");
    // Without this flush the first piece could stay buffered while the handler waits for a client
    // that waits for that piece. Flushing before the total length is known is also why the reply
    // is chunked.
    co_await w.flush();
    // The handler stays inside until the client has seen the first piece.
    co_await qx::with_ctx(qxt::guard_ctx(), go_on->wait());
    co_await w.write("second piece\n");
    handler_done->set();
  });
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    qx::http::ClientRequest streamReq("GET", ts.url("/stream"));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(streamReq));
    EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");
    std::string got;
    char buf[256];
    // A piece may arrive in several reads, so the loop goes on to the newline; read_all here would
    // wait for the whole body and never reach go_on.
    while (got.find('\n') == std::string::npos) {
      std::size_t n = co_await r->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "first piece\n");
    // This must come before go_on is set, as the handler may finish at any moment after that.
    EXPECT_FALSE(handler_done->is_set());
    go_on->set();
    got += co_await r->read_all(SIZE_MAX);
    EXPECT_EQ(got, "first piece\nsecond piece\n");
  });
}

TEST(Server, HandlerSeesClientDisconnect) {
  auto gone = std::make_shared<qx::Event>();
  auto started = std::make_shared<qx::Event>();
  qxt::TestServer ts([gone, started](Request& req, ResponseWriter& w) -> awaitable<void> {
    // The flushed piece puts the reply under way, so the disconnect hits a handler in the middle
    // of its response.
    co_await w.write("tick\n");
    co_await w.flush();
    started->set();
    co_await qx::with_ctx(qxt::guard_ctx(), qx::wait_done(req.ctx));
    // gone is set only if the request's own context has ended, not merely because the wait
    // returned.
    if (req.ctx.done()) gone->set();
  });
  run([&]() -> awaitable<void> {
    auto s = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await s->write_all("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    // Closing before the handler runs would test a dropped request instead of a disconnect noticed
    // by a running handler.
    co_await qx::with_ctx(qxt::guard_ctx(), started->wait());
    s->close();
    co_await qx::with_ctx(qxt::guard_ctx(), gone->wait());
    EXPECT_TRUE(gone->is_set());
  });
}

// One kept-alive connection: requests one after another, two in one write,
// one sent while the previous handler still runs (its context must not end
// for that), and a last one followed by the client's end of stream; then an
// idle connection is closed at the idle limit.
TEST(Server, KeptAliveConnectionKeepsOrderAndEnds) {
  auto gate = std::make_shared<qx::Event>();
  auto slow_started = std::make_shared<qx::Event>();
  // -1 means the slow handler never got past the gate; it stores 0 if its context was still live
  // and 1 if it had ended.
  auto slow_ctx_ended = std::make_shared<std::atomic<int>>(-1);
  auto handler = [gate, slow_started, slow_ctx_ended](Request& req, ResponseWriter& w) -> awaitable<void> {
    if (req.path == "/slow") {
      slow_started->set();
      co_await qx::with_ctx(qxt::guard_ctx(), gate->wait());
      *slow_ctx_ended = req.ctx.done() ? 1 : 0;
    }
    co_await w.write("<" + req.path.substr(1) + ">");
  };
  qx::http::ServerOptions opt;
  // The limit is short so that the idle connection at the end of the test closes quickly.
  opt.idle_timeout = 200ms;
  qxt::TestServer ts(handler, "127.0.0.1:0", opt);
  run([&]() -> awaitable<void> {
    auto s = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    // HTTP/1.1 keeps a connection open by default, so these requests need no Connection header.
    auto get = [](const char* path) { return std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    co_await s->write_all(get("/a"));
    std::string got = co_await read_until(*s, "<a>");
    EXPECT_NE(got.find("<a>"), std::string::npos) << got;
    co_await s->write_all(get("/b"));
    got = co_await read_until(*s, "<b>");
    EXPECT_NE(got.find("<b>"), std::string::npos) << got;

    co_await s->write_all(get("/c") + get("/d"));
    got = co_await read_until(*s, "<d>");
    // A missing "<c>" yields npos, which is not less than any position, so this fails. A missing
    // "<d>" would let it pass, which is why the next check is needed.
    EXPECT_LT(got.find("<c>"), got.find("<d>")) << got;
    EXPECT_NE(got.find("<d>"), std::string::npos) << got;

    co_await s->write_all(get("/slow"));
    // Once the slow handler has started, "/e" arrives behind a running request. Its bytes must
    // wait their turn and must not be taken for a disconnect.
    co_await qx::with_ctx(qxt::guard_ctx(), slow_started->wait());
    co_await s->write_all(get("/e"));
    gate->set();
    got = co_await read_until(*s, "<e>");
    EXPECT_LT(got.find("<slow>"), got.find("<e>")) << got;
    EXPECT_NE(got.find("<e>"), std::string::npos) << got;
    // The handler stores this value before it writes "<slow>", so it is settled by the time the
    // replies have been read.
    EXPECT_EQ(slow_ctx_ended->load(), 0);

    co_await s->write_all(get("/f"));
    // Only the sending side closes. The server must still answer "/f" and then close, since
    // read_to_end returns only at the end of the stream.
    s->shutdown_write();
    got = co_await qx::with_ctx(qxt::guard_ctx(), s->read_to_end());
    EXPECT_NE(got.find("<f>"), std::string::npos) << got;
    s->close();

    // Idle after a reply: the server closes the connection at the limit.
    auto idle = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await idle->write_all(get("/g"));
    // The client leaves its sending side open here, so it is the server's idle limit that ends
    // this read.
    got = co_await qx::with_ctx(qxt::guard_ctx(), idle->read_to_end());
    EXPECT_NE(got.find("<g>"), std::string::npos) << got;
    idle->close();
  });
}

TEST(Server, HijackHandsOverLeftoverBytes) {
  // The handler answers a raw 200 stream (no length, no chunking) the way the
  // core's stream routes do, then echoes in upper case.
  qxt::TestServer ts(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        // Content-Length is 7, the size of {"a":1}, so the body stops there; "early" came in the
        // same write and is handed over as h.leftover.
        std::string body = co_await req.read_body(SIZE_MAX);
        auto h = co_await w.hijack();
        co_await h.stream->write_all("HTTP/1.1 200 OK\r\n\r\nbody=" + body + ";left=" + h.leftover + ";");
        // Bytes already taken from the socket will not be read from it again, so they are put in
        // front of the stream. Without this the echo would start at "more" and "early" would be
        // lost.
        auto s = qx::prepend_bytes(h.stream, h.leftover);
        char buf[64];
        while (true) {
          std::size_t n = co_await s->read_some(buf, sizeof buf);
          if (n == 0) break;
          for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(toupper(buf[i]));
          co_await s->write_all(std::string_view(buf, n));
        }
        // Closing after the client's end of stream is what lets the client's last read_to_end
        // return.
        s->close();
      },
      qxt::temp_socket_path("hijack"));
  run([&]() -> awaitable<void> {
    auto conn = co_await qx::dial(qx::opening(qxt::guard_ctx()), qx::parse_address("unix://" + ts.addr));
    // Head, body and the first stream bytes in one write.
    std::string head = "POST /api/instances/x/exec-stream HTTP/1.1\r\nHost: core\r\nContent-Length: 7\r\n\r\n";
    auto reply = co_await qx::http::raw_exchange(qx::opening(qxt::guard_ctx()), conn, head, "{\"a\":1}early");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.stream);
    if (!reply.stream) co_return;
    // The search is case-sensitive, so it passes over the lower-case "left=early" and stops at the
    // echoed "EARLY".
    std::string got = co_await read_until(*reply.stream, "EARLY");
    EXPECT_EQ(got, "body={\"a\":1};left=early;EARLY");
    co_await reply.stream->write_all("more");
    // The half-close makes the handler's next read return 0 and leave its loop, while the echoed
    // "MORE" can still come back.
    reply.stream->shutdown_write();
    got = co_await reply.stream->read_to_end();
    EXPECT_EQ(got, "MORE");
    reply.stream->close();
  });
  ::unlink(ts.addr.c_str());
}

TEST(Client, RawExchangeRefusalReadsErrorBody) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    if (req.path == "/empty") {
      w.write_header(502);
      co_return;
    }
    co_await qx::http::write_text_error(w, 404, "instance not found");
  });
  run([&]() -> awaitable<void> {
    const std::tuple<std::string, int, std::string> cases[] = {{"/missing", 404, "instance not found\n"},
                                                               {"/empty", 502, ""}};
    for (auto& [path, status, body] : cases) {
      auto conn = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
      std::string head = "POST " + path + " HTTP/1.1\r\nHost: core\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      // For a status other than 200 here, raw_exchange returns no stream and reads the error body
      // itself, including the newline that write_text_error adds. An empty body is a valid result
      // too.
      auto r = co_await qx::http::raw_exchange(qx::opening(qxt::guard_ctx()), conn, head, "");
      EXPECT_EQ(r.status, status);
      EXPECT_FALSE(r.stream);
      EXPECT_EQ(r.body, body);
      if (status == 502) {
        EXPECT_EQ(r.status_text(), "502 Bad Gateway");
      }
    }
  });
}

TEST(Client, TimeoutBoundsReadingTheBody) {
  auto release = std::make_shared<qx::Event>();
  qxt::TestServer ts([release](Request&, ResponseWriter& w) -> awaitable<void> {
    // The handler promises 100 bytes and sends 7, so the client has to keep waiting for the other
    // 93 until its deadline.
    w.header().set("Content-Length", "100");
    co_await w.write("partial");
    co_await w.flush();
    // Never finishes the body until the test is over.
    try {
      co_await qx::with_ctx(qxt::guard_ctx(), release->wait());
    } catch (...) {
    }
  });
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    // The 300 ms run from here over the whole exchange. The flushed head arrives in time, so
    // request() succeeds and the deadline strikes in read_all.
    auto ctx = qx::Context().with_timeout(300ms);
    qx::http::ClientRequest slowReq("GET", ts.url("/slow"));
    auto r = co_await c.request(qx::whole(ctx), std::move(slowReq));
    EXPECT_EQ(r->status, 200);
    std::string err;
    try {
      co_await r->read_all(SIZE_MAX);
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "context deadline exceeded");
    // This lets the handler leave its wait, so the server need not sit out the guard context when
    // the test ends.
    release->set();
  });
}

TEST(Client, DialErrorsNameTheAddress) {
  run([&]() -> awaitable<void> {
    std::string missing = qxt::temp_socket_path("missing");
    // The fixed dialer decides where to connect; "core" in the URL is never looked up, and the
    // error names the socket path instead.
    qx::http::Client c({.dialer = qx::http::fixed_dialer(qx::parse_address("unix://" + missing))});
    std::string err;
    try {
      qx::http::ClientRequest listReq("GET", "http://core/api/list");
      co_await c.request(qx::whole(qxt::guard_ctx()), std::move(listReq));
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "dial unix " + missing + ": connect: no such file or directory");
  });
}

TEST(Server, JsonBodyReaderRefusals) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    // The outcome is kept in these two strings because co_await is not allowed inside a catch
    // block; the reply is written after it.
    std::string err, name;
    try {
      qx::Json v = co_await qx::http::read_json_body(req);
      qx::JsonFields f;
      f.add("name", name);
      f.decode(v, qx::Unknown::refuse);
    } catch (const qx::Error& e) {
      err = e.what();
    }
    // (GCC 12 cannot keep an initializer list alive across co_await: build first.)
    qx::Json reply = qx::Json::object();
    reply[err.empty() ? "name" : "error"] = err.empty() ? name : err;
    // The success case passes status 0 and expects 200 on the wire, so 0 stands for the default
    // status.
    co_await qx::http::write_json_indented(w, err.empty() ? 0 : 400, reply, qx::HtmlEscape::keep);
  });
  // A body of a little over 3 MiB is refused with the same error as a document cut short, not with
  // one about its size.
  std::string big = "{\"name\":\"" + std::string(3 << 20, 'a') + "\"}";
  // An empty body has an error of its own, while blanks count as unfinished JSON. An unknown field
  // is refused, but text after the first complete value is ignored.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"", 400, "{\n  \"error\": \"empty body\"\n}\n"},
      {"  ", 400, "{\n  \"error\": \"unexpected end of JSON input\"\n}\n"},
      {"{\"name\":", 400, "{\n  \"error\": \"unexpected end of JSON input\"\n}\n"},
      {big, 400, "{\n  \"error\": \"unexpected end of JSON input\"\n}\n"},
      {"{\"name\":\"a<b\",\"x\":1}", 400, "{\n  \"error\": \"json: unknown field \\\"x\\\"\"\n}\n"},
      {"{\"name\":\"a<b\"} trailing", 200, "{\n  \"name\": \"a<b\"\n}\n"},
  };
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    for (auto& cs : cases) {
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()),
                                  {"POST", ts.url("/json"), qx::http::Headers{}, cs.body});
      // Only the first 30 characters label a failure, which keeps the 3 MiB case out of the
      // output.
      EXPECT_EQ(r->status, cs.status) << cs.body.substr(0, 30);
      EXPECT_EQ(r->headers.get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), cs.want) << cs.body.substr(0, 30);
    }
  });
}

TEST(Server, DualStackListenAndAddressInUse) {
  // Port 0 lets the system pick a free port, and an empty host listens on the IPv6 wildcard, shown
  // as "[::]".
  auto l = qx::listen(qxt::rt().executor(), ":0");
  EXPECT_EQ(l->address().rfind("[::]:", 0), 0u) << l->address();
  std::string err;
  try {
    // The first listener is still open, so the second bind to its port must fail. The error
    // repeats the address as it was passed in, ":port", not the "[::]" form.
    qx::listen(qxt::rt().executor(), ":" + std::to_string(l->port()));
  } catch (const qx::Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "listen tcp :" + std::to_string(l->port()) + ": bind: address already in use");
  l->close();
}
