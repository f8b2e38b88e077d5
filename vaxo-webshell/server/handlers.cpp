// Routes and handlers of the web terminal server, the serve loop and the
// server mode's entry.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "qx/error.hpp"
#include "qx/signals.hpp"
#include "qx/http.hpp"
#include "qx/http_client.hpp"
#include "qx/http_files.hpp"
#include "qx/http_json.hpp"
#include "qx/http_server.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"
#include "fonts.hpp"
#include "server.hpp"
#include "settings_routes.hpp"
#include "workspace_routes.hpp"

namespace vaxo::server {
namespace http = qx::http;

namespace {

using Handler = http::Handler;

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

// The copy keeps the error type, so whatever a qx::Error carries besides its text still reaches
// authorizationStatus; another exception keeps just its text. Handlers store the result and answer
// after the try block, because C++ does not allow co_await inside a catch.
qx::Error asError(const std::exception& e) {
  if (auto* q = dynamic_cast<const qx::Error*>(&e)) return *q;
  return qx::Error(qx::error_text(e));
}

// A route that names its methods answers every other one 405 with an empty body.
Handler methods(std::vector<std::string> allowed, Handler h) {
  // This lambda is itself a coroutine and its captures live in the closure, so the returned
  // Handler must stay alive until the awaitable has finished. Method names are compared exactly: a
  // route allowing GET answers HEAD with 405.
  return [allowed = std::move(allowed), h = std::move(h)](http::Request& req,
                                                          http::ResponseWriter& w) -> awaitable<void> {
    for (const auto& m : allowed) {
      if (req.method == m) {
        co_await h(req, w);
        co_return;
      }
    }
    co_await writeMethodNotAllowed(w);
  };
}

// The relayed publish paths and their one method each.
const std::vector<std::pair<std::string, std::string>>& allowedPublishProxyRoutes() {
  // Static storage matters here: handlePublishProxy keeps a pointer to an entry's method beyond
  // its loop.
  static const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/publish/list", "GET"},
      {"/api/publish/status", "GET"},
      {"/api/publish/http/create", "POST"},
      {"/api/publish/http/update", "POST"},
      {"/api/publish/http/delete", "POST"},
      {"/api/publish/http/install-shell-hux", "POST"},
  };
  return routes;
}

constexpr auto kPublishTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

// One client is created on first use and shared by later relays; it serves when publishHTTPClient
// is not set.
std::shared_ptr<http::Client> ownPublishClient() {
  static auto client = std::make_shared<http::Client>();
  return client;
}

// The status of a redirect the relay follows as an ordinary HTTP client does.
bool isRedirect(int status) {
  // Other 3xx answers, such as 304, are not followed and go back to the browser as they came.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers

awaitable<void> writeJSON(http::ResponseWriter& w, const std::string& compactJSON) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(200);
  // The text is a named local so that its bytes outlive the suspended write.
  std::string body = compactJSON + "\n";
  co_await w.write(body);
}

awaitable<void> writeText(http::ResponseWriter& w, int status, std::string_view message) {
  co_await http::write_text_error(w, status, message);
}

awaitable<void> writeMethodNotAllowed(http::ResponseWriter& w) {
  w.write_header(405);
  co_return;
}

awaitable<void> writeAuthorizationError(http::ResponseWriter& w, const qx::Error& err) {
  co_await writeText(w, authorizationStatus(err), err.what());
}

// Relay failures use this JSON form, {"error": "..."}, while authorization failures go out as
// plain text through writeText.
awaitable<void> writeAPIError(http::ResponseWriter& w, int status, std::string_view error) {
  qx::Json body = qx::Json::object();
  body["error"] = trimmed(error);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(status);
  std::string text = qx::json_compact(body, qx::HtmlEscape::escape) + "\n";
  co_await w.write(text);
}

// ---------------------------------------------------------------------------
// Index and static files

awaitable<void> pluginServer::handleIndex(http::Request& req, http::ResponseWriter& w) {
  // A path other than the root gets 404 instead of the index page, so a mistyped address is not
  // answered with HTML and status 200.
  if (req.path != "/" && !req.path.empty()) {
    co_await http::not_found(req, w);
    co_return;
  }
  // The header has to be set before serve_file, which sends the response.
  w.header().set("Cache-Control", "no-store");
  std::string index = (std::filesystem::path(rootDir) / "runtime" / "static" / "index.html").string();
  co_await http::serve_file(req, w, index);
}

awaitable<void> pluginServer::staticFileServer(http::Request& req, http::ResponseWriter& w) {
  static constexpr std::string_view prefix = "/static/";
  bool ok = req.path.compare(0, prefix.size(), prefix) == 0;
  // The undecoded path, when present, must carry the prefix too. A request for "/static%2Fapp.js"
  // may decode to a matching path, but its raw form does not match and it gets 404.
  if (ok && !req.raw_path.empty()) ok = req.raw_path.compare(0, prefix.size(), prefix) == 0;
  if (!ok) {
    co_await http::not_found(req, w);
    co_return;
  }
  std::string rest = req.path.substr(prefix.size());
  // The extension is taken from the last segment alone, so a dot in a directory name does not
  // count: "js/app.min.js" gives "app.min.js" and then ".js", while "v1.2/readme" gives no
  // extension. The comparison below is case-sensitive.
  std::string last = rest.substr(rest.rfind('/') == std::string::npos ? 0 : rest.rfind('/') + 1);
  std::string ext;
  if (auto dot = last.rfind('.'); dot != std::string::npos) ext = last.substr(dot);
  // no-store forbids keeping a copy of a page, while no-cache permits one that is revalidated
  // before use. Files with other extensions get no Cache-Control here.
  if (ext == ".html") {
    w.header().set("Cache-Control", "no-store");
  } else if (ext == ".js") {
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Content-Type", "text/javascript; charset=utf-8");
  } else if (ext == ".css" || ext == ".json") {
    w.header().set("Cache-Control", "no-cache");
  } else if (ext == ".wasm") {
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Content-Type", "application/wasm");
  }
  auto tree = http::disk_tree((std::filesystem::path(rootDir) / "runtime" / "static").string());
  co_await http::serve_tree(req, w, *tree, "/" + rest);
}

// ---------------------------------------------------------------------------
// Instances

awaitable<void> pluginServer::handleInstances(http::Request& req, http::ResponseWriter& w) {
  if (currentRequestAccountID(req).empty()) {
    co_await writeText(w, 401, "account id is required");
    co_return;
  }
  std::optional<qx::Error> err;
  InstanceList list;
  qx::Context ctx = req.ctx;
  try {
    // The work runs through qx::blocking so that slow lookups do not hold up the coroutine's
    // executor. The lambda may borrow ctx because this frame stays alive while the co_await is
    // pending.
    list = co_await qx::blocking([this, &ctx] { return listInstances(ctx); });
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeAuthorizationError(w, *err);
    co_return;
  }
  co_await writeJSON(w, instancesJSON(list));
}

// ---------------------------------------------------------------------------
// Publish relay and admin info

awaitable<void> pluginServer::handleQuenlixAdminInfo(http::Request& req, http::ResponseWriter& w) {
  std::optional<qx::Error> err;
  adminInfo info;
  qx::Context ctx = req.ctx;
  try {
    info = co_await qx::blocking([this, &ctx] { return resolveQuenlixAdminInfo(ctx); });
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeText(w, 502, err->what());
    co_return;
  }
  qx::Json body = qx::Json::object();
  body["deploy_id"] = info.DeployID;
  body["domain"] = info.Domain;
  body["base_url"] = info.BaseURL;
  co_await writeJSON(w, qx::json_compact(body, qx::HtmlEscape::escape));
}

// Refusal is reported by throwing, and the caller turns the error into a status. Paths other than
// create return at once with their body unread, so that body is later streamed; a create body is
// read here, checked and put back.
awaitable<void> pluginServer::authorizePublishProxyRequest(http::Request& req) {
  if (req.path != "/api/publish/http/create") co_return;
  if (currentRequestAccountID(req).empty()) throw qx::Error("account id is required");
  // The body is held once in memory, bounded as every JSON body of the system.
  std::string body = co_await req.read_body(http::kJsonBodyLimit + 1);
  // The read asked for one byte more than the limit, which tells a body of exactly the limit,
  // accepted, from a longer one, refused.
  if (body.size() > http::kJsonBodyLimit) throw qx::Error(qx::kBodyTooLarge);
  // Reading consumed the request's body, so it is put back for the relay to send. The length is
  // set to the bytes actually read, since the relay copies content_length into the outgoing
  // request.
  req.put_back_body(body);
  req.content_length = static_cast<std::int64_t>(body.size());
  std::string instanceName;
  try {
    qx::Json doc = qx::parse_json_first(body);
    qx::JsonFields f;
    f.add("instance_name", instanceName);
    f.decode(doc, qx::Unknown::ignore);
  } catch (const qx::Error& e) {
    // A new error is built with the fixed payload text in front, and only the message of the
    // original survives.
    throw qx::Error(std::string(errInvalidPublishCreatePayload.text) + ": " + e.what());
  }
  qx::Context ctx = req.ctx;
  co_await qx::blocking([this, &ctx, &instanceName] { authorizeOwnedInstanceSelector(ctx, instanceName); });
}

awaitable<void> pluginServer::handlePublishProxy(http::Request& req, http::ResponseWriter& w) {
  const std::string* method = nullptr;
  // Paths must match exactly. An unlisted path ends as 404 and a listed one with the wrong method
  // as 405, both before any authorization or lookup.
  for (const auto& [path, m] : allowedPublishProxyRoutes()) {
    if (req.path == path) method = &m;
  }
  if (!method) {
    co_await http::not_found(req, w);
    co_return;
  }
  if (req.method != *method) {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  std::optional<qx::Error> err;
  try {
    co_await authorizePublishProxyRequest(req);
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeAuthorizationError(w, *err);
    co_return;
  }

  adminInfo info;
  std::string target;
  qx::Context reqCtx = req.ctx;
  try {
    info = co_await qx::blocking([this, &reqCtx] { return resolveQuenlixAdminInfo(reqCtx); });
    target = buildQuenlixAdminURL(info.BaseURL, req.path, req.raw_query);
    if (qx::to_lower_ascii(http::parse_url(target).scheme) != "http") {
      throw qx::Error("publish relay: only http base URLs are supported");
    }
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeAPIError(w, 502, err->what());
    co_return;
  }

  std::shared_ptr<http::Client> client = publishHTTPClient ? publishHTTPClient : ownPublishClient();
  // The deadline is fixed once and ctx is reused for each redirect, so the 30 seconds cover the
  // whole chain, not each hop. A configured client runs under the request's own context, without
  // this extra limit.
  qx::Context ctx = publishHTTPClient ? req.ctx : req.ctx.with_timeout(kPublishTimeout);
  http::ClientRequest out(req.method, target);
  copyPublishProxyRequestHeaders(out.headers, req.headers);
  // The test is against zero, not for a positive value, so a negative length also gets a body
  // source. The source pulls from the incoming request piece by piece and can be consumed only
  // once.
  if (req.content_length != 0) {
    auto body = req.body;
    out.body_source = [body](char* data, std::size_t size) -> awaitable<std::size_t> {
      co_return co_await body->read_some(data, size);
    };
    out.body_length = req.content_length;
  }

  http::ClientResponsePtr resp;
  try {
    resp = co_await client->request(qx::whole(ctx), out);
    // Redirects are followed as an ordinary client does: 301/302/303 turn into a
    // bodiless GET (HEAD stays HEAD); 307/308 are followed only without a body,
    // since a streamed body cannot be sent twice.
    for (int hops = 0; isRedirect(resp->status); ++hops) {
      std::string location = resp->headers.get("Location");
      bool resend = resp->status == 307 || resp->status == 308;
      // Leaving the loop here is not an error: the redirect response itself is relayed to the
      // browser, with its status and filtered headers.
      if (location.empty() || (resend && out.body_source)) break;
      // hops counts redirects already followed. Values 0 to 9 let ten of them through; if the
      // answer to the tenth is again a redirect to follow, hops is 10 and the relay fails with
      // 502.
      if (hops >= kMaxRedirects) throw qx::Error("stopped after 10 redirects");
      http::Url cur = http::parse_url(out.url);
      std::string next;
      if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) {
        next = location;
      } else if (!location.empty() && location[0] == '/') {
        next = cur.scheme + "://" + cur.host + location;
      } else {
        // A relative location replaces the last path segment: from "/api/publish/list", "status"
        // leads to "/api/publish/status".
        std::string base = cur.escaped_path();
        next = cur.scheme + "://" + cur.host + base.substr(0, base.rfind('/') + 1) + location;
      }
      http::Url nu = http::parse_url(next);
      if (nu.scheme != "http") throw qx::Error("publish relay: only http redirects are supported");
      // The old response is finished with once its location has been parsed, and is closed before
      // resp is replaced.
      resp->close();
      // The new request gets no body source. A POST answered by 302 therefore continues as a
      // bodiless GET, and a 307 later in the chain can then be followed.
      http::ClientRequest again(resend || out.method == "HEAD" ? out.method : "GET", next);
      for (const auto& [k, v] : out.headers.fields()) {
        // Credentials are dropped when the host changes. Since each request is built from the
        // previous one's headers, they stay dropped even if a later hop returns to the first host.
        bool sensitive = qx::iequals(k, "Authorization") || qx::iequals(k, "Cookie");
        if (sensitive && !qx::iequals(nu.host, cur.host)) continue;
        // Content-Type described the body that the switch to GET has just removed.
        if (!resend && qx::iequals(k, "Content-Type")) continue;
        again.headers.add(k, v);
      }
      out = std::move(again);
      resp = co_await client->request(qx::whole(ctx), out);
    }
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeAPIError(w, 502, err->what());
    co_return;
  }

  // Headers must be copied before write_header sends them. From then on the status is fixed, so a
  // failure while copying the body can only be logged and cuts the answer short.
  copyPublishProxyResponseHeaders(w.header(), resp->headers);
  w.write_header(resp->status);
  try {
    char buf[32 * 1024];
    for (;;) {
      std::size_t n = co_await resp->read_some(buf, sizeof buf);
      if (n == 0) break;
      co_await w.write(std::string_view(buf, n));
      // Flushing after each piece passes progress output on as it arrives instead of holding it
      // until the buffers fill.
      co_await w.flush();
    }
  } catch (const std::exception& e) {
    qx::logf("publish proxy response copy failed: %s", qx::error_text(e).c_str());
  }
  resp->close();
}

// ---------------------------------------------------------------------------
// Server revision

awaitable<void> pluginServer::handleServerRevision(http::Request& req, http::ResponseWriter& w) {
  // Without both an instance name and a client id this merely reports the revision and needs no
  // account. With both, it also records that client's view of the instance and may ask it to
  // reload.
  std::string selector = trimmed(req.query("name"));
  std::string account = currentRequestAccountID(req);
  std::string client = trimmed(req.query("client_id"));
  if (client.empty()) client = trimmed(req.query("client"));
  bool reload = false;
  if (!selector.empty() && !client.empty()) {
    if (account.empty()) {
      co_await writeText(w, 401, "account id is required");
      co_return;
    }
    std::optional<qx::Error> err;
    qx::Context ctx = req.ctx;
    try {
      // Authorization comes before the scope is used, so a refused caller changes no input lock
      // and no revision state.
      co_await qx::blocking([this, &ctx, &selector] { authorizeInstanceSelector(ctx, selector); });
    } catch (const std::exception& e) {
      err = asError(e);
    }
    if (err) {
      co_await writeAuthorizationError(w, *err);
      co_return;
    }
    agentScope scope{selector, account};
    std::string owner = serverRevisionInputLockOwner(client);
    // An absent or blank parameter leaves the lock as it was; it is not read as false.
    if (std::string v = trimmed(req.query("terminal_input_blocked")); !v.empty()) {
      setTerminalInputBlocked(scope, owner, parseBoolQuery(v));
    }
    bool changed = false;
    try {
      changed = co_await qx::blocking(
          [&ctx, &scope, &client, this] { return observeServerRevisionState(ctx, scope, client, serverRevision); });
    } catch (const std::exception& e) {
      err = asError(e);
    }
    if (err) {
      co_await writeText(w, 502, err->what());
      co_return;
    }
    if (changed) {
      // This comes after the client's own report and overrides it: a request with
      // terminal_input_blocked=false still ends blocked if the revision changed, until a later
      // call sets the lock again.
      setTerminalInputBlocked(scope, owner, true);
      reload = true;
    }
  }
  w.header().set("Cache-Control", "no-store");
  qx::Json body = qx::Json::object();
  body["server_revision"] = serverRevision;
  // The key is left out when no reload is needed, so clients must treat its absence as false.
  if (reload) body["reload_required"] = true;
  co_await writeJSON(w, qx::json_compact(body, qx::HtmlEscape::escape));
}

// ---------------------------------------------------------------------------
// Route table

std::unique_ptr<http::Router> pluginServer::routes() {
  auto r = std::make_unique<http::Router>();
  // The handlers keep a raw pointer to this server, which must therefore outlive the router. The
  // inner lambda is no coroutine; it just returns the member's awaitable.
  auto bind = [this](awaitable<void> (pluginServer::*fn)(http::Request&, http::ResponseWriter&)) -> Handler {
    return [this, fn](http::Request& req, http::ResponseWriter& w) { return (this->*fn)(req, w); };
  };
  r->handle("/", bind(&pluginServer::handleIndex));
  r->handle("/static/", bind(&pluginServer::staticFileServer));
  r->handle("/api/instances", methods({"GET"}, bind(&pluginServer::handleInstances)));
  r->handle("/api/quenlix-admin-info", methods({"GET"}, bind(&pluginServer::handleQuenlixAdminInfo)));
  // Registered without methods() because the allowed method depends on the path, which
  // handlePublishProxy looks up itself.
  r->handle("/api/publish/", bind(&pluginServer::handlePublishProxy));
  r->handle("/api/server-revision", methods({"GET"}, bind(&pluginServer::handleServerRevision)));
  // The settings, workspace and websocket routes are also registered without methods(), so their
  // handlers receive requests of whatever method and must decide themselves.
  r->handle("/api/settings", [this](http::Request& req, http::ResponseWriter& w) { return handleSettings(*this, req, w); });
  r->handle("/api/settings/fonts",
            [this](http::Request& req, http::ResponseWriter& w) { return handleSettingsFonts(*this, req, w); });
  r->handle("/api/settings/fonts/",
            [this](http::Request& req, http::ResponseWriter& w) { return handleSettingsFont(*this, req, w); });
  r->handle("/api/attachments", methods({"POST"}, bind(&pluginServer::handleAttachments)));
  r->handle("/api/attachments/files", methods({"GET"}, bind(&pluginServer::handleAttachmentFiles)));
  r->handle("/api/attachments/download", methods({"GET"}, bind(&pluginServer::handleAttachmentDownload)));
  auto scoped = [this](awaitable<void> (*fn)(pluginServer&, http::Request&, http::ResponseWriter&)) -> Handler {
    return [this, fn](http::Request& req, http::ResponseWriter& w) { return fn(*this, req, w); };
  };
  r->handle("/api/workspace", scoped(handleWorkspace));
  r->handle("/api/workspace/activity", scoped(handleWorkspaceActivity));
  r->handle("/api/agent/startup-error", scoped(handleAgentStartupError));
  r->handle("/ws", scoped(handleWebSocket));
  return r;
}

// ---------------------------------------------------------------------------
// Serving

awaitable<void> run(pluginServer& s, qx::Context ctx, std::string listenAddr) {
  auto ex = co_await boost::asio::this_coro::executor;
  qx::ListenerPtr listener = qx::listen(ex, listenAddr);
  // Listening succeeded, so no other server of this address writes settings
  // now: what a killed write left beside the settings file is stale.
  if (!s.fontDir.empty()) fonts::Store{s.fontDir, ""}.removeStaleTemporaries();
  std::shared_ptr<http::Router> router = s.routes();
  http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  auto server = std::make_shared<http::Server>(router->handler(), opts);
  // The event and the error slot are shared because run can leave by an exception while the
  // serving coroutine still uses them.
  auto done = std::make_shared<qx::Event>();
  auto serveErr = std::make_shared<std::exception_ptr>();
  // The lambda takes parameters instead of captures on purpose: parameters are copied into the
  // coroutine frame, whereas captures would die with the temporary closure while the coroutine is
  // still running.
  qx::spawn(
      ex,
      [](std::shared_ptr<http::Server> srv, qx::ListenerPtr l, std::shared_ptr<qx::Event> d,
         std::shared_ptr<std::exception_ptr> e) -> awaitable<void> {
        try {
          co_await srv->serve(l);
        } catch (...) {
          *e = std::current_exception();
        }
        // Set after both outcomes, with any error already stored, so a waiter that wakes up can
        // read serveErr.
        d->set();
      }(server, listener, done, serveErr),
      "webshell serve");
  bool stopping = false;
  try {
    co_await qx::with_ctx(ctx, done->wait());
  } catch (const std::exception&) {
    // A wait that fails while ctx is still live is a real error and goes on to the caller;
    // otherwise it means that a stop was requested.
    if (!ctx.done()) throw;
    stopping = true;
  }
  if (!stopping) {
    // Serving ended without a stop request. A stored error reaches serverMain, which logs it and
    // returns 1.
    if (*serveErr) std::rethrow_exception(*serveErr);
    co_return;
  }
  // Shutdown gets five seconds, then the second wait holds until serve has returned, so the
  // serving coroutine has finished with the listener and router before run's locals go.
  co_await server->shutdown(std::chrono::seconds(5));
  co_await done->wait();
}

int serverMain() {
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Fixed allocator thresholds: a buffer of 128 KiB or more (an agent archive,
  // a terminal's output buffer, an upload's spool) is mapped on its own and
  // unmapped when freed, and an arena's free top is given back past 1 MiB.
  // By default each free of a large buffer raises both thresholds, and the
  // I/O threads' arenas then keep tens of MiB that no one uses.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  try {
    qx::SignalContext signals;
    pluginServer s;
    // The order matters: both the font directory and the revision are computed from rootDir.
    s.rootDir = resolvePluginRoot();
    s.fontDir = ResolveDir(s.rootDir);
    s.serverRevision = computeServerRevision(s.rootDir);
    // This blocks the main thread until run returns, which keeps s and signals alive for the
    // handlers and the context that refer to them.
    qx::block_on(qx::Runtime::global().executor(), run(s, signals.ctx()));
  } catch (const std::exception& e) {
    qx::log_line(qx::error_text(e));
    return 1;
  }
  return 0;
}

}  // namespace vaxo::server
