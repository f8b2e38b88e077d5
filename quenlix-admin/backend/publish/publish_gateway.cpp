/*
 * Serves published instance services under "/publish/http/" and built packages under
 * "/publish/hux/". A proxied request is split into a token and a remainder, the token finds the
 * record in the store, the record's upstream is parsed, and a reverse proxy then dials into the
 * instance through the tcpStreamOpener, adding TLS for https upstreams. The retry loop runs the
 * server, which binds the port and reports its state to the httpPublishGatewayRuntime; snapshot
 * reads that state under the same mutex. Store and opener may be null: the affected requests then
 * get an error reply.
 */
#include "publish/publish_gateway.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <qx/error.hpp>
#include <qx/http_files.hpp>
#include <qx/log.hpp>
#include <qx/reverse_proxy.hpp>
#include <qx/text.hpp>

#include "core/core_streams.h"
#include "publish/publish_errors.h"
#include "publish/publish_settings.h"
#include "publish/publish_store.h"

namespace qx::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHTTPPrefix = "/publish/http/";
constexpr std::string_view kHUXPrefix = "/publish/hux/";
constexpr auto kGatewayShutdownBudget = std::chrono::seconds(5);

// The instance stream as the next layer of an Asio TLS stream.
struct streamLayer {
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = streamLayer;
  // Shared with the tlsClientStream that owns this layer, so both refer to the same connection.
  // The layer has nothing beneath it that Asio should reach, so lowest_layer returns the layer
  // itself.
  qx::StreamPtr s;
  executor_type get_executor() { return s->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return s->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return s->async_write_some(b, std::forward<T>(t));
  }
};

// TLS client over an instance stream. Closing closes the instance stream.
class tlsClientStream final : public qx::Stream {
 public:
  // The pointer is copied into inner_ before being moved into the layer. This relies on the member
  // order below: inner_ first, then tls_, which ssl_ needs for its construction.
  explicit tlsClientStream(qx::StreamPtr inner)
      : inner_(inner), tls_(asio::ssl::context::tls_client), ssl_(streamLayer{std::move(inner)}, tls_) {}
  asio::ssl::stream<streamLayer>& ssl() { return ssl_; }
  executor_type get_executor() override { return inner_->get_executor(); }
  // A half-close is ignored and does not reach the instance stream; the connection ends through
  // close.
  void shutdown_write() override {}
  void close() override { inner_->close(); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }

 protected:
  void do_read_some(asio::mutable_buffer buffer, qx::IoHandler handler) override {
    ssl_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(asio::const_buffer buffer, qx::IoHandler handler) override {
    ssl_.async_write_some(buffer, std::move(handler));
  }

 private:
  qx::StreamPtr inner_;
  asio::ssl::context tls_;
  asio::ssl::stream<streamLayer> ssl_;
};

qx::awaitable<void> writeHTTPPublishUnavailablePage(qx::http::ResponseWriter& w, std::string_view instance,
                                                    std::string_view upstream) {
  // Both values are placed in markup and are therefore HTML-escaped. The upstream is masked first,
  // so the page shows the masked form.
  std::string inst = qx::html_escape(qx::trim_space(instance));
  std::string up = qx::html_escape(qx::trim_space(maskedHTTPPublishUpstream(upstream)));
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Service Unavailable</title>\n<style>\n"
      "body{margin:0;background:#f3f4f6;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;"
      "color:#111827;display:flex;align-items:center;justify-content:center;min-height:100vh}\n"
      ".card{background:#fff;max-width:720px;width:calc(100% - 32px);border-radius:12px;"
      "box-shadow:0 10px 30px rgba(0,0,0,.08);padding:28px 32px}\n"
      "h1{font-size:22px;margin:0 0 12px}\n.hint{color:#6b7280}\n"
      "pre{background:#f9fafb;border:1px solid #e5e7eb;border-radius:8px;padding:12px;"
      "font-family:ui-monospace,Menlo,Consolas,monospace;white-space:pre-wrap;word-break:break-all}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>Target service is unavailable</h1>\n"
      "<p>The configured upstream <b>" +
      up + "</b> is not accepting connections inside instance <b>" + inst +
      "</b>.</p>\n<p class=\"hint\">Start the HTTP service inside the instance, or update the published service "
      "to the correct upstream.</p>\n<pre>instance=" +
      inst + "\nupstream=" + up + "</pre>\n</div>\n</body>\n</html>\n";
  co_await qx::http::write_all(w, publishErrorStatus(publishErrorKind::upstream, {}), "text/html; charset=utf-8", page);
}

qx::awaitable<void> handleAutogenHUXDownload(qx::http::Request& req, qx::http::ResponseWriter& w) {
  std::string name(qx::trim_space(std::string_view(req.path).substr(kHUXPrefix.size())));
  // Only a single name ending in ".hux" is served: "app.hux" is looked up in the package
  // directory, while "a/app.hux" and "app.zip" get a 404 before any file is touched.
  if (name.empty() || name.find('/') != std::string::npos || !name.ends_with(".hux")) {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  co_await qx::http::serve_file(req, w, autogenHUXDir() + "/" + name);
}

// The parsed upstream of a record. The requests of one published service carry the same
// upstream text one after another: each I/O thread keeps the last one it parsed.
std::shared_ptr<const parsedHTTPPublishUpstream> parsedUpstreamOf(const std::string& upstream) {
  // Being per thread, the pair needs no lock. Results are shared pointers, so a request in
  // progress keeps its upstream after another record has replaced the remembered one.
  thread_local std::string lastText;
  thread_local std::shared_ptr<const parsedHTTPPublishUpstream> last;
  if (last && lastText == upstream) return last;
  // Parsing comes before either variable is changed: if it throws, the earlier text and its result
  // still belong together.
  auto parsed = std::make_shared<const parsedHTTPPublishUpstream>(parseHTTPPublishUpstream(upstream));
  lastText = upstream;
  last = parsed;
  return parsed;
}

// Answers 404 for a path without a token or an unknown token, 500 when the store or the stored
// upstream fails, and 502 when the dial or the proxied exchange fails.
qx::awaitable<void> handleHTTPPublishProxy(qx::http::Request& req, qx::http::ResponseWriter& w,
                                           std::shared_ptr<httpPublishStore> store,
                                           std::shared_ptr<tcpStreamOpener> opener) {
  if (!store) {
    co_await qx::http::write_text_error(w, publishErrorStatus(publishErrorKind::local, {}), "publish store is unavailable");
    co_return;
  }
  auto split = splitHTTPPublishRequestPath(req.path);
  if (!split) {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  std::string escapedPath = req.raw_path.empty() ? qx::http::path_escape(req.path) : req.raw_path;
  // A missing escaped remainder becomes "", which makes httpPublishTargetFor build the path from
  // the decoded one.
  std::string escapedRemainder = splitHTTPPublishRequestEscapedPath(escapedPath).value_or("");
  std::optional<httpPublishRecord> record;
  // C++ does not allow co_await inside a catch handler, so the text is kept here and the reply is
  // written after the try block. The upstream parsing below does the same.
  std::string failure;
  try {
    std::string token = split->token;
    // Most requests find the store file unchanged since the last read: no file read, no lock,
    // no trip to the blocking pool.
    auto cached = store->loadByTokenIfUnchanged(token);
    // An outer value means the cached read was usable; it can still hold an empty record, which
    // ends as a 404 without reading the file again.
    if (cached) {
      record = std::move(*cached);
    } else {
      auto lookup = [store, token] { return store->loadByToken(token); };
      record = co_await qx::blocking(lookup);
    }
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (!failure.empty()) {
    co_await qx::http::write_text_error(w, publishErrorStatus(publishErrorKind::local, failure), failure);
    co_return;
  }
  if (!record) {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  std::shared_ptr<const parsedHTTPPublishUpstream> up;
  try {
    up = parsedUpstreamOf(record->Upstream);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (!failure.empty()) {
    co_await qx::http::write_text_error(w, publishErrorStatus(publishErrorKind::local, failure), failure);
    co_return;
  }
  // The dial and error callbacks share this record, and holding it by shared pointer keeps it
  // valid however long the proxy keeps them.
  auto rec = std::make_shared<httpPublishRecord>(std::move(*record));
  std::string target = httpPublishTargetFor(*up, split->remainder, escapedRemainder, req.raw_query);
  qx::http::ReverseProxyOptions options;
  // A missing opener is reported from inside the dial, so it takes the same on_error route as a
  // failed connection.
  options.dial = [opener, rec, up](qx::OpeningCtx ctx, const qx::http::Request&) -> qx::awaitable<qx::StreamPtr> {
    if (!opener) throw qx::Error("tcp stream opener is unavailable");
    co_return co_await openHTTPPublishStream(std::move(ctx), *opener, *rec, *up);
  };
  // The target computed above replaces the client's, which still has the "/publish/http/" prefix
  // and token. The host becomes the upstream's, so the service sees its own name.
  options.rewrite = [target, up](const qx::http::Request&, qx::http::ProxyRequest& out) {
    out.target = target;
    out.host = up->URL.host;
  };
  options.on_error = [rec, up](qx::http::Request&, qx::http::ResponseWriter& w,
                               const qx::Error& err) -> qx::awaitable<void> {
    std::string text = err.what();
    // A refused connection usually means that nothing is listening in the instance, so the visitor
    // gets the explanatory page; other failures are answered with their plain text. A blank stored
    // upstream is shown in its parsed form instead.
    if (qx::icontains(text, "connection refused")) {
      std::string upstream = qx::is_blank(rec->Upstream) ? up->Raw : rec->Upstream;
      co_await writeHTTPPublishUnavailablePage(w, rec->InstanceName, upstream);
      co_return;
    }
    co_await qx::http::write_text_error(w, publishErrorStatus(publishErrorKind::upstream, text), text);
  };
  options.flush_interval = std::chrono::milliseconds(100);
  qx::http::ReverseProxy proxy(std::move(options));
  co_await proxy.serve(req, w);
}

}  // namespace

void httpPublishGatewayRuntime::setReady(int port) {
  std::lock_guard lk(mu_);
  ready_ = true;
  port_ = port;
  lastErr_.clear();
}

void httpPublishGatewayRuntime::setUnavailable(int port, std::string_view err) {
  std::lock_guard lk(mu_);
  ready_ = false;
  port_ = port;
  lastErr_ = std::string(qx::trim_space(err));
}

// Used when the gateway ends without a failure: not ready, but with no error text left for
// snapshot to turn into a warning.
void httpPublishGatewayRuntime::clear(int port) {
  std::lock_guard lk(mu_);
  ready_ = false;
  port_ = port;
  lastErr_.clear();
}

qx::Json httpPublishGatewayRuntime::snapshot() {
  std::lock_guard lk(mu_);
  qx::Json out = qx::Json::object();
  out["ready"] = ready_;
  // Before any port has been recorded, the configured one is reported; if that is 0 as well, the
  // field is omitted.
  int port = port_ > 0 ? port_ : resolveHTTPPublishPort();
  if (port != 0) out["port"] = port;
  // The warning depends on the system's error text as stored by setUnavailable, compared without
  // regard to case.
  if (!ready_ && qx::icontains(lastErr_, "address already in use")) out["warning_code"] = "port_in_use";
  return out;
}

std::optional<splitPublishPath> splitHTTPPublishRequestPath(std::string_view path) {
  if (!path.starts_with(kHTTPPrefix) || path.size() == kHTTPPrefix.size()) return std::nullopt;
  std::string_view rest = path.substr(kHTTPPrefix.size());
  auto slash = rest.find('/');
  // With no slash, substr takes the whole rest. "/publish/http/tok/a/b" gives token "tok" and
  // remainder "/a/b", "/publish/http/tok" gives remainder "/", and "/publish/http//a" has an empty
  // token and is refused.
  std::string token(qx::trim_space(rest.substr(0, slash)));
  if (token.empty()) return std::nullopt;
  splitPublishPath out;
  out.token = std::move(token);
  out.remainder = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  return out;
}

// Splits like the function above but leaves percent-escapes as they are. A token without a
// following slash yields an empty string here, not "/".
std::optional<std::string> splitHTTPPublishRequestEscapedPath(std::string_view escapedPath) {
  if (!escapedPath.starts_with(kHTTPPrefix) || escapedPath.size() == kHTTPPrefix.size()) return std::nullopt;
  std::string_view rest = escapedPath.substr(kHTTPPrefix.size());
  auto slash = rest.find('/');
  if (qx::is_blank(rest.substr(0, slash))) return std::nullopt;
  if (slash == std::string_view::npos) return std::string();
  return "/" + std::string(rest.substr(slash + 1));
}

// Puts exactly one slash at the join: "/app/" with "/x" and "/app" with "x" both give "/app/x". An
// empty base returns the tail unchanged.
std::string joinHTTPPublishPaths(std::string_view base, std::string_view tail) {
  if (base.empty()) return std::string(tail);
  bool bs = base.ends_with('/'), ts = tail.starts_with('/');
  if (bs && ts) return std::string(base) + std::string(tail.substr(1));
  if (!bs && !ts) return std::string(base) + "/" + std::string(tail);
  return std::string(base) + std::string(tail);
}

std::string httpPublishTargetFor(const parsedHTTPPublishUpstream& up, std::string_view remainder,
                                 std::string_view escapedRemainder, std::string_view clientRawQuery) {
  std::string decoded = joinHTTPPublishPaths(up.URL.path, remainder);
  std::string path;
  if (!escapedRemainder.empty()) {
    // The escaped form is used only when it differs from the decoded one, which preserves escapes
    // that decoding would lose. With base "/app" and remainder "/x%2Fy", the decoded path is
    // "/app/x/y" but the target stays "/app/x%2Fy". When both are equal, the decoded path is
    // escaped afresh.
    std::string candidate = joinHTTPPublishPaths(up.URL.escaped_path(), escapedRemainder);
    if (candidate != decoded) path = candidate;
  }
  if (path.empty()) path = qx::http::path_escape(decoded);
  if (path.empty()) path = "/";
  std::string query;
  // The upstream's own query comes first: "k=1" configured and "q=2" from the client give
  // "k=1&q=2". If only one exists, it is used alone.
  if (!up.URL.raw_query.empty() && !clientRawQuery.empty())
    query = up.URL.raw_query + "&" + std::string(clientRawQuery);
  else
    query = up.URL.raw_query.empty() ? std::string(clientRawQuery) : up.URL.raw_query;
  return query.empty() ? path : path + "?" + query;
}

qx::awaitable<qx::StreamPtr> openHTTPPublishStream(qx::OpeningCtx ctx, const tcpStreamOpener& opener,
                                                   const httpPublishRecord& record,
                                                   const parsedHTTPPublishUpstream& up) {
  // Copied out before ctx is moved into the opener, because the TLS handshake below still needs
  // the context to notice cancellation.
  qx::Context c = ctx.ctx;
  qx::StreamPtr conn = co_await opener.openTCPSessionStream(std::move(ctx), record.InstanceName, up.Hostname, up.Port);
  if (up.Scheme != "https") co_return conn;
  auto tls = std::make_shared<tlsClientStream>(conn);
  // The published service's certificate is not checked: it is the instance's own
  // service, often self-signed; the server name is still sent.
  tls->ssl().set_verify_mode(asio::ssl::verify_none);
  // The server name has to be set before the handshake, as it is sent in the client's first
  // message.
  SSL_set_tlsext_host_name(tls->ssl().native_handle(), up.Hostname.c_str());
  std::optional<qx::Error> failed;
  {
    // The guard ties the connection to the context for the length of the handshake, so a cancelled
    // request does not wait on a silent service. It is released once the handshake is over,
    // leaving the stream to the proxy.
    qx::CloseOnDone guard(c, conn);
    try {
      co_await tls->ssl().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      failed = qx::Error("tls handshake: " + e.code().message());
    } catch (const std::exception& e) {
      failed = qx::Error(qx::error_text(e));
    }
    // If the context ended although the handshake reported no error, the connection is no longer
    // usable and the context's error is raised. An error from the handshake itself is kept.
    if (guard.fired() && !failed) failed = c.err();
    guard.release();
  }
  if (failed) {
    conn->close();
    qx::Error err = *failed;
    throw err;
  }
  co_return tls;
}

qx::http::Handler newHTTPPublishGatewayMux(std::shared_ptr<httpPublishStore> store,
                                           std::shared_ptr<tcpStreamOpener> opener) {
  auto router = std::make_shared<qx::http::Router>();
  router->handle(std::string(kHTTPPrefix),
                 [store, opener](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
                   co_await handleHTTPPublishProxy(req, w, store, opener);
                 });
  router->handle(std::string(kHUXPrefix), [](qx::http::Request& req, qx::http::ResponseWriter& w) {
    return handleAutogenHUXDownload(req, w);
  });
  // The handler holds the router by shared pointer, so the routes live as long as any copy of the
  // handler does.
  return [router](qx::http::Request& req, qx::http::ResponseWriter& w) -> qx::awaitable<void> {
    co_await router->serve(req, w);
  };
}

// Runs one life of the server. A bad port, a failed bind and a failure while serving are each
// recorded in the runtime, when there is one, and then thrown so that the loop below can retry. A
// normal end clears the state.
qx::awaitable<void> serveHTTPPublishGatewayWithRuntime(qx::Context ctx, std::shared_ptr<httpPublishStore> store,
                                                       std::shared_ptr<tcpStreamOpener> opener,
                                                       std::shared_ptr<httpPublishGatewayRuntime> runtime) {
  int port = resolveHTTPPublishPort();
  if (port == 0) {
    qx::Error err("invalid publish http port env QUENLIX_HUX_PUBLISH_HTTP_PORT");
    if (runtime) runtime->setUnavailable(0, err.what());
    throw err;
  }
  auto ex = co_await asio::this_coro::executor;
  qx::ListenerPtr ln;
  std::optional<qx::Error> listenErr;
  try {
    ln = qx::listen(ex, ":" + std::to_string(port));
  } catch (const std::exception& e) {
    listenErr = qx::Error(qx::error_text(e));
  }
  if (listenErr) {
    if (runtime) runtime->setUnavailable(port, listenErr->what());
    qx::Error err = *listenErr;
    throw err;
  }
  // Reported ready only once the port is bound, so a port conflict does not briefly appear as a
  // working gateway.
  if (runtime) runtime->setReady(port);
  qx::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(0);
  auto server = std::make_shared<qx::http::Server>(newHTTPPublishGatewayMux(store, opener), options);
  std::optional<qx::Error> failed;
  try {
    // When ctx ends, the server gets the 5 s budget to shut down.
    co_await qx::http::serve_until(ctx, server, ln, kGatewayShutdownBudget);
  } catch (const std::exception& e) {
    failed = qx::Error(qx::error_text(e));
  }
  if (failed) {
    if (runtime) runtime->setUnavailable(port, failed->what());
    qx::Error err = *failed;
    throw err;
  }
  if (runtime) runtime->clear(port);
}

qx::awaitable<void> runHTTPPublishGatewayLoopWithServe(qx::Context ctx, std::chrono::steady_clock::duration retryDelay,
                                                       std::shared_ptr<httpPublishStore> store,
                                                       std::shared_ptr<tcpStreamOpener> opener,
                                                       std::shared_ptr<httpPublishGatewayRuntime> runtime,
                                                       httpPublishServeFn serve) {
  // The default captures runtime, which the serve signature does not carry. A supplied function
  // receives only the context, store and opener, and has to report readiness itself.
  if (!serve) {
    serve = [runtime](qx::Context c, std::shared_ptr<httpPublishStore> s,
                      std::shared_ptr<tcpStreamOpener> o) -> qx::awaitable<void> {
      co_await serveHTTPPublishGatewayWithRuntime(std::move(c), std::move(s), std::move(o), runtime);
    };
  }
  // A zero or negative delay would make a permanent failure spin, so it becomes 5 s.
  if (retryDelay <= std::chrono::steady_clock::duration::zero()) retryDelay = std::chrono::seconds(5);
  std::string lastLogged;
  for (;;) {
    std::optional<std::string> failure;
    try {
      co_await serve(ctx, store, opener);
    } catch (const std::exception& e) {
      failure = qx::error_text(e);
    }
    // A return without an error, or an error once ctx has ended, is a stop and not a failure: the
    // state is cleared and nothing is logged.
    if (!failure || ctx.done()) {
      if (runtime) runtime->clear(resolveHTTPPublishPort());
      co_return;
    }
    std::string msg(qx::trim_space(*failure));
    if (msg.empty()) msg = *failure;
    // Only a change of message is logged. A port that stays occupied gives one line however many
    // retries follow, while failures A, B, A give three.
    if (msg != lastLogged) {
      qx::logf("quenlix hux publish gateway failed: %s", failure->c_str());
      lastLogged = msg;
    }
    try {
      // The wait ends early with an exception when ctx is cancelled, and the loop then stops
      // without another attempt.
      co_await qx::sleep_for(retryDelay, ctx);
    } catch (const std::exception&) {
      co_return;
    }
  }
}

}  // namespace qx::admin
