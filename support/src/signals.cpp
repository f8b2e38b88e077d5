/*
 * Turns SIGINT and SIGTERM into cancellation of a context. The handler only writes a byte to a
 * pipe, because a signal handler may call nothing but async-signal-safe functions; a thread
 * blocked on the read end does the cancelling. The destructor wakes and joins that thread before
 * it restores the previous handlers and closes the pipe.
 */
#include "qx/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "qx/error.hpp"

namespace qx {
namespace {

std::atomic<int> g_write_end{-1};

}  // namespace

void SignalContext::on_signal(int) {
  // write() can change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = g_write_end.load();
  char byte = 's';
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

SignalContext::SignalContext() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("signal pipe: " + errno_text(errno));
  g_write_end.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = &SignalContext::on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  ctx_ = Context::background().with_cancel();
  waiter_ = std::thread([this] {
    pollfd pfd{pipe_[0], POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      char byte = 0;
      if (::read(pipe_[0], &byte, 1) == 1 && byte == 's') {
        ctx_.cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  stop_.store(true);
  char wake = 'w';
  (void)!::write(pipe_[1], &wake, 1);
  waiter_.join();
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_write_end.store(-1);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace qx
