// The package manager's view of the applications, as the provider catalogue and the
// request-source lookup need it: domain and title by application id.
#include "providers/webshell_providers.h"

#include <grpcpp/client_context.h>

#include <qx/text.hpp>

#include <memory>
#include <mutex>
#include <set>

#include "gateway.h"
#include "publish/platform_identity.h"

namespace qx::admin {
namespace {

// One platform API connection for all catalogue queries: dialling it (mutual TLS) costs about
// twenty times the query itself, and the provider gate, the catalogue and the instance list ask
// on many requests. It is made on first use and dropped after a failed call, so the next call
// dials again.
std::mutex gatewayMu;
std::shared_ptr<qor::sdk::APIGateway> sharedGateway;  // under gatewayMu

std::shared_ptr<qor::sdk::APIGateway> catalogGateway() {
  std::lock_guard lock(gatewayMu);
  if (!sharedGateway) {
    std::unique_ptr<qor::sdk::APIGateway> gw = qor::sdk::NewAPIGateway(qx::Context::background());
    sharedGateway = std::shared_ptr<qor::sdk::APIGateway>(gw.release(), [](qor::sdk::APIGateway* g) {
      g->Close();
      delete g;
    });
  }
  return sharedGateway;
}

void dropCatalogGateway(const std::shared_ptr<qor::sdk::APIGateway>& failed) {
  std::lock_guard lock(gatewayMu);
  if (sharedGateway == failed) sharedGateway.reset();
}

}  // namespace

qx::awaitable<std::map<std::string, appCatalogMetadata>> queryAppCatalogFromPkgManager(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids) {
  std::set<std::string> filter;
  for (const auto& id : ids) {
    std::string t(qx::trim_space(id));
    if (!t.empty()) filter.insert(std::move(t));
  }
  platformCallContext call = newHeaderMetadataContext(ctx, headers);
  auto query = [call, filter = std::move(filter)] {
    // The caller's context bounds the call, not the connection.
    std::shared_ptr<qor::sdk::APIGateway> gw = catalogGateway();
    grpc::ClientContext cc;
    cc.AddMetadata("x-qx-user-id", call.uid);
    cc.AddMetadata("x_qorapi_uid", call.uid);
    if (auto d = call.ctx.deadline()) {
      auto left = *d - qx::Context::Clock::now();
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    cloud::morvith::apis::sys::QueryApplicationRequest req;
    cloud::morvith::apis::sys::QueryApplicationResponse reply;
    grpc::Status st = gw->PkgManager->QueryApplication(&cc, req, &reply);
    if (!st.ok()) {
      dropCatalogGateway(gw);
      throw qor::sdk::StatusError(st);
    }
    std::map<std::string, appCatalogMetadata> out;
    for (const auto& app : reply.info_list()) {
      std::string key(qx::trim_space(app.appid()));
      if (!filter.empty() && !filter.contains(key)) continue;
      out[key] = appCatalogMetadata{std::string(qx::trim_space(app.domain())),
                                    std::string(qx::trim_space(app.title()))};
    }
    return out;
  };
  co_return co_await qx::blocking(query);
}

}  // namespace qx::admin
