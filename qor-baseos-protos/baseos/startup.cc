#include "startup.h"

#include "schema_files.h"

#include <array>
#include <cstdio>
#include <cstdlib>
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

}  // namespace qor::baseos
