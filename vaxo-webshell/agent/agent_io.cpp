/*
 * Moves bytes between descriptors and memory behind the Reader and Writer interfaces, with errors
 * returned as text and kEOF marking a normal end. A read may deliver less than asked, so readFull
 * and BufferedReader assemble whole pieces from several reads. The blocking writers loop until
 * everything is out or an error occurs. sendWithDescriptors attaches open descriptors to the first
 * bytes it sends, and SocketReader collects such descriptors while it reads. NonBlockingWriter
 * waits in poll instead of in the write, so a stop descriptor can end the wait.
 */
#include "agent_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "qx/error.hpp"

namespace vaxo::agent {

std::string errnoText(int err) { return qx::errno_text(err); }

// Returns kEOF only if nothing was read: asked for 5 bytes, a stream ending after 3 gives
// kUnexpectedEOF. An error that comes with the last needed byte is ignored.
std::string readFull(Reader& r, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ReadResult res = r.read(buf + got, len - got);
    got += res.n;
    if (got >= len) return {};
    if (!res.err.empty()) {
      if (res.err == kEOF) return got == 0 ? std::string(kEOF) : std::string(kUnexpectedEOF);
      return res.err;
    }
  }
  return {};
}

ReadResult FdReader::read(char* buf, size_t len) {
  // A zero-length read returns 0, which would be taken for the end of the stream below.
  if (len == 0) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, std::string(kEOF)};
    if (errno == EINTR) continue;
    // A connection reset by the peer ends the stream like a close would.
    return {0, "read: " + errnoText(errno)};
  }
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st {};
  // send with MSG_NOSIGNAL, which turns SIGPIPE into an error, works only on sockets; pipes and
  // terminals need plain write. If fstat fails, plain write is used.
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string FdWriter::write(const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = socket_ ? ::send(fd_, data + done, len - done, MSG_NOSIGNAL)
                        : ::write(fd_, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return "short write";
    return "write: " + errnoText(errno);
  }
  return {};
}

// Fallback that makes two separate writes; FdWriter replaces it with a gathered one.
std::string Writer::writeTwo(std::string_view a, std::string_view b) {
  if (!a.empty())
    if (std::string err = write(a.data(), a.size()); !err.empty()) return err;
  if (!b.empty()) return write(b.data(), b.size());
  return {};
}

std::string FdWriter::writeTwo(std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  iovec* v = iov;
  int count = 2;
  while (count > 0) {
    if (v->iov_len == 0) {
      ++v;
      --count;
      continue;
    }
    ssize_t n;
    if (socket_) {
      msghdr msg{};
      msg.msg_iov = v;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd_, v, count);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "write: " + errnoText(errno);
    if (n == 0) return "short write";
    // A partial write: skip what went out and write the rest.
    size_t done = static_cast<size_t>(n);
    // With a header of 5 and a payload of 10, a write of 8 uses up the header and leaves done at
    // 3, so the payload continues at offset 3 with 7 bytes to go.
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return {};
}

SocketReader::~SocketReader() {
  // Descriptors that were not fetched through takeDescriptors are closed here, so they cannot
  // leak.
  for (int fd : passed_) ::close(fd);
}

ReadResult SocketReader::read(char* buf, size_t len) {
  if (len == 0) return {};
  // Room for four descriptors per read, aligned because the CMSG macros access it as cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  for (;;) {
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header; for two descriptors 8 bytes remain, which gives a count of
        // 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          passed_.push_back(fd);
        }
      }
    }
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, std::string(kEOF)};
    return {0, "read: " + errnoText(errno)};
  }
}

// Hands over ownership: the caller must close the descriptors, and the destructor no longer sees
// them.
std::vector<int> SocketReader::takeDescriptors() { return std::exchange(passed_, {}); }

std::string sendWithDescriptors(int socketFd, std::string_view data, const std::vector<int>& fds) {
  // On a stream socket descriptors travel only with at least one data byte, so without data or
  // descriptors this is a plain write.
  if (fds.empty() || data.empty()) return FdWriter(socketFd).write(data.data(), data.size());
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do {
    n = ::sendmsg(socketFd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return "write: " + errnoText(errno);
  // The first send has already carried the descriptors, so the rest goes out as plain data.
  size_t done = static_cast<size_t>(n);
  if (done == data.size()) return {};
  return FdWriter(socketFd).write(data.data() + done, data.size() - done);
}

NonBlockingWriter::NonBlockingWriter(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {
  struct stat st {};
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  if (!socket_) {
    int fl = ::fcntl(fd, F_GETFL);
    // Sockets use MSG_DONTWAIT per call instead. O_NONBLOCK is shared by all duplicates of the
    // descriptor, so it is set only if missing and remembered for the destructor to undo.
    madeNonBlocking_ = fl >= 0 && !(fl & O_NONBLOCK) && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
  }
}

NonBlockingWriter::~NonBlockingWriter() {
  if (!madeNonBlocking_) return;
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
}

// Makes one attempt. Returns the bytes sent, counted through a and then b, 0 if the descriptor is
// full, or -1 with errno set.
ssize_t NonBlockingWriter::tryWriteTwo(std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  iovec* v = iov;
  int count = 2;
  if (v->iov_len == 0) ++v, --count;
  if (count == 2 && iov[1].iov_len == 0) count = 1;
  if (count == 0) return 0;
  for (;;) {
    ssize_t n;
    if (socket_) {
      msghdr msg{};
      msg.msg_iov = v;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      n = ::writev(fd_, v, count);
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

std::string NonBlockingWriter::writeTwo(std::string_view a, std::string_view b) {
  for (;;) {
    ssize_t n = tryWriteTwo(a, b);
    if (n < 0) return "write: " + errnoText(errno);
    size_t done = static_cast<size_t>(n);
    // With 5 bytes in a and 10 in b, a result of 8 empties a and takes 3 from b.
    size_t cut = std::min(done, a.size());
    a.remove_prefix(cut);
    b.remove_prefix(done - cut);
    if (a.empty() && b.empty()) return {};
    if (n > 0) continue;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, stopFd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return "poll: " + errnoText(errno);
    // A stop is noticed only while waiting. Bytes already sent stay sent, so the receiver may be
    // left with part of the data.
    if (stopFd_ >= 0 && fds[1].revents) return "stopped";
  }
}

std::string NonBlockingWriter::write(const char* data, size_t len) { return writeTwo({data, len}, {}); }

// size must be above zero, because fill grows the buffer by doubling it.
BufferedReader::BufferedReader(Reader& src, size_t size) : src_(src), buf_(size, '\0') {}

// Unread bytes lie between start_ and end_. Makes room by resetting, moving them to the front or,
// if they fill the whole buffer, doubling it, then reads once. Pointers into buf_ are not valid
// afterwards.
std::string BufferedReader::fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  ReadResult r = src_.read(buf_.data() + end_, buf_.size() - end_);
  end_ += r.n;
  return r.err;
}

ReadResult BufferedReader::read(char* buf, size_t len) {
  if (len == 0) return {};
  if (start_ == end_) {
    // Large reads bypass the buffer.
    if (len >= buf_.size()) return src_.read(buf, len);
    start_ = end_ = 0;
    std::string err = fill();
    // An error that came with bytes is not passed on; the next read asks the source again.
    if (start_ == end_) return {0, err.empty() ? std::string(kEOF) : err};
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, n);
  start_ += n;
  return {n, {}};
}

// The line keeps its newline. If the source ends first, the leftover bytes are returned in line
// together with the error. When the line is too long, line stays empty and the bytes remain
// buffered.
std::string BufferedReader::readLine(std::string& line, size_t maxBytes) {
  line.clear();
  size_t scanned = start_;
  for (;;) {
    // The newline counts towards maxBytes: with a limit of 8, seven characters and a newline fit,
    // eight do not.
    size_t limit = end_ - start_ > maxBytes ? start_ + maxBytes : end_;
    const void* nl = std::memchr(buf_.data() + scanned, '\n', limit - scanned);
    if (nl) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      line.assign(buf_.data() + start_, stop - start_);
      start_ = stop;
      return {};
    }
    if (end_ - start_ >= maxBytes) return std::string(kLineTooLong);
    // An offset survives the move that fill may make, so only the new bytes are searched next.
    size_t offset = end_ - start_;
    std::string err = fill();
    scanned = start_ + offset;
    // New bytes that came with an error are searched first; the error is returned only when
    // nothing was added.
    if (!err.empty() && scanned == end_) {
      line.assign(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return err;
    }
  }
}

ReadResult StringReader::read(char* buf, size_t len) {
  if (pos_ >= data_.size()) return {0, std::string(kEOF)};
  // max_ caps each call, so callers get short reads even when more data is left.
  size_t n = std::min({len, data_.size() - pos_, max_});
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

std::string StringWriter::writeTwo(std::string_view a, std::string_view b) {
  if (!failWith.empty()) return failWith;
  data.append(a);
  data.append(b);
  // Both parts count as one write, as in a gathered write.
  ++writes;
  return {};
}

std::string StringWriter::write(const char* d, size_t len) {
  if (!failWith.empty()) return failWith;
  data.append(d, len);
  ++writes;
  return {};
}

}  // namespace vaxo::agent
