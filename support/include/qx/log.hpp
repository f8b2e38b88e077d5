// The process logger: one line per call on standard error (default), prefixed
// with the local date and time like Go's log package:
//   "2006/01/02 15:04:05 quenlix hux restore started: name=demo"
// A final newline is added when the message has none. Lines from different
// threads never interleave.
#pragma once

#include <string_view>

namespace qx {

void log_line(std::string_view message);
// printf-style; the format is checked by the compiler.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Redirects the logger to a file descriptor (tests); -1 restores stderr.
void set_log_fd(int fd);

}  // namespace qx
