#include <cerrno>
#include <sys/resource.h>

#include "agent.hpp"

namespace vaxo::agent {

std::string raiseAgentOpenFilesLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return errnoText(errno);
  if (lim.rlim_cur < agentOpenFilesLimit) {
    struct rlimit raised {agentOpenFilesLimit, agentOpenFilesLimit};
    // Without the privilege to raise the hard limit the old limits stay.
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return {};
}

}  // namespace vaxo::agent
