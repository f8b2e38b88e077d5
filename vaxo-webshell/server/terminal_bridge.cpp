/*
 * Connects a browser WebSocket to an agent attach command by translating between WebSocket
 * messages and length-prefixed frames on the command's pipes. attachAgentPane first makes sure the
 * agent answers, then upgrades the request, starts the command and runs the read loop itself,
 * while spawned tasks forward output, collect standard error, wait for the process and watch the
 * deadlines. They all share one Bridge, kept alive by shared pointers, and run on one strand, so
 * its plain fields need no lock but may change across any co_await. Shutdown has a fixed order:
 * stop the command, wait for the output task, wait for the process, then close the descriptors.
 */
#include "terminal_bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "agent_frame.hpp"
#include "agent_manager.hpp"
#include "agent_records.hpp"
#include "qx/http.hpp"
#include "qx/http_server.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/stream.hpp"
#include "qx/text.hpp"

namespace vaxo::server {

// ---------------------------------------------------------------------------
// A qx::Stream as the next layer of a Beast WebSocket stream.
namespace wsnet {

class StreamLayer {
 public:
  using executor_type = qx::Stream::executor_type;
  explicit StreamLayer(qx::StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_->async_read_some(b, std::forward<Token>(t));
  }
  // Beast writes a message as its frame header and the payload: a small
  // message goes out in one write instead of two (one wake-up less per
  // keystroke echo). Writes are sequential, so one scratch buffer serves.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    std::size_t total = boost::asio::buffer_size(b);
    auto first = boost::asio::buffer_sequence_begin(b);
    // Gathers only when the first buffer does not hold everything. A 2-byte header and a 5-byte
    // payload are copied into one 7-byte write, while a single 7-byte buffer goes out without a
    // copy.
    if (total <= kGather && first != boost::asio::buffer_sequence_end(b) &&
        boost::asio::const_buffer(*first).size() < total) {
      // The stream below reads from scratch_ until the write completes, so it has to be a member
      // and not a local.
      scratch_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(scratch_), b);
      return s_->async_write_some(boost::asio::buffer(scratch_), std::forward<Token>(t));
    }
    return s_->async_write_some(b, std::forward<Token>(t));
  }
  qx::Stream& stream() { return *s_; }

 private:
  static constexpr std::size_t kGather = 16 << 10;
  qx::StreamPtr s_;
  std::string scratch_;
};

// Beast finds this function and the two teardown overloads by argument-dependent lookup, so they
// must stay in the namespace of StreamLayer.
void beast_close_socket(StreamLayer& s) { s.stream().close(); }

void teardown(boost::beast::role_type, StreamLayer& s, boost::system::error_code& ec) {
  s.stream().shutdown_write();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, StreamLayer& s, Handler&& handler) {
  s.stream().shutdown_write();
  // The handler is posted, not called directly, because an asynchronous operation must not run its
  // handler from within the call that starts it.
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

}  // namespace wsnet

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = qx::http;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<wsnet::StreamLayer, false>;
using asio::use_awaitable;

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

bool isWebSocketRequest(const http::Request& req) {
  return http::header_has_token(req.headers, "Connection", "upgrade") &&
         http::header_has_token(req.headers, "Upgrade", "websocket");
}

// An unset retryable leaves the key out altogether, so the browser can tell "unknown" from an
// explicit true or false.
std::string processExitJSON(const std::string& message, std::optional<bool> retryable) {
  nlohmann::json o = nlohmann::json::object();
  o["type"] = "process-exit";
  o["message"] = message;
  o["exit_code"] = -1;
  if (retryable) o["retryable"] = *retryable;
  return qx::json_compact(o, qx::HtmlEscape::escape);
}

// The upgraded connection and everything one attach owns. Every task of it
// runs on the handler's strand.
struct Bridge {
  // raw and the WebSocket layer share one stream; raw is kept so that the connection can be closed
  // beneath Beast, without a closing handshake.
  Bridge(asio::any_io_executor ex, qx::StreamPtr s)
      : raw(s), ws(wsnet::StreamLayer(s)), writeTimer(ex), writeWake(ex), idleTimer(ex), in(ex), out(ex),
        err(ex), pidDesc(ex) {}

  qx::StreamPtr raw;
  WebSocket ws;
  asio::steady_timer writeTimer, writeWake, idleTimer;
  // Acts as the write lock of the connection, since Beast allows only one write at a time.
  bool writing = false;
  int waiters = 0;
  Clock::time_point writeStarted;
  bool ended = false;  // the connection is closed
  // Moved forward by the read loop on every message and read by idleWatch.
  Clock::time_point readDeadline;

  // The attach command.
  pid_t pid = -1;
  // Once the process is reaped its pid may belong to another one, so killTool must not signal it
  // any more.
  bool reaped = false;
  int waitStatus = 0;
  asio::posix::stream_descriptor in, out, err, pidDesc;
  std::string stderrText;
  static constexpr std::size_t kStderrKeep = 64 << 10;
  // Still zero at the end of the output means that the attach failed before the browser saw
  // anything.
  std::uint64_t forwardedFrames = 0;
  bool stopped = false;
  bool localInputBlocked = false;
  qx::Event outputDone, exited;

  // May be called from any of the tasks, and repeated calls do nothing. Closing the stream makes
  // pending reads and writes fail, and cancelling the timers wakes both watches, which then see
  // ended and finish.
  void closeConnection() {
    if (ended) return;
    ended = true;
    raw->close();
    idleTimer.cancel();
    writeTimer.cancel();
  }

  // Writes one message under the write lock with the write deadline (kept by
  // writeWatch); false when it failed (the connection is then closed).
  awaitable<bool> writeMessage(bool text, asio::const_buffer data) {
    while (writing) {
      writeWake.expires_at(Clock::time_point::max());
      boost::system::error_code wec;
      ++waiters;
      co_await writeWake.async_wait(asio::redirect_error(use_awaitable, wec));
      --waiters;
    }
    // The connection may have closed while this message waited for its turn.
    if (ended) co_return false;
    writing = true;
    // Has to be set before the write starts, as writeWatch measures the deadline from it.
    writeStarted = Clock::now();
    ws.text(text);
    boost::system::error_code ec;
    co_await ws.async_write(data, asio::redirect_error(use_awaitable, ec));
    writing = false;
    // Woken writers resume through the executor and not inside this call, so a failure has already
    // closed the connection when they look at ended.
    if (waiters) writeWake.cancel();
    if (ec) closeConnection();
    co_return !ec;
  }

  // Takes a reference, so the caller's string must live until the write ends; callers await this
  // with a named string.
  awaitable<bool> writeText(const std::string& text) {
    co_return co_await writeMessage(true, asio::buffer(text));
  }

  // Drains what standard error holds right now (the output task reads it at
  // the end of the output without waiting for the command to end).
  void drainStderrNow() {
    if (!err.is_open()) return;
    char buf[4096];
    // Stops at the end of the stream or when the pipe is empty for now. The latter works because
    // startAttachCommand made the pipe non-blocking.
    for (;;) {
      ssize_t n = ::read(err.native_handle(), buf, sizeof buf);
      if (n > 0) {
        keepStderr(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  void keepStderr(std::string_view piece) {
    // Keeps the beginning of the text: with 65530 bytes stored, only the first 6 of a 10-byte
    // piece are added.
    if (stderrText.size() < kStderrKeep) stderrText.append(piece.substr(0, kStderrKeep - stderrText.size()));
  }

  void killTool() {
    // A negative pid signals a whole process group, which also reaches children of the tool. This
    // requires the tool to lead its own group.
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }

  // Detach frame, end of input, then the tool is stopped.
  void stopSequence() {
    if (stopped) return;
    // Set before anything else; startFrame checks it and drops frames from here on.
    stopped = true;
    if (in.is_open()) {
      // A frame with the detach type and a length of zero. It is written directly, so this
      // function never suspends.
      const char detach[5] = {agent::agentFrameDetach, 0, 0, 0, 0};
      [[maybe_unused]] ssize_t n = ::write(in.native_handle(), detach, sizeof detach);
      boost::system::error_code ec;
      in.close(ec);
    }
    killTool();
  }
};

// Starts the attach command with its three pipes; nothing is left open on failure.
void startAttachCommand(Bridge& b, const std::vector<std::string>& args) {
  ToolSpawn launch;
  launch.program = agentManagerSettings().toolProgram;
  launch.args = args;
  launch.separate = true;
  ToolProcess p = spawnTool(launch);
  // Direct writes and reads of the stop sequence and the stderr drain never block.
  for (int fd : {p.out, p.in, p.err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  b.pid = p.pid;
  b.out.assign(ToolProcess::take(p.out));
  b.in.assign(ToolProcess::take(p.in));
  b.err.assign(ToolProcess::take(p.err));
  b.pidDesc.assign(ToolProcess::take(p.pidfd));
  b.out.non_blocking(true);
  b.in.non_blocking(true);
  b.err.non_blocking(true);
}

// The process waiter: the exit status goes nowhere but the clean-up.
awaitable<void> processWaiter(std::shared_ptr<Bridge> b) {
  try {
    boost::system::error_code ec;
    // A pidfd becomes readable when its process ends, so the waitpid that follows does not hold up
    // the strand.
    co_await b->pidDesc.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(use_awaitable, ec));
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(b->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    // Nothing suspends between the waitpid and this flag, so no other task on the strand can see a
    // reaped pid that still counts as running.
    b->reaped = true;
    b->waitStatus = st;
  } catch (const std::exception& e) {
    qx::logf("terminal attach waiter: %s", qx::error_text(e).c_str());
  }
  boost::system::error_code ignored;
  b->pidDesc.close(ignored);
  // Set after errors too, because the clean-up in attachAgentPane waits for it without a limit
  // once the tool has been killed.
  b->exited.set();
}

// Keeps reading after keepStderr has stopped storing, so a talkative command does not block on a
// full pipe.
awaitable<void> stderrCollector(std::shared_ptr<Bridge> b) {
  try {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await b->err.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      // Bytes that arrive are kept before the error is looked at.
      if (n > 0) b->keepStderr(std::string_view(buf, n));
      if (ec) break;
    }
  } catch (const std::exception&) {
  }
}

awaitable<void> idleWatch(std::shared_ptr<Bridge> b) {
  try {
    // Messages only move readDeadline and leave the timer alone. With an idle time of 60 s and a
    // message at 50 s, the timer still fires at 60 s, finds the deadline at 110 s and sleeps
    // again.
    while (!b->ended) {
      b->idleTimer.expires_at(b->readDeadline);
      boost::system::error_code ec;
      co_await b->idleTimer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (b->ended) break;
      if (Clock::now() >= b->readDeadline) {
        b->closeConnection();
        boost::system::error_code ignored;
        b->in.cancel(ignored);  // a read loop held up by the agent's input moves on
        break;
      }
    }
  } catch (const std::exception&) {
  }
}

// The write deadline: one timer per connection, re-armed at the deadline of
// the write in progress (or a full period ahead when none is).
awaitable<void> writeWatch(std::shared_ptr<Bridge> b) {
  try {
    const auto limit = terminalBridgeOptions().writeTimeout;
    while (!b->ended) {
      // writeMessage never touches this timer, which keeps writes cheap. With a limit of 10 s, a
      // timer armed at 0 s and a write begun at 4 s, the watch wakes at 10 s, arms itself for 14 s
      // and closes the connection then if that write is still running.
      b->writeTimer.expires_at(b->writing ? b->writeStarted + limit : Clock::now() + limit);
      boost::system::error_code ec;
      co_await b->writeTimer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (b->ended) break;
      if (b->writing && Clock::now() >= b->writeStarted + limit) {
        b->closeConnection();
        break;
      }
    }
  } catch (const std::exception&) {
  }
}

// Agent frames out of the command's standard output, one WebSocket message each.
awaitable<void> outputTask(std::shared_ptr<Bridge> b, agentScope scope) {
  try {
    std::vector<char> buf(1 << 20);
    // The unread bytes are those from start up to end.
    std::size_t start = 0, end = 0;
    bool failed = false;
    while (!failed) {
      // Every whole frame in the buffer goes out before the next read.
      for (;;) {
        std::size_t avail = end - start;
        // A frame starts with one type byte and four length bytes, so with fewer than five nothing
        // can be decided yet.
        if (avail < 5) break;
        const unsigned char* h = reinterpret_cast<const unsigned char*>(buf.data() + start);
        // The length is big-endian: the bytes 0, 0, 1, 2 give 258. Reading them as unsigned keeps
        // values above 127 from turning negative.
        std::uint32_t len = (std::uint32_t(h[1]) << 24) | (std::uint32_t(h[2]) << 16) | (std::uint32_t(h[3]) << 8) |
                            std::uint32_t(h[4]);
        // Checked before the buffer may grow, so a damaged length cannot ask for a huge
        // allocation.
        if (len > agent::agentMaxFramePayload) {
          failed = true;
          break;
        }
        if (avail < 5 + std::size_t(len)) {
          if (5 + std::size_t(len) > buf.size()) {
            // A frame larger than the buffer: grow to it (bounded by the frame limit).
            std::vector<char> bigger(5 + std::size_t(len));
            std::memcpy(bigger.data(), buf.data() + start, avail);
            buf.swap(bigger);
            start = 0;
            end = avail;
          }
          break;
        }
        char type = buf[start];
        // Points straight into buf without a copy. That holds because this task neither reads into
        // nor moves the buffer until the write has ended, which also means that a slow browser
        // slows down the reading of the command.
        asio::const_buffer payload(buf.data() + start + 5, len);
        // Text frames become text messages; every other type goes out as binary.
        bool ok = co_await b->writeMessage(type == agent::agentFrameText, payload);
        if (!ok) {
          failed = true;
          break;
        }
        ++b->forwardedFrames;
        start += 5 + len;
      }
      if (failed) break;
      if (start == end) {
        start = end = 0;
      } else if (buf.size() - end < 65536 && start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      boost::system::error_code ec;
      std::size_t n = co_await b->out.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                      asio::redirect_error(use_awaitable, ec));
      end += n;
      // Bytes delivered together with an error are still parsed; the error then ends the loop on
      // the next read.
      if (ec && n == 0) break;
    }
    if (!b->ended) {
      // The collector task may not have run since the command's last words arrived, so they are
      // fetched here before the message is built.
      b->drainStderrNow();
      std::string message = trimmed(b->stderrText);
      if (!message.empty()) {
        std::optional<bool> retryable;
        // "connection refused" before the first frame reports retryable as true and marks the
        // agent as not running. The same text after output has been shown leaves the key out.
        if (b->forwardedFrames == 0 && isRetryableAgentAttachError(message)) {
          retryable = true;
          markPersistentAgentNotRunning(scope);
        }
        // A missing pane gets an explicit false, since attaching again would not bring it back.
        if (isPaneNotFoundAttachError(message)) retryable = false;
        std::string exitJSON = processExitJSON(message, retryable);
        co_await b->writeText(exitJSON);
      }
    }
  } catch (const std::exception& e) {
    qx::logf("terminal attach output: %s", qx::error_text(e).c_str());
  }
  // Comes after the exit message, which could not be sent on a closed connection. The WebSocket
  // read in attachAgentPane fails as a result and leaves its loop.
  b->closeConnection();
  boost::system::error_code ignored;
  // The read loop may be waiting in writeFrameRest for pipe space that never comes; cancelling
  // lets it go on to the clean-up.
  b->in.cancel(ignored);
  // Outside the try block, so it is set on every path; attachAgentPane waits for it without a time
  // limit.
  b->outputDone.set();
}

// Writes what the pipe takes now of one frame without waiting: the bytes
// written, or SIZE_MAX when the write failed (a failure surfaces as the end
// of the agent's output).
std::size_t writeFrameNow(Bridge& b, const unsigned char (&head)[5], std::string_view payload) {
  // writev only reads from these buffers; the const casts are there because iovec has no const
  // form.
  iovec iov[2] = {{const_cast<unsigned char*>(head), sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  ssize_t n;
  do {
    n = ::writev(b.in.native_handle(), iov, payload.empty() ? 1 : 2);
  } while (n < 0 && errno == EINTR);
  // A full pipe counts as 0 bytes written, so the caller waits and sends the whole frame later;
  // other errors give SIZE_MAX, and the frame is dropped.
  if (n < 0) return errno == EAGAIN ? 0 : SIZE_MAX;
  return static_cast<std::size_t>(n);
}

// The rest of a frame once the pipe is full.
awaitable<void> writeFrameRest(Bridge& b, const unsigned char (&head)[5], std::string_view payload,
                               std::size_t done) {
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head), asio::buffer(payload.data(), payload.size())};
  // Skips what has already been written, across both parts. With 8 bytes done, the 5-byte head is
  // used up, 3 bytes are cut from a 10-byte payload, and the last 7 are sent.
  std::size_t skip = done;
  for (auto& buf : bufs) {
    std::size_t cut = std::min(skip, buf.size());
    buf += cut;
    skip -= cut;
  }
  boost::system::error_code ec;
  co_await asio::async_write(b.in, bufs, asio::redirect_error(use_awaitable, ec));
  // A failure surfaces as the end of the agent's output.
}

// Builds the layout that outputTask parses in the other direction: a payload of 300 bytes gives
// the length bytes 0, 0, 1, 44.
struct FrameHead {
  unsigned char bytes[5];
  FrameHead(char type, std::size_t size) {
    std::uint32_t len = static_cast<std::uint32_t>(size);
    bytes[0] = static_cast<unsigned char>(type);
    bytes[1] = static_cast<unsigned char>(len >> 24);
    bytes[2] = static_cast<unsigned char>(len >> 16);
    bytes[3] = static_cast<unsigned char>(len >> 8);
    bytes[4] = static_cast<unsigned char>(len);
  }
};

// Starts one frame: written at once when the pipe has room (the common case,
// with no coroutine frame on a keystroke's way); true when the rest has to
// wait, and the caller then awaits writeFrameRest.
bool startFrame(Bridge& b, const FrameHead& head, std::string_view payload, std::size_t& done) {
  // After the stop sequence frames are silently dropped; false tells the caller that there is
  // nothing to wait for.
  if (!b.in.is_open() || b.stopped) return false;
  done = writeFrameNow(b, head.bytes, payload);
  // For a frame of 15 bytes, 15 written gives false and 8 gives true. A failed write gives false
  // too, as its remainder is pointless.
  return done != SIZE_MAX && done < sizeof head.bytes + payload.size();
}

awaitable<void> writeFrame(Bridge& b, char type, std::string_view payload) {
  FrameHead head(type, payload.size());
  std::size_t done = 0;
  // The rest is awaited before the next browser message is handled. Only the read loop sends
  // frames this way, so two frames cannot mix in the pipe.
  if (startFrame(b, head, payload, done)) co_await writeFrameRest(b, head.bytes, payload, done);
}

// One text message of the browser; false when the attach is to end.
awaitable<bool> handleAgentAttachControlMessage(Bridge& b, const std::string& payload, bool inputBlocked) {
  agent::TerminalControlMessage msg;
  if (std::string err = agent::decodeTerminalControlMessage(payload, msg); !err.empty()) {
    // Text that does not decode may still be raw input: "input:ls" sends "ls". Any other such text
    // is ignored and the attach goes on.
    if (payload.rfind("input:", 0) == 0 && !inputBlocked) {
      co_await writeFrame(b, agent::agentFrameInput, std::string_view(payload).substr(6));
    }
    co_return true;
  }
  if (msg.type == "input") {
    if (!msg.data.empty() && !inputBlocked) {
      co_await writeFrame(b, msg.generated ? agent::agentFrameGeneratedInput : agent::agentFrameInput, msg.data);
    }
  } else if (msg.type == "resize") {
    // Sizes of zero or below are ignored. Unlike input, a resize is passed on even while input is
    // blocked.
    if (msg.cols > 0 && msg.rows > 0) {
      std::string encoded = agent::encodeCompactJSON(agent::toJSON(msg));
      co_await writeFrame(b, agent::agentFrameResize, encoded);
    }
  } else if (msg.type == "detach") {
    co_return false;
  } else if (msg.type == "ping") {
    std::string pong = "{\"type\":\"pong\"}";
    co_await b.writeText(pong);
  } else if (msg.type == "input_lock") {
    // Takes effect from the next message, because the read loop works out the blocked state before
    // calling this function.
    b.localInputBlocked = msg.blocked;
  }
  co_return true;
}

// Upgrades the request: the Origin rule, then the WebSocket handshake. Throws
// when refused (the refusal has been answered).
awaitable<std::shared_ptr<Bridge>> upgrade(http::Request& req, http::ResponseWriter& w) {
  // Has to come before the hijack, while the response writer can still send an ordinary HTTP
  // answer.
  if (!upgraderCheckOrigin(req)) {
    co_await writeText(w, 403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
    throw qx::Error("websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  // The HTTP server has already parsed the request, so it is rebuilt in Beast's form for
  // async_accept to check the handshake headers.
  beast::http::request<beast::http::empty_body> breq;
  breq.method_string(req.method);
  breq.target(req.target);
  breq.version(req.version);
  for (const auto& [k, v] : req.headers.fields()) breq.insert(k, v);
  http::Hijacked h = co_await w.hijack();
  // The server may have read past the request headers; those bytes are put back in front, or the
  // first WebSocket data would be lost.
  qx::StreamPtr stream = h.leftover.empty() ? h.stream : qx::prepend_bytes(h.stream, std::move(h.leftover));
  auto ex = co_await asio::this_coro::executor;
  auto b = std::make_shared<Bridge>(ex, stream);
  b->ws.auto_fragment(false);
  b->ws.read_message_max(terminalBridgeOptions().readMessageMax);
  boost::system::error_code ec;
  co_await b->ws.async_accept(breq, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    stream->close();
    throw qx::Error("websocket: " + ec.message());
  }
  // Started here and not in attachAgentPane, so the single message of answerAttachFailure has a
  // write deadline as well. The watch holds a share of the Bridge until closeConnection ends it.
  qx::spawn_on(ex, writeWatch(b), "terminal attach write watch");
  co_return b;
}

}  // namespace

TerminalBridgeOptions& terminalBridgeOptions() {
  // Never deleted, so a task still running while the process exits can go on using the options.
  static auto* o = new TerminalBridgeOptions();
  return *o;
}

std::vector<std::string> agentAttachArgs(const agentScope& scope, std::string_view paneID, std::int64_t cols,
                                         std::int64_t rows, std::int64_t terminalScrollback) {
  // Missing or negative sizes get defaults and large ones are capped: 0 columns become 120, and
  // 900 become 500.
  if (cols <= 0) cols = 120;
  if (cols > 500) cols = 500;
  if (rows <= 0) rows = 32;
  if (rows > 300) rows = 300;
  return {"exec",          "-i",
          scope.Selector,  agentExecutablePath,
          "agent",         "attach",
          "--socket",      scopedAgentSocketPath(scope),
          "--selector",    scope.Selector,
          "--account",     scope.AccountID,
          "--pane",        std::string(paneID),
          "--cols",        std::to_string(cols),
          "--rows",        std::to_string(rows),
          "--terminal-scrollback", std::to_string(terminalScrollback)};
}

bool isPaneNotFoundAttachError(std::string_view text) {
  return qx::to_lower_ascii(qx::trim_space(text)).find("pane not found") != std::string::npos;
}

bool isRetryableAgentAttachError(std::string_view text) {
  std::string t = qx::to_lower_ascii(qx::trim_space(text));
  // Tested first, because a text such as "socket: pane not found" also holds one of the words
  // below and would otherwise count as retryable.
  if (t.empty() || isPaneNotFoundAttachError(t)) return false;
  for (const char* k : {"broken pipe", "connection refused", "deadline exceeded", "i/o timeout",
                        "no such file or directory", "socket", "unsupported agent protocol"}) {
    if (t.find(k) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The ensure's failure as an error value, so the caller can answer after the catch.
awaitable<std::optional<qx::Error>> ensureAgentFailure(const qx::Context& ctx, const agentScope& scope) {
  std::optional<qx::Error> failure;
  try {
    co_await ensurePersistentAgent(ctx, scope);
  } catch (const qx::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = qx::Error(qx::error_text(e));
  }
  co_return failure;
}

// A failed attach: 502 with the text, or on a WebSocket one message and a close.
awaitable<void> answerAttachFailure(http::Request& req, http::ResponseWriter& w, const qx::Error& failure,
                                    std::string message) {
  // A plain HTTP client gets the bare failure text with the 502; the prepared message is used only
  // on a WebSocket.
  if (!isWebSocketRequest(req)) {
    co_await writeText(w, 502, failure.what());
    co_return;
  }
  std::shared_ptr<Bridge> b = co_await upgrade(req, w);
  co_await b->writeText(message);
  b->closeConnection();
}

}  // namespace

awaitable<void> attachAgentPane(pluginServer& s, http::Request& req, http::ResponseWriter& w, agentScope scope,
                                std::string paneID, std::int64_t cols, std::int64_t rows,
                                std::int64_t terminalScrollback) {
  // Normalized first, so that every later call, from the ensure to the input lock check, uses the
  // same scope.
  scope = normalizeAgentScope(scope.Selector, scope.AccountID);

  // Preparation: the agent answers before anything is upgraded.
  std::optional<qx::Error> failure = co_await ensureAgentFailure(req.ctx, scope);
  if (failure) {
    std::string text = std::string("\r\n[webshell error]\r\n") + failure->what() + "\r\n";
    co_await answerAttachFailure(req, w, *failure, std::move(text));
    co_return;
  }
  std::optional<qx::Error> pingErr;
  try {
    co_await pingPersistentAgentError(req.ctx, scope);
  } catch (const qx::Error& e) {
    pingErr = e;
  } catch (const std::exception& e) {
    pingErr = qx::Error(qx::error_text(e));
  }
  if (pingErr) {
    qx::logf("persistent webshell agent ping before attach failed: scope=%s account=%s err=%s",
             scope.Selector.c_str(), scope.AccountID.c_str(), pingErr->what());
    rememberIncompatiblePersistentAgentNotice(scope, &*pingErr);
    // The mark is cleared before the second ensure, so that it does not rely on the agent that
    // just failed to answer. There is one such retry; if it fails, the browser gets a retryable
    // process-exit message.
    markPersistentAgentNotRunning(scope);
    failure = co_await ensureAgentFailure(req.ctx, scope);
    if (failure) {
      std::string exitJSON = processExitJSON(failure->what(), true);
      co_await answerAttachFailure(req, w, *failure, std::move(exitJSON));
      co_return;
    }
  }
  std::string clientID = trimmed(req.query("client_id"));
  if (clientID.empty()) clientID = trimmed(req.query("client"));

  std::shared_ptr<Bridge> b = co_await upgrade(req, w);
  auto ex = co_await asio::this_coro::executor;
  // Must be set before idleWatch is spawned: a default time point lies at the clock's epoch, and
  // the watch could close the connection at once.
  b->readDeadline = Clock::now() + terminalBridgeOptions().readIdle;
  qx::spawn_on(ex, idleWatch(b), "terminal attach idle watch");

  std::optional<std::string> startErr;
  try {
    startAttachCommand(*b, agentAttachArgs(scope, paneID, cols, rows, terminalScrollback));
  } catch (const std::exception& e) {
    startErr = qx::error_text(e);
  }
  // No process task is running yet on this path, so it closes the connection and returns without
  // waiting for outputDone or exited, which nobody would set.
  if (startErr) {
    std::string exitJSON = processExitJSON(*startErr, std::nullopt);
    co_await b->writeText(exitJSON);
    b->closeConnection();
    co_return;
  }
  qx::spawn_on(ex, processWaiter(b), "terminal attach waiter");
  qx::spawn_on(ex, stderrCollector(b), "terminal attach stderr");
  qx::spawn_on(ex, outputTask(b, scope), "terminal attach output");

  // Read loop.
  try {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      co_await b->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      b->readDeadline = Clock::now() + terminalBridgeOptions().readIdle;
      // Worked out anew for each message, so a lock set in the meantime applies to the very next
      // input. Either the browser's own lock or the server's is enough to block it.
      bool blocked = b->localInputBlocked || s.terminalInputBlocked(scope, clientID);
      // A view into buf, valid until the consume below; everything that uses it is awaited before
      // that.
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      bool keep = true;
      if (b->ws.got_text()) {
        std::string text(data);
        keep = co_await handleAgentAttachControlMessage(*b, text, blocked);
      } else if (!data.empty() && !blocked) {
        // Binary messages are raw input. This calls startFrame directly and not writeFrame, so a
        // keystroke needs no extra coroutine when the pipe has room.
        FrameHead head(agent::agentFrameInput, data.size());
        std::size_t done = 0;
        if (startFrame(*b, head, data, done)) co_await writeFrameRest(*b, head.bytes, data, done);
      }
      // async_read appends to the buffer, so without this the next message would begin with the
      // old one.
      buf.consume(buf.size());
      if (!keep) break;
    }
  } catch (const std::exception& e) {
    qx::logf("terminal attach read: %s", qx::error_text(e).c_str());
  }
  // Reached on every way out of the loop: a closed connection, a detach message or an exception.
  // Stopping the command ends its output, which the wait below depends on.
  b->stopSequence();
  try {
    co_await b->outputDone.wait();
    // Clean-up: the tool has a short while to end by itself, then it is killed.
    bool ended = false;
    try {
      qx::Context limit = qx::Context().with_timeout(terminalBridgeOptions().exitWait);
      // The time limit ends only the wait; processWaiter keeps running and still sets exited
      // later.
      co_await qx::with_ctx(limit, b->exited.wait());
      ended = true;
    } catch (const std::exception&) {
    }
    if (!ended) {
      b->killTool();
      co_await b->exited.wait();
    }
  } catch (const std::exception& e) {
    qx::logf("terminal attach clean-up: %s", qx::error_text(e).c_str());
  }
  // Also lets the two watches finish and drop their shares of the Bridge, in case the connection
  // is still open here.
  b->closeConnection();
  boost::system::error_code ignored;
  b->out.close(ignored);
  b->err.close(ignored);
  b->in.close(ignored);
}

}  // namespace vaxo::server
