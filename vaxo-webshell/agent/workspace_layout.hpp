// Layout tree of a tab: leaves show panes, splits divide their area.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent_records.hpp"

namespace vaxo::agent {

// Splits the target pane's leaf in place; false when the tree has no such leaf.
bool splitLayoutNode(LayoutNode* node, const std::string& targetPaneID, const std::string& direction,
                     const std::string& newPaneID);

// A new tree without the pane's leaf, or none when nothing is left.
LayoutPtr removePaneFromLayoutNode(const LayoutNode* node, const std::string& paneID);

// Checks a tree against a tab's panes and normalises it in place (stray
// fields cleared, child sizes clamped to 5..95). Returns the error text.
std::string validateLayoutForTab(LayoutNode* node, const std::vector<std::string>& tabPaneIDs);
std::string validateLayoutNode(LayoutNode* node, const std::vector<std::string>& tabPaneIDs,
                               std::map<std::string, int>& seen);

std::vector<std::string> collectLayoutPaneIDs(const LayoutNode* node, std::vector<std::string> result = {});

// The pane that takes the focus when paneID goes, and whether paneID was found.
std::pair<std::string, bool> adjacentPaneID(const LayoutNode* node, const std::string& paneID);

std::string firstLayoutPaneID(const LayoutNode* node);
std::string lastLayoutPaneID(const LayoutNode* node);

}  // namespace vaxo::agent
