// Start-up of the platform API schema packages.
//
// protoc's C++ code enters every schema file into the generated descriptor
// database while the program loads; a file is built (its imports first) on
// its first lookup. startSchemas() looks every schema file up once, package
// by package in dependency order, so that a file the program was linked
// without, or a clash of full names, stops the process at start rather than
// at the first call that needs the schema.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class FileDescriptor;
}

namespace qor::sdk {

struct SchemaPackage {
  std::string_view name;                    // its directory ("sys", "common", ...)
  std::span<const std::string_view> files;  // in registration order
};

// Packages in start-up order: the well-known types, base-OS, common,
// local-device, sys; each after every package whose files its files import.
std::span<const SchemaPackage> schemaPackages();

// Builds every file of schemaPackages() from the generated pool, package by
// package, once per process; later calls return at once. The base-OS and
// local-device packages run their own start-ups (which abort on a missing
// file); for the others it throws std::runtime_error naming the first file
// that is not registered, and the same error again on later calls.
void startSchemas();

// The file's serialized FileDescriptorProto in a gzip container of stored
// (uncompressed) deflate blocks. Made on the first request for a file and
// kept; concurrent first requests make it once. The file must come from the
// generated pool (the result lives as long as the process).
const std::string& descriptorGzip(const google::protobuf::FileDescriptor& file);

}  // namespace qor::sdk
