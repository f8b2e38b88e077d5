// Start-up of the base-OS schema package (the files under "baseos/").
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace qor::baseos {

// The package's schema files, in the order in which the start-up registers them.
std::span<const std::string_view> SchemaFiles();

// Registers every schema file of the package with the process-wide generated
// descriptor pool, one after another in SchemaFiles() order, and returns the
// registered files in that order. Runs its work once; later calls return the
// same list. Call it once at process start, before the common, local-device
// and sys packages and before the program's own start-up.
const std::vector<const google::protobuf::FileDescriptor*>& StartUp();

}  // namespace qor::baseos
