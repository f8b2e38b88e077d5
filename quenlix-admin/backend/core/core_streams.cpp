/*
 * Turns a POST to the core into a long-lived byte stream and runs a yamux client session over it,
 * with one stream per role. An opener checks the selector, sends the request through
 * openRawCoreStream and gives the raw stream to startSession, which returns the role streams in
 * the order asked for; later code picks them by index. With a terminal, exec reads and writes one
 * stream; without one, mergedReadCloser folds the two outputs into one reader. Once a session
 * exists, the raw stream is closed through it. The session options are process-wide and guarded by
 * a mutex.
 */
#include "core/core_streams.h"

#include "core/selectors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <qx/http_client.hpp>
#include <qx/runtime.hpp>
#include <qx/text.hpp>

#include <cstdio>
#include <mutex>

namespace qx::admin {
namespace asio = boost::asio;

namespace {

// Both accessors copy the whole struct under this lock, so a session being created never sees
// half-replaced options.
std::mutex gOptionsMu;
qx::yamux::Options gOptions;  // the defaults are this system's session settings

qx::Error closedPipe() { return qx::Error("io: read/write on closed pipe"); }

// Bytes that may stand in a request target as written: visible ASCII only.
bool validRequestTarget(std::string_view path) {
  // The target must start with a slash, so an empty path or a full URL is refused.
  if (path.empty() || path.front() != '/') return false;
  // A space would end the target early, and CR or LF would end the request line; "/a b" fails on
  // its 0x20. DEL and bytes outside ASCII are refused too.
  for (unsigned char c : path)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

qx::yamux::Options coreYamuxOptions() {
  std::lock_guard lk(gOptionsMu);
  return gOptions;
}
void setCoreYamuxOptions(qx::yamux::Options options) {
  std::lock_guard lk(gOptionsMu);
  gOptions = options;
}

void validateStreamSelector(std::string_view selector) {
  // The parser trims spaces, so its success alone does not prove the text clean enough for a path.
  // The selector is rebuilt from its parts and must equal the input: " web" could at best parse to
  // "web", which differs and is refused.
  instanceSelector sel = parseInstanceSelector(selector);
  std::string exact = sel.DeployID.empty() ? sel.Name : sel.Name + "@" + sel.DeployID;
  if (exact != selector) throw qx::Error("invalid name");
}

// --- raw stream -------------------------------------------------------------------

qx::awaitable<qx::StreamPtr> openRawCoreStream(const coreBackendClient& client, qx::OpeningCtx ctx,
                                               std::string_view path, std::string_view body,
                                               const qx::http::Headers* header) {
  const backendConfig& target = client.target();
  // Both parts are needed below: target gives the Host header, dialContext makes the connection.
  if (!target.target || !target.dialContext) throw qx::Error("quenlix core backend is unavailable");
  // Nothing but the path's own bytes may reach the request line.
  if (!validRequestTarget(path)) throw qx::Error("invalid stream path");
  // This host goes into the Host header; the connection itself comes from dialContext. HTTP/1.1
  // requires the header, hence the placeholder when the host is empty.
  std::string host(qx::trim_space(target.target->host));
  if (host.empty()) host = std::string(kCorePlaceholderHost);

  std::optional<qx::http::Headers> headers = sanitizeCoreForwardHeader(header);
  // JSON is a default here: a Content-Type that survived the header filter is kept, and a request
  // without a body gets none. The optional may be empty, so it is filled before the first set.
  if (!body.empty() && !(headers && headers->has("Content-Type"))) {
    if (!headers) headers.emplace();
    headers->set("Content-Type", "application/json");
  }
  std::string head;
  head.reserve(256);
  head.append("POST ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("Connection: close\r\n");
  // The length counts the bytes of body, which is sent unchanged after the head.
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (headers) {
    for (const auto& [k, v] : headers->fields()) {
      // A caller's value never splits the head.
      if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n: ") != std::string::npos)
        throw qx::Error("invalid header field " + k);
      head.append(k).append(": ").append(v).append("\r\n");
    }
  }
  head.append("\r\n");

  // The path and header checks all come before this line, so a refused request opens no
  // connection.
  qx::StreamPtr conn = co_await target.dialContext(qx::opening(ctx.ctx));
  qx::http::RawReply reply = co_await qx::http::raw_exchange(qx::opening(ctx.ctx), conn, head, body, "POST");
  // Success needs both the status and a stream. A 200 without a stream falls through to the error
  // path below.
  if (reply.status == 200 && reply.stream) co_return reply.stream;
  if (reply.stream) reply.stream->close();
  // The core's own message becomes the error text: a body of " not found\n" throws "not found",
  // and a blank body throws the status text instead.
  std::string text(qx::trim_space(reply.body));
  if (text.empty()) text = reply.status_text();
  throw qx::Error(text);
}

// --- sessions ---------------------------------------------------------------------

qx::yamux::SessionPtr newYamuxClient(qx::StreamPtr connection) {
  // The options are read at this moment, so a later setCoreYamuxOptions affects sessions created
  // after it.
  return qx::yamux::client(std::move(connection), coreYamuxOptions());
}

qx::awaitable<qx::yamux::YamuxStreamPtr> openNamedYamuxStream(const qx::yamux::SessionPtr& session,
                                                               std::string_view role) {
  if (!session) throw closedPipe();
  qx::yamux::YamuxStreamPtr stream = co_await session->open();
  // The newline ends the role line; what the caller writes next on the stream is payload.
  std::string line = std::string(role) + "\n";
  std::exception_ptr failed;
  try {
    co_await stream->write_all(line);
  } catch (...) {
    failed = std::current_exception();
  }
  // The stream is closed before the same exception goes on, so a caller never holds a stream whose
  // role line was not written.
  if (failed) {
    stream->close();
    std::rethrow_exception(failed);
  }
  co_return stream;
}

// Builds a random (version 4) UUID in lower-case hex from 16 random bytes.
std::string newSessionUUID() {
  unsigned char b[16];
  // RAND_bytes returns 1 on success. Any other result throws, so no id is made from an unfilled
  // buffer.
  if (RAND_bytes(b, sizeof b) != 1) throw qx::Error("session id: no random bytes");
  // The version and variant bits overwrite random ones: a b[6] of 0xff becomes 0x4f, so the third
  // group starts with 4, and a b[8] of 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Leaves out fields that are empty, zero or false, so a request with just Command "ls" encodes as
// {"command":"ls"}. Name is not encoded, because it travels in the request path.
std::string encodeExecSessionCreateRequest(const execSessionCreateRequest& req) {
  qx::Json j = qx::Json::object();
  if (!req.SessionID.empty()) j["session_id"] = req.SessionID;
  j["command"] = req.Command;
  if (!req.Args.empty()) j["args"] = req.Args;
  if (!req.Envs.empty()) j["envs"] = req.Envs;
  if (!req.Cwd.empty()) j["cwd"] = req.Cwd;
  if (req.TTY) j["tty"] = true;
  if (req.Cols != 0) j["cols"] = req.Cols;
  if (req.Rows != 0) j["rows"] = req.Rows;
  return qx::json_compact(j);
}

// --- merged output ----------------------------------------------------------------

using Chunks = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Shared by the reader and the copy coroutines through a shared_ptr, so it outlives the
// mergedReadCloser while a copy is still ending. mu guards err, running and closed; pending and
// pos are touched by read_some without the lock, so there must be one reader at a time.
struct mergedReadCloser::State {
  // With capacity 0 a send completes when a receive takes it, which holds a fast source back to
  // the reader's pace.
  explicit State(asio::any_io_executor ex) : ch(ex, 0) {}
  Chunks ch;
  std::mutex mu;
  std::optional<qx::Error> err;  // the first real error of a source
  std::vector<qx::StreamPtr> sources;
  // Counts the copies that have not ended; the one that brings it to 0 closes the channel.
  int running = 0;
  bool closed = false;
  std::string pending;  // the part of a chunk the reader has not taken yet
  std::size_t pos = 0;
};

namespace {

// The end of the stream and a closed connection end a source normally.
bool isBenignStreamError(const qx::Error& e) {
  // The error is judged by its text. "read: EOF" ends a source normally, while "unexpected EOF"
  // matches none of the three tests and counts as a real failure.
  std::string_view t = e.what();
  return t == "EOF" || t.ends_with(": EOF") || t.ends_with("use of closed network connection");
}

// Moves one source into the channel until it ends, fails or the channel closes. It takes its own
// reference to the state, as the reader object may be destroyed while it waits.
asio::awaitable<void> copySource(std::shared_ptr<mergedReadCloser::State> st, qx::StreamPtr src) {
  std::string buf(4096, '\0');
  std::optional<qx::Error> failed;
  try {
    while (true) {
      std::size_t n = co_await src->read_some(buf.data(), buf.size());
      if (n == 0) break;
      // The chunk gets its own string because buf is reused by the next read. as_tuple returns a
      // closed channel as ec instead of throwing it, so it is not mistaken for a source failure.
      auto [ec] = co_await st->ch.async_send(boost::system::error_code{}, std::string(buf.data(), n),
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // the reader closed, or another source failed
    }
  } catch (const qx::Error& e) {
    if (!isBenignStreamError(e)) failed = e;
  } catch (const std::exception& e) {
    failed = qx::Error(qx::error_text(e));
  }
  bool last;
  {
    // The first failure wins; later ones are dropped. err has to be stored before the channel is
    // closed, because the reader looks at it as soon as the close wakes it.
    std::lock_guard lk(st->mu);
    if (failed && !st->err) st->err = failed;
    last = --st->running == 0;
  }
  // A failure ends the reader at once; otherwise the last source ends it.
  if (failed || last) st->ch.close();
}

}  // namespace

std::shared_ptr<mergedReadCloser> mergedReadCloser::start(asio::any_io_executor ex,
                                                          std::vector<qx::StreamPtr> sources) {
  auto m = std::make_shared<mergedReadCloser>();
  m->st_ = std::make_shared<State>(ex);
  // Null sources are skipped, so running counts real copies.
  for (auto& s : sources)
    if (s) m->st_->sources.push_back(s);
  // The count has to be complete before the first copy starts, since a copy decrements it when it
  // ends.
  m->st_->running = static_cast<int>(m->st_->sources.size());
  // Without sources no copy would ever close the channel; closing it here makes the first read
  // return 0 instead of waiting.
  if (m->st_->running == 0) m->st_->ch.close();
  for (auto& s : m->st_->sources) qx::spawn_on(ex, copySource(m->st_, s), "exec output");
  return m;
}

mergedReadCloser::~mergedReadCloser() { close(); }

qx::awaitable<std::size_t> mergedReadCloser::read_some(char* data, std::size_t size) {
  // The local reference keeps the state alive across the wait even if the reader object goes away
  // meanwhile.
  auto st = st_;
  // A new chunk is fetched when the last one is used up, so nothing is lost when the caller's
  // buffer is smaller than a chunk.
  if (st->pos >= st->pending.size()) {
    auto [ec, chunk] = co_await st->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    // The channel is closed, and the cause is looked up in order: a source's error first, then the
    // reader's own close, and otherwise the plain end, reported as 0.
    if (ec) {
      std::lock_guard lk(st->mu);
      if (st->err) throw *st->err;
      if (st->closed) throw qx::Error("read: use of closed network connection");
      co_return 0;
    }
    st->pending = std::move(chunk);
    st->pos = 0;
  }
  // A 4096-byte chunk read with size 1000 gives 1000 bytes four times and then 96; the call after
  // that waits for the next chunk.
  std::size_t n = std::min(size, st->pending.size() - st->pos);
  std::copy_n(st->pending.data() + st->pos, n, data);
  st->pos += n;
  co_return n;
}

void mergedReadCloser::close() {
  // The state is null in an object that did not come from start().
  if (!st_) return;
  std::vector<qx::StreamPtr> sources;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    // The sources are copied out and closed after the lock is released, so no stream's close runs
    // while mu is held; copySource needs the same mutex to finish.
    sources = st_->sources;
  }
  st_->ch.close();
  for (auto& s : sources) s->close();
}

// --- exec sessions ----------------------------------------------------------------

execStreamConn::execStreamConn(qx::StreamPtr raw, qx::yamux::SessionPtr session, std::vector<qx::StreamPtr> streams,
                               std::shared_ptr<mergedReadCloser> merged, qx::StreamPtr writer,
                               qx::StreamPtr ptyReader, std::string sessionID)
    : raw_(std::move(raw)),
      session_(std::move(session)),
      streams_(std::move(streams)),
      merged_(std::move(merged)),
      writer_(std::move(writer)),
      ptyReader_(std::move(ptyReader)),
      sessionID_(std::move(sessionID)) {}

execStreamConn::~execStreamConn() { Close(); }

qx::awaitable<std::size_t> execStreamConn::read_some(char* data, std::size_t size) {
  // Without a terminal the merged reader is set, with one ptyReader_ is; with neither, the read
  // reports the end at once.
  if (merged_) co_return co_await merged_->read_some(data, size);
  if (ptyReader_) co_return co_await ptyReader_->read_some(data, size);
  co_return 0;
}

qx::awaitable<void> execStreamConn::write_all(std::string_view data) {
  if (!writer_) throw closedPipe();
  co_await writer_->write_all(data);
}

void execStreamConn::CloseWrite() {
  // Ends the writing half alone. With a terminal, writer_ and ptyReader_ are the same stream, and
  // its output can still be read afterwards.
  if (writer_) writer_->shutdown_write();
}

// The session owns the raw stream from its start (it writes on it from its own
// strand): closing the session closes the raw stream, and nothing else may.
void execStreamConn::Close() {
  // The reader goes first, so its channel is closed before the session drops the streams its
  // copies read from. A terminal session has no merged reader, hence the test.
  if (merged_) merged_->close();
  if (session_) session_->close();
}

namespace {

// Opens the role streams in order; on failure closes what was opened.
// Every role's stream with its role line, opened together: the opens and the
// role lines leave in one write.
qx::awaitable<std::vector<qx::StreamPtr>> openRoles(const qx::yamux::SessionPtr& session,
                                                    std::vector<std::string_view> roles) {
  if (!session) throw closedPipe();
  std::vector<std::string> lines;
  lines.reserve(roles.size());
  for (auto role : roles) lines.push_back(std::string(role) + "\n");
  std::vector<qx::yamux::YamuxStreamPtr> opened = co_await session->open_with(std::move(lines));
  // Callers address the result by a role's position in roles, so this order must be kept.
  co_return std::vector<qx::StreamPtr>(opened.begin(), opened.end());
}

// Starts the session over raw and opens the roles within the opening context.
qx::awaitable<std::pair<qx::yamux::SessionPtr, std::vector<qx::StreamPtr>>> startSession(
    qx::OpeningCtx ctx, qx::StreamPtr raw, std::vector<std::string_view> roles) {
  qx::yamux::SessionPtr session;
  std::vector<qx::StreamPtr> streams;
  // Any failure is kept here until the cleanup at the end has run, then rethrown unchanged.
  std::exception_ptr failed;
  try {
    session = newYamuxClient(raw);
    auto ex = co_await asio::this_coro::executor;
    // The context's end closes the session, which ends an open still waiting.
    qx::CloseOnDone guard(ctx.ctx, ex, [session] { session->close(); });
    // When the guard has closed the session, the open fails with an error that merely reflects
    // that close. It is dropped here, and the context's error is thrown below in its place.
    try {
      streams = co_await openRoles(session, roles);
    } catch (...) {
      if (!guard.fired()) throw;
    }
    guard.release();
    // A fired guard has closed the session, so even an open that succeeded counts as failed.
    if (guard.fired()) throw ctx.ctx.err();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    for (auto& s : streams) s->close();
    // The raw stream is closed directly just when no session was created to own it.
    if (session) session->close();
    else raw->close();
    std::rethrow_exception(failed);
  }
  co_return std::make_pair(session, std::move(streams));
}

}  // namespace

qx::awaitable<execStreamConnPtr> openExecSessionStream(const coreBackendClient& client, qx::OpeningCtx ctx,
                                                       const qx::http::Headers* header,
                                                       execSessionCreateRequest request) {
  if (qx::trim_space(request.Name).empty()) throw qx::Error("name is required");
  if (qx::trim_space(request.Command).empty()) throw qx::Error("command is required");
  validateStreamSelector(request.Name);
  // A caller's id is kept unless blank. The final id is sent to the core and also stored in the
  // connection, so both sides know the session by the same one.
  if (qx::trim_space(request.SessionID).empty()) request.SessionID = newSessionUUID();
  std::string body = encodeExecSessionCreateRequest(request);
  qx::http::Headers headers;
  // The caller's headers are copied first, so that the Content-Type set next replaces theirs; the
  // body is JSON whatever they sent.
  if (header) copyHeaders(&headers, header);
  headers.set("Content-Type", "application/json");
  std::string path = "/api/instances/" + request.Name + "/exec-stream";
  qx::StreamPtr raw = co_await openRawCoreStream(client, ctx, path, body, &headers);

  // Index 1 carries the command's input in both modes; without a terminal, 2 and 3 are its
  // outputs. Changing this order breaks the indexes used below.
  std::vector<std::string_view> roles = request.TTY
                                            ? std::vector<std::string_view>{"control", "exec-pty"}
                                            : std::vector<std::string_view>{"control", "exec-stdin", "exec-stdout",
                                                                            "exec-stderr"};
  auto [session, streams] = co_await startSession(ctx, raw, roles);
  auto ex = co_await asio::this_coro::executor;
  if (request.TTY) {
    // A terminal has a single two-way stream, so streams[1] serves as both writer and reader, and
    // there is no merged reader.
    co_return std::make_shared<execStreamConn>(raw, session, streams, nullptr, streams[1], streams[1],
                                               request.SessionID);
  }
  std::vector<qx::StreamPtr> outputs{streams[2], streams[3]};
  auto merged = mergedReadCloser::start(ex, outputs);
  co_return std::make_shared<execStreamConn>(raw, session, streams, merged, streams[1], nullptr,
                                             request.SessionID);
}

qx::awaitable<execStreamConnPtr> openExecSessionStreamWithHeader(qx::OpeningCtx ctx,
                                                                 const qx::http::Headers* header,
                                                                 execSessionCreateRequest request) {
  // The client stays in this coroutine's frame until the opening ends, because
  // openExecSessionStream takes it by reference.
  auto client = newDefaultCoreBackendClient();
  co_return co_await openExecSessionStream(*client, ctx, header, std::move(request));
}

void closeCoreExecStreamWrite(execStreamConn* stream) {
  if (stream && stream->IsYamuxStream()) stream->CloseWrite();
}

// runInstanceCommandWithHeader calls through this variable, so assigning another function
// redirects its runs.
openExecSessionStreamWithHeaderFn openExecSessionStreamWithHeaderFunc = openExecSessionStreamWithHeader;

qx::awaitable<std::string> runInstanceCommandWithHeader(qx::WholeCtx ctx, std::string name,
                                                        std::vector<std::string> argv,
                                                        const qx::http::Headers* header) {
  if (qx::trim_space(name).empty()) throw qx::Error("name is required");
  if (argv.empty()) throw qx::Error("no shell available");
  execSessionCreateRequest request;
  request.Name = name;
  request.Command = argv.front();
  // An argv of {"sh", "-c", "ls"} gives the command "sh" and the arguments {"-c", "ls"}.
  request.Args.assign(argv.begin() + 1, argv.end());
  execStreamConnPtr conn = co_await openExecSessionStreamWithHeaderFunc(qx::opening(ctx.ctx), header, request);

  auto ex = co_await asio::this_coro::executor;
  // The opening context covered the opening; this guard extends the limit to the whole run by
  // closing the connection, which ends a read still waiting.
  qx::CloseOnDone guard(ctx.ctx, ex, [conn] { conn->Close(); });
  std::string out;
  std::exception_ptr failed;
  try {
    // No input is ever sent, so it is ended at once; otherwise a command that reads its input to
    // the end would wait forever.
    closeCoreExecStreamWrite(conn.get());
    std::string buf(32 * 1024, '\0');
    while (true) {
      std::size_t n = co_await conn->read_some(buf.data(), buf.size());
      if (n == 0) break;
      out.append(buf.data(), n);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  guard.release();
  conn->Close();
  // The context's end comes first: the guard's close can look like a read error or an early end,
  // and output cut short must not be returned as complete. On any other failure the output
  // gathered so far is dropped.
  if (guard.fired() || (failed && ctx.ctx.done())) throw ctx.ctx.err();
  if (failed) std::rethrow_exception(failed);
  co_return out;
}

qx::awaitable<std::string> runInstanceCommand(qx::WholeCtx ctx, std::string name, std::vector<std::string> argv) {
  co_return co_await runInstanceCommandWithHeader(ctx, std::move(name), std::move(argv), nullptr);
}

runManagedInstanceCommandFn runManagedInstanceCommand = runInstanceCommand;

// --- TCP sessions -----------------------------------------------------------------

namespace {

// Reads "tcp-downstream", writes "tcp-upstream"; closing ends the session.
class yamuxTCPStreamConn final : public qx::Stream {
 public:
  yamuxTCPStreamConn(qx::StreamPtr raw, qx::yamux::SessionPtr session, std::vector<qx::StreamPtr> streams)
      : raw_(std::move(raw)), session_(std::move(session)), streams_(std::move(streams)) {}
  ~yamuxTCPStreamConn() override { close(); }
  executor_type get_executor() override { return streams_[2]->get_executor(); }
  void shutdown_write() override { streams_[1]->shutdown_write(); }
  void close() override {
    // The exchange lets just the first call through, so an explicit close followed by the
    // destructor ends the session once.
    if (closed_.exchange(true)) return;
    session_->close();  // closes the raw stream under it
  }
  // raw_ is kept for its addresses; this class does not close it itself.
  std::string local_address() const override { return raw_->local_address(); }
  std::string remote_address() const override { return raw_->remote_address(); }

 protected:
  void do_read_some(asio::mutable_buffer b, qx::IoHandler h) override {
    streams_[2]->async_read_some(b, wrap(std::move(h)));
  }
  void do_write_some(asio::const_buffer b, qx::IoHandler h) override {
    streams_[1]->async_write_some(b, wrap(std::move(h)));
  }

 private:
  // After our own close every failure reads as a closed connection.
  qx::IoHandler wrap(qx::IoHandler h) {
    // The completion runs on the caller's executor if the handler has one, else on that of the
    // downstream stream.
    auto ex = asio::get_associated_executor(h, streams_[2]->get_executor());
    // The handler holds a reference to the connection, so the destructor cannot close the session
    // while an operation is pending.
    auto self = std::static_pointer_cast<yamuxTCPStreamConn>(shared_from_this());
    // Keeps the caller's cancellation slot, so a context bounds a waiting write.
    auto slot = asio::get_associated_cancellation_slot(h);
    return qx::IoHandler(asio::bind_cancellation_slot(
        slot, asio::bind_executor(ex, [self, h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable {
          // A completion without an error passes through unchanged, even after the close.
          if (ec && self->closed_) ec = asio::error::operation_aborted;
          std::move(h)(ec, n);
        })));
  }

  qx::StreamPtr raw_;
  qx::yamux::SessionPtr session_;
  std::vector<qx::StreamPtr> streams_;  // control, tcp-upstream, tcp-downstream
  // Atomic because a close and a completion may run on different threads.
  std::atomic<bool> closed_{false};
};

}  // namespace

qx::awaitable<qx::StreamPtr> coreTCPStreamOpener::openTCPSessionStream(qx::OpeningCtx ctx, std::string instance,
                                                                       std::string host, int port) const {
  if (!client_) throw qx::Error("quenlix core backend is unavailable");
  // The instance name goes into the path as it is, so it must be an exact selector; the host
  // travels in the JSON body, where it is escaped.
  validateStreamSelector(instance);
  qx::Json j = qx::Json::object();
  j["host"] = host;
  j["port"] = port;
  std::string body = qx::json_compact(j);
  qx::http::Headers headers;
  headers.set("Content-Type", "application/json");
  std::string path = "/api/instances/" + instance + "/tcp-stream";
  qx::StreamPtr raw = co_await openRawCoreStream(*client_, ctx, path, body, &headers);
  // yamuxTCPStreamConn writes to index 1 and reads from index 2, so this order and that class must
  // change together.
  std::vector<std::string_view> roles{"control", "tcp-upstream", "tcp-downstream"};
  auto [session, streams] = co_await startSession(ctx, raw, roles);
  co_return std::make_shared<yamuxTCPStreamConn>(raw, session, streams);
}

}  // namespace qx::admin
