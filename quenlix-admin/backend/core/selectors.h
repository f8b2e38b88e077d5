// Instance selectors ("name" or "name@deploy-id") and ownership tests on core rows.
#pragma once

#include <string>
#include <string_view>

#include <qx/json.hpp>
#include <qx/text.hpp>

namespace qx::admin {

struct instanceSelector {
  std::string Name;
  std::string DeployID;  // empty when not given
};

// Throws qx::Error "name is required" or "invalid name".
instanceSelector parseInstanceSelector(std::string_view text);
// Throws qx::Error "missing deploy_id" or "invalid deploy_id".
void validateOwnerDeployID(std::string_view text);
bool validOwnerDeployIDText(std::string_view text);  // true when validateOwnerDeployID would pass

namespace detail {
template <class J>
std::string trimmedRowString(const J& row, const char* key) {
  if (!row.is_object()) return "";
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return std::string(qx::trim_space(it->template get_ref<const std::string&>()));
}
bool selectorMatches(std::string_view selName, std::string_view selDeployID, std::string_view rowName,
                     std::string_view rowOwner, std::string_view currentDeployID);
bool managedByOther(std::string_view rowOwner, std::string_view currentDeployID);
}  // namespace detail

template <class J>
bool selectorMatchesCoreItem(std::string_view name, std::string_view deployID, const J& row,
                             std::string_view currentDeployID) {
  return detail::selectorMatches(name, deployID, detail::trimmedRowString(row, "name"),
                                 detail::trimmedRowString(row, "owner_deploy_id"), currentDeployID);
}

// False for no row (null) and for a row without owner.
template <class J>
bool instanceManagedByOtherApp(const J* row, std::string_view currentDeployID) {
  if (!row) return false;
  return detail::managedByOther(detail::trimmedRowString(*row, "owner_deploy_id"), currentDeployID);
}

}  // namespace qx::admin
