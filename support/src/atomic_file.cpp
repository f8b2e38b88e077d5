#include "qx/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

std::optional<atomic_write_failure> write_file_atomic(const std::string& path, std::string_view data,
                                                      const atomic_write_options& options) {
  const auto slash = path.rfind('/');
  // The directory as written in path, with its slash, so the temporary name reads like the target.
  const std::string dir_prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string temp = dir_prefix;
  if (options.temp_prefix.empty()) {
    temp += "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  } else {
    temp += options.temp_prefix;
  }
  temp += "XXXXXX";
  temp += options.temp_suffix;

  int fd = ::mkostemps(temp.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // mkostemps may have filled in the pattern before it failed: name the pattern.
    temp.replace(temp.size() - options.temp_suffix.size() - 6, 6, "XXXXXX");
    return atomic_write_failure{"open", err, std::move(temp)};
  }
  auto abandon = [&](std::string_view step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return atomic_write_failure{step, err, temp};
  };
  if (::fchmod(fd, options.mode) != 0) return abandon("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (options.durable && ::fsync(fd) != 0) return abandon("sync", errno);
  const int close_rc = ::close(fd);
  fd = -1;
  if (close_rc != 0) return abandon("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  if (options.durable) {
    // The rename itself reaches the disk with the directory.
    const std::string dir = dir_prefix.empty() ? "." : dir_prefix;
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return std::nullopt;
}

}  // namespace qx
