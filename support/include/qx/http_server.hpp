// HTTP/1.1 server (Beast underneath; no Beast in this header), handler
// interface and router.
//
// A handler is a coroutine:  awaitable<void> h(Request& req, ResponseWriter& w)
// It can
//   (a) answer a whole response:  w.header().set(...); w.write_header(201); co_await w.write(body);
//       (a reply that ends before 4 KiB were written and without flush() goes out with
//       Content-Length; otherwise chunked),
//   (b) stream:  co_await w.write(piece); co_await w.flush();  ...  — write() throws
//       when the client has gone; req.ctx ends when the client disconnects
//       (watched once the request body is consumed),
//   (c) take the connection over:  auto h = co_await w.hijack();  — h.stream is the raw
//       connection, h.leftover the bytes read past the request head (and past the body
//       bytes already read); the server no longer touches the connection. Read the
//       request body first when it has one.
// Handlers run on the connection's strand; see runtime.hpp for the threading rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/context.hpp"
#include "qx/http.hpp"
#include "qx/stream.hpp"

namespace qx::http {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// A request body (streamed).
class Body {
 public:
  virtual ~Body();
  // Returns 0 at the end of the body. Throws qx::Error on a broken connection.
  virtual awaitable<std::size_t> read_some(char* data, std::size_t size) = 0;
};
using BodyPtr = std::shared_ptr<Body>;
BodyPtr make_string_body(std::string data);

struct Request {
  std::string method;
  std::string target;     // request-target as received ("/a%2Fb?x=1")
  std::string path;       // decoded path ("/a/b")
  std::string raw_path;   // escaped path as received, without the query ("/a%2Fb")
  std::string raw_query;  // without "?"
  int version = 11;       // 10 or 11
  Headers headers;        // "Host" is kept here too
  std::string host;       // the Host header
  std::string remote_addr;  // "ip:port" for TCP, "@" for unix sockets
  std::int64_t content_length = 0;  // -1: unknown (chunked)
  Context ctx;            // ends when the client goes away or the server is closed
  BodyPtr body;           // never null (empty body when none)

  // Reads at most `limit` bytes of the body; whatever lies beyond is not read
  // (Go's LimitReader: no error at the limit).
  awaitable<std::string> read_body(std::size_t limit);
  // Later readers of body read `data` first, then the rest of the body.
  void put_back_body(std::string data);
  // First value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view name) const;
};

struct Hijacked {
  StreamPtr stream;
  std::string leftover;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter();
  // Reply header fields; changes after the head was sent are ignored.
  virtual Headers& header() = 0;
  // Records the status (first call wins; default 200 at the first write).
  // 1xx statuses other than 101 are not supported.
  virtual void write_header(int status) = 0;
  // Appends body bytes. Throws qx::Error when the client is gone.
  virtual awaitable<void> write(std::string_view data) = 0;
  // Sends the head (if not yet sent) and all buffered bytes now.
  virtual awaitable<void> flush() = 0;
  // Takes over the connection (see above). Throws when the head was already
  // sent or the writer cannot be taken over.
  virtual awaitable<Hijacked> hijack() = 0;
  virtual bool head_sent() const = 0;
  virtual int status() const = 0;  // 0 until write_header/first write
  virtual std::uint64_t bytes_written() const = 0;
};

using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;

// --- writing helpers ----------------------------------------------------------
// Go's http.Error: status, "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", body = message + "\n" (Content-Length header removed first).
awaitable<void> write_text_error(ResponseWriter& w, int status, std::string_view message);
// 404 "404 page not found".
awaitable<void> not_found(Request& req, ResponseWriter& w);
// Go's http.Redirect with an absolute-path or absolute URL target: Location,
// and for GET/HEAD a small HTML body "<a href=\"...\">Moved Permanently</a>.\n\n".
awaitable<void> redirect(Request& req, ResponseWriter& w, std::string_view location, int status);
// Status, Content-Type and the whole body.
awaitable<void> write_all(ResponseWriter& w, int status, std::string_view content_type,
                          std::string_view body);

// --- server -------------------------------------------------------------------
// Every limit a server puts on what a client sends, in one place.
struct ServerOptions {
  // Time to read a request head (also the keep-alive idle limit unless
  // idle_timeout is set). 0 = none.
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
  // Time a kept-alive connection may wait for its next request head. 0 =
  // read_header_timeout.
  std::chrono::steady_clock::duration idle_timeout{};
  // Request line and header fields together; more gets 431.
  std::size_t max_header_bytes = 1 << 20;
  // Number of header fields (repeated names count each time); more gets 431.
  std::size_t max_header_fields = 1000;
  // Length of one field name or value; longer gets 431. The default is the
  // largest field the client and proxy (Beast's field storage) can carry on.
  std::size_t max_header_field_bytes = 65533;
  // Request body; reading past it fails in the handler. 0 = no limit
  // (handlers bound what they read).
  std::uint64_t max_body_bytes = 0;
  // Unread body bytes discarded after a reply so the connection can be
  // reused; a longer rest closes the connection.
  std::size_t max_discard_bytes = 256 << 10;
  // Time a read of the request body may wait for the client's next bytes; past
  // it the connection is closed and the read fails. 0 = none.
  std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(60);
  // Time a reply write may make no progress (the client reads nothing); past
  // it the connection is closed and the write fails. 0 = none.
  std::chrono::steady_clock::duration write_idle_timeout = std::chrono::seconds(60);
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on the listener until shutdown()/close(); each connection runs on
  // a strand of its own. Returns normally after shutdown()/close(); throws the
  // accept error otherwise. May be called for several listeners. The loop holds
  // the server's state, not the Server object, which may go first.
  awaitable<void> serve(ListenerPtr listener);
  // Stops accepting, closes idle connections, waits up to `budget` for
  // requests in progress, then closes what is left. Hijacked connections are
  // neither waited for nor closed.
  awaitable<void> shutdown(std::chrono::steady_clock::duration budget);
  // Closes listeners and every (not hijacked) connection now. Thread-safe.
  void close();

  struct Impl;

 private:
  static awaitable<void> accept_loop(std::shared_ptr<Impl> impl, ListenerPtr listener);
  std::shared_ptr<Impl> impl_;
};

// Serves on the listener until ctx ends or serving stops by itself. When ctx ends
// first: shutdown(budget), then returns. When serving stops first (an accept error,
// or close()): closes the listener and the server, then throws that error (returns
// when there is none).
awaitable<void> serve_until(Context ctx, std::shared_ptr<Server> server, ListenerPtr listener,
                            std::chrono::steady_clock::duration budget);

// --- router (request router with exact and subtree patterns) --------------------
// Patterns: "/x" matches only "/x"; "/x/" matches "/x/" and every path below;
// "/" catches everything. The longest matching pattern wins (an exact pattern
// beats a subtree one of the same text). Before matching (methods other than
// CONNECT): a path not in clean form ("//", "." or ".." segments, missing
// leading "/") is answered 301 with its clean form (query kept); a request for
// "/x" when only "/x/" is registered is answered 301 to "/x/" (query kept).
// No match: 404 "404 page not found". The host plays no part.
class Router {
 public:
  Router();
  // Throws std::logic_error on an empty or duplicate pattern.
  void handle(std::string pattern, Handler handler);
  awaitable<void> serve(Request& req, ResponseWriter& w) const;
  // A Handler that dispatches through this router (the router must outlive it).
  Handler handler() const;

  struct Match {
    enum class Kind { handler, redirect, not_found } kind = Kind::not_found;
    std::string pattern;   // matched pattern (kind handler)
    std::string location;  // redirect target (kind redirect)
  };
  // Decision for a method, decoded path and raw query (for tests and logs).
  Match match(std::string_view method, std::string_view path, std::string_view raw_query) const;

 private:
  struct Entry;
  // The decision, and the entry when it is a handler.
  std::shared_ptr<Entry> route(std::string_view method, std::string_view path, std::string_view raw_query,
                               Match& m) const;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace qx::http
