#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <qx/log.hpp>

namespace qxtest {

// Moves the process into a network namespace of its own with only the loopback interface, up.
// A road test's fixed listen port is then its own: without this, a second run of the same test
// (another checkout, another ctest) binds it first and each test talks to the other's server.
// Call first thing in main: a namespace is per thread, and the runtime's threads and every child
// must start inside it. Unix sockets (the core's, the system API's) are reached as before.
// Returns an error text, empty on success.
inline std::string usePrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return err;
}

// A fresh directory under the build tree's temp area, removed at destruction.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-instances-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path = p ? p : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// While alive, no regular file of this process can grow: every write fails with EFBIG as on a
// full disk, for root too (SIGXFSZ is ignored meanwhile). Reads, pipes and sockets still work.
class FileWritesFail {
 public:
  FileWritesFail() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);
    ::getrlimit(RLIMIT_FSIZE, &oldLimit_);
    rlimit none = oldLimit_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FileWritesFail() {
    ::setrlimit(RLIMIT_FSIZE, &oldLimit_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  FileWritesFail(const FileWritesFail&) = delete;
  FileWritesFail& operator=(const FileWritesFail&) = delete;

 private:
  rlimit oldLimit_{};
  struct sigaction oldAction_ {};
};

// Collects what the process logger writes while alive (up to a pipe's buffer).
class LogCapture {
 public:
  LogCapture() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0) qx::set_log_fd(fds_[1]);
  }
  ~LogCapture() {
    qx::set_log_fd(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

}  // namespace qxtest
