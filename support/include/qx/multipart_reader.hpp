// A streaming multipart body reader: the caller feeds bytes as they arrive and
// pulls events; a part's content is handed out piece by piece and never held
// whole, so memory stays bounded by the feed size plus one boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::http {

// The boundary parameter of a multipart Content-Type ("" when the type is not
// multipart/* or has no usable boundary).
std::string multipartReaderBoundary(std::string_view contentType);

// A parameter of a header value such as Content-Disposition ("form-data;
// name=\"file\"; filename=\"a.txt\""); "" when absent.
std::string headerParam(std::string_view value, std::string_view name);

class MultipartReader {
 public:
  enum class Event {
    needMore,   // feed more bytes (or finish())
    partBegin,  // formName() and fileName() describe the new part
    data,       // data() holds the next piece of the current part
    partEnd,    // the current part is complete
    end,        // the final boundary (or the end of the body between parts)
  };
  // Limits on what a peer can make the reader hold.
  static constexpr std::size_t kMaxHeaderBytes = 16 << 10;

  explicit MultipartReader(std::string boundary, std::size_t maxHeaderBytes = kMaxHeaderBytes);

  // Appends input; call only after next() returned needMore.
  void feed(std::string_view bytes);
  // The body has ended.
  void finish() { eof_ = true; }
  // Throws qx::Error ("multipart: ...") on a malformed body.
  Event next();

  std::string_view data() const { return data_; }
  const std::string& formName() const { return formName_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& contentType() const { return contentType_; }
  // Bytes held (bounded by one feed, a boundary and the header limit).
  std::size_t buffered() const { return buf_.size(); }

 private:
  enum class State { preamble, afterDelimiter, headers, body, done };
  void compact();

  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;
  State state_ = State::preamble;
  bool eof_ = false;
  std::string_view data_;
  std::string formName_, fileName_, contentType_;
  std::size_t maxHeaderBytes_;
};

}  // namespace qx::http
