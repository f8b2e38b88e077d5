// Activity of the panes' foreground commands. No scan of the process table
// runs yet: the reply carries the panes as they are, without an error, so
// nothing recorded earlier (working directories) is overwritten.
#include "workspace.hpp"

namespace vaxo::agent {

WorkspaceActivityState TerminalWorkspace::refreshActivity(std::string& error) {
  error.clear();
  WorkspaceActivityState state;
  std::lock_guard<std::mutex> lk(mu);
  state.selector = selector;
  state.panes = snapshotPaneSummariesLocked();
  return state;
}

}  // namespace vaxo::agent
