// The HTTP router of the HTTP mode.
#pragma once

#include "api/api_proxy.h"

#include <qx/http_server.hpp>

#include <memory>

namespace qx::admin {

struct adminMux {
  std::shared_ptr<apiProxy> api;
  std::shared_ptr<unsafeAPIHandler> unsafeAPI;
  std::shared_ptr<qx::http::Router> router;

  // Dispatches through the router (the mux must outlive the handler).
  qx::http::Handler handler() const { return router->handler(); }
};

// Builds the router and the one API object (with its stores and background
// work). Called once by the HTTP mode.
std::shared_ptr<adminMux> NewMux();

// Registers the three device-bridge paths under prefix for every method.
void registerWebshellVostrelProviderAPI(qx::http::Router* router, const std::string& prefix,
                                        std::shared_ptr<apiProxy> api);

}  // namespace qx::admin
