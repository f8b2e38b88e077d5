// Steps of a forked child before it execs, as raw system calls. Between fork
// and exec of a threaded process only async-signal-safe calls may be made, and
// a libc wrapper that is intercepted (a sanitizer's interceptor takes locks
// that another thread may have held at the fork) can hang the child forever.
// Each returns what the system call returns (-1 with errno set on failure).
#pragma once

#include <cstddef>

namespace qx::child {

// Default disposition for every signal that can have one, and an empty mask.
void reset_signals() noexcept;
// fd becomes target; when they are the same descriptor, its close-on-exec
// flag is cleared instead (dup2 would leave it set).
int move_fd(int fd, int target) noexcept;
// A process group of its own (setpgid(0, 0)).
int own_process_group() noexcept;
// A new session (setsid).
int new_session() noexcept;
// fd, a terminal, becomes the session's controlling terminal (TIOCSCTTY).
int take_terminal(int fd) noexcept;
int change_dir(const char* dir) noexcept;
// The kernel sends SIGKILL to this process when the thread that forked it ends
// (the whole parent's death included). 1 when the parent (its pid as read before
// the fork) is already gone, so the signal will never come: the caller exits.
int die_with_parent(int parent_pid) noexcept;
// execve; returns only on failure.
int exec(const char* path, char* const argv[], char* const envp[]) noexcept;
// Writes size bytes of data to fd (once, as a report to the parent) and ends
// the process with status 127.
[[noreturn]] void report_and_exit(int fd, const void* data, std::size_t size) noexcept;

}  // namespace qx::child
