// yamux sessions: the wire format against hand-written bytes, the session
// rules against a scripted peer that writes frames by hand, and
// interoperability with hashicorp's Go implementation (a separate process,
// as server and as client).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx/http_client.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/yamux.hpp"

extern char** environ;

namespace ym = qx::yamux;
using qx::awaitable;
using namespace std::chrono_literals;

namespace {

qx::Runtime& rt() {
  static qx::Runtime* r = new qx::Runtime(4);
  return *r;
}

// Runs a coroutine to its end, failing (not hanging) when a fault keeps it waiting.
template <class F>
void run(F&& f) {
  auto ctx = qx::Context().with_timeout(120s);
  qx::block_on(rt().executor(), qx::with_ctx(ctx, f()));
}

// The byte sequence both sides generate (xorshift32, as the Go peer).
std::string generated(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed | 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += d[md[i] >> 4];
      out += d[md[i] & 15];
    }
    return out;
  }
};
std::string sha256_hex(std::string_view s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex();
}

awaitable<void> read_exact(qx::Stream& s, char* p, std::size_t n) {
  while (n > 0) {
    std::size_t k = co_await s.read_some(p, n);
    if (k == 0) throw qx::Error("unexpected end of stream");
    p += k;
    n -= k;
  }
}

awaitable<std::string> read_line(qx::Stream& s) {
  std::string line;
  char c = 0;
  while (co_await s.read_some(&c, 1) == 1) {
    if (c == '\n') co_return line;
    line += c;
  }
  co_return line;
}

// The error code a read or write ends with (none when it succeeds).
awaitable<boost::system::error_code> read_error(qx::Stream& s) {
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
  }
}
awaitable<boost::system::error_code> write_error(qx::Stream& s, std::size_t total) {
  std::string chunk(64 * 1024, 'w');
  std::size_t sent = 0;
  while (sent < total) {
    auto [ec, n] =
        co_await s.async_write_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    sent += n;
  }
  co_return boost::system::error_code();
}

// Starts a coroutine now (co_spawn with use_awaitable would start it only
// when awaited) and lets the test await its result later.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<qx::Event> done = std::make_shared<qx::Event>();
  awaitable<T> get() {
    co_await done->wait();
    co_return std::move(**result);
  }
};
template <class T>
Started<T> start(awaitable<T> a) {
  Started<T> s;
  qx::spawn(rt().executor(), [](awaitable<T> a, Started<T> s) -> awaitable<void> {
    s.result->emplace(co_await std::move(a));
    s.done->set();
  }(std::move(a), s));
  return s;
}

std::string frame(ym::FrameType t, std::uint16_t fl, std::uint32_t id, std::uint32_t len, std::string_view body = {}) {
  unsigned char h[ym::kHeaderSize];
  ym::Header hd{.type = t, .flags = fl, .stream_id = id, .length = len};
  ym::encode_header(hd, h);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(body);
}

struct RawFrame {
  ym::Header h;
  std::string body;
};
awaitable<RawFrame> read_frame(qx::Stream& s) {
  char h[ym::kHeaderSize];
  co_await read_exact(s, h, sizeof h);
  RawFrame f;
  f.h = ym::decode_header(reinterpret_cast<unsigned char*>(h));
  if (f.h.type == ym::FrameType::data && f.h.length > 0) {
    f.body.resize(f.h.length);
    co_await read_exact(s, f.body.data(), f.body.size());
  }
  co_return f;
}
// Reads frames until one matches (keep-alive pings and window updates pass by).
template <class Pred>
awaitable<RawFrame> read_until(qx::Stream& s, Pred pred) {
  while (true) {
    RawFrame f = co_await read_frame(s);
    if (pred(f)) co_return f;
  }
}

int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor while listing /proc/self/fd
}

// Open sockets of this process (transports and listeners; the sanitizer
// runtimes open and close other descriptors of their own at any time).
int count_sockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// --- golden bytes --------------------------------------------------------------------

TEST(YamuxHeader, EncodesAndDecodesEveryTypeAndFlag) {
  struct Case {
    ym::Header h;
    std::string bytes;
  };
  using T = ym::FrameType;
  const Case cases[] = {
      {{0, T::data, 0, 1, 5}, std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x05", 12)},
      {{0, T::window_update, 1, 1, 0}, std::string("\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {{0, T::window_update, 2, 2, 262144}, std::string("\x00\x01\x00\x02\x00\x00\x00\x02\x00\x04\x00\x00", 12)},
      {{0, T::window_update, 4, 3, 0}, std::string("\x00\x01\x00\x04\x00\x00\x00\x03\x00\x00\x00\x00", 12)},
      {{0, T::window_update, 8, 0xfffffffd, 0}, std::string("\x00\x01\x00\x08\xff\xff\xff\xfd\x00\x00\x00\x00", 12)},
      {{0, T::data, 6, 0x01020304, 0x0a0b0c0d}, std::string("\x00\x00\x00\x06\x01\x02\x03\x04\x0a\x0b\x0c\x0d", 12)},
      {{0, T::ping, 1, 0, 0x12345678}, std::string("\x00\x02\x00\x01\x00\x00\x00\x00\x12\x34\x56\x78", 12)},
      {{0, T::ping, 2, 0, 0xffffffff}, std::string("\x00\x02\x00\x02\x00\x00\x00\x00\xff\xff\xff\xff", 12)},
      {{0, T::go_away, 0, 0, 0}, std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {{0, T::go_away, 0, 0, 1}, std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 12)},
      {{0, T::go_away, 0, 0, 2}, std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02", 12)},
      {{0, T::data, 0x8000, 0x80000000, 0x80000000},
       std::string("\x00\x00\x80\x00\x80\x00\x00\x00\x80\x00\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    unsigned char out[ym::kHeaderSize];
    ym::encode_header(c.h, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), c.bytes);
    EXPECT_EQ(ym::decode_header(reinterpret_cast<const unsigned char*>(c.bytes.data())), c.h);
  }
  EXPECT_EQ(ym::flags::syn | ym::flags::ack | ym::flags::fin | ym::flags::rst, 15);
}

// --- a scripted peer ---------------------------------------------------------------------
// The test is the peer: it writes frames by hand on one end of a pipe and
// reads what the session sends on it.

struct Scripted {
  qx::StreamPtr mine, peer;
  ym::SessionPtr session;
  explicit Scripted(bool client, ym::Options opt = {}) {
    auto [a, b] = qx::make_pipe(rt().make_strand());
    mine = a;
    peer = b;
    opt.enable_keep_alive = opt.enable_keep_alive && opt.keep_alive_interval < 1h;
    session = client ? ym::client(mine, opt) : ym::server(mine, opt);
  }
  ~Scripted() {
    session->close();
    peer->close();
  }
};

ym::Options quiet() {
  ym::Options o;
  o.enable_keep_alive = false;
  return o;
}

TEST(YamuxScripted, OpensWithSynAndStreamIdsOfItsSide) {
  struct Case {
    bool client;
    std::uint32_t first, second;
  };
  for (auto c : {Case{true, 1, 3}, Case{false, 2, 4}}) {
    Scripted s(c.client, quiet());
    run([&]() -> awaitable<void> {
      auto a = co_await s.session->open();
      auto b = co_await s.session->open();
      EXPECT_EQ(a->id(), c.first);
      EXPECT_EQ(b->id(), c.second);
      for (auto id : {c.first, c.second}) {
        RawFrame f = co_await read_frame(*s.peer);
        EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::syn, id, 0}));
      }
      co_await a->write_all("hi");
      RawFrame f = co_await read_frame(*s.peer);
      EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::data, 0, c.first, 2}));
      EXPECT_EQ(f.body, "hi");
    });
  }
}

// open_with: each SYN is followed by its stream's first bytes, in order; the
// bytes count against the stream's window. With a backlog too small for all
// of them at once the streams are opened one by one (the third waits for an
// ACK), with the same frames on the wire.
TEST(YamuxScripted, OpenWithSendsEachStreamsFirstBytesBehindItsSyn) {
  for (std::size_t backlog : {std::size_t(256), std::size_t(2)}) {
    SCOPED_TRACE(backlog);
    ym::Options opt = quiet();
    opt.accept_backlog = backlog;
    Scripted s(true, opt);
    run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<ym::YamuxStreamPtr> got;
      auto opening = std::make_shared<qx::Event>();
      qx::spawn_on(ex, [](Scripted& s, std::vector<ym::YamuxStreamPtr>& got,
                          std::shared_ptr<qx::Event> done) -> awaitable<void> {
        std::vector<std::string> first{"control\n", "", "up\n"};
        got = co_await s.session->open_with(std::move(first));
        done->set();
      }(s, got, opening));
      struct Want {
        std::uint16_t type, flags;
        std::uint32_t id;
        std::string body;
      };
      std::vector<Want> want{{0x1, ym::flags::syn, 1, ""}, {0x0, 0, 1, "control\n"}, {0x1, ym::flags::syn, 3, ""},
                             {0x1, ym::flags::syn, 5, ""}, {0x0, 0, 5, "up\n"}};
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (backlog == 2 && i == 3) {
          // The third open waits for room in the backlog.
          co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::ack, 1, 0));
        }
        RawFrame f = co_await read_frame(*s.peer);
        EXPECT_EQ(static_cast<int>(f.h.type), want[i].type) << i;
        EXPECT_EQ(f.h.flags, want[i].flags) << i;
        EXPECT_EQ(f.h.stream_id, want[i].id) << i;
        EXPECT_EQ(f.body, want[i].body) << i;
      }
      co_await opening->wait();
      EXPECT_EQ(got.size(), 3u);
      // "control\n" came out of stream 1's window: what is left of it goes
      // out, one byte more waits (a ping's answer comes first).
      std::string rest(ym::kInitialStreamWindow - 8 + 1, 'x');
      qx::spawn_on(ex, [](ym::YamuxStreamPtr st, const std::string& d) -> awaitable<void> {
        co_await st->write_all(d);
      }(got[0], rest));
      std::size_t sent = 0;
      while (sent < rest.size() - 1) {
        RawFrame f = co_await read_frame(*s.peer);
        EXPECT_EQ(f.h.type, ym::FrameType::data);
        sent += f.h.length;
      }
      EXPECT_EQ(sent, rest.size() - 1);
      co_await s.peer->write_all(frame(ym::FrameType::ping, ym::flags::syn, 0, 9));
      RawFrame f = co_await read_frame(*s.peer);
      EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::ping, ym::flags::ack, 0, 9}));
      s.session->close();
    });
  }
}

TEST(YamuxScripted, WindowUpdateOnlyAfterTheReaderConsumedHalf) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await read_frame(*s.peer);  // SYN
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::ack, 1, 0));
    // A whole window arrives; nothing is read yet: no update may be sent.
    std::string big(ym::kInitialStreamWindow, 'x');
    co_await s.peer->write_all(frame(ym::FrameType::data, 0, 1, big.size(), big));
    std::vector<char> buf(ym::kInitialStreamWindow / 2 - 1);
    co_await read_exact(*st, buf.data(), buf.size());
    // A ping now: its answer arriving first proves no update was queued before it.
    co_await s.peer->write_all(frame(ym::FrameType::ping, ym::flags::syn, 0, 77));
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::ping, ym::flags::ack, 0, 77}));
    // One more byte makes half the window consumed.
    co_await read_exact(*st, buf.data(), 1);
    f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, 0, 1, ym::kInitialStreamWindow / 2}));
  });
}

TEST(YamuxScripted, AcceptAfterPartOfAFrameArrivedGrantsNoExtraWindow) {
  Scripted s(false, quiet());
  run([&]() -> awaitable<void> {
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 1, 0));
    // A whole window announced, half of it sent: the rest is still on its way.
    std::string half(ym::kInitialStreamWindow / 2, 'x');
    co_await s.peer->write_all(frame(ym::FrameType::data, 0, 1, ym::kInitialStreamWindow, half));
    auto st = co_await s.session->accept();
    RawFrame ack = co_await read_frame(*s.peer);
    EXPECT_EQ(ack.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::ack, 1, 0}));
    co_await s.peer->write_all(half);
    std::vector<char> buf(ym::kInitialStreamWindow);
    co_await read_exact(*st, buf.data(), buf.size());
    // Everything read: the updates (each of at least half the window) give
    // back no more than was consumed. The ping's answer ends the count.
    co_await s.peer->write_all(frame(ym::FrameType::ping, ym::flags::syn, 0, 9));
    std::uint64_t granted = 0;
    while (true) {
      RawFrame f = co_await read_frame(*s.peer);
      if (f.h.type == ym::FrameType::ping) break;
      EXPECT_EQ(f.h.type, ym::FrameType::window_update);
      EXPECT_GE(f.h.length, ym::kInitialStreamWindow / 2);
      granted += f.h.length;
    }
    EXPECT_GE(granted, ym::kInitialStreamWindow / 2);
    EXPECT_LE(granted, ym::kInitialStreamWindow);
  });
}

TEST(YamuxScripted, NeverSendsPastThePeersWindow) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await read_frame(*s.peer);  // SYN
    const std::string data = generated(ym::kInitialStreamWindow + 100000, 3);
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<qx::Event>();
    qx::spawn(ex, [](ym::YamuxStreamPtr st, const std::string& d, std::shared_ptr<qx::Event> e) -> awaitable<void> {
      co_await st->write_all(d);
      e->set();
    }(st, data, done));
    std::string got;
    while (got.size() < ym::kInitialStreamWindow) {
      RawFrame f = co_await read_frame(*s.peer);
      EXPECT_EQ(f.h.type, ym::FrameType::data);
      if (f.h.type != ym::FrameType::data) co_return;
      got += f.body;
    }
    EXPECT_EQ(got.size(), ym::kInitialStreamWindow);
    // The window is used up: a ping is answered, and no data comes before it.
    co_await s.peer->write_all(frame(ym::FrameType::ping, ym::flags::syn, 0, 5));
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h.type, ym::FrameType::ping);
    EXPECT_FALSE(done->is_set());
    co_await s.peer->write_all(frame(ym::FrameType::window_update, 0, 1, 100000));
    while (got.size() < data.size()) {
      f = co_await read_frame(*s.peer);
      EXPECT_EQ(f.h.type, ym::FrameType::data);
      if (f.h.type != ym::FrameType::data) co_return;
      got += f.body;
    }
    co_await done->wait();
    EXPECT_TRUE(got == data);
  });
}

TEST(YamuxScripted, DataBeyondTheReceiveWindowEndsTheSessionWithProtocolError) {
  Scripted s(false, quiet());
  run([&]() -> awaitable<void> {
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 1, 0));
    auto st = co_await s.session->accept();
    RawFrame ack = co_await read_frame(*s.peer);
    EXPECT_EQ(ack.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::ack, 1, 0}));
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = start(read_error(*st));
    // The header alone ends the session; the body never needs to arrive.
    co_await s.peer->write_all(frame(ym::FrameType::data, 0, 1, ym::kInitialStreamWindow + 1, "x"));
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::go_away, 0, 0, 1}));
    auto ec = co_await reader.get();
    EXPECT_EQ(ec, ym::errc::recv_window_exceeded);
    co_await s.session->wait_closed();
    EXPECT_EQ(s.session->close_reason(), "recv window exceeded");
  });
}

TEST(YamuxScripted, StreamsBeyondTheAcceptBacklogAreReset) {
  ym::Options o = quiet();
  o.accept_backlog = 2;
  Scripted s(false, o);
  run([&]() -> awaitable<void> {
    for (std::uint32_t id : {1u, 3u, 5u}) co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, id, 0));
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::rst, 5, 0}));
    auto a = co_await s.session->accept();
    auto b = co_await s.session->accept();
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 3u);
  });
}

// A transport that counts the writes of the session over it.
class CountingStream final : public qx::Stream {
 public:
  explicit CountingStream(qx::StreamPtr inner) : inner_(std::move(inner)) {}
  std::atomic<int> writes{0};
  executor_type get_executor() override { return inner_->get_executor(); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 protected:
  void do_read_some(boost::asio::mutable_buffer b, qx::IoHandler h) override {
    inner_->async_read_some(b, std::move(h));
  }
  void do_write_some(boost::asio::const_buffer b, qx::IoHandler h) override {
    ++writes;
    inner_->async_write_some(b, std::move(h));
  }

 private:
  qx::StreamPtr inner_;
};

// accept_many: the streams that have arrived are acknowledged together (one
// write of the session) and handed out in order. A cancelled accept_many
// closes the streams it had accepted (their FIN goes out) and the session
// goes on.
TEST(YamuxScripted, AcceptManyAcknowledgesArrivedStreamsTogether) {
  struct Counted {
    qx::StreamPtr peer;
    std::shared_ptr<CountingStream> mine;
    ym::SessionPtr session;
    Counted() {
      auto [a, b] = qx::make_pipe(rt().make_strand());
      peer = b;
      mine = std::make_shared<CountingStream>(a);
      session = ym::server(mine, quiet());
    }
    ~Counted() {
      session->close();
      peer->close();
    }
  } s;
  auto& counted = s.mine;
  run([&]() -> awaitable<void> {
    std::string syns, acks;
    for (std::uint32_t id : {1u, 3u, 5u}) {
      syns += frame(ym::FrameType::window_update, ym::flags::syn, id, 0);
      acks += frame(ym::FrameType::window_update, ym::flags::ack, id, 0);
    }
    co_await s.peer->write_all(syns);
    auto many = start(s.session->accept_many(3));
    std::string got_acks(acks.size(), '\0');
    co_await read_exact(*s.peer, got_acks.data(), got_acks.size());
    EXPECT_EQ(got_acks, acks);
    EXPECT_EQ(counted->writes.load(), 1);
    auto got = co_await many.get();
    std::vector<std::uint32_t> ids;
    for (auto& st : got) ids.push_back(st->id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 5}));

    qx::Context c = qx::Context().with_cancel();
    auto cancelled = start([](ym::SessionPtr session, qx::Context c) -> awaitable<std::string> {
      std::string err = "accepted";
      try {
        co_await qx::with_ctx(c, session->accept_many(2));
      } catch (const qx::Error& e) {
        err = e.what();
      }
      co_return err;
    }(s.session, c));
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 7, 0));
    RawFrame ack = co_await read_frame(*s.peer);
    EXPECT_EQ(ack.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::ack, 7, 0}));
    c.cancel();
    EXPECT_EQ(co_await cancelled.get(), "context canceled");
    RawFrame fin = co_await read_frame(*s.peer);
    EXPECT_EQ(fin.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::fin, 7, 0}));
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 9, 0));
    auto next = co_await s.session->accept();
    EXPECT_EQ(next->id(), 9u);
  });
}

TEST(YamuxScripted, HalfCloseKeepsTheOtherDirection) {
  ym::Options o = quiet();
  o.stream_close_timeout = {};  // however slow this run, no reset
  Scripted s(true, o);
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await read_frame(*s.peer);  // SYN
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::ack, 1, 0));
    st->shutdown_write();
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::fin, 1, 0}));
    auto [wec, wn] = co_await st->async_write_some(boost::asio::buffer("x", 1), boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_EQ(wec, ym::errc::stream_closed);
    co_await s.peer->write_all(frame(ym::FrameType::data, 0, 1, 5, "after"));
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::fin, 1, 0));
    EXPECT_EQ(co_await st->read_to_end(), "after");
    EXPECT_EQ(s.session->num_streams(), 0u);  // closed both ways: forgotten
  });
}

TEST(YamuxScripted, HalfClosedStreamIsResetWhenThePeerNeverCloses) {
  ym::Options o = quiet();
  o.stream_close_timeout = 50ms;
  Scripted s(true, o);
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await read_frame(*s.peer);  // SYN
    st->shutdown_write();
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::fin, 1, 0}));
    EXPECT_EQ(co_await read_error(*st), ym::errc::connection_reset);
    f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::rst, 1, 0}));
    EXPECT_EQ(s.session->num_streams(), 0u);
  });
}

TEST(YamuxScripted, PeerResetEndsPendingReadAndWrite) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await read_frame(*s.peer);
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = start(read_error(*st));
    auto writer = start(write_error(*st, 64 << 20));
    // The writer has used the whole window once this much arrived.
    std::size_t got = 0;
    while (got < ym::kInitialStreamWindow) got += (co_await read_frame(*s.peer)).body.size();
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::rst, 1, 0));
    EXPECT_EQ(co_await reader.get(), ym::errc::connection_reset);
    EXPECT_EQ(co_await writer.get(), ym::errc::connection_reset);
    EXPECT_FALSE(s.session->is_closed());  // only the stream ends
  });
}

TEST(YamuxScripted, FinCarriedOnDataFrameEndsAfterItsBytes) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await s.peer->write_all(frame(ym::FrameType::data, ym::flags::ack | ym::flags::fin, 1, 4, "tail"));
    EXPECT_EQ(co_await st->read_to_end(), "tail");
  });
}

TEST(YamuxScripted, SessionTimeoutsFailEveryWaitingCaller) {
  // Each case: a peer that goes silent in one way, the error the session ends with.
  struct Case {
    const char* name;
    ym::Options opt;
    ym::errc want;
  };
  ym::Options keepalive = quiet();
  keepalive.enable_keep_alive = true;
  keepalive.keep_alive_interval = 20ms;
  keepalive.connection_write_timeout = 50ms;
  ym::Options open = quiet();
  open.stream_open_timeout = 50ms;
  for (const auto& c : {Case{"keep-alive unanswered", keepalive, ym::errc::keepalive_timeout},
                        Case{"open never acknowledged", open, ym::errc::open_timeout}}) {
    SCOPED_TRACE(c.name);
    Scripted s(true, c.opt);
    run([&]() -> awaitable<void> {
      auto st = co_await s.session->open();
      auto ex = co_await boost::asio::this_coro::executor;
      auto reader = start(read_error(*st));
      auto acceptor = start([](ym::SessionPtr s) -> awaitable<std::string> {
            try {
              co_await s->accept();
            } catch (const qx::Error& e) {
              co_return e.what();
            }
            co_return "";
          }(s.session));
      EXPECT_EQ(co_await reader.get(), c.want);
      EXPECT_EQ(co_await acceptor.get(), "yamux: accept stream: " + ym::make_error_code(c.want).message());
      co_await s.session->wait_closed();
      EXPECT_EQ(s.session->close_reason(), ym::make_error_code(c.want).message());
      bool threw = false;
      try {
        co_await s.session->open();
      } catch (const qx::Error&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
    });
  }
}

// An acknowledged stream no longer counts towards the open time-out, and one
// opened after it that the peer never acknowledges still ends the session.
TEST(YamuxScripted, OpenTimeoutWatchesEveryUnacknowledgedStream) {
  ym::Options o = quiet();
  o.stream_open_timeout = 100ms;
  Scripted s(true, o);
  run([&]() -> awaitable<void> {
    auto first = co_await s.session->open();
    RawFrame syn = co_await read_frame(*s.peer);
    EXPECT_EQ(syn.h.stream_id, first->id());
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::ack, first->id(), 0));
    auto second = co_await s.session->open();
    EXPECT_EQ(co_await read_error(*second), ym::errc::open_timeout);
    co_await s.session->wait_closed();
    EXPECT_EQ(s.session->close_reason(), ym::make_error_code(ym::errc::open_timeout).message());
  });
}

TEST(YamuxScripted, CancelledWaitsEndAndLeaveTheSessionWorking) {
  Scripted s(false, quiet());
  run([&]() -> awaitable<void> {
    auto expired = [] { return qx::Context().with_timeout(20ms); };
    std::string err;
    try {
      co_await qx::with_ctx(expired(), s.session->accept());
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "context deadline exceeded");
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 1, 0));
    auto st = co_await s.session->accept();
    char buf[4];
    err.clear();
    try {
      co_await qx::with_ctx(expired(), st->read_some(buf, sizeof buf));
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "context deadline exceeded");
    co_await s.peer->write_all(frame(ym::FrameType::data, 0, 1, 4, "late"));
    co_await read_exact(*st, buf, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
  });
}

TEST(YamuxScripted, OurGoAwayResetsNewStreamsAndCloseSendsGoAway) {
  Scripted s(false, quiet());
  run([&]() -> awaitable<void> {
    s.session->go_away();
    RawFrame f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::go_away, 0, 0, 0}));
    co_await s.peer->write_all(frame(ym::FrameType::window_update, ym::flags::syn, 1, 0));
    f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::window_update, ym::flags::rst, 1, 0}));
    s.session->close();
    f = co_await read_frame(*s.peer);
    EXPECT_EQ(f.h, (ym::Header{0, ym::FrameType::go_away, 0, 0, 0}));
    char c;
    EXPECT_EQ(co_await s.peer->read_some(&c, 1), 0u);  // then the connection ends
  });
}

// A close right behind a write and a half-close still sends both, in order,
// ahead of its go-away; our side of the transport then ends.
TEST(YamuxScripted, CloseSendsWhatWasQueuedAheadOfItsGoAway) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    auto st = co_await s.session->open();
    co_await st->write_all("tail");
    st->shutdown_write();
    s.session->close();
    using T = ym::FrameType;
    std::vector<ym::Header> want{{0, T::window_update, ym::flags::syn, 1, 0},
                                 {0, T::data, 0, 1, 4},
                                 {0, T::window_update, ym::flags::fin, 1, 0},
                                 {0, T::go_away, 0, 0, 0}};
    for (const auto& w : want) {
      RawFrame f = co_await read_frame(*s.peer);
      EXPECT_EQ(f.h, w);
      if (f.h.type == T::data) EXPECT_EQ(f.body, "tail");
    }
    char c;
    EXPECT_EQ(co_await s.peer->read_some(&c, 1), 0u);
  });
}

TEST(YamuxScripted, GoAwayFromThePeerRefusesNewStreams) {
  Scripted s(true, quiet());
  run([&]() -> awaitable<void> {
    co_await s.peer->write_all(frame(ym::FrameType::go_away, 0, 0, 0));
    // The ping's answer shows the go-away was read before the open.
    co_await s.peer->write_all(frame(ym::FrameType::ping, ym::flags::syn, 0, 1));
    co_await read_frame(*s.peer);
    std::string err;
    try {
      co_await s.session->open();
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "yamux: open stream: remote end is not accepting connections");
  });
}

// --- HTTP over streams -------------------------------------------------------------------

// The streams a server session accepts, as a listener.
class StreamListener final : public qx::Listener {
 public:
  explicit StreamListener(ym::SessionPtr s) : s_(std::move(s)) {}
  awaitable<qx::StreamPtr> accept() override {
    try {
      co_return co_await s_->accept();
    } catch (const qx::Error&) {
    }
    throw qx::Error("use of closed network connection");
  }
  void close() override { s_->close(); }
  std::string address() const override { return "yamux"; }

 private:
  ym::SessionPtr s_;
};

TEST(YamuxHttp, RequestsRunOverStreamsOfOneConnection) {
  auto [a, b] = qx::make_pipe(rt().make_strand());
  auto client = ym::client(a, quiet());
  auto server = ym::server(b, quiet());
  qx::http::Server http([](qx::http::Request& req, qx::http::ResponseWriter& w) -> awaitable<void> {
    std::size_t n = 0;
    char buf[16384];
    while (std::size_t k = co_await req.body->read_some(buf, sizeof buf)) n += k;
    co_await w.write(req.method + " " + req.path + " " + std::to_string(n));
  });
  auto listener = std::make_shared<StreamListener>(server);
  qx::spawn(rt().executor(), http.serve(listener), "serve http over yamux");
  qx::http::Client::Options o;
  o.dialer = [client](qx::OpeningCtx) -> awaitable<qx::StreamPtr> { co_return co_await client->open(); };
  qx::http::Client c(o);
  run([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      qx::http::ClientRequest req("POST", "http://instance/p" + std::to_string(i), {}, generated(100000, i));
      auto r = co_await c.request(qx::whole(qx::Context()), req);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), "POST /p" + std::to_string(i) + " 100000");
    }
  });
  http.close();
  client->close();
}

// --- peers in other processes ---------------------------------------------------------------

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qx-yamux-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A child process, killed and reaped when the object ends; its standard
// output goes to `out` when given.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& out = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  void stop() { ::kill(pid_, SIGSTOP); }
  // Exit status (or 128+signal); blocking.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  bool started() const { return pid_ > 0 || status_ != -1; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A Go peer connected to a session of ours.
// The Go peer echoes and streams at its own pace: on a slow run it may close its side
// long after we half-close, which the default close time-out would turn into a reset.
ym::Options patient() {
  ym::Options o;
  o.stream_close_timeout = {};
  return o;
}

struct GoPeer {
  TempDir dir;
  std::unique_ptr<Child> child;
  ym::SessionPtr session;

  // ours_client: we are the yamux client (the Go peer serves commands).
  GoPeer(bool ours_client, std::vector<std::string> extra, ym::Options opt = patient()) {
    std::string sock = dir.path + "/peer.sock";
    auto listener = qx::listen(rt().executor(), sock);
    std::vector<std::string> args = {YAMUX_GO_PEER, "-socket", sock, "-mode", ours_client ? "server" : "client"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(args, dir.path + "/stdout");
    qx::StreamPtr conn;
    run([&]() -> awaitable<void> { conn = co_await listener->accept(); });
    listener->close();
    session = ours_client ? ym::client(conn, opt) : ym::server(conn, opt);
  }
  ~GoPeer() {
    session->close();
    child.reset();
  }
  awaitable<ym::YamuxStreamPtr> command(const std::string& line) {
    auto st = co_await session->open();
    co_await st->write_all(line + "\n");
    co_return st;
  }
  // What the Go process printed on its standard output.
  std::string output() const {
    std::ifstream in(dir.path + "/stdout");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

bool have_go_peer() { return std::filesystem::exists(YAMUX_GO_PEER); }

// Counts descriptors and threads before and after, waiting (bounded) for
// asynchronous closes to land.
class NoLeaks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_go_peer()) GTEST_SKIP() << "the Go peer was not built";
    // The reactor's own descriptors appear with the first timer or socket.
    run([]() -> awaitable<void> { co_await qx::sleep_for(1ms); });
    fds_ = count_sockets();
    threads_ = count_dir("/proc/self/task");
  }
  void TearDown() override {
    if (!have_go_peer()) return;
    int fds = 0, threads = 0;
    for (int i = 0; i < 500; ++i) {
      fds = count_sockets();
      threads = count_dir("/proc/self/task");
      if (fds == fds_ && threads == threads_) break;
      ::usleep(10000);
    }
    EXPECT_EQ(fds, fds_) << "sockets leaked";
    EXPECT_EQ(threads, threads_) << "threads leaked";
  }
  int fds_ = 0, threads_ = 0;
};

// The commands of the Go peer, served by us when the Go side is the client.
awaitable<void> serve_command(ym::SessionPtr session, ym::YamuxStreamPtr st) {
  try {
    std::string line = co_await read_line(*st);
    if (line == "echo") {
      co_await qx::copy_stream(*st, *st);
      st->shutdown_write();
    } else if (line.rfind("sinkn ", 0) == 0) {  // exactly n bytes, slowly when asked
      unsigned long want = 0;
      std::sscanf(line.c_str(), "sinkn %lu", &want);
      Sha256 h;
      std::uint64_t n = 0;
      std::vector<char> buf(line.find("slow") != std::string::npos ? 1024 : 64 * 1024);
      while (n < want) {
        std::size_t k = co_await st->read_some(buf.data(), std::min<std::uint64_t>(buf.size(), want - n));
        if (k == 0) break;
        h.update(buf.data(), k);
        n += k;
      }
      co_await st->write_all(std::to_string(n) + " " + h.hex() + "\n");
      st->shutdown_write();
    } else if (line.rfind("source ", 0) == 0) {
      unsigned long n = 0, seed = 0;
      std::sscanf(line.c_str(), "source %lu %lu", &n, &seed);
      co_await st->write_all(generated(n, static_cast<std::uint32_t>(seed)));
      st->shutdown_write();
    } else if (line == "ping") {
      co_await session->ping();
      co_await st->write_all("ok\n");
      st->shutdown_write();
    } else if (line == "reset") {
      st->reset();
    }
  } catch (const std::exception&) {
    st->reset();
  }
}

awaitable<void> serve_all(ym::SessionPtr session) {
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    while (true) {
      auto st = co_await session->accept();
      qx::spawn(ex, serve_command(session, st), "serve yamux command");
    }
  } catch (const std::exception&) {
  }
}

// Reads everything with a small buffer (a slow reader: the sender keeps
// running into a full window).
awaitable<std::string> read_all_slowly(qx::Stream& s) {
  std::string out;
  char buf[1024];
  while (std::size_t n = co_await s.read_some(buf, sizeof buf)) out.append(buf, n);
  co_return out;
}

awaitable<void> check_echo(GoPeer& p, std::size_t n, std::uint32_t seed) {
  auto st = co_await p.command("echo");
  const std::string data = generated(n, seed);
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = start([](ym::YamuxStreamPtr st, const std::string& d) -> awaitable<bool> {
    co_await st->write_all(d);
    st->shutdown_write();
    co_return true;
  }(st, data));
  std::string got = co_await st->read_to_end();
  co_await writer.get();
  EXPECT_EQ(got.size(), n);
  EXPECT_TRUE(got == data) << "echoed bytes differ";
}

awaitable<void> check_sink(GoPeer& p, std::size_t n, std::uint32_t seed, bool slow) {
  auto st = co_await p.command(slow ? "sink slow" : "sink");
  const std::string data = generated(n, seed);
  co_await st->write_all(data);
  st->shutdown_write();  // FIN; the answer still flows back
  std::string reply = co_await st->read_to_end();
  EXPECT_EQ(reply, std::to_string(n) + " " + sha256_hex(data) + "\n");
}

awaitable<void> check_source(GoPeer& p, std::size_t n, std::uint32_t seed, bool slow) {
  auto st = co_await p.command("source " + std::to_string(n) + " " + std::to_string(seed));
  std::string got;
  if (slow) {
    got = co_await read_all_slowly(*st);
  } else {
    got = co_await st->read_to_end();
  }
  EXPECT_EQ(got.size(), n);
  EXPECT_TRUE(got == generated(n, seed)) << "received bytes differ";
}

using GoServer = NoLeaks;
using GoClient = NoLeaks;
using GoFaults = NoLeaks;

TEST_F(GoServer, EchoSinkAndSourceWithFullWindows) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    co_await check_echo(p, 1 << 20, 1);
    co_await check_sink(p, 16 << 20, 2, true);     // Go reads slowly
    co_await check_source(p, 16 << 20, 3, true);   // we read slowly
  });
}

// Streams opened together with their commands as first bytes, against
// hashicorp's implementation.
TEST_F(GoServer, StreamsOpenedWithTheirFirstBytes) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    std::vector<std::string> first{"echo\n", "echo\n", "echo\n"};
    auto streams = co_await p.session->open_with(std::move(first));
    EXPECT_EQ(streams.size(), 3u);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      std::string data = generated(1000 + i, static_cast<std::uint32_t>(i));
      co_await streams[i]->write_all(data);
      streams[i]->shutdown_write();
      std::string echoed = co_await streams[i]->read_to_end();
      EXPECT_EQ(echoed, data);
    }
  });
}

TEST_F(GoServer, HundredConcurrentStreams) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto left = std::make_shared<int>(100);
    auto done = std::make_shared<qx::Event>();
    for (int i = 0; i < 100; ++i) {
      qx::spawn(ex, [](GoPeer& p, int i, std::shared_ptr<int> left, std::shared_ptr<qx::Event> done) -> awaitable<void> {
        try {
          const std::size_t n = 256 * 1024 + static_cast<std::size_t>(i) * 1000;
          if (i % 3 == 0) co_await check_echo(p, n, 100 + i);
          if (i % 3 == 1) co_await check_sink(p, n, 100 + i, false);
          if (i % 3 == 2) co_await check_source(p, n, 100 + i, false);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "stream " << i << ": " << e.what();
        }
        if (--*left == 0) done->set();
      }(p, i, left, done));
    }
    co_await done->wait();
  });
}

// A write that returned is a promise: closing the session right behind the
// last ones (with or without FINs first) still sends every byte, ahead of
// the go-away; hashicorp's side counts them once the session has ended.
// Several streams keep the writer busy, so the last bytes wait in its next
// batch when the close comes.
TEST_F(GoServer, CloseDeliversEveryWrittenByteAheadOfItsGoAway) {
  constexpr int kStreams = 8;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool fin = round % 2 == 1;
    std::vector<std::string> data, want;
    for (int i = 0; i < kStreams; ++i) {
      data.push_back(generated((2u << 20) + static_cast<std::size_t>(round * kStreams + i) * 4099, 40 + round * kStreams + i));
      want.push_back(std::to_string(data.back().size()) + " " + sha256_hex(data.back()));
    }
    GoPeer p(true, {});
    run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto left = std::make_shared<int>(kStreams);
      auto done = std::make_shared<qx::Event>();
      for (int i = 0; i < kStreams; ++i) {
        auto st = co_await p.command("sinkout");
        qx::spawn(ex, [](ym::YamuxStreamPtr st, const std::string& d, bool fin, std::shared_ptr<int> left,
                         std::shared_ptr<qx::Event> done) -> awaitable<void> {
          try {
            co_await st->write_all(d);
            if (fin) st->shutdown_write();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "write: " << e.what();
          }
          if (--*left == 0) done->set();
        }(st, data[i], fin, left, done));
      }
      co_await done->wait();
      p.session->close();
    });
    int status = -1;
    run([&]() -> awaitable<void> { status = co_await qx::blocking([&] { return p.child->wait(); }); });
    EXPECT_EQ(status, 0);
    std::vector<std::string> got;
    std::istringstream lines(p.output());
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(GoServer, PingsBothWaysAndGoAway) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    co_await p.session->ping();
    auto st = co_await p.command("ping");  // the Go side pings us
    EXPECT_EQ(co_await st->read_to_end(), "ok\n");
    st = co_await p.command("goaway");
    EXPECT_EQ(co_await st->read_to_end(), "ok\n");
    std::string err;
    try {
      co_await p.session->open();
    } catch (const qx::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "yamux: open stream: remote end is not accepting connections");
  });
}

TEST_F(GoServer, StreamBeyondItsBacklogIsReset) {
  // The Go server accepts nothing and keeps one stream waiting: the second is reset.
  ym::Options o = patient();
  o.stream_open_timeout = {};
  GoPeer p(true, {"-backlog", "1", "-accept=false"}, o);
  run([&]() -> awaitable<void> {
    // No command is written: the reset may come before it.
    auto first = co_await p.session->open();
    auto second = co_await p.session->open();
    EXPECT_EQ(co_await read_error(*second), ym::errc::connection_reset);
    co_await p.session->ping();  // the session goes on
    EXPECT_FALSE(p.session->is_closed());
  });
}

TEST_F(GoServer, SlowStreamDoesNotBlockOthers) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    auto held = co_await p.command("hold");  // the Go side never reads it
    // The command line and this use up the stream's window: the next byte waits.
    co_await held->write_all(std::string(ym::kInitialStreamWindow - 5, 'h'));
    auto blocked = start(write_error(*held, 1));
    co_await check_echo(p, 4 << 20, 9);
    co_await check_source(p, 4 << 20, 10, false);
    EXPECT_FALSE(blocked.done->is_set());
    held->reset();
    EXPECT_EQ(co_await blocked.get(), boost::asio::error::operation_aborted);
  });
}

// The Go side as client runs one scenario against our server.
TEST_F(GoClient, Scenarios) {
  struct Case {
    const char* scenario;
    const char* bytes;
  };
  for (auto c : {Case{"echo", "1048576"}, Case{"sink", "16777216"}, Case{"source", "16777216"},
                 Case{"concurrent", "262144"}, Case{"ping", "0"}, Case{"reset", "0"}}) {
    SCOPED_TRACE(c.scenario);
    GoPeer p(false, {"-scenario", c.scenario, "-n", c.bytes});
    auto session = p.session;
    qx::spawn(rt().executor(), serve_all(session), "serve yamux");
    int status = -1;
    run([&]() -> awaitable<void> { status = co_await qx::blocking([&] { return p.child->wait(); }); });
    EXPECT_EQ(status, 0) << c.scenario;
    run([&]() -> awaitable<void> { co_await session->wait_closed(); });  // the Go side closed it
    // Ended by the Go side closing (its close does not drain: a reset may follow).
    EXPECT_EQ(session->close_reason().rfind("session shutdown", 0), 0u) << session->close_reason();
  }
}

TEST_F(GoClient, StreamsBeyondOurBacklogAreReset) {
  ym::Options o = patient();
  o.accept_backlog = 1;
  GoPeer p(false, {"-scenario", "backlog"}, o);  // we accept nothing
  int status = -1;
  run([&]() -> awaitable<void> { status = co_await qx::blocking([&] { return p.child->wait(); }); });
  EXPECT_EQ(status, 0);
}

TEST_F(GoFaults, PeerKilledMidStreamFailsEveryWaitingCaller) {
  GoPeer p(true, {});
  run([&]() -> awaitable<void> {
    auto held = co_await p.command("hold");
    auto echo = co_await p.command("echo");
    co_await echo->write_all("x");
    char c;
    co_await read_exact(*echo, &c, 1);  // the Go side is surely serving
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = start(read_error(*echo));
    auto writer = start(write_error(*held, 4 << 20));
    auto acceptor = start([](ym::SessionPtr s) -> awaitable<bool> {
          try {
            co_await s->accept();
          } catch (const qx::Error&) {
            co_return true;
          }
          co_return false;
        }(p.session));
    p.child->kill();
    EXPECT_EQ(co_await reader.get(), ym::errc::session_shutdown);
    EXPECT_EQ(co_await writer.get(), ym::errc::session_shutdown);
    EXPECT_TRUE(co_await acceptor.get());
    EXPECT_TRUE(p.session->is_closed());
  });
}

TEST_F(GoFaults, PeerThatStopsReadingEndsTheSessionByWriteTimeout) {
  // The Go process is stopped: it reads nothing, the socket fills up, the
  // write time-out ends the session and every waiting caller gets its error.
  ym::Options o = patient();
  o.connection_write_timeout = 200ms;
  o.enable_keep_alive = false;
  GoPeer p(true, {}, o);
  run([&]() -> awaitable<void> {
    std::vector<ym::YamuxStreamPtr> sinks;
    for (int i = 0; i < 8; ++i) sinks.push_back(co_await p.command("sink"));
    co_await p.session->ping();  // the Go side has seen all of them
    p.child->stop();
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Started<boost::system::error_code>> writers;
    for (auto& s : sinks) writers.push_back(start(write_error(*s, 4 << 20)));
    for (auto& w : writers) EXPECT_EQ(co_await w.get(), ym::errc::write_timeout);
    co_await p.session->wait_closed();
    EXPECT_EQ(p.session->close_reason(), "connection write timeout");
  });
}

}  // namespace
