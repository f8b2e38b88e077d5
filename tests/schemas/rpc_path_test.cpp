// Client stubs against a real gRPC server that accepts any method: each call
// reaches the RPC path exactly as declared, replies decode into the reply
// type, and stream ends and error statuses reach the caller unchanged.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/end_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sys/btled.grpc.pb.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace {

namespace sys = cloud::morvith::apis::sys;
namespace common = cloud::morvith::apis::common;

// What the server answers on one path: these replies, then this status.
struct Script {
  // Each entry is the serialized bytes of one message and goes out as it stands, so an empty
  // string is a real reply of zero bytes, while an empty vector means that no message is sent at
  // all.
  std::vector<std::string> replies;
  grpc::Status status = grpc::Status::OK;
};

// One call as the server received it. An entry is added once the call's first read has completed,
// so the list follows the order in which those reads finish, which for blocking calls made one
// after another is the order of the calls.
struct Seen {
  std::string path;
  std::string request;  // the first request's bytes
  std::multimap<std::string, std::string> metadata;
};

// An in-process server on the loopback address with a channel to it. A call goes through
// CreateReactor to a Reactor of its own, which reads one message, records it in seen, looks up the
// Script for its path, writes the replies one by one and finishes with the status. Tests set
// scripts before calling and read seen() afterwards.
class AnyMethodServer {
 public:
  AnyMethodServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to port_ only by
    // BuildAndStart, so the channel has to be created after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  // Shutdown waits for the running calls to end, so no Reactor is left that could touch service_
  // when the members are destroyed.
  ~AnyMethodServer() { server_->Shutdown(); }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // The path is the full "/package.Service/Method" form with its leading slash. A second script
  // for the same path replaces the first, and a call picks up its script when its first read
  // completes.
  void script(const std::string& path, Script s) {
    std::lock_guard lock(service_.mu);
    service_.scripts[path] = std::move(s);
  }
  // Returns a copy made under the lock, so a test can walk through it while gRPC threads may still
  // be appending to the original.
  std::vector<Seen> seen() {
    std::lock_guard lock(service_.mu);
    return service_.seen;
  }

 private:
  struct Service;
  // Drives one call as a chain of callbacks: the constructor starts the read, OnReadDone starts
  // the first write, each OnWriteDone starts the next one through next(), and Finish leads to
  // OnDone. At most one operation is started at a time, so the members need no lock.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Service* service, grpc::GenericCallbackServerContext* ctx);
    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override { next(ok); }
    // OnDone is the last callback gRPC makes on a reactor, after Finish and all other operations
    // are complete. The object was created with new in CreateReactor and nobody else deletes it.
    void OnDone() override { delete this; }

   private:
    void next(bool ok);
    Service* service_;
    grpc::GenericCallbackServerContext* ctx_;
    // Reads and writes are asynchronous and use these buffers until their callback runs, so they
    // are members and not locals.
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    // The call's own copy, taken under the lock, so the replies can be sent later without holding
    // mu.
    Script script_;
    size_t sent_ = 0;
  };

  struct Service : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(this, ctx);
    }
    // Guards scripts and seen, which the test thread and gRPC's callback threads both use.
    std::mutex mu;
    std::map<std::string, Script> scripts;
    std::vector<Seen> seen;
  };

  // Declared before server_, so it is destroyed after it: the server holds only a pointer to the
  // registered service.
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

AnyMethodServer::Reactor::Reactor(Service* service, grpc::GenericCallbackServerContext* ctx)
    : service_(service), ctx_(ctx) {
  // A reactor may start operations in its constructor; gRPC holds them back until CreateReactor
  // has returned it.
  StartRead(&request_);
}

// ok is false when the client closes its side without sending a message. Such a call is still
// recorded, with an empty request, and still gets its scripted answer.
void AnyMethodServer::Reactor::OnReadDone(bool ok) {
  Seen seen{ctx_->method(), "", {}};
  if (ok) {
    // A ByteBuffer may hold a message in several slices, so they are joined in order to get the
    // full bytes.
    std::vector<grpc::Slice> slices;
    (void)request_.Dump(&slices);
    for (const auto& s : slices) seen.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  // The metadata keys and values are views into memory that belongs to the call. They are copied
  // into strings because seen outlives the call.
  for (const auto& [k, v] : ctx_->client_metadata())
    seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  {
    std::lock_guard lock(service_->mu);
    // The lookup has to come before the push_back below, which moves seen and its path away.
    auto it = service_->scripts.find(seen.path);
    // A path without a script gets one empty message and OK. Zero bytes parse as a message with
    // all fields at their defaults, so a unary call succeeds without any set-up.
    script_ = it == service_->scripts.end() ? Script{{""}, grpc::Status::OK} : it->second;
    service_->seen.push_back(std::move(seen));
  }
  next(true);
}

// Sends the next reply or ends the call. With two replies it is entered three times: sent_ 0 and 1
// each start a write, then sent_ 2 equals the size and the scripted status is sent. With no
// replies the first entry finishes at once, which gives a bare status.
void AnyMethodServer::Reactor::next(bool ok) {
  if (!ok || sent_ == script_.replies.size()) {
    Finish(ok ? script_.status : grpc::Status(grpc::StatusCode::INTERNAL, "write failed"));
    return;
  }
  grpc::Slice slice(script_.replies[sent_++]);
  // Replacing reply_ is allowed here because next() runs only before the first write or after the
  // previous one has completed.
  reply_ = grpc::ByteBuffer(&slice, 1);
  StartWrite(&reply_);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server, no
// scripts and an empty seen list.
class RpcPaths : public ::testing::Test {
 protected:
  AnyMethodServer server;
};

TEST_F(RpcPaths, UnaryStubsCallTheDeclaredPaths) {
  sys::QueryApplicationResponse apps;
  auto* info = apps.add_info_list();
  info->set_appid("a");
  info->set_domain("a.example");
  // The outer braces build the Script and the inner ones its reply list, here with one reply; the
  // status keeps its default OK.
  server.script("/cloud.morvith.apis.sys.PackageManager/QueryApplication", {{apps.SerializeAsString()}});

  auto pkg = sys::PackageManager::NewStub(server.channel());
  {
    // A ClientContext serves a single call, so each call below has its own block and context.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-qx-user-id", "u1");
    ctx.AddMetadata("x_qorapi_uid", "u1");
    sys::QueryApplicationResponse reply;
    ASSERT_TRUE(pkg->QueryApplication(&ctx, sys::QueryApplicationRequest(), &reply).ok());
    ASSERT_EQ(reply.info_list_size(), 1);
    EXPECT_EQ(reply.info_list(0).domain(), "a.example");
  }
  {
    grpc::ClientContext ctx;
    sys::InstallRequest req;
    req.set_url("https://x/p.apk");
    google::protobuf::Empty reply;
    // Install has no script, so the server's default empty reply is what decodes into Empty here.
    ASSERT_TRUE(pkg->Install(&ctx, req, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    ASSERT_TRUE(pkg->Uninstall(&ctx, sys::UninstallRequest(), &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    common::ListUIDsReply reply;
    // The stub is a temporary that lives to the end of the full expression, which is long enough
    // because the call blocks until the reply is in.
    ASSERT_TRUE(common::UserManager::NewStub(server.channel())->ListUIDs(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    common::UserInfo reply;
    ASSERT_TRUE(common::UserManager::NewStub(server.channel())->QueryUserInfo(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    common::ListEndDeviceReply reply;
    ASSERT_TRUE(common::EndDeviceService::NewStub(server.channel())->ListEndDevices(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    common::PermissionToken reply;
    ASSERT_TRUE(common::PermissionManager::NewStub(server.channel())->Request(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    sys::IngressAppLastAccessTimeResponse reply;
    ASSERT_TRUE(sys::AccessControlerService::NewStub(server.channel())->GetAppLastAccessTime(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    ASSERT_TRUE(sys::BtrfsUtil::NewStub(server.channel())->Rename(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    ASSERT_TRUE(sys::TvOS::NewStub(server.channel())->KickLoggedIn(&ctx, {}, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    sys::VersionInfo reply;
    ASSERT_TRUE(sys::VersionInfoService::NewStub(server.channel())->Get(&ctx, {}, &reply).ok());
  }

  const std::vector<std::string> want = {
      "/cloud.morvith.apis.sys.PackageManager/QueryApplication",
      "/cloud.morvith.apis.sys.PackageManager/Install",
      "/cloud.morvith.apis.sys.PackageManager/Uninstall",
      "/cloud.morvith.apis.common.UserManager/ListUIDs",
      "/cloud.morvith.apis.common.UserManager/QueryUserInfo",
      "/cloud.morvith.apis.common.EndDeviceService/ListEndDevices",
      "/cloud.morvith.apis.common.PermissionManager/Request",
      "/cloud.morvith.apis.sys.AccessControlerService/GetAppLastAccessTime",
      "/cloud.morvith.apis.sys.BtrfsUtil/Rename",
      "/cloud.morvith.apis.sys.TvOS/KickLoggedIn",
      "/cloud.morvith.apis.sys.VersionInfoService/Get",
  };
  auto seen = server.seen();
  // The sizes must match before the loop and the fixed indexes below, which would otherwise run
  // past the end of seen. The calls were made one after another, so both lists share one order.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].path, want[i]);
  EXPECT_EQ(seen[0].request, "");  // an empty request is zero bytes
  EXPECT_EQ(seen[0].metadata.find("x_qorapi_uid")->second, "u1");
  // 0x12 is the tag of field 2 with a length (2 * 8 + 2), and 0x0f is the length of the 15-byte
  // URL.
  EXPECT_EQ(seen[1].request, "\x12\x0fhttps://x/p.apk");
  EXPECT_EQ(seen[9].request, "");
}

TEST_F(RpcPaths, UnaryErrorStatusReachesTheCallerUnchanged) {
  // With an empty reply list the server finishes without sending any message, so the caller gets
  // only the status.
  server.script("/cloud.morvith.apis.sys.PackageManager/Install",
                {{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not an admin")});
  grpc::ClientContext ctx;
  google::protobuf::Empty reply;
  auto status = sys::PackageManager::NewStub(server.channel())->Install(&ctx, {}, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "not an admin");
}

TEST_F(RpcPaths, ServerStreamsEndWithTheServersStatus) {
  sys::StreamDirMonitorFindNewResp first;
  first.add_files("a");
  server.script("/cloud.morvith.apis.sys.DirMonitor/FindNewStream",
                {{first.SerializeAsString(), ""}, grpc::Status::OK});
  // One message goes out before the error, to show that a failing stream still delivers what was
  // sent ahead of the status.
  server.script("/cloud.morvith.apis.sys.PackageManager/SubscribeAppChange",
                {{""}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")});

  {
    grpc::ClientContext ctx;
    sys::DirMonitorFindNewRequest req;
    req.set_path("/p");
    auto reader = sys::DirMonitor::NewStub(server.channel())->FindNewStream(&ctx, req);
    sys::StreamDirMonitorFindNewResp got;
    ASSERT_TRUE(reader->Read(&got));
    ASSERT_EQ(got.files_size(), 1);
    ASSERT_TRUE(reader->Read(&got));  // an empty element is a valid element
    // got still held the file from the first read; zero files shows that a read replaces the
    // message and does not merge into it.
    EXPECT_EQ(got.files_size(), 0);
    // Read returns false at the end of the stream, whatever the reason. Finish then tells a normal
    // end from an error, so it comes after the reads.
    EXPECT_FALSE(reader->Read(&got));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    auto reader = sys::PackageManager::NewStub(server.channel())->SubscribeAppChange(&ctx, {});
    sys::SubscribeAppChangeResponse got;
    ASSERT_TRUE(reader->Read(&got));
    EXPECT_FALSE(reader->Read(&got));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "gone");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/cloud.morvith.apis.sys.DirMonitor/FindNewStream");
  // Tag 0x0a is field 1 with a length (1 * 8 + 2), followed by length 2 and the path. A
  // server-streaming call sends its single request just as a unary one does.
  EXPECT_EQ(seen[0].request, "\x0a\x02/p");
  EXPECT_EQ(seen[1].path, "/cloud.morvith.apis.sys.PackageManager/SubscribeAppChange");
}

TEST_F(RpcPaths, BidirectionalStubSendsAndReceives) {
  sys::ButtonStream event;
  event.set_event(sys::ButtonStream::BUTTON_CLICK);
  server.script("/cloud.morvith.apis.sys.ButtonLedSessionService/Connect", {{event.SerializeAsString()}});
  grpc::ClientContext ctx;
  auto stream = sys::ButtonLedSessionService::NewStub(server.channel())->Connect(&ctx);
  sys::LedStream led;
  led.set_dutycycle(50);
  // The server answers only after its first read completes, so the client writes before it waits
  // in Read.
  ASSERT_TRUE(stream->Write(led));
  ASSERT_TRUE(stream->WritesDone());
  sys::ButtonStream got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.event(), sys::ButtonStream::BUTTON_CLICK);
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_TRUE(stream->Finish().ok());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/cloud.morvith.apis.sys.ButtonLedSessionService/Connect");
  // Tag 0x08 is field 1 as a varint, and 0x32 is the duty cycle 50.
  EXPECT_EQ(seen[0].request, "\x08\x32");
}

}  // namespace
