#include "tls_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "qx/error.hpp"
#include "qx/tls_listener.hpp"

// Asio's TLS part is compiled here, not with the rest of Asio, so that a program that never opens
// a TLS connection (the static terminal agent) does not link OpenSSL's TLS library.
#include <boost/asio/ssl/impl/src.hpp>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace qx::http::detail {

namespace {

// The next layer of an ssl::stream: the connected qx::Stream.
struct NextLayer {
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = NextLayer;

  StreamPtr s;

  executor_type get_executor() { return s->get_executor(); }
  NextLayer& lowest_layer() { return *this; }
  const NextLayer& lowest_layer() const { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s->async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return s->async_write_some(b, std::forward<Token>(token));
  }
};

// One client context per extra CA file (none: the system store only), made once: the trust
// store is loaded once per process.
ssl::context& client_context(const std::string& ca_file) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
  std::lock_guard lk(mu);
  auto& c = contexts[ca_file];
  if (c) return *c;
  auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
  made->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  error_code ec;
  made->set_default_verify_paths(ec);  // a missing store only means nothing verifies
  made->set_verify_mode(ssl::verify_peer);
  if (!ca_file.empty()) {
    made->load_verify_file(ca_file, ec);
    // Not kept: a file that appears later is read on the next call.
    if (ec) throw Error("tls: cannot load CA file " + ca_file + ": " + ec.message());
  }
  c = std::move(made);
  return *c;
}

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr raw, ssl::context& ctx) : raw_(raw), tls_(NextLayer{std::move(raw)}, ctx) {}

  ssl::stream<NextLayer>& tls() { return tls_; }

  executor_type get_executor() override { return raw_->get_executor(); }
  // TLS has no half-close that a peer reliably honours.
  void shutdown_write() override {}
  void close() override { raw_->close(); }
  std::string local_address() const override { return raw_->local_address(); }
  std::string remote_address() const override { return raw_->remote_address(); }
  std::string network() const override { return raw_->network(); }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override { tls_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, IoHandler h) override { tls_.async_write_some(b, std::move(h)); }

 private:
  StreamPtr raw_;
  ssl::stream<NextLayer> tls_;
};

}  // namespace

asio::awaitable<StreamPtr> tls_client_handshake(OpeningCtx octx, StreamPtr raw, std::string host,
                                                 std::string host_port, std::string ca_file) {
  const Context& ctx = octx.ctx;
  std::string label = "tls: handshake with " + host_port + ": ";
  ssl::context* sctx = nullptr;
  try {
    sctx = &client_context(ca_file);
  } catch (...) {
    raw->close();
    throw;
  }
  auto tls = std::make_shared<TlsStream>(raw, *sctx);
  SSL* native = tls->tls().native_handle();
  error_code aec;
  asio::ip::make_address(host, aec);
  // SNI carries names only, never address literals.
  if (aec && !SSL_set_tlsext_host_name(native, host.c_str())) {
    raw->close();
    throw Error(label + "cannot set server name");
  }
  // OpenSSL checks the certificate's names (or addresses) during verification, so a mismatch
  // fails the handshake as "hostname mismatch" or "IP address mismatch".
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  int named = aec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                  : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  if (named != 1) {
    raw->close();
    throw Error(label + "cannot set the name to verify");
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  CloseOnDone guard(ctx, raw);
  auto [ec] = co_await tls->tls().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  bool ended = guard.fired() || ctx.done();
  guard.release();
  if (ended) {
    raw->close();
    throw ctx.err();
  }
  if (ec) {
    raw->close();
    std::string text = label + ec.message();
    long vr = SSL_get_verify_result(native);
    if (vr != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(vr));
    throw Error(text);
  }
  co_return tls;
}

}  // namespace qx::http::detail

namespace qx {

namespace {

class TlsListener final : public Listener {
 public:
  TlsListener(ListenerPtr inner, std::unique_ptr<ssl::context> ctx, std::chrono::steady_clock::duration budget)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), budget_(budget), life_(Context::background().with_cancel()) {}

  asio::awaitable<StreamPtr> accept() override {
    for (;;) {
      StreamPtr raw = co_await inner_->accept();
      auto tls = std::make_shared<http::detail::TlsStream>(raw, *ctx_);
      Context hctx = life_.with_timeout(budget_);
      CloseOnDone guard(hctx, raw);
      auto [ec] = co_await tls->tls().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      guard.release();
      if (life_.done()) {
        raw->close();
        throw Error("use of closed network connection");
      }
      // A peer that fails its handshake (or never finishes it) is dropped; the next is taken.
      if (ec) {
        raw->close();
        continue;
      }
      co_return tls;
    }
  }
  void close() override {
    life_.cancel();
    inner_->close();
  }
  std::string address() const override { return inner_->address(); }
  std::uint16_t port() const override { return inner_->port(); }

 private:
  ListenerPtr inner_;
  std::unique_ptr<ssl::context> ctx_;
  std::chrono::steady_clock::duration budget_;
  Context life_;
};

}  // namespace

ListenerPtr tls_listener(ListenerPtr inner, const std::string& cert_file, const std::string& key_file,
                         std::chrono::steady_clock::duration handshake_budget) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (SSL_CTX_use_certificate_chain_file(ctx->native_handle(), cert_file.c_str()) != 1)
    throw Error("tls: cannot load certificate " + cert_file + ": " + http::detail::ssl_error_text());
  if (SSL_CTX_use_PrivateKey_file(ctx->native_handle(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw Error("tls: cannot load key " + key_file + ": " + http::detail::ssl_error_text());
  return std::make_shared<TlsListener>(std::move(inner), std::move(ctx), handshake_budget);
}

}  // namespace qx
