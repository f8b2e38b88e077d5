/*
 * Cuts a byte stream into lines: next() serves buffered text first and reads more only while the
 * buffer holds neither a newline nor maxLine bytes. Text left at the end becomes the last line.
 */
#include "builds/build_streams.h"

namespace qx::admin {

qx::awaitable<std::optional<std::string>> lineReader::next() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos || buf_.size() >= maxLine) {
      std::size_t n = nl != std::string::npos ? nl + 1 : maxLine;
      std::string line = buf_.substr(0, n);
      buf_.erase(0, n);
      co_return line;
    }
    if (eof_) {
      if (buf_.empty()) co_return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      co_return line;
    }
    char tmp[8192];
    std::size_t got = co_await read_(tmp, sizeof tmp);
    if (got == 0) eof_ = true;
    buf_.append(tmp, got);
  }
}

}  // namespace qx::admin
