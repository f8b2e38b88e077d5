#include <cerrno>
#include <csignal>
#include <cstring>

#include "agent.hpp"

namespace vaxo::agent {

std::string resetAgentSignalDisposition(int sig) {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  if (sigaction(sig, &act, nullptr) != 0) return errnoText(errno);
  return {};
}

// The daemon is started in the background by a shell, which leaves SIGINT and
// SIGQUIT ignored; terminals inherit that unless it is undone here.
std::string resetAgentDaemonSignalDisposition() {
  for (int sig : {SIGINT, SIGQUIT}) {
    if (std::string err = resetAgentSignalDisposition(sig); !err.empty()) return err;
  }
  return {};
}

}  // namespace vaxo::agent
