// Paths of the root file systems this service keeps locally, and which of them it may remove.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qx::admin {

inline constexpr std::string_view managedRootfsBasePath = "/qorapp/var/quenlix/rootfs";

std::string defaultManagedRootfsPath(std::string_view name);
bool isDefaultManagedRootfsPath(std::string_view name, std::string_view path);
bool isManagedRootfsPath(std::string_view path);
std::string snapshotBaseDirForRootfsPath(std::string_view path);

// Both return the first failure of removing a tree; a missing path is no error.
std::error_code removeManagedRootfs(std::string_view name, std::string_view path);
std::error_code removeDefaultManagedRootfs(std::string_view name);

// Removes a tree and its snapshot directory whatever it is (used for trees made by this very process).
std::error_code removeTreeWithSnapshots(std::string_view path);

std::string resolveLocalAppVisiblePath(std::string_view path);

}  // namespace qx::admin
