// Start-up of the local-device schema package (cloud.morvith.apis.localdevice).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace qor::localdevice {

// The package's schema files, in the order in which the start-up registers them.
std::span<const std::string_view> SchemaFiles();

// Registers every schema file of the package with the process-wide generated
// descriptor pool, one after another in SchemaFiles() order, and returns the
// registered files in that order. Runs its work once; later calls return the
// same list. Call it once at process start, after the base-OS and common
// packages and before the program's own start-up.
const std::vector<const google::protobuf::FileDescriptor*>& StartUp();

}  // namespace qor::localdevice
