// yamux: stream multiplexing over one byte stream (the protocol spoken by
// hashicorp/yamux), on Asio with C++20 coroutines.
//
// One session runs over a transport (qx::StreamPtr). The client side opens
// streams with odd ids, the server side with even ids; each stream is a
// qx::Stream (so Beast, bridge() and copy_stream() work over it).
//
// Model: all session and stream state lives on one strand. One reader
// coroutine parses frames; one writer sends queued frames in order (frames
// never interleave). Receiving never waits on a stream: a stream whose reader
// does not read only exhausts its own window, the peer then stops sending on
// it, and every other stream keeps flowing.
//
// Errors of stream operations are error_codes of yamux::category() (texts as
// hashicorp's: "session shutdown", "connection reset", "stream closed"...);
// session operations throw qx::Error with the same texts. When the session
// dies (closed, protocol error, keep-alive or write time-out, transport
// broken) every pending and later operation fails with the session's error.
// Waiting operations (accept, open, stream reads and writes) honour Asio's
// per-operation cancellation (qx::with_ctx) and then end with operation_aborted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/stream.hpp"

namespace qx::yamux {

// --- wire format ----------------------------------------------------------------

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr std::uint16_t syn = 1;
inline constexpr std::uint16_t ack = 2;
inline constexpr std::uint16_t fin = 4;
inline constexpr std::uint16_t rst = 8;
}  // namespace flags

// Go-away codes (the length field of a go-away frame).
enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

// The 12-byte header: version, type, flags, stream id, length (big-endian).
struct Header {
  std::uint8_t version = kProtoVersion;
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};
void encode_header(const Header& h, unsigned char out[kHeaderSize]);
Header decode_header(const unsigned char in[kHeaderSize]);

// --- errors -----------------------------------------------------------------------

enum class errc {
  session_shutdown = 1,
  connection_reset,
  stream_closed,
  remote_go_away,
  streams_exhausted,
  keepalive_timeout,
  write_timeout,
  timeout,  // a ping not answered within the connection write time-out
  open_timeout,
  recv_window_exceeded,
  invalid_version,
  invalid_msg_type,
  duplicate_stream,
  protocol_error,      // the peer sent go-away with the protocol-error code
  internal_error,      // the peer sent go-away with the internal-error code
  unexpected_go_away,  // any other go-away code
};
const boost::system::error_category& category();
boost::system::error_code make_error_code(errc e);

// --- options ----------------------------------------------------------------------

// Defaults as hashicorp's DefaultConfig, the close time-out as this system's
// sessions use it.
struct Options {
  using duration = std::chrono::steady_clock::duration;
  static constexpr std::size_t kDefaultAcceptBacklog = 256;
  static constexpr duration kDefaultKeepAliveInterval = std::chrono::seconds(30);
  static constexpr duration kDefaultConnectionWriteTimeout = std::chrono::seconds(10);
  static constexpr duration kDefaultStreamOpenTimeout = std::chrono::seconds(75);
  static constexpr duration kDefaultStreamCloseTimeout = std::chrono::seconds(3);

  // Opened streams awaiting the peer's ACK (open() waits beyond it), and
  // streams opened by the peer awaiting accept() (reset beyond it).
  std::size_t accept_backlog = kDefaultAcceptBacklog;
  // A ping every keep_alive_interval; one unanswered within
  // connection_write_timeout ends the session.
  bool enable_keep_alive = true;
  duration keep_alive_interval = kDefaultKeepAliveInterval;
  // A write to the transport (or a ping) taking longer ends the session.
  duration connection_write_timeout = kDefaultConnectionWriteTimeout;
  // Receive window of each stream; at least kInitialStreamWindow.
  std::uint32_t max_stream_window_size = kInitialStreamWindow;
  // A stream this side opened and the peer has not acknowledged within it
  // ends the session (zero: no limit).
  duration stream_open_timeout = kDefaultStreamOpenTimeout;
  // After this side sends FIN, the peer has this long to send its FIN; then
  // the stream is reset (zero: no limit).
  duration stream_close_timeout = kDefaultStreamCloseTimeout;
};

class SessionImpl;

// --- stream -----------------------------------------------------------------------

class YamuxStream final : public qx::Stream {
 public:
  ~YamuxStream() override;
  executor_type get_executor() override;
  std::uint32_t id() const { return id_; }

  // Half-close: sends FIN; reading goes on until the peer's FIN.
  void shutdown_write() override;
  // Sends FIN (when not sent yet) and stops reading: pending operations end
  // with operation_aborted, later data is dropped. The stream is reset when
  // the peer does not close its side within the close time-out.
  void close() override;
  // Aborts the stream: sends RST; pending operations end with operation_aborted.
  void reset();

  std::string local_address() const override;
  std::string remote_address() const override;

  struct State;  // implementation detail (strand-owned)
  YamuxStream(std::shared_ptr<SessionImpl> session, std::uint32_t id);
  void cancel(std::uint64_t token);  // a read or write cancelled through its handler

 protected:
  void do_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void do_write_some(boost::asio::const_buffer buffer, IoHandler handler) override;

 private:
  friend class SessionImpl;
  std::shared_ptr<SessionImpl> session_;
  std::uint32_t id_;
  std::unique_ptr<State> st_;
};
using YamuxStreamPtr = std::shared_ptr<YamuxStream>;

// --- session ----------------------------------------------------------------------

// The handle of a session; destroying it closes the session.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (SYN). Returns once the SYN is queued; waits only while
  // accept_backlog opened streams await their ACK. Throws qx::Error
  // ("session shutdown", "remote end is not accepting connections", ...).
  boost::asio::awaitable<YamuxStreamPtr> open();
  // Opens one stream per entry, in order, each with the entry's bytes (a role
  // line, a first request; at most the initial window) queued right behind
  // its SYN: the opens and their first bytes leave in one transport write.
  // Throws as open(); on failure no stream is left open.
  boost::asio::awaitable<std::vector<YamuxStreamPtr>> open_with(std::vector<std::string> first_bytes);
  // The next stream opened by the peer (sends its ACK). Throws when the
  // session ends.
  boost::asio::awaitable<YamuxStreamPtr> accept();
  // The next n streams opened by the peer, in order. Those that have arrived
  // are acknowledged in one turn (their ACKs leave in one write). Throws as
  // accept(); on failure no stream is left open.
  boost::asio::awaitable<std::vector<YamuxStreamPtr>> accept_many(std::size_t n);
  // Round-trip time of one ping; throws after connection_write_timeout
  // ("i/o deadline reached") or when the session ends.
  boost::asio::awaitable<std::chrono::steady_clock::duration> ping();
  // Tells the peer that no further streams will be accepted; later SYNs are reset.
  void go_away();
  // Ends every stream and sends go-away (normal) behind what was queued before
  // (every byte a write reported written, FINs); then half-closes the
  // transport and closes it once the peer has closed its side, or after the
  // connection write time-out. Idempotent, thread-safe.
  void close();
  // Waits until the session has ended (never throws).
  boost::asio::awaitable<void> wait_closed();

  bool is_closed() const;
  // The reason the session ended ("session shutdown" after close()); empty while open.
  std::string close_reason() const;
  std::size_t num_streams() const;
  bool is_client() const;

  explicit Session(std::shared_ptr<SessionImpl> impl);

 private:
  std::shared_ptr<SessionImpl> impl_;
};
using SessionPtr = std::shared_ptr<Session>;

// Starts a session over a connected transport. Throws qx::Error on invalid options.
SessionPtr client(StreamPtr transport, Options options = {});
SessionPtr server(StreamPtr transport, Options options = {});

}  // namespace qx::yamux

namespace boost::system {
template <>
struct is_error_code_enum<qx::yamux::errc> : std::true_type {};
}  // namespace boost::system
