/*
 * Ties the local-device file list to the shared look-up helper and keeps the resulting descriptors
 * for the rest of the process. Both accessors draw on one constant array, so the list a caller
 * reads cannot drift from the list that gets looked up.
 */
#include "startup.h"

#include "schema_files.h"

#include <array>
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

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

const std::vector<const google::protobuf::FileDescriptor*>& StartUp() {
  // A function-local static is initialised once even when threads race, and a missing file aborts
  // in here, so no caller sees a partial list.
  static const std::vector<const google::protobuf::FileDescriptor*> files = qor::sdk::startUpSchemaFiles(kSchemaFiles);
  return files;
}

}  // namespace qor::localdevice
