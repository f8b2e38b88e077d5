// Start-up: every schema file is registered, with the counts of its package
// table, and its descriptor is handed out in gzip form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "schema_registry.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Serves both as an expected row in kFiles and as the result of countFile, so the two can be
// compared field by field. The two strings are not owned: they point to literals in the table, or
// into the descriptor when countFile fills them.
struct FileCounts {
  const char* name;
  const char* package;
  int messages;  // nested messages and map entries included
  int enums;     // nested enums included
  int extensions;
  int services;
  int rpcs;
  // Counts an rpc once if either side streams, so a bidirectional one adds 1 and not 2.
  int streaming;
};

// The file table of the sys and common packages.
const FileCounts kFiles[] = {
    {"sys/btled.proto", "cloud.morvith.apis.sys", 3, 1, 0, 1, 1, 1},
    {"sys/btrfs.proto", "cloud.morvith.apis.sys", 6, 0, 0, 1, 4, 0},
    {"sys/devopt.proto", "cloud.morvith.apis.sys", 2, 0, 0, 1, 2, 0},
    {"sys/dirmon.proto", "cloud.morvith.apis.sys", 3, 0, 0, 1, 2, 1},
    {"sys/event.proto", "cloud.morvith.apis.sys", 3, 0, 0, 1, 2, 1},
    {"sys/hal.proto", "cloud.morvith.apis.sys", 10, 2, 0, 2, 9, 0},
    {"sys/ingress.proto", "cloud.morvith.apis.sys", 6, 0, 0, 2, 4, 1},
    {"sys/network_manager.proto", "cloud.morvith.apis.sys", 14, 5, 0, 1, 10, 0},
    {"sys/package_manager.proto", "cloud.morvith.apis.sys", 29, 3, 0, 1, 17, 1},
    {"sys/tvos.proto", "cloud.morvith.apis.sys", 11, 0, 0, 1, 10, 0},
    {"sys/version.proto", "cloud.morvith.apis.sys", 1, 0, 0, 1, 1, 0},
    {"common/apk_shell.proto", "cloud.morvith.apis.common", 3, 0, 0, 1, 2, 0},
    {"common/box.proto", "cloud.morvith.apis.common", 19, 8, 0, 2, 12, 0},
    {"common/browseronly.proto", "cloud.morvith.apis.common", 3, 0, 0, 1, 4, 1},
    {"common/end_device.proto", "cloud.morvith.apis.common", 4, 0, 0, 1, 2, 0},
    {"common/file_handler.proto", "cloud.morvith.apis.common", 23, 1, 0, 1, 13, 6},
    {"common/filetrans.proto", "cloud.morvith.apis.common", 20, 5, 0, 1, 19, 6},
    {"common/gateway.proto", "cloud.morvith.apis.common", 5, 2, 0, 1, 3, 0},
    {"common/media_meta.proto", "cloud.morvith.apis.common", 4, 0, 0, 2, 3, 1},
    {"common/message.proto", "cloud.morvith.apis.common", 8, 2, 0, 1, 9, 1},
    {"common/peripheral_device.proto", "cloud.morvith.apis.common", 10, 1, 0, 1, 8, 2},
    {"common/security_context.proto", "cloud.morvith.apis.common", 6, 3, 2, 1, 2, 0},
    {"common/users.proto", "cloud.morvith.apis.common", 11, 1, 0, 1, 9, 0},
};

// Adds a message and everything declared inside it to c, going down through nested types. A map
// field has a generated nested entry type, so a message with one map field and no other nested
// type adds 2 to messages.
void countMessage(const Descriptor* m, FileCounts& c) {
  ++c.messages;
  c.enums += m->enum_type_count();
  c.extensions += m->extension_count();
  for (int i = 0; i < m->nested_type_count(); ++i) countMessage(m->nested_type(i), c);
}

// Starts from the enums and extensions at file level, then lets countMessage add those inside
// messages; neither step alone gives the full number. The name and package pointers stay valid as
// long as the descriptor, which for the generated pool is the whole run.
FileCounts countFile(const FileDescriptor* f) {
  FileCounts c{f->name().c_str(), f->package().c_str(), 0, f->enum_type_count(), f->extension_count(),
               f->service_count(), 0, 0};
  for (int i = 0; i < f->message_type_count(); ++i) countMessage(f->message_type(i), c);
  for (int s = 0; s < f->service_count(); ++s) {
    for (int r = 0; r < f->service(s)->method_count(); ++r) {
      const auto* m = f->service(s)->method(r);
      ++c.rpcs;
      if (m->client_streaming() || m->server_streaming()) ++c.streaming;
    }
  }
  return c;
}

TEST(SchemaStartup, EveryFileOfTheTableIsRegisteredWithItsCounts) {
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& want : kFiles) {
    SCOPED_TRACE(want.name);
    // The generated pool knows only files whose generated code is linked into the program and
    // registered, so a null result means that the file did not get in.
    const FileDescriptor* f = pool->FindFileByName(want.name);
    // Stops the test before countFile would use a null pointer. The count checks below use EXPECT,
    // so one wrong row does not hide the next.
    ASSERT_NE(f, nullptr) << "not in the generated pool";
    FileCounts got = countFile(f);
    // Turning one side into a string compares the text; two char pointers would be compared by
    // address.
    EXPECT_EQ(std::string(got.package), want.package);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.enums, want.enums);
    EXPECT_EQ(got.extensions, want.extensions);
    EXPECT_EQ(got.services, want.services);
    EXPECT_EQ(got.rpcs, want.rpcs);
    EXPECT_EQ(got.streaming, want.streaming);
  }
}

TEST(SchemaStartup, StartsEveryPackageOnceWithoutError) {
  ASSERT_NO_THROW(qor::sdk::startSchemas());
  // The second call checks that starting again is harmless to a caller: it must not throw either.
  ASSERT_NO_THROW(qor::sdk::startSchemas());
  const auto* pool = DescriptorPool::generated_pool();
  int files = 0;
  for (const auto& package : qor::sdk::schemaPackages()) {
    for (auto name : package.files) {
      EXPECT_NE(pool->FindFileByName(std::string(name)), nullptr) << name;
      ++files;
    }
  }
  // The sum is 45, one term for each package's file list. This covers more than the 23 rows of
  // kFiles, of which 11 are sys and 12 are common.
  EXPECT_EQ(files, 3 + 5 + 12 + 14 + 11);
  // users and end_device import security_context of their own package.
  const auto* users = pool->FindFileByName("common/users.proto");
  ASSERT_NE(users, nullptr);
  // Dependencies keep the order of the import statements and count from 0, so this is the second
  // import.
  EXPECT_EQ(users->dependency(1)->name(), "common/security_context.proto");
}

// Unpacks a whole gzip stream in one inflate call. The output buffer is fixed at 1 MiB; a larger
// result would not reach Z_STREAM_END and would fail the expectation.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer in place
  // of its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib declares next_in without const but only reads from it, so the cast does not lead to a
  // write into gz.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes actually produced. The size comes from total_out and not from a
  // terminator, since serialized descriptors may contain zero bytes.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(SchemaStartup, DescriptorGzipIsStoredBlocksOfTheSerializedFileMadeOnce) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("sys/package_manager.proto");
  ASSERT_NE(file, nullptr);

  // Concurrent first requests all get the one kept string.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector is not resized while they run, so the
  // references stay valid without a lock. The address of the returned string is kept, not a copy,
  // so that identity can be checked.
  for (auto& s : seen) threads.emplace_back([&s, file] { s = &qor::sdk::descriptorGzip(*file); });
  // The slots may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  const std::string& gz = *seen[0];

  // A gzip stream has at least a 10-byte header and an 8-byte trailer with checksum and length, 18
  // bytes together. Anything longer has room for the block header read at index 10.
  ASSERT_GT(gz.size(), 18u);
  // 0x1f 0x8b are the two bytes that mark gzip data.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  // The gzip header without optional fields is 10 bytes; bits 1-2 of the
  // first deflate block header give its type, 00 = stored.
  EXPECT_EQ((static_cast<unsigned char>(gz[10]) >> 1) & 3, 0);

  google::protobuf::FileDescriptorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(gunzip(gz)));
  EXPECT_EQ(parsed.name(), "sys/package_manager.proto");
  EXPECT_EQ(parsed.package(), "cloud.morvith.apis.sys");
  ASSERT_EQ(parsed.dependency_size(), 2);
  EXPECT_EQ(parsed.dependency(1), "common/security_context.proto");
  // Compared with the live descriptor and not with a fixed number, so the check ties the packed
  // bytes to the file they were made from.
  EXPECT_EQ(parsed.message_type_size(), file->message_type_count());
  EXPECT_TRUE(parsed.service(0).method(0).has_options());  // Install carries scontext
}

}  // namespace
