// Workspace actions and the tab and pane operations they share with the daemon.
#include <algorithm>

#include "agent_io.hpp"
#include "workspace.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

namespace {

// Zero or less means unspecified and gives 120; larger requests are capped, so 700 becomes 500 and
// 80 stays 80.
int64_t clampActionCols(int64_t cols) {
  if (cols <= 0) return 120;
  return cols > 500 ? 500 : cols;
}

int64_t clampActionRows(int64_t rows) {
  if (rows <= 0) return 32;
  return rows > 300 ? 300 : rows;
}

bool containsID(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Holds mu for the whole action, so handlers may call only Locked methods and nobody sees a
// half-applied change. The result is an error text, empty on success. Sizes are clamped here, not
// in the handlers.
std::string TerminalWorkspace::applyAction(const WorkspaceActionRequest& request) {
  std::lock_guard<std::mutex> lk(mu);
  const std::string& a = request.action;
  if (a == "create_tab")
    return createTabLocked(request.tabID, request.paneID, clampActionCols(request.cols), clampActionRows(request.rows));
  if (a == "split_pane")
    return splitPaneLocked(request.tabID, request.paneID, request.direction, clampActionCols(request.cols),
                           clampActionRows(request.rows));
  if (a == "close_pane") return closePaneLocked(request.tabID, request.paneID);
  if (a == "close_tab") return closeTabLocked(request.tabID);
  if (a == "close_other_tabs") return closeOtherTabsLocked(request.tabID);
  if (a == "rename_tab") return renameTabLocked(request.tabID, request.label);
  if (a == "move_tab") return moveTabLocked(request.tabID, request.position);
  if (a == "move_pane_to_tab") return movePaneToTabLocked(request.tabID, request.paneID);
  if (a == "activate_tab") return activateTabLocked(request.tabID, request.recentTabIDs);
  if (a == "activate_pane") return activatePaneLocked(request.tabID, request.paneID);
  if (a == "update_layout") return updateLayoutLocked(request.tabID, request.layout.get(), request.activePaneID);
  return "unknown workspace action";
}

// Everything in the request is checked before the pane is started, so a bad request neither
// launches a shell nor uses up a pane number. The new pane starts in the source pane's directory
// and becomes the active one.
std::string TerminalWorkspace::splitPaneLocked(const std::string& tabID, const std::string& paneID,
                                               const std::string& direction, int64_t cols, int64_t rows) {
  TerminalTab* tab = findTabLocked(tabID);
  if (!tab) return "tab not found";
  if (!containsID(tab->PaneIDs, paneID)) return "pane not found";
  if (direction != "vertical" && direction != "horizontal") return "invalid split direction";
  std::string error;
  auto pane = newPaneLocked(cols, rows, resolveSourcePaneCWDLocked(tabID, paneID), error);
  if (!pane) return error;
  // Starting the pane may not move the tab list, but look the tab up again
  // rather than trust a pointer across the start.
  tab = findTabLocked(tabID);
  // When there is no layout, or the source pane could not be split in it, a fresh root takes its
  // place, with the source pane first, the new pane second and a size of 50 each.
  if (!tab->Layout || !splitLayoutNode(tab->Layout.get(), paneID, direction, pane->id())) {
    auto root = std::make_unique<LayoutNode>();
    root->type = "split";
    root->direction = direction;
    for (const std::string* id : {&paneID, &pane->id()}) {
      auto leaf = std::make_unique<LayoutNode>();
      leaf->type = "leaf";
      leaf->paneID = *id;
      leaf->size = 50;
      root->children.push_back(std::move(leaf));
    }
    tab->Layout = std::move(root);
  }
  tab->PaneIDs.push_back(pane->id());
  tab->ActivePaneID = pane->id();
  std::string id = tab->ID;
  setActiveTabLocked(id);
  return {};
}

std::string TerminalWorkspace::closePaneLocked(const std::string& tabID, const std::string& paneID) {
  TerminalTab* tab = findTabLocked(tabID);
  if (!tab) return "tab not found";
  return closePaneInTabLocked(*tab, paneID);
}

std::string TerminalWorkspace::closeOtherTabsLocked(const std::string& tabID) {
  if (!findTabLocked(tabID)) return "tab not found";
  // Runs from the back, so erasing a tab shifts only positions already visited. With tabs A, B, C
  // and B kept, C goes first, B is skipped, then A goes.
  for (size_t i = tabs.size(); i-- > 0;) {
    if (i >= tabs.size() || tabs[i].ID == tabID) continue;
    // Copied because closeTabLocked erases the element this ID lives in.
    std::string id = tabs[i].ID;
    if (std::string e = closeTabLocked(id); !e.empty()) return e;
  }
  // Closing the active tab may have activated a neighbour on the way, so the kept tab is set
  // explicitly at the end.
  setActiveTabLocked(tabID);
  return {};
}

std::string TerminalWorkspace::renameTabLocked(const std::string& tabID, const std::string& label) {
  TerminalTab* tab = findTabLocked(tabID);
  if (!tab) return "tab not found";
  std::string text(qx::trim_space(label));
  if (text.empty()) return "label is required";
  tab->Label = text;
  // Stops refreshAutoTabLabelsLocked from replacing the chosen name.
  tab->CustomLabel = true;
  return {};
}

// Reorders the tab and then activates it. A move that changes nothing, such as "left" on the first
// tab, succeeds without activating it. With a single tab the position is not examined at all.
std::string TerminalWorkspace::moveTabLocked(const std::string& tabID, const std::string& position) {
  size_t n = tabs.size();
  size_t i = n;
  for (size_t k = 0; k < n; ++k) {
    if (tabs[k].ID == tabID) i = k;
  }
  if (i == n) return "tab not found";
  if (n == 1) return {};
  size_t target;
  if (position == "first") target = 0;
  else if (position == "last") target = n - 1;
  else if (position == "left") target = i == 0 ? 0 : i - 1;
  else if (position == "right") target = i + 1 > n - 1 ? n - 1 : i + 1;
  else return "invalid tab position";
  if (target == i) return {};
  // target is the index wanted in the final order, and erasing before inserting makes it right in
  // both directions. Moving B right in A, B, C, D has target 2: erasing leaves A, C, D, and
  // inserting at 2 gives A, C, B, D.
  TerminalTab tab = std::move(tabs[i]);
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(i));
  tabs.insert(tabs.begin() + static_cast<std::ptrdiff_t>(target), std::move(tab));
  setActiveTabLocked(tabID);
  return {};
}

// Only IDs and layouts change hands; the pane stays in the panes map and is not restarted. The
// source must keep at least one pane, so a tab is never emptied this way.
std::string TerminalWorkspace::movePaneToTabLocked(const std::string& tabID, const std::string& paneID) {
  TerminalTab* source = findTabLocked(tabID);
  if (!source) return "tab not found";
  if (source->PaneIDs.size() < 2) return "cannot move the last pane";
  auto pos = std::find(source->PaneIDs.begin(), source->PaneIDs.end(), paneID);
  if (pos == source->PaneIDs.end()) return "pane not found";
  std::string next = source->ActivePaneID;
  // The neighbour has to be found while the pane is still in the layout.
  if (paneID == source->ActivePaneID) next = adjacentPaneID(source->Layout.get(), paneID).first;
  source->PaneIDs.erase(pos);
  source->Layout = removePaneFromLayoutNode(source->Layout.get(), paneID);
  std::vector<std::string> shown = collectLayoutPaneIDs(source->Layout.get());
  // The chosen successor may not appear in the remaining layout, in which case the first pane
  // shown takes over.
  if (!containsID(shown, next)) next = shown.empty() ? "" : shown.front();
  source->ActivePaneID = next;

  int64_t number = nextTabID++;
  TerminalTab tab;
  tab.ID = "tab-" + std::to_string(number);
  // The new tab is not in tabs yet, hence the + 1: splitting off from "app" with two tabs open
  // gives "app 3". CustomLabel stays false, so a later refresh may replace this label.
  tab.Label = source->Label + " " + std::to_string(tabs.size() + 1);
  tab.ActivePaneID = paneID;
  tab.Layout = std::make_unique<LayoutNode>();
  tab.Layout->type = "leaf";
  tab.Layout->paneID = paneID;
  tab.PaneIDs = {paneID};
  std::string id = tab.ID;
  // Inserting can reallocate tabs, so source must not be used after the insertion.
  std::string sourceID = source->ID;
  insertTabAfterSourceLocked(std::move(tab), sourceID);
  setActiveTabLocked(id);
  return {};
}

std::string TerminalWorkspace::activateTabLocked(const std::string& tabID,
                                                 const std::optional<std::vector<std::string>>& recentTabIDs) {
  if (!findTabLocked(tabID)) return "tab not found";
  // A caller-supplied history replaces the stored one. activeTab is then set directly, because
  // setActiveTabLocked would put the previously active tab back into the list. Activating tab-2
  // with {tab-3, tab-1} stores {tab-2, tab-3}.
  if (recentTabIDs) {
    std::vector<std::string> order{tabID};
    order.insert(order.end(), recentTabIDs->begin(), recentTabIDs->end());
    setRecentTabsLocked(order);
    activeTab = tabID;
    return {};
  }
  setActiveTabLocked(tabID);
  return {};
}

std::string TerminalWorkspace::activatePaneLocked(const std::string& tabID, const std::string& paneID) {
  TerminalTab* tab = findTabLocked(tabID);
  if (!tab) return "tab not found";
  if (!containsID(tab->PaneIDs, paneID)) return "pane not found";
  tab->ActivePaneID = paneID;
  setActiveTabLocked(tabID);
  return {};
}

// Works on a copy, so the tab owns its tree independently of the request's. An empty activePaneID
// keeps the current active pane, and the workspace's active tab is not changed.
std::string TerminalWorkspace::updateLayoutLocked(const std::string& tabID, const LayoutNode* layout,
                                                  const std::string& activePaneID) {
  TerminalTab* tab = findTabLocked(tabID);
  if (!tab) return "tab not found";
  if (!layout) return "layout is required";
  LayoutPtr normalized = cloneLayout(layout);
  if (std::string e = validateLayoutForTab(normalized.get(), tab->PaneIDs); !e.empty()) return e;
  // Checked before the layout is installed, so a failing request leaves the
  // tab exactly as it was.
  if (!activePaneID.empty() && !containsID(tab->PaneIDs, activePaneID)) return "active pane not found";
  tab->Layout = std::move(normalized);
  if (!activePaneID.empty()) tab->ActivePaneID = activePaneID;
  return {};
}

// On failure it returns null, with the reason in error. On success the pane is registered but
// belongs to no tab yet; the caller must add it to one before releasing mu.
std::shared_ptr<TerminalPane> TerminalWorkspace::newPaneLocked(int64_t cols, int64_t rows,
                                                               const std::string& initialCWD, std::string& error) {
  // The number is used up even when the start fails.
  std::string id = "pane-" + std::to_string(nextPaneID++);
  auto pane = TerminalPane::create(*this, id, cols, rows, initialCWD, error);
  if (!pane) return nullptr;
  panes[id] = pane;
  return pane;
}

// A given pane ID is looked up directly, whatever tab it belongs to. Otherwise the active pane of
// the named tab is used, or that of the active tab if the named one is unknown. An empty result
// means no directory could be determined.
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

// Falls back to the place after the active tab, then to the end of the list. It uses indexes
// throughout, as the insertion invalidates pointers into tabs.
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
    // This reference keeps the pane alive once it leaves the map. Removing it before close() means
    // lookups no longer find a pane that is shutting down.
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

// Removes the pane from the map, the ID list and the layout together. The tab itself may be erased
// on return, so callers must not touch tab afterwards. paneID is read again after the erase from
// PaneIDs and so must not refer to an element of that list.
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
  // A tab without panes or without a layout does not survive; closeTabLocked also closes any pane
  // still listed in it.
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
  // Taken after the pane has started, so a failed start uses up a pane number but no tab number.
  int64_t number = nextTabID++;
  TerminalTab tab;
  tab.ID = "tab-" + std::to_string(number);
  tab.Label = displayPathLabel(dir);
  // With no usable directory name the tab is called, for example, "Shell 3" for tab-3.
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
