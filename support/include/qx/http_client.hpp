// HTTP/1.1 client over TCP (plain, or TLS for https URLs) or unix sockets,
// and the raw stream upgrade.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/context.hpp"
#include "qx/http.hpp"
#include "qx/stream.hpp"

namespace qx::http {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// Opens one connection (bounds the opening only).
using Dialer = std::function<awaitable<StreamPtr>(OpeningCtx)>;

// Idle keep-alive connections of one target, shared by the clients and proxies
// that send through the same transport. Bounded; thread-safe. A connection is
// put back only after its reply was read whole and allowed keep-alive.
class ConnPool {
 public:
  static constexpr std::size_t kDefaultMaxIdle = 32;
  explicit ConnPool(std::size_t max_idle = kDefaultMaxIdle,
                    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30));
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;
  // An idle connection still open at the peer, moved onto ex; null when none.
  StreamPtr take(boost::asio::any_io_executor ex);
  // Keeps an idle connection (closes it when the pool is full).
  void put(StreamPtr conn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A transport that always connects to addr (a unix socket transport ignores
// the URL's host). Calling it dials a new connection; a Client or a
// ReverseProxy sending through it also reuses the idle connections of its pool
// (pool_of).
Dialer fixed_dialer(Address addr);
// The connection pool of a transport made by fixed_dialer; null for others.
std::shared_ptr<ConnPool> pool_of(const Dialer& dialer);

// Not an aggregate on purpose: GCC 12 destroys a brace-initialised aggregate
// temporary twice when it is made inside a co_await expression. Build it with
// a constructor ({"GET", url} works) or as a named variable.
struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}
  ClientRequest(std::string method_, std::string url_, Headers headers_, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;       // "http://host[:port]/path?query" (the host names the TCP peer
                         // unless the client has a dialer)
  Headers headers;       // written as given (all values); Host, Content-Length and
                         // Transfer-Encoding are the client's own and ignored here
  std::string body;      // sent with Content-Length when not empty
  // Streamed body instead of `body` (chunked unless body_length >= 0).
  std::function<awaitable<std::size_t>(char*, std::size_t)> body_source;
  std::int64_t body_length = -1;
  std::string host;      // Host header override ("" = the URL's host)
};

class ClientResponse {
 public:
  virtual ~ClientResponse();
  int status = 0;
  std::string reason;
  int version = 11;
  Headers headers;
  std::int64_t content_length = -1;  // -1 unknown
  // "404 Not Found" (code and reason phrase as received).
  std::string status_text() const;

  // Body reads stay bounded by the request's context; 0 at the end.
  virtual awaitable<std::size_t> read_some(char* data, std::size_t size) = 0;
  // Reads the body to its end or `limit` bytes.
  awaitable<std::string> read_all(std::size_t limit);
  // Releases the connection (and the request's context binding). Idempotent;
  // the destructor closes too.
  virtual void close() = 0;
};
using ClientResponsePtr = std::unique_ptr<ClientResponse>;

class Client {
 public:
  struct Options {
    // When set, every connection comes from it, whatever the URL names.
    Dialer dialer;
    // PEM CA certificates trusted for https URLs besides the system trust store
    // (a private service's own CA); "" trusts the system store only.
    std::string tls_ca_file;
  };
  Client();
  explicit Client(Options options);
  ~Client();

  // Sends the request and reads the reply head. The context bounds the whole
  // exchange, reading the body included, until the response is closed: when it
  // ends, pending and later reads fail with its error.
  // Connections are kept alive and reused: through the dialer's pool when it
  // is a fixed_dialer transport, through the client's own pool per host when
  // there is no dialer (other dialers: one connection per request). A request
  // whose kept connection turns out closed (its head cannot be written, or,
  // without a body, the connection ends before any reply byte) is sent once
  // more on a new connection.
  // Errors: dial errors ("dial unix ...: connect: ..."), "context deadline
  // exceeded", read/parse errors ("unexpected EOF", "malformed HTTP response").
  awaitable<ClientResponsePtr> request(WholeCtx ctx, ClientRequest req);

 private:
  std::shared_ptr<ConnPool> pool_for(const std::string& host_port);

  Options options_;
  std::shared_ptr<ConnPool> dialer_pool_;
  struct HostPools;
  std::shared_ptr<HostPools> host_pools_;
};

// --- raw stream upgrade ---------------------------------------------------------
struct RawReply {
  int status = 0;
  std::string reason;
  Headers headers;
  // Status 200 or 101: the connection, its first reads returning the bytes that
  // arrived right behind the reply head. Null otherwise.
  StreamPtr stream;
  // Other statuses: the whole reply body (the connection is closed).
  std::string body;
  std::string status_text() const;  // "404 Not Found"
};

// On an open connection: writes `head` and `body` (in one write when the body
// is small), then reads the reply head (as a reply to `method`). For
// 200 and 101 hands the connection over; otherwise reads the body whole and
// closes. The context bounds the exchange up to handing over (and the error
// body); on its end the connection is closed and its error thrown. Write and
// parse errors close the connection and are thrown.
awaitable<RawReply> raw_exchange(OpeningCtx ctx, StreamPtr conn, std::string_view head,
                                 std::string_view body, std::string_view method = "POST");

}  // namespace qx::http
