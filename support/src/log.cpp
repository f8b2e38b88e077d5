/*
 * Builds time-stamped log lines and writes them to one descriptor held in an atomic; logf formats
 * its text and hands it to log_line.
 */
#include "qx/log.hpp"
#include "qx/text.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "qx/timefmt.hpp"

namespace qx {

namespace {
std::atomic<int> g_fd{-1};
std::mutex g_mu;
}  // namespace

void set_log_fd(int fd) { g_fd.store(fd); }

void log_line(std::string_view message) {
  std::string line = format_log_time(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  int fd = g_fd.load();
  // Negative means no descriptor is set.
  if (fd < 0) fd = STDERR_FILENO;
  // A line may take several writes; holding the lock over the loop keeps lines of two threads from
  // mixing.
  std::lock_guard lk(g_mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  log_line(line);
}

}  // namespace qx
