/*
 * Reads, replaces and removes whole files and creates directory chains, turning system errors into
 * exceptions whose text names the operation, the path and the error. Replacement is left to the qx
 * library, whose failed step is reported through the same helper. Reading and removal treat a
 * missing file as an ordinary outcome.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <qx/atomic_file.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

namespace qx::admin {

namespace {

[[noreturn]] void fail(std::string_view op, const std::string& path, int err) {
  throw qx::Error(std::string(op) + " " + path + ": " + qx::errno_text(err));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  // The default temporary name (a leading "." and no ".json" suffix) keeps it out of every listing.
  if (auto failed = qx::write_file_atomic(path, data, {.mode = mode, .durable = durable})) {
    fail(failed->step, path, failed->err);
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; the loop then tries again.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    fail("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  // Parents come first: for "/a/b/c" with only "/a" present, the call for "/a/b" runs before the
  // mkdir of "/a/b/c". The tests for "." and "/" end the recursion.
  if (parent != path && parent != "." && parent != "/") makeDirs(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have created the path since the stat; its mode is then left as it is.
    if (errno == EEXIST) return;
    fail("mkdir", path, errno);
  }
  ::chmod(path.c_str(), mode);
}

void removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove", path, errno);
}

}  // namespace qx::admin
