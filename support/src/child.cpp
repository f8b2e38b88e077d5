/*
 * Prepares a child process for execve, each step a raw system call that allocates nothing and
 * takes no lock. The int results are -1 with errno set on failure. new_session has to come before
 * take_terminal, because only a session leader can acquire a controlling terminal.
 */
#include "qx/child.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::child {

namespace {
// The kernel's struct sigaction on x86-64 and the size of its signal set.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr unsigned long kSigsetSize = sizeof(unsigned long);
constexpr int kLastSignal = 64;
}  // namespace

// Ignored signals and the blocked mask both survive execve, so both are cleared. The mask goes
// last, so that a pending signal meets the default action.
void reset_signals() noexcept {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    // The kernel refuses to change these two.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetSize);
  }
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetSize);
}

// dup2 onto the same number does nothing and would leave close-on-exec set, so that case clears
// the flag instead.
int move_fd(int fd, int target) noexcept {
  if (fd == target) return static_cast<int>(::syscall(SYS_fcntl, fd, F_SETFD, 0));
  return static_cast<int>(::syscall(SYS_dup2, fd, target));
}

int own_process_group() noexcept { return static_cast<int>(::syscall(SYS_setpgid, 0, 0)); }

int new_session() noexcept { return static_cast<int>(::syscall(SYS_setsid)); }

int take_terminal(int fd) noexcept { return static_cast<int>(::syscall(SYS_ioctl, fd, TIOCSCTTY, 0)); }

int change_dir(const char* dir) noexcept { return static_cast<int>(::syscall(SYS_chdir, dir)); }

// Returns 0 when armed, 1 when the parent is already gone, -1 when prctl fails.
int die_with_parent(int parent_pid) noexcept {
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return -1;
  // The parent may have died before the prctl: then the child was re-parented already.
  return ::syscall(SYS_getppid) != parent_pid ? 1 : 0;
}

int exec(const char* path, char* const argv[], char* const envp[]) noexcept {
  return static_cast<int>(::syscall(SYS_execve, path, argv, envp));
}

void report_and_exit(int fd, const void* data, std::size_t size) noexcept {
  ::syscall(SYS_write, fd, data, size);
  for (;;) ::syscall(SYS_exit_group, 127);
}

}  // namespace qx::child
