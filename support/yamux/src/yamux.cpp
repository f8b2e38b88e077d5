/*
 * Runs many flow-controlled streams over one transport, with SessionImpl holding the state and
 * Session and YamuxStream as thin handles that post work to its strand. Outgoing frames go from
 * queue_ to staging_ to out_ and then to the transport; incoming bytes go from read_loop() through
 * handle_header() and deliver() to a waiting read or the stream's buffer. Windows are debited when
 * data is queued or announced, and given back as readers consume. Every ending passes through
 * fail(), which sets dead_ once, answers all waiters and lets the writer close the transport.
 * SessionImpl must be owned by a shared_ptr before start() is called.
 */
#include "qx/yamux.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "qx/error.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace qx::yamux {

// --- wire format ------------------------------------------------------------------

void encode_header(const Header& h, unsigned char out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = static_cast<unsigned char>(h.type);
  out[2] = static_cast<unsigned char>(h.flags >> 8);
  out[3] = static_cast<unsigned char>(h.flags);
  // Most significant byte first: a stream id of 0x01020304 fills out[4] to out[7] with 01 02 03
  // 04.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<unsigned char>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<unsigned char>(h.length >> (24 - 8 * i));
  }
}

Header decode_header(const unsigned char in[kHeaderSize]) {
  auto u32 = [](const unsigned char* p) {
    // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would
    // not fit when shifted by 24.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  Header h;
  h.version = in[0];
  // Not checked here: a byte above 3 passes through the cast and is turned down at the end of
  // handle_header().
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = u32(in + 4);
  h.length = u32(in + 8);
  return h;
}

// --- errors -------------------------------------------------------------------------

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    // Error code values come in as plain ints, so one outside the enum falls through to the
    // generic text below.
    switch (static_cast<errc>(ev)) {
      case errc::session_shutdown: return "session shutdown";
      case errc::connection_reset: return "connection reset";
      case errc::stream_closed: return "stream closed";
      case errc::remote_go_away: return "remote end is not accepting connections";
      case errc::streams_exhausted: return "streams exhausted";
      case errc::keepalive_timeout: return "keepalive timeout";
      case errc::write_timeout: return "connection write timeout";
      case errc::timeout: return "i/o deadline reached";
      case errc::open_timeout: return "stream open timeout";
      case errc::recv_window_exceeded: return "recv window exceeded";
      case errc::invalid_version: return "invalid protocol version";
      case errc::invalid_msg_type: return "invalid msg type";
      case errc::duplicate_stream: return "duplicate stream initiated";
      case errc::protocol_error: return "yamux protocol error";
      case errc::internal_error: return "remote yamux internal error";
      case errc::unexpected_go_away: return "unexpected go away received";
    }
    return "yamux error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // An error_code keeps a pointer to its category, so the one instance has static storage and
  // outlives the sessions that hand it out.
  static const Category c;
  return c;
}
error_code make_error_code(errc e) { return error_code(static_cast<int>(e), category()); }

// --- session internals ------------------------------------------------------------

namespace {

using OpenHandler = asio::any_completion_handler<void(error_code, YamuxStreamPtr)>;
using OpenManyHandler = asio::any_completion_handler<void(error_code, std::vector<YamuxStreamPtr>)>;
using PingHandler = asio::any_completion_handler<void(error_code, std::chrono::steady_clock::duration)>;

// Completes a handler through its own executor (one hand-over, no hop
// through the session's strand). Never from inside the initiating call: every
// operation reaches the session through a post first. A handler that runs
// inline here only posts back into the session, so the state being changed
// is never re-entered.
template <class H, class... Args>
void complete(const Executor& fallback, H&& h, Args&&... args) {
  // Fetched before h is moved into append(), after which its associated executor could no longer
  // be asked for.
  auto ex = asio::get_associated_executor(h, fallback);
  asio::dispatch(ex, asio::append(std::forward<H>(h), std::forward<Args>(args)...));
}

// Boost 1.81's any_completion_handler move assignment recurses without end:
// handlers are only ever move-constructed here.
// Per-operation cancellation (with_ctx): `f` runs on the cancelling thread.
// The slot is assigned on the initiating thread, as Asio requires; the
// action only posts to the session's strand, where a token tells whether the
// operation is still waiting.
template <class H, class F>
void on_cancel(H& h, F f) {
  auto slot = asio::get_associated_cancellation_slot(h);
  // A handler without cancellation support has an unconnected slot, and assign() may not be called
  // on one.
  if (slot.is_connected())
    slot.assign([f = std::move(f)](asio::cancellation_type t) mutable {
      if (t != asio::cancellation_type::none) f();
    });
}

// Declaring the move constructor alone leaves Frame without assignment, so handlers are not
// move-assigned. The deque copes because frames are only added at the back and taken from the
// front.
struct Frame {
  Frame() = default;
  Frame(IoHandler h) : done(std::move(h)) {}
  Frame(Frame&&) = default;
  std::array<unsigned char, kHeaderSize> hdr{};
  // Data frames: the caller's bytes, valid until `done` runs, or the frame's own.
  asio::const_buffer body;
  // Used for first bytes sent by do_open_many(), where no caller waits on the write. stage() looks
  // here before it looks at body.
  std::string owned;
  // Empty for control frames and for frames with their own bytes; set by send_data() for a
  // caller's write.
  IoHandler done;
  // Holds the stream for as long as its data frame is queued, even if the stream leaves the table
  // meanwhile.
  YamuxStreamPtr owner;
};

// Bytes received on a stream and not read yet (at most one window).
class ByteQueue {
 public:
  // data_ keeps consumed bytes in front of off_ until they are dropped, so its own size overstates
  // what is unread.
  std::size_t size() const { return data_.size() - off_; }
  bool empty() const { return size() == 0; }
  void append(const unsigned char* p, std::size_t n) {
    // Dropping the consumed front only when it is at least half the storage keeps the moving
    // cheap. With 100 bytes stored and 60 read, the next append removes those 60 first; with 40
    // read it does not.
    if (off_ > 0 && off_ >= data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
  }
  std::size_t take(void* out, std::size_t n) {
    n = std::min(n, size());
    std::memcpy(out, data_.data() + off_, n);
    off_ += n;
    // Once drained, the storage is reused from the beginning, which avoids the move in append().
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    return n;
  }
  // Unlike a drained take(), this also asks for the memory back: a closed stream may be held by
  // its user for long.
  void clear() {
    data_.clear();
    data_.shrink_to_fit();
    off_ = 0;
  }

 private:
  std::vector<unsigned char> data_;
  std::size_t off_ = 0;
};

// Must hold at least one header. Payload may be larger than this, since read_loop() hands it on in
// pieces.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Tested before a frame is staged, so a batch can exceed it by the size of its last frame.
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

}  // namespace

struct YamuxStream::State {
  // Opened by this side. Such a stream counts in inflight_syn_ until acked becomes true.
  bool outgoing = false;
  bool acked = false;         // outgoing: the peer's ACK arrived
  bool local_fin = false;     // FIN sent
  bool remote_fin = false;    // FIN received
  bool reset = false;         // RST sent or received (or close time-out)
  bool remote_reset = false;  // RST received
  bool read_closed = false;   // close() called: reads abort, data is dropped
  bool registered = false;    // in the session's stream table
  // What may still be sent to the peer. It falls when a data frame is queued, not when it is
  // written, and rises with the peer's window updates.
  std::uint32_t send_window = kInitialStreamWindow;
  // What the peer may still send. This plus the buffered and undelivered bytes stays within
  // max_stream_window_size.
  std::uint32_t recv_window = kInitialStreamWindow;
  std::uint32_t undelivered = 0;  // bytes of the current data frame still on the wire
  ByteQueue buf;
  // One waiting read and one waiting write at most; a second of the same kind is answered with
  // in_progress. A write waits here only while send_window is zero.
  std::optional<std::pair<asio::mutable_buffer, IoHandler>> pending_read;
  std::optional<std::pair<asio::const_buffer, IoHandler>> pending_write;
  std::uint64_t read_token = 0, write_token = 0;  // identify them to a cancellation
  // Exists from our FIN until the stream leaves the table; destroying it cancels the wait.
  std::unique_ptr<asio::steady_timer> close_timer;
};

// Public entry points may be called from any thread and only post. The stream_ methods and
// everything private run on the strand, which is why no lock guards the stream table or the
// queues.
class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  // Members are initialised in declaration order: transport_ comes first because strand_ is made
  // from its executor, and the timers follow strand_ so that their handlers run on it.
  SessionImpl(StreamPtr transport, Options opt, bool client)
      : transport_(std::move(transport)),
        strand_(new_strand(transport_->get_executor())),
        opt_(opt),
        client_(client),
        next_id_(client ? 1 : 2),
        write_timer_(strand_),
        linger_timer_(strand_),
        keepalive_timer_(strand_),
        open_timer_(strand_) {}

  // Kept out of the constructor because shared_from_this() needs an owning shared_ptr. The reader
  // holds `self`, so the session lives at least as long as its reader runs.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, run_reader(self), asio::detached);
    if (opt_.enable_keep_alive) asio::post(strand_, [self] { self->schedule_keepalive(); });
  }

  Executor strand() const { return strand_; }
  const StreamPtr& transport() const { return transport_; }
  bool is_client() const { return client_; }
  bool is_closed() const { return closed_flag_.load(); }
  std::size_t num_streams() const { return num_streams_.load(); }
  std::string close_reason() const {
    std::lock_guard lk(reason_mu_);
    return reason_;
  }
  Event& closed_event() { return closed_event_; }

  // --- entry points (any thread) ---
  std::uint64_t next_token() { return ++next_token_; }

  // The cancellation hook is installed before h is moved into the post. It holds a weak pointer,
  // so a slot that is kept for long does not keep the session alive.
  void open(OpenHandler h) {
    std::uint64_t token = next_token();
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    on_cancel(h, [weak, token] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self, token] { self->cancel_waiter(self->open_waiters_, token); });
    });
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), token]() mutable { self->do_open(std::move(h), token); });
  }
  // Has no cancellation hook because do_open_many() answers in the same turn it runs and has
  // nothing to wait for.
  void open_many(std::vector<std::string> first, OpenManyHandler h) {
    asio::post(strand_, [self = shared_from_this(), first = std::move(first), h = std::move(h)]() mutable {
      self->do_open_many(std::move(first), std::move(h));
    });
  }
  void accept(OpenHandler h) {
    std::uint64_t token = next_token();
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    on_cancel(h, [weak, token] {
      if (auto self = weak.lock())
        asio::post(self->strand_, [self, token] { self->cancel_waiter(self->accept_waiters_, token); });
    });
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), token]() mutable {
      self->do_accept(std::move(h), token);
    });
  }
  void accept_many(std::size_t n, OpenManyHandler h) {
    // One token for each wanted stream. Cancelling removes whichever accepts still wait; each of
    // them reports operation_aborted, and the last to finish lets do_accept_many() close the
    // streams already taken.
    std::vector<std::uint64_t> tokens(n);
    for (auto& t : tokens) t = next_token();
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    on_cancel(h, [weak, tokens] {
      if (auto self = weak.lock())
        asio::post(self->strand_, [self, tokens] {
          for (auto t : tokens) self->cancel_waiter(self->accept_waiters_, t);
        });
    });
    asio::post(strand_, [self = shared_from_this(), tokens = std::move(tokens), h = std::move(h)]() mutable {
      self->do_accept_many(std::move(tokens), std::move(h));
    });
  }
  void ping(PingHandler h) {
    asio::post(strand_, [self = shared_from_this(), h = std::move(h)]() mutable { self->start_ping(std::move(h)); });
  }
  void go_away() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->dead_) return;
      // Affects new streams alone: from here on handle_stream_frame() answers a SYN with RST,
      // while existing streams carry on.
      self->local_go_away_ = true;
      self->enqueue_control(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal));
    });
  }
  void close() {
    // A repeated close is harmless, since fail() returns when the session is already dead.
    asio::post(strand_, [self = shared_from_this()] { self->fail(errc::session_shutdown, GoAwayCode::normal); });
  }

  // --- stream operations (on the strand) ---
  void stream_read(const YamuxStreamPtr& s, asio::mutable_buffer b, IoHandler h, std::uint64_t token) {
    auto& st = *s->st_;
    // Buffered bytes come before any error, so what arrived ahead of a FIN or the session's end
    // can still be read. A reset by the peer or a local close() gives up that right.
    if (!st.buf.empty() && !st.remote_reset && !st.read_closed) {
      std::size_t n = st.buf.take(b.data(), b.size());
      send_window_update(s);
      complete(strand_, std::move(h), error_code(), n);
      return;
    }
    if (auto ec = read_error(st)) {
      complete(strand_, std::move(h), ec, std::size_t(0));
      return;
    }
    // An empty read with no data and no error succeeds at once instead of taking the single
    // waiting place.
    if (b.size() == 0) {
      complete(strand_, std::move(h), error_code(), std::size_t(0));
      return;
    }
    if (st.pending_read) {  // a second concurrent read is a caller error
      complete(strand_, std::move(h), error_code(asio::error::in_progress), std::size_t(0));
      return;
    }
    st.pending_read.emplace(b, std::move(h));
    st.read_token = token;
  }

  void stream_write(const YamuxStreamPtr& s, asio::const_buffer b, IoHandler h, std::uint64_t token) {
    auto& st = *s->st_;
    // Checked before the window, so that a write on a finished stream is refused and not left
    // waiting for an update that may not come.
    if (auto ec = write_error(st)) {
      complete(strand_, std::move(h), ec, std::size_t(0));
      return;
    }
    if (b.size() == 0) {
      complete(strand_, std::move(h), error_code(), std::size_t(0));
      return;
    }
    if (st.pending_write) {
      complete(strand_, std::move(h), error_code(asio::error::in_progress), std::size_t(0));
      return;
    }
    if (st.send_window == 0) {  // waits for the peer's window update
      st.pending_write.emplace(b, std::move(h));
      st.write_token = token;
      return;
    }
    // May take just part of b; the completion reports how much, and the caller sends the rest with
    // another write.
    send_data(s, b, std::move(h));
  }

  void stream_shutdown_write(const YamuxStreamPtr& s) {
    auto& st = *s->st_;
    // A second FIN is not sent, nor one after a reset or the session's end.
    if (st.local_fin || st.reset || dead_) return;
    st.local_fin = true;
    // The FIN joins the same queue as data, so the peer sees it after every write that was queued
    // earlier.
    enqueue_control(FrameType::window_update, flags::fin, s->id_, 0);
    // A write parked on a zero window was never queued; sending it now would put data behind the
    // FIN, so it fails.
    if (st.pending_write) {
      auto w = std::move(*st.pending_write);
      st.pending_write.reset();
      complete(strand_, std::move(w.second), make_error_code(errc::stream_closed), std::size_t(0));
    }
    if (st.remote_fin) {
      unregister(s);
      return;
    }
    if (opt_.stream_close_timeout.count() > 0 && st.registered) {
      st.close_timer = std::make_unique<asio::steady_timer>(strand_, opt_.stream_close_timeout);
      // Weak, so the running timer does not keep the stream alive; the stream itself owns the
      // timer.
      std::weak_ptr<YamuxStream> weak = s;
      st.close_timer->async_wait([self = shared_from_this(), weak](error_code ec) {
        if (ec) return;
        auto s = weak.lock();
        // Checked again because the timer may have expired just before it was cancelled, with this
        // handler already on its way.
        if (!s || self->dead_ || !s->st_->registered || s->st_->remote_fin) return;
        // The peer did not close its side in time.
        self->reset_stream(s, make_error_code(errc::connection_reset));
      });
    }
  }

  void stream_close(const YamuxStreamPtr& s) {
    auto& st = *s->st_;
    st.read_closed = true;
    abort_pending(st, asio::error::operation_aborted);
    // Giving the dropped bytes back as window lets a peer that is blocked on a full window carry
    // on to its FIN.
    if (!st.buf.empty()) {
      st.buf.clear();
      send_window_update(s);
    }
    // Last, because it may unregister the stream, and send_window_update() does nothing for an
    // unregistered one.
    stream_shutdown_write(s);
  }

  // A cancelled read or write that still waits ends with operation_aborted.
  void stream_cancel(const YamuxStreamPtr& s, std::uint64_t token) {
    auto& st = *s->st_;
    // Tokens start at 1 and are not reused, so a late cancellation cannot hit a newer read. A
    // write already given to send_data() is not found here and completes normally.
    if (st.pending_read && st.read_token == token) {
      auto r = std::move(*st.pending_read);
      st.pending_read.reset();
      complete(strand_, std::move(r.second), error_code(asio::error::operation_aborted), std::size_t(0));
    }
    if (st.pending_write && st.write_token == token) {
      auto w = std::move(*st.pending_write);
      st.pending_write.reset();
      complete(strand_, std::move(w.second), error_code(asio::error::operation_aborted), std::size_t(0));
    }
  }

  void stream_reset(const YamuxStreamPtr& s) {
    auto& st = *s->st_;
    st.read_closed = true;
    // No second RST goes out; an operation that still waits is merely aborted.
    if (st.reset || dead_) {
      abort_pending(st, asio::error::operation_aborted);
      return;
    }
    reset_stream(s, asio::error::operation_aborted);
  }

 private:
  // --- errors a stream operation gets at once ---
  error_code read_error(const YamuxStream::State& st) const {
    // The order decides which ending wins. A FIN already received still reads as eof after a later
    // local reset or the session's end, but a reset by the peer overrides it.
    if (st.remote_reset) return make_error_code(errc::connection_reset);
    if (st.read_closed) return asio::error::operation_aborted;
    if (st.remote_fin) return asio::error::eof;
    if (st.reset) return make_error_code(errc::connection_reset);
    if (dead_) return dead_;
    return {};
  }
  error_code write_error(const YamuxStream::State& st) const {
    // Tells the two sides of a reset apart: connection_reset when the peer caused it,
    // operation_aborted when this side did.
    if (st.reset) return st.remote_reset ? make_error_code(errc::connection_reset) : error_code(asio::error::operation_aborted);
    if (st.local_fin) return make_error_code(errc::stream_closed);
    if (dead_) return dead_;
    return {};
  }

  void abort_pending(YamuxStream::State& st, error_code ec) {
    if (st.pending_read) {
      // The handler is moved out and the place emptied before completing, so the caller's next
      // operation finds it free. The new object is move-constructed, as handlers here must be.
      auto r = std::move(*st.pending_read);
      st.pending_read.reset();
      complete(strand_, std::move(r.second), ec, std::size_t(0));
    }
    if (st.pending_write) {
      auto w = std::move(*st.pending_write);
      st.pending_write.reset();
      complete(strand_, std::move(w.second), ec, std::size_t(0));
    }
  }

  // Sends RST and forgets the stream; pending operations end with `ec`.
  void reset_stream(const YamuxStreamPtr& s, error_code ec) {
    auto& st = *s->st_;
    // Set before anything is completed, so that a write started in response gets an error from
    // write_error().
    st.reset = true;
    unregister(s);  // before anyone hears of it
    enqueue_control(FrameType::window_update, flags::rst, s->id_, 0);
    abort_pending(st, ec);
  }

  void send_data(const YamuxStreamPtr& s, asio::const_buffer b, IoHandler h) {
    auto& st = *s->st_;
    // Callers make sure that b and the window are both non-empty. With 4096 bytes and a window of
    // 1000, one frame of 1000 goes out, the window drops to 0 and the caller hears 1000.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(b.size(), st.send_window));
    st.send_window -= n;
    Frame f(std::move(h));
    Header hd{.type = FrameType::data, .stream_id = s->id_, .length = n};
    encode_header(hd, f.hdr.data());
    // Refers to the caller's memory without copying; stage() copies it and only then completes the
    // write.
    f.body = asio::const_buffer(b.data(), n);
    f.owner = s;
    queue_.push_back(std::move(f));
    kick_writer();
  }

  // A window update once the reader has consumed half the window (or at
  // once, whatever its size, when it carries flags: the ACK of an accept).
  // Bytes of a frame still on the wire are not free yet.
  void send_window_update(const YamuxStreamPtr& s, std::uint16_t fl = 0) {
    auto& st = *s->st_;
    // Neither a finished stream nor a dead session gets an update. This also means that a stream
    // reset while waiting to be accepted is not acknowledged.
    if (st.reset || dead_ || !st.registered) return;
    std::int64_t max = opt_.max_stream_window_size;
    std::int64_t held = static_cast<std::int64_t>(st.buf.size()) + st.undelivered;
    // Example with a window of 262144: a frame of 200000 leaves recv_window at 62144. Once 150000
    // have been read, 50000 are held, so delta is 262144 - 50000 - 62144 = 150000.
    std::int64_t delta = std::max<std::int64_t>(0, max - held - st.recv_window);
    // 150000 is over half of 262144 and is sent; 100000 would wait for more reading. This keeps
    // small reads from causing an update each.
    if (delta < max / 2 && fl == 0) return;
    st.recv_window += static_cast<std::uint32_t>(delta);
    enqueue_control(FrameType::window_update, fl, s->id_, static_cast<std::uint32_t>(delta));
  }

  void enqueue_control(FrameType type, std::uint16_t fl, std::uint32_t id, std::uint32_t length) {
    // No body and no completion: the length field carries the value itself, such as a window
    // increment, a ping id or a go-away code.
    Frame f;
    Header hd{.type = type, .flags = fl, .stream_id = id, .length = length};
    encode_header(hd, f.hdr.data());
    queue_.push_back(std::move(f));
    kick_writer();
  }

  // --- the one writer ---
  // Frames leave in queue order. While one batch is on the wire the next is
  // copied into a staging buffer (bounded), and a data frame's caller is done
  // once its bytes are copied: writers run ahead by at most one batch.
  void stage() {
    // Stops at the batch limit and leaves the rest in queue_, which is what holds fast writers
    // back while the transport is slow.
    while (!queue_.empty() && staging_.size() < kMaxBatchBytes) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      // Header and payload are copied side by side, so the whole batch leaves as one contiguous
      // buffer.
      staging_.insert(staging_.end(), f.hdr.begin(), f.hdr.end());
      if (!f.owned.empty()) {
        auto p = reinterpret_cast<const unsigned char*>(f.owned.data());
        staging_.insert(staging_.end(), p, p + f.owned.size());
      } else if (f.body.size() > 0) {
        auto p = static_cast<const unsigned char*>(f.body.data());
        staging_.insert(staging_.end(), p, p + f.body.size());
      }
      if (f.done) complete(strand_, std::move(f.done), error_code(), f.body.size());
    }
  }

  // Frames queued close together leave together: the write starts from a
  // handler posted behind the turn that queued the first frame, and posted
  // once more from there. A caller completed in that turn (an open, an
  // accept, a read) has then resumed and queued what it sends next (the
  // request behind its opens, the next accept's ACK), so a burst costs the
  // peer one wake-up instead of one per frame.
  void kick_writer() {
    if (transport_closed_) return;
    // With a write on the wire there is nothing to start: its completion calls write_now(), which
    // picks up what is staged here.
    if (writing_) {
      stage();
      return;
    }
    // All frames queued before the posted flush runs share that one flush.
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      asio::post(self->strand_, [self] {
        self->flush_posted_ = false;
        self->write_now();
      });
    });
  }

  void write_now() {
    if (transport_closed_) return;
    // Collects the queue first, so the write below includes frames queued since the flush was
    // posted.
    stage();
    if (writing_) return;
    if (staging_.empty()) {
      // Nothing is queued, staged or on the wire, so for a dead session this is the point where
      // its last bytes have gone out.
      if (dead_) finish_transport();
      return;
    }
    // async_write() reads out_ until it completes, so new frames go to the other vector. Swapping
    // keeps both allocations in use from batch to batch.
    std::swap(out_, staging_);
    staging_.clear();
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    arm_write_timer(opt_.connection_write_timeout);
    asio::async_write(*transport_, asio::buffer(out_),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        // If the session was already dead, fail() changes nothing; the transport
                        // must still be closed here, since no later write will do it.
                        if (ec) {
                          self->fail(errc::session_shutdown, std::nullopt, ec);
                          self->close_transport();
                          return;
                        }
                        // Goes on with the batch staged meanwhile, or finishes the transport when
                        // the session is dead and nothing is left.
                        self->write_now();
                      }));
    stage();  // the next batch, while this one is written
  }

  // One timer watches every write: armed when a write starts and none is
  // pending, it checks on expiry whether the write now on the wire has run
  // past the time-out (and re-arms for it otherwise); a write that ends is
  // not cancelled, which would cost a timer operation per batch.
  void arm_write_timer(std::chrono::steady_clock::duration after) {
    // A time-out of zero or less turns the watch off.
    if (write_timer_armed_ || opt_.connection_write_timeout.count() <= 0) return;
    write_timer_armed_ = true;
    write_timer_.expires_after(after);
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    write_timer_.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the checks, so that the next write can arm the timer even when this expiry
      // finds nothing to do.
      self->write_timer_armed_ = false;
      if (ec || !self->writing_ || self->transport_closed_) return;
      auto deadline = self->write_started_ + self->opt_.connection_write_timeout;
      auto now = std::chrono::steady_clock::now();
      // With a time-out of 10 s, a timer armed at 0 s fires at 10 s. If the write now on the wire
      // began at 7 s, it is armed again for the remaining 7 s.
      if (now < deadline) {
        self->arm_write_timer(deadline - now);
        return;
      }
      self->fail(errc::write_timeout, std::nullopt);
      self->close_transport();
    });
  }

  void close_transport() {
    if (transport_closed_) return;
    // Set before the rest, so that the repeated calls from timers, writer and reader stop at the
    // test above.
    transport_closed_ = true;
    write_timer_.cancel();
    linger_timer_.cancel();
    // Writes still in the queue would otherwise never complete, because stage() is not reached
    // again.
    drop_queue();
    transport_->close();
  }

  // Everything, the go-away last, is written. After a go-away the transport
  // is half-closed and closed once the peer has closed its side (the reader
  // saw the end), or a write time-out later: a peer whose writes failed
  // would tear its side down before reading what we sent.
  void finish_transport() {
    if (transport_closed_) return;
    // Waiting for the peer makes sense only when it was sent a go-away and the reader is still
    // there to notice its end.
    if (!go_away_sent_ || reader_done_) {
      close_transport();
      return;
    }
    if (lingering_) return;
    lingering_ = true;
    write_timer_.cancel();
    transport_->shutdown_write();
    // The linger needs a bound even where write time-outs are switched off, so the default stands
    // in.
    linger_timer_.expires_after(opt_.connection_write_timeout.count() > 0 ? opt_.connection_write_timeout
                                                                          : Options::kDefaultConnectionWriteTimeout);
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    linger_timer_.async_wait([weak](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close_transport();
    });
  }

  // Frames that can no longer go out: their writers hear the session's error.
  void drop_queue() {
    // The data of these frames was never staged, so their callers are told that zero bytes were
    // written.
    error_code ec = dead_ ? dead_ : make_error_code(errc::session_shutdown);
    for (auto& f : queue_)
      if (f.done) complete(strand_, std::move(f.done), ec, std::size_t(0));
    queue_.clear();
  }

  // --- the one reader ---
  asio::awaitable<void> run_reader(std::shared_ptr<SessionImpl> self) {
    // The `self` parameter lives in the coroutine's frame and holds the session until the reader
    // returns, even after all handles are gone.
    bool failed = false;
    try {
      co_await read_loop(self);
    } catch (const std::exception& e) {
      logf("[ERR] yamux: reader failed: %s", e.what());
      failed = true;
    }
    // A no-op if the session had already ended when the exception came.
    if (failed) fail(errc::session_shutdown, GoAwayCode::internal_error);
    // The session has ended: what the peer still sends is read and dropped
    // until its side ends (or the transport is closed).
    auto mem = std::make_unique_for_overwrite<unsigned char[]>(64 * 1024);
    // This is how the peer's end is noticed while the transport lingers. If read_loop() has
    // already met that end, there is nothing more to read.
    while (!transport_closed_ && !reader_eof_) {
      auto [ec, n] = co_await transport_->async_read_some(asio::buffer(mem.get(), 64 * 1024),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    // Set before the test below. If the writer has not finished yet, finish_transport() sees this
    // flag later and closes without lingering.
    reader_done_ = true;
    if (lingering_) close_transport();
  }

  asio::awaitable<void> read_loop(std::shared_ptr<SessionImpl> self) {
    // Left uninitialised: zeroing 256 KiB for every session cost more than a short
    // session's whole exchange.
    auto mem = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
    std::span<unsigned char> buf(mem.get(), kReadBufferSize);
    // buf[start, end) holds the bytes received and not yet parsed; one read can bring several
    // frames.
    std::size_t start = 0, end = 0;
    error_code exit;
    std::optional<GoAwayCode> code;
    bool stop = false;
    while (!stop && !dead_) {
      while (end - start < kHeaderSize) {
        // A header split at the end of the buffer is moved to the front, so there is room for its
        // missing bytes and it can be decoded in one piece.
        if (start > 0) {
          std::memmove(buf.data(), buf.data() + start, end - start);
          end -= start;
          start = 0;
        }
        auto [ec, n] = co_await transport_->async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                            asio::as_tuple(asio::use_awaitable));
        // Recorded even when the session is dead, so that run_reader() does not start another read
        // on an ended transport.
        if (ec) reader_eof_ = true;
        // The session can die on the strand while this coroutine waits, so it is tested after each
        // read and what just arrived is dropped.
        if (dead_) co_return;
        if (ec) {
          exit = ec;
          stop = true;
          break;
        }
        end += n;
      }
      if (stop) break;
      Header h = decode_header(buf.data() + start);
      start += kHeaderSize;
      YamuxStreamPtr target;
      bool fin_after = false;
      errc e = handle_header(h, target, fin_after, code);
      // The enumerators start at 1, so the zero value stands for no error.
      if (e != errc{}) {
        fail(e, code);
        co_return;
      }
      // For other types the length field is a number and no bytes follow the header.
      std::uint32_t remaining = h.type == FrameType::data ? h.length : 0;
      while (remaining > 0) {
        // Payload is handed on as it comes, so the buffer can be refilled from the front without
        // keeping anything.
        if (start == end) {
          start = end = 0;
          auto [ec, n] = co_await transport_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                              asio::as_tuple(asio::use_awaitable));
          if (ec) reader_eof_ = true;
          if (dead_) co_return;
          if (ec) {
            exit = ec;
            stop = true;
            break;
          }
          end = n;
        }
        std::size_t n = std::min<std::size_t>(remaining, end - start);
        // Without a target the bytes are skipped but still counted, since the next header begins
        // right behind them.
        if (target) deliver(target, buf.data() + start, n);
        start += n;
        remaining -= static_cast<std::uint32_t>(n);
      }
      if (stop) break;
      if (fin_after && target) remote_fin(target);
    }
    if (dead_) co_return;
    // These endings are ordinary ways for a peer to leave and are not logged as errors.
    if (exit && exit != asio::error::eof && exit != asio::error::operation_aborted &&
        exit != asio::error::connection_reset)
      logf("[ERR] yamux: Failed to read header: %s", exit.message().c_str());
    // No go-away is sent on a transport that has stopped delivering; the cause is added to the
    // text of close_reason().
    fail(errc::session_shutdown, std::nullopt, exit);
  }

  // Returns a session-ending error, or errc{} to go on.
  errc handle_header(const Header& h, YamuxStreamPtr& target, bool& fin_after, std::optional<GoAwayCode>& code) {
    // `code` stays empty on this path, so fail() drops the queue and sends no go-away.
    if (h.version != kProtoVersion) {
      logf("[ERR] yamux: Invalid protocol version: %d", h.version);
      return errc::invalid_version;
    }
    switch (h.type) {
      case FrameType::data:
      case FrameType::window_update:
        return handle_stream_frame(h, target, fin_after, code);
      case FrameType::ping:
        // The answer returns the sender's number unchanged, which is how on_ping_ack() on the
        // other side finds its ping.
        if (h.flags & flags::syn) {
          enqueue_control(FrameType::ping, flags::ack, 0, h.length);
        } else {
          on_ping_ack(h.length);
        }
        return {};
      case FrameType::go_away:
        switch (static_cast<GoAwayCode>(h.length)) {
          // Ends nothing: open_error() refuses new streams from now on, while existing ones run to
          // their own end.
          case GoAwayCode::normal: remote_go_away_ = true; return {};
          case GoAwayCode::protocol_error: logf("[ERR] yamux: received protocol error go away"); return errc::protocol_error;
          case GoAwayCode::internal_error: logf("[ERR] yamux: received internal error go away"); return errc::internal_error;
        }
        logf("[ERR] yamux: received unexpected go away");
        return errc::unexpected_go_away;
    }
    return errc::invalid_msg_type;
  }

  errc handle_stream_frame(const Header& h, YamuxStreamPtr& target, bool& fin_after,
                           std::optional<GoAwayCode>& code) {
    // The SYN is handled first and the frame then goes on as usual, so its window increment, data
    // or FIN reaches the stream just registered.
    if (h.flags & flags::syn) {
      if (local_go_away_) {
        enqueue_control(FrameType::window_update, flags::rst, h.stream_id, 0);
      } else if (streams_.count(h.stream_id)) {
        logf("[ERR] yamux: duplicate stream declared");
        code = GoAwayCode::protocol_error;
        return errc::duplicate_stream;
      } else {
        incoming_stream(h.stream_id);
      }
    }
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) return {};  // likely reset by us: data is discarded
    // A copy of the pointer, because admit_openers() may insert into the table and unregister()
    // erases from it; either can invalidate `it`.
    YamuxStreamPtr s = it->second;
    auto& st = *s->st_;
    // Testing acked keeps a repeated ACK from lowering inflight_syn_ twice.
    if ((h.flags & flags::ack) && st.outgoing && !st.acked) {
      st.acked = true;
      --inflight_syn_;
      admit_openers();
    }
    if (h.flags & flags::rst) {
      st.reset = st.remote_reset = true;
      unregister(s);
      abort_pending(st, make_error_code(errc::connection_reset));
      // `target` is still empty, so any payload of this frame is skipped by read_loop().
      return {};
    }
    if (h.type == FrameType::window_update) {
      if (h.flags & flags::fin) remote_fin(s);
      if (h.length > 0 && !st.reset) {
        st.send_window += h.length;
        // The parked write goes out as far as the new window allows. Its place is emptied first,
        // so the caller can start the next write when this one completes.
        if (st.pending_write && st.send_window > 0) {
          auto w = std::move(*st.pending_write);
          st.pending_write.reset();
          send_data(s, w.first, std::move(w.second));
        }
      }
      return {};
    }
    // Tested before the subtraction below, which would wrap around for a frame larger than the
    // window.
    if (h.length > st.recv_window) {
      logf("[ERR] yamux: receive window exceeded (stream: %u, remain: %u, recv: %u)", h.stream_id, st.recv_window,
           h.length);
      code = GoAwayCode::protocol_error;
      return errc::recv_window_exceeded;
    }
    st.recv_window -= h.length;
    // A single count is enough, because frames are not interleaved and this one is read to its end
    // before the next header.
    st.undelivered = h.length;
    target = s;
    // A FIN on a data frame takes effect after its bytes.
    if (h.flags & flags::fin) {
      if (h.length == 0) {
        remote_fin(s);
      } else {
        fin_after = true;
      }
    }
    return {};
  }

  void deliver(const YamuxStreamPtr& s, const unsigned char* p, std::size_t n) {
    auto& st = *s->st_;
    // Lowered first, so that the window update below counts these bytes either as held in the
    // buffer or as free, and not as still on the wire.
    st.undelivered -= static_cast<std::uint32_t>(n);
    if (st.reset || st.read_closed) {
      send_window_update(s);  // dropped bytes count as consumed
      return;
    }
    // A waiting reader gets the bytes straight from the receive buffer. If it asked for 300 and
    // 1000 arrived, it completes with 300 and the other 700 are buffered.
    if (st.pending_read && st.buf.empty()) {
      auto r = std::move(*st.pending_read);
      st.pending_read.reset();
      std::size_t k = std::min(n, r.first.size());
      std::memcpy(r.first.data(), p, k);
      complete(strand_, std::move(r.second), error_code(), k);
      p += k;
      n -= k;
    }
    if (n > 0) st.buf.append(p, n);
    send_window_update(s);
  }

  void remote_fin(const YamuxStreamPtr& s) {
    auto& st = *s->st_;
    // A repeated FIN, or one after a reset, changes nothing.
    if (st.remote_fin || st.reset) return;
    st.remote_fin = true;
    if (st.local_fin) unregister(s);  // closed both ways: forgotten before the reader hears of it
    // With bytes still buffered, later reads take those first and meet the eof through
    // read_error().
    if (st.pending_read && st.buf.empty()) {
      auto r = std::move(*st.pending_read);
      st.pending_read.reset();
      complete(strand_, std::move(r.second), error_code(asio::error::eof), std::size_t(0));
    }
  }

  void incoming_stream(std::uint32_t id) {
    // Waiters and queued streams do not exist at the same time: a stream is queued only when
    // nobody waits, and do_accept() waits only when the queue is empty.
    if (!accept_waiters_.empty() || accept_queue_.size() < opt_.accept_backlog) {
      auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
      // Must come before hand_out(), whose ACK would be suppressed for an unregistered stream.
      register_stream(s);
      if (!accept_waiters_.empty()) {
        auto h = std::move(accept_waiters_.front().second);
        accept_waiters_.pop_front();
        hand_out(std::move(h), s);
      } else {
        accept_queue_.push_back(s);
      }
      return;
    }
    logf("[WARN] yamux: backlog exceeded, forcing connection reset");
    // The id was not registered, so further frames for it find no stream and are discarded.
    enqueue_control(FrameType::window_update, flags::rst, id, 0);
  }

  // Accepting acknowledges the stream (with the window beyond the initial one).
  void hand_out(OpenHandler h, const YamuxStreamPtr& s) {
    // Queued before the acceptor hears of the stream, so the ACK precedes whatever it writes
    // there.
    send_window_update(s, flags::ack);
    complete(strand_, std::move(h), error_code(), s);
  }

  void register_stream(const YamuxStreamPtr& s) {
    streams_[s->id_] = s;
    s->st_->registered = true;
    // An atomic copy of the size, so that num_streams() can be read from other threads without
    // touching the table.
    num_streams_.store(streams_.size());
  }

  void unregister(const YamuxStreamPtr& s) {
    auto& st = *s->st_;
    // Makes repeated calls harmless, as both a FIN and a reset may end up here. Callers hold their
    // own pointer, since the table's may be the last one.
    if (!st.registered) return;
    st.registered = false;
    st.close_timer.reset();
    // A stream that ends before its ACK gives its backlog place back, otherwise openers waiting
    // for one could be stuck.
    if (st.outgoing && !st.acked) {
      st.acked = true;  // no longer counted as awaiting its ACK
      --inflight_syn_;
      admit_openers();
    }
    streams_.erase(s->id_);
    num_streams_.store(streams_.size());
  }

  using Waiters = std::list<std::pair<std::uint64_t, OpenHandler>>;  // a list: never move-assigned

  void cancel_waiter(Waiters& w, std::uint64_t token) {
    for (auto it = w.begin(); it != w.end(); ++it) {
      // If no entry matches, the operation has been answered already and the cancellation comes
      // too late.
      if (it->first != token) continue;
      auto h = std::move(it->second);
      w.erase(it);
      complete(strand_, std::move(h), error_code(asio::error::operation_aborted), YamuxStreamPtr());
      return;
    }
  }

  void do_accept(OpenHandler h, std::uint64_t token) {
    // After fail() this queue is empty, so streams of a dead session are not handed out and the
    // caller gets dead_.
    if (!accept_queue_.empty()) {
      auto s = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      hand_out(std::move(h), s);
      return;
    }
    if (dead_) {
      complete(strand_, std::move(h), dead_, YamuxStreamPtr());
      return;
    }
    accept_waiters_.emplace_back(token, std::move(h));
  }

  // One accept per stream, each finishing on the strand (so the ones that can
  // be answered now are, in this turn); the caller hears once all have.
  void do_accept_many(std::vector<std::uint64_t> tokens, OpenManyHandler h) {
    // Shared by the single accepts: each fills its own place in `got` and lowers `left`, and
    // whichever finishes last answers the caller.
    struct Many {
      explicit Many(OpenManyHandler h) : handler(std::move(h)) {}
      std::vector<YamuxStreamPtr> got;
      std::size_t left = 0;
      error_code failed;
      OpenManyHandler handler;
    };
    auto many = std::make_shared<Many>(std::move(h));
    many->got.resize(tokens.size());
    many->left = tokens.size();
    // With no accepts to start, no callback would ever run, so the empty result is given here.
    if (tokens.empty()) {
      complete(strand_, std::move(many->handler), error_code(), std::move(many->got));
      return;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto one = [self = shared_from_this(), many, i](error_code ec, YamuxStreamPtr s) {
        // Keeps the first error when several of the accepts fail.
        if (ec && !many->failed) many->failed = ec;
        many->got[i] = std::move(s);
        if (--many->left > 0) return;
        // All or nothing: streams already accepted are closed, so the caller is not left with part
        // of the group.
        if (many->failed) {
          for (auto& g : many->got)
            if (g) self->stream_close(g);
          many->got.clear();
        }
        complete(self->strand_, std::move(many->handler), many->failed, std::move(many->got));
      };
      do_accept(OpenHandler(asio::bind_executor(strand_, std::move(one))), tokens[i]);
    }
  }

  void do_open(OpenHandler h, std::uint64_t token) {
    if (auto ec = open_error()) {
      complete(strand_, std::move(h), ec, YamuxStreamPtr());
      return;
    }
    // The caller waits until admit_openers() runs it through here again, after an ACK arrives or
    // an unacknowledged stream ends.
    if (inflight_syn_ >= opt_.accept_backlog) {  // too many streams await their ACK
      open_waiters_.emplace_back(token, std::move(h));
      return;
    }
    // Ids go up by two and are not reused; stopping here keeps the addition in new_outgoing() from
    // wrapping back to ids already used.
    if (next_id_ >= 0xFFFFFFFFu - 1) {
      complete(strand_, std::move(h), make_error_code(errc::streams_exhausted), YamuxStreamPtr());
      return;
    }
    // new_outgoing() has queued the SYN before the caller resumes, so the stream's first data goes
    // behind it.
    complete(strand_, std::move(h), error_code(), new_outgoing());
  }

  // Every stream at once, each with its first bytes right behind its SYN, in
  // one turn (so in one write). When they do not all fit the backlog of
  // unacknowledged streams, or a first piece does not fit the initial window,
  // nothing is opened and the caller opens them one by one.
  void do_open_many(std::vector<std::string> first, OpenManyHandler h) {
    std::vector<YamuxStreamPtr> out;
    if (auto ec = open_error()) {
      complete(strand_, std::move(h), ec, std::move(out));
      return;
    }
    // When the ids would run out, this too counts as not fitting; the one-by-one path then reports
    // streams_exhausted from do_open().
    bool fits = inflight_syn_ + first.size() <= opt_.accept_backlog &&
                next_id_ < 0xFFFFFFFFu - 1 - 2 * first.size();
    for (auto& f : first) fits = fits && f.size() <= kInitialStreamWindow;
    if (!fits) {
      // Success with an empty vector is the signal for this: open_with() compares the count with
      // what it asked for.
      complete(strand_, std::move(h), error_code(), std::move(out));
      return;
    }
    for (auto& f : first) {
      auto s = new_outgoing();
      if (!f.empty()) {
        // These bytes bypass send_data(), so the window is debited by hand; the size was checked
        // against the initial window above.
        s->st_->send_window -= static_cast<std::uint32_t>(f.size());
        Frame d;
        Header hd{.type = FrameType::data, .stream_id = s->id_, .length = static_cast<std::uint32_t>(f.size())};
        encode_header(hd, d.hdr.data());
        // Moved only after all the entries are known to fit. The frame owns the bytes because the
        // caller is not told when they are written.
        d.owned = std::move(f);
        queue_.push_back(std::move(d));
        kick_writer();
      }
      out.push_back(std::move(s));
    }
    complete(strand_, std::move(h), error_code(), std::move(out));
  }

  error_code open_error() const {
    if (dead_) return dead_;
    if (remote_go_away_) return make_error_code(errc::remote_go_away);
    return {};
  }

  YamuxStreamPtr new_outgoing() {
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
    s->st_->outgoing = true;
    register_stream(s);
    ++inflight_syn_;
    // Not negative, since make_session() rejects smaller windows. A window of 1048576 announces
    // 786432 beyond the initial 262144 that the peer assumes anyway.
    std::uint32_t delta = opt_.max_stream_window_size - kInitialStreamWindow;
    s->st_->recv_window += delta;
    enqueue_control(FrameType::window_update, flags::syn, id, delta);
    if (opt_.stream_open_timeout.count() > 0) {
      // Each stream gets the same time-out, so the list is in deadline order and its front is the
      // next to expire.
      unacked_.emplace_back(id, std::chrono::steady_clock::now() + opt_.stream_open_timeout);
      arm_open_timer();
    }
    return s;
  }

  // One timer watches the oldest stream still awaiting its ACK (a timer per
  // stream cost three timer waits and cancels per tcp session); streams that
  // were acknowledged or forgotten meanwhile are dropped when it fires.
  void arm_open_timer() {
    if (open_timer_armed_ || unacked_.empty()) return;
    open_timer_armed_ = true;
    open_timer_.expires_at(unacked_.front().second);
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    open_timer_.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->open_timer_armed_ = false;
      if (ec || self->dead_) return;
      auto& q = self->unacked_;
      while (!q.empty()) {
        auto it = self->streams_.find(q.front().first);
        // Stops at the first stream that still waits for its ACK. Those passed over were
        // acknowledged or have left the table, so their deadlines no longer matter.
        if (it != self->streams_.end() && !it->second->st_->acked) break;
        q.pop_front();
      }
      if (q.empty()) return;
      if (q.front().second <= std::chrono::steady_clock::now()) {
        logf("[ERR] yamux: aborted stream open (stream: %u): %s", q.front().first,
             make_error_code(errc::open_timeout).message().c_str());
        self->fail(errc::open_timeout, GoAwayCode::normal);
        return;
      }
      // The remaining front has a later deadline than the one this timer was set for.
      self->arm_open_timer();
    });
  }

  void admit_openers() {
    while (!open_waiters_.empty() && inflight_syn_ < opt_.accept_backlog && !dead_) {
      auto h = std::move(open_waiters_.front().second);
      std::uint64_t token = open_waiters_.front().first;
      open_waiters_.pop_front();
      // inflight_syn_ is below the limit, so do_open() does not queue this caller again. It either
      // opens a stream, which raises the count and moves the loop on, or reports an error.
      do_open(std::move(h), token);
    }
  }

  // --- pings and keep-alive ---
  struct PendingPing {
    explicit PendingPing(PingHandler h) : handler(std::move(h)) {}
    PendingPing(PendingPing&&) = default;
    std::chrono::steady_clock::time_point start;
    // Owned by the entry, so erasing an answered ping also cancels its time-out.
    std::unique_ptr<asio::steady_timer> timer;
    PingHandler handler;
  };

  void start_ping(PingHandler h) {
    if (dead_) {
      complete(strand_, std::move(h), dead_, std::chrono::steady_clock::duration());
      return;
    }
    std::uint32_t id = ping_id_++;
    PendingPing p(std::move(h));
    // Taken when the ping is queued, so the reported time includes any wait behind frames queued
    // earlier.
    p.start = std::chrono::steady_clock::now();
    p.timer = std::make_unique<asio::steady_timer>(strand_, opt_.connection_write_timeout);
    p.timer->async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec) return;
      auto it = self->pings_.find(id);
      // The answer and the time-out race; whichever runs first erases the entry, and the other
      // finds nothing.
      if (it == self->pings_.end()) return;
      auto ph = std::move(it->second.handler);
      self->pings_.erase(it);
      complete(self->strand_, std::move(ph), make_error_code(errc::timeout), std::chrono::steady_clock::duration());
    });
    pings_.emplace(id, std::move(p));
    enqueue_control(FrameType::ping, flags::syn, 0, id);
  }

  void on_ping_ack(std::uint32_t id) {
    auto it = pings_.find(id);
    // An answer that comes after the time-out, or to an unknown id, is ignored.
    if (it == pings_.end()) return;
    auto rtt = std::chrono::steady_clock::now() - it->second.start;
    // Moved out before the entry that holds it is erased.
    auto ph = std::move(it->second.handler);
    pings_.erase(it);
    complete(strand_, std::move(ph), error_code(), rtt);
  }

  void schedule_keepalive() {
    if (dead_) return;
    keepalive_timer_.expires_after(opt_.keep_alive_interval);
    keepalive_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->dead_) return;
      self->start_ping(PingHandler(asio::bind_executor(
          self->strand_, [self](error_code ec, std::chrono::steady_clock::duration) {
            // When the session ends, fail() answers this ping with dead_; that is not a keep-alive
            // failure and is not logged as one.
            if (self->dead_) return;
            if (ec) {
              logf("[ERR] yamux: keepalive failed: %s", ec.message().c_str());
              self->fail(errc::keepalive_timeout, std::nullopt);
              return;
            }
            // The next interval starts only once this ping has been answered, so keep-alive has
            // one ping under way at most.
            self->schedule_keepalive();
          })));
    });
  }

  // --- the end of the session ---
  // Every waiting caller gets `e`. When a go-away with `code` is sent, what
  // was queued before it (data, FINs, window updates) still goes out ahead
  // of it and the transport is closed after it (bounded by the write
  // time-out). Bytes already staged were reported written to their callers:
  // they go out whenever the transport is still open.
  void fail(errc e, std::optional<GoAwayCode> code, error_code cause = {}) {
    // The first reason wins; later failures change neither the error nor the text.
    if (dead_) return;
    // Set before any caller is answered, so that whatever they start next is refused with the same
    // error.
    dead_ = make_error_code(e);
    {
      // close_reason() reads the text from other threads, unlike dead_, which stays on the strand.
      std::lock_guard lk(reason_mu_);
      reason_ = dead_.message();
      if (cause && cause != asio::error::eof && e == errc::session_shutdown) reason_ += ": " + cause.message();
    }
    closed_flag_.store(true);
    if (code && !transport_closed_) {
      Frame f;
      Header hd{.type = FrameType::go_away, .length = static_cast<std::uint32_t>(*code)};
      encode_header(hd, f.hdr.data());
      queue_.push_back(std::move(f));
      // Tells finish_transport() to half-close and wait for the peer instead of closing at once.
      // dead_ blocks new stream and control frames, so the go-away stays last in the queue.
      go_away_sent_ = true;
    } else {
      drop_queue();
    }
    // Takes the table away first. This also breaks the circle of ownership between the session and
    // its streams.
    auto streams = std::move(streams_);
    streams_.clear();
    num_streams_.store(0);
    // Bytes already buffered on a stream are left alone, so its user can still read them after the
    // session's end.
    for (auto& [id, s] : streams) {
      s->st_->registered = false;
      s->st_->close_timer.reset();
      abort_pending(*s->st_, dead_);
    }
    accept_queue_.clear();
    for (auto& [t, h] : accept_waiters_) complete(strand_, std::move(h), dead_, YamuxStreamPtr());
    accept_waiters_.clear();
    for (auto& [t, h] : open_waiters_) complete(strand_, std::move(h), dead_, YamuxStreamPtr());
    open_waiters_.clear();
    for (auto& [id, p] : pings_) complete(strand_, std::move(p.handler), dead_, std::chrono::steady_clock::duration());
    // Destroys the ping timers as well, whose handlers hold the session.
    pings_.clear();
    keepalive_timer_.cancel();
    unacked_.clear();
    if (open_timer_armed_) open_timer_.cancel();
    kick_writer();  // closes the transport once the go-away is out
    // Set last, so that whoever waits in wait_closed() finds the closed flag and the reason in
    // place.
    closed_event_.set();
  }

  StreamPtr transport_;
  Executor strand_;
  Options opt_;
  bool client_;
  // The next stream this side opens: 1, 3, 5 on the client and 2, 4, 6 on the server, so the two
  // sides cannot pick the same id.
  std::uint32_t next_id_;

  // Strand-owned.
  error_code dead_;
  bool transport_closed_ = false;
  bool go_away_sent_ = false;  // queued by fail(): the transport lingers after it
  bool lingering_ = false;     // half-closed, waiting for the peer's end
  bool reader_eof_ = false;    // the transport's read side failed or ended
  bool reader_done_ = false;   // the reader has stopped
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  // Holds each live stream, while the stream holds the session. unregister() or fail() must remove
  // the entry for either to be freed.
  std::unordered_map<std::uint32_t, YamuxStreamPtr> streams_;
  std::deque<YamuxStreamPtr> accept_queue_;
  Waiters accept_waiters_;
  Waiters open_waiters_;
  // Streams opened here that are neither acknowledged nor ended; compared with accept_backlog
  // before another is opened.
  std::size_t inflight_syn_ = 0;
  std::deque<Frame> queue_;
  std::vector<unsigned char> out_;      // on the wire
  std::vector<unsigned char> staging_;  // the next batch
  bool writing_ = false;
  bool flush_posted_ = false;
  bool write_timer_armed_ = false;
  std::chrono::steady_clock::time_point write_started_;
  asio::steady_timer write_timer_;
  asio::steady_timer linger_timer_;
  asio::steady_timer keepalive_timer_;
  std::deque<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> unacked_;  // opening order
  asio::steady_timer open_timer_;
  bool open_timer_armed_ = false;
  std::map<std::uint32_t, PendingPing> pings_;
  std::uint32_t ping_id_ = 0;

  // Read from any thread.
  std::atomic<bool> closed_flag_{false};
  // Shared by reads, writes, opens and accepts, so a token names one operation within the session.
  std::atomic<std::uint64_t> next_token_{0};
  std::atomic<std::size_t> num_streams_{0};
  mutable std::mutex reason_mu_;
  std::string reason_;
  Event closed_event_;
};

// --- YamuxStream --------------------------------------------------------------------

YamuxStream::YamuxStream(std::shared_ptr<SessionImpl> session, std::uint32_t id)
    : session_(std::move(session)), id_(id), st_(std::make_unique<State>()) {}

// Defined here because State is incomplete in the header. It sends nothing: the table still holds
// an open stream whose user lets go of it, so ending one takes close() or reset().
YamuxStream::~YamuxStream() = default;

YamuxStream::executor_type YamuxStream::get_executor() { return session_->strand(); }

std::string YamuxStream::local_address() const { return session_->transport()->local_address(); }
std::string YamuxStream::remote_address() const { return session_->transport()->remote_address(); }

void YamuxStream::shutdown_write() {
  // The base class hands out a pointer to Stream, hence the cast. Capturing it keeps the stream
  // alive until the posted work has run.
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  asio::post(session_->strand(), [self] { self->session_->stream_shutdown_write(self); });
}

void YamuxStream::close() {
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  asio::post(session_->strand(), [self] { self->session_->stream_close(self); });
}

void YamuxStream::reset() {
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  asio::post(session_->strand(), [self] { self->session_->stream_reset(self); });
}

namespace {
// Gives an operation its token and hooks up its cancellation. It must run before the handler is
// moved into the post, while its slot can still be reached.
template <class H>
std::uint64_t watch(const YamuxStreamPtr& self, SessionImpl& session, H& h) {
  std::uint64_t token = session.next_token();
  std::weak_ptr<YamuxStream> weak = self;
  on_cancel(h, [weak, token] {
    if (auto s = weak.lock()) s->cancel(token);
  });
  return token;
}
}  // namespace

// Runs on the cancelling thread, so it only posts; stream_cancel() then decides on the strand
// whether the operation still waits.
void YamuxStream::cancel(std::uint64_t token) {
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  asio::post(session_->strand(), [self, token] { self->session_->stream_cancel(self, token); });
}

void YamuxStream::do_read_some(asio::mutable_buffer buffer, IoHandler handler) {
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  std::uint64_t token = watch(self, *session_, handler);
  // Only the buffer's address and size travel along, so the memory must stay valid until the
  // handler is called.
  asio::post(session_->strand(), [self, buffer, h = std::move(handler), token]() mutable {
    self->session_->stream_read(self, buffer, std::move(h), token);
  });
}

void YamuxStream::do_write_some(asio::const_buffer buffer, IoHandler handler) {
  auto self = std::static_pointer_cast<YamuxStream>(shared_from_this());
  std::uint64_t token = watch(self, *session_, handler);
  asio::post(session_->strand(), [self, buffer, h = std::move(handler), token]() mutable {
    self->session_->stream_write(self, buffer, std::move(h), token);
  });
}

// --- Session ------------------------------------------------------------------------

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
// Needed for cleanup: the reader and the open streams hold the SessionImpl themselves, so dropping
// the handle alone would leave the session running.
Session::~Session() { impl_->close(); }

namespace {
Error session_error(const char* op, const error_code& ec) { return Error(std::string("yamux: ") + op + ": " + ec.message()); }
}  // namespace

asio::awaitable<YamuxStreamPtr> Session::open() {
  // Copied into the coroutine's frame, so the operation can finish even if the Session handle is
  // destroyed while it waits.
  auto impl = impl_;
  auto init = [impl](auto handler) { impl->open(OpenHandler(std::move(handler))); };
  // Delivers the error as a value, so it can be thrown as a qx::Error that names the operation.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, s] = co_await asio::async_initiate<decltype(token), void(error_code, YamuxStreamPtr)>(init, token);
  if (ec) {
    Error err = session_error("open stream", ec);
    throw err;
  }
  co_return s;
}

asio::awaitable<std::vector<YamuxStreamPtr>> Session::open_with(std::vector<std::string> first_bytes) {
  auto impl = impl_;
  std::size_t want = first_bytes.size();
  // do_open_many() consumes the strings it is given, and the originals are needed again if the
  // streams have to be opened one by one.
  std::vector<std::string> copy = first_bytes;
  auto init = [impl, &copy](auto handler) { impl->open_many(std::move(copy), OpenManyHandler(std::move(handler))); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, streams] =
      co_await asio::async_initiate<decltype(token), void(error_code, std::vector<YamuxStreamPtr>)>(init, token);
  if (ec) {
    Error err = session_error("open stream", ec);
    throw err;
  }
  // The bulk attempt opens all or none, so any other count means that `streams` is empty here.
  if (streams.size() == want) co_return streams;
  // One by one (the backlog of unacknowledged streams is full).
  std::exception_ptr failed;
  try {
    for (auto& first : first_bytes) {
      // Waits for a free backlog place when necessary, so later streams may open only after
      // earlier ones have been acknowledged.
      streams.push_back(co_await open());
      if (!first.empty()) co_await streams.back()->write_all(first);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Closes what was opened before the failure, including a stream whose first bytes could not be
    // written.
    for (auto& s : streams) s->close();
    std::rethrow_exception(failed);
  }
  co_return streams;
}

asio::awaitable<YamuxStreamPtr> Session::accept() {
  auto impl = impl_;
  auto init = [impl](auto handler) { impl->accept(OpenHandler(std::move(handler))); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, s] = co_await asio::async_initiate<decltype(token), void(error_code, YamuxStreamPtr)>(init, token);
  if (ec) {
    Error err = session_error("accept stream", ec);
    throw err;
  }
  co_return s;
}

asio::awaitable<std::vector<YamuxStreamPtr>> Session::accept_many(std::size_t n) {
  auto impl = impl_;
  // One initiation covers all n streams, so the caller resumes once, with the complete group or
  // with an error.
  auto init = [impl, n](auto handler) { impl->accept_many(n, OpenManyHandler(std::move(handler))); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, streams] =
      co_await asio::async_initiate<decltype(token), void(error_code, std::vector<YamuxStreamPtr>)>(init, token);
  if (ec) {
    Error err = session_error("accept stream", ec);
    throw err;
  }
  co_return streams;
}

asio::awaitable<std::chrono::steady_clock::duration> Session::ping() {
  auto impl = impl_;
  auto init = [impl](auto handler) { impl->ping(PingHandler(std::move(handler))); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, rtt] =
      co_await asio::async_initiate<decltype(token), void(error_code, std::chrono::steady_clock::duration)>(init,
                                                                                                            token);
  if (ec) {
    Error err = session_error("ping", ec);
    throw err;
  }
  co_return rtt;
}

void Session::go_away() { impl_->go_away(); }
void Session::close() { impl_->close(); }
bool Session::is_closed() const { return impl_->is_closed(); }
std::string Session::close_reason() const { return impl_->close_reason(); }
std::size_t Session::num_streams() const { return impl_->num_streams(); }
bool Session::is_client() const { return impl_->is_client(); }

asio::awaitable<void> Session::wait_closed() {
  // Also keeps the event alive while it is being waited for.
  auto impl = impl_;
  co_await impl->closed_event().wait();
}

namespace {
SessionPtr make_session(StreamPtr transport, Options opt, bool client) {
  // A backlog of zero would make every open() wait for an ACK that cannot come, since no SYN would
  // be sent.
  if (opt.accept_backlog == 0) throw Error("yamux: backlog must be positive");
  if (opt.enable_keep_alive && opt.keep_alive_interval.count() <= 0)
    throw Error("yamux: keep-alive interval must be positive");
  // new_outgoing() subtracts the initial window from this unsigned value, which would wrap if it
  // were smaller.
  if (opt.max_stream_window_size < kInitialStreamWindow)
    throw Error("yamux: MaxStreamWindowSize must be larger than " + std::to_string(kInitialStreamWindow));
  auto impl = std::make_shared<SessionImpl>(std::move(transport), opt, client);
  // Called once make_shared() has finished, as start() relies on shared_from_this().
  impl->start();
  return std::make_shared<Session>(std::move(impl));
}
}  // namespace

SessionPtr client(StreamPtr transport, Options options) { return make_session(std::move(transport), options, true); }
SessionPtr server(StreamPtr transport, Options options) { return make_session(std::move(transport), options, false); }

}  // namespace qx::yamux
