#include "startup.h"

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
  // The generated code has already queued each file's descriptor for the
  // generated pool; looking a file up builds and cross-links it there. A
  // file that is missing was dropped at link time: nothing can use its types
  // afterwards, so that is a start-up failure, not something to go on with.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<const google::protobuf::FileDescriptor*> files;
  files.reserve(kSchemaFiles.size());
  for (std::string_view name : kSchemaFiles) {
    const auto* file = pool->FindFileByName(std::string(name));
    if (file == nullptr) {
      std::fprintf(stderr, "schema file %.*s is not registered\n",
                   static_cast<int>(name.size()), name.data());
      std::abort();
    }
    files.push_back(file);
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
