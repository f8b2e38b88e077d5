// The device lookup's platform API connection, kept apart so that only this file pays for the
// gRPC headers.
#include "providers/device_bridge.h"

#include <grpcpp/client_context.h>

#include "gateway.h"

namespace qx::admin {
namespace {

// Owns one platform API connection and turns gRPC replies into the interface's terms: a reply on
// success, an exception on failure. Each lookup makes its own ClientContext, since gRPC does not
// allow one to be reused.
class webshellVostrelGatewayClient final : public webshellVostrelGateway {
 public:
  explicit webshellVostrelGatewayClient(std::unique_ptr<qor::sdk::APIGateway> gw) : gw_(std::move(gw)) {}

  // Without a connection there is nothing to close, which counts as success.
  std::optional<qx::Error> Close() override {
    if (!gw_) return std::nullopt;
    return gw_->Close();
  }

  cloud::morvith::apis::common::ListEndDeviceReply ListEndDevices(const platformCallContext& ctx,
                                                                   std::string_view uid) override {
    grpc::ClientContext cc;
    cc.AddMetadata("x-qx-user-id", ctx.uid);
    cc.AddMetadata("x_qorapi_uid", ctx.uid);
    // The context's deadline is on another clock, so the time left is carried over to the system
    // clock: with 5 s left, the call expires 5 s from now. Without a deadline the call gets none.
    if (auto d = ctx.ctx.deadline()) {
      auto left = *d - qx::Context::Clock::now();
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    cloud::morvith::apis::common::ListEndDeviceRequest req;
    req.set_uid(std::string(uid));
    cloud::morvith::apis::common::ListEndDeviceReply reply;
    grpc::Status st = gw_->Devices->ListEndDevices(&cc, req, &reply);
    if (!st.ok()) throw qor::sdk::StatusError(st);
    return reply;
  }

 private:
  std::unique_ptr<qor::sdk::APIGateway> gw_;
};

}  // namespace

std::unique_ptr<webshellVostrelGateway> newWebshellVostrelGatewayClient(const platformCallContext& ctx) {
  return std::make_unique<webshellVostrelGatewayClient>(qor::sdk::NewAPIGateway(ctx.ctx));
}

webshellVostrelGatewayFactory newWebshellVostrelGateway = newWebshellVostrelGatewayClient;

}  // namespace qx::admin
