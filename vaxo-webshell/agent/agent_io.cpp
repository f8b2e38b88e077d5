#include "agent_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaxo::agent {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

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

BufferedReader::BufferedReader(Reader& src, size_t size) : src_(src), buf_(size, '\0') {}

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
    if (start_ == end_) return {0, err.empty() ? std::string(kEOF) : err};
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, n);
  start_ += n;
  return {n, {}};
}

std::string BufferedReader::readLine(std::string& line, size_t maxBytes) {
  line.clear();
  size_t scanned = start_;
  for (;;) {
    size_t limit = end_ - start_ > maxBytes ? start_ + maxBytes : end_;
    const void* nl = std::memchr(buf_.data() + scanned, '\n', limit - scanned);
    if (nl) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      line.assign(buf_.data() + start_, stop - start_);
      start_ = stop;
      return {};
    }
    if (end_ - start_ >= maxBytes) return std::string(kLineTooLong);
    size_t offset = end_ - start_;
    std::string err = fill();
    scanned = start_ + offset;
    if (!err.empty() && scanned == end_) {
      line.assign(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return err;
    }
  }
}

ReadResult StringReader::read(char* buf, size_t len) {
  if (pos_ >= data_.size()) return {0, std::string(kEOF)};
  size_t n = std::min({len, data_.size() - pos_, max_});
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

std::string StringWriter::write(const char* d, size_t len) {
  if (!failWith.empty()) return failWith;
  data.append(d, len);
  ++writes;
  return {};
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t minCp[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minCp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8Len(s, begin, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > begin && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t cp = 0;
    size_t n = utf8Len(s, k, cp);
    if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = utf8Len(s, i, cp);
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vaxo::agent
