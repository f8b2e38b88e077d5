#include "qx/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "qx/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace qx::http {

ClientResponse::~ClientResponse() = default;

std::string ClientResponse::status_text() const {
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

std::string RawReply::status_text() const { return std::to_string(status) + (reason.empty() ? "" : " " + reason); }

awaitable<std::string> ClientResponse::read_all(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = co_await read_some(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  co_return out;
}

Dialer fixed_dialer(Address addr) {
  return [addr](OpeningCtx ctx) -> awaitable<StreamPtr> { co_return co_await dial(std::move(ctx), addr); };
}

namespace {

std::string parse_error_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
    return "unexpected EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return "malformed HTTP response: " + ec.message();
  return ec.message();
}

std::string header_lines(const Headers& h) {
  std::string out;
  for (auto& [k, v] : h.fields()) {
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    std::string clean;
    for (char ch : v) clean += (ch == '\r' || ch == '\n') ? ' ' : ch;
    out += k + ": " + clean + "\r\n";
  }
  return out;
}

class ConnResponse final : public ClientResponse {
 public:
  ConnResponse(Context ctx, StreamPtr s, CloseOnDone guard)
      : ctx_(std::move(ctx)), stream_(std::move(s)), guard_(std::move(guard)) {
    parser_.body_limit(boost::none);
  }
  ~ConnResponse() override { close(); }

  awaitable<std::size_t> read_some(char* data, std::size_t size) override {
    if (closed_) throw Error("http: read on closed response body");
    if (size == 0) co_return 0;
    while (true) {
      if (parser_.is_done()) co_return 0;
      if (guard_.fired() || ctx_.done()) throw ctx_.err();
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      parser_.get().body().more = true;
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, buf_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = size - parser_.get().body().size;
      if (ec) {
        if (guard_.fired() || ctx_.done()) throw ctx_.err();
        throw Error(parse_error_text(ec));
      }
      if (got > 0) co_return got;
    }
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    guard_.release();
    stream_->close();
  }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return parser_; }
  beast::flat_buffer& buffer() { return buf_; }
  CloseOnDone& guard() { return guard_; }

 private:
  Context ctx_;
  StreamPtr stream_;
  CloseOnDone guard_;
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  bool closed_ = false;
};

}  // namespace

Client::Client() = default;
Client::Client(Options options) : options_(std::move(options)) {}
Client::~Client() = default;

awaitable<ClientResponsePtr> Client::request(WholeCtx wctx, ClientRequest req) {
  Context ctx = wctx.ctx;
  ctx.check();
  Url url = parse_url(req.url);
  if (url.host.empty() && !options_.dialer) throw Error("http: no Host in request URL");
  StreamPtr s;
  if (options_.dialer) {
    s = co_await options_.dialer(opening(ctx));
  } else {
    if (!url.scheme.empty() && url.scheme != "http") throw Error("unsupported protocol scheme " + quote(url.scheme));
    std::string port = url.port().empty() ? "80" : url.port();
    s = co_await dial_tcp(opening(ctx), join_host_port(url.hostname(), port));
  }
  CloseOnDone guard(ctx, s);
  std::string host = req.host.empty() ? url.host : req.host;
  std::string head = req.method + " " + url.request_uri() + " HTTP/1.1\r\nHost: " + host + "\r\n";
  head += header_lines(req.headers);
  bool streamed = static_cast<bool>(req.body_source);
  if (streamed) {
    if (req.body_length >= 0)
      head += "Content-Length: " + std::to_string(req.body_length) + "\r\n";
    else
      head += "Transfer-Encoding: chunked\r\n";
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  auto fail = [&](const std::exception& e) -> Error {
    if (guard.fired() || ctx.done()) return ctx.err();
    return Error(e.what());
  };
  std::optional<Error> err;
  try {
    if (!streamed) {
      head += req.body;
      co_await s->write_all(head);
    } else {
      co_await s->write_all(head);
      std::vector<char> buf(32 * 1024);
      while (true) {
        std::size_t n = co_await req.body_source(buf.data(), buf.size());
        if (n == 0) break;
        if (req.body_length >= 0) {
          co_await s->write_all(std::string_view(buf.data(), n));
        } else {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", n);
          std::string frame = hex;
          frame.append(buf.data(), n);
          frame += "\r\n";
          co_await s->write_all(frame);
        }
      }
      if (req.body_length < 0) co_await s->write_all("0\r\n\r\n");
    }
  } catch (const std::exception& e) {
    err = fail(e);
  }
  if (err) {
    s->close();
    throw *err;
  }
  auto resp = std::make_unique<ConnResponse>(ctx, s, std::move(guard));
  if (req.method == "HEAD") resp->parser().skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(*s, resp->buffer(), resp->parser(), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    bool ctx_end = resp->guard().fired() || ctx.done();
    resp->close();
    if (ctx_end) throw ctx.err();
    throw Error(parse_error_text(ec));
  }
  auto& msg = resp->parser().get();
  resp->status = static_cast<int>(msg.result_int());
  resp->reason = std::string(msg.reason());
  resp->version = msg.version();
  for (auto& f : msg) resp->headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
  if (auto cl = resp->parser().content_length()) resp->content_length = static_cast<std::int64_t>(*cl);
  co_return resp;
}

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
    co_await conn->write_all(head);
    if (!body.empty()) co_await conn->write_all(body);
  } catch (const std::exception& e) {
    err = ctx_or(e.what());
  }
  if (err) {
    conn->close();
    throw *err;
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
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
    guard.release();
    if (ctx.done()) {
      conn->close();
      throw ctx.err();
    }
    auto d = buf.data();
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
    body_text.append(chunk, sizeof chunk - parser.get().body().size);
    if (rec) {
      if (guard.fired() || ctx.done()) {
        conn->close();
        throw ctx.err();
      }
      break;
    }
  }
  guard.release();
  conn->close();
  r.body = std::move(body_text);
  co_return r;
}

}  // namespace qx::http
