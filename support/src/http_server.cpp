#include "qx/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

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

// Unread request body read and dropped after the handler, to keep the connection.
constexpr std::uint64_t kDiscardUnreadBody = 256u << 10;

bool body_allowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

std::string now_http_date() {
  return format_http_date(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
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

struct Conn;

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

struct Conn : std::enable_shared_from_this<Conn> {
  std::shared_ptr<Server::Impl> srv;
  std::uint64_t id = 0;
  StreamPtr stream;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool idle = true;
  bool hijacked = false;
  bool expect_continue = false;
  bool sent_continue = false;
  bool broken = false;
  // Watching for a client that goes away while the handler runs.
  bool bg_running = false;
  bool bg_stopping = false;
  asio::cancellation_signal bg_sig;
  std::shared_ptr<Event> bg_done;
  Context req_ctx;

  explicit Conn(StreamPtr s) : stream(std::move(s)) { buf.max_size(1 << 20); }

  void start_bg() {
    if (bg_running || hijacked || broken || buf.size() > 0) return;
    bg_running = true;
    bg_done = std::make_shared<Event>();
    auto self = shared_from_this();
    spawn_on(stream->get_executor(), bg_read(self), "http connection watch");
  }

  static awaitable<void> bg_read(std::shared_ptr<Conn> c) {
    char byte = 0;
    auto [ec, n] = co_await c->stream->async_read_some(
        asio::buffer(&byte, 1), asio::bind_cancellation_slot(c->bg_sig.slot(), asio::as_tuple(asio::use_awaitable)));
    if (n == 1) {
      auto mb = c->buf.prepare(1);
      std::memcpy(mb.data(), &byte, 1);
      c->buf.commit(1);
    } else if (!c->bg_stopping || ec != asio::error::operation_aborted) {
      c->broken = true;
      c->req_ctx.cancel();
    }
    c->bg_running = false;
    c->bg_done->set();
  }

  awaitable<void> stop_bg() {
    if (!bg_running) co_return;
    bg_stopping = true;
    bg_sig.emit(asio::cancellation_type::terminal);
    auto done = bg_done;
    co_await done->wait();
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
    while (true) {
      if (c.hijacked || !c.parser) co_return 0;
      if (c.parser->is_done()) {
        c.start_bg();
        co_return 0;
      }
      if (c.expect_continue && !c.sent_continue) {
        c.sent_continue = true;
        co_await c.stream->write_all("HTTP/1.1 100 Continue\r\n\r\n");
      }
      c.parser->get().body().data = data;
      c.parser->get().body().size = size;
      c.parser->get().body().more = true;
      // A request whose context ends (client gone, server closed, or the
      // handler gave up on it) stops waiting for body bytes.
      CloseOnDone guard(c.req_ctx, c.stream);
      auto [ec, n] = co_await bhttp::async_read_some(*c.stream, c.buf, *c.parser, asio::as_tuple(asio::use_awaitable));
      bool ctx_ended = guard.fired();
      guard.release();
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = size - c.parser->get().body().size;
      if (ec) {
        c.broken = true;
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
      pending_.append(data);
      if (pending_.size() > 4096) {
        co_await send_head(false);
        std::string p;
        p.swap(pending_);
        co_await send_body(p);
      }
      co_return;
    }
    co_await send_body(data);
  }
  awaitable<void> flush() override {
    if (status_ == 0) status_ = 200;
    if (!head_sent_) co_await send_head(false);
    if (!pending_.empty()) {
      std::string p;
      p.swap(pending_);
      co_await send_body(p);
    }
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
      co_await send_head(true);
      std::string p;
      p.swap(pending_);
      co_await send_body(p);
      co_return;
    }
    if (!pending_.empty()) {
      std::string p;
      p.swap(pending_);
      co_await send_body(p);
    }
    if (chunked_) {
      co_await c_.stream->write_all("0\r\n\r\n");
    } else if (declared_ >= 0 && sent_body_ < static_cast<std::uint64_t>(declared_) && !is_head_ &&
               body_allowed(status_)) {
      close_after_ = true;
    }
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
  awaitable<void> send_head(bool final) {
    head_sent_ = true;
    bool allowed = body_allowed(status_);
    Headers h = hdr_;
    if (!h.has("Date")) h.set("Date", now_http_date());
    if (allowed && !h.has("Content-Type") && !pending_.empty() && !h.has("Content-Encoding"))
      h.set("Content-Type", detect_content_type(pending_));
    h.del("Transfer-Encoding");
    if (auto cl = h.find("Content-Length")) {
      auto v = parse_int(trim_ascii_space(*cl));
      if (v && *v >= 0) {
        declared_ = *v;
      } else {
        h.del("Content-Length");
      }
    }
    if (!allowed) {
      h.del("Content-Length");
      declared_ = -1;
    } else if (declared_ < 0) {
      if (final) {
        if (!(is_head_ && pending_.empty())) h.set("Content-Length", std::to_string(pending_.size()));
      } else if (version_ >= 11) {
        h.set("Transfer-Encoding", "chunked");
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
      if (!left || *left > kDiscardUnreadBody) close_after_ = true;
    }
    if (close_after_ || !keep_alive_)
      h.set("Connection", "close");
    std::string head = (version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status_);
    auto reason = reason_phrase(status_);
    head += " ";
    head += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    head += "\r\n";
    for (auto& [k, v] : h.fields()) {
      // Header values never carry line breaks onto the wire.
      std::string clean;
      for (char ch : v) clean += (ch == '\r' || ch == '\n') ? ' ' : ch;
      head += k + ": " + clean + "\r\n";
    }
    head += "\r\n";
    // A whole reply goes out in one write (a small answer in two writes
    // costs the reader a second wake-up).
    if (final && !chunked_ && !is_head_ && allowed && !pending_.empty() &&
        (declared_ < 0 || pending_.size() <= static_cast<std::uint64_t>(declared_))) {
      head += pending_;
      sent_body_ += pending_.size();
      pending_.clear();
    }
    try {
      co_await c_.stream->write_all(head);
    } catch (...) {
      c_.broken = true;
      throw;
    }
  }
  awaitable<void> send_body(std::string_view data) {
    if (data.empty() || is_head_ || !body_allowed(status_)) co_return;
    if (declared_ >= 0 && sent_body_ + data.size() > static_cast<std::uint64_t>(declared_))
      throw Error("http: wrote more than the declared Content-Length");
    sent_body_ += data.size();
    try {
      if (chunked_) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
        std::string frame = hex;
        frame.append(data);
        frame += "\r\n";
        co_await c_.stream->write_all(frame);
      } else {
        co_await c_.stream->write_all(data);
      }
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

awaitable<void> write_simple(Stream& s, int status, std::string_view msg) {
  std::string body = std::string(msg) + "\n";
  std::string out = "HTTP/1.1 " + status_line(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  try {
    co_await s.write_all(out);
  } catch (...) {
  }
}

awaitable<void> run_conn(std::shared_ptr<Conn> c) {
  auto srv = c->srv;
  auto ex = co_await asio::this_coro::executor;
  try {
    while (true) {
      {
        std::lock_guard lk(srv->mu);
        if (srv->shutting || srv->closing) break;
        c->idle = true;
      }
      c->parser.emplace();
      c->parser->header_limit(static_cast<std::uint32_t>(srv->opt.max_header_bytes));
      c->parser->body_limit(boost::none);
      c->expect_continue = false;
      c->sent_continue = false;
      std::optional<asio::steady_timer> timer;
      // Shared, not a reference into this frame: an expiry already queued on
      // the strand can still run after the frame is gone.
      auto timed_out = std::make_shared<bool>(false);
      if (srv->opt.read_header_timeout.count() > 0) {
        timer.emplace(ex, srv->opt.read_header_timeout);
        std::weak_ptr<Conn> weak = c;
        timer->async_wait([weak, timed_out](error_code ec) {
          if (ec) return;
          if (auto cc = weak.lock()) {
            *timed_out = true;
            cc->stream->close();
          }
        });
      }
      auto [ec, n] = co_await bhttp::async_read_header(*c->stream, c->buf, *c->parser, asio::as_tuple(asio::use_awaitable));
      if (timer) timer->cancel();
      if (ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
          co_await write_simple(*c->stream, 431, "431 Request Header Fields Too Large");
        else if (!*timed_out && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != bhttp::error::partial_message && ec != asio::error::operation_aborted &&
                 ec.category() != boost::system::system_category())
          co_await write_simple(*c->stream, 400, "400 Bad Request");
        break;
      }
      {
        std::lock_guard lk(srv->mu);
        c->idle = false;
      }
      auto& msg = c->parser->get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = msg.version() >= 11 ? 11 : 10;
      for (auto& f : msg) req.headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
      req.host = req.headers.get("Host");
      Url url;
      bool bad_target = false;
      try {
        url = parse_url(req.target);
        if (req.target.empty() || (req.target[0] != '/' && url.scheme.empty() && req.target != "*"))
          bad_target = true;
      } catch (const Error&) {
        bad_target = true;
      }
      if (bad_target) {
        co_await write_simple(*c->stream, 400, "400 Bad Request");
        break;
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
        srv->unregister(c->id);
        co_return;
      }
      co_await c->stop_bg();
      if (herr) {
        if (!c->broken) logf("http: handler for %s %s failed: %s", req.method.c_str(), req.path.c_str(),
                             error_text(herr).c_str());
        if (w.head_sent() || c->broken) break;
        w.reset_for_error();
        w.force_close();
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.write_header(500);
        co_await w.write("Internal Server Error\n");
      }
      if (c->broken) break;
      co_await w.finish();
      c->req_ctx.cancel();
      if (w.close_after() || c->broken) break;
      // Discard a small unread body so the connection can be reused.
      if (!c->parser->is_done()) {
        std::size_t discarded = 0;
        char scratch[8192];
        bool ok = true;
        while (!c->parser->is_done() && discarded < kDiscardUnreadBody) {
          c->parser->get().body().data = scratch;
          c->parser->get().body().size = sizeof scratch;
          auto [rec, rn] =
              co_await bhttp::async_read_some(*c->stream, c->buf, *c->parser, asio::as_tuple(asio::use_awaitable));
          if (rec == bhttp::error::need_buffer) rec = {};
          if (rec) {
            ok = false;
            break;
          }
          discarded += sizeof scratch - c->parser->get().body().size;
        }
        if (!ok || !c->parser->is_done()) break;
      }
    }
  } catch (const std::exception&) {
  }
  c->req_ctx.cancel();
  if (!c->hijacked) c->stream->close();
  srv->unregister(c->id);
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

awaitable<void> Server::serve(ListenerPtr listener) {
  auto impl = impl_;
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
  for (auto& c : idle) c->stream->close();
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
  for (auto& c : all)
    if (!c->hijacked) c->stream->close();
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

Router::Match Router::match(std::string_view method, std::string_view path, std::string_view raw_query) const {
  Match m;
  auto registered = [&](std::string_view p) {
    for (auto& e : entries_)
      if (e->pattern == p) return true;
    return false;
  };
  auto with_query = [&](std::string p) {
    std::string loc = path_escape(p);
    if (!raw_query.empty()) loc += "?" + std::string(raw_query);
    return loc;
  };
  std::string lookup(path);
  if (method != "CONNECT") {
    std::string cp = clean_request_path(path);
    if (!registered(cp) && registered(cp + "/")) {
      m.kind = Match::Kind::redirect;
      m.location = with_query(cp + "/");
      return m;
    }
    if (cp != path) {
      m.kind = Match::Kind::redirect;
      m.location = with_query(cp);
      return m;
    }
    lookup = cp;
  }
  const Entry* best = nullptr;
  for (auto& e : entries_) {
    const std::string& p = e->pattern;
    bool ok = p.back() == '/' ? lookup.rfind(p, 0) == 0 : lookup == p;
    if (ok && (!best || p.size() > best->pattern.size())) best = e.get();
  }
  if (best) {
    m.kind = Match::Kind::handler;
    m.pattern = best->pattern;
  }
  return m;
}

awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  Match m = match(req.method, req.path, req.raw_query);
  if (m.kind == Match::Kind::redirect) {
    co_await redirect(req, w, m.location, 301);
    co_return;
  }
  if (m.kind == Match::Kind::not_found) {
    co_await not_found(req, w);
    co_return;
  }
  for (auto& e : entries_)
    if (e->pattern == m.pattern) {
      auto keep = e;  // the handler stays alive while it runs
      co_await keep->handler(req, w);
      co_return;
    }
}

Handler Router::handler() const {
  return [this](Request& req, ResponseWriter& w) -> awaitable<void> { co_await serve(req, w); };
}

}  // namespace qx::http
