// Byte streams, listeners and dialing.
//
// qx::Stream is a type-erased, full-duplex byte stream (TCP or unix socket, a
// socket with bytes put back in front, a multiplexed stream, a TLS stream...).
// It is an Asio/Beast AsyncReadStream + AsyncWriteStream (async_read_some /
// async_write_some with any completion token), and has coroutine helpers.
// Implementations override do_read_some / do_write_some / close / shutdown_write.
//
// Errors: the coroutine helpers throw qx::Error with texts in the form
// "read tcp 127.0.0.1:40000->127.0.0.1:80: connection reset by peer";
// the end of the stream is not an error (read_some returns 0).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qx/context.hpp"

namespace qx {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using executor_type = boost::asio::any_io_executor;
  virtual ~Stream();

  virtual executor_type get_executor() = 0;

  // Asio stream concept. Only the first buffer of a sequence is used per call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer b = first_buffer(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer mb) {
          do_read_some(mb, IoHandler(std::move(handler)));
        },
        token, b);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer b = first_cbuffer(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer cb) {
          do_write_some(cb, IoHandler(std::move(handler)));
        },
        token, b);
  }

  // Coroutine helpers. read_some returns 0 at the end of the stream.
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size);
  boost::asio::awaitable<void> write_all(std::string_view data);
  // The same with the error in `ec` instead of thrown (eof at the end of the stream), for
  // relays whose usual end is a failed read: unwinding a coroutine chain costs more than a
  // small exchange's whole relay.
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec);
  boost::asio::awaitable<void> write_all(std::string_view data, boost::system::error_code& ec);
  // Reads until the end or `limit` bytes (whatever lies beyond is not read).
  boost::asio::awaitable<std::string> read_to_end(std::size_t limit = SIZE_MAX);

  // Closes the write side only (FIN). No-op when not supported.
  virtual void shutdown_write() = 0;
  // Closes the stream; pending operations end with operation_aborted.
  // Thread-safe and idempotent (dispatched to the stream's executor).
  virtual void close() = 0;

  // "ip:port" ("[v6]:port") for TCP, the socket path (or "@") for unix.
  virtual std::string local_address() const { return {}; }
  virtual std::string remote_address() const { return {}; }
  // "tcp" or "unix" for sockets; "" otherwise. Used in error texts.
  virtual std::string network() const { return {}; }

 protected:
  // Must complete through the handler's associated executor (as Asio ops do).
  // End of stream: boost::asio::error::eof with 0 bytes.
  virtual void do_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void do_write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  // Writes what the peer takes now without waiting (called on the stream's
  // executor, as the speculative write of an Asio socket op is). 0 with ec
  // set when nothing can go now or the stream cannot do this; write_all then
  // falls back to the asynchronous write, which reports errors.
  virtual std::size_t try_write_some(boost::asio::const_buffer buffer, boost::system::error_code& ec);

 private:
  template <class It>
  static boost::asio::mutable_buffer first_buffer(It b, It e) {
    for (; b != e; ++b)
      if (boost::asio::mutable_buffer(*b).size() != 0) return boost::asio::mutable_buffer(*b);
    return {};
  }
  template <class It>
  static boost::asio::const_buffer first_cbuffer(It b, It e) {
    for (; b != e; ++b)
      if (boost::asio::const_buffer(*b).size() != 0) return boost::asio::const_buffer(*b);
    return {};
  }
};

using StreamPtr = std::shared_ptr<Stream>;

// A stream whose first reads return `prefix` (bytes already read from `inner`
// past a protocol head), then whatever inner delivers. Writes go to inner.
StreamPtr prepend_bytes(StreamPtr inner, std::string prefix);

// For connection pools: an idle socket stream (no operation in progress) whose
// peer has neither closed it nor sent anything, moved onto `ex` so that its
// later operations and close() run on its new owner's strand. Null otherwise
// (the stream is then closed); streams that are not plain sockets are never
// reclaimed.
StreamPtr reclaim_idle(StreamPtr s, boost::asio::any_io_executor ex);

// A connected in-memory pair (tests, adapters): what one side writes the other reads.
std::pair<StreamPtr, StreamPtr> make_pipe(boost::asio::any_io_executor ex);

// Copies both directions until either direction ends (end of stream or
// error), then closes both streams (a standard proxy's upgrade relay).
// Returns when both copies have stopped.
boost::asio::awaitable<void> bridge(StreamPtr a, StreamPtr b);
// Copies src to dst until src ends (dst is not closed); returns bytes copied.
boost::asio::awaitable<std::uint64_t> copy_stream(Stream& src, Stream& dst);

// Closes something when a context ends (cancel or deadline) until released:
// the way contexts bound I/O on streams ("closing it from a watcher").
//   qx::CloseOnDone guard(ctx, stream);   ... co_await stream->read_some(...) ...
//   if (guard.fired()) throw ctx.err();    guard.release();
// The deadline timer runs on `ex` (the stream's executor for the Stream form).
class CloseOnDone {
 public:
  CloseOnDone() = default;
  CloseOnDone(const Context& ctx, StreamPtr stream);
  CloseOnDone(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> on_done);
  CloseOnDone(CloseOnDone&&) noexcept = default;
  CloseOnDone& operator=(CloseOnDone&&) noexcept;
  ~CloseOnDone();
  void release();      // stop watching (idempotent)
  bool fired() const;  // the context ended and the action ran

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Addresses.
//   "unix:/path", "unix:///path" or a text starting with "/"  -> unix socket
//   "host:port", "[v6]:port"                                  -> TCP
//   ":port"                                                   -> TCP, all interfaces
//                                                              (dual-stack [::])
struct Address {
  enum class Kind { tcp, unix_socket } kind = Kind::tcp;
  std::string host;  // tcp: name or literal, empty = all interfaces
  std::uint16_t port = 0;
  std::string path;  // unix
  // "127.0.0.1:8080", "[::1]:80", ":53444", or the unix path.
  std::string to_string() const;
};
// Throws qx::Error ("missing port in address", "invalid port ...") on bad text.
Address parse_address(std::string_view text);
// "host:port" split (Go net.SplitHostPort); throws qx::Error.
std::pair<std::string, std::string> split_host_port(std::string_view hostport);
std::string join_host_port(std::string_view host, std::string_view port);

// Dials a TCP or unix address under the context (bounds the opening only).
// Names that are not numeric addresses are resolved (getaddrinfo) only here.
// Errors: "dial unix /run/x.sock: connect: no such file or directory",
//         "dial tcp 127.0.0.1:1: connect: connection refused".
boost::asio::awaitable<StreamPtr> dial(OpeningCtx ctx, const Address& addr);
boost::asio::awaitable<StreamPtr> dial_tcp(OpeningCtx ctx, std::string_view host_port);
boost::asio::awaitable<StreamPtr> dial_unix(OpeningCtx ctx, std::string_view path);

// Listening sockets (close-on-exec, SO_REUSEADDR for TCP).
class Listener {
 public:
  virtual ~Listener();
  // Throws qx::Error when closed ("use of closed network connection") or failing.
  virtual boost::asio::awaitable<StreamPtr> accept() = 0;
  virtual void close() = 0;  // thread-safe
  virtual std::string address() const = 0;  // "127.0.0.1:8080", "[::]:53444", "/path"
  virtual std::uint16_t port() const { return 0; }
};
using ListenerPtr = std::shared_ptr<Listener>;

// Errors: "listen tcp :53444: bind: address already in use",
//         "listen unix /run/x.sock: bind: address already in use".
// A unix socket file is not removed first; the caller decides.
ListenerPtr listen(boost::asio::any_io_executor ex, const Address& addr);
ListenerPtr listen(boost::asio::any_io_executor ex, std::string_view addr_text);

}  // namespace qx
