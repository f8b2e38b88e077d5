/*
 * Starts the schema packages in a fixed order and serves compressed copies of their descriptors.
 * startSchemas() looks up the lists below and calls the two packages that have a start-up of their
 * own, while schemaPackages() presents the same order as a table. descriptorGzip() is independent
 * of both: it serializes a descriptor on demand, packs it with gzipStored() and caches the bytes
 * by the descriptor's address. The start-up result and the cache are function-local statics that
 * are never reset.
 */
#include "schema_registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "baseos/startup.h"
#include "localdevice/startup.h"
#include "schema_files.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qor::sdk {
namespace {

using namespace std::string_view_literals;

constexpr std::array kWellKnownFiles{
    "google/protobuf/descriptor.proto"sv,
    "google/protobuf/empty.proto"sv,
    "google/protobuf/timestamp.proto"sv,
};

constexpr std::array kCommonFiles{
    "common/apk_shell.proto"sv,        "common/box.proto"sv,
    "common/browseronly.proto"sv,      "common/end_device.proto"sv,
    "common/file_handler.proto"sv,     "common/filetrans.proto"sv,
    "common/gateway.proto"sv,          "common/media_meta.proto"sv,
    "common/message.proto"sv,          "common/peripheral_device.proto"sv,
    "common/security_context.proto"sv, "common/users.proto"sv,
};

constexpr std::array kSysFiles{
    "sys/btled.proto"sv,           "sys/btrfs.proto"sv,  "sys/devopt.proto"sv,
    "sys/dirmon.proto"sv,          "sys/event.proto"sv,  "sys/hal.proto"sv,
    "sys/ingress.proto"sv,         "sys/network_manager.proto"sv,
    "sys/package_manager.proto"sv, "sys/tvos.proto"sv,   "sys/version.proto"sv,
};

std::string lookUp(std::span<const std::string_view> files) { return findSchemaFiles(files); }

std::string gzipStored(const std::string& data) {
  // Zeroed fields make zlib use its default allocator.
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper; level 0: stored blocks only.
  if (deflateInit2(&zs, Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can take the
  // whole input; it is then cut to the bytes written. The stream is released before rc is tested,
  // so the error path does not leak it.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace

// startSchemas() does not read this table but spells out the same order, so a package added or
// moved here has to be added or moved there as well.
std::span<const SchemaPackage> schemaPackages() {
  // The base-OS and local-device packages keep their own file lists.
  // baseos/tolvane.proto shares the proto package cloud.morvith.apis.sys
  // with the sys files but starts with the base-OS package.
  static const std::array packages{
      SchemaPackage{"google/protobuf", kWellKnownFiles},
      SchemaPackage{"baseos", qor::baseos::SchemaFiles()},
      SchemaPackage{"common", kCommonFiles},
      SchemaPackage{"localdevice", qor::localdevice::SchemaFiles()},
      SchemaPackage{"sys", kSysFiles},
  };
  return packages;
}

void startSchemas() {
  // Unlike std::call_once, a failure is kept: the start-up does not run twice.
  static const std::string failure = [] {
    std::string error = lookUp(kWellKnownFiles);
    if (!error.empty()) return error;
    qor::baseos::StartUp();  // aborts on a missing file
    // The first error ends the start-up: if a common file is missing, neither the local-device nor
    // the sys files are looked up, because they come later in the dependency order.
    if (error = lookUp(kCommonFiles); !error.empty()) return error;
    qor::localdevice::StartUp();
    return lookUp(kSysFiles);
  }();
  if (!failure.empty()) throw std::runtime_error(failure);
}

const std::string& descriptorGzip(const google::protobuf::FileDescriptor& file) {
  struct Entry {
    std::once_flag once;
    std::string bytes;
  };
  static std::mutex mu;
  static std::map<const google::protobuf::FileDescriptor*, std::unique_ptr<Entry>> entries;
  Entry* entry;
  {
    // The lock covers only finding or adding the slot. Compression happens outside it, so a large
    // file does not hold up requests for others. Entries are heap-allocated and never erased,
    // which keeps both the pointer and the returned reference valid.
    std::lock_guard lock(mu);
    auto& slot = entries[&file];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  // If the work throws, the flag stays unset and the next request for this file tries again.
  std::call_once(entry->once, [&] {
    google::protobuf::FileDescriptorProto proto;
    file.CopyTo(&proto);
    entry->bytes = gzipStored(proto.SerializeAsString());
  });
  return entry->bytes;
}

}  // namespace qor::sdk
