/*
 * Splits instance selectors into name and deploy id, and decides whether a core row answers to a
 * selector or belongs to another app. The parsing functions judge the text alone; those in detail
 * compare a row's fields, which the header's templates have already trimmed.
 */
#include "core/selectors.h"

#include <qx/error.hpp>

#include "common/patterns.h"

namespace qx::admin {

instanceSelector parseInstanceSelector(std::string_view text) {
  auto t = qx::trim_space(text);
  if (t.empty()) throw qx::Error("name is required");
  auto at = t.find('@');
  // A second '@' is refused, as in "a@b@c".
  if (at != std::string_view::npos && t.find('@', at + 1) != std::string_view::npos) throw qx::Error("invalid name");
  instanceSelector sel;
  if (at == std::string_view::npos) {
    sel.Name = std::string(qx::trim_space(t));
  } else {
    sel.Name = std::string(qx::trim_space(t.substr(0, at)));
    sel.DeployID = std::string(qx::trim_space(t.substr(at + 1)));
  }
  if (!matchesWhole(validName, sel.Name)) throw qx::Error("invalid name");
  // Tests for the '@' and not for an empty id, so "web@" is refused instead of passing as "web".
  if (at != std::string_view::npos && !validOwnerDeployIDText(sel.DeployID)) throw qx::Error("invalid name");
  return sel;
}

bool validOwnerDeployIDText(std::string_view text) {
  auto t = qx::trim_space(text);
  return !t.empty() && matchesWhole(validOwnerDeployID, t);
}

void validateOwnerDeployID(std::string_view text) {
  auto t = qx::trim_space(text);
  if (t.empty()) throw qx::Error("missing deploy_id");
  if (!matchesWhole(validOwnerDeployID, t)) throw qx::Error("invalid deploy_id");
}

namespace detail {

bool selectorMatches(std::string_view selName, std::string_view selDeployID, std::string_view rowName,
                     std::string_view rowOwner, std::string_view currentDeployID) {
  if (rowName != selName) return false;
  if (!selDeployID.empty()) return rowOwner == selDeployID;
  auto current = qx::trim_space(currentDeployID);
  // With current id "a", rows owned by "a" or by nobody match, and one owned by "b" does not.
  if (!current.empty()) return rowOwner.empty() || rowOwner == current;
  return rowOwner.empty();
}

bool managedByOther(std::string_view rowOwner, std::string_view currentDeployID) {
  if (rowOwner.empty()) return false;
  // With no current id, every owned row counts as another app's.
  return rowOwner != qx::trim_space(currentDeployID);
}

}  // namespace detail

}  // namespace qx::admin
