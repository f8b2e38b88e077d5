/*
 * Registers the base-OS schema files from the same constant list that SchemaFiles hands out, so
 * the two cannot differ. The function-local static is initialised once even when threads race; if
 * registration throws, the next call tries again.
 */
#include "startup.h"

#include "schema_files.h"

#include <array>
#include <string>

namespace qor::baseos {
namespace {

constexpr std::array<std::string_view, 5> kSchemaFiles = {
    "baseos/driver.proto",
    "baseos/fault-fix.proto",
    "baseos/tolvane.proto",
    "baseos/osupgrader.proto",
    "baseos/power.proto",
};

}  // namespace

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

const std::vector<const google::protobuf::FileDescriptor*>& StartUp() {
  static const std::vector<const google::protobuf::FileDescriptor*> files = qor::sdk::startUpSchemaFiles(kSchemaFiles);
  return files;
}

}  // namespace qor::baseos
