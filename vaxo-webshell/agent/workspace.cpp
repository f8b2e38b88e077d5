/*
 * Keeps the tabs and panes of one terminal workspace consistent and copies their state out for
 * callers. Methods ending in Locked expect the caller to hold mu, while methods such as snapshot
 * and shutdown take it themselves; mu is not recursive, so calling one of those with the lock held
 * would deadlock. Tabs name their panes by ID and the panes map holds the live objects, so lookups
 * tolerate an ID that has gone. Automatic labels and the recent-tab list are brought up to date as
 * part of taking a snapshot.
 */
#include "workspace.hpp"

#include <algorithm>

#include "agent_io.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

std::string displayPathLabel(const std::string& path) {
  std::string cleaned = qx::clean_path(qx::trim_space(path));
  if (cleaned.empty() || cleaned == ".") return {};
  if (cleaned == "/") return "ROOT";
  // "/srv/app" yields "app". Without a slash rfind gives npos, and npos + 1 wraps to 0, so the
  // whole string is returned.
  return cleaned.substr(cleaned.rfind('/') + 1);
}

std::shared_ptr<TerminalWorkspace> TerminalWorkspace::make(const std::string& selector, const std::string& username,
                                                           const std::string& rootDir, int64_t historyLimitBytes) {
  std::shared_ptr<TerminalWorkspace> ws(new TerminalWorkspace());
  ws->selector = selector;
  ws->username = username;
  ws->rootDir = rootDir;
  ws->historyLimitBytes = historyLimitBytes;
  return ws;
}

// The pointer goes into the tabs vector, so inserting or erasing a tab invalidates it.
TerminalTab* TerminalWorkspace::findTabLocked(const std::string& tabID) {
  for (auto& t : tabs) {
    if (t.ID == tabID) return &t;
  }
  return nullptr;
}

WorkspaceState TerminalWorkspace::snapshot() {
  WorkspaceState s;
  std::lock_guard<std::mutex> lk(mu);
  refreshAutoTabLabelsLocked();
  pruneRecentTabsLocked();
  s.selector = selector;
  s.activeTabID = activeTab;
  s.recentTabIDs = recentTabs;
  for (const auto& t : tabs) {
    TabState ts;
    ts.id = t.ID;
    ts.label = t.Label;
    ts.customLabel = t.CustomLabel;
    ts.activePaneID = t.ActivePaneID;
    ts.layout = cloneLayout(t.Layout.get());
    for (const auto& id : t.PaneIDs) {
      auto it = panes.find(id);
      if (it != panes.end()) ts.panes.push_back(it->second->summary());
    }
    s.tabs.push_back(std::move(ts));
  }
  return s;
}

std::vector<PaneSummary> TerminalWorkspace::snapshotPaneSummariesLocked() {
  std::vector<PaneSummary> out;
  for (const auto& t : tabs) {
    for (const auto& id : t.PaneIDs) {
      auto it = panes.find(id);
      if (it != panes.end()) out.push_back(it->second->summary());
    }
  }
  return out;
}

std::vector<PaneSummary> TerminalWorkspace::snapshotPaneSummaries() {
  std::lock_guard<std::mutex> lk(mu);
  return snapshotPaneSummariesLocked();
}

// The returned shared_ptr keeps the pane object alive after mu is released, even if the pane is
// closed meanwhile.
std::shared_ptr<TerminalPane> TerminalWorkspace::getPane(const std::string& paneID) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = panes.find(paneID);
  return it == panes.end() ? nullptr : it->second;
}

void TerminalWorkspace::setHistoryLimitBytes(int64_t limit) {
  std::lock_guard<std::mutex> lk(mu);
  setHistoryLimitBytesLocked(limit);
}

void TerminalWorkspace::setHistoryLimitBytesLocked(int64_t limit) {
  if (limit < 1) limit = defaultHistoryLimitBytes;
  historyLimitBytes = limit;
  for (auto& [id, pane] : panes) pane->applyHistoryLimit(limit);
}

void TerminalWorkspace::handlePaneExited(const std::string& paneID) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto& t : tabs) {
    if (std::find(t.PaneIDs.begin(), t.PaneIDs.end(), paneID) != t.PaneIDs.end()) {
      closePaneInTabLocked(t, paneID);
      // Must return at once: closing a tab's last pane erases the tab, which invalidates both t
      // and the loop.
      return;
    }
  }
}

std::vector<std::string> TerminalWorkspace::appendRecentTabLocked(std::vector<std::string> items,
                                                                  const std::string& tabID) {
  std::string id(qx::trim_space(tabID));
  if (id.empty() || !findTabLocked(id)) return items;
  if (std::find(items.begin(), items.end(), id) != items.end()) return items;
  items.push_back(id);
  return items;
}

void TerminalWorkspace::setRecentTabsLocked(const std::vector<std::string>& tabIDs) {
  std::vector<std::string> out;
  for (const auto& id : tabIDs) {
    // Counts accepted IDs only, so blank, duplicate or closed tabs do not use up one of the two
    // places.
    if (out.size() >= 2) break;
    out = appendRecentTabLocked(std::move(out), id);
  }
  recentTabs = std::move(out);
}

void TerminalWorkspace::pruneRecentTabsLocked() {
  std::vector<std::string> current = recentTabs;
  setRecentTabsLocked(current);
}

void TerminalWorkspace::rememberRecentTabLocked(const std::string& tabID) {
  std::string id(qx::trim_space(tabID));
  if (id.empty() || !findTabLocked(id)) {
    pruneRecentTabsLocked();
    return;
  }
  // activeTab must still hold the previous tab here. With tab-1 active and recents {tab-1, tab-3},
  // activating tab-2 gives candidates tab-2, tab-1, tab-1, tab-3, which are cut to {tab-2, tab-1}.
  std::vector<std::string> candidates = {id, activeTab};
  candidates.insert(candidates.end(), recentTabs.begin(), recentTabs.end());
  setRecentTabsLocked(candidates);
}

// An empty ID clears the active tab; an unknown one leaves it as it is and merely prunes the
// recent list.
void TerminalWorkspace::setActiveTabLocked(const std::string& tabID) {
  std::string id(qx::trim_space(tabID));
  if (id.empty()) {
    activeTab.clear();
    pruneRecentTabsLocked();
    return;
  }
  if (findTabLocked(id)) {
    rememberRecentTabLocked(id);
    activeTab = id;
    return;
  }
  pruneRecentTabsLocked();
}

// Asks the active pane, or failing that the tab's first live pane. A known directory wins over the
// command, and an empty result tells refreshAutoTabLabelsLocked to keep the old label.
std::string TerminalWorkspace::resolveAutoTabLabelLocked(const TerminalTab& tab) {
  std::shared_ptr<TerminalPane> pane;
  if (auto it = panes.find(tab.ActivePaneID); it != panes.end()) pane = it->second;
  if (!pane) {
    for (const auto& id : tab.PaneIDs) {
      if (auto it = panes.find(id); it != panes.end()) {
        pane = it->second;
        break;
      }
    }
  }
  if (!pane) return {};
  std::string cwd, command;
  pane->activityLabels(cwd, command);
  if (!cwd.empty()) return displayPathLabel(cwd);
  return std::string(qx::trim_space(command));
}

void TerminalWorkspace::refreshAutoTabLabelsLocked() {
  for (auto& t : tabs) {
    if (t.CustomLabel) continue;
    std::string label = resolveAutoTabLabelLocked(t);
    if (!label.empty()) t.Label = label;
  }
}

void TerminalWorkspace::shutdown() {
  std::vector<std::shared_ptr<TerminalPane>> all;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [id, p] : panes) all.push_back(p);
    panes.clear();
    tabs.clear();
    activeTab.clear();
    recentTabs.clear();
  }
  // Closing and waiting happen without mu, so a reader that needs the lock to finish can still get
  // it. The copies in all keep the panes alive after the map is cleared.
  for (auto& p : all) p->close();
  for (auto& p : all) {
    while (!p->waitReaderDone(std::chrono::seconds(60))) {
    }
  }
}

}  // namespace vaxo::agent
