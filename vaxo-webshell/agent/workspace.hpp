// The workspace of one daemon: tabs, their layouts, and every live pane.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_records.hpp"
#include "workspace_layout.hpp"
#include "workspace_pane.hpp"

namespace vaxo::agent {

struct TerminalTab {
  std::string ID;
  std::string Label;
  bool CustomLabel = false;
  std::string ActivePaneID;
  LayoutPtr Layout;
  std::vector<std::string> PaneIDs;
};

// Last element of a lexically cleaned path; "ROOT" for "/", "" for nothing.
std::string displayPathLabel(const std::string& path);

class TerminalWorkspace : public std::enable_shared_from_this<TerminalWorkspace> {
 public:
  static std::shared_ptr<TerminalWorkspace> make(const std::string& selector, const std::string& username,
                                                 const std::string& rootDir, int64_t historyLimitBytes);

  // Guarded by mu.
  std::mutex mu;
  std::string selector;
  std::string username;
  std::string rootDir = "/";
  int64_t historyLimitBytes = defaultHistoryLimitBytes;
  std::vector<TerminalTab> tabs;
  std::string activeTab;
  std::vector<std::string> recentTabs;
  std::map<std::string, std::shared_ptr<TerminalPane>> panes;
  int64_t nextTabID = 1;
  int64_t nextPaneID = 1;

  WorkspaceState snapshot();
  std::vector<PaneSummary> snapshotPaneSummaries();
  std::vector<PaneSummary> snapshotPaneSummariesLocked();
  std::shared_ptr<TerminalPane> getPane(const std::string& paneID);
  void setHistoryLimitBytes(int64_t limit);
  void setHistoryLimitBytesLocked(int64_t limit);
  void handlePaneExited(const std::string& paneID);

  // Recent tabs: at most two, the most recently active first.
  std::vector<std::string> appendRecentTabLocked(std::vector<std::string> items, const std::string& tabID);
  void pruneRecentTabsLocked();
  void setRecentTabsLocked(const std::vector<std::string>& tabIDs);
  void rememberRecentTabLocked(const std::string& tabID);
  void setActiveTabLocked(const std::string& tabID);

  void refreshAutoTabLabelsLocked();
  std::string resolveAutoTabLabelLocked(const TerminalTab& tab);

  // Workspace actions.
  std::string applyAction(const WorkspaceActionRequest& request);

  // Operations shared by the actions and the daemon.
  std::shared_ptr<TerminalPane> newPaneLocked(int64_t cols, int64_t rows, const std::string& initialCWD,
                                              std::string& error);
  std::string resolveSourcePaneCWDLocked(const std::string& tabID, const std::string& paneID);
  void insertTabAfterSourceLocked(TerminalTab tab, const std::string& sourceTabID);
  std::string closeTabLocked(const std::string& tabID);
  std::string closePaneInTabLocked(TerminalTab& tab, const std::string& paneID);
  std::string createTabLocked(const std::string& sourceTabID, const std::string& sourcePaneID, int64_t cols,
                              int64_t rows);
  TerminalTab* findTabLocked(const std::string& tabID);
  std::string splitPaneLocked(const std::string& tabID, const std::string& paneID, const std::string& direction,
                              int64_t cols, int64_t rows);
  std::string closePaneLocked(const std::string& tabID, const std::string& paneID);
  std::string closeOtherTabsLocked(const std::string& tabID);
  std::string renameTabLocked(const std::string& tabID, const std::string& label);
  std::string moveTabLocked(const std::string& tabID, const std::string& position);
  std::string movePaneToTabLocked(const std::string& tabID, const std::string& paneID);
  std::string activateTabLocked(const std::string& tabID, const std::optional<std::vector<std::string>>& recentTabIDs);
  std::string activatePaneLocked(const std::string& tabID, const std::string& paneID);
  std::string updateLayoutLocked(const std::string& tabID, const LayoutNode* layout, const std::string& activePaneID);

  // Activity of every pane (selector and summaries), and the scan's error.
  WorkspaceActivityState refreshActivity(std::string& error);

  // Closes every pane and waits until their readers have finished. The
  // daemon never calls it; tests do, to end cleanly.
  void shutdown();

 private:
  TerminalWorkspace() = default;
};

}  // namespace vaxo::agent
