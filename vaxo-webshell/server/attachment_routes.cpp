// The attachment routes: upload into an instance's "/tmp", directory listings
// and downloads (one file, or a zip written while it is sent). Bytes stream
// between the connection and instance commands; nothing is kept on disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "attachments.hpp"
#include "qx/multipart_reader.hpp"
#include "qx/http_server.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"
#include "server.hpp"

namespace vaxo::server {
namespace http = qx::http;
namespace asio = boost::asio;
using http::MultipartReader;
using http::multipartReaderBoundary;

namespace {

constexpr auto kReserveLimit = std::chrono::seconds(10);
constexpr auto kCleanupLimit = std::chrono::seconds(5);
constexpr auto kJSONCommandLimit = std::chrono::seconds(15);
constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kMaxErrorOutput = 64 << 10;

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

// A failed command: its error, then ": " and the trimmed output when there is one.
std::string commandFailure(const std::string& error, std::string_view err, std::string_view out) {
  std::string shown = trimmed(err);
  if (shown.empty()) shown = trimmed(out);
  return shown.empty() ? error : error + ": " + shown;
}

std::string waitStatusText(int status, bool killed) {
  if (killed) return "signal: killed";
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exit status unknown";
}

// The instance control tool with pipes the caller drives asynchronously: its
// standard input, its standard output, and its standard error (or the output
// combined). The process group is killed when the context is cancelled or the
// object goes before the tool has ended.
class ToolPipe {
 public:
  ToolPipe(const ToolPipe&) = delete;
  ToolPipe& operator=(const ToolPipe&) = delete;

  static std::unique_ptr<ToolPipe> start(asio::any_io_executor ex, const qx::Context& ctx,
                                         const std::vector<std::string>& args, bool withStdin, bool separate) {
    std::unique_ptr<ToolPipe> t(new ToolPipe(ex));
    ToolSpawn launch;
    launch.args = args;
    launch.stdinPipe = withStdin;
    launch.separate = separate;
    ToolProcess p = spawnTool(launch);
    t->pid_ = p.pid;
    if (p.in >= 0) t->in_.assign(ToolProcess::take(p.in));
    t->out_.assign(ToolProcess::take(p.out));
    if (p.err >= 0) t->err_.assign(ToolProcess::take(p.err));
    t->pidDesc_.assign(ToolProcess::take(p.pidfd));
    ToolPipe* raw = t.get();
    t->reg_ = ctx.on_cancel([raw] { raw->kill(); });
    return t;
  }

  ~ToolPipe() {
    reg_.reset();
    kill();
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
    err_.close(ec);
    pidDesc_.close(ec);
    std::lock_guard lock(mu_);
    if (!reaped_ && pid_ > 0) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  void kill() {
    std::lock_guard lock(mu_);
    if (!reaped_ && pid_ > 0 && !killed_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
  }

  // Throws boost::system::system_error when the tool stopped reading.
  awaitable<void> write(std::string_view data) {
    co_await asio::async_write(in_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  void closeStdin() {
    boost::system::error_code ec;
    in_.close(ec);
  }
  // 0 at the end of the output.
  awaitable<std::size_t> readOut(char* buf, std::size_t n) { co_return co_await readSome(out_, buf, n); }
  // The rest of a stream, keeping at most kMaxErrorOutput bytes.
  awaitable<std::string> drain(bool errStream) {
    auto& d = errStream ? err_ : out_;
    std::string text;
    std::vector<char> buf(8192);
    for (;;) {
      std::size_t n = co_await readSome(d, buf.data(), buf.size());
      if (n == 0) break;
      if (text.size() < kMaxErrorOutput) text.append(buf.data(), std::min(n, kMaxErrorOutput - text.size()));
    }
    co_return text;
  }
  // The failure text ("exit status 1", "signal: killed"), "" on success.
  awaitable<std::string> wait() {
    // The pidfd turns readable when the tool has ended: no thread waits for it.
    boost::system::error_code ec;
    co_await pidDesc_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    int status = 0;
    bool killed;
    {
      // Reaped under the lock, so kill() never signals a group id that is free again.
      std::lock_guard lock(mu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      killed = killed_;
    }
    co_return waitStatusText(status, killed);
  }

 private:
  explicit ToolPipe(asio::any_io_executor ex) : in_(ex), out_(ex), err_(ex), pidDesc_(ex) {}

  static awaitable<std::size_t> readSome(asio::posix::stream_descriptor& d, char* buf, std::size_t n) {
    if (!d.is_open()) co_return 0;
    boost::system::error_code ec;
    std::size_t got = co_await d.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw qx::Error("read tool output: " + ec.message());
    co_return got;
  }

  asio::posix::stream_descriptor in_, out_, err_, pidDesc_;
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  qx::Context::Registration reg_;
};

std::vector<std::string> shellArgs(std::string_view selector, std::string script, bool interactive) {
  std::vector<std::string> args = {"exec"};
  if (interactive) args.push_back("-i");
  args.push_back(std::string(selector));
  args.push_back("/bin/sh");
  args.push_back("-lc");
  args.push_back(std::move(script));
  return args;
}

std::string newMarker() { return "qx-attachment-output-" + randomAttachmentToken(); }

// A JSON-printing script as the login user: 15 s within the request; the
// output after the marker line.
std::string runAttachmentJSONCommand(const qx::Context& ctx, std::string_view selector, std::string_view user,
                                     const std::string& script, const std::string& marker) {
  ToolRun run;
  run.args = shellArgs(selector, buildAttachmentUserScopedScript(user, script), false);
  run.separate = true;
  run.limit = kJSONCommandLimit;
  ToolOutcome o = runInstanceToolOutcome(ctx, run);
  if (!o.error.empty()) throw qx::Error(commandFailure(o.error, o.result.err, o.result.out));
  return attachmentScriptOutput(o.result.out, marker);
}

attachmentFileListResponse listAttachmentFiles(const qx::Context& ctx, const agentScope& scope, std::string_view user,
                                               std::string_view path, bool checkReadable = false) {
  validateInstanceSelector(scope.Selector);
  std::string marker = newMarker();
  return parseAttachmentFileList(runAttachmentJSONCommand(
      ctx, scope.Selector, user, buildAttachmentListScript(path, marker, checkReadable), marker));
}

std::vector<attachmentFileEntry> statAttachmentFiles(const qx::Context& ctx, const agentScope& scope,
                                                     std::string_view user, const std::vector<std::string>& paths) {
  validateInstanceSelector(scope.Selector);
  if (paths.empty()) throw attachmentBadRequest("path is required");
  std::string marker = newMarker();
  return parseAttachmentFileEntries(
      runAttachmentJSONCommand(ctx, scope.Selector, user, buildAttachmentStatScript(paths, marker), marker));
}

// A file's content streamed from the instance: what the login shell prints
// before the marker line is skipped; the command's failure ends the stream
// with its error. open() returns once the first content bytes are there or
// the command has ended, so a file that cannot be read fails the open, before
// anything of a reply was sent.
class AttachmentFileStream {
 public:
  static awaitable<std::unique_ptr<AttachmentFileStream>> open(const qx::Context& ctx, const agentScope& scope,
                                                               std::string_view user, std::string_view path) {
    validateInstanceSelector(scope.Selector);
    std::string p = trimmed(path);
    if (p.empty() || p.find('\0') != std::string::npos) throw attachmentBadRequest("invalid path");
    std::unique_ptr<AttachmentFileStream> s(new AttachmentFileStream);
    s->marker_ = newMarker() + "\n";
    std::string script = "printf '%s\\n' " + qx::shell_quote(s->marker_.substr(0, s->marker_.size() - 1)) + "\n" +
                         buildAttachmentCatScript(p);
    auto ex = co_await asio::this_coro::executor;
    s->tool_ = ToolPipe::start(ex, ctx, shellArgs(scope.Selector, buildAttachmentUserScopedScript(user, script), true),
                               false, true);
    // Up to the marker line, so that a failure before the content is still an error reply.
    std::vector<char> buf(kChunk);
    for (;;) {
      std::size_t at = s->head_.find(s->marker_);
      if (at != std::string::npos && (at == 0 || s->head_[at - 1] == '\n')) {
        s->head_.erase(0, at + s->marker_.size());
        break;
      }
      if (s->head_.size() > kChunk) throw qx::Error("unexpected output from instance command");
      std::size_t n = co_await s->tool_->readOut(buf.data(), buf.size());
      if (n == 0) {
        co_await s->finish();
        throw qx::Error("unexpected output from instance command");
      }
      s->head_.append(buf.data(), n);
    }
    if (s->head_.empty()) {
      std::size_t n = co_await s->tool_->readOut(buf.data(), buf.size());
      if (n == 0) {
        co_await s->finish();
      } else {
        s->head_.assign(buf.data(), n);
      }
    }
    co_return s;
  }

  // Content bytes already read (at least the first ones after open()).
  std::size_t buffered() const { return head_.size(); }

  // 0 at the end of a complete file; throws the command's failure.
  awaitable<std::size_t> read(char* buf, std::size_t n) {
    if (!head_.empty()) {
      std::size_t k = std::min(n, head_.size());
      std::memcpy(buf, head_.data(), k);
      head_.erase(0, k);
      co_return k;
    }
    if (done_) co_return 0;
    std::size_t got = co_await tool_->readOut(buf, n);
    if (got == 0) co_await finish();
    co_return got;
  }

 private:
  awaitable<void> finish() {
    if (done_) co_return;
    done_ = true;
    std::string err = co_await tool_->drain(true);
    std::string failure = co_await tool_->wait();
    if (!failure.empty()) throw qx::Error(commandFailure(failure, err, ""));
  }

  std::unique_ptr<ToolPipe> tool_;
  std::string marker_;
  std::string head_;
  bool done_ = false;
};

// --- replies

awaitable<void> writeAttachmentFileError(http::ResponseWriter& w, const qx::Error& e, const qx::Context& ctx) {
  if (isAttachmentBadRequest(e)) {
    co_await writeText(w, 400, e.what());
  } else if (ctx.done() || e.is(qx::kCanceled)) {
    co_await writeText(w, 408, "download canceled");
  } else {
    co_await writeText(w, 502, e.what());
  }
}

qx::Error asError(const std::exception& e) {
  if (auto* q = dynamic_cast<const qx::Error*>(&e)) return *q;
  return qx::Error(qx::error_text(e));
}

// --- zip writer: libarchive hands its output to a callback that appends to a
// buffer; the buffer goes out after each archive call, so no more than one
// chunk's compressed output is held.
struct ZipSink {
  std::string pending;
  bool discard = false;
};

la_ssize_t zipWrite(struct archive*, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<ZipSink*>(client);
  if (!sink->discard) sink->pending.append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// The zip writer and the buffer it writes into. Freeing an archive that was
// not closed finishes it; that output is dropped (the reply it belonged to
// has already failed), and libarchive still releases everything.
struct ZipArchive {
  ZipSink sink;
  struct archive* a = archive_write_new();
  ZipArchive() = default;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() {
    sink.discard = true;
    archive_write_free(a);
  }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void archiveCheck(struct archive* a, int r, const char* what) {
  if (r < ARCHIVE_WARN) {
    const char* m = archive_error_string(a);
    throw qx::Error(std::string(what) + ": " + (m ? m : "archive error"));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string pluginServer::resolveAttachmentUsername(const qx::Context& ctx, std::string_view selector) {
  InstanceList list = listInstances(ctx);
  for (const auto& row : list.rows) {
    if (trimmed(row.Name) + "@" + trimmed(row.OwnerDeployID) == selector) return trimmed(row.Username);
  }
  throw qx::Error("instance not found");
}

awaitable<std::optional<std::pair<agentScope, std::string>>> pluginServer::resolveAttachmentRequestScope(
    http::Request& req, http::ResponseWriter& w) {
  std::optional<std::pair<agentScope, std::string>> none;
  std::string selector = trimmed(req.query("name"));
  if (selector.empty()) {
    co_await writeText(w, 400, "name is required");
    co_return none;
  }
  std::string account = currentRequestAccountID(req);
  if (account.empty()) {
    co_await writeText(w, 401, "account id is required");
    co_return none;
  }
  const qx::Context& ctx = req.ctx;
  std::optional<qx::Error> failure;
  try {
    auto check = [this, &ctx, &selector] { authorizeInstanceSelector(ctx, selector); };
    co_await qx::blocking(check);
  } catch (const std::exception& e) {
    failure = asError(e);
  }
  if (failure) {
    co_await writeAuthorizationError(w, *failure);
    co_return none;
  }
  std::string user;
  try {
    auto lookup = [this, &ctx, &selector] { return resolveAttachmentUsername(ctx, selector); };
    user = co_await qx::blocking(lookup);
  } catch (const std::exception& e) {
    failure = asError(e);
  }
  if (failure) {
    co_await writeText(w, 502, failure->what());
    co_return none;
  }
  agentScope scope;
  scope.Selector = selector;
  scope.AccountID = trimmed(account);
  std::pair<agentScope, std::string> out(scope, user);
  co_return out;
}

// --- upload

namespace {

struct UploadFailure {
  int status = 0;
  std::string text;
};

void cleanupAttachmentUploadPaths(std::string_view selector, std::string_view user, const std::string& tmp,
                                  const std::string& fin) {
  ToolRun run;
  run.args = shellArgs(selector, buildAttachmentUserScopedScript(user, buildAttachmentCleanupScript(tmp, fin)), false);
  run.limit = kCleanupLimit;
  try {
    runInstanceTool(qx::Context::background(), run);
  } catch (const std::exception& e) {
    qx::logf("attachments: cleanup of %s failed: %s", fin.c_str(), e.what());
  }
}

std::string reserveAttachmentPath(const qx::Context& ctx, std::string_view selector, std::string_view user,
                                  std::string_view fileName) {
  std::string marker = newMarker();
  std::string script = "printf '%s\\n' " + qx::shell_quote(marker) + "\n" + buildAttachmentPathReservationScript(fileName);
  ToolRun run;
  run.args = shellArgs(selector, buildAttachmentUserScopedScript(user, script), false);
  run.separate = true;
  run.limit = kReserveLimit;
  ToolOutcome o = runInstanceToolOutcome(ctx, run);
  if (!o.error.empty()) throw qx::Error(commandFailure(o.error, o.result.err, o.result.out));
  std::string path = trimmed(attachmentScriptOutput(o.result.out, marker));
  if (path.rfind("/tmp/", 0) != 0 || path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) {
    throw qx::Error("invalid attachment path");
  }
  return path;
}

}  // namespace

awaitable<void> pluginServer::handleAttachments(http::Request& req, http::ResponseWriter& w) {
  auto resolved = co_await resolveAttachmentRequestScope(req, w);
  if (!resolved) co_return;
  const agentScope scope = resolved->first;
  const std::string user = resolved->second;
  std::string boundary = multipartReaderBoundary(req.headers.get("Content-Type"));
  if (boundary.empty()) {
    co_await writeText(w, 400, "invalid upload");
    co_return;
  }
  const qx::Context& ctx = req.ctx;
  auto ex = co_await asio::this_coro::executor;
  MultipartReader mr(boundary);
  std::vector<char> buf(kChunk);
  std::vector<attachmentUploadResult> stored;
  UploadFailure failure;
  // The paths of the file being stored: removed when the request breaks off.
  std::string activeTmp, activeFinal;

  // Reader events; a malformed body is a failure of its own kind.
  bool malformed = false;
  auto nextEvent = [&]() -> awaitable<MultipartReader::Event> {
    for (;;) {
      MultipartReader::Event ev;
      try {
        ev = mr.next();
      } catch (const qx::Error&) {
        malformed = true;
        co_return MultipartReader::Event::end;
      }
      if (ev != MultipartReader::Event::needMore) co_return ev;
      std::size_t n = co_await req.body->read_some(buf.data(), buf.size());
      if (n == 0) {
        mr.finish();
      } else {
        mr.feed(std::string_view(buf.data(), n));
      }
    }
  };
  auto skipPart = [&]() -> awaitable<void> {
    for (;;) {
      MultipartReader::Event ev = co_await nextEvent();
      if (ev != MultipartReader::Event::data) co_return;
    }
  };

  bool broken = false;
  try {
    for (;;) {
      MultipartReader::Event ev = co_await nextEvent();
      if (malformed) {
        failure = {400, "invalid upload"};
        break;
      }
      if (ev == MultipartReader::Event::end) {
        if (stored.empty()) failure = {400, "file is required"};
        break;
      }
      if (ev != MultipartReader::Event::partBegin) continue;
      if (mr.formName() != "file") {
        co_await skipPart();
        if (malformed) {
          failure = {400, "invalid upload"};
          break;
        }
        continue;
      }
      if (stored.size() >= kMaxAttachmentUploadFiles) {
        co_await skipPart();
        failure = {400, malformed ? "invalid upload" : "too many files"};
        break;
      }
      // One file: reserve its name, then stream the part into the tool.
      std::string name = sanitizeAttachmentFilename(mr.fileName());
      std::string finalPath, tmpPath;
      try {
        auto reserve = [&ctx, &scope, &user, &name] { return reserveAttachmentPath(ctx, scope.Selector, user, name); };
        finalPath = co_await qx::blocking(reserve);
        tmpPath = finalPath + ".upload-" + randomAttachmentToken();
      } catch (const std::exception& e) {
        failure = {502, e.what()};
      }
      if (failure.status) break;
      activeTmp = tmpPath;
      activeFinal = finalPath;
      attachmentLimitReader limit;
      std::unique_ptr<ToolPipe> tool;
      std::string startError;
      try {
        tool = ToolPipe::start(
            ex, ctx, shellArgs(scope.Selector, buildAttachmentUserScopedScript(user, buildAttachmentUploadScript(tmpPath, finalPath)), true),
            true, false);
      } catch (const std::exception& e) {
        startError = e.what();
      }
      bool writeFailed = !startError.empty();
      for (;;) {
        MultipartReader::Event pe = co_await nextEvent();
        if (malformed || pe != MultipartReader::Event::data) break;
        std::size_t pass = limit.admit(mr.data().size());
        if (limit.tooLarge && tool) tool->kill();  // the rest of the part is read and dropped
        if (writeFailed || limit.tooLarge) continue;
        try {
          co_await tool->write(mr.data().substr(0, pass));
        } catch (const std::exception&) {
          writeFailed = true;  // the command ended early; its outcome tells why
        }
      }
      std::string failureText;
      if (tool && (limit.tooLarge || malformed)) tool->kill();
      if (tool) {
        tool->closeStdin();
        std::string output = co_await tool->drain(false);
        std::string status = co_await tool->wait();
        if (!status.empty()) failureText = commandFailure(status, "", output);
      } else {
        failureText = startError;
      }
      if (limit.tooLarge || malformed || !failureText.empty() || ctx.done()) {
        auto cleanup = [&scope, &user, &tmpPath, &finalPath] {
          cleanupAttachmentUploadPaths(scope.Selector, user, tmpPath, finalPath);
        };
        co_await qx::blocking(cleanup);
        activeTmp.clear();
        activeFinal.clear();
        if (limit.tooLarge) {
          failure = {413, std::string(errAttachmentTooLarge.text)};
        } else if (malformed) {
          failure = {400, "invalid upload"};
        } else if (ctx.done()) {
          failure = {408, "upload canceled"};
        } else {
          failure = {502, failureText};
        }
        break;
      }
      activeTmp.clear();
      activeFinal.clear();
      attachmentUploadResult r;
      r.Name = name;
      r.Path = finalPath;
      r.Size = limit.read;
      stored.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    // The body broke (the client went away): nobody is left to answer.
    qx::logf("attachments: upload into %s ended: %s", scope.Selector.c_str(), e.what());
    broken = true;
  }
  if (broken) {
    // The store command is gone with its pipe; its half-written file is not kept.
    if (!activeFinal.empty()) {
      auto cleanup = [&scope, &user, &activeTmp, &activeFinal] {
        cleanupAttachmentUploadPaths(scope.Selector, user, activeTmp, activeFinal);
      };
      co_await qx::blocking(cleanup);
    }
    co_return;
  }
  if (failure.status) {
    std::string text = failure.text;
    // What reached the instance before the failure stays there: say so.
    if (!stored.empty()) {
      text += "\nstored before the failure:";
      for (const auto& f : stored) text += " " + f.Path;
    }
    co_await writeText(w, failure.status, text);
    co_return;
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(201);
  std::string body = attachmentUploadResponseJSON(stored) + "\n";
  co_await w.write(body);
}

// --- listing and download

awaitable<void> pluginServer::handleAttachmentFiles(http::Request& req, http::ResponseWriter& w) {
  auto resolved = co_await resolveAttachmentRequestScope(req, w);
  if (!resolved) co_return;
  const agentScope scope = resolved->first;
  const std::string user = resolved->second;
  std::string path = req.query("path");
  const qx::Context& ctx = req.ctx;
  std::optional<qx::Error> failure;
  attachmentFileListResponse listing;
  try {
    auto list = [&ctx, &scope, &user, &path] { return listAttachmentFiles(ctx, scope, user, path); };
    listing = co_await qx::blocking(list);
  } catch (const std::exception& e) {
    failure = asError(e);
  }
  if (failure) {
    co_await writeAttachmentFileError(w, *failure, ctx);
    co_return;
  }
  co_await writeJSON(w, attachmentFileListJSON(listing));
}

awaitable<void> pluginServer::handleAttachmentDownload(http::Request& req, http::ResponseWriter& w) {
  auto resolved = co_await resolveAttachmentRequestScope(req, w);
  if (!resolved) co_return;
  const agentScope scope = resolved->first;
  const std::string user = resolved->second;
  const qx::Context& ctx = req.ctx;
  std::vector<std::string> values;
  for (auto& [k, v] : http::parse_query(req.raw_query))
    if (k == "path") values.push_back(v);
  std::vector<std::string> paths = normalizeAttachmentDownloadPaths(values);
  if (paths.empty()) {
    co_await writeText(w, 400, "path is required");
    co_return;
  }
  if (paths.size() > kMaxAttachmentDownloadPaths) {
    co_await writeText(w, 400, "too many files");
    co_return;
  }
  std::optional<qx::Error> failure;
  std::vector<attachmentFileEntry> entries;
  std::vector<attachmentArchiveSource> sources;
  try {
    auto stat = [&ctx, &scope, &user, &paths] { return statAttachmentFiles(ctx, scope, user, paths); };
    entries = co_await qx::blocking(stat);
  } catch (const std::exception& e) {
    failure = asError(e);
  }
  if (!failure && entries.size() != paths.size()) {
    co_await writeText(w, 502, "invalid file selection");
    co_return;
  }
  bool single = !failure && entries.size() == 1 && entries[0].Type != "dir";
  if (!failure && !single) {
    try {
      auto collect = [&ctx, &scope, &user, &entries] {
        auto list = [&](const std::string& p) { return listAttachmentFiles(ctx, scope, user, p, true); };
        return collectAttachmentArchiveSources(entries, list);
      };
      sources = co_await qx::blocking(collect);
    } catch (const std::exception& e) {
      failure = asError(e);
    }
  }
  if (failure) {
    co_await writeAttachmentFileError(w, *failure, ctx);
    co_return;
  }

  std::vector<char> buf(kChunk);
  if (single) {
    std::unique_ptr<AttachmentFileStream> file;
    try {
      file = co_await AttachmentFileStream::open(ctx, scope, user, entries[0].Path);
    } catch (const std::exception& e) {
      failure = asError(e);
    }
    if (failure) {
      co_await writeAttachmentFileError(w, *failure, ctx);
      co_return;
    }
    // The length announced is the size the stat saw. A file that already
    // shows more (a /proc file reports 0) streams without a length; one that
    // grows later ends at the announced size, and one that shrinks ends short
    // (the server then closes the connection, so the client sees it).
    std::int64_t size = entries[0].Size;
    bool announce = size >= 0 && file->buffered() <= static_cast<std::uint64_t>(size);
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Disposition", attachmentDisposition(entries[0].Name));
    if (announce) w.header().set("Content-Length", std::to_string(size));
    w.write_header(200);
    std::uint64_t left = announce ? static_cast<std::uint64_t>(size) : UINT64_MAX;
    try {
      if (left == 0) co_await w.flush();
      while (left > 0) {
        std::size_t n = co_await file->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
        if (n == 0) break;
        left -= announce ? n : 0;
        co_await w.write(std::string_view(buf.data(), n));
      }
    } catch (const std::exception&) {
      // After the head only a short reply can tell: the server cuts the
      // connection (a reply without a length gets no last chunk) and logs why.
      if (ctx.done()) co_return;  // the client has gone (possibly with every byte)
      throw;
    }
    co_return;
  }

  // The zip: entries are written one after another while they are sent.
  ZipArchive zip;
  ZipSink& sink = zip.sink;
  struct archive* za = zip.a;
  archiveCheck(za, archive_write_set_format_zip(za), "zip");
  archiveCheck(za, archive_write_set_format_option(za, "zip", "compression", "deflate"), "zip");
  archiveCheck(za, archive_write_set_format_option(za, "zip", "zip64", "1"), "zip");
  archiveCheck(za, archive_write_set_bytes_per_block(za, 0), "zip");
  archiveCheck(za, archive_write_open2(za, &sink, nullptr, zipWrite, nullptr, nullptr), "zip");
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", attachmentDisposition(attachmentZipFilename(entries)));
  w.write_header(200);
  co_await w.flush();
  // A failed write means the client is gone: nothing more can reach it.
  bool clientGone = false;
  auto send = [&]() -> awaitable<void> {
    if (sink.pending.empty()) co_return;
    std::string out;
    out.swap(sink.pending);
    try {
      co_await w.write(out);
    } catch (...) {
      clientGone = true;
      throw;
    }
  };
  // Every member was found readable before the head; a failure now (a file
  // that changed or went away) ends the entries, and the archive is still
  // finished: its central directory lists what was written.
  try {
    for (const auto& src : sources) {
      std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
      archive_entry_set_pathname_utf8(e.get(), src.Name.c_str());
      if (src.Modified > 0) archive_entry_set_mtime(e.get(), static_cast<time_t>(src.Modified), 0);
      std::unique_ptr<AttachmentFileStream> file;
      if (src.Type == "dir") {
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        archive_entry_set_size(e.get(), 0);
      } else {
        // Opened before its header: a file that cannot be read now gets no entry.
        file = co_await AttachmentFileStream::open(ctx, scope, user, src.Path);
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_unset_size(e.get());
      }
      archiveCheck(za, archive_write_header(za, e.get()), "zip header");
      co_await send();
      if (!file) continue;
      for (;;) {
        std::size_t n = co_await file->read(buf.data(), buf.size());
        if (n == 0) break;
        la_ssize_t wrote = archive_write_data(za, buf.data(), n);
        if (wrote < 0) archiveCheck(za, ARCHIVE_FATAL, "zip data");
        co_await send();
      }
      archiveCheck(za, archive_write_finish_entry(za), "zip entry");
      co_await send();
    }
  } catch (const std::exception& e) {
    if (clientGone || ctx.done()) throw;
    qx::logf("attachments: archive from %s ended early: %s", scope.Selector.c_str(), e.what());
  }
  archiveCheck(za, archive_write_close(za), "zip close");
  co_await send();
}

}  // namespace vaxo::server
