#include "qx/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qx/error.hpp"

extern char** environ;

namespace qx {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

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

  // Built before the spawn: nothing is allocated in the child.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&dflt, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) throw Error("exec: \"" + args[0] + "\": " + errno_text(rc));

  // A cancel wakes the poll at once; a deadline is the poll's own time limit.
  auto reg = ctx.on_cancel([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  ProcessResult res;
  char buf[16384];
  for (;;) {
    if (!res.killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      res.killed = true;
    }
    int timeout = -1;
    if (!res.killed) {
      if (auto dl = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
    }
    pollfd pfd[2] = {{read_end.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int pr = ::poll(pfd, res.killed ? 1 : 2, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0 || (pfd[1].revents & POLLIN)) continue;  // re-check the context
    ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = output_limit - std::min(output_limit, res.output.size());
    res.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  reg.reset();
  while (::waitpid(pid, &res.wait_status, 0) < 0 && errno == EINTR) {
  }
  return res;
}

}  // namespace qx
