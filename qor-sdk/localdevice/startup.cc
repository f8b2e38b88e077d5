#include "startup.h"

#include "schema_files.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qor::localdevice {
namespace {

constexpr std::array<std::string_view, 14> kSchemaFiles = {
    "localdevice/ble.proto",
    "localdevice/client.proto",
    "localdevice/cloud-driver.proto",
    "localdevice/config.proto",
    "localdevice/contacts.proto",
    "localdevice/device.proto",
    "localdevice/dialog.proto",
    "localdevice/local-launch.proto",
    "localdevice/network.proto",
    "localdevice/oneway-sync.proto",
    "localdevice/permission.proto",
    "localdevice/photo.proto",
    "localdevice/remote-control.proto",
    "localdevice/remote-input-method.proto",
};

std::vector<const google::protobuf::FileDescriptor*> RegisterAll() {
  // Nothing can use the types of a file that is missing, so that is a
  // start-up failure, not something to go on with.
  std::vector<const google::protobuf::FileDescriptor*> files;
  files.reserve(kSchemaFiles.size());
  if (std::string error = qor::sdk::findSchemaFiles(kSchemaFiles, &files); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return files;
}

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

const std::vector<const google::protobuf::FileDescriptor*>& StartUp() {
  static const std::vector<const google::protobuf::FileDescriptor*> files = RegisterAll();
  return files;
}

}  // namespace qor::localdevice
