// The package manager's view of the applications, as the provider catalogue and the
// request-source lookup need it: domain and title by application id.
#include "providers/webshell_providers.h"

#include <grpcpp/client_context.h>

#include <qx/text.hpp>

#include <set>

#include "gateway.h"
#include "publish/platform_identity.h"

namespace qx::admin {

qx::awaitable<std::map<std::string, appCatalogMetadata>> queryAppCatalogFromPkgManager(
    qx::Context ctx, const qx::http::Headers* headers, std::vector<std::string> ids) {
  std::set<std::string> filter;
  for (const auto& id : ids) {
    std::string t(qx::trim_space(id));
    if (!t.empty()) filter.insert(std::move(t));
  }
  platformCallContext call = newHeaderMetadataContext(ctx, headers);
  auto query = [call, filter = std::move(filter)] {
    // The connection lives for this call only; the caller's context bounds the call.
    std::unique_ptr<qor::sdk::APIGateway> gw = qor::sdk::NewAPIGateway(qx::Context::background());
    struct closer {
      qor::sdk::APIGateway* gw;
      ~closer() { gw->Close(); }
    } close{gw.get()};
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
    if (!st.ok()) throw qor::sdk::StatusError(st);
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
