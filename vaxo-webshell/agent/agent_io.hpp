// Small byte-stream layer used by the agent: errors are texts (empty means
// success), end of stream is the text "EOF", as the frame protocol reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vaxo::agent {

inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kLineTooLong = "line too long";

// Lower-case system error text ("broken pipe", "no such file or directory").
std::string errnoText(int err);

struct ReadResult {
  size_t n = 0;
  std::string err;  // empty, "EOF" or a failure text
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte unless it reports an error (end of stream included).
  virtual ReadResult read(char* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all bytes or returns the failure text.
  virtual std::string write(const char* data, size_t len) = 0;
  // Writes a, then b, in one write where the stream allows it, so a reader
  // never wakes for a only. By default two writes.
  virtual std::string writeTwo(std::string_view a, std::string_view b);
};

// Reads exactly len bytes: "EOF" when the stream ended before the first byte,
// "unexpected EOF" when it ended within.
std::string readFull(Reader& r, char* buf, size_t len);

// Reader over a descriptor it does not own. Retries EINTR.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult read(char* buf, size_t len) override;

 private:
  int fd_;
};

// Writer over a descriptor it does not own. Sockets are written with
// MSG_NOSIGNAL so a vanished peer is an error, never a signal.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd);
  std::string write(const char* data, size_t len) override;
  std::string writeTwo(std::string_view a, std::string_view b) override;

 private:
  int fd_;
  bool socket_;
};

// Reader over a connected unix socket that also takes the descriptors the
// peer passed with its bytes (close-on-exec); those not taken are closed with
// the reader.
class SocketReader : public Reader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  ~SocketReader() override;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ReadResult read(char* buf, size_t len) override;
  std::vector<int> takeDescriptors();

 private:
  int fd_;
  std::vector<int> passed_;
};

// Sends bytes with descriptors attached (all bytes, the descriptors with the
// first piece).
std::string sendWithDescriptors(int socketFd, std::string_view data, const std::vector<int>& fds);

// Writer that never blocks the caller on a full peer except in write() and
// writeTwo(), which wait for room or for stopFd to become readable (then they
// fail with "stopped"). Other descriptors than sockets (sent to with
// MSG_DONTWAIT) are switched to non-blocking for the writer's lifetime: the
// open file may be shared, a terminal's with a shell.
class NonBlockingWriter : public Writer {
 public:
  NonBlockingWriter(int fd, int stopFd);
  ~NonBlockingWriter() override;
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;
  std::string write(const char* data, size_t len) override;
  std::string writeTwo(std::string_view a, std::string_view b) override;
  // One attempt without waiting: the bytes of a then b that went out (0 when
  // there was no room), or -1 when the write failed.
  ssize_t tryWriteTwo(std::string_view a, std::string_view b);

 private:
  int fd_;
  int stopFd_;
  bool socket_;
  bool madeNonBlocking_ = false;
};

// Buffered reader: the same buffer serves the request line and the frames that
// may have arrived with it.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = 4096);
  ReadResult read(char* buf, size_t len) override;
  // Reads up to and including the first newline; an error when the stream ends
  // or fails before one arrives, kLineTooLong when none is among the first
  // maxBytes bytes.
  std::string readLine(std::string& line, size_t maxBytes = SIZE_MAX);

 private:
  std::string fill();
  Reader& src_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// In-memory streams, handy for codec round trips.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t maxRead = SIZE_MAX) : data_(std::move(data)), max_(maxRead) {}
  ReadResult read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_;
};

class StringWriter : public Writer {
 public:
  std::string write(const char* data, size_t len) override;
  std::string writeTwo(std::string_view a, std::string_view b) override;
  std::string data;
  size_t writes = 0;
  std::string failWith;  // when set, every write fails with it
};

}  // namespace vaxo::agent
