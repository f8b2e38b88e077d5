// Paths of the root file systems this service keeps locally, and which of them it may remove.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qx::admin {

inline constexpr std::string_view managedRootfsBasePath = "/qorapp/var/quenlix/rootfs";

std::string defaultManagedRootfsPath(std::string_view name);
bool isDefaultManagedRootfsPath(std::string_view name, std::string_view path);
bool isManagedRootfsPath(std::string_view path);
std::string snapshotBaseDirForRootfsPath(std::string_view path);

// Work in progress on a tree or a snapshot is done under a hidden sibling name
// ".BASE.KIND.STAMP" (STAMP: UTC "YYYYMMDDhhmmss.nnnnnnnnn"), which no listing shows and which
// start-up finishes or removes when the service died during the work. Kinds: "switch" (a
// switch's staging copy), "backup" (the tree a switch replaces), "deleting" (a tree or snapshot
// moved aside to be removed), "clone" (a clone's copy), "creating" (a snapshot's copy).
std::string hiddenWorkStamp();
std::string hiddenWorkPath(std::string_view path, std::string_view kind, std::string_view stamp);
struct hiddenWorkName {
  std::string base;
  std::string kind;
  std::string stamp;
};
// nullopt for any name not of that form.
std::optional<hiddenWorkName> parseHiddenWorkName(std::string_view entry);

// Moves the path aside (a hidden "deleting" sibling) and removes that: a removal cut short leaves
// no half tree under the path's name. A missing path is no error.
std::error_code removeTreeMovedAside(std::string_view path);

// Both return the first failure of removing a tree; a missing path is no error.
std::error_code removeManagedRootfs(std::string_view name, std::string_view path);
std::error_code removeDefaultManagedRootfs(std::string_view name);

// Removes a tree and its snapshot directory whatever it is (used for trees made by this very process).
std::error_code removeTreeWithSnapshots(std::string_view path);

std::string resolveLocalAppVisiblePath(std::string_view path);

}  // namespace qx::admin
