/*
 * Runs a command, captures its standard output and error together up to a limit, and kills it when
 * the context is cancelled or expires. run_combined looks up the program, forks, and learns over a
 * close-on-exec pipe whether the exec worked. It then polls the output and a wake descriptor until
 * the output ends, and reaps the child. A failure to start throws; an exit code or a kill comes
 * back in the ProcessResult.
 */
#include "qx/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qx/child.hpp"
#include "qx/error.hpp"

extern char** environ;

namespace qx {
namespace {

// argv[0] as execvp would find it, looked up before the fork: the child only execs.
// Throws the exec error execvp would give when nothing fits.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/bin:/usr/bin";
  // A match that can't be executed is remembered as EACCES, but the search goes on; ENOENT stays
  // if no regular file was found.
  int err = ENOENT;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  throw Error("exec: \"" + name + "\": " + errno_text(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A killed run counts as failed even if the child had managed to exit with 0.
bool ProcessResult::succeeded() const { return !killed && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProcessResult::status_text() const {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  std::string sig = WIFSIGNALED(wait_status) ? ::strsignal(WTERMSIG(wait_status)) : "unknown";
  if (!sig.empty()) sig[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sig[0])));
  return "signal: " + sig;
}

ProcessResult run_combined(const Context& ctx, const std::vector<std::string>& args, std::size_t output_limit) {
  ctx.check();
  if (args.empty()) throw Error("exec: no command");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Error("pipe: " + errno_text(errno));
  Fd read_end{out[0]};
  // Shared with the cancel callback, which may still run on another thread after return.
  auto wake = std::make_shared<Fd>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) {
    int err = errno;
    ::close(out[1]);
    throw Error("eventfd: " + errno_text(err));
  }

  // Built before the fork: nothing is allocated in the child.
  std::string program = find_program(args[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[1]);
    throw Error("pipe: " + errno_text(err));
  }
  // Taken before the fork, as the child needs the pid of the process that started it.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only raw system calls from here to the exec (qx/child.hpp).
    ::close(report[0]);
    child::reset_signals();
    int code = 0;
    // Its own group lets the kill(-pid) below reach processes the command starts.
    if (child::own_process_group() < 0) code = errno;
    // A copy must never outlive the service that started it: killed with it, not left writing.
    if (code == 0) {
      int r = child::die_with_parent(parent);
      if (r != 0) code = r < 0 ? errno : ESRCH;
    }
    if (code == 0) {
      int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
      if (null < 0 || child::move_fd(null, 0) < 0) code = errno;
    }
    if (code == 0 && (child::move_fd(out[1], 1) < 0 || child::move_fd(out[1], 2) < 0)) code = errno;
    if (code == 0) {
      child::exec(program.c_str(), argv.data(), environ);
      code = errno;
    }
    child::report_and_exit(report[1], &code, sizeof code);
  }
  // Saved before the closes, which may change errno.
  int fork_err = errno;
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw Error("fork: " + errno_text(fork_err));
  }
  int exec_err = 0;
  ssize_t got;
  // The parent's copy of the write end is closed above, so a successful exec, which closes the
  // child's, ends this read with 0; a failed step delivers its error code instead.
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw Error("exec: \"" + args[0] + "\": " + errno_text(exec_err));
  }

  // A cancel wakes the poll at once; a deadline is the poll's own time limit.
  auto reg = ctx.on_cancel([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  ProcessResult res;
  char buf[16384];
  for (;;) {
    // The child isn't reaped until after the loop, so its pid can't have been reused when the
    // group is killed.
    if (!res.killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      res.killed = true;
    }
    int timeout = -1;
    if (!res.killed) {
      if (auto dl = ctx.deadline()) {
        // Rounded up so that 0.4 ms left waits 1 ms rather than spinning on 0; longer waits are
        // cut to 60 s and checked again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
    }
    pollfd pfd[2] = {{read_end.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    // The wake descriptor is never drained, so it is left out after the kill: it would stay
    // readable and make the loop spin.
    int pr = ::poll(pfd, res.killed ? 1 : 2, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0 || (pfd[1].revents & POLLIN)) continue;  // re-check the context
    ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read and dropped so the child doesn't block on a full pipe: with a
    // limit of 10 and 8 held, 5 new bytes add 2.
    std::size_t room = output_limit - std::min(output_limit, res.output.size());
    res.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  reg.reset();
  while (::waitpid(pid, &res.wait_status, 0) < 0 && errno == EINTR) {
  }
  return res;
}

}  // namespace qx
