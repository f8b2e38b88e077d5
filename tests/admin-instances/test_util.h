#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <qx/log.hpp>

namespace qxtest {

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
