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
#include <qx/signals.hpp>
#include <qx/text.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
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


}  // namespace

int main() {
  // No fast bins: the ten thousand nodes of a list reply, freed after the reply, are merged as
  // they are freed instead of all at once by the next large allocation, on the next reply's path.
  ::mallopt(M_MXFAST, 0);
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
    // Two I/O threads, measured by bench/forward: a relayed connection hops between its socket and
    // its core session, and with more threads most of its time goes to waking another thread for
    // each hop; with one, concurrent connections share a single core.
    qx::Runtime daemonRuntime(2);
    qx::SignalContext signals;
    try {
      qx::block_on(daemonRuntime.executor(), qx::admin::RunSSHForwardDaemon(signals.ctx()));
    } catch (const std::exception& e) {
      fatal(qx::error_text(e));
    }
    return 0;
  }

  // SIGTERM or SIGINT: the server closes, every long operation is cancelled (its copy killed)
  // and its clean-up runs; then the process ends.
  qx::SignalContext signals;
  qx::admin::httpModeOptions options;
  options.listen = qx::env("QUENLIX_HUX_LISTEN");
  options.stop = signals.ctx();
  try {
    qx::block_on(qx::Runtime::global().executor(), qx::admin::runHTTPMode(std::move(options)));
  } catch (const std::exception& e) {
    fatal(qx::error_text(e));
  }
  // Connections taken over (terminals, forwards) may still run on the I/O threads: the process
  // ends without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
