/*
 * Sends HTTP/1.1 requests over pooled or newly dialled connections and streams the replies back.
 * Client::request writes the head and body, reads the reply head and hands the connection to a
 * ConnResponse, which reads the body on demand. Once a reply has been read whole and allows
 * keep-alive, its connection returns to the ConnPool; otherwise closing the response closes it.
 * raw_exchange runs one request on a connection the caller supplies and, on status 200 or 101,
 * gives that connection back as a raw stream.
 */
#include "qx/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "bounded_parser.hpp"
#include "tls_client.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace qx::http {

using detail::kBodyChunk;

ClientResponse::~ClientResponse() = default;

std::string ClientResponse::status_text() const {
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

std::string RawReply::status_text() const { return std::to_string(status) + (reason.empty() ? "" : " " + reason); }

// Reads until the body ends or limit bytes are held. A body longer than limit is cut there without
// an error, and the rest stays unread.
awaitable<std::string> ClientResponse::read_all(std::size_t limit) {
  std::string out;
  std::size_t size = kBodyChunk;
  if (content_length >= 0) {
    // A body of 300 bytes gets a 300-byte buffer. The lower bound of 1 matters for length 0: a
    // read of size 0 returns 0 without looking at the stream.
    size = std::clamp<std::size_t>(static_cast<std::size_t>(content_length), 1, kBodyChunk);
    // The announced length is taken at its word only up to a bound: it is
    // the peer's claim, the bytes may never come.
    constexpr std::size_t kReserveBound = 16 << 20;
    out.reserve(std::min({static_cast<std::size_t>(content_length), limit, kReserveBound}));
  }
  std::unique_ptr<char[]> buf(new char[size]);
  while (out.size() < limit) {
    // Never asks for more than limit still allows, so out cannot overshoot it.
    std::size_t n = co_await read_some(buf.get(), std::min(size, limit - out.size()));
    if (n == 0) break;
    out.append(buf.get(), n);
  }
  co_return out;
}

// --- connection pool ------------------------------------------------------------

struct ConnPool::Impl {
  struct Idle {
    StreamPtr conn;
    // When put stored the connection; take measures the idle time from here.
    std::chrono::steady_clock::time_point since;
  };
  std::size_t max_idle;
  std::chrono::steady_clock::duration idle_timeout;
  mutable std::mutex mu;
  std::deque<Idle> idle;  // most recently used at the back
};

ConnPool::ConnPool(std::size_t max_idle, std::chrono::steady_clock::duration idle_timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_idle = max_idle;
  impl_->idle_timeout = idle_timeout;
}

ConnPool::~ConnPool() {
  for (auto& i : impl_->idle) i.conn->close();
}

// Returns an idle connection ready for use on ex, or null when there is none and the caller has to
// dial.
StreamPtr ConnPool::take(boost::asio::any_io_executor ex) {
  auto now = std::chrono::steady_clock::now();
  while (true) {
    StreamPtr c;
    std::vector<StreamPtr> stale;
    {
      std::lock_guard lk(impl_->mu);
      // put appends with the current time, so the front has waited longest and the loop can stop
      // at the first entry that is still fresh.
      while (!impl_->idle.empty() && now - impl_->idle.front().since > impl_->idle_timeout) {
        stale.push_back(std::move(impl_->idle.front().conn));
        impl_->idle.pop_front();
      }
      if (!impl_->idle.empty()) {
        // One already on the caller's strand needs no move; one on the
        // caller's I/O thread keeps the exchange on that thread.
        auto it = std::find_if(impl_->idle.rbegin(), impl_->idle.rend(),
                               [&](const Impl::Idle& i) { return i.conn->get_executor() == ex; });
        if (it == impl_->idle.rend())
          it = std::find_if(impl_->idle.rbegin(), impl_->idle.rend(),
                            [&](const Impl::Idle& i) { return same_loop(i.conn->get_executor(), ex); });
        // Prefers a connection on the same executor, then one on the same loop, then the most
        // recently used. A reverse iterator's base() lies one past its element, hence the prev.
        auto pick = it == impl_->idle.rend() ? std::prev(impl_->idle.end()) : std::prev(it.base());
        c = std::move(pick->conn);
        impl_->idle.erase(pick);
      }
    }
    // Closed after the unlock, so other threads do not wait on it.
    for (auto& s : stale) s->close();
    if (!c) return nullptr;
    // A null result means this connection could not be reclaimed, so the next is tried. Each pass
    // removes one entry, which bounds the loop.
    if (auto moved = reclaim_idle(std::move(c), ex)) return moved;
  }
}

// Takes ownership either way: a full pool closes the newcomer, after releasing the lock, and keeps
// what it has.
void ConnPool::put(StreamPtr conn) {
  if (!conn) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->idle.size() < impl_->max_idle) {
      impl_->idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
      return;
    }
  }
  conn->close();
}

namespace {

// The callable behind fixed_dialer; pool_of finds it inside the std::function.
struct PoolDialer {
  Address addr;
  std::shared_ptr<ConnPool> pool;

  // The coroutine is static and takes its arguments by value, so they live in its own frame. A
  // member coroutine would hold only a pointer to the PoolDialer, which may be gone before the
  // dial ends.
  static awaitable<StreamPtr> open(OpeningCtx ctx, Address addr) { co_return co_await dial(std::move(ctx), addr); }
  awaitable<StreamPtr> operator()(OpeningCtx ctx) const { return open(std::move(ctx), addr); }
};

}  // namespace

// Each call creates a pool of its own; copies of the returned Dialer share it.
Dialer fixed_dialer(Address addr) { return PoolDialer{std::move(addr), std::make_shared<ConnPool>()}; }

// Any other callable has no pool, so a Client using it dials anew for each request.
std::shared_ptr<ConnPool> pool_of(const Dialer& dialer) {
  if (auto* p = dialer.target<PoolDialer>()) return p->pool;
  return nullptr;
}

namespace {

std::string parse_error_text(const error_code& ec) {
  // These come first because two of them belong to the same Beast category that is reported as a
  // malformed reply below.
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return "unexpected EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
  // Compares categories, so any Beast HTTP error matches, not only bad_version.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return "malformed HTTP response: " + ec.message();
  return ec.message();
}

// One reply and the connection it arrives on. It owns the stream until the body has been read
// whole; then recycle passes the stream to the pool, and stream_ is null from there on.
class ConnResponse final : public ClientResponse {
 public:
  ConnResponse(Context ctx, StreamPtr s, CloseOnDone guard, std::shared_ptr<ConnPool> pool)
      : ctx_(std::move(ctx)), stream_(std::move(s)), guard_(std::move(guard)), pool_(std::move(pool)) {
    next_head(false);
    buf_.reserve(detail::kHeadBuffer);
  }
  ~ConnResponse() override { close(); }

  // Returns the next bytes of the body, and 0 only at its end or for a size of 0. Throws once the
  // response is closed, when the context has ended, or when the read fails.
  awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    if (closed_) throw Error("http: read on closed response body");
    if (size == 0) co_return 0;
    while (true) {
      if (parser_->is_done()) co_return 0;
      if (guard_.fired() || ctx_.done()) throw ctx_.err();
      // The parser writes straight into the caller's memory and lowers size by what it stored:
      // with 4096 offered and 1000 left over, 3096 bytes arrived.
      parser_->get().body().data = data;
      parser_->get().body().size = size;
      parser_->get().body().more = true;
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      // Beast reports a full caller buffer this way; it is no failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = size - parser_->get().body().size;
      if (ec) {
        // Once the context has ended, its error explains the failure better than the read error
        // does.
        if (guard_.fired() || ctx_.done()) throw ctx_.err();
        throw Error(parse_error_text(ec));
      }
      // Done before the last bytes are returned, so the connection is free again even if the
      // caller does not read on to the final 0.
      if (parser_->is_done()) recycle();
      // A read may consume only framing, such as a chunk header. Returning 0 then would look like
      // the end of the body, so the loop goes on.
      if (got > 0) co_return got;
    }
  }
  // May be called repeatedly. After recycle there is no stream left here, so a connection that is
  // back in the pool is not touched.
  void close() override {
    if (closed_) return;
    closed_ = true;
    guard_.release();
    if (stream_) stream_->close();
  }
  // The reply was read whole: the connection goes back to the pool when the
  // reply allows keep-alive and nothing unread is left behind it.
  void recycle() {
    if (!stream_ || !pool_ || !parser_->is_done()) return;
    // Released before the checks, so that this reply's context has no hold on the connection once
    // another request may be using it.
    guard_.release();
    // Bytes left in buf_ would be lost to the next request, and after a 101 the connection no
    // longer speaks HTTP. In each of these cases the stream stays here for close.
    if (guard_.fired() || ctx_.done() || !parser_->keep_alive() || buf_.size() != 0 || status == 101) return;
    pool_->put(std::move(stream_));
    stream_ = nullptr;
  }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return *parser_; }
  // A fresh parser for the next reply head on the connection (after an
  // interim 1xx reply); the bytes already read stay.
  void next_head(bool head_request) {
    // A Beast parser handles a single message, hence a new one in place of the old.
    parser_.emplace();
    // Lifts Beast's default body limit; how much to read is up to the caller, as with the limit of
    // read_all.
    parser_->body_limit(boost::none);
    // The reply to a HEAD may announce a length but carries no body; without the skip the parser
    // would wait for it.
    if (head_request) parser_->skip(true);
  }
  beast::flat_buffer& buffer() { return buf_; }
  CloseOnDone& guard() { return guard_; }

 private:
  Context ctx_;
  StreamPtr stream_;
  CloseOnDone guard_;
  std::shared_ptr<ConnPool> pool_;
  beast::flat_buffer buf_;
  std::optional<detail::BoundedResponseParser> parser_;
  bool closed_ = false;
};

}  // namespace

struct Client::HostPools {
  std::mutex mu;
  // Keyed by host:port, with "tls " in front for TLS connections.
  std::map<std::string, std::shared_ptr<ConnPool>> by_host;
};

Client::Client() : host_pools_(std::make_shared<HostPools>()) {}
Client::Client(Options options)
    : options_(std::move(options)), dialer_pool_(pool_of(options_.dialer)), host_pools_(std::make_shared<HostPools>()) {}
Client::~Client() = default;

// With a custom dialer the key is ignored and the result may be null, which turns pooling off.
// Otherwise the pool is created on first use.
std::shared_ptr<ConnPool> Client::pool_for(const std::string& host_port) {
  if (options_.dialer) return dialer_pool_;
  std::lock_guard lk(host_pools_->mu);
  auto& p = host_pools_->by_host[host_port];
  if (!p) p = std::make_shared<ConnPool>();
  return p;
}

namespace {

// The errors seen when the peer has dropped the connection. They do not prove that nothing
// arrived, so the caller also checks the parser and the buffer.
bool nothing_received(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// Sends the request and returns as soon as the reply head is in; the body is read later through
// the response. Throws on an unusable URL, on connection errors and when the context ends, but an
// error status such as 404 is an ordinary reply.
awaitable<ClientResponsePtr> Client::request(WholeCtx wctx, ClientRequest req) {
  Context ctx = wctx.ctx;
  ctx.check();
  Url url = parse_url(req.url);
  if (url.host.empty() && !options_.dialer) throw Error("http: no Host in request URL");
  std::string host_port;
  bool tls = false;
  if (!options_.dialer) {
    tls = url.scheme == "https";
    if (!url.scheme.empty() && url.scheme != "http" && !tls)
      throw Error("unsupported protocol scheme " + quote(url.scheme));
    // A missing port becomes 443 for https and 80 otherwise, including for a URL without a scheme.
    host_port = join_host_port(url.hostname(), url.port().empty() ? (tls ? "443" : "80") : url.port());
  }
  // Plain and TLS connections to one host:port never share a pool.
  std::shared_ptr<ConnPool> pool = pool_for(tls ? "tls " + host_port : host_port);
  auto ex = co_await asio::this_coro::executor;

  // An override changes just the Host field; dialling and the TLS name still follow the URL.
  std::string host = req.host.empty() ? url.host : req.host;
  std::string head = request_head_start(req.method, url.request_uri(), host, req.headers);
  bool streamed = static_cast<bool>(req.body_source);
  if (streamed) {
    if (req.body_length >= 0)
      head += "Content-Length: " + std::to_string(req.body_length) + "\r\n";
    else
      head += "Transfer-Encoding: chunked\r\n";
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // POST, PUT and PATCH announce even an empty body, as "Content-Length: 0"; a GET without a
    // body sends no length at all.
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  // Joined to the head, so both leave in one write.
  if (!streamed) head += req.body;
  bool bodiless = !streamed && req.body.empty();

  // Only the first attempt may use a pooled connection. Both retries below require a reused one,
  // so there is at most one second attempt, on a new connection.
  for (int attempt = 0;; ++attempt) {
    StreamPtr s;
    if (pool && attempt == 0) s = pool->take(ex);
    bool reused = static_cast<bool>(s);
    if (!s) {
      if (options_.dialer)
        s = co_await options_.dialer(opening(ctx));
      else
        s = co_await dial_tcp(opening(ctx), host_port);
      if (tls)
        s = co_await detail::tls_client_handshake(opening(ctx), s, url.hostname(), host_port,
                                                  options_.tls_ca_file);
    }
    CloseOnDone guard(ctx, s);
    // Has to be called while guard is still in place; guard is moved into the response further
    // down.
    auto fail = [&](const std::exception& e) -> Error {
      if (guard.fired() || ctx.done()) return ctx.err();
      return Error(e.what());
    };
    std::optional<Error> err;
    bool body_started = false;
    try {
      co_await s->write_all(head);
      if (streamed) {
        // Set before the first read from body_source, whose bytes cannot be fetched again. From
        // here on a write failure is final.
        body_started = true;
        std::unique_ptr<char[]> buf(new char[kBodyChunk]);
        std::string frame;
        while (true) {
          std::size_t n = co_await req.body_source(buf.get(), kBodyChunk);
          // The end of the source has to stop the loop: an empty chunk would itself end a chunked
          // body.
          if (n == 0) break;
          if (req.body_length >= 0) {
            co_await s->write_all(std::string_view(buf.get(), n));
          } else {
            char hex[32];
            // The chunk size goes out in hex: a full buffer of 65536 bytes is announced as
            // "10000".
            std::snprintf(hex, sizeof hex, "%zx\r\n", n);
            frame.assign(hex);
            frame.append(buf.get(), n);
            frame += "\r\n";
            co_await s->write_all(frame);
          }
        }
        // The zero-length chunk and an empty trailer end the body.
        if (req.body_length < 0) co_await s->write_all("0\r\n\r\n");
      }
    } catch (const std::exception& e) {
      err = fail(e);
    }
    if (err) {
      s->close();
      // A kept connection the peer had already given up: nothing reached it.
      if (reused && !body_started && !ctx.done()) continue;
      throw *err;
    }
    auto resp = std::make_unique<ConnResponse>(ctx, s, std::move(guard), pool);
    // The constructor set up its parser without knowing the method, so the skip for HEAD is added
    // here.
    if (req.method == "HEAD") resp->parser().skip(true);
    auto [ec, n] =
        co_await bhttp::async_read_header(*s, resp->buffer(), resp->parser(), asio::as_tuple(asio::use_awaitable));
    // Interim replies (100 Continue, 103 Early Hints) precede the answer.
    while (!ec && detail::is_interim(resp->parser().get().result_int())) {
      // The buffer is kept, as it may already hold the start of the next head.
      resp->next_head(req.method == "HEAD");
      auto [ec2, n2] =
          co_await bhttp::async_read_header(*s, resp->buffer(), resp->parser(), asio::as_tuple(asio::use_awaitable));
      ec = ec2;
    }
    if (ec) {
      bool ctx_end = resp->guard().fired() || ctx.done();
      // True only if not a single byte of a reply came in, whether parsed or still in the buffer.
      bool silent = !resp->parser().got_some() && resp->buffer().size() == 0 && nothing_received(ec);
      resp->close();
      if (ctx_end) throw ctx.err();
      // An idle connection may have been closed by the peer just as the request went out. The
      // request is repeated only if it had no body and the peer sent nothing back.
      if (reused && bodiless && silent) continue;
      throw Error(parse_error_text(ec));
    }
    auto& msg = resp->parser().get();
    resp->status = static_cast<int>(msg.result_int());
    resp->reason = std::string(msg.reason());
    resp->version = msg.version();
    // add puts the names in canonical form and keeps repeated fields.
    for (auto& f : msg) resp->headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
    if (auto cl = resp->parser().content_length()) resp->content_length = static_cast<std::int64_t>(*cl);
    if (!resp->parser().is_done())
      detail::size_for_body(resp->buffer(), resp->parser().content_length_remaining());
    // A reply with no body left to read, as for HEAD, frees its connection before the caller sees
    // the response.
    resp->recycle();
    co_return resp;
  }
}

// Sends a head the caller has completed, blank line included, and sorts the reply by status. On
// 200 or 101 the connection lives on in r.stream; on any other status the body is collected and
// conn is closed. Every failure closes conn before throwing.
awaitable<RawReply> raw_exchange(OpeningCtx octx, StreamPtr conn, std::string_view head, std::string_view body,
                                 std::string_view method) {
  Context ctx = octx.ctx;
  CloseOnDone guard(ctx, conn);
  auto ctx_or = [&](const std::string& text) -> Error {
    if (guard.fired() || ctx.done()) return ctx.err();
    return Error(text);
  };
  std::optional<Error> err;
  try {
    // Head and a small body in one write: the peer wakes once for the request.
    if (!body.empty() && body.size() <= 64 * 1024) {
      std::string whole;
      whole.reserve(head.size() + body.size());
      whole.append(head).append(body);
      co_await conn->write_all(whole);
    } else {
      co_await conn->write_all(head);
      if (!body.empty()) co_await conn->write_all(body);
    }
  } catch (const std::exception& e) {
    err = ctx_or(e.what());
  }
  if (err) {
    conn->close();
    throw *err;
  }
  beast::flat_buffer buf;
  detail::BoundedResponseParser parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") parser.skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(*conn, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    conn->close();
    throw ctx_or(parse_error_text(ec));
  }
  RawReply r;
  auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  r.reason = std::string(msg.reason());
  for (auto& f : msg) r.headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
  if (r.status == 200 || r.status == 101) {
    // The context covers only the opening, so its hold on the connection ends here. The check
    // after the release catches a context that ended in the meantime.
    guard.release();
    if (ctx.done()) {
      conn->close();
      throw ctx.err();
    }
    auto d = buf.data();
    // The header read may have taken in the first bytes of the stream as well; without prepending
    // them the reader would miss them.
    std::string leftover(static_cast<const char*>(d.data()), d.size());
    r.stream = prepend_bytes(conn, std::move(leftover));
    co_return r;
  }
  // Refusal: read the whole body (bounded by the context).
  std::string body_text;
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    parser.get().body().more = true;
    auto [rec, rn] = co_await bhttp::async_read_some(*conn, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec == bhttp::error::need_buffer) rec = {};
    // Appended before the error is looked at, so that bytes delivered along with it are kept.
    body_text.append(chunk, sizeof chunk - parser.get().body().size);
    if (rec) {
      if (guard.fired() || ctx.done()) {
        conn->close();
        throw ctx.err();
      }
      // The status is already known, so a broken body does not discard the reply: the part
      // received so far is returned.
      break;
    }
  }
  guard.release();
  conn->close();
  r.body = std::move(body_text);
  co_return r;
}

}  // namespace qx::http
