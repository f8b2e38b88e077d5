/*
 * Runs a pane's shell on a pseudo-terminal and carries bytes between it and the attached clients.
 * A detached reader thread reads the terminal, passes the output through the filters, appends it
 * to the history and queues the same shared blocks to the clients; input goes the other way
 * through writePTYInput. mu guards the pane's state and writeMu keeps writes to the terminal
 * apart; where both are needed, writeMu is taken first. close() only wakes the reader and kills
 * the shell. The reader then flushes the filters, closes the terminal, collects the exit status
 * and reports the exit.
 */
#include "workspace_pane.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "agent_frame.hpp"
#include "agent_io.hpp"
#include "workspace.hpp"
#include "qx/child.hpp"
#include "qx/text.hpp"

extern char** environ;

namespace vaxo::agent {

// A line count outside 100 to 100000 is not clamped to the nearer bound but gives the default
// limit.
int64_t historyLimitBytesForTerminalScrollback(int64_t lines) {
  if (lines >= 100 && lines <= 100000) return lines * averageHistoryBytesPerLine;
  return defaultHistoryLimitBytes;
}

// The caps here and for the rows also keep the values within the unsigned short fields of winsize.
int64_t clampTerminalCols(int64_t cols) {
  if (cols <= 0) return defaultTerminalCols;
  return std::min<int64_t>(cols, 500);
}

int64_t clampTerminalRows(int64_t rows) {
  if (rows <= 0) return defaultTerminalRows;
  return std::min<int64_t>(rows, 300);
}

// A default time point means that no check has happened yet and is reported as 0.
int64_t unixMillis(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000000;
}

// ---- processes -------------------------------------------------------------

namespace {

// The index is the Linux signal number, so 9 is "killed" and 15 "terminated"; the order of the
// table must not change. Zero and numbers above 31, such as real-time signals, have no name, and
// text() prints the number instead.
const char* signalName(int sig) {
  static const char* const names[] = {
      nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
      "bus error", "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated", "stack fault", "child exited",
      "continued", "stopped (signal)", "stopped", "stopped (tty input)", "stopped (tty output)",
      "urgent I/O condition", "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
      "profiling timer expired", "window changed", "I/O possible", "power failure", "bad system call"};
  if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
  return nullptr;
}

}  // namespace

// An empty text stands for exit status 0. A status of 127 reads "exit status 127", and a SIGKILL
// reads "signal: killed".
std::string ProcessWaitResult::text() const {
  switch (kind) {
    case Exited:
      return status == 0 ? std::string() : "exit status " + std::to_string(status);
    case Signaled: {
      const char* name = signalName(status);
      std::string s = "signal: " + (name ? std::string(name) : "signal " + std::to_string(status));
      if (coreDumped) s += " (core dumped)";
      return s;
    }
    case AlreadyFinished:
      return "process already finished";
    case Failed:
      return error;
  }
  return error;
}

ProcessWaitResult ChildProcess::wait() {
  // Wait without reaping first, so kill() can still tell a live (or zombie)
  // child from a reaped one whose pid may be reused.
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie. This is the long wait and it holds no lock, so
    // kill() can run meanwhile; the waitpid below then finds the child already ended.
    if (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    ProcessWaitResult r;
    r.kind = ProcessWaitResult::Failed;
    r.error = "wait: " + errnoText(errno);
    return r;
  }
  // Reaping and setting reaped_ form one step under the lock, so kill() cannot signal the pid
  // between the two.
  std::lock_guard<std::mutex> lk(mu_);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  ProcessWaitResult r;
  if (got < 0) {
    r.kind = ProcessWaitResult::Failed;
    r.error = "wait: " + errnoText(errno);
  } else if (WIFEXITED(status)) {
    r.kind = ProcessWaitResult::Exited;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.kind = ProcessWaitResult::Signaled;
    r.status = WTERMSIG(status);
    r.coreDumped = WCOREDUMP(status);
  }
  return r;
}

// A child already reaped or no longer found counts as success, so callers may kill without asking
// whether it still runs. The signal goes to this one process, not to its group.
std::string ChildProcess::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return "kill: " + errnoText(errno);
}

// Death by a signal and a failed wait both give -1; the text of the result tells them apart.
int processExitCode(const ProcessWaitResult& r) {
  switch (r.kind) {
    case ProcessWaitResult::Exited: return r.status;
    case ProcessWaitResult::AlreadyFinished: return 0;
    default: return -1;
  }
}

std::string killCommand(ChildProcess* p) {
  // A pid of 0 or below would make kill(2) address a process group or more, so it is turned away
  // here.
  if (!p || p->pid() <= 0) return {};
  return p->kill();
}

std::vector<std::string> terminalEnvironment() {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  // Added last so that they override inherited values.
  for (const char* extra : {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"})
    all.emplace_back(extra);
  // Later entries win; each name is kept once.
  std::vector<std::string> out;
  std::vector<std::string> seen;
  // Walking backwards meets the winning entry of a name first: with an inherited TERM and the one
  // added above, the added one is kept. The reverse at the end restores the original order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string key = it->substr(0, it->find('='));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns either a running process with a non-blocking master descriptor, which the caller then
// owns, or an error text with neither. A failure in the child before or at exec comes back through
// a pipe, so a wrong directory or command is reported here and not as an early exit.
PtyStart startOnPseudoTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& dir) {
  PtyStart out;
  if (argv.empty()) {
    out.error = "exec: no command";
    return out;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    out.error = "open /dev/ptmx: " + errnoText(errno);
    return out;
  }
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    out.error = "unlock pseudo-terminal: " + errnoText(errno);
    close(master);
    return out;
  }
  // Asks the master for its peer directly, which needs no path under /dev/pts; opening by name is
  // the fallback. O_NOCTTY keeps the terminal from becoming this process's own controlling one.
  int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0 || (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      out.error = "open pseudo-terminal: " + errnoText(errno);
      close(master);
      return out;
    }
  }
  int errPipe[2];
  // Close-on-exec makes the pipe tell the outcome: a successful exec closes the child's write end
  // and the parent reads 0 bytes, while a failure sends two ints.
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    out.error = "pipe: " + errnoText(errno);
    close(slave);
    close(master);
    return out;
  }

  // Everything the child needs is built before forking: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> cargv;
  // These are pointers into argv, env and dir, which must stay unchanged until the fork.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    out.error = "fork/exec " + argv[0] + ": " + errnoText(errno);
    close(errPipe[0]);
    close(errPipe[1]);
    close(slave);
    close(master);
    return out;
  }
  if (pid == 0) {
    // Tells the parent which step failed; it singles out 2, the change of directory, for its
    // message.
    int stage = 0;
    qx::child::reset_signals();
    // Comes before taking the terminal, because only a session leader can acquire a controlling
    // terminal.
    if (qx::child::new_session() < 0) goto fail;
    stage = 1;
    if (qx::child::take_terminal(slave) < 0) goto fail;
    if (qx::child::move_fd(slave, 0) < 0 || qx::child::move_fd(slave, 1) < 0 || qx::child::move_fd(slave, 2) < 0)
      goto fail;
    stage = 2;
    if (cdir && qx::child::change_dir(cdir) < 0) goto fail;
    stage = 3;
    // Returns only on failure, and control then runs into the report below.
    qx::child::exec(cargv[0], cargv.data(), cenv.data());
  fail : {
    int report[2] = {stage, errno};
    qx::child::report_and_exit(errPipe[1], report, sizeof report);
  }
  }

  // With this copy of the write end open, the read below would never see the end of the pipe after
  // a successful exec.
  close(errPipe[1]);
  // The master reports a hangup only once the last holder of the slave side has closed it, so the
  // parent must not keep a copy.
  close(slave);
  int report[2];
  ssize_t n;
  do {
    n = read(errPipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  out.process = std::make_unique<ChildProcess>(pid);
  if (n == static_cast<ssize_t>(sizeof report)) {
    std::string what = report[0] == 2 ? "chdir " + dir : "fork/exec " + argv[0];
    out.error = what + ": " + errnoText(report[1]);
    // The failed child is reaped here, since the caller gets no process to wait for.
    out.process->wait();
    out.process.reset();
    close(master);
    return out;
  }
  int flags = fcntl(master, F_GETFL);
  // The reader drains the terminal until EAGAIN, and writers poll for room together with the
  // wake-up descriptor; both need calls that do not block.
  if (flags >= 0) fcntl(master, F_SETFL, flags | O_NONBLOCK);
  out.master = master;
  return out;
}

// ---- history and clients -----------------------------------------------------

Chunk::Chunk(std::string_view text) : size_(text.size()) {
  if (text.empty()) return;
  std::shared_ptr<char[]> block(new char[text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  block_ = std::move(block);
}

// Copies as much of data as fits the current block, advances data past it and returns a chunk for
// just those bytes. Bytes handed out are never overwritten, because filled_ only grows and a full
// block is replaced by a new one, so history and client queues can share them without a copy. With
// 10 bytes of room and 25 to store, the first call takes 10 and the next puts 15 into a new block.
// Callers pass non-empty data.
Chunk PaneHistory::appendPiece(std::string_view& data) {
  if (!fill_ || filled_ == historyChunkMaxBytes) {
    fill_.reset(new char[historyChunkMaxBytes]);
    filled_ = 0;
  }
  size_t n = std::min(data.size(), historyChunkMaxBytes - filled_);
  std::memcpy(fill_.get() + filled_, data.data(), n);
  Chunk piece(fill_, filled_, n);
  filled_ += n;
  data.remove_prefix(n);
  bytes += static_cast<int64_t>(n);
  // Neighbouring pieces become one history entry, so many small reads do not each add an element;
  // the returned piece stays separate.
  if (!chunks.empty() && chunks.back().adjoins(piece)) chunks.back().extendBy(piece);
  else chunks.push_back(piece);
  return piece;
}

std::vector<Chunk> PaneHistory::append(std::string_view data) {
  std::vector<Chunk> pieces;
  while (!data.empty()) pieces.push_back(appendPiece(data));
  return pieces;
}

// Drops whole chunks from the old end and keeps the newest whatever its size. With a limit of 100
// and chunks of 60, 50 and 40, dropping the first leaves 90 and ends the loop. A limit below 1
// means no trimming.
void PaneHistory::trim(int64_t limit) {
  if (limit < 1 || bytes <= limit) return;
  while (chunks.size() > 1 && bytes > limit) {
    bytes = std::max<int64_t>(0, bytes - static_cast<int64_t>(chunks.front().size()));
    chunks.pop_front();
  }
}

// Never waits for room: a client that exceeds the byte or message limit is closed as fallen
// behind, so a slow one cannot hold up the reader thread. False means that the client is closed
// and the message was dropped.
bool PaneClient::enqueue(PaneOutbound m) {
  int64_t size = static_cast<int64_t>(m.payload.size());
  std::unique_lock<std::mutex> lk(mu_);
  if (done_) return false;
  // Writing from the calling thread is allowed only when nothing is queued or being written,
  // otherwise this message would overtake earlier output. Text and closing messages take the
  // queue.
  if (direct_ && !directBusy_ && !writerBusy_ && queue_.empty() && m.messageType == paneMessageBinary &&
      !m.closeAfter) {
    // Set before the lock is released, so that other calls queue their messages and next() hands
    // out nothing until this write is over.
    directBusy_ = true;
    // A copy, because stopDirectWrite may clear direct_ while the lock is released.
    DirectWrite direct = direct_;
    lk.unlock();
    bool whole = direct(m);
    lk.lock();
    directBusy_ = false;
    if (!whole) {
      // Ahead of anything queued meanwhile: its start is already out.
      queuedBytes_ += size;
      queue_.push_front(std::move(m));
    }
    // The writer sleeps on: waking it for nothing would cost a wake-up per
    // keystroke echo. It only waits for this write with a queue to write or
    // once the client is closed, and so does stopDirectWrite.
    bool wake = !queue_.empty() || done_ || directWaiters_ > 0;
    lk.unlock();
    if (wake) cv_.notify_all();
    return true;
  }
  if (queuedBytes_ + size > clientQueueLimit) {
    closeLocked(true);
    return false;
  }
  if (m.messageType == paneMessageBinary && !m.closeAfter && !queue_.empty()) {
    PaneOutbound& last = queue_.back();
    // A message whose start is already out is not extended. One held by the writer has left the
    // queue, so it cannot be the last entry here.
    if (last.messageType == paneMessageBinary && !last.closeAfter && last.sent == 0 &&
        last.payload.adjoins(m.payload)) {
      last.payload.extendBy(m.payload);
      queuedBytes_ += size;
      return true;
    }
  }
  // Checked after the merge, so bytes that join the last message do not count as another one.
  if (queue_.size() >= paneClientQueueMessages) {
    closeLocked(true);
    return false;
  }
  queuedBytes_ += size;
  queue_.push_back(std::move(m));
  // Woken after the unlock, the writer does not block on the lock at once.
  lk.unlock();
  cv_.notify_all();
  return true;
}

// next() leaves the byte count alone, so a message taken by the writer still counts towards the
// limit until its size is given back here.
void PaneClient::dequeued(int64_t size) {
  if (size < 1) return;
  std::lock_guard<std::mutex> lk(mu_);
  queuedBytes_ = std::max<int64_t>(0, queuedBytes_ - size);
}

void PaneClient::closeLocked(bool behind) {
  // The first close decides the reason: a later close() does not clear fellBehind_. The queue is
  // kept, so what was accepted before can still be sent.
  if (done_) return;
  done_ = true;
  fellBehind_ = behind;
  cv_.notify_all();
}

void PaneClient::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closeLocked(false);
}

// Messages queued before the close are still handed out; nullopt comes only when the client is
// closed and the queue is empty. Each message returned must be followed by written(), because
// direct writes stay off until then.
std::optional<PaneOutbound> PaneClient::next() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !directBusy_ && (!queue_.empty() || done_); });
  if (queue_.empty()) return std::nullopt;
  PaneOutbound m = std::move(queue_.front());
  queue_.pop_front();
  writerBusy_ = true;
  return m;
}

void PaneClient::written() {
  std::lock_guard<std::mutex> lk(mu_);
  writerBusy_ = false;
}

void PaneClient::setDirectWrite(DirectWrite f) {
  std::lock_guard<std::mutex> lk(mu_);
  direct_ = std::move(f);
}

// Once this returns, no direct write is running and none will start, so whatever the function uses
// may go away. It must not be called from inside the direct write itself, as it would wait for its
// own end.
void PaneClient::stopDirectWrite() {
  std::unique_lock<std::mutex> lk(mu_);
  direct_ = nullptr;
  ++directWaiters_;
  cv_.wait(lk, [&] { return !directBusy_; });
  --directWaiters_;
}

bool PaneClient::closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

bool PaneClient::fellBehind() {
  std::lock_guard<std::mutex> lk(mu_);
  return fellBehind_;
}

int64_t PaneClient::queuedBytes() {
  std::lock_guard<std::mutex> lk(mu_);
  return queuedBytes_;
}

// ---- the pane ------------------------------------------------------------------

std::shared_ptr<TerminalPane> TerminalPane::create(TerminalWorkspace& workspace, const std::string& paneID,
                                                   int64_t cols, int64_t rows, const std::string& initialCWD,
                                                   std::string& error) {
  std::string script = buildInstanceShellBootstrapScript(workspace.username, initialCWD);
  // Created before the fork, so a failure here leaves no process to clean up.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = "eventfd: " + errnoText(errno);
    return nullptr;
  }
  PtyStart started = startOnPseudoTerminal({"/bin/sh", "-lc", script}, terminalEnvironment(), workspace.rootDir);
  if (!started.error.empty()) {
    ::close(wake);
    error = started.error;
    return nullptr;
  }
  std::shared_ptr<TerminalPane> p(new TerminalPane());
  // A weak reference, since the reader thread may outlive the workspace and should not keep it
  // alive.
  p->workspace_ = workspace.weak_from_this();
  p->id_ = paneID;
  p->cmd_ = std::move(started.process);
  p->ptyFd_ = started.master;
  p->wakeFd_ = wake;
  p->historyLimitBytes_ = workspace.historyLimitBytes < 1 ? defaultHistoryLimitBytes : workspace.historyLimitBytes;
  p->cols_ = clampTerminalCols(cols);
  p->rows_ = clampTerminalRows(rows);
  p->cwd_ = qx::trim_space(initialCWD);

  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(p->rows_);
  ws.ws_col = static_cast<unsigned short>(p->cols_);
  ioctl(p->ptyFd_, TIOCSWINSZ, &ws);

  try {
    // The captured pointer keeps the pane alive until readerLoop returns, even when its other
    // owners have let go.
    std::thread([p] { p->readerLoop(); }).detach();
  } catch (const std::exception& e) {
    // Without a reader nobody else would end and reap the shell or close the terminal. ptyFd_
    // becomes -1 so the destructor does not close it again; the wake-up descriptor is left to the
    // destructor.
    killCommand(p->cmd_.get());
    p->cmd_->wait();
    ::close(p->ptyFd_);
    p->ptyFd_ = -1;
    error = e.what();
    return nullptr;
  }
  return p;
}

TerminalPane::~TerminalPane() {
  if (ptyFd_ >= 0) ::close(ptyFd_);
  // Stays open for the pane's whole life, because close() may write to it after the reader has
  // ended.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TerminalPane::readerLoop() {
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::optional<ProcessWaitResult> result;
  ChildProcess* proc = cmd_.get();
  std::thread waiter;
  try {
    // Waits in a thread of its own because the reader sits in poll. It uses locals by reference,
    // so it must be joined before this function returns.
    waiter = std::thread([&] {
      ProcessWaitResult r = proc->wait();
      std::lock_guard<std::mutex> lk(waitMu);
      result = r;
      waitCv.notify_all();
    });
  } catch (const std::exception&) {
    // Without a waiter the process is waited for below, after the kill.
  }

  // The reader owns the master side: nobody else closes it, and it is woken
  // through the event descriptor.
  int fd = ptyFd_;
  std::vector<char> buf(terminalReadBufferBytes);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the output, so close() ends the loop even during a flood. The event counter is
    // never read back, which keeps the descriptor readable for a blocked writer too.
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    // Everything the terminal holds now, up to a full buffer, goes out as one
    // piece: a flood arrives in reads of a few hundred bytes, and each
    // delivery costs a wake-up of every client's writer and a message on
    // every hop after it. The reads stop at the first one that finds the
    // terminal empty, or earlier for a small piece (an echo, a prompt) that
    // left nothing queued: a read of an empty terminal first waits for the
    // kernel worker still handing over the program's output, a sleep and a
    // wake-up on the echo's way.
    size_t got = 0;
    bool ended = false;
    while (got < buf.size()) {
      ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        int queued = 0;
        if (got < terminalSmallReadBytes && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = !(n < 0 && errno == EAGAIN);  // EIO once every holder of the terminal has closed it
      break;
    }
    // Bytes read ahead of the end are delivered before the loop stops.
    if (got > 0) appendOutput(std::string_view(buf.data(), got));
    if (ended) break;
  }
  // What the filters still hold belongs to the output, ahead of the exit notice.
  deliverOutput(drainHeldOutput());

  // Stop writers waiting on the terminal, then close it while no write runs.
  uint64_t one = 1;
  // Must come before taking writeMu: a writer waiting for room in the terminal holds that lock and
  // leaves only when this descriptor becomes readable.
  ssize_t unused = write(wakeFd_, &one, sizeof one);
  (void)unused;
  {
    std::lock_guard<std::mutex> wl(writeMu);
    std::lock_guard<std::mutex> lk(mu);
    // Cleared before the close, so no later write or resize can reach a descriptor number that has
    // been reused.
    ptyFd_ = -1;
  }
  ::close(fd);

  ProcessWaitResult r;
  if (waiter.joinable()) {
    std::unique_lock<std::mutex> lk(waitMu);
    // Closing the master hangs up the terminal, which normally ends the shell. One that is still
    // there after 2 seconds is killed, and the wait then has no limit.
    if (!waitCv.wait_for(lk, std::chrono::seconds(2), [&] { return result.has_value(); })) {
      lk.unlock();
      killCommand(proc);
      lk.lock();
      waitCv.wait(lk, [&] { return result.has_value(); });
    }
    r = *result;
    lk.unlock();
    waiter.join();
  } else {
    killCommand(proc);
    r = proc->wait();
  }
  // Comes before readerDone_ is set, so whoever returns from waitReaderDone already sees the pane
  // as exited.
  markExited(r);
  {
    std::lock_guard<std::mutex> lk(readerMu_);
    readerDone_ = true;
  }
  readerCv_.notify_all();
}

void TerminalPane::markExited(const ProcessWaitResult& r) {
  int code = processExitCode(r);
  std::string message = r.isError() ? r.text() : std::string();
  nlohmann::json notice = {{"exit_code", code}, {"type", "process-exit"}};
  if (!message.empty()) notice["message"] = message;
  Chunk payload(encodeCompactJSON(notice));
  std::vector<std::shared_ptr<PaneClient>> clients;
  {
    std::lock_guard<std::mutex> lk(mu);
    // From here on attachClient refuses new clients and deliverOutput drops its data, so the
    // copied list is complete and no output can follow the notice.
    if (exited_) return;
    exited_ = true;
    exitCode_ = code;
    clients.assign(clients_.begin(), clients_.end());
  }
  // Sent without mu, since enqueue may write to the client directly and the workspace may call
  // back into the pane.
  for (auto& c : clients) c->enqueue({paneMessageText, payload, true});
  if (auto ws = workspace_.lock()) ws->handlePaneExited(id_);
}

// False means that the limit passed first. The reader thread must not call it, as it would wait
// for itself.
bool TerminalPane::waitReaderDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(readerMu_);
  return readerCv_.wait_for(lk, limit, [&] { return readerDone_; });
}

bool TerminalPane::exited() {
  std::lock_guard<std::mutex> lk(mu);
  return exited_;
}

// The clamped size is stored even when the terminal is gone or the call fails, so summary() shows
// the last size asked for.
std::string TerminalPane::resize(int64_t cols, int64_t rows) {
  cols = clampTerminalCols(cols);
  rows = clampTerminalRows(rows);
  std::lock_guard<std::mutex> lk(mu);
  cols_ = cols;
  rows_ = rows;
  if (exited_ || ptyFd_ < 0) return {};
  // The descriptor cannot be closed while mu is held; the call does not block.
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(ptyFd_, TIOCSWINSZ, &ws) != 0) return "set terminal size: " + errnoText(errno);
  return {};
}

// Returns without waiting for the end; waitReaderDone serves for that. Clients are closed first,
// so they refuse the exit notice that follows.
void TerminalPane::close() {
  std::vector<std::shared_ptr<PaneClient>> clients;
  {
    std::lock_guard<std::mutex> lk(mu);
    clients.assign(clients_.begin(), clients_.end());
  }
  for (auto& c : clients) c->close();
  // The reader closes the terminal when it wakes up.
  uint64_t one = 1;
  ssize_t unused = write(wakeFd_, &one, sizeof one);
  (void)unused;
  killCommand(cmd_.get());
}

void TerminalPane::appendOutput(std::string_view data) {
  if (data.empty()) return;
  // Most reads (an echo, ordinary text) hold no ESC: with nothing held back
  // every filter passes them unchanged, so they skip the filters' copies and
  // locks on a keystroke's way back.
  if (!std::memchr(data.data(), '\x1b', data.size()) && deliverPlainOutput(data)) return;
  std::string out = filterGeneratedInputEcho(std::string(data));
  out = filterTerminalQueryOutput(out);
  out = filterPrivateControlOutput(out);
  deliverOutput(out);
}

namespace {

// Clients of one delivery: those of a pane, seldom more than a few, without
// an allocation.
struct ClientSnapshot {
  // Up to 4 clients fit the array, and a fifth moves all of them to the vector. The shared
  // pointers keep a client alive if it is detached during the delivery, which runs without mu.
  static constexpr size_t kInline = 4;
  std::shared_ptr<PaneClient> inline_[kInline];
  std::vector<std::shared_ptr<PaneClient>> more;
  size_t count = 0;
  void take(const std::set<std::shared_ptr<PaneClient>>& clients) {
    count = clients.size();
    if (count > kInline) {
      more.assign(clients.begin(), clients.end());
      return;
    }
    std::copy(clients.begin(), clients.end(), inline_);
  }
  const std::shared_ptr<PaneClient>* data() const { return count > kInline ? more.data() : inline_; }
};

}  // namespace

bool TerminalPane::deliverPlainOutput(std::string_view data) {
  // A read fits one block, so it makes at most two pieces.
  static_assert(terminalReadBufferBytes <= historyChunkMaxBytes);
  Chunk pieces[2];
  size_t count = 0;
  ClientSnapshot clients;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Text without ESC can still belong to a filter: it may complete a held sequence or be the
    // caret form of an expected echo, such as "^[". False is returned before data is touched, so
    // appendOutput can send the same bytes through the filters.
    if (!generatedEchoPending_.empty() || !generatedEchoOutputPending_.empty() || !terminalQueryPending_.empty() ||
        !controlPending_.empty() || data.size() > terminalReadBufferBytes)
      return false;
    // Output after the exit is dropped, and true keeps the caller from trying the filters.
    if (exited_) return true;
    while (!data.empty()) pieces[count++] = history_.appendPiece(data);
    trimHistoryLocked();
    clients.take(clients_);
  }
  fanOut(clients.data(), clients.count, pieces, count);
  return true;
}

void TerminalPane::deliverOutput(std::string_view out) {
  if (out.empty()) return;
  std::vector<Chunk> chunks;
  ClientSnapshot clients;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (exited_) return;
    chunks = history_.append(out);
    trimHistoryLocked();
    clients.take(clients_);
  }
  fanOut(clients.data(), clients.count, chunks.data(), chunks.size());
}

void TerminalPane::fanOut(const std::shared_ptr<PaneClient>* clients, size_t clientCount, const Chunk* pieces,
                          size_t pieceCount) {
  for (size_t i = 0; i < clientCount; ++i) {
    // The result is ignored: a client that is closed or has fallen behind just misses the piece,
    // and the others are not affected.
    for (size_t k = 0; k < pieceCount; ++k) clients[i]->enqueue({paneMessageBinary, pieces[k], false});
  }
}

// Requires mu. A limit below 1 is replaced by the default, because PaneHistory::trim would take it
// as no limit at all.
void TerminalPane::trimHistoryLocked() {
  if (historyLimitBytes_ < 1) historyLimitBytes_ = defaultHistoryLimitBytes;
  history_.trim(historyLimitBytes_);
}

void TerminalPane::applyHistoryLimit(int64_t limit) {
  std::lock_guard<std::mutex> lk(mu);
  historyLimitBytes_ = limit;
  trimHistoryLocked();
}

TerminalPane::Attachment TerminalPane::attachClient() {
  Attachment a;
  std::lock_guard<std::mutex> lk(mu);
  if (exited_) {
    a.error = "pane has exited";
    return a;
  }
  // Snapshot and registration under one lock: every chunk is either in the
  // snapshot or queued to the new client.
  a.snapshot.chunks.assign(history_.chunks.begin(), history_.chunks.end());
  // True for the first client in the pane's life only; detaching does not reset it.
  a.firstAttach = !hasAttached_;
  hasAttached_ = true;
  a.client = std::make_shared<PaneClient>();
  clients_.insert(a.client);
  return a;
}

void TerminalPane::detachClient(const std::shared_ptr<PaneClient>& client) {
  std::lock_guard<std::mutex> lk(mu);
  clients_.erase(client);
}

// Cursor reports are sorted out from keystrokes here. After one query, the first full report such
// as ESC [12;40R goes to the program and its echo is filtered; a second one within the time window
// is swallowed, and so is a fragment such as "12;40R". Outside the window the same bytes count as
// ordinary input.
std::string TerminalPane::writeInput(const std::string& data) {
  if (data.empty()) return {};
  std::optional<std::string> generated;
  if (consumeGeneratedCursorReportInput(data, generated)) return {};
  if (generated) {
    // Registered before the write, since the reader thread may receive the echo before the write
    // returns.
    addGeneratedEchoFilter(*generated);
    return writePTYInput(*generated);
  }
  return writePTYInput(data);
}

std::string TerminalPane::writeGeneratedInput(const std::string& data) {
  // Data that no query has asked for, or that was already answered, is dropped without an error.
  if (data.empty() || !consumeExpectedGeneratedInput(data)) return {};
  addGeneratedEchoFilter(data);
  return writePTYInput(data);
}

std::string TerminalPane::writePTYInput(const std::string& data) {
  if (data.empty()) return {};
  size_t blockers;
  bool running;
  {
    std::lock_guard<std::mutex> lk(mu);
    blockers = inputBlockers_ ? inputBlockers_->size() : 0;
    running = !exited_ && ptyFd_ >= 0;
  }
  // Blocked input is discarded, not kept for later, and the caller sees success.
  if (blockers > 0) return {};
  if (!running) return "pane is not running";
  // Held for the whole input, so two inputs cannot mix. mu is already released, so output keeps
  // flowing while this write waits for room.
  std::lock_guard<std::mutex> wl(writeMu);
  // ptyFd_ changes only with writeMu and mu both held, so writeMu suffices to read it.
  int fd = ptyFd_;
  // Checked again because the reader may have closed the terminal while this call waited for the
  // lock.
  if (fd < 0) return "pane is not running";
  size_t off = 0;
  while (off < data.size()) {
    size_t piece = std::min(terminalPTYInputChunkBytes, data.size() - off);
    size_t done = 0;
    while (done < piece) {
      ssize_t n = ::write(fd, data.data() + off + done, piece - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return "short write";
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The program is not reading its input: wait for room, or for the end.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return "poll: " + errnoText(errno);
        // The pane is ending, so the rest of the input is given up; part of it may already have
        // been written.
        if (fds[1].revents) return "pane is not running";
        continue;
      }
      return "write /dev/ptmx: " + errnoText(errno);
    }
    off += piece;
  }
  return {};
}

// Input resumes only when each owner has lifted its own block: with "a" and "b" blocking,
// releasing "a" changes nothing yet. Blocking twice under one name needs a single release, and
// blank names share "global".
void TerminalPane::setInputBlockedBy(const std::string& owner, bool blocked) {
  std::string key(qx::trim_space(owner));
  if (key.empty()) key = "global";
  std::lock_guard<std::mutex> lk(mu);
  if (blocked) {
    if (!inputBlockers_) inputBlockers_.emplace();
    inputBlockers_->insert(key);
  } else if (inputBlockers_) {
    inputBlockers_->erase(key);
    if (inputBlockers_->empty()) inputBlockers_.reset();
  }
}

PaneSummary TerminalPane::summary() {
  // One lock for all fields, so the size, the activity and the exit state belong to the same
  // moment.
  std::lock_guard<std::mutex> lk(mu);
  PaneSummary s;
  s.id = id_;
  s.cols = cols_;
  s.rows = rows_;
  s.tty = tty_;
  s.busy = busy_;
  s.command = command_;
  s.commandLine = commandLine_;
  s.cwd = cwd_;
  s.activityCheckedAt = unixMillis(activityCheckedAt_);
  s.exited = exited_;
  s.exitCode = exitCode_;
  return s;
}

void TerminalPane::activityLabels(std::string& cwd, std::string& command) {
  std::lock_guard<std::mutex> lk(mu);
  cwd = cwd_;
  command = command_;
}

std::string TerminalPane::cwd() {
  std::lock_guard<std::mutex> lk(mu);
  return cwd_;
}

}  // namespace vaxo::agent
