#include "qx/log.hpp"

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
  if (fd < 0) fd = STDERR_FILENO;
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
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string buf(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(buf.data(), buf.size() + 1, fmt, ap2);
  va_end(ap2);
  log_line(buf);
}

}  // namespace qx
