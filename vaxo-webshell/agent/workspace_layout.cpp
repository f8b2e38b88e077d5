/*
 * Edits, checks and searches the tree of panes by recursion, with a null node treated as an empty
 * tree or, in validation, as an error. Splitting and validation change the tree they are given,
 * while removal builds a new one and leaves its source untouched. Leaves are matched by pane id
 * and splits by their children, whose sizes are percentages of the parent. The focus search relies
 * on the first and last leaf of a neighbouring subtree.
 */
#include "workspace_layout.hpp"

#include <algorithm>

namespace vaxo::agent {

namespace {

LayoutPtr leaf(const std::string& paneID, double size) {
  auto n = std::make_unique<LayoutNode>();
  n->type = "leaf";
  n->paneID = paneID;
  n->size = size;
  return n;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// The leaf itself turns into the split, so the parent's pointer and the node's own size stay as
// they were. A leaf A of size 30 becomes a split of size 30 holding A and the new pane at 50 each.
// A split in the parent's direction is nested too, not added as a sibling.
bool splitLayoutNode(LayoutNode* node, const std::string& targetPaneID, const std::string& direction,
                     const std::string& newPaneID) {
  if (!node) return false;
  if (node->type == "leaf" && node->paneID == targetPaneID) {
    node->type = "split";
    node->direction = direction;
    // targetPaneID is read again below, so it must not refer to this node's own string.
    node->paneID.clear();
    node->children.clear();
    node->children.push_back(leaf(targetPaneID, 50));
    node->children.push_back(leaf(newPaneID, 50));
    return true;
  }
  for (auto& c : node->children) {
    if (splitLayoutNode(c.get(), targetPaneID, direction, newPaneID)) return true;
  }
  return false;
}

LayoutPtr removePaneFromLayoutNode(const LayoutNode* node, const std::string& paneID) {
  if (!node) return nullptr;
  if (node->type == "leaf") {
    if (node->paneID == paneID) return nullptr;
    return cloneLayout(node);
  }
  std::vector<LayoutPtr> kept;
  for (const auto& c : node->children) {
    if (auto r = removePaneFromLayoutNode(c.get(), paneID)) kept.push_back(std::move(r));
  }
  if (kept.empty()) return nullptr;
  // A split with one child left is replaced by that child, which takes over the split's size: if a
  // split of size 70 held B at 40 and C at 60, removing C leaves B at 70.
  if (kept.size() == 1) {
    LayoutPtr only = std::move(kept.front());
    if (node->size > 0) only->size = node->size;
    return only;
  }
  auto out = std::make_unique<LayoutNode>();
  out->type = node->type;
  out->direction = node->direction;
  out->paneID = node->paneID;
  out->size = node->size;
  double share = 100.0 / static_cast<double>(kept.size());
  for (auto& c : kept) {
    // Only missing sizes are filled in, with 50 each for two children; positive ones are not
    // rescaled, so the sum may differ from 100.
    if (c->size <= 0) c->size = share;
  }
  out->children = std::move(kept);
  return out;
}

// seen counts the leaves over the whole recursion, so start it empty. An error stops the walk at
// once and leaves the nodes already visited normalised.
std::string validateLayoutNode(LayoutNode* node, const std::vector<std::string>& tabPaneIDs,
                               std::map<std::string, int>& seen) {
  if (!node) return "layout node is required";
  if (node->type == "leaf") {
    if (!contains(tabPaneIDs, node->paneID)) return "layout references unknown pane";
    if (++seen[node->paneID] > 1) return "layout references pane more than once";
    node->direction.clear();
    node->children.clear();
    return {};
  }
  if (node->type == "split") {
    if (node->direction != "vertical" && node->direction != "horizontal") return "invalid layout direction";
    if (node->children.size() < 2) return "split layout needs at least two children";
    node->paneID.clear();
    for (auto& c : node->children) {
      if (auto err = validateLayoutNode(c.get(), tabPaneIDs, seen); !err.empty()) return err;
      // Only children are clamped, so the root keeps its size. A child of 2 becomes 5, one of 120
      // becomes 95.
      c->size = std::clamp(c->size, 5.0, 95.0);
    }
    return {};
  }
  return "invalid layout node type";
}

std::string validateLayoutForTab(LayoutNode* node, const std::vector<std::string>& tabPaneIDs) {
  std::map<std::string, int> seen;
  if (auto err = validateLayoutNode(node, tabPaneIDs, seen); !err.empty()) return err;
  // Every leaf is a known pane seen once by now, so a smaller count means a pane has no leaf. A
  // duplicate id in tabPaneIDs fails here too.
  if (seen.size() != tabPaneIDs.size()) return "layout does not include every pane";
  for (const auto& id : tabPaneIDs) {
    auto it = seen.find(id);
    if (it == seen.end() || it->second != 1) return "layout pane set does not match tab";
  }
  return {};
}

std::vector<std::string> collectLayoutPaneIDs(const LayoutNode* node, std::vector<std::string> result) {
  if (!node) return result;
  if (node->type == "leaf") {
    result.push_back(node->paneID);
    return result;
  }
  for (const auto& c : node->children) result = collectLayoutPaneIDs(c.get(), std::move(result));
  return result;
}

std::string firstLayoutPaneID(const LayoutNode* node) {
  if (!node) return {};
  if (node->type == "leaf") return node->paneID;
  for (const auto& c : node->children) {
    if (auto id = firstLayoutPaneID(c.get()); !id.empty()) return id;
  }
  return {};
}

std::string lastLayoutPaneID(const LayoutNode* node) {
  if (!node) return {};
  if (node->type == "leaf") return node->paneID;
  for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
    if (auto id = lastLayoutPaneID(it->get()); !id.empty()) return id;
  }
  return {};
}

// A leaf reports itself as found with no neighbour, and the nearest split with another child
// supplies one, preferring the next child over the previous. With A beside a split of B and C, A
// yields B, B yields C and C yields B. A lone pane gives an empty id with true.
std::pair<std::string, bool> adjacentPaneID(const LayoutNode* node, const std::string& paneID) {
  if (!node) return {"", false};
  if (node->type == "leaf") return {"", node->paneID == paneID};
  const auto& ch = node->children;
  for (size_t k = 0; k < ch.size(); ++k) {
    auto [neighbour, found] = adjacentPaneID(ch[k].get(), paneID);
    if (!found) continue;
    if (!neighbour.empty()) return {neighbour, true};
    if (k + 1 < ch.size()) return {firstLayoutPaneID(ch[k + 1].get()), true};
    if (k > 0) return {lastLayoutPaneID(ch[k - 1].get()), true};
    return {"", true};
  }
  return {"", false};
}

}  // namespace vaxo::agent
