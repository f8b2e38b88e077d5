// The HTTP server against what a hostile or broken client sends: oversized and
// too many header fields, unsupported transfer codings, malformed bodies, and
// Server::close from another thread. Raw sockets, so the bytes are exactly the
// ones under test.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "test_util.hpp"

using qx::awaitable;
using qx::http::Request;
using qx::http::ResponseWriter;
using qxt::run;

namespace {

// Paths the handler was called for (the server's threads write, the test reads).
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  void add(const std::string& p) {
    std::lock_guard lk(mu);
    paths.push_back(p);
  }
  bool has(const std::string& p) {
    std::lock_guard lk(mu);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
};

// Sends `bytes` on a fresh connection and returns everything the server sends
// until it closes.
awaitable<std::string> send_raw(const std::string& addr, std::string bytes, bool half_close = false) {
  auto s = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), addr);
  co_await s->write_all(bytes);
  if (half_close) s->shutdown_write();
  qx::CloseOnDone guard(qxt::guard_ctx(), s);
  std::string got = co_await s->read_to_end();
  guard.release();
  s->close();
  co_return got;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// A head with `fields` header fields in all (Host included) and one of them
// `big` bytes long; "Connection: close" when the server is to end the exchange.
std::string head_with(const std::string& path, std::size_t fields, std::size_t big) {
  std::string h = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::size_t n = 2;
  if (big > 0) {
    h += "X-Big: " + std::string(big, 'b') + "\r\n";
    ++n;
  }
  for (; n < fields; ++n) h += "X-F" + std::to_string(n) + ": 1\r\n";
  return h + "\r\n";
}

}  // namespace

// Each case on a fresh connection; the server must answer the refusals itself
// (the handler never sees them) and go on serving.
TEST(ServerLimits, HeadRefusalsAndNearLimitRequests) {
  auto seen = std::make_shared<Seen>();
  qxt::TestServer ts([seen](Request& req, ResponseWriter& w) -> awaitable<void> {
    seen->add(req.path);
    std::string body = co_await req.read_body(SIZE_MAX);
    w.header().set("X-Fields", std::to_string(req.headers.size()));
    w.header().set("X-Big-Length", std::to_string(req.headers.get("X-Big").size()));
    co_await w.write("ok " + req.path + " " + body);
  });
  qx::http::ServerOptions defaults;
  ASSERT_EQ(defaults.max_header_fields, 1000u);
  ASSERT_EQ(defaults.max_header_field_bytes, 65533u);
  struct Case {
    std::string name, request, status;
  } cases[] = {
      // One field larger than the header storage of the client side can hold
      // (it used to end the whole process).
      {"field 70000", head_with("/f70000", 3, 70000), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field 65534", head_with("/f65534", 3, 65534), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1001 fields", head_with("/n1001", 1001, 0), "HTTP/1.1 431 Request Header Fields Too Large"},
      // Many small fields under the byte limit.
      {"80000 fields", head_with("/n80000", 80000, 0), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"at the limits", head_with("/limits", 1000, 65533), "HTTP/1.1 200 OK"},
      // A body in a coding the server does not understand would be read as
      // the next request.
      {"te gzip",
       "POST /te-gzip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"te gzip, chunked",
       "POST /te-gzip-chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"te twice",
       "POST /te-twice HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"te and length",
       "POST /te-cl HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"te chunked", "POST /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"no host 1.1", "GET /no-host HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host 1.0", "GET /no-host-10 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
  };
  run([&]() -> awaitable<void> {
    for (auto& c : cases) {
      std::string reply = co_await send_raw(ts.addr, c.request);
      EXPECT_EQ(status_of(reply), c.status) << c.name;
      std::string path = c.request.substr(c.request.find(' ') + 1);
      path.resize(path.find(' '));
      EXPECT_EQ(seen->has(path), c.status.ends_with("200 OK")) << c.name;
    }
    EXPECT_FALSE(seen->has("/smuggled"));
    std::string limits = co_await send_raw(ts.addr, head_with("/limits", 1000, 65533));
    EXPECT_NE(limits.find("X-Fields: 1000\r\n"), std::string::npos);
    EXPECT_NE(limits.find("X-Big-Length: 65533\r\n"), std::string::npos);
    EXPECT_EQ(body_of(co_await send_raw(ts.addr, cases[9].request)), "ok /chunked abc");
    // Still serving.
    qx::http::Client client;
    qx::http::ClientRequest afterReq("GET", ts.url("/after"));
    auto r = co_await client.request(qx::whole(qxt::guard_ctx()), std::move(afterReq));
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "ok /after ");
  });
}

// A body that breaks reaches the handler as a read error; the handler's own
// answer goes out, then the connection closes. So does the answer to a client
// that half-closed after a whole request.
TEST(ServerLimits, BrokenBodyIsTheHandlersReadError) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string body, err;
    try {
      body = co_await req.read_body(SIZE_MAX);
    } catch (const qx::Error& e) {
      err = e.what();
    }
    if (!err.empty()) {
      co_await qx::http::write_text_error(w, 400, err);
      co_return;
    }
    // A client that half-closes after its request still gets the reply.
    if (req.path == "/after-eof") co_await qx::with_ctx(qxt::guard_ctx(), qx::wait_done(req.ctx));
    co_await w.write("got " + body);
  });
  const std::string chunked = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    bool half_close;
    std::string status, body;
  } cases[] = {
      {"bad chunk size", chunked + "zz\r\n", false, "HTTP/1.1 400 Bad Request", "http: request body read: bad chunk\n"},
      {"bad chunk after data", chunked + "5\r\nhello\r\nzz\r\n", false, "HTTP/1.1 400 Bad Request",
       "http: request body read: bad chunk\n"},
      {"chunked cut short", chunked + "5\r\nhel", true, "HTTP/1.1 400 Bad Request",
       "http: request body read: unexpected EOF\n"},
      {"length cut short", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello", true,
       "HTTP/1.1 400 Bad Request", "http: request body read: unexpected EOF\n"},
      {"chunked whole", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "HTTP/1.1 200 OK",
       "got hello world"},
      {"half-closed after the request", "POST /after-eof HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       true, "HTTP/1.1 200 OK", "got hello"},
  };
  run([&]() -> awaitable<void> {
    for (auto& c : cases) {
      std::string reply = co_await send_raw(ts.addr, c.request, c.half_close);
      EXPECT_EQ(status_of(reply), c.status) << c.name;
      EXPECT_EQ(body_of(reply), c.body) << c.name;
      if (c.status.ends_with("400 Bad Request") || c.request.starts_with("POST /after-eof")) {
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      }
    }
  });
}

// A client that stops sending its body, or stops reading the reply, loses its
// connection after the idle limit instead of holding it for ever; the handler
// sees the failure. The limits are short; the waits are for the events.
TEST(ServerLimits, StalledBodyAndStalledReaderAreCut) {
  struct Outcome {
    std::mutex mu;
    std::string err;
    qx::Event done;
    void set(std::string e) {
      {
        std::lock_guard lk(mu);
        err = std::move(e);
      }
      done.set();
    }
    std::string get() {
      std::lock_guard lk(mu);
      return err;
    }
  };
  auto body = std::make_shared<Outcome>(), reply = std::make_shared<Outcome>();
  qx::http::ServerOptions opt;
  opt.body_idle_timeout = std::chrono::milliseconds(200);
  opt.write_idle_timeout = std::chrono::milliseconds(200);
  qxt::TestServer ts(
      [body, reply](Request& req, ResponseWriter& w) -> awaitable<void> {
        if (req.path == "/up") {
          try {
            co_await req.read_body(SIZE_MAX);
            body->set("read the whole body");
          } catch (const std::exception& e) {
            body->set(e.what());
          }
          co_return;
        }
        std::string piece(1 << 20, 'x');
        try {
          for (int i = 0; i < 1024; ++i) co_await w.write(piece);
          reply->set("wrote 1 GiB");
        } catch (const std::exception& e) {
          reply->set(e.what());
        }
      },
      "127.0.0.1:0", opt);
  run([&]() -> awaitable<void> {
    // 10 of 100 body bytes, then nothing (the connection stays open).
    auto up = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await up->write_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    {
      qx::CloseOnDone guard(qxt::guard_ctx(), up);
      co_await up->read_to_end();  // the server's close
      EXPECT_FALSE(guard.fired()) << "the stalled body kept its connection";
    }
    co_await qx::with_ctx(qxt::guard_ctx(), body->done.wait());
    EXPECT_EQ(body->get(), "http: request body read: i/o timeout");
    up->close();

    // A reply the client never reads.
    auto down = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await down->write_all("GET /down HTTP/1.1\r\nHost: x\r\n\r\n");
    co_await qx::with_ctx(qxt::guard_ctx(), reply->done.wait());
    EXPECT_EQ(reply->get(), "http: response write: i/o timeout");
    down->close();
  });
}

// A reply that ends before its declared length (a file that shrank while it
// was sent) ends its connection, small or large, so the client sees it short.
TEST(ServerLimits, ReplyShorterThanItsLengthEndsTheConnection) {
  qx::http::ServerOptions opt;
  opt.read_header_timeout = {};  // no idle limit would end the connection instead
  qxt::TestServer ts(
      [](Request& req, ResponseWriter& w) -> awaitable<void> {
        std::size_t n = req.path == "/small" ? 5 : 100000;
        w.header().set("Content-Length", std::to_string(2 * n));
        co_await w.write(std::string(n, 'x'));
      },
      "127.0.0.1:0", opt);
  run([&]() -> awaitable<void> {
    for (std::string path : {"/small", "/large"}) {
      auto s = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
      co_await s->write_all("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      qx::CloseOnDone guard(qxt::guard_ctx(), s);
      std::string reply = co_await s->read_to_end();
      EXPECT_FALSE(guard.fired()) << path << ": the connection was kept for the rest of the body";
      guard.release();
      EXPECT_EQ(body_of(reply).size(), path == "/small" ? 5u : 100000u) << path;
      s->close();
    }
  });
}

// A large upload arrives whole and in order, with a length and chunked.
TEST(ServerLimits, LargeUploadArrivesWhole) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::uint64_t n = 0, bad = 0;
    char buf[100000];  // not a multiple of the server's read size
    while (std::size_t got = co_await req.body->read_some(buf, sizeof buf)) {
      for (std::size_t i = 0; i < got; ++i, ++n)
        if (buf[i] != static_cast<char>(n % 251)) ++bad;
    }
    co_await w.write(std::to_string(n) + " " + std::to_string(bad));
  });
  std::string data(16 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  run([&]() -> awaitable<void> {
    qx::http::Client client;
    auto r = co_await client.request(qx::whole(qxt::guard_ctx()),
                                     {"POST", ts.url("/upload"), qx::http::Headers{}, data});
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), std::to_string(data.size()) + " 0");
    // Chunked, in pieces of odd sizes.
    std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t off = 0;
    for (std::size_t piece = 1; off < (1u << 20); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece % 70001 + 1, data.size() - off);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", n);
      req += hex;
      req.append(data, off, n);
      req += "\r\n";
      off += n;
    }
    req += "0\r\n\r\n";
    std::string reply = co_await send_raw(ts.addr, req);
    EXPECT_EQ(body_of(reply), std::to_string(off) + " 0");
  });
}

// A body whose last byte fills the handler's buffer exactly still ends (the
// next read returns 0 at once instead of waiting for bytes that never come):
// whole and in pieces, with a length and chunked.
TEST(ServerLimits, BodyEndingAtTheBufferEdgeEnds) {
  qxt::TestServer ts([](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::vector<char> buf(static_cast<std::size_t>(std::stoul(req.query("buf"))));
    std::size_t n = 0;
    while (std::size_t got = co_await req.body->read_some(buf.data(), buf.size())) n += got;
    co_await w.write(std::to_string(n));
  });
  struct Case {
    std::size_t body, buf;
    bool chunked;
  };
  const Case cases[] = {{1000, 1000, false}, {1000, 250, false}, {3000, 1000, true}, {1000, 1000, true}};
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      std::string req = "POST /up?buf=" + std::to_string(c.buf) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
      if (c.chunked) {
        req += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t off = 0; off < c.body; off += c.buf) {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", c.buf);
          req += hex + std::string(c.buf, 'b') + "\r\n";
        }
        req += "0\r\n\r\n";
      } else {
        req += "Content-Length: " + std::to_string(c.body) + "\r\n\r\n" + std::string(c.body, 'b');
      }
      std::string reply = co_await send_raw(ts.addr, req);
      EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK") << c.body << "/" << c.buf << (c.chunked ? " chunked" : "");
      EXPECT_EQ(body_of(reply), std::to_string(c.body)) << c.body << "/" << c.buf << (c.chunked ? " chunked" : "");
    }
  });
}

// The rest of a body of known length that arrives with the next request in one
// write: the body ends at its length, and the next request is served.
TEST(ServerLimits, BodyOfKnownLengthLeavesTheNextRequest) {
  auto firstPart = std::make_shared<qx::Event>();
  qxt::TestServer ts([firstPart](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string body;
    char buf[64];
    while (std::size_t got = co_await req.body->read_some(buf, sizeof buf)) {
      body.append(buf, got);
      firstPart->set();
    }
    co_await w.write("<" + req.path.substr(1) + " " + body + ">");
  });
  run([&]() -> awaitable<void> {
    auto s = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await s->write_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel");
    co_await qx::with_ctx(qxt::guard_ctx(), firstPart->wait());
    co_await s->write_all("lo worlGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    qx::CloseOnDone guard(qxt::guard_ctx(), s);
    std::string got = co_await s->read_to_end();
    guard.release();
    s->close();
    EXPECT_NE(got.find("<up hello worl>"), std::string::npos) << got;
    EXPECT_NE(got.find("<next >"), std::string::npos) << got;
  });
}

// close() from a thread that is not the server's: connections taken over stay
// open, the others end.
TEST(ServerLimits, CloseFromAnotherThreadSparesHijackedConnections) {
  auto waiting = std::make_shared<qx::Event>();
  auto ended = std::make_shared<qx::Event>();
  qxt::TestServer ts([waiting, ended](Request& req, ResponseWriter& w) -> awaitable<void> {
    if (req.path == "/wait") {
      co_await w.write("tick\n");
      co_await w.flush();
      waiting->set();
      co_await qx::with_ctx(qxt::guard_ctx(), qx::wait_done(req.ctx));
      ended->set();
      co_return;
    }
    auto h = co_await w.hijack();
    co_await h.stream->write_all("HTTP/1.1 200 OK\r\n\r\nready\n");
    char buf[64];
    while (std::size_t n = co_await h.stream->read_some(buf, sizeof buf))
      co_await h.stream->write_all(std::string_view(buf, n));
    h.stream->close();
  });
  qx::StreamPtr taken, plain;
  run([&]() -> awaitable<void> {
    taken = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await taken->write_all("GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
    plain = co_await qx::dial_tcp(qx::opening(qxt::guard_ctx()), ts.addr);
    co_await plain->write_all("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[256];
    while (got.find("ready\n") == std::string::npos) {
      std::size_t n = co_await taken->read_some(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_NE(got.find("ready\n"), std::string::npos);
    co_await qx::with_ctx(qxt::guard_ctx(), waiting->wait());
  });
  ts.srv->close();  // from the test's thread
  run([&]() -> awaitable<void> {
    co_await qx::with_ctx(qxt::guard_ctx(), ended->wait());
    qx::CloseOnDone guard(qxt::guard_ctx(), plain);
    std::string rest = co_await plain->read_to_end();  // ends: the server closed it
    guard.release();
    EXPECT_NE(rest.find("tick\n"), std::string::npos);
    co_await taken->write_all("still here");
    std::string echo;
    char buf[64];
    while (echo.size() < 10) {
      std::size_t n = co_await taken->read_some(buf, sizeof buf);
      if (n == 0) break;
      echo.append(buf, n);
    }
    EXPECT_EQ(echo, "still here");
    taken->close();
    plain->close();
  });
}

TEST(Headers, CopyFromAndHopByHopKeepOrderAndGroups) {
  qx::http::Headers dst, src;
  dst.add("Keep", "1");
  dst.add("x-a", "old");
  dst.add("Other", "2");
  dst.add("X-A", "old2");
  src.add("x-b", "b1");
  src.add("X-A", "a1");
  src.add("X-B", "b2");
  src.add("x-a", "a2");
  dst.copy_from(src);
  std::vector<qx::http::Headers::Field> want{{"Keep", "1"}, {"Other", "2"}, {"X-B", "b1"},
                                             {"X-B", "b2"}, {"X-A", "a1"}, {"X-A", "a2"}};
  EXPECT_EQ(dst.fields(), want);
  EXPECT_EQ(dst.keys(), (std::vector<std::string>{"Keep", "Other", "X-B", "X-A"}));

  qx::http::Headers h;
  h.add("Connection", "keep-alive, X-Gone");
  h.add("Connection", "x-also");
  h.add("X-Gone", "1");
  h.add("Stay", "1");
  h.add("X-Also", "2");
  h.add("Keep-Alive", "timeout=5");
  h.add("Te", "trailers");
  h.add("Stay", "2");
  qx::http::remove_hop_by_hop(h);
  std::vector<qx::http::Headers::Field> kept{{"Stay", "1"}, {"Stay", "2"}};
  EXPECT_EQ(h.fields(), kept);

  // As many fields as fit a 1 MiB head, each name distinct.
  qx::http::Headers many, copy;
  for (int i = 0; i < 80000; ++i) many.add("X-F" + std::to_string(i), "1");
  copy.copy_from(many);
  EXPECT_EQ(copy.size(), 80000u);
  EXPECT_EQ(copy.keys().size(), 80000u);
  many.add("Connection", "X-F1");
  qx::http::remove_hop_by_hop(many);
  EXPECT_EQ(many.size(), 79999u);
  // A Connection field naming most of them (names in any case) stays linear too.
  std::string named;
  for (int i = 0; i < 80000; i += 2) named += (named.empty() ? "x-f" : ", x-f") + std::to_string(i);
  many.add("Connection", named);
  qx::http::remove_hop_by_hop(many);
  EXPECT_EQ(many.size(), 39999u);
  EXPECT_FALSE(many.has("X-F2"));
  EXPECT_TRUE(many.has("X-F3"));
}
