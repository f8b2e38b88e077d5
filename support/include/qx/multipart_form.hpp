// A multipart/form-data request body read with fixed bounds: the whole body,
// each file part and the plain values are limited, file data beyond the
// memory budget goes to anonymous temporary files that vanish when the form
// is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qx::http {
struct Request;
}

namespace qx::http {

struct MultipartLimits {
  std::uint64_t max_memory = 32u << 20;  // file data held in memory, all parts together
  std::uint64_t max_file_bytes = 0;      // bytes kept of one file part; the rest is dropped (0: all)
  std::uint64_t max_body_bytes = 0;      // the whole body; more fails the parse
  std::uint64_t max_value_bytes = 1u << 20;  // plain values together
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16u << 10;
  // Each file part's SHA-256 is computed while it streams (FormFile::sha256()).
  bool sha256_files = false;
};

class FormFile {
 public:
  FormFile() = default;
  FormFile(FormFile&&) noexcept;
  FormFile& operator=(FormFile&&) noexcept;
  ~FormFile();

  std::string field;
  std::string filename;      // from Content-Disposition, last "/" element
  std::string content_type;  // the part's Content-Type header

  std::uint64_t size() const { return size_; }
  // Lowercase hexadecimal SHA-256 of the kept bytes when the limits asked for
  // it, else empty.
  const std::string& sha256() const { return sha256_; }
  // Up to n bytes from offset off; 0 at or past the end. Throws qx::Error
  // when the spool cannot be read.
  std::size_t read_at(std::uint64_t off, char* data, std::size_t n) const;
  // Reads from the start: each call of the returned reader gives the next
  // bytes, 0 at the end.
  class Cursor {
   public:
    explicit Cursor(const FormFile& f) : f_(&f) {}
    std::size_t read(char* data, std::size_t n);

   private:
    const FormFile* f_;
    std::uint64_t off_ = 0;
  };

  // Filled by the parser.
  void append(std::string_view data, std::uint64_t& memoryLeft);
  void start_digest();
  void finish_digest();

 private:
  struct Digest;
  std::string mem_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::unique_ptr<Digest> digest_;
  std::string sha256_;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;
};

// The boundary of a multipart/form-data Content-Type; empty when the type is
// not that or carries none.
std::string multipartBoundary(std::string_view contentType);
// Reads and parses the whole body; throws qx::Error when it is not a
// well-formed form or breaks a limit.
boost::asio::awaitable<MultipartForm> readMultipartForm(qx::http::Request& req, const MultipartLimits& limits);

}  // namespace qx::http
