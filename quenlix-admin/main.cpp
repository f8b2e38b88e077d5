// quenlix-admin: the administration service (default) or, with
// QUENLIX_HUX_MODE=ssh-forward-daemon, the SSH-forward daemon.
#include "admin_ui_tree.h"
#include "schema_registry.h"
#include "ssh/ssh_forward_daemon.h"
#include "api/startup.h"
#include "page/ui_assets.h"

#include <qx/error.hpp>
#include <qx/http_files.hpp>
#include <qx/runtime.hpp>
#include <qx/text.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::shared_ptr<qx::http::FileTree> embeddedTree() {
  std::vector<std::pair<std::string, std::string>> files;
  const auto* table = qx::admin::ui_embed::files();
  for (std::size_t i = 0; i < qx::admin::ui_embed::fileCount(); ++i) {
    files.emplace_back(std::string("ui/") + table[i].path,
                       std::string(reinterpret_cast<const char*>(table[i].data), table[i].size));
  }
  // Files carried in the program have no modification time.
  return qx::http::memory_tree(std::move(files), std::chrono::system_clock::time_point{});
}

// mkdir -p with mode 0755 for each missing directory; failures are the
// caller's to ignore.
void makeDirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

// SIGINT and SIGTERM end the daemon's context. A handler, not a blocked mask:
// threads started before this point (libraries start some at load time) would
// otherwise take the signal with its default action and end the process.
// The handler only writes to a pipe; one waiter thread reads it. Both are
// undone on return.
class signalContext {
 public:
  signalContext() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw qx::Error("signal pipe: " + qx::errno_text(errno));
    writeEnd().store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &signalContext::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ctx_ = qx::Context::background().with_cancel();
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
  ~signalContext() {
    stop_.store(true);
    char wake = 'w';
    (void)!::write(pipe_[1], &wake, 1);
    waiter_.join();
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    writeEnd().store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  const qx::Context& ctx() const { return ctx_; }

 private:
  static std::atomic<int>& writeEnd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void onSignal(int) {
    int saved = errno;
    int fd = writeEnd().load();
    char byte = 's';
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
  }

  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  qx::Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

}  // namespace

int main() {
  // The platform API schemas are registered before anything else runs.
  try {
    qor::sdk::startSchemas();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  std::signal(SIGPIPE, SIG_IGN);

  try {
    qx::admin::InitUIAssets(embeddedTree());
  } catch (const std::exception& e) {
    fatal(qx::error_text(e));
  }

  // Bind-mounted into every instance.
  makeDirs("/qorapp/run/vostrel");

  if (qx::env("QUENLIX_HUX_MODE") == "ssh-forward-daemon") {
    signalContext signals;
    try {
      qx::block_on(qx::Runtime::global().executor(), qx::admin::RunSSHForwardDaemon(signals.ctx()));
    } catch (const std::exception& e) {
      fatal(qx::error_text(e));
    }
    return 0;
  }

  qx::admin::httpModeOptions options;
  options.listen = qx::env("QUENLIX_HUX_LISTEN");
  try {
    qx::block_on(qx::Runtime::global().executor(), qx::admin::runHTTPMode(std::move(options)));
  } catch (const std::exception& e) {
    fatal(qx::error_text(e));
  }
  return 0;
}
