// Line-by-line reading of a build's output (a core reply body or a raw stream).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <qx/runtime.hpp>

namespace qx::admin {

class lineReader {
 public:
  // read returns 0 at the end; throws its error.
  using readFn = std::function<qx::awaitable<std::size_t>(char*, std::size_t)>;
  // A line longer than this is handed on in pieces of this size.
  static constexpr std::size_t maxLine = 64 * 1024;

  explicit lineReader(readFn read) : read_(std::move(read)) {}
  // The next line with its "\n" (the last may lack it); nullopt at the end.
  qx::awaitable<std::optional<std::string>> next();

 private:
  readFn read_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace qx::admin
