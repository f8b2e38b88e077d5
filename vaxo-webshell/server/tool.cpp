/*
 * Starts a child program with its standard streams on pipes and, for callers that want a finished
 * answer, runs it to its end while collecting its output. spawnTool forks and waits on a report
 * pipe until the exec has gone through or failed, then hands over the parent's descriptors.
 * runInstanceToolOutcome polls these together with a cancel eventfd and a deadline, then reaps the
 * child; runInstanceTool turns its error text into an exception. Kills go to the negative pid, the
 * child's whole process group, and must come before the waitpid that gives the id back.
 */
#include "tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "qx/child.hpp"
#include "qx/error.hpp"
#include "qx/text.hpp"

namespace vaxo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope exit, so a throw between two pipe calls leaks
// nothing; -1 means none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends close at an exec, also in children that other threads start meanwhile: a stray copy of
// a write end would hold back the end of file its reader waits for.
void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw qx::Error("pipe: " + qx::errno_text(errno));
  r.fd = p[0];
  w.fd = p[1];
}

// Go's exec error texts for a process that ended badly.
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The C library's text for SIGKILL is capitalised, while callers are promised "signal:
    // killed".
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig).c_str());
  }
  return "exit status unknown";
}

}  // namespace

namespace {

// In the forked child, raw system calls only: its own process group, default
// signal handling, the three standard descriptors, then the exec; a failure
// writes its errno to execReport.
[[noreturn]] void execToolChild(int in, int out, int err, char* const* argv, int execReport) {
  qx::child::own_process_group();
  qx::child::reset_signals();
  if (qx::child::move_fd(in, 0) < 0 || qx::child::move_fd(out, 1) < 0 || qx::child::move_fd(err, 2) < 0) {
    int code = errno;
    qx::child::report_and_exit(execReport, &code, sizeof code);
  }
  // Comes back only when the exec failed. On success the report pipe closes unwritten, which the
  // parent reads as end of file.
  qx::child::exec(argv[0], argv, environ);
  int code = errno;
  qx::child::report_and_exit(execReport, &code, sizeof code);
}

void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The source is left with -1 in each field, so its destructor closes nothing.
ToolProcess::ToolProcess(ToolProcess&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      in(take(o.in)),
      out(take(o.out)),
      err(take(o.err)),
      pidfd(take(o.pidfd)) {}

ToolProcess::~ToolProcess() {
  for (int fd : {in, out, err, pidfd})
    if (fd >= 0) ::close(fd);
}

ToolProcess spawnTool(const ToolSpawn& launch) {
  // Everything the child needs is built before fork.
  std::vector<std::string> argv_s;
  argv_s.push_back(launch.program);
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  // Pointers into argv_s, taken once it is complete: a later push_back could move the strings and
  // leave these dangling.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (launch.stdinPipe) {
    make_pipe(in_r, in_w);
  } else {
    in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_r.fd < 0) throw qx::Error("open /dev/null: " + qx::errno_text(errno));
  }
  make_pipe(out_r, out_w);
  if (launch.separate) make_pipe(err_r, err_w);
  make_pipe(exec_r, exec_w);

  pid_t pid = ::fork();
  if (pid < 0) throw qx::Error("fork/exec " + launch.program + ": " + qx::errno_text(errno));
  // Without a pipe of its own, standard error shares the output pipe, which keeps both streams in
  // the order written.
  if (pid == 0) execToolChild(in_r.fd, out_w.fd, launch.separate ? err_w.fd : out_w.fd, argv.data(), exec_w.fd);
  // Parent: the group exists before anything is killed, whichever runs first.
  ::setpgid(pid, pid);
  // The parent must drop its copies of the child's ends: an open out_w would keep the output from
  // ever ending, and an open exec_w would block the read below.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  // The report pipe closes at the exec; a signal must not be taken for that.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // A whole int is the errno of a failed start, such as ENOENT for a missing program; zero bytes
  // mean the exec went through.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    reap(pid);
    throw qx::Error("fork/exec " + launch.program + ": " + qx::errno_text(exec_errno));
  }
  // The child is not reaped yet, so the pid still names it even if it has already ended.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    throw qx::Error("pidfd_open: " + qx::errno_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ToolProcess p;
  p.pid = pid;
  p.pidfd = pidfd;
  // Taken out of the guards, which would otherwise close them on return; a pipe that was not made
  // gives -1.
  p.in = ToolProcess::take(in_w.fd);
  p.out = ToolProcess::take(out_r.fd);
  p.err = ToolProcess::take(err_r.fd);
  return p;
}

std::string shellQuote(std::string_view s) { return qx::shell_quote(s); }

ToolResult runInstanceTool(const qx::Context& ctx, const ToolRun& run) {
  ToolOutcome o = runInstanceToolOutcome(ctx, run);
  if (o.error.empty()) return std::move(o.result);
  // A tool that exits with 1 after printing "no pane" and a newline gives "exit status 1: no
  // pane".
  std::string text = o.error;
  std::string_view shown = qx::trim_space(run.separate ? o.result.err : o.result.combined);
  if (!shown.empty()) text += ": " + std::string(shown);
  throw qx::Error(text);
}

ToolOutcome runInstanceToolOutcome(const qx::Context& ctx, const ToolRun& run) {
  std::optional<Clock::time_point> deadline = ctx.deadline();
  // The earlier bound wins: with the context ending in 10 s and a limit of 3 s, the deadline is 3
  // s away. A limit of 0 adds none.
  if (run.limit.count() > 0) {
    auto lim = Clock::now() + run.limit;
    if (!deadline || lim < *deadline) deadline = lim;
  }

  // Declared before reg and so destroyed after it; keep that order, since the callback writes to
  // the bare descriptor number.
  Fd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel_fd.fd < 0) throw qx::Error("eventfd: " + qx::errno_text(errno));
  int cfd = cancel_fd.fd;
  auto reg = ctx.on_cancel([cfd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cfd, &one, sizeof one);
  });
  // Checked after registering, so a cancellation between the two steps is not missed.
  ctx.check();

  ToolSpawn launch;
  launch.program = run.program;
  launch.args = run.args;
  launch.separate = run.separate;
  std::optional<ToolProcess> proc;
  try {
    proc.emplace(spawnTool(launch));
  } catch (const qx::Error& e) {
    std::string text = e.what();
    // A failed start becomes an outcome, recognised by the prefix spawnTool gives its text; pipe
    // and pidfd failures are still thrown.
    if (text.rfind("fork/exec ", 0) == 0) return {{}, text};
    throw;
  }
  pid_t pid = proc->pid;
  Fd in_w(ToolProcess::take(proc->in)), out_r(ToolProcess::take(proc->out)), err_r(ToolProcess::take(proc->err));

  ToolResult res;
  std::string_view input = run.stdin_data ? std::string_view(*run.stdin_data) : std::string_view();
  std::size_t in_off = 0;
  // Closing at once lets a tool that reads its input see the end instead of waiting.
  if (input.empty()) {
    in_w.reset();
  } else {
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  }

  bool killed = false;
  auto kill_group = [&] {
    if (!killed) ::kill(-pid, SIGKILL);  // the leader is not reaped yet: its group id is ours
    killed = true;
  };
  char buf[65536];
  // Runs until the outputs reach end of file, not until the process exits: a descendant holding a
  // pipe open keeps it going up to the deadline or a cancellation.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd pfds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.fd >= 0) { i_out = n; pfds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { i_err = n; pfds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { i_in = n; pfds[n++] = {in_w.fd, POLLOUT, 0}; }
    int i_cancel = n;
    pfds[n++] = {cfd, POLLIN, 0};
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms rather than ending early. A past deadline is clamped
      // to 0, because poll takes a negative timeout as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    int r = ::poll(pfds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (pfds[i_cancel].revents & POLLIN) || ctx.done()) {
      kill_group();
      // What the program wrote before it was killed is part of its answer; a process
      // that left the group may hold the pipes open, so take only what is there now.
      for (Fd* fd : {&out_r, &err_r}) {
        std::string& sink = fd == &out_r ? (run.separate ? res.out : res.combined) : res.err;
        pollfd now{fd->fd, POLLIN, 0};
        while (fd->fd >= 0 && ::poll(&now, 1, 0) > 0 && (now.revents & POLLIN)) {
          ssize_t got = ::read(fd->fd, buf, sizeof buf);
          if (got <= 0) break;
          sink.append(buf, static_cast<std::size_t>(got));
        }
      }
      break;
    }
    if (i_in >= 0 && (pfds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A pipe may take only part of the input; in_off carries the rest into later rounds. Closing
      // after the last byte, or on a write error, ends the input.
      ssize_t w = ::write(in_w.fd, input.data() + in_off, input.size() - in_off);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == input.size()) in_w.reset();
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      // One read per round, also on a hangup, since buffered output may remain; the descriptor
      // closes only at end of file or on a real error.
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(i_out, out_r, run.separate ? res.out : res.combined);
    drain(i_err, err_r, res.err);
  }
  // A tool may close its outputs while still reading input; this gives it the end, so that the
  // wait below is not held up by it.
  in_w.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A kill counts as failure even if the leader had already exited with 0, since the output may be
  // cut short.
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(res), {}};
  return {std::move(res), killed ? std::string("signal: killed") : wait_status_text(status)};
}

}  // namespace vaxo::server
