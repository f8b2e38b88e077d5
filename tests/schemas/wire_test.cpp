// Wire and reflection behaviour of the generated sys and common schema code:
// presence, maps, synthetic oneofs, unknown fields, open enums, JSON names
// and the custom options.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "common/end_device.pb.h"
#include "common/security_context.pb.h"
#include "common/users.pb.h"
#include "sys/btled.pb.h"
#include "sys/btrfs.pb.h"
#include "sys/hal.pb.h"
#include "sys/ingress.pb.h"
#include "sys/network_manager.pb.h"
#include "sys/package_manager.pb.h"
#include "sys/tvos.pb.h"

namespace {

namespace sys = cloud::morvith::apis::sys;
namespace common = cloud::morvith::apis::common;
using namespace std::string_literals;

// Uses the default print options, which leave out fields that are not set and write names in their
// JSON form. A failed conversion is recorded as a test failure, but the function still returns.
std::string json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

TEST(SysWire, InstallRequestSendsOnlyTheOptionalFieldsThatAreSet) {
  sys::InstallRequest req;
  req.set_url("u");
  // The s suffix makes a std::string of known length. A plain literal would end at its first zero
  // byte, which matters for the expectations below that contain \x00.
  EXPECT_EQ(req.SerializeAsString(), "\x12\x01u"s);  // url is field 2; sha256 never sent
  req.set_title("x");
  // Tag 0x2a is field 5 with a length (5 * 8 + 2).
  EXPECT_EQ(req.SerializeAsString(), "\x12\x01u\x2a\x01x"s);
  req.set_appid("");  // presence: an empty text that is set is sent
  // appid was set last but comes first, because fields are written in number order and it is field
  // 1. Its length byte is 0.
  EXPECT_EQ(req.SerializeAsString(), "\x0a\x00\x12\x01u\x2a\x01x"s);

  sys::InstallRequest back;
  ASSERT_TRUE(back.ParseFromString("\x12\x01u"s));
  // An absent title also reads as "", so only has_title tells it from one that was sent empty.
  EXPECT_FALSE(back.has_title());
  EXPECT_EQ(back.title(), "");
}

TEST(SysWire, AppInfoKeepsReservedFieldAsUnknownAndReadsAbsentDomainAsEmpty) {
  // appid "a", status Failed (5), reserved field 13 = 7.
  const std::string wire = "\x0a\x01" "a" "\x10\x05" "\x68\x07"s;
  sys::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(wire));
  EXPECT_EQ(info.appid(), "a");
  EXPECT_EQ(info.status(), sys::Failed);
  EXPECT_FALSE(info.has_domain());
  EXPECT_EQ(info.domain(), "");
  EXPECT_FALSE(info.has_download_progress());
  // Reading an absent message gives the shared default instance and does not create the field, so
  // total is 0 and nothing is added to the output checked below.
  EXPECT_EQ(info.download_progress().total(), 0u);
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 1);
  // The unknown field is written after the known ones. Number 13 was already last in the input, so
  // the bytes come back identical.
  EXPECT_EQ(info.SerializeAsString(), wire);
}

TEST(SysWire, DownloadProgressMapRoundTrips) {
  sys::GetAppDownloadProgressResponse resp;
  (*resp.mutable_progresses())["app"].set_current(3);
  (*resp.mutable_progresses())["app"].set_total(9);
  (*resp.mutable_progresses())["other"];
  sys::GetAppDownloadProgressResponse back;
  ASSERT_TRUE(back.ParseFromString(resp.SerializeAsString()));
  // "other" was created by operator[] alone and has no field set, yet its entry is still sent and
  // counts here. The values are compared and not the bytes, since the order of map entries is not
  // fixed.
  ASSERT_EQ(back.progresses().size(), 2u);
  EXPECT_EQ(back.progresses().at("app").current(), 3u);
  EXPECT_EQ(back.progresses().at("app").total(), 9u);
  const auto* field = sys::GetAppDownloadProgressResponse::descriptor()->FindFieldByName("progresses");
  // A map is a repeated field of a generated nested message whose name is the field name in camel
  // case plus "Entry".
  ASSERT_TRUE(field->is_map());
  EXPECT_EQ(field->message_type()->full_name(),
            "cloud.morvith.apis.sys.GetAppDownloadProgressResponse.ProgressesEntry");
}

TEST(SysWire, OptionalMessagesAndScalarsTellAbsentFromEmpty) {
  sys::LedStream led;
  EXPECT_EQ(led.SerializeAsString(), "");
  // Taking the mutable pointer is enough to make the field present, even when nothing is set in
  // it. Tag 0x1a is field 3 (3 * 8 + 2) with length 0.
  led.mutable_session();
  EXPECT_EQ(led.SerializeAsString(), "\x1a\x00"s);
  sys::LedStream back;
  ASSERT_TRUE(back.ParseFromString("\x1a\x00"s));
  EXPECT_TRUE(back.has_session());

  sys::AppAccessPolicy policy;
  EXPECT_FALSE(policy.has_no_limit());
  // Setting the default value still counts as setting it: false goes out as 08 00, where a bool
  // without presence would be dropped.
  policy.set_no_limit(false);
  EXPECT_EQ(policy.SerializeAsString(), "\x08\x00"s);

  sys::WifiConnectInfo connect;
  connect.set_key_mgmt(sys::KeyMgmtNone);
  connect.set_timeout(0);
  // Fields 4 and 5 (tags 0x20 and 0x28) are both sent with value 0, since both have presence.
  EXPECT_EQ(connect.SerializeAsString(), "\x20\x00\x28\x00"s);
  sys::WifiConfigInfo config;
  config.set_key_mgmt(sys::KeyMgmtNone);
  // The same enum value gives no bytes here, because this key_mgmt has no presence and a zero is
  // then left out.
  EXPECT_EQ(config.SerializeAsString(), "");

  sys::NetworkDeviceStatusInfo status;
  status.mutable_info();
  EXPECT_EQ(status.SerializeAsString(), "\x22\x00"s);

  // proto3 optional fields sit alone in a synthetic oneof; no real oneofs.
  const auto* session = sys::LedStream::descriptor()->FindFieldByName("Session");
  ASSERT_NE(session->containing_oneof(), nullptr);
  EXPECT_EQ(session->containing_oneof()->name(), "_Session");
  // containing_oneof also reports the synthetic oneof, while the "real" variant skips it. Code
  // that looks for oneofs written in the schema needs the second.
  EXPECT_EQ(session->real_containing_oneof(), nullptr);
  EXPECT_EQ(sys::InstallRequest::descriptor()->real_oneof_decl_count(), 0);
  // One synthetic oneof for each optional field, so the request has three of them.
  EXPECT_EQ(sys::InstallRequest::descriptor()->oneof_decl_count(), 3);
}

TEST(SysWire, DeclarationOrderDiffersFromNumberOrder) {
  const auto* ap = sys::AccessPointInfo::descriptor();
  // field(i) counts in declaration order and has nothing to do with the number on the wire: index
  // 3 here is field number 9. Looking up by number takes FindFieldByNumber.
  EXPECT_EQ(ap->field(3)->name(), "frequency");
  EXPECT_EQ(ap->field(3)->number(), 9);
  const auto* st = sys::NetworkDeviceStatusInfo::descriptor();
  EXPECT_EQ(st->field(3)->name(), "link_speed");
  EXPECT_EQ(st->field(4)->name(), "info");
  // For info the index and the number happen to be equal; link_speed at index 3 is declared ahead
  // of it.
  EXPECT_EQ(st->field(4)->number(), 4);
}

TEST(SysWire, UnusedNumbersAndUndeclaredEnumValuesSurvive) {
  // NmcliCallRequest leaves number 1 unused; args is 2.
  const std::string nmcli = "\x0a\x02hi" "\x12\x01-"s;
  sys::NmcliCallRequest req;
  ASSERT_TRUE(req.ParseFromString(nmcli));
  // The two-byte text "hi" under number 1 must not end up in args, which holds only the "-" from
  // number 2.
  ASSERT_EQ(req.args_size(), 1);
  EXPECT_EQ(req.SerializeAsString(), "\x12\x01-" "\x0a\x02hi"s);  // unknown written after known

  sys::ButtonStream button;
  ASSERT_TRUE(button.ParseFromString("\x08\x09"s));
  // proto3 enums are open, so the undeclared 9 stays in the field itself and does not move to the
  // unknown fields.
  EXPECT_EQ(static_cast<int>(button.event()), 9);
  EXPECT_EQ(button.SerializeAsString(), "\x08\x09"s);
  // There is no name for 9, so the text form falls back to the number.
  EXPECT_EQ(button.ShortDebugString(), "Event: 9");
  EXPECT_NE(sys::ButtonStream_ButtonEvent_descriptor(), sys::ButtonEventQueue_ButtonEventKind_descriptor());
  // The two enums are separate types, as the line above checks, but this value has the same name
  // in both.
  EXPECT_EQ(sys::ButtonStream_ButtonEvent_Name(sys::ButtonStream::BUTTON_LONG_PRESS_10S),
            sys::ButtonEventQueue_ButtonEventKind_Name(sys::ButtonEventQueue::BUTTON_LONG_PRESS_10S));
}

TEST(SysWire, BookmarkIsNotWireCompatibleWithBookmarkWitoutIcon) {
  sys::Bookmark mark;
  mark.set_url("u");
  mark.set_icon("i");
  mark.set_title("t");
  sys::BookmarkWitoutIcon other;
  // Parsing succeeds because both fields are strings under the same number, so nothing reports the
  // mismatch: the icon "i" simply appears as the title.
  ASSERT_TRUE(other.ParseFromString(mark.SerializeAsString()));
  EXPECT_EQ(other.title(), "i");
  EXPECT_EQ(sys::ListBookmarkResponse().SerializeAsString(), "");
}

TEST(SysWire, JsonAndTextKeepTheSchemaSpelling) {
  sys::ButtonLedSessionInfo info;
  info.set_description("d");
  info.set_usebutton(true);
  // The default JSON name only removes underscores and capitalizes the letter after each, so names
  // without underscores keep their capitals. The C++ accessors are lower case all the same.
  EXPECT_EQ(json(info), R"({"Description":"d","UseButton":true})");
  EXPECT_EQ(info.ShortDebugString(), R"(Description: "d" UseButton: true)");

  sys::BtrfsRenameRequest rename;
  rename.set_src_path("a");
  rename.set_dest_path("b");
  // With underscores the rule does change the name: src_path becomes srcPath.
  EXPECT_EQ(json(rename), R"({"srcPath":"a","destPath":"b"})");
  // The literals are split because a hex escape takes in every hex digit that follows: "\x01a"
  // would be read as the single value 0x1a.
  EXPECT_EQ(rename.SerializeAsString(), "\x0a\x01" "a" "\x12\x01" "b"s);
}

TEST(CommonWire, EndDeviceOptionalBoolAndJsonName) {
  common::EndDevice device;
  device.set_unique_deivce_id("d1");
  EXPECT_FALSE(device.has_is_wifi());
  EXPECT_FALSE(device.is_wifi());
  // The unset is_wifi is left out of the JSON, and the spelling of the schema name carries over
  // into the JSON name.
  EXPECT_EQ(json(device), R"({"uniqueDeivceId":"d1"})");

  common::EndDevice back;
  ASSERT_TRUE(back.ParseFromString("\x68\x00"s));  // is_wifi = false, sent
  EXPECT_TRUE(back.has_is_wifi());
  EXPECT_FALSE(back.is_wifi());

  common::ListEndDeviceReply reply;
  *reply.add_devices() = device;
  reply.mutable_devices(0)->mutable_binding_time()->set_seconds(5);
  common::ListEndDeviceReply reply_back;
  // The tag of field 31 is 31 * 8 = 248, which no longer fits in seven bits and takes two: f8 01.
  // The last byte is the value 1.
  ASSERT_TRUE(reply_back.ParseFromString(reply.SerializeAsString() + "\xf8\x01\x01"s));  // + field 31
  EXPECT_EQ(reply_back.devices(0).binding_time().seconds(), 5);
  EXPECT_FALSE(reply_back.devices(0).has_login_time());
  // The unknown field was already at the end of the input and is written after the known fields,
  // so the whole text matches.
  EXPECT_EQ(reply_back.SerializeAsString(), reply.SerializeAsString() + "\xf8\x01\x01"s);
}

TEST(CommonWire, SecurityOptionsAreCarriedInTheDescriptors) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_EQ(common::UserID::descriptor()->options().GetExtension(common::target_uid_field), 1);

  // The pool wants the full name with dots throughout, unlike the gRPC path, which has slashes
  // around the service name.
  const auto* change_role = pool->FindMethodByName("cloud.morvith.apis.common.UserManager.ChangeRole");
  ASSERT_NE(change_role, nullptr);
  EXPECT_EQ(change_role->options().GetExtension(common::scontext).require_user_class(), common::ADMIN_USER);

  const auto* install = pool->FindMethodByName("cloud.morvith.apis.sys.PackageManager.Install");
  ASSERT_NE(install, nullptr);
  const auto& require = install->options().GetExtension(common::scontext);
  ASSERT_EQ(require.require_permissions_size(), 1);
  EXPECT_EQ(require.require_permissions(0), common::INSTALL_PACKAGE);

  // "{}" carries an empty options message, ";" none.
  auto has_options = [](const google::protobuf::MethodDescriptor* m) {
    google::protobuf::MethodDescriptorProto proto;
    m->CopyTo(&proto);
    return proto.has_options();
  };
  const auto* list_devices = pool->FindMethodByName("cloud.morvith.apis.common.EndDeviceService.ListEndDevices");
  ASSERT_NE(list_devices, nullptr);
  EXPECT_TRUE(has_options(list_devices));
  // Having options does not imply a scontext: this method carries an options message without that
  // extension.
  EXPECT_FALSE(list_devices->options().HasExtension(common::scontext));
  EXPECT_FALSE(has_options(pool->FindMethodByName("cloud.morvith.apis.sys.ButtonLedSessionService.Connect")));
  EXPECT_FALSE(has_options(pool->FindMethodByName("cloud.morvith.apis.sys.AccessControlerService.SetAppAccessPolicy")));
  EXPECT_TRUE(has_options(pool->FindMethodByName("cloud.morvith.apis.sys.AccessControlerService.GetAppLastAccessTime")));

  // Permission numbers jump to 1000 for the end-device values.
  common::HasPermissionRequest has;
  has.set_perm(common::ENDDEVICE_PHOTOLIBRARY);
  // The varint eb 07 is 0x6b + 7 * 128 = 107 + 896 = 1003, low seven bits first.
  EXPECT_EQ(has.SerializeAsString(), "\x08\xeb\x07"s);
}

}  // namespace
