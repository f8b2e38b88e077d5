// Streaming reverse proxy (single backend per request).
//
// Request: method, target, headers and body of the client; hop-by-hop fields
// removed (Connection and what it names, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade), "Te: trailers" kept when asked for, "Connection: Upgrade" and
// "Upgrade" set again for an upgrade request; "X-Forwarded-For" = received
// values joined by ", " plus the client's address (not for unix clients);
// Forwarded/X-Forwarded-Host/-Proto pass unchanged; no User-Agent added.
// The body is streamed, never held whole.
//
// A request field (or target, or Host) longer than an HTTP field can hold
// (65,533 bytes, X-Forwarded-For grown by the client's address included) is
// answered 431 without asking the backend. When the client's request body
// breaks (malformed chunk, cut short), the exchange ends at once: the backend
// connection is closed and so is the client's; before any reply head, it is
// answered 400 first (plain text, the body's error) where the client's
// connection can still carry an answer (a malformed chunk, a half-close).
//
// Reply: status, headers (hop-by-hop removed) and body as they arrive, in
// pieces of up to 64 KiB (what has already arrived is sent together); the
// body is flushed after every write when its length is unknown or it is an
// event stream, else every flush_interval. A 101 naming the requested protocol
// turns the exchange into a two-way byte copy until either side ends (bytes
// behind either head included); a 101 naming another protocol is an error.
//
// Failures before the reply head is relayed go to on_error; the default answers
// 502 with the error text as plain text (write_text_error), e.g.
// "dial unix /run/core.sock: connect: no such file or directory".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qx/http_client.hpp"
#include "qx/http_server.hpp"

namespace qx::http {

// The outgoing request head, after the defaults were applied, before rewrite.
struct ProxyRequest {
  std::string method;
  std::string target;  // request-target sent (origin form): defaults to the client's
  std::string host;    // Host header sent: defaults to the client's Host
  Headers headers;     // already filtered as described above
};

struct ReverseProxyOptions {
  // Opens the backend connection for a request; bounded by the request's context.
  std::function<awaitable<StreamPtr>(OpeningCtx, const Request&)> dial;
  // When set, connections come from this transport instead of dial. A
  // transport made by fixed_dialer lends its idle keep-alive connections and
  // gets a connection back after an exchange that ended whole (request body
  // sent, reply read to its end and allowing keep-alive, no upgrade). A
  // request whose lent connection turns out closed (its head cannot be
  // written, or, without a body, the connection ends before any reply byte)
  // is sent once more on a new connection.
  Dialer transport;
  // Adjusts the outgoing head (target, host, headers).
  std::function<void(const Request&, ProxyRequest&)> rewrite;
  // Failure before the reply head was relayed. Default: 502 plain text.
  std::function<awaitable<void>(Request&, ResponseWriter&, const Error&)> on_error;
  // Periodic flush of replies of known length; 0 = flush after every write.
  std::chrono::milliseconds flush_interval{100};
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions options);
  awaitable<void> serve(Request& req, ResponseWriter& w) const;
  Handler handler() const;  // the proxy must outlive it

  // Target rewriting used by single-host proxies: the base path joined in front
  // of the request path, the query kept ("" base -> request path unchanged).
  static std::string join_target(std::string_view base_path, const Request& req);

 private:
  std::shared_ptr<const ReverseProxyOptions> options_;
};

}  // namespace qx::http
