// Workspace actions and the tab and pane operations they share with the daemon.
#include <algorithm>

#include "agent_io.hpp"
#include "workspace.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

std::string TerminalWorkspace::applyAction(const WorkspaceActionRequest& request) {
  std::lock_guard<std::mutex> lk(mu);
  // The browser's actions are dispatched here; none is offered yet.
  (void)request;
  return "unknown workspace action";
}

std::shared_ptr<TerminalPane> TerminalWorkspace::newPaneLocked(int64_t cols, int64_t rows,
                                                               const std::string& initialCWD, std::string& error) {
  // The number is used up even when the start fails.
  std::string id = "pane-" + std::to_string(nextPaneID++);
  auto pane = TerminalPane::create(*this, id, cols, rows, initialCWD, error);
  if (!pane) return nullptr;
  panes[id] = pane;
  return pane;
}

std::string TerminalWorkspace::resolveSourcePaneCWDLocked(const std::string& tabID, const std::string& paneID) {
  std::string source(qx::trim_space(paneID));
  if (source.empty()) {
    TerminalTab* tab = findTabLocked(tabID);
    if (!tab) tab = findTabLocked(activeTab);
    if (!tab) return {};
    source = qx::trim_space(tab->ActivePaneID);
  }
  auto it = panes.find(source);
  if (it == panes.end()) return {};
  return it->second->cwd();
}

void TerminalWorkspace::insertTabAfterSourceLocked(TerminalTab tab, const std::string& sourceTabID) {
  auto indexOf = [&](const std::string& id) -> std::ptrdiff_t {
    for (size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i].ID == id) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  };
  std::ptrdiff_t at = indexOf(std::string(qx::trim_space(sourceTabID)));
  if (at < 0) at = indexOf(activeTab);
  if (at < 0) {
    tabs.push_back(std::move(tab));
    return;
  }
  tabs.insert(tabs.begin() + at + 1, std::move(tab));
}

std::string TerminalWorkspace::closeTabLocked(const std::string& tabID) {
  size_t idx = tabs.size();
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].ID == tabID) {
      idx = i;
      break;
    }
  }
  if (idx == tabs.size()) return "tab not found";
  for (const auto& id : tabs[idx].PaneIDs) {
    auto it = panes.find(id);
    if (it == panes.end()) continue;
    auto pane = it->second;
    panes.erase(it);
    pane->close();
  }
  bool wasActive = activeTab == tabID;
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(idx));
  if (wasActive) {
    if (tabs.empty()) setActiveTabLocked("");
    else if (idx < tabs.size()) setActiveTabLocked(tabs[idx].ID);
    else setActiveTabLocked(tabs.back().ID);
  } else {
    pruneRecentTabsLocked();
  }
  return {};
}

std::string TerminalWorkspace::closePaneInTabLocked(TerminalTab& tab, const std::string& paneID) {
  auto pos = std::find(tab.PaneIDs.begin(), tab.PaneIDs.end(), paneID);
  if (pos == tab.PaneIDs.end()) return "pane not found";
  std::string next = tab.ActivePaneID;
  if (paneID == tab.ActivePaneID) next = adjacentPaneID(tab.Layout.get(), paneID).first;
  if (auto it = panes.find(paneID); it != panes.end()) {
    auto pane = it->second;
    panes.erase(it);
    pane->close();
  }
  tab.PaneIDs.erase(pos);
  tab.Layout = removePaneFromLayoutNode(tab.Layout.get(), paneID);
  std::vector<std::string> shown = collectLayoutPaneIDs(tab.Layout.get());
  if (std::find(shown.begin(), shown.end(), next) == shown.end()) next = shown.empty() ? "" : shown.front();
  tab.ActivePaneID = next;
  if (tab.PaneIDs.empty() || !tab.Layout) {
    std::string id = tab.ID;
    return closeTabLocked(id);
  }
  return {};
}

std::string TerminalWorkspace::createTabLocked(const std::string& sourceTabID, const std::string& sourcePaneID,
                                               int64_t cols, int64_t rows) {
  std::string dir = resolveSourcePaneCWDLocked(sourceTabID, sourcePaneID);
  std::string error;
  auto pane = newPaneLocked(cols, rows, dir, error);
  if (!pane) return error;
  int64_t number = nextTabID++;
  TerminalTab tab;
  tab.ID = "tab-" + std::to_string(number);
  tab.Label = displayPathLabel(dir);
  if (tab.Label.empty()) tab.Label = "Shell " + std::to_string(number);
  tab.ActivePaneID = pane->id();
  tab.Layout = std::make_unique<LayoutNode>();
  tab.Layout->type = "leaf";
  tab.Layout->paneID = pane->id();
  tab.PaneIDs = {pane->id()};
  std::string id = tab.ID;
  insertTabAfterSourceLocked(std::move(tab), sourceTabID);
  setActiveTabLocked(id);
  return {};
}

}  // namespace vaxo::agent
