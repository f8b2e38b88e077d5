/*
 * Carries bytes over TCP sockets, Unix sockets and in-memory pipes behind one Stream interface,
 * and adds dialing, listening, address parsing and copying. Dialers and listeners wrap a connected
 * socket in a SocketStream, whose close and shutdown are dispatched to the socket's own executor.
 * The coroutine helpers (read_some, write_all, copy_buffer) are built on the streams' primitive
 * reads and writes, and bridge runs two such copies until either ends. CloseOnDone ties the end of
 * a context to an action; the dialers use it to break off a pending connect or lookup.
 */
#include "qx/stream.hpp"

#include "qx/copy.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>

#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using ulocal = asio::local::stream_protocol;

namespace qx {

Stream::~Stream() = default;
Listener::~Listener() = default;

namespace {

// Asio ends an operation cut short by a local close with operation_aborted, hence the
// closed-connection text. System errors go through errno_text, so they read the same as failures
// of the direct system calls below.
std::string ec_text(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
  return ec.message();
}

// A stream with an empty network() gets the short form, "read: EOF"; a Unix stream with an unnamed
// local end gives "read unix @->/run/x: EOF".
Error io_error(const char* op, const Stream& s, const error_code& ec) {
  std::string net = s.network();
  if (net.empty()) return Error(std::string(op) + ": " + ec_text(ec));
  return Error(std::string(op) + " " + net + " " + s.local_address() + "->" + s.remote_address() + ": " +
               ec_text(ec));
}

Executor fresh_strand_of(Executor ex) { return new_strand(std::move(ex)); }

// Posts even when the result is already known, so a handler does not run inside the call that
// started the operation. append binds the error and byte count to the handler as its arguments.
template <class H>
void post_complete(Executor fallback, H&& h, error_code ec, std::size_t n) {
  asio::post(fallback, asio::append(std::forward<H>(h), ec, n));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The addresses are kept as text from construction on, so error messages can still name both ends
// after the socket is closed or its descriptor has moved to another stream.
template <class Proto>
class SocketStream final : public Stream {
 public:
  // An open socket moved from another stream, with that stream's addresses.
  SocketStream(typename Proto::socket sock, std::string net, std::string local, std::string remote)
      : sock_(std::move(sock)), net_(std::move(net)), local_(std::move(local)), remote_(std::move(remote)) {}
  SocketStream(typename Proto::socket sock, std::string net) : sock_(std::move(sock)), net_(std::move(net)) {
    error_code ec;
    if constexpr (std::is_same_v<Proto, tcp>) {
      auto l = sock_.local_endpoint(ec);
      if (!ec) local_ = endpoint_text(l);
      auto r = sock_.remote_endpoint(ec);
      if (!ec) remote_ = endpoint_text(r);
      // Small writes go out at once instead of waiting for earlier data to be acknowledged. A
      // failure is ignored, since the stream works without the option.
      sock_.set_option(tcp::no_delay(true), ec);
    } else {
      auto l = sock_.local_endpoint(ec);
      // A connecting Unix socket is normally not bound to a path, so its name is empty and shows
      // as "@".
      local_ = (!ec && !l.path().empty()) ? l.path() : "@";
      auto r = sock_.remote_endpoint(ec);
      remote_ = (!ec && !r.path().empty()) ? r.path() : "@";
    }
  }
  executor_type get_executor() override { return sock_.get_executor(); }
  void shutdown_write() override {
    // The copy of self keeps the stream alive until the dispatched work has run. A caller already
    // on the socket's executor gets the shutdown inline; from elsewhere it is queued, so the
    // socket is not touched by two threads.
    auto self = shared_from_this();
    asio::dispatch(sock_.get_executor(), [this, self] {
      error_code ec;
      sock_.shutdown(asio::socket_base::shutdown_send, ec);
    });
  }
  void close() override {
    auto self = shared_from_this();
    asio::dispatch(sock_.get_executor(), [this, self] {
      error_code ec;
      sock_.shutdown(asio::socket_base::shutdown_both, ec);
      // Closing makes pending reads and writes complete with operation_aborted. Both calls put
      // their result in ec, so closing an already closed stream does nothing and does not throw.
      sock_.close(ec);
    });
  }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  std::string network() const override { return net_; }
  void set_remote(std::string r) { remote_ = std::move(r); }

  // See reclaim_idle. Runs while nothing else uses the socket.
  StreamPtr reclaim(Executor ex) {
    error_code ec;
    if (!sock_.is_open()) return nullptr;
    char probe;
    // Peeks without consuming or waiting. An idle, open connection has nothing to read and fails
    // with EAGAIN. A result of 0 means the peer has closed, a positive one means bytes that nobody
    // asked for, and other errors mean a broken socket: in all these cases the connection is given
    // up.
    ssize_t r = ::recv(sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      sock_.close(ec);
      return nullptr;
    }
    if (sock_.get_executor() == ex) return shared_from_this();
    typename Proto::socket moved(ex);
    auto adopt = [&](const auto& proto) -> bool {
      // An Asio socket cannot change its executor, so the descriptor is taken out of the old
      // socket and given to a new one. Between release and a successful assign no object owns it,
      // which is why the failure path below closes it by hand.
      int fd = sock_.release(ec);
      if (ec) {
        sock_.close(ec);
        return false;
      }
      moved.assign(proto, fd, ec);
      if (ec) {
        ::close(fd);
        return false;
      }
      return true;
    };
    bool ok;
    if constexpr (std::is_same_v<Proto, tcp>) {
      // assign() has to be told whether the descriptor is IPv4 or IPv6, and the local endpoint
      // carries that. It must be read before release(), after which the old socket has no
      // descriptor to ask.
      auto ep = sock_.local_endpoint(ec);
      ok = !ec && adopt(ep.protocol());
      if (!ok) sock_.close(ec);
    } else {
      ok = adopt(ulocal());
    }
    if (!ok) return nullptr;
    // The caller must go on with this new stream; the old one is left without a descriptor.
    return std::make_shared<SocketStream<Proto>>(std::move(moved), net_, local_, remote_);
  }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override { sock_.async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer b, IoHandler h) override { sock_.async_write_some(b, std::move(h)); }
  // Tries one direct send() and does not wait. The count returned may be less than the buffer; a
  // full send buffer gives would_block, which callers take as a sign to use the asynchronous path.
  std::size_t try_write_some(asio::const_buffer b, error_code& ec) override {
    if (!sock_.is_open()) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    while (true) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which by default ends the process.
      ssize_t r = ::send(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        ec = {};
        return static_cast<std::size_t>(r);
      }
      if (errno == EINTR) continue;
      ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? error_code(asio::error::would_block)
                                                     : error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  typename Proto::socket sock_;
  std::string net_, local_, remote_;
};

// Puts bytes already taken from a stream back in front of it. Only reads differ from the inner
// stream; try_write_some is not forwarded, so write_all on this type goes through async_write.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string network() const override { return inner_->network(); }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override {
    if (off_ < prefix_.size()) {
      // A read is served from the prefix or from the inner stream, not from both. With a 10-byte
      // prefix and a 4-byte buffer, reads return 4, 4 and 2 bytes, and the next one goes to the
      // inner stream.
      std::size_t n = std::min(b.size(), prefix_.size() - off_);
      std::memcpy(b.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) {
        // Frees the memory, as the stream may live long after its prefix is used up. With size and
        // offset both 0 the test above stays false from now on.
        prefix_.clear();
        prefix_.shrink_to_fit();
        off_ = 0;
      }
      post_complete(inner_->get_executor(), std::move(h), {}, n);
      return;
    }
    inner_->async_read_some(b, std::move(h));
  }
  void do_write_some(asio::const_buffer b, IoHandler h) override { inner_->async_write_some(b, std::move(h)); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  std::size_t off_ = 0;
};

// In-memory pipe: one shared state per direction.
struct PipeDir {
  // Guards the state shared by the two ends. Completion handlers are posted only after it is
  // unlocked.
  std::mutex mu;
  std::deque<char> data;
  bool eof = false;      // writer shut down
  bool aborted = false;  // reader closed
  // A read that found no data, kept until a write or a close completes it. While it is set, data
  // is empty. There is room for one, so a reader must let each read finish before it starts the
  // next.
  std::optional<std::pair<asio::mutable_buffer, IoHandler>> pending;
  Executor reader_ex;
};

// One end of the pipe. Its out_ is the other end's in_, so what one end writes the other reads,
// and each direction can end on its own.
class PipeEnd final : public Stream {
 public:
  PipeEnd(Executor ex, std::shared_ptr<PipeDir> in, std::shared_ptr<PipeDir> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  // Lets the peer see end of stream when this end is simply dropped. close() works on the shared
  // PipeDir objects and does not call shared_from_this, which would throw during destruction.
  ~PipeEnd() override { close(); }
  executor_type get_executor() override { return ex_; }
  void shutdown_write() override { finish(out_, false); }
  void close() override {
    // The peer can still read what was written before the close and then gets EOF. Marking in_ as
    // aborted makes this end's reads fail and the peer's writes end with broken_pipe.
    finish(out_, false);
    finish(in_, true);
  }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override {
    std::unique_lock lk(in_->mu);
    if (in_->aborted) {
      lk.unlock();
      post_complete(ex_, std::move(h), asio::error::operation_aborted, 0);
      return;
    }
    // Data is looked at before eof, so bytes written ahead of a shutdown are delivered before the
    // end is reported. An empty buffer completes at once with 0 bytes rather than becoming a
    // pending read.
    if (!in_->data.empty() || b.size() == 0) {
      std::size_t n = take(*in_, b);
      lk.unlock();
      post_complete(ex_, std::move(h), {}, n);
      return;
    }
    if (in_->eof) {
      lk.unlock();
      post_complete(ex_, std::move(h), asio::error::eof, 0);
      return;
    }
    in_->pending.emplace(b, std::move(h));
  }
  void do_write_some(asio::const_buffer b, IoHandler h) override {
    std::unique_lock lk(out_->mu);
    if (out_->aborted || out_->eof) {
      lk.unlock();
      post_complete(ex_, std::move(h), asio::error::broken_pipe, 0);
      return;
    }
    const char* p = static_cast<const char*>(b.data());
    // The whole buffer is stored, however much the reader has taken, so a write here completes in
    // full and does not wait for the other end.
    out_->data.insert(out_->data.end(), p, p + b.size());
    auto pend = std::move(out_->pending);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // next write would complete the same read again.
    out_->pending.reset();
    std::size_t n = 0;
    if (pend) n = take(*out_, pend->first);
    lk.unlock();
    if (pend) post_complete(ex_, std::move(pend->second), {}, n);
    post_complete(ex_, std::move(h), {}, b.size());
  }

 private:
  static std::size_t take(PipeDir& d, asio::mutable_buffer b) {
    std::size_t n = std::min(b.size(), d.data.size());
    std::copy_n(d.data.begin(), n, static_cast<char*>(b.data()));
    d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // Ends one direction; with abort it is the reading side that closes. A waiting read is completed
  // here, since no later write could do so. Repeated calls are harmless: the flags are already set
  // and pending is empty.
  void finish(const std::shared_ptr<PipeDir>& d, bool abort) {
    std::unique_lock lk(d->mu);
    if (abort) d->aborted = true;
    d->eof = true;
    auto pend = std::move(d->pending);
    d->pending.reset();
    std::size_t n = 0;
    bool have = pend && !abort && !d->data.empty();
    if (have) n = take(*d, pend->first);
    lk.unlock();
    if (pend)
      post_complete(ex_, std::move(pend->second),
                    abort ? error_code(asio::error::operation_aborted) : (have ? error_code() : error_code(asio::error::eof)),
                    n);
  }
  Executor ex_;
  std::shared_ptr<PipeDir> in_, out_;
};

int make_cloexec_socket(int family, std::string& err) {
  // The flags are set as the descriptor is created, so a fork and exec on another thread cannot
  // inherit it in between. Non-blocking mode also matters to the accept loop, which calls accept4
  // directly.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) err = errno_text(errno);
  return fd;
}

}  // namespace

// --- Stream helpers --------------------------------------------------------------

asio::awaitable<std::size_t> Stream::read_some(char* data, std::size_t size) {
  if (size == 0) co_return 0;
  auto [ec, n] = co_await async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  // End of stream is a normal result here and shows as 0 bytes. Since an empty buffer returns 0 as
  // well, callers that take 0 for the end must pass a non-empty one.
  if (ec == asio::error::eof) co_return n;
  // Bytes that arrive together with an error are returned first.
  if (ec && n == 0) throw io_error("read", *this, ec);
  co_return n;
}

asio::awaitable<std::size_t> Stream::read_some(char* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) co_return 0;
  auto [e, n] = co_await async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  // Unlike the throwing overload, this one leaves EOF in ec, so a caller can tell a clean end from
  // other failures. If any bytes were read the error is dropped and the bytes are returned.
  ec = n > 0 ? error_code() : e;
  co_return n;
}

std::size_t Stream::try_write_some(asio::const_buffer, error_code& ec) {
  // The default for streams without a direct write: the error makes write_all leave its loop and
  // use async_write for all the data.
  ec = asio::error::operation_not_supported;
  return 0;
}

asio::awaitable<void> Stream::write_all(std::string_view data) {
  // Most writes fit the socket's send buffer: they go out here and the
  // coroutine does not suspend (no completion handed through the executor).
  while (!data.empty()) {
    error_code ec;
    std::size_t n = try_write_some(asio::buffer(data.data(), data.size()), ec);
    // Any error ends the fast path, not only would_block. async_write then sends what is left,
    // starting after the bytes already accepted, and reports the real failure if there is one.
    if (ec || n == 0) break;
    data.remove_prefix(n);
  }
  if (data.empty()) co_return;
  auto [ec, n] = co_await asio::async_write(*this, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) throw io_error("write", *this, ec);
}

asio::awaitable<void> Stream::write_all(std::string_view data, error_code& ec) {
  ec = {};
  while (!data.empty()) {
    error_code tec;
    std::size_t n = try_write_some(asio::buffer(data.data(), data.size()), tec);
    if (tec || n == 0) break;
    data.remove_prefix(n);
  }
  if (data.empty()) co_return;
  auto [e, n] = co_await asio::async_write(*this, asio::buffer(data.data(), data.size()),
                                           asio::as_tuple(asio::use_awaitable));
  ec = e;
}

asio::awaitable<std::string> Stream::read_to_end(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // The last read is cut so the result cannot exceed the limit: with a limit of 20000 the reads
    // ask for at most 16384 and then 3616 bytes. A result of exactly limit bytes does not tell
    // whether more would follow.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    std::size_t n = co_await read_some(buf, want);
    if (n == 0) break;
    out.append(buf, n);
  }
  co_return out;
}

StreamPtr reclaim_idle(StreamPtr s, asio::any_io_executor ex) {
  if (auto t = std::dynamic_pointer_cast<SocketStream<tcp>>(s)) return t->reclaim(std::move(ex));
  if (auto u = std::dynamic_pointer_cast<SocketStream<ulocal>>(s)) return u->reclaim(std::move(ex));
  // Other kinds of stream have no descriptor to move, so they are closed and, as with a dead
  // connection, the caller gets null.
  if (s) s->close();
  return nullptr;
}

StreamPtr prepend_bytes(StreamPtr inner, std::string prefix) {
  // Without a prefix no wrapper is added, so a plain socket stream can still be recognised by
  // reclaim_idle.
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixedStream>(std::move(inner), std::move(prefix));
}

std::pair<StreamPtr, StreamPtr> make_pipe(asio::any_io_executor ex) {
  auto ab = std::make_shared<PipeDir>();
  auto ba = std::make_shared<PipeDir>();
  // The directions are crossed: a reads from ba and writes to ab, b the reverse.
  auto a = std::make_shared<PipeEnd>(ex, ba, ab);
  auto b = std::make_shared<PipeEnd>(ex, ab, ba);
  return {a, b};
}

// Copies until src ends and returns the number of bytes written. The buffer must not be empty,
// because a read of size 0 returns 0 and would pass for the end. Read and write errors are thrown
// to the caller; on_write runs after each chunk is fully written.
asio::awaitable<std::uint64_t> copy_buffer(Stream& src, Stream& dst, std::span<char> buffer,
                                           const std::function<void()>& on_write) {
  std::uint64_t total = 0;
  while (true) {
    std::size_t n = co_await src.read_some(buffer.data(), buffer.size());
    if (n == 0) co_return total;
    co_await dst.write_all(std::string_view(buffer.data(), n));
    total += n;
    if (on_write) on_write();
  }
}

namespace {
constexpr std::size_t kCopyBufferSize = 32 * 1024;
}  // namespace

asio::awaitable<std::uint64_t> copy_stream(Stream& src, Stream& dst) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  co_return co_await copy_buffer(src, dst, std::span<char>(buf.get(), kCopyBufferSize));
}

asio::awaitable<void> bridge(StreamPtr a, StreamPtr b) {
  struct Pair {
    int finished = 0;
    Event all_done;
  };
  // Shared with both copies, so the counter and event outlive this frame if the wait below ends
  // early with an exception.
  auto pair = std::make_shared<Pair>();
  // The first direction to end, cleanly or not, closes both streams, which ends the other.
  auto direction = [](StreamPtr src, StreamPtr dst, std::shared_ptr<Pair> pair) -> asio::awaitable<void> {
    // Uninitialised: the copy only ever reads into it.
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    // An error in one direction is treated like its end: closing both streams is the whole
    // response, and the caller of bridge is not told.
    try {
      co_await copy_buffer(*src, *dst, std::span<char>(buf.get(), kCopyBufferSize));
    } catch (...) {
    }
    src->close();
    dst->close();
    if (++pair->finished == 2) pair->all_done.set();
  };
  // Both copies share the caller's strand, so the pair needs no lock.
  auto ex = co_await asio::this_coro::executor;
  // spawn_on keeps the copies on this executor; spawn would give each its own strand and leave the
  // counter unguarded. The lambda has no captures: its arguments are stored in the coroutine
  // frame, which outlives the lambda object.
  spawn_on(ex, direction(b, a, pair), "bridge");
  spawn_on(ex, direction(a, b, pair), "bridge");
  co_await pair->all_done.wait();
}

// --- CloseOnDone ------------------------------------------------------------------

struct CloseOnDone::Impl {
  // Guards released, fired, action and timer, because a context may end on a different thread from
  // the one calling release().
  std::mutex mu;
  bool released = false;
  bool fired = false;
  std::function<void()> action;
  Context::Registration reg;
  std::shared_ptr<asio::steady_timer> timer;
  Executor ex;

  // Runs the action at most once, whichever of deadline and cancellation comes first. The action
  // is taken out under the lock but called outside it, so it may itself call release() or fired()
  // without deadlocking.
  void fire() {
    std::function<void()> a;
    {
      std::lock_guard lk(mu);
      if (released || fired) return;
      fired = true;
      a = std::move(action);
    }
    if (a) a();
  }
};

CloseOnDone::CloseOnDone(const Context& ctx, StreamPtr stream)
    : CloseOnDone(ctx, stream->get_executor(), [stream] { stream->close(); }) {}

CloseOnDone::CloseOnDone(const Context& ctx, asio::any_io_executor ex, std::function<void()> on_done)
    : impl_(std::make_shared<Impl>()) {
  impl_->action = std::move(on_done);
  impl_->ex = ex;
  // The timer and the cancel callback hold only weak references. Impl owns both of them, so a
  // strong reference would form a cycle and keep the action alive after the guard is gone.
  std::weak_ptr<Impl> weak = impl_;
  // If the context has already ended, the action runs inside this constructor and nothing is
  // registered.
  if (ctx.done()) {
    impl_->fire();
    return;
  }
  if (auto d = ctx.deadline()) {
    impl_->timer = std::make_shared<asio::steady_timer>(ex, *d);
    impl_->timer->async_wait([weak](error_code ec) {
      // Set when release() cancels the timer.
      if (ec) return;
      if (auto i = weak.lock()) i->fire();
    });
  }
  impl_->reg = ctx.on_cancel([weak] {
    if (auto i = weak.lock()) i->fire();
  });
}

CloseOnDone& CloseOnDone::operator=(CloseOnDone&& o) noexcept {
  // The guard being replaced is disarmed first; its action must not run on behalf of an object
  // that now watches something else.
  release();
  impl_ = std::move(o.impl_);
  return *this;
}

CloseOnDone::~CloseOnDone() { release(); }

// Disarms the guard; later calls do nothing. It does not wait for an action that fire() has
// already taken out, so code that must know checks fired() afterwards, as the dialers do.
void CloseOnDone::release() {
  if (!impl_) return;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(impl_->mu);
    impl_->released = true;
    impl_->action = nullptr;
    timer = std::move(impl_->timer);
  }
  // Done without holding mu, which a cancel callback running at this moment would want in fire().
  impl_->reg.reset();
  // A timer must not be used from two threads at once, so the cancel runs on its executor; the
  // capture keeps the timer alive until then.
  if (timer) asio::post(impl_->ex, [timer] { timer->cancel(); });
}

// Still valid after release(), which leaves impl_ in place. A moved-from guard reports false.
bool CloseOnDone::fired() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->fired;
}

// --- Addresses ----------------------------------------------------------------------

std::string Address::to_string() const {
  if (kind == Kind::unix_socket) return path;
  return join_host_port(host, std::to_string(port));
}

// Brackets allow an IPv6 host: "[::1]:80" has its ']' at index 4 and gives "::1" and "80". Either
// part may come back empty, as in ":80", and the port is not checked here.
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
  auto missing = [&] { return Error("address " + std::string(hp) + ": missing port in address"); };
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) throw Error("address " + std::string(hp) + ": missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') throw missing();
    return {std::string(hp.substr(1, end - 1)), std::string(hp.substr(end + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) throw missing();
  // More than one colon outside brackets is ambiguous: in "::1" the last group could be a port or
  // part of the address, so it is refused.
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    throw Error("address " + std::string(hp) + ": too many colons in address");
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  // A host with a colon gets brackets, so split_host_port can take the result apart again.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Address parse_address(std::string_view text) {
  Address a;
  if (text.rfind("unix://", 0) == 0) {
    a.kind = Address::Kind::unix_socket;
    a.path = std::string(text.substr(7));
    return a;
  }
  if (text.rfind("unix:", 0) == 0) {
    a.kind = Address::Kind::unix_socket;
    a.path = std::string(text.substr(5));
    return a;
  }
  if (!text.empty() && text[0] == '/') {
    a.kind = Address::Kind::unix_socket;
    a.path = std::string(text);
    return a;
  }
  auto [host, port] = split_host_port(text);
  auto p = parse_int(port);
  // Port 0 passes; when listening it lets the system choose a free port.
  if (!p || *p < 0 || *p > 65535) throw Error("address " + std::string(text) + ": invalid port");
  a.host = host;
  a.port = static_cast<std::uint16_t>(*p);
  return a;
}

// --- Dialing ----------------------------------------------------------------------------

asio::awaitable<StreamPtr> dial_unix(OpeningCtx octx, std::string_view path) {
  const Context& ctx = octx.ctx;
  ctx.check();
  auto ex = co_await asio::this_coro::executor;
  std::string label = "dial unix " + std::string(path);
  std::string err;
  int fd = make_cloexec_socket(AF_UNIX, err);
  if (fd < 0) throw Error(label + ": socket: " + err);
  ulocal::socket sock(ex);
  error_code ec;
  sock.assign(ulocal(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(label + ": " + ec_text(ec));
  }
  // The close posted by the guard may run after this frame has ended, so the socket is shared with
  // it instead of living only in the frame.
  auto sp = std::make_shared<ulocal::socket>(std::move(sock));
  CloseOnDone guard(ctx, ex, [sp, ex] {
    asio::post(ex, [sp] {
      error_code e;
      sp->close(e);
    });
  });
  // The path needs room for a terminating zero in sun_path. Checking here gives an error with this
  // label, where Asio's endpoint constructor would throw its own exception.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) throw Error(label + ": connect: invalid argument");
  auto [cec] = co_await sp->async_connect(ulocal::endpoint(std::string(path)), asio::as_tuple(asio::use_awaitable));
  guard.release();
  // After release() no new close can start, so if fired() is false the socket is ours to keep.
  // This comes before the test of cec because a connect broken off by the guard also fails, and
  // the caller should see the context's error instead.
  if (guard.fired() || ctx.done()) {
    error_code e;
    sp->close(e);
    throw ctx.err();
  }
  if (cec) throw Error(label + ": connect: " + ec_text(cec));
  auto s = std::make_shared<SocketStream<ulocal>>(std::move(*sp), "unix");
  s->set_remote(std::string(path));
  co_return s;
}

asio::awaitable<StreamPtr> dial_tcp(OpeningCtx octx, std::string_view host_port) {
  const Context& ctx = octx.ctx;
  ctx.check();
  auto ex = co_await asio::this_coro::executor;
  std::string label = "dial tcp " + std::string(host_port);
  auto [host, port_text] = split_host_port(host_port);
  auto port = parse_int(port_text);
  if (!port || *port < 0 || *port > 65535) throw Error(label + ": unknown port");
  std::vector<tcp::endpoint> eps;
  error_code aec;
  // An empty host means the local machine. Literal addresses parse here and skip the lookup.
  auto addr = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, aec);
  if (!aec) {
    eps.emplace_back(addr, static_cast<std::uint16_t>(*port));
  } else {
    // Names are resolved only here (getaddrinfo).
    // The context may end on any thread and after this frame has moved on:
    // the cancel runs on the resolver's executor and keeps the resolver alive.
    auto res = std::make_shared<tcp::resolver>(ex);
    CloseOnDone rguard(ctx, ex, [res, ex] { asio::post(ex, [res] { res->cancel(); }); });
    std::string service = std::to_string(*port);
    auto [rec, results] = co_await res->async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    rguard.release();
    // Tested before rec, since a cancelled lookup reports an error too.
    if (ctx.done()) throw ctx.err();
    if (rec) throw Error(label + ": lookup " + host + ": " + (rec == asio::error::host_not_found ? "no such host" : ec_text(rec)));
    for (auto& r : results) eps.push_back(r.endpoint());
  }
  std::string last = "no addresses";
  // Addresses are tried one after another in the resolver's order, each with a new socket and its
  // own guard, and the first to connect wins. A failed connect moves on to the next, while failing
  // to create a socket ends the dial. Only the last connect error is reported.
  for (auto& ep : eps) {
    std::string err;
    int fd = make_cloexec_socket(ep.address().is_v6() ? AF_INET6 : AF_INET, err);
    if (fd < 0) throw Error(label + ": socket: " + err);
    auto sp = std::make_shared<tcp::socket>(ex);
    error_code ec;
    sp->assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      throw Error(label + ": " + ec_text(ec));
    }
    CloseOnDone guard(ctx, ex, [sp, ex] {
      asio::post(ex, [sp] {
        error_code e;
        sp->close(e);
      });
    });
    auto [cec] = co_await sp->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    guard.release();
    if (guard.fired() || ctx.done()) {
      error_code e;
      sp->close(e);
      throw ctx.err();
    }
    if (!cec) co_return std::make_shared<SocketStream<tcp>>(std::move(*sp), "tcp");
    last = "connect: " + ec_text(cec);
  }
  throw Error(label + ": " + last);
}

asio::awaitable<StreamPtr> dial(OpeningCtx ctx, const Address& addr) {
  if (addr.kind == Address::Kind::unix_socket) co_return co_await dial_unix(std::move(ctx), addr.path);
  // The joined string is a temporary that lives until this co_await expression ends, which keeps
  // the view held by dial_tcp valid for the whole dial.
  co_return co_await dial_tcp(std::move(ctx), join_host_port(addr.host, std::to_string(addr.port)));
}

// --- Listening ---------------------------------------------------------------------------

namespace {

template <class Proto>
class SocketListener final : public Listener, public std::enable_shared_from_this<SocketListener<Proto>> {
 public:
  SocketListener(typename Proto::acceptor acc, std::string addr, std::uint16_t port)
      : acc_(std::move(acc)), addr_(std::move(addr)), port_(port) {}

  // Every use of the acceptor runs on its strand, where close() runs too: callers await
  // from any executor.
  asio::awaitable<StreamPtr> accept() override {
    // Keeps the listener alive while the accept is pending, even if its other owners drop it.
    auto self = this->shared_from_this();
    auto ex = acc_.get_executor();
    asio::awaitable<StreamPtr> op = self->accept_on_strand();
    StreamPtr s = co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    co_return s;
  }
  void close() override {
    auto self = this->shared_from_this();
    asio::dispatch(acc_.get_executor(), [self] {
      error_code ec;
      // Wakes a waiting accept with operation_aborted, which it turns into the closed-connection
      // error.
      self->acc_.cancel(ec);
      self->acc_.close(ec);
    });
  }
  std::string address() const override { return addr_; }
  std::uint16_t port() const override { return port_; }

 private:
  asio::awaitable<StreamPtr> accept_on_strand() {
    while (true) {
      // Waits only for readiness; accept4 below then takes the connection, so that close-on-exec
      // is set from the start and the socket's executor can be chosen afterwards.
      auto [ec] = co_await acc_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acc_.is_open())
          throw Error("accept " + addr_ + ": use of closed network connection");
        throw Error("accept " + addr_ + ": " + ec_text(ec));
      }
      // close() may have run between the end of the wait and this point.
      if (!acc_.is_open()) throw Error("accept " + addr_ + ": use of closed network connection");
      int fd = ::accept4(acc_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        // These concern a single attempt, such as a peer that left before it was accepted or a
        // signal, and the listener itself still works.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors: back off briefly instead of spinning.
          asio::steady_timer t(acc_.get_executor(), std::chrono::milliseconds(50));
          // The connection stays queued, so the wait for readiness would return at once without
          // this pause.
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        throw Error("accept " + addr_ + ": " + errno_text(e));
      }
      // Each connection gets a strand of its own on the loop that spread picks, so accepted
      // connections are shared out among the runtime's loops instead of all staying on the
      // listener's.
      auto strand = fresh_strand_of(spread(acc_.get_executor()));
      typename Proto::socket sock(strand);
      error_code aec;
      if constexpr (std::is_same_v<Proto, tcp>)
        sock.assign(acc_.local_endpoint(aec).protocol(), fd, aec);
      else
        sock.assign(ulocal(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      co_return std::make_shared<SocketStream<Proto>>(std::move(sock),
                                                       std::is_same_v<Proto, tcp> ? "tcp" : "unix");
    }
  }

  typename Proto::acceptor acc_;
  std::string addr_;
  std::uint16_t port_;
};

}  // namespace

ListenerPtr listen(asio::any_io_executor ex, const Address& addr) {
  // The acceptor gets its own strand, on which accept and close then take turns.
  auto lex = fresh_strand_of(ex);
  if (addr.kind == Address::Kind::unix_socket) {
    std::string label = "listen unix " + addr.path;
    std::string err;
    int fd = make_cloexec_socket(AF_UNIX, err);
    if (fd < 0) throw Error(label + ": socket: " + err);
    ulocal::acceptor acc(lex);
    error_code ec;
    acc.assign(ulocal(), fd, ec);
    if (ec) {
      ::close(fd);
      throw Error(label + ": " + ec_text(ec));
    }
    if (addr.path.size() >= sizeof(sockaddr_un{}.sun_path)) throw Error(label + ": bind: invalid argument");
    // Creates the socket file and fails if the path already exists; nothing here removes an old
    // one.
    acc.bind(ulocal::endpoint(addr.path), ec);
    if (ec) throw Error(label + ": bind: " + ec_text(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error(label + ": listen: " + ec_text(ec));
    return std::make_shared<SocketListener<ulocal>>(std::move(acc), addr.path, 0);
  }
  std::string label = "listen tcp " + addr.to_string();
  tcp::endpoint ep;
  bool dual = false;
  if (addr.host.empty()) {
    // An IPv6 wildcard socket with v6_only off also takes IPv4 connections, so one acceptor covers
    // both.
    ep = tcp::endpoint(asio::ip::address_v6::any(), addr.port);
    dual = true;
  } else {
    error_code aec;
    auto a = asio::ip::make_address(addr.host, aec);
    if (aec) {
      // Listening does no name lookup: apart from this one name, the host must be a literal
      // address.
      if (addr.host == "localhost")
        a = asio::ip::make_address("127.0.0.1");
      else
        throw Error(label + ": lookup " + addr.host + ": no such host");
    }
    ep = tcp::endpoint(a, addr.port);
  }
  auto open_bind = [&](const tcp::endpoint& e, bool v6only_off) -> tcp::acceptor {
    std::string err;
    int fd = make_cloexec_socket(e.address().is_v6() ? AF_INET6 : AF_INET, err);
    if (fd < 0) throw Error(label + ": socket: " + err);
    tcp::acceptor acc(lex);
    error_code ec;
    acc.assign(e.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      throw Error(label + ": " + ec_text(ec));
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. This
    // option and v6_only must be set before bind to have effect. If a later step throws, acc
    // closes the descriptor.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (v6only_off) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(e, ec);
    if (ec) throw Error(label + ": bind: " + ec_text(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error(label + ": listen: " + ec_text(ec));
    return acc;
  };
  tcp::acceptor acc(lex);
  try {
    acc = open_bind(ep, dual);
  } catch (const Error& e) {
    if (!dual) throw;
    // No IPv6 on this host: all IPv4 interfaces.
    std::string what = e.what();
    // A port in use is a real failure, and retrying on IPv4 could hide it. The test relies on the
    // message built in open_bind and the wording of errno_text, so they must change together.
    if (what.find("bind: address already in use") != std::string::npos) throw;
    acc = open_bind(tcp::endpoint(asio::ip::address_v4::any(), addr.port), false);
  }
  error_code ec;
  auto local = acc.local_endpoint(ec);
  // For a requested port of 0 this is the port the system chose.
  std::uint16_t port = ec ? addr.port : local.port();
  std::string shown = endpoint_text(local);
  if (dual) shown = "[::]:" + std::to_string(port);
  return std::make_shared<SocketListener<tcp>>(std::move(acc), shown, port);
}

ListenerPtr listen(asio::any_io_executor ex, std::string_view addr_text) {
  return listen(std::move(ex), parse_address(addr_text));
}

}  // namespace qx
