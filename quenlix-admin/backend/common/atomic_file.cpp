#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  const std::string dir = dirOf(path);
  // A leading "." and a suffix that is not ".json" keep the temporary file out of every listing.
  std::string tmpl = dir + "/." + baseOf(path) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    fail(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) abandon("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("rename", path, err);
  }
  if (durable) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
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
      if (errno == EINTR) continue;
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
  if (parent != path && parent != "." && parent != "/") makeDirs(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return;
    fail("mkdir", path, errno);
  }
  ::chmod(path.c_str(), mode);
}

void removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove", path, errno);
}

}  // namespace qx::admin
