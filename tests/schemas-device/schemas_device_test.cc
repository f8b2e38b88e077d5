// Schemas of the common box .. media-meta files, the base-OS files and the
// local-device files: registration, encodings that depend on presence, maps,
// oneofs and unknown fields, the method paths that the generated stubs call,
// and the two package start-ups.
#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "baseos/driver.grpc.pb.h"
#include "baseos/osupgrader.grpc.pb.h"
#include "baseos/power.pb.h"
#include "baseos/startup.h"
#include "baseos/tolvane.pb.h"
#include "common/box.grpc.pb.h"
#include "common/file_handler.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/media_meta.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.pb.h"
#include "localdevice/dialog.grpc.pb.h"
#include "localdevice/local-launch.pb.h"
#include "localdevice/permission.pb.h"
#include "localdevice/remote-control.grpc.pb.h"
#include "localdevice/remote-input-method.grpc.pb.h"
#include "localdevice/startup.h"

namespace {

namespace pb = google::protobuf;
namespace common = cloud::morvith::apis::common;
namespace ld = cloud::morvith::apis::localdevice;
namespace bos = cloud::morvith::boxservice::daemon;
namespace sys = cloud::morvith::apis::sys;

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <class M>
std::string Encode(const M& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

template <class M>
M Decode(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// ---------------------------------------------------------------------------
// Registration: every file is in the generated pool with its package and
// shape. Messages count nested ones and map entries; enums count nested ones.

struct FileShape {
  const char* name;
  const char* package;
  int messages;
  int enums;
  int services;
  int rpcs;
  int streaming;
};

void CountTypes(const pb::Descriptor* d, int* messages, int* enums) {
  ++*messages;
  *enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountTypes(d->nested_type(i), messages, enums);
}

FileShape ShapeOf(const pb::FileDescriptor* f) {
  FileShape s{f->name().c_str(), f->package().c_str(), 0, f->enum_type_count(), f->service_count(), 0, 0};
  for (int i = 0; i < f->message_type_count(); ++i) CountTypes(f->message_type(i), &s.messages, &s.enums);
  for (int i = 0; i < f->service_count(); ++i) {
    const pb::ServiceDescriptor* svc = f->service(i);
    s.rpcs += svc->method_count();
    for (int j = 0; j < svc->method_count(); ++j)
      if (svc->method(j)->client_streaming() || svc->method(j)->server_streaming()) ++s.streaming;
  }
  return s;
}

void ExpectShape(const pb::FileDescriptor* f, const FileShape& want) {
  ASSERT_NE(f, nullptr) << want.name;
  FileShape got = ShapeOf(f);
  EXPECT_EQ(std::string(got.name), want.name);
  EXPECT_EQ(std::string(got.package), want.package) << want.name;
  EXPECT_EQ(got.messages, want.messages) << want.name;
  EXPECT_EQ(got.enums, want.enums) << want.name;
  EXPECT_EQ(got.services, want.services) << want.name;
  EXPECT_EQ(got.rpcs, want.rpcs) << want.name;
  EXPECT_EQ(got.streaming, want.streaming) << want.name;
}

constexpr const char* kCommon = "cloud.morvith.apis.common";
constexpr const char* kDaemon = "cloud.morvith.boxservice.daemon";
constexpr const char* kSys = "cloud.morvith.apis.sys";
constexpr const char* kLocal = "cloud.morvith.apis.localdevice";

const FileShape kCommonFiles[] = {
    {"common/apk_shell.proto", kCommon, 3, 0, 1, 2, 0},
    {"common/box.proto", kCommon, 19, 8, 2, 12, 0},
    {"common/browseronly.proto", kCommon, 3, 0, 1, 4, 1},
    {"common/file_handler.proto", kCommon, 23, 1, 1, 13, 6},
    {"common/filetrans.proto", kCommon, 20, 5, 1, 19, 6},
    {"common/gateway.proto", kCommon, 5, 2, 1, 3, 0},
    {"common/media_meta.proto", kCommon, 4, 0, 2, 3, 1},
    {"common/message.proto", kCommon, 8, 2, 1, 9, 1},
    {"common/peripheral_device.proto", kCommon, 10, 1, 1, 8, 2},
};

// In the base-OS start-up's registration order.
const FileShape kBaseOsFiles[] = {
    {"baseos/driver.proto", kDaemon, 6, 1, 1, 6, 0},
    {"baseos/fault-fix.proto", kDaemon, 3, 1, 1, 2, 0},
    {"baseos/tolvane.proto", kSys, 30, 4, 1, 20, 1},
    {"baseos/osupgrader.proto", kDaemon, 3, 1, 1, 4, 0},
    {"baseos/power.proto", kDaemon, 1, 1, 1, 1, 0},
};

// In the local-device start-up's registration order, with its slot counts.
const FileShape kLocalDeviceFiles[] = {
    {"localdevice/ble.proto", kLocal, 10, 0, 1, 4, 1},
    {"localdevice/client.proto", kLocal, 1, 0, 1, 1, 0},
    {"localdevice/cloud-driver.proto", kLocal, 6, 0, 1, 3, 0},
    {"localdevice/config.proto", kLocal, 4, 0, 1, 2, 0},
    {"localdevice/contacts.proto", kLocal, 12, 0, 1, 6, 1},
    {"localdevice/device.proto", kLocal, 1, 0, 1, 1, 0},
    {"localdevice/dialog.proto", kLocal, 7, 1, 1, 4, 0},
    {"localdevice/local-launch.proto", kLocal, 9, 3, 1, 5, 0},
    {"localdevice/network.proto", kLocal, 1, 1, 1, 1, 0},
    {"localdevice/oneway-sync.proto", kLocal, 4, 1, 1, 3, 0},
    {"localdevice/permission.proto", kLocal, 6, 1, 1, 4, 0},
    {"localdevice/photo.proto", kLocal, 17, 2, 1, 10, 5},
    {"localdevice/remote-control.proto", kLocal, 39, 5, 1, 52, 4},
    {"localdevice/remote-input-method.proto", kLocal, 3, 0, 1, 6, 2},
};

TEST(SchemaRegistry, EveryFileIsInTheGeneratedPoolWithItsShape) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const auto& f : kCommonFiles) ExpectShape(pool->FindFileByName(f.name), f);
  for (const auto& f : kBaseOsFiles) ExpectShape(pool->FindFileByName(f.name), f);
  for (const auto& f : kLocalDeviceFiles) ExpectShape(pool->FindFileByName(f.name), f);
}

TEST(SchemaRegistry, LookupsByFullNameFindTypesOfBothPackagesNamedSys) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Same short names, different packages: distinct types.
  for (const char* name : {"cloud.morvith.apis.sys.Role", "cloud.morvith.apis.sys.ListEndDeviceReply",
                           "cloud.morvith.boxservice.daemon.ShutdownRequest",
                           "cloud.morvith.apis.common.ShutdownRequest",
                           "cloud.morvith.apis.localdevice.OpenAppMethodReply"}) {
    EXPECT_TRUE(pool->FindMessageTypeByName(name) != nullptr || pool->FindEnumTypeByName(name) != nullptr)
        << name;
  }
  EXPECT_NE(pool->FindServiceByName("cloud.morvith.apis.localdevice.PermissionManager"), nullptr);
  EXPECT_NE(pool->FindServiceByName("cloud.morvith.apis.localdevice.NetworkManager"), nullptr);
  EXPECT_NE(pool->FindServiceByName("cloud.morvith.boxservice.daemon.OSUpgraderService"), nullptr);
  // The value `Client` of OpenAppMethodReply.Mode lives in the message's scope.
  EXPECT_NE(pool->FindEnumValueByName("cloud.morvith.apis.localdevice.OpenAppMethodReply.Client"), nullptr);
  EXPECT_NE(pool->FindServiceByName("cloud.morvith.apis.localdevice.Client"), nullptr);
#ifdef QX_WITH_SYS_SCHEMAS
  // "baseos/tolvane.proto" shares its package with the sys schemas; both are
  // registered in this process.
  EXPECT_NE(pool->FindFileByName("sys/package_manager.proto"), nullptr);
#endif
}

TEST(SchemaRegistry, MountDiskCarriesItsSecurityRequirement) {
  const pb::MethodDescriptor* m =
      pb::DescriptorPool::generated_pool()->FindMethodByName(
          "cloud.morvith.apis.common.PeripheralDeviceService.MountDisk");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->options().HasExtension(common::scontext));
  const common::SecurityContextRequire& req = m->options().GetExtension(common::scontext);
  ASSERT_EQ(req.require_permissions_size(), 1);
  EXPECT_EQ(req.require_permissions(0), common::USER_DOCUMENT);
  EXPECT_EQ(req.require_user_class(), common::ANY_USER);
  EXPECT_FALSE(req.require_from_backend());
  // No other RPC of the service carries it.
  const pb::ServiceDescriptor* svc = m->service();
  for (int i = 0; i < svc->method_count(); ++i) {
    if (svc->method(i) != m) {
      EXPECT_FALSE(svc->method(i)->options().HasExtension(common::scontext));
    }
  }
  // Deprecation of a streaming RPC is kept in the descriptor.
  const pb::MethodDescriptor* old = pb::DescriptorPool::generated_pool()->FindMethodByName(
      "cloud.morvith.apis.localdevice.PhotoLibrary.ListPhotoMetas");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->options().deprecated());
  EXPECT_TRUE(old->server_streaming());
}

// ---------------------------------------------------------------------------
// Round trips: presence, oneofs, maps and unknown fields.

TEST(CommonRoundTrip, OptionalScalarsAreSentWhenSetToZero) {
  common::Filesystem fs;
  EXPECT_EQ(Encode(fs), "");
  fs.set_ro(false);
  fs.set_usedsize(0);
  EXPECT_EQ(Hex(Encode(fs)), "38 00 40 00");
  auto back = Decode<common::Filesystem>(Encode(fs));
  EXPECT_TRUE(back.has_ro());
  EXPECT_TRUE(back.has_usedsize());
  EXPECT_FALSE(back.has_uuid());
  EXPECT_FALSE(back.has_mountpoint());
  EXPECT_EQ(back.uuid(), "");

  common::AddDataDiskRequest add;
  add.set_id("d1");
  EXPECT_EQ(Hex(Encode(add)), "0a 02 64 31");
  add.set_password("");
  EXPECT_EQ(Hex(Encode(add)), "0a 02 64 31 12 00");
  EXPECT_TRUE(Decode<common::AddDataDiskRequest>(Bytes({0x12, 0x00})).has_password());

  // A message-typed optional field: set-but-empty is sent, absent is not.
  common::WalkDirRequest walk;
  walk.set_depth(0);
  EXPECT_EQ(Hex(Encode(walk)), "20 00");
  EXPECT_FALSE(Decode<common::WalkDirRequest>("").has_depth());
}

TEST(CommonRoundTrip, OneofKeepsOnlyTheLastMember) {
  common::UmountFilesystemRequest req;
  EXPECT_EQ(req.target_case(), common::UmountFilesystemRequest::TARGET_NOT_SET);
  EXPECT_EQ(Encode(req), "");
  req.set_uuid("");
  EXPECT_EQ(Hex(Encode(req)), "0a 00");
  auto back = Decode<common::UmountFilesystemRequest>(Bytes({0x0a, 0x00}));
  EXPECT_EQ(back.target_case(), common::UmountFilesystemRequest::kUuid);
  back.set_mountpoint("/mnt/x");
  EXPECT_EQ(back.target_case(), common::UmountFilesystemRequest::kMountpoint);
  EXPECT_EQ(back.uuid(), "");
  // On the wire the later member wins as well.
  auto both = Decode<common::UmountFilesystemRequest>(Bytes({0x12, 0x01, 'a', 0x0a, 0x01, 'b'}));
  EXPECT_EQ(both.target_case(), common::UmountFilesystemRequest::kUuid);
  EXPECT_EQ(both.uuid(), "b");
}

TEST(CommonRoundTrip, MapsAndUnknownFieldsSurvive) {
  common::GetUserMediaMetaResponse meta;
  meta.set_mime_type("image/jpeg");
  (*meta.mutable_exifdata())["Make"] = "Cam";
  (*meta.mutable_exifdata())["Model"] = "X1";
  auto back = Decode<common::GetUserMediaMetaResponse>(Encode(meta));
  EXPECT_EQ(back.exifdata().size(), 2u);
  EXPECT_EQ(back.exifdata().at("Model"), "X1");

  // BoxInfo reserves 5, 6 and 8: data under them is kept, not read, and
  // written again.
  std::string wire = Bytes({0x0a, 0x01, 'u', 0x28, 0x07, 0x32, 0x01, 'z', 0x40, 0x01});
  auto box = Decode<common::BoxInfo>(wire);
  EXPECT_EQ(box.udid(), "u");
  EXPECT_FALSE(box.power_led());
  EXPECT_EQ(box.GetReflection()->GetUnknownFields(box).field_count(), 3);
  EXPECT_EQ(Hex(Encode(box)), Hex(wire));

  // Field numbers out of declaration order are written in ascending order.
  common::ListAllDisksResponse::DiskDetail disk;
  disk.set_encrypted(true);
  disk.set_health_reason("ok");
  EXPECT_EQ(Hex(Encode(disk)), "52 02 6f 6b 58 01");
}

TEST(CommonRoundTrip, InvalidUtf8InAStringFieldIsRefused) {
  common::Msg msg;
  EXPECT_FALSE(msg.ParseFromString(Bytes({0x1a, 0x01, 0xff})));
}

TEST(BaseOsRoundTrip, OpenEnumsPackedListsReservedNumbersAndPresence) {
  // DriverFanMode declares no 3; a 3 survives decoding and encoding.
  auto set = Decode<bos::DriverSetFanRequest>(Bytes({0x08, 0x03, 0x10, 0x05}));
  EXPECT_EQ(static_cast<int>(set.fan_mode()), 3);
  EXPECT_FALSE(bos::DriverFanMode_IsValid(3));
  EXPECT_EQ(Hex(Encode(set)), "08 03 10 05");
  EXPECT_EQ(bos::DriverFanMode_Name(bos::smart_fan), "smart_fan");

  bos::DriverPled pled;
  for (int v : {1, 2, 300}) pled.add_pled(v);
  EXPECT_EQ(Hex(Encode(pled)), "0a 04 01 02 ac 02");
  // Unpacked input is read too.
  auto unpacked = Decode<bos::DriverPled>(Bytes({0x08, 0x01, 0x08, 0x02}));
  ASSERT_EQ(unpacked.pled_size(), 2);
  EXPECT_EQ(unpacked.pled(1), 2);

  // ResetPasswordRequest reserves 2: never read as a password.
  auto reset = Decode<sys::ResetPasswordRequest>(Bytes({0x0a, 0x01, 'u', 0x12, 0x01, 'p'}));
  EXPECT_EQ(reset.new_password(), "");
  EXPECT_EQ(reset.GetReflection()->GetUnknownFields(reset).field_count(), 1);

  sys::Device dev;
  EXPECT_FALSE(dev.has_binding_time());
  dev.mutable_binding_time();
  EXPECT_EQ(Hex(Encode(dev)), "32 00");
  EXPECT_TRUE(Decode<sys::Device>(Bytes({0x32, 0x00})).has_binding_time());

  bos::ShutdownRequest power;
  EXPECT_EQ(power.action(), bos::ShutdownRequest::Poweroff);
  EXPECT_EQ(Encode(power), "");
}

TEST(LocalDeviceRoundTrip, PresenceMapsPackedEnumsAndUnknownFields) {
  ld::SetInputTextRequest set;
  set.set_text("abc");
  EXPECT_EQ(Hex(Encode(set)), "12 03 61 62 63");
  ld::InputContentReply reply;
  reply.set_text("abc");
  EXPECT_EQ(Hex(Encode(reply)), "0a 03 61 62 63");
  // Field 1 is not declared in SetInputTextRequest: kept as unknown.
  auto odd = Decode<ld::SetInputTextRequest>(Encode(reply));
  EXPECT_EQ(odd.text(), "");
  EXPECT_EQ(odd.GetReflection()->GetUnknownFields(odd).field_count(), 1);
  EXPECT_EQ(Hex(Encode(odd)), "0a 03 61 62 63");

  ld::SinkRequest sink;
  EXPECT_EQ(Encode(sink), "");
  sink.set_sinkname("");
  EXPECT_EQ(Hex(Encode(sink)), "0a 00");
  EXPECT_TRUE(Decode<ld::SinkRequest>(Bytes({0x0a, 0x00})).has_sinkname());

  ld::SendTouchpadEventRequest touch;
  EXPECT_FALSE(touch.has_position());
  touch.mutable_position();
  EXPECT_EQ(Hex(Encode(touch)), "12 00");

  ld::ListSinksRepsonse sinks;
  EXPECT_FALSE(sinks.has_defualtsink());

  // map<int32, bool>: negative keys, and the later of two entries wins.
  std::string wire = Bytes({0x0a, 0x0d, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                            0x10, 0x01,                                 // {-1: true}
                            0x0a, 0x04, 0x08, 0x07, 0x10, 0x01,         // {7: true}
                            0x0a, 0x04, 0x08, 0x07, 0x10, 0x00});       // {7: false}
  auto perms = Decode<ld::ListPermissionsReply>(wire);
  ASSERT_EQ(perms.result().size(), 2u);
  EXPECT_TRUE(perms.result().at(-1));
  EXPECT_FALSE(perms.result().at(7));

  ld::OpenUnsafeAppRequest app;
  app.add_features(ld::OpenUnsafeAppRequest::InjectJS);
  app.add_features(ld::OpenUnsafeAppRequest::ReadCookie);
  EXPECT_EQ(Hex(Encode(app)), "22 02 00 01");
  EXPECT_EQ(Decode<ld::OpenUnsafeAppRequest>(Bytes({0x20, 0x01, 0x20, 0x00})).features_size(), 2);

  // Enumerations are open.
  auto perm = Decode<ld::PermissionRequest>(Bytes({0x08, 0x63}));
  EXPECT_EQ(static_cast<int>(perm.permission()), 99);
  EXPECT_EQ(Hex(Encode(perm)), "08 63");
}

// ---------------------------------------------------------------------------
// Method paths: the generated stubs call a real in-process server that
// records the path of each call and ends it with an error status.

class PathRecorder : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      paths_.push_back(ctx->method());
    }
    class Refuse : public grpc::ServerGenericBidiReactor {
     public:
      Refuse() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "recorded")); }
      void OnDone() override { delete this; }
    };
    return new Refuse;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_.empty() ? "" : paths_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class MethodPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&recorder_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  // The status every call gets: the server's own, passed up unchanged.
  static void ExpectRefused(const grpc::Status& s) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "recorded");
  }

  PathRecorder recorder_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(MethodPaths, UnaryStubs) {
  struct Case {
    std::function<grpc::Status(grpc::ClientContext*)> call;
    const char* path;
  };
  google::protobuf::Empty empty;
  const Case cases[] = {
      {[&](grpc::ClientContext* c) {
         common::BoxInfo r;
         return common::BoxService::NewStub(channel_)->QueryInfo(c, empty, &r);
       },
       "/cloud.morvith.apis.common.BoxService/QueryInfo"},
      {[&](grpc::ClientContext* c) {
         common::ListMessagesResponse r;
         return common::MessageService::NewStub(channel_)->ListUnReadMessages(c, empty, &r);
       },
       "/cloud.morvith.apis.common.MessageService/ListUnReadMessages"},
      {[&](grpc::ClientContext* c) {
         google::protobuf::Empty r;
         return common::PeripheralDeviceService::NewStub(channel_)->MountDisk(c, common::MountDiskRequest(), &r);
       },
       "/cloud.morvith.apis.common.PeripheralDeviceService/MountDisk"},
      {[&](grpc::ClientContext* c) {
         ld::OpenFileSeletorResult r;
         return ld::DialogManager::NewStub(channel_)->OpenFileSeletor(c, ld::OpenFileSeletorRequest(), &r);
       },
       "/cloud.morvith.apis.localdevice.DialogManager/OpenFileSeletor"},
      {[&](grpc::ClientContext* c) {
         google::protobuf::Empty r;
         return ld::Rim::NewStub(channel_)->SendInputEventEnter(c, empty, &r);
       },
       "/cloud.morvith.apis.localdevice.Rim/SendInputEventEnter"},
      {[&](grpc::ClientContext* c) {
         bos::DriverInfo r;
         return bos::DriverService::NewStub(channel_)->GetInfo(c, empty, &r);
       },
       "/cloud.morvith.boxservice.daemon.DriverService/GetInfo"},
      {[&](grpc::ClientContext* c) {
         bos::OSUpgraderInfo r;
         return bos::OSUpgraderService::NewStub(channel_)->GetInfo(c, empty, &r);
       },
       "/cloud.morvith.boxservice.daemon.OSUpgraderService/GetInfo"},
  };
  for (const auto& tc : cases) {
    grpc::ClientContext ctx;
    ExpectRefused(tc.call(&ctx));
    EXPECT_EQ(recorder_.Last(), tc.path);
  }
}

TEST_F(MethodPaths, StreamingStubs) {
  {  // server streaming, lower-case wire name
    grpc::ClientContext ctx;
    auto reader = common::FileHandler::NewStub(channel_)->walkDir(&ctx, common::WalkDirRequest());
    common::WalkDirReply reply;
    EXPECT_FALSE(reader->Read(&reply));
    ExpectRefused(reader->Finish());
    EXPECT_EQ(recorder_.Last(), "/cloud.morvith.apis.common.FileHandler/walkDir");
  }
  {  // bidirectional
    grpc::ClientContext ctx;
    auto stream = common::FileHandler::NewStub(channel_)->walkDirDuplex(&ctx);
    stream->WritesDone();
    common::WalkDirReply reply;
    EXPECT_FALSE(stream->Read(&reply));
    ExpectRefused(stream->Finish());
    EXPECT_EQ(recorder_.Last(), "/cloud.morvith.apis.common.FileHandler/walkDirDuplex");
  }
  {  // client streaming
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    auto writer = ld::RemoteControl::NewStub(channel_)->MouseMoveStream(&ctx, &reply);
    writer->WritesDone();
    ExpectRefused(writer->Finish());
    EXPECT_EQ(recorder_.Last(), "/cloud.morvith.apis.localdevice.RemoteControl/MouseMoveStream");
  }
  {  // server streaming, local device
    grpc::ClientContext ctx;
    auto reader = ld::Rim::NewStub(channel_)->ListenInputBlur(&ctx, google::protobuf::Empty());
    ld::InputContentReply reply;
    EXPECT_FALSE(reader->Read(&reply));
    ExpectRefused(reader->Finish());
    EXPECT_EQ(recorder_.Last(), "/cloud.morvith.apis.localdevice.Rim/ListenInputBlur");
  }
}

// ---------------------------------------------------------------------------
// Package start-ups: fixed order, counts per file, run once.

template <size_t N>
void ExpectStartUp(const std::vector<const pb::FileDescriptor*>& files, std::span<const std::string_view> names,
                   const FileShape (&table)[N]) {
  ASSERT_EQ(files.size(), N);
  ASSERT_EQ(names.size(), N);
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(names[i], table[i].name) << "position " << i;
    ExpectShape(files[i], table[i]);
    // The start-up registered the same file that the pool hands out.
    EXPECT_EQ(files[i], pb::DescriptorPool::generated_pool()->FindFileByName(table[i].name));
  }
}

TEST(PackageStartUp, BaseOsRegistersItsFilesInOrderOnce) {
  const auto& first = qor::baseos::StartUp();
  ExpectStartUp(first, qor::baseos::SchemaFiles(), kBaseOsFiles);
  const auto& second = qor::baseos::StartUp();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, second);
}

TEST(PackageStartUp, LocalDeviceRegistersItsFilesInOrderOnce) {
  const auto& first = qor::localdevice::StartUp();
  ExpectStartUp(first, qor::localdevice::SchemaFiles(), kLocalDeviceFiles);
  const auto& second = qor::localdevice::StartUp();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, second);
  // Package totals: 120 message slots, 14 enums, 14 services, 102 RPCs, 13 streaming.
  int messages = 0, enums = 0, services = 0, rpcs = 0, streaming = 0;
  for (const auto* f : first) {
    FileShape s = ShapeOf(f);
    messages += s.messages;
    enums += s.enums;
    services += s.services;
    rpcs += s.rpcs;
    streaming += s.streaming;
    EXPECT_EQ(f->extension_count(), 0);
    // The files import only the well-known empty and timestamp schemas.
    for (int i = 0; i < f->dependency_count(); ++i)
      EXPECT_TRUE(f->dependency(i)->name() == "google/protobuf/empty.proto" ||
                  f->dependency(i)->name() == "google/protobuf/timestamp.proto")
          << f->name() << " imports " << f->dependency(i)->name();
  }
  EXPECT_EQ(messages, 120);
  EXPECT_EQ(enums, 14);
  EXPECT_EQ(services, 14);
  EXPECT_EQ(rpcs, 102);
  EXPECT_EQ(streaming, 13);
}

}  // namespace
