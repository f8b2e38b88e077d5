#include "qx/http_server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace qx::http {

Body::~Body() = default;
ResponseWriter::~ResponseWriter() = default;

namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string d) : data_(std::move(d)) {}
  awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - off_);
    std::memcpy(data, data_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
};

class PrefixBody final : public Body {
 public:
  PrefixBody(std::string prefix, BodyPtr rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    if (off_ < prefix_.size()) {
      std::size_t n = std::min(size, prefix_.size() - off_);
      std::memcpy(data, prefix_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await rest_->read_some(data, size);
  }

 private:
  std::string prefix_;
  std::size_t off_ = 0;
  BodyPtr rest_;
};

bool body_allowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// Formatted once a second per thread: every reply carries it.
const std::string& now_http_date() {
  thread_local std::int64_t at = -1;
  thread_local std::string text;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != at) {
    text = format_http_date(now);
    at = now;
  }
  return text;
}

std::string beast_error_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return "unexpected EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
  return ec.message();
}

}  // namespace

BodyPtr make_string_body(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

awaitable<std::string> Request::read_body(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = co_await body->read_some(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  co_return out;
}

void Request::put_back_body(std::string data) {
  if (data.empty()) return;
  body = std::make_shared<PrefixBody>(std::move(data), body);
}

std::string Request::query(std::string_view name) const { return query_get(raw_query, name); }

// --- connection ---------------------------------------------------------------------

namespace {

// Bytes asked of the socket per read while a request head is incomplete, and
// while a body is read (a body read serves several handler reads of 16 KiB).
constexpr std::size_t kHeadReadBytes = 4 << 10;
constexpr std::size_t kBodyReadBytes = 64 << 10;
// A read buffer grown past this is given back between requests.
constexpr std::size_t kKeepBufferBytes = 16 << 10;
// A reply shorter than this that the handler neither flushed nor streamed
// goes out whole with Content-Length.
constexpr std::size_t kBufferedReplyBytes = 4 << 10;
// Body writes up to this size are copied behind their head or framing and go
// out in one write; larger ones are written where they lie.
constexpr std::size_t kCopiedBodyBytes = 64 << 10;

// Beast's request parser with our own storage: fields go straight into
// Headers (Beast's field storage throws on a field over 64 KiB) and are
// counted against the server's limits, and body bytes go straight into the
// caller's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(const ServerOptions& opt)
      : max_fields_(opt.max_header_fields), max_field_bytes_(opt.max_header_field_bytes) {}

  std::string method, target;
  int version = 11;
  Headers headers;

  // Where the next body bytes go; delivered() counts what was copied there.
  void set_output(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
    delivered_ = 0;
  }
  std::size_t delivered() const { return delivered_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    // Trailer fields count too but are not kept.
    if (++fields_ > max_fields_ || name.size() > max_field_bytes_ || value.size() > max_field_bytes_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (!is_header_done())
      headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    // Only a plain chunked coding is understood; a body in any other would be
    // read as the next request.
    auto te = headers.values("Transfer-Encoding");
    if (!te.empty() && !(te.size() == 1 && iequals(trim_ascii_space(te[0]), "chunked")))
      ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(room_, body.size());
    if (n > 0) {
      // Bytes read straight into the output are only counted.
      if (body.data() != out_) std::memcpy(out_, body.data(), n);
      out_ += n;
      room_ -= n;
      delivered_ += n;
    }
    // Only bytes left over ask for a new buffer: the parser returns at once
    // on need_buffer, so a body whose last byte fills the buffer exactly
    // would otherwise never be marked complete (and the next read would wait
    // for bytes the client never sends).
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::size_t max_fields_, max_field_bytes_;
  std::size_t fields_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t delivered_ = 0;
};

// An error of the message itself (not of the socket).
bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

struct Conn;

// Closes a connection whose body read or reply write waits longer than its
// limit without progress. One timer per connection and kind, armed when an
// operation starts and no expiry is pending; an expiry that finds the
// operation still moving re-arms itself for the rest, and one that finds
// none lets the timer rest. So a connection costs at most one arm per limit.
struct IdleWatch {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer;
  Clock::duration limit{};
  Clock::time_point progress;
  bool active = false;  // an operation is waiting
  bool armed = false;
  bool fired = false;

  IdleWatch(const asio::any_io_executor& ex, Clock::duration l) : timer(ex), limit(l) {}

  template <class OnIdle>
  void begin(std::weak_ptr<void> owner, OnIdle on_idle) {
    active = true;
    progress = Clock::now();
    if (!armed && limit.count() > 0) arm(progress + limit, std::move(owner), std::move(on_idle));
  }
  void moved() { progress = Clock::now(); }
  void end() {
    active = false;
    progress = Clock::now();
  }

 private:
  template <class OnIdle>
  void arm(Clock::time_point at, std::weak_ptr<void> owner, OnIdle on_idle) {
    armed = true;
    timer.expires_at(at);
    timer.async_wait([this, owner, on_idle](error_code ec) mutable {
      auto alive = owner.lock();
      if (!alive) return;  // the connection is gone, and this watch with it
      armed = false;
      if (ec || !active) return;
      if (Clock::now() - progress >= limit) {
        fired = true;
        on_idle();
        return;
      }
      arm(progress + limit, std::move(owner), std::move(on_idle));
    });
  }
};

struct Server::Impl {
  Handler handler;
  ServerOptions opt;
  std::mutex mu;
  bool closing = false;
  bool shutting = false;
  std::vector<ListenerPtr> listeners;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t next_id = 1;
  Context base = Context().with_cancel();
  std::shared_ptr<Event> drained = std::make_shared<Event>();

  void unregister(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (shutting && conns.empty()) drained->set();
  }
};

// Everything but `idle` (guarded by the server's mutex) belongs to the
// connection's strand; other threads reach a connection by posting there.
struct Conn : std::enable_shared_from_this<Conn> {
  std::shared_ptr<Server::Impl> srv;
  std::uint64_t id = 0;
  StreamPtr stream;
  asio::any_io_executor ex;  // the connection's strand
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  bool idle = true;
  bool hijacked = false;
  bool expect_continue = false;
  bool sent_continue = false;
  bool broken = false;        // the connection can carry nothing more
  bool bad_body = false;      // the request body was malformed: reply, then close
  bool responded = false;     // bytes of a reply to the current request went out
  bool peer_eof = false;      // the client sent its end of stream
  error_code body_err;        // a body error met after bytes were handed out
  // Watching for a client that goes away while the handler runs: one read
  // into `buf`, issued inline on the strand once the request body is
  // consumed. It is not cancelled when the handler ends: it stays pending
  // and becomes the wait for the next request's first bytes, so a request
  // costs no cancellation and no hand-off between coroutines.
  bool bg_running = false;
  bool bg_stopping = false;
  asio::cancellation_signal bg_sig;
  std::optional<asio::any_completion_handler<void()>> bg_waiter;
  Context req_ctx;
  std::optional<IdleWatch> body_watch, write_watch;

  explicit Conn(StreamPtr s) : stream(std::move(s)), ex(stream->get_executor()) {}

  void start_watches(const ServerOptions& opt) {
    body_watch.emplace(ex, opt.body_idle_timeout);
    write_watch.emplace(ex, opt.write_idle_timeout);
  }
  void watch(IdleWatch& w) {
    std::weak_ptr<Conn> weak = weak_from_this();
    w.begin(weak, [weak] {
      if (auto c = weak.lock(); c && !c->hijacked) c->stream->close();
    });
  }

  // Writes all of data; the write watch closes a connection that takes none
  // of it for the write limit (progress is counted per piece of 64 KiB).
  awaitable<void> write_out(std::string_view data) {
    constexpr std::size_t kPiece = 64 << 10;
    watch(*write_watch);
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      error_code ec;
      co_await stream->write_all(piece, ec);
      if (ec) {
        write_watch->end();
        throw Error(std::string("http: response write: ") +
                    (write_watch->fired ? "i/o timeout" : beast_error_text(ec)));
      }
      data.remove_prefix(piece.size());
      write_watch->moved();
    }
    write_watch->end();
  }

  // One parsing step as Beast's read_some does it, but inside this coroutine,
  // so that whatever the parser throws lands at the connection's edge and
  // not in the I/O thread. Reads at most `read_bytes` per socket read.
  awaitable<error_code> read_step(std::size_t read_bytes) {
    error_code ec;
    if (buf.size() > 0) {
      buf.consume(parser->put(buf.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
      if (parser->delivered() > 0) co_return error_code{};
    }
    while (true) {
      std::size_t room = buf.max_size() - buf.size();
      if (room == 0) co_return bhttp::error::buffer_overflow;
      auto mb = buf.prepare(std::min(read_bytes, room));
      auto [rec, n] = co_await stream->async_read_some(mb, asio::as_tuple(asio::use_awaitable));
      buf.commit(n);
      if (rec == asio::error::eof) {
        if (!parser->got_some()) co_return bhttp::error::end_of_stream;
        error_code eof_ec;
        parser->put_eof(eof_ec);
        co_return eof_ec;
      }
      if (rec) co_return rec;
      buf.consume(parser->put(buf.data(), ec));
      // Body bytes already handed out are returned before waiting for more.
      if (ec != bhttp::error::need_more) co_return ec;
      if (parser->delivered() > 0) co_return error_code{};
    }
  }

  // The next bytes of a body of known length, read straight into `data`
  // (at most what is left of the body, so nothing past it is read) and
  // handed to the parser where they lie. Only while `buf` is empty.
  awaitable<error_code> read_body_in_place(char* data, std::size_t want) {
    auto [rec, n] = co_await stream->async_read_some(asio::buffer(data, want), asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof) {
      error_code eof_ec;
      parser->put_eof(eof_ec);
      co_return eof_ec;
    }
    if (rec) co_return rec;
    error_code ec;
    parser->put(asio::buffer(data, n), ec);
    if (ec == bhttp::error::need_more) ec = {};
    co_return ec;
  }

  // Starts the watch. Only when the request body is consumed (nothing else
  // reads the socket or touches `buf` while the watch is pending, but
  // hijack(), which stops it first).
  void start_bg() {
    if (bg_running || hijacked || broken || peer_eof || buf.size() > 0) return;
    bg_running = true;
    auto mb = buf.prepare(kHeadReadBytes);
    auto self = shared_from_this();
    auto done = [self](error_code ec, std::size_t n) { self->bg_done(ec, n); };
    stream->async_read_some(mb, asio::bind_cancellation_slot(bg_sig.slot(), asio::bind_executor(ex, std::move(done))));
  }

  // On the strand: the watch ended (bytes of the next request, the client's
  // end of stream, an error, or stop_bg()).
  void bg_done(error_code ec, std::size_t n) {
    if (n > 0) {
      buf.commit(n);
    } else if (!bg_stopping || ec != asio::error::operation_aborted) {
      // The end of the stream may be a half-close after the request: the
      // reply can still go out, and the connection ends after it.
      if (ec == asio::error::eof)
        peer_eof = true;
      else
        broken = true;
      req_ctx.cancel();
    }
    bg_running = false;
    if (bg_waiter) {
      auto resume = std::move(*bg_waiter);
      bg_waiter.reset();
      std::move(resume)();
    }
  }

  // Waits (on the strand) until a pending watch has ended.
  awaitable<void> wait_bg() {
    if (!bg_running) co_return;
    auto park = [this](auto handler) { bg_waiter.emplace(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
  }

  awaitable<void> stop_bg() {
    if (!bg_running) co_return;
    bg_stopping = true;
    bg_sig.emit(asio::cancellation_type::terminal);
    co_await wait_bg();
    bg_stopping = false;
  }
};

namespace {

class ConnBody final : public Body {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    Conn& c = *c_;
    if (size == 0) co_return 0;
    if (c.body_err) throw Error("http: request body read: " + beast_error_text(c.body_err));
    while (true) {
      if (c.hijacked || !c.parser) co_return 0;
      if (c.parser->is_done()) {
        c.start_bg();
        co_return 0;
      }
      if (c.expect_continue && !c.sent_continue) {
        c.sent_continue = true;
        co_await c.write_out("HTTP/1.1 100 Continue\r\n\r\n");
      }
      c.parser->set_output(data, size);
      // A request whose context ends (client gone, server closed, or the
      // handler gave up on it) stops waiting for body bytes.
      CloseOnDone guard(c.req_ctx, c.stream);
      std::size_t in_place = 0;
      if (c.buf.size() == 0 && !c.parser->chunked()) {
        if (auto left = c.parser->content_length_remaining(); left && *left > 0)
          in_place = static_cast<std::size_t>(std::min<std::uint64_t>(*left, size));
      }
      error_code ec;
      c.watch(*c.body_watch);
      if (in_place)
        ec = co_await c.read_body_in_place(data, in_place);
      else
        ec = co_await c.read_step(kBodyReadBytes);
      c.body_watch->end();
      if (ec && c.body_watch->fired) {
        c.broken = true;
        throw Error("http: request body read: i/o timeout");
      }
      bool ctx_ended = guard.fired();
      guard.release();
      std::size_t got = c.parser->delivered();
      c.parser->set_output(nullptr, 0);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // A malformed body leaves the connection able to carry the
        // handler's answer; anything else ends it.
        if (!ctx_ended && is_parse_error(ec))
          c.bad_body = true;
        else
          c.broken = true;
        if (got > 0) {
          c.body_err = ec;
          co_return got;
        }
        if (ctx_ended) throw c.req_ctx.err();
        throw Error("http: request body read: " + beast_error_text(ec));
      }
      if (got > 0) co_return got;
    }
  }

 private:
  std::shared_ptr<Conn> c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool is_head, bool keep_alive, int version)
      : c_(c), is_head_(is_head), keep_alive_(keep_alive), version_(version) {}

  Headers& header() override { return head_sent_ ? scratch_ : hdr_; }
  void write_header(int status) override {
    if (status_ == 0 && !head_sent_) status_ = status;
  }
  awaitable<void> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (data.empty()) co_return;
    written_ += data.size();
    if (!head_sent_) {
      if (pending_.empty() && data.size() > kBufferedReplyBytes) {
        // A large first write goes out with the head as it lies, not copied
        // through the buffer.
        co_await send(make_head(false, data), data);
        co_return;
      }
      pending_.append(data);
      if (pending_.size() > kBufferedReplyBytes) co_await send_pending(false);
      co_return;
    }
    co_await send(std::string(), data);
  }
  awaitable<void> flush() override {
    if (status_ == 0) status_ = 200;
    if (!head_sent_ || !pending_.empty()) co_await send_pending(false);
  }
  awaitable<Hijacked> hijack() override {
    if (head_sent_) throw Error("http: hijack after the response head was written");
    co_await c_.stop_bg();
    c_.hijacked = true;
    Hijacked h;
    h.stream = c_.stream;
    auto d = c_.buf.data();
    h.leftover.assign(static_cast<const char*>(d.data()), d.size());
    c_.buf.consume(c_.buf.size());
    co_return h;
  }
  bool head_sent() const override { return head_sent_; }
  int status() const override { return status_; }
  std::uint64_t bytes_written() const override { return written_; }

  // Ends the response after the handler returned.
  awaitable<void> finish() {
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      co_await send_pending(true);
    } else {
      std::string p;
      p.swap(pending_);
      co_await send(std::string(), p, chunked_ ? "0\r\n\r\n" : "");
    }
    // A body shorter than its declared length: the connection ends, so the
    // client sees it short instead of waiting for the rest.
    if (!chunked_ && declared_ >= 0 && sent_body_ < static_cast<std::uint64_t>(declared_) && !is_head_ &&
        body_allowed(status_))
      close_after_ = true;
  }
  void reset_for_error() {
    hdr_.clear();
    pending_.clear();
    status_ = 0;
    written_ = 0;
  }
  bool close_after() const { return close_after_ || !keep_alive_; }
  void force_close() { close_after_ = true; }

 private:
  // The head (if not yet sent) and the buffered bytes in one write.
  awaitable<void> send_pending(bool final) {
    std::string head = head_sent_ ? std::string() : make_head(final, pending_);
    std::string p;
    p.swap(pending_);
    co_await send(std::move(head), p, final && chunked_ ? "0\r\n\r\n" : "");
  }

  // body_start: the first bytes of the body (for sniffing its type).
  // The handler's fields go out in their order, less those replaced here;
  // the server's own follow them.
  std::string make_head(bool final, std::string_view body_start) {
    head_sent_ = true;
    bool allowed = body_allowed(status_);
    bool add_date = !hdr_.has("Date");
    std::string content_type;
    if (allowed && !hdr_.has("Content-Type") && !body_start.empty() && !hdr_.has("Content-Encoding"))
      content_type = detect_content_type(body_start);
    bool drop_length = false;
    if (auto cl = hdr_.find("Content-Length")) {
      auto v = parse_int(trim_ascii_space(*cl));
      if (v && *v >= 0) {
        declared_ = *v;
      } else {
        drop_length = true;
      }
    }
    std::string length;
    bool set_chunked = false;
    if (!allowed) {
      drop_length = true;
      declared_ = -1;
    } else if (declared_ < 0) {
      if (final) {
        if (!(is_head_ && pending_.empty())) length = std::to_string(pending_.size());
      } else if (version_ >= 11) {
        set_chunked = true;
        chunked_ = !is_head_;
      } else {
        close_after_ = true;
      }
    }
    // More request body left unread than is discarded after the handler: the
    // connection ends with this reply, and the client is told so (it would
    // keep the connection for its next request otherwise).
    if (c_.parser && !c_.parser->is_done()) {
      auto left = c_.parser->content_length_remaining();
      if (!left || *left > c_.srv->opt.max_discard_bytes) close_after_ = true;
    }
    bool set_close = close_after_ || !keep_alive_;
    std::string head;
    head.reserve(256);
    head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    auto reason = reason_phrase(status_);
    head += " ";
    head += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    head += "\r\n";
    auto line = [&head](std::string_view k, std::string_view v) { append_header_line(head, k, v); };
    for (auto& [k, v] : hdr_.fields()) {
      if (iequals(k, "Transfer-Encoding")) continue;
      if ((drop_length || !length.empty()) && iequals(k, "Content-Length")) continue;
      if (set_close && iequals(k, "Connection")) continue;
      line(k, v);
    }
    if (add_date) line("Date", now_http_date());
    if (!content_type.empty()) line("Content-Type", content_type);
    if (!length.empty()) line("Content-Length", length);
    if (set_chunked) line("Transfer-Encoding", "chunked");
    if (set_close) line("Connection", "close");
    head += "\r\n";
    return head;
  }

  // Writes `prefix`, then `data` framed as the body, then `suffix`, in one
  // write (a small reply must not cost a write per part).
  awaitable<void> send(std::string out, std::string_view data, std::string_view suffix = {}) {
    bool body = !data.empty() && !is_head_ && body_allowed(status_);
    if (body) {
      if (declared_ >= 0 && sent_body_ + data.size() > static_cast<std::uint64_t>(declared_))
        throw Error("http: wrote more than the declared Content-Length");
      sent_body_ += data.size();
      if (data.size() > kCopiedBodyBytes) {
        // A large body is written from where it lies, its framing around it.
        if (chunked_) {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
          out += hex;
        }
        std::string tail = chunked_ ? "\r\n" : "";
        tail.append(suffix);
        c_.responded = true;
        try {
          if (!out.empty()) co_await c_.write_out(out);
          co_await c_.write_out(data);
          if (!tail.empty()) co_await c_.write_out(tail);
        } catch (...) {
          c_.broken = true;
          throw;
        }
        co_return;
      }
      if (chunked_) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
        out += hex;
        out.append(data);
        out += "\r\n";
      } else {
        out.append(data);
      }
    }
    out.append(suffix);
    if (out.empty()) co_return;
    c_.responded = true;
    try {
      co_await c_.write_out(out);
    } catch (...) {
      c_.broken = true;
      throw;
    }
  }

  Conn& c_;
  bool is_head_;
  bool keep_alive_;
  int version_;
  Headers hdr_, scratch_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t sent_body_ = 0;
  std::string pending_;
};

// A reply of the server's own (the request never reaches the handler); the
// connection is closed after it.
awaitable<void> write_simple(Conn& c, int status, std::string_view msg) {
  c.responded = true;
  try {
    std::string body = std::string(msg) + "\n";
    std::string out = "HTTP/1.1 " + status_line(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await c.write_out(out);
  } catch (...) {
  }
}

// The status for a request head the parser refused (0: no answer, the
// client went away or the read timed out).
int refusal_status(const error_code& ec, bool timed_out) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (timed_out || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == bhttp::error::partial_message || ec == asio::error::operation_aborted ||
      ec.category() == boost::system::system_category())
    return 0;
  return 400;
}

// Serves the connection's requests until it ends. Throws only what the
// caller turns into a last answer at the connection's edge.
awaitable<void> serve_conn(const std::shared_ptr<Conn>& c, bool& reading_head) {
  auto srv = c->srv;
  const ServerOptions& opt = srv->opt;
  c->buf.max_size(opt.max_header_bytes + kBodyReadBytes);
  c->start_watches(opt);
  bool first = true;
  while (true) {
    {
      std::lock_guard lk(srv->mu);
      if (srv->shutting || srv->closing) co_return;
      c->idle = true;
    }
    std::optional<asio::steady_timer> timer;
    // Shared, not a reference into this frame: an expiry already queued on
    // the strand can still run after the frame is gone.
    auto timed_out = std::make_shared<bool>(false);
    auto head_timeout = !first && opt.idle_timeout.count() > 0 ? opt.idle_timeout : opt.read_header_timeout;
    first = false;
    if (head_timeout.count() > 0) {
      timer.emplace(c->ex, head_timeout);
      std::weak_ptr<Conn> weak = c;
      timer->async_wait([weak, timed_out](error_code ec) {
        if (ec) return;
        if (auto cc = weak.lock()) {
          *timed_out = true;
          cc->stream->close();
        }
      });
    }
    reading_head = true;
    // The previous request's watch is the wait for this request's first
    // bytes; it ends with them, the client's end, or a close.
    co_await c->wait_bg();
    if (c->broken || (c->peer_eof && c->buf.size() == 0)) co_return;
    if (c->buf.capacity() > kKeepBufferBytes && c->buf.size() < kKeepBufferBytes) c->buf.shrink_to_fit();
    c->responded = false;
    c->bad_body = false;
    c->body_err = {};
    c->parser.emplace(opt);
    c->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    if (opt.max_body_bytes > 0)
      c->parser->body_limit(opt.max_body_bytes);
    else
      c->parser->body_limit(boost::none);
    c->expect_continue = false;
    c->sent_continue = false;
    error_code ec;
    while (!ec && !c->parser->is_header_done()) ec = co_await c->read_step(kHeadReadBytes);
    if (timer) timer->cancel();
    if (ec) {
      if (int status = refusal_status(ec, *timed_out)) {
        co_await write_simple(*c, status, status_line(status));
      }
      co_return;
    }
    {
      std::lock_guard lk(srv->mu);
      c->idle = false;
    }
    reading_head = false;
    c->parser->eager(true);
    Request req;
    req.method = std::move(c->parser->method);
    req.target = std::move(c->parser->target);
    req.version = c->parser->version >= 11 ? 11 : 10;
    req.headers = std::move(c->parser->headers);
    req.host = req.headers.get("Host");
    if (req.version >= 11 && !req.headers.has("Host")) {
      co_await write_simple(*c, 400, "400 Bad Request: missing required Host header");
      co_return;
    }
    Url url;
    bool bad_target = false;
    try {
      url = parse_request_target(req.target);
      if (req.target.empty() || (req.target[0] != '/' && url.scheme.empty() && req.target != "*"))
        bad_target = true;
    } catch (const Error&) {
      bad_target = true;
    }
    if (bad_target) {
      co_await write_simple(*c, 400, "400 Bad Request");
      co_return;
    }
    if (!url.scheme.empty() && req.host.empty()) req.host = url.host;
    req.path = url.path;
    req.raw_path = url.raw_path.empty() ? path_escape(url.path) : url.raw_path;
    req.raw_query = url.raw_query;
    {
      std::string ra = c->stream->remote_address();
      req.remote_addr = c->stream->network() == "unix" ? "@" : ra;
    }
    if (c->parser->chunked())
      req.content_length = -1;
    else if (auto cl = c->parser->content_length())
      req.content_length = static_cast<std::int64_t>(*cl);
    else
      req.content_length = 0;
    c->expect_continue = req.version >= 11 && iequals(req.headers.get("Expect"), "100-continue");
    c->req_ctx = srv->base.with_cancel();
    req.ctx = c->req_ctx;
    req.body = std::make_shared<ConnBody>(c);
    bool keep_alive = req.version >= 11 && !header_has_token(req.headers, "Connection", "close");
    ConnWriter w(*c, req.method == "HEAD", keep_alive, req.version);
    if (c->parser->is_done()) c->start_bg();

    std::exception_ptr herr;
    try {
      co_await srv->handler(req, w);
    } catch (...) {
      herr = std::current_exception();
    }
    if (c->hijacked) {
      c->req_ctx.cancel();
      co_return;
    }
    // The watch is left pending (see Conn); what it has seen so far counts.
    if (c->bad_body || c->peer_eof) w.force_close();
    // A handler that said nothing about a request whose body broke gets no
    // made-up answer (neither a 200 nor a 500): the connection just ends.
    if (c->bad_body && w.status() == 0) co_return;
    if (herr) {
      if (!c->broken) logf("http: handler for %s %s failed: %s", req.method.c_str(), req.path.c_str(),
                           error_text(herr).c_str());
      if (w.head_sent() || c->broken) co_return;
      w.reset_for_error();
      w.force_close();
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.write_header(500);
      co_await w.write("Internal Server Error\n");
    }
    if (c->broken) co_return;
    co_await w.finish();
    c->req_ctx.cancel();
    if (w.close_after() || c->broken) co_return;
    // Discard a small unread body so the connection can be reused.
    if (!c->parser->is_done()) {
      std::size_t discarded = 0;
      char scratch[8192];
      while (!c->parser->is_done() && discarded < opt.max_discard_bytes) {
        c->parser->set_output(scratch, sizeof scratch);
        c->watch(*c->body_watch);
        error_code rec = co_await c->read_step(kBodyReadBytes);
        c->body_watch->end();
        discarded += c->parser->delivered();
        c->parser->set_output(nullptr, 0);
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) co_return;
      }
      if (!c->parser->is_done()) co_return;
    }
  }
}

awaitable<void> run_conn(std::shared_ptr<Conn> c) {
  // No exception leaves a connection: one met before any reply (the parser or
  // the header storage refusing what came in) gets a last answer, then the
  // connection is closed and the server goes on.
  bool reading_head = false;
  std::exception_ptr err;
  try {
    co_await serve_conn(c, reading_head);
  } catch (...) {
    err = std::current_exception();
  }
  if (err && !c->hijacked) {
    int status = 0;
    try {
      std::rethrow_exception(err);
    } catch (const std::length_error&) {
      status = 431;
    } catch (...) {
      status = 400;
    }
    if (reading_head && !c->responded && !c->broken) co_await write_simple(*c, status, status_line(status));
  }
  c->req_ctx.cancel();
  if (!c->hijacked) c->stream->close();
  c->srv->unregister(c->id);
}

}  // namespace

// --- helpers ------------------------------------------------------------------------

awaitable<void> write_text_error(ResponseWriter& w, int status, std::string_view message) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  co_await w.write(std::string(message) + "\n");
}

awaitable<void> not_found(Request&, ResponseWriter& w) { co_await write_text_error(w, 404, "404 page not found"); }

awaitable<void> redirect(Request& req, ResponseWriter& w, std::string_view location, int status) {
  std::string url(location);
  bool absolute = false;
  try {
    Url u = parse_url(url);
    absolute = !u.scheme.empty() || !u.host.empty();
  } catch (const Error&) {
  }
  if (!absolute) {
    std::string oldpath = req.path.empty() ? "/" : req.path;
    if (url.empty() || url[0] != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = clean_path(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  bool had_ct = w.header().has("Content-Type");
  w.header().set("Location", url);
  if (!had_ct && (req.method == "GET" || req.method == "HEAD"))
    w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  if (!had_ct && req.method == "GET")
    co_await w.write("<a href=\"" + html_escape(url) + "\">" + std::string(reason_phrase(status)) + "</a>.\n\n");
}

awaitable<void> write_all(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) w.header().set("Content-Type", content_type);
  w.write_header(status);
  co_await w.write(body);
}

// --- server ----------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = options;
}

Server::~Server() { close(); }

// Not a coroutine: the state is taken now, while the Server is surely alive; the
// loop may first run after the Server is gone.
awaitable<void> Server::serve(ListenerPtr listener) { return accept_loop(impl_, std::move(listener)); }

awaitable<void> Server::accept_loop(std::shared_ptr<Impl> impl, ListenerPtr listener) {
  {
    std::lock_guard lk(impl->mu);
    if (impl->closing || impl->shutting) co_return;
    impl->listeners.push_back(listener);
  }
  while (true) {
    StreamPtr s;
    try {
      s = co_await listener->accept();
    } catch (const Error&) {
      std::lock_guard lk(impl->mu);
      if (impl->closing || impl->shutting) co_return;
      throw;
    }
    auto c = std::make_shared<Conn>(s);
    c->srv = impl;
    {
      std::lock_guard lk(impl->mu);
      if (impl->closing || impl->shutting) {
        s->close();
        co_return;
      }
      c->id = impl->next_id++;
      impl->conns[c->id] = c;
    }
    spawn_on(s->get_executor(), run_conn(c), "http connection");
  }
}

awaitable<void> Server::shutdown(std::chrono::steady_clock::duration budget) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(impl->mu);
    impl->shutting = true;
    for (auto& l : impl->listeners) l->close();
    for (auto& [id, w] : impl->conns)
      if (auto c = w.lock(); c && c->idle) idle.push_back(c);
    if (impl->conns.empty()) impl->drained->set();
  }
  // Checked again on the connection's strand: it may have taken a request
  // (or been taken over) since.
  for (auto& c : idle)
    asio::post(c->ex, [c] {
      {
        std::lock_guard lk(c->srv->mu);
        if (!c->idle) return;
      }
      if (!c->hijacked) c->stream->close();
    });
  try {
    co_await with_ctx(Context().with_timeout(budget), impl->drained->wait());
  } catch (const Error&) {
  }
  close();
}

void Server::close() {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(impl->mu);
    impl->closing = true;
    for (auto& l : impl->listeners) l->close();
    for (auto& [id, w] : impl->conns)
      if (auto c = w.lock()) all.push_back(c);
  }
  impl->base.cancel();
  // `hijacked` belongs to the connection's strand: decide there.
  for (auto& c : all)
    asio::post(c->ex, [c] {
      if (!c->hijacked) c->stream->close();
    });
}

// --- router ----------------------------------------------------------------------------------

struct Router::Entry {
  std::string pattern;
  Handler handler;
};

Router::Router() = default;

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (!handler) throw std::logic_error("http: nil handler");
  for (auto& e : entries_)
    if (e->pattern == pattern) throw std::logic_error("http: multiple registrations for " + pattern);
  auto e = std::make_shared<Entry>();
  e->pattern = std::move(pattern);
  e->handler = std::move(handler);
  entries_.push_back(std::move(e));
}

namespace {

// clean_request_path(p) == p, without building it: rooted, and no empty,
// "." or ".." segment but an empty last one (a trailing "/").
bool is_clean_request_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
}

}  // namespace

std::shared_ptr<Router::Entry> Router::route(std::string_view method, std::string_view path,
                                             std::string_view raw_query, Match& m) const {
  auto with_query = [&](std::string_view p) {
    std::string loc = path_escape(p);
    if (!raw_query.empty()) loc += "?" + std::string(raw_query);
    return loc;
  };
  // The clean path is the request's own in all but odd requests.
  std::string cleaned;
  std::string_view lookup = path;
  if (method != "CONNECT") {
    if (!is_clean_request_path(path)) {
      cleaned = clean_request_path(path);
      lookup = cleaned;
    }
  }
  bool exact = false, with_slash = false;
  const std::shared_ptr<Entry>* best = nullptr;
  for (auto& e : entries_) {
    const std::string& p = e->pattern;
    if (p == lookup) exact = true;
    if (p.size() == lookup.size() + 1 && p.back() == '/' && p.compare(0, lookup.size(), lookup) == 0)
      with_slash = true;
    bool ok = p.back() == '/' ? lookup.substr(0, p.size()) == p : lookup == p;
    if (ok && (!best || p.size() > (*best)->pattern.size())) best = &e;
  }
  if (method != "CONNECT") {
    if (!exact && with_slash) {
      m.kind = Match::Kind::redirect;
      m.location = with_query(std::string(lookup) + "/");
      return nullptr;
    }
    if (lookup != path) {
      m.kind = Match::Kind::redirect;
      m.location = with_query(lookup);
      return nullptr;
    }
  }
  if (!best) return nullptr;
  m.kind = Match::Kind::handler;
  m.pattern = (*best)->pattern;
  return *best;
}

Router::Match Router::match(std::string_view method, std::string_view path, std::string_view raw_query) const {
  Match m;
  route(method, path, raw_query, m);
  return m;
}

awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  Match m;
  // Held while the handler runs, so it stays alive.
  std::shared_ptr<Entry> e = route(req.method, req.path, req.raw_query, m);
  if (m.kind == Match::Kind::redirect) {
    co_await redirect(req, w, m.location, 301);
    co_return;
  }
  if (m.kind == Match::Kind::not_found) {
    co_await not_found(req, w);
    co_return;
  }
  co_await e->handler(req, w);
}

Handler Router::handler() const {
  return [this](Request& req, ResponseWriter& w) -> awaitable<void> { co_await serve(req, w); };
}


namespace {
struct serveOutcome {
  Event done;
  std::optional<Error> err;
};
}  // namespace

awaitable<void> serve_until(Context ctx, std::shared_ptr<Server> server, ListenerPtr listener,
                            std::chrono::steady_clock::duration budget) {
  auto ex = co_await asio::this_coro::executor;
  auto served = std::make_shared<serveOutcome>();
  Context waitCtx = ctx.with_cancel();
  spawn(
      ex,
      [](std::shared_ptr<Server> server, ListenerPtr listener, std::shared_ptr<serveOutcome> served,
         Context waitCtx) -> awaitable<void> {
        try {
          co_await server->serve(listener);
        } catch (const std::exception& e) {
          served->err = Error(error_text(e));
        }
        served->done.set();
        waitCtx.cancel();
      }(server, listener, served, waitCtx),
      "server");
  co_await wait_done(waitCtx);
  if (!served->done.is_set() && ctx.done()) {
    co_await server->shutdown(budget);
    co_await served->done.wait();
    co_return;
  }
  listener->close();
  server->close();
  if (served->err) {
    Error err = *served->err;
    throw err;
  }
}

}  // namespace qx::http
