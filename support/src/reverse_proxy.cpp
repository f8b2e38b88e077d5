/*
 * Forwards an HTTP request to a backend and relays the answer. serve builds the outgoing head,
 * takes a pooled connection or opens a new one, and sends the head; pump_body then streams the
 * request body while serve reads the reply, since a backend may answer before the upload ends. A
 * 101 reply turns both connections into a byte bridge, other replies are copied chunk by chunk.
 * The two coroutines share a BodyPump, and serve waits for its done event once a pump runs,
 * because the pump uses the request by reference.
 */
#include "qx/reverse_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "bounded_parser.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace qx::http {

using detail::kBodyChunk;
using detail::kMaxFieldPart;

namespace {

std::string head_error_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return "unexpected EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
  return "malformed HTTP response: " + ec.message();
}

// Outcome of the upload, shared by serve and pump_body. err and client_broke are final once done
// is set; where no body is pumped, serve sets done itself so that its waits end.
struct BodyPump {
  Event done;
  std::optional<Error> err;
  bool client_broke = false;  // reading the client's body failed
};

// Streams the client's request body to the backend (re-chunked when its
// length is unknown). A broken client body ends the exchange at once: the
// backend connection is closed, so the backend and the reply read stop
// waiting. A failed backend write only stops the copy: the backend may still
// have answered.
awaitable<void> pump_body(Request& req, StreamPtr backend, bool chunked, std::shared_ptr<BodyPump> pump) {
  std::unique_ptr<char[]> buf(new char[kBodyChunk]);
  std::string frame;
  // A failed write sets err and ends the loop here; done is set after the loop in either case, as
  // serve waits for it.
  while (!pump->err) {
    std::size_t n = 0;
    try {
      n = co_await req.body->read_some(buf.get(), kBodyChunk);
    } catch (const std::exception& e) {
      pump->err = Error(e.what());
      pump->client_broke = true;
      backend->close();
      break;
    }
    try {
      if (n == 0) {
        if (chunked) co_await backend->write_all("0\r\n\r\n");
        break;
      }
      if (chunked) {
        // 26 bytes go out as "1a", a line break, the bytes and a line break, joined so that one
        // chunk is one write.
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        frame.assign(hex);
        frame.append(buf.get(), n);
        frame += "\r\n";
        co_await backend->write_all(frame);
      } else {
        co_await backend->write_all(std::string_view(buf.get(), n));
      }
    } catch (const std::exception& e) {
      pump->err = Error(e.what());
    }
  }
  pump->done.set();
}

bool nothing_received(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

ReverseProxy::ReverseProxy(ReverseProxyOptions options)
    : options_(std::make_shared<const ReverseProxyOptions>(std::move(options))) {}

Handler ReverseProxy::handler() const {
  // Holds a bare this: the ReverseProxy must outlive the handler.
  return [this](Request& req, ResponseWriter& w) -> awaitable<void> { co_await serve(req, w); };
}

// Joins base and request path with one slash between them: "/api/" with "/x", "/api" with "x" and
// "/api" with "/x" all give "/api/x". An empty base leaves the path as it is. raw_path is
// preferred because it keeps the client's own escapes, and the raw query is appended unchanged.
std::string ReverseProxy::join_target(std::string_view base_path, const Request& req) {
  std::string p = req.raw_path.empty() ? path_escape(req.path) : req.raw_path;
  std::string base(base_path);
  std::string joined;
  if (base.empty()) {
    joined = p;
  } else if (base.back() == '/' && !p.empty() && p[0] == '/') {
    joined = base + p.substr(1);
  } else if (base.back() != '/' && (p.empty() || p[0] != '/')) {
    joined = base + "/" + p;
  } else {
    joined = base + p;
  }
  if (joined.empty()) joined = "/";
  if (!req.raw_query.empty()) joined += "?" + req.raw_query;
  return joined;
}

awaitable<void> ReverseProxy::serve(Request& req, ResponseWriter& w) const {
  // Keeps the options alive across the suspensions below, whatever happens to the proxy object.
  auto opts = options_;
  auto fail = [&](const Error& e) -> awaitable<void> {
    if (opts->on_error)
      co_await opts->on_error(req, w, e);
    else
      co_await write_text_error(w, 502, e.what());
  };

  // Outgoing head.
  ProxyRequest out;
  out.method = req.method;
  {
    std::string t = req.raw_path.empty() ? path_escape(req.path) : req.raw_path;
    if (t.empty()) t = "/";
    if (!req.raw_query.empty()) t += "?" + req.raw_query;
    out.target = t;
  }
  out.host = req.host;
  out.headers = req.headers;
  out.headers.del("Host");
  std::string up_type;
  // Read before the hop-by-hop fields are removed; the upgrade and the trailers token are put back
  // afterwards, as the backend has to see them too.
  if (header_has_token(req.headers, "Connection", "upgrade")) up_type = req.headers.get("Upgrade");
  bool te_trailers = header_has_token(req.headers, "Te", "trailers");
  remove_hop_by_hop(out.headers);
  // Dropped because the framing is written anew from req.content_length further down.
  out.headers.del("Content-Length");
  if (te_trailers) out.headers.set("Te", "trailers");
  if (!up_type.empty()) {
    out.headers.set("Connection", "Upgrade");
    out.headers.set("Upgrade", up_type);
  }
  if (req.remote_addr != "@" && !req.remote_addr.empty()) {
    std::string ip;
    try {
      ip = split_host_port(req.remote_addr).first;
    } catch (const Error&) {
      ip = req.remote_addr;
    }
    auto prior = req.headers.values("X-Forwarded-For");
    // Earlier values "a" and "b" with a client at "c" become "a, b, c".
    if (!prior.empty()) ip = join(prior, ", ") + ", " + ip;
    out.headers.set("X-Forwarded-For", ip);
  }
  // Runs after the fields above are set, so it can override them, and its result still passes the
  // size check below.
  if (opts->rewrite) opts->rewrite(req, out);

  // Nothing an HTTP field cannot hold goes out (a peer parsing with Beast
  // would fail on it, or worse).
  bool oversized = out.target.size() > kMaxFieldPart || out.host.size() > kMaxFieldPart;
  for (auto& [k, v] : out.headers.fields())
    if (k.size() > kMaxFieldPart || v.size() > kMaxFieldPart) oversized = true;
  if (oversized) {
    co_await write_text_error(w, 431, "431 Request Header Fields Too Large");
    co_return;
  }

  bool has_body = req.content_length != 0;
  // Negative means the length is unknown, and the body is sent chunked; zero means no body, which
  // POST, PUT and PATCH still state as Content-Length: 0.
  bool chunked = req.content_length < 0;
  std::string head = request_head_start(out.method, out.target, out.host, out.headers);
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (has_body || out.method == "POST" || out.method == "PUT" || out.method == "PATCH")
    append_header_line(head, "Content-Length", std::to_string(req.content_length));
  head += "\r\n";

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ConnPool> pool = opts->transport ? pool_of(opts->transport) : nullptr;
  bool pump_body_now = has_body && up_type.empty();
  StreamPtr backend;
  CloseOnDone guard;
  std::shared_ptr<BodyPump> pump;
  beast::flat_buffer buf;
  buf.reserve(detail::kHeadBuffer);
  std::optional<detail::BoundedResponseParser> parser_slot;
  // At most two rounds: only attempt 0 may use a pooled connection, and only a reused one leads to
  // another round.
  for (int attempt = 0;; ++attempt) {
    // A Beast parser serves a single message, so each attempt and each interim reply gets a new
    // one.
    parser_slot.emplace();
    buf.clear();
    // Backend connection: a kept one first, else a new one.
    backend = nullptr;
    if (pool && attempt == 0) backend = pool->take(ex);
    bool reused = static_cast<bool>(backend);
    if (!backend) {
      std::optional<Error> dial_err;
      try {
        if (opts->transport)
          backend = co_await opts->transport(opening(req.ctx));
        else
          backend = co_await opts->dial(opening(req.ctx), req);
      } catch (const Error& e) {
        dial_err = e;
      } catch (const std::exception& e) {
        dial_err = Error(e.what());
      }
      if (dial_err) {
        co_await fail(*dial_err);
        co_return;
      }
    }
    guard = CloseOnDone(req.ctx, backend);

    std::optional<Error> werr;
    try {
      co_await backend->write_all(head);
    } catch (const std::exception& e) {
      werr = Error(e.what());
    }
    if (werr) {
      backend->close();
      if (req.ctx.done()) co_return;
      // Nothing of the request body has been read yet, so the request can be sent again in full on
      // a new connection.
      if (reused) continue;  // the peer had given the kept connection up
      co_await fail(*werr);
      co_return;
    }
    pump = std::make_shared<BodyPump>();
    if (pump_body_now)
      spawn_on(ex, pump_body(req, backend, chunked, pump), "proxy request body");
    else
      pump->done.set();

    parser_slot->body_limit(boost::none);
    // A HEAD reply may state a length but has no body; without skip the parser would wait for one.
    if (req.method == "HEAD") parser_slot->skip(true);
    auto [ec, n] =
        co_await bhttp::async_read_header(*backend, buf, *parser_slot, asio::as_tuple(asio::use_awaitable));
    // Interim replies (100 Continue to a forwarded Expect, 103) precede the answer.
    while (!ec && detail::is_interim(parser_slot->get().result_int())) {
      // buf is not cleared here: it may already hold the start of the final head.
      parser_slot.emplace();
      parser_slot->body_limit(boost::none);
      if (req.method == "HEAD") parser_slot->skip(true);
      auto [ec2, n2] =
          co_await bhttp::async_read_header(*backend, buf, *parser_slot, asio::as_tuple(asio::use_awaitable));
      ec = ec2;
    }
    if (!ec) break;
    bool silent = !parser_slot->got_some() && buf.size() == 0 && nothing_received(ec);
    backend->close();
    co_await pump->done.wait();
    if (req.ctx.done()) co_return;  // the client went away
    if (pump->client_broke) {
      // Answered as the server's own routes answer a broken body: the server sends it where
      // the connection can still carry it (then closes), and drops it otherwise.
      co_await write_text_error(w, 400, pump->err->what());
      co_return;
    }
    // Sent again only if a pooled connection gave not one byte back and there was no body, since a
    // body already read from the client can't be replayed.
    if (reused && silent && !has_body) continue;
    Error head_err(head_error_text(ec));
    co_await fail(head_err);
    co_return;
  }
  // Closes the backend on the ways out from here, exceptions included, unless s was cleared
  // because the connection is handed on.
  struct Closer {
    StreamPtr s;
    ~Closer() {
      if (s) s->close();
    }
  } closer{backend};

  auto& parser = *parser_slot;
  auto& msg = parser.get();
  int status = static_cast<int>(msg.result_int());
  Headers rh;
  for (auto& f : msg) rh.add(std::string_view(f.name_string()), std::string_view(f.value()));

  if (status == 101) {
    std::string res_type = header_has_token(rh, "Connection", "upgrade") ? rh.get("Upgrade") : "";
    if (up_type.empty() || !iequals(res_type, up_type)) {
      backend->close();
      co_await pump->done.wait();
      Error switch_err("backend tried to switch protocol " + quote(res_type) + " when " + quote(up_type) +
                       " was requested");
      co_await fail(switch_err);
      co_return;
    }
    // The bridge takes the connection over, so neither guard nor closer is to act on it any more.
    guard.release();
    closer.s = nullptr;
    remove_hop_by_hop(rh);
    rh.set("Connection", "Upgrade");
    rh.set("Upgrade", res_type);
    Hijacked client = co_await w.hijack();
    std::string h101 = "HTTP/1.1 101 Switching Protocols\r\n";
    for (auto& [k, v] : rh.fields()) append_header_line(h101, k, v);
    h101 += "\r\n";
    try {
      co_await client.stream->write_all(h101);
    } catch (const std::exception&) {
      client.stream->close();
      backend->close();
      co_return;
    }
    // Bytes read past the 101 head already belong to the new protocol and would be lost if not put
    // in front of the stream; the same goes for client.leftover.
    auto d = buf.data();
    std::string backend_left(static_cast<const char*>(d.data()), d.size());
    co_await bridge(prepend_bytes(client.stream, std::move(client.leftover)),
                    prepend_bytes(backend, std::move(backend_left)));
    co_return;
  }

  // Ordinary reply: relay head and stream the body.
  remove_hop_by_hop(rh);
  // Stays false for a chunked body and for one that ends with the connection; such replies are
  // flushed piece by piece.
  bool known_length = false;
  if (parser.chunked()) {
    rh.del("Content-Length");
  } else if (auto cl = parser.content_length()) {
    known_length = true;
    rh.set("Content-Length", std::to_string(*cl));
  }
  w.header().copy_from(rh);
  w.write_header(status);
  bool event_stream = icontains(rh.get("Content-Type"), "text/event-stream");
  bool flush_each = !known_length || event_stream || opts->flush_interval.count() == 0;
  auto last_flush = std::chrono::steady_clock::now();
  std::size_t chunk_size = kBodyChunk;
  if (auto left = parser.content_length_remaining(); left && *left < chunk_size)
    chunk_size = std::max<std::size_t>(*left, 1);
  std::unique_ptr<char[]> chunk_mem(new char[chunk_size]);
  std::string_view chunk(chunk_mem.get(), chunk_size);
  if (!parser.is_done() && !known_length) detail::size_for_body(buf, parser.content_length_remaining());
  bool first = true;
  std::optional<Error> relay_err;
  try {
    // Once nothing of a body of known length is left buffered, the rest is
    // read straight into the chunk (no pass through the parser's buffer).
    bool raw = false;
    std::uint64_t raw_left = 0;
    auto body_done = [&] { return raw ? raw_left == 0 : parser.is_done(); };
    while (!body_done()) {
      std::size_t got = 0;
      error_code rec;
      // The buffer must be empty first: bytes in it come before those still on the socket.
      if (!raw && known_length && buf.size() == 0) {
        if (auto left = parser.content_length_remaining()) {
          raw = true;
          raw_left = *left;
          continue;
        }
      }
      if (raw) {
        // Bounded by raw_left so that no byte after the body is taken: with a chunk of 100 and 30
        // left, 30 are asked for.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), raw_left));
        auto [e, n] = co_await backend->async_read_some(asio::buffer(chunk_mem.get(), want),
                                                         asio::as_tuple(asio::use_awaitable));
        // The parser doesn't see raw bytes, so an early close has to be turned into a partial
        // message here; the loop reads only while raw_left is above 0.
        rec = e == asio::error::eof ? error_code(bhttp::error::partial_message) : e;
        got = n;
        raw_left -= n;
      } else {
        // The parser lowers size by what it writes, so the fields are set anew each time; with a
        // chunk of 100 and 40 unused, got is 60.
        parser.get().body().data = chunk_mem.get();
        parser.get().body().size = chunk.size();
        parser.get().body().more = true;
        auto [e, n] = co_await bhttp::async_read_some(*backend, buf, parser, asio::as_tuple(asio::use_awaitable));
        rec = e == bhttp::error::need_buffer ? error_code() : e;
        // What has already arrived goes out in the same write (parsed without
        // reading again): a reply that pauses is still sent at once.
        while (!rec && !parser.is_done() && buf.size() > 0 && parser.get().body().size > 0) {
          error_code pec;
          std::size_t used = parser.put(buf.data(), pec);
          buf.consume(used);
          if (pec == bhttp::error::need_more || pec == bhttp::error::need_buffer) break;
          if (pec) rec = pec;
          if (used == 0) break;
        }
        got = chunk.size() - parser.get().body().size;
      }
      // Written out before rec is looked at, so bytes that came ahead of a failure are still
      // passed on.
      if (got > 0) {
        co_await w.write(std::string_view(chunk.data(), got));
        auto now = std::chrono::steady_clock::now();
        // A reply read whole is sent as the handler ends (head and body together).
        bool whole = first && body_done();
        // The first piece is flushed right away so the client gets the head early; later ones wait
        // for flush_interval unless flush_each is set.
        if (!whole && (flush_each || first || now - last_flush >= opts->flush_interval)) {
          co_await w.flush();
          last_flush = now;
        }
        first = false;
      }
      // The backend broke off mid-body: the client's reply is aborted too.
      if (rec) throw Error("proxy: reading backend reply body: " + head_error_text(rec));
    }
  } catch (const Error& e) {
    relay_err = e;
  } catch (const std::exception& e) {
    relay_err = Error(e.what());
  }
  // The reply is complete (or broken): the request body pump must end before
  // the request goes away. A backend still being sent the request body cannot
  // be kept.
  if (relay_err || !pump->done.is_set()) backend->close();
  if (relay_err) req.ctx.cancel();
  co_await pump->done.wait();
  guard.release();
  // Kept only if both directions ended without error and nothing is left in buf, as leftover bytes
  // would be taken for the start of the next reply.
  if (!relay_err && pool && !pump->err && !guard.fired() && parser.keep_alive() && buf.size() == 0) {
    closer.s = nullptr;
    pool->put(std::move(backend));
  }
  // The head is already written, so on_error can't answer any more; the throw tells the caller
  // that the reply is broken.
  if (relay_err) throw *relay_err;
}

}  // namespace qx::http
