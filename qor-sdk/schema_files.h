// Looking up a package's schema files in the process-wide generated pool.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace qor::sdk {

// Looks each file up in order, which builds and cross-links it in the
// generated pool. A file that is missing was dropped at link time: the result
// is then the error text and `out` holds the files found before it.
inline std::string findSchemaFiles(std::span<const std::string_view> names,
                                   std::vector<const google::protobuf::FileDescriptor*>* out = nullptr) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view name : names) {
    const auto* file = pool->FindFileByName(std::string(name));
    if (file == nullptr) return "schema file not registered: " + std::string(name);
    if (out != nullptr) out->push_back(file);
  }
  return {};
}

// A package's start-up: every file of its list, or an abort. Nothing can use the types of a
// file that is missing, so that is a start-up failure, not something to go on with.
inline std::vector<const google::protobuf::FileDescriptor*> startUpSchemaFiles(std::span<const std::string_view> names) {
  std::vector<const google::protobuf::FileDescriptor*> files;
  files.reserve(names.size());
  if (std::string error = findSchemaFiles(names, &files); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return files;
}

}  // namespace qor::sdk
