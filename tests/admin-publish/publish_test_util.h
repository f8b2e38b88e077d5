// Helpers of the publish tests: small PNG images and an independent zip reader (libarchive).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace publishtest {

// Builds small PNG files byte by byte and reads zip archives back through libarchive as name and
// content pairs. The PNG side runs from raw rows through zlib into length-prefixed, checksummed
// chunks, with integers written big-endian; the zip side shares nothing with it.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  // The length counts the data alone while the CRC covers type and data, so an empty IEND has
  // length 0 but a checksum over its four type bytes.
  return be32(static_cast<std::uint32_t>(data.size())) + td +
         be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
}
// An RGBA PNG of w x h whose rows are all zero, with an optional text chunk.
inline std::string png(std::uint32_t w, std::uint32_t h, bool withText = false, std::uint32_t rowsGiven = UINT32_MAX) {
  std::string raw;
  std::uint32_t rows = std::min(h, rowsGiven);
  // A row is one filter byte plus four bytes per pixel: 2 x 3 gives 3 * (1 + 8) = 27 bytes. With
  // rowsGiven below h the header promises more rows than follow.
  raw.assign(static_cast<std::size_t>(rows) * (1 + 4 * w), '\0');
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  // The explicit 13 keeps the text past its embedded zero byte.
  if (withText) out += chunk("tEXt", std::string("Comment\0hello", 13));
  return out + chunk("IDAT", z) + chunk("IEND", "");
}

inline std::vector<std::pair<std::string, std::string>> unzip(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

}  // namespace publishtest
