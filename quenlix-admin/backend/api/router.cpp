/*
 * Assembles the HTTP surface of the admin service: pages, device-bridge paths, the cross-origin
 * API, static assets and the main API all become handlers on one router. NewMux creates the single
 * apiProxy first, because the bridge paths, the "/unsafe_api/" handler and the "/api/" handler all
 * share it. The handlers capture shared pointers, so the objects they use live as long as the
 * router holds them.
 */
#include "api/router.h"

#include "page/ui_assets.h"
#include "providers/provider_handlers.h"

#include <qx/http_files.hpp>

namespace qx::admin {
namespace {

// The static file server over the page tree, at the request path.
qx::awaitable<void> serveUIFile(std::shared_ptr<qx::http::FileTree> tree, Request& req,
                                ResponseWriter& w) {
  if (req.path.empty() || req.path.front() != '/') {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  // The tree is a by-value parameter, so this coroutine keeps it alive until the file has been
  // sent.
  co_await qx::http::serve_tree(req, w, *tree, req.path);
}

}  // namespace

void registerWebshellVostrelProviderAPI(qx::http::Router* router, const std::string& prefix,
                                        std::shared_ptr<apiProxy> api) {
  // A null router makes the registration a no-op.
  if (!router) return;
  router->handle(prefix + "/webshell/vostrel/provider-frame",
                 [api](Request& req, ResponseWriter& w) {
                   return handleWebshellVostrelProviderFrame(*api, req, w);
                 });
  router->handle(prefix + "/webshell/vostrel/provider-status",
                 [api](Request& req, ResponseWriter& w) {
                   return handleWebshellVostrelProviderStatus(*api, req, w);
                 });
  router->handle(prefix + "/webshell/vostrel/provider-state",
                 [api](Request& req, ResponseWriter& w) {
                   return handleWebshellVostrelProviderState(*api, req, w);
                 });
}

std::shared_ptr<adminMux> NewMux() {
  ensureUIAssets();
  backendConfig target = quenlixBackendConfig();

  auto mux = std::make_shared<adminMux>();
  mux->router = std::make_shared<qx::http::Router>();
  qx::http::Router& r = *mux->router;
  r.handle("/", handlePage);
  r.handle("/embed/ssh", handleEmbeddedSSHPage);

  mux->api = newAPIProxy(std::move(target));
  registerWebshellVostrelProviderAPI(&r, "/api", mux->api);

  mux->unsafeAPI = std::make_shared<unsafeAPIHandler>();
  mux->unsafeAPI->api = mux->api;
  auto unsafe = mux->unsafeAPI;
  r.handle("/unsafe_api/",
           [unsafe](Request& req, ResponseWriter& w) { return unsafe->ServeHTTP(req, w); });

  // Every top-level entry of the page tree but the template is served as a
  // static file (directories as subtrees).
  if (auto tree = uiAssets()) {
    // Listing the tree may throw; entries registered before a failure stay registered.
    try {
      auto entries = tree->list("");
      auto files = [tree](Request& req, ResponseWriter& w) { return serveUIFile(tree, req, w); };
      for (const auto& e : entries) {
        // A directory "img" becomes "/img/", a file "app.js" becomes "/app.js"; home.html gets no
        // route here.
        if (e.is_dir) {
          r.handle("/" + e.name + "/", files);
        } else if (e.name != "home.html") {
          r.handle("/" + e.name, files);
        }
      }
    } catch (const std::exception&) {
      // No asset routes; the page itself still renders.
    }
  }

  auto api = mux->api;
  r.handle("/api/", [api](Request& req, ResponseWriter& w) { return api->ServeHTTP(req, w); });
  r.handle("/api", handleAPIRedirect);
  return mux;
}

}  // namespace qx::admin
