// File-system side of snapshots: whole-tree copies of a root file system beside it, listed,
// deleted and switched back, with the checks that keep every path inside the shared application
// directories and the tree and its snapshots on one btrfs mount. No locking here: the snapshot
// manager serialises every call. Every operation throws qx::Error on failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <qx/context.hpp>
#include <qx/timefmt.hpp>

namespace qx::admin {

struct directorySnapshotEntry {
  std::string Name;
  std::string Path;
  std::string CreatedAt;  // modification time, RFC 3339 local, whole seconds
  qx::SysTime ModTime;    // the same as a point in time (the listing's order)
};

struct snapshotMountInfo {
  std::string mountPoint;
  std::string kind;  // "btrfs" or empty
};

struct createdDirectorySnapshot {
  std::string name;
  std::string path;
  std::string createdAt;
};

inline constexpr std::string_view localSnapshotAllowedRoots[] = {"/qorapp/var", "/qorapp/cache"};
inline constexpr unsigned long btrfsSuperMagic = 0x9123683EUL;

// Replaceable steps (tests swap them before any snapshot operation runs).
extern std::function<void(const std::string& dir)> localSnapshotSyncDir;
extern std::function<void(const qx::Context& ctx, const std::string& source, const std::string& dest)>
    localSnapshotCopyDir;
extern std::function<void(const std::string& path)> localSnapshotRemoveAll;
extern std::function<snapshotMountInfo(const std::string& path)> localSnapshotMountInfo;

// `now` gives the creation time, read after the copy. The copy is made under a hidden name;
// `complete` (when set) runs once it is whole, then the copy takes the snapshot's name: a
// failure of either removes the copy.
createdDirectorySnapshot createLocalDirectorySnapshot(
    const qx::Context& ctx, std::string_view source, std::string_view snapshot, const std::function<qx::SysTime()>& now,
    const std::function<void(const createdDirectorySnapshot&)>& complete = {});
// Newest first; a missing directory is an empty list.
std::vector<directorySnapshotEntry> listLocalDirectorySnapshots(std::string_view dir);
// Moves the snapshot aside under a hidden name (no longer listed) and returns that path.
std::string hideDirectorySnapshot(std::string_view snapshot);
// hideDirectorySnapshot, then removes what it moved aside.
void deleteLocalDirectorySnapshot(std::string_view snapshot);
// Removes the snapshot copies and deletions a dead process left unfinished in a snapshot
// directory.
void sweepSnapshotDirectory(std::string_view dir);
// Finishes or undoes a switch a dead process left beside the tree: a missing tree gets its
// finished staging copy (or else its backup) back; once the tree is there, leftover staging
// copies and backups are removed.
void recoverTreeWork(std::string_view tree);
// Replaces the tree by a fresh copy of the snapshot (staging copy, then two renames). Once the
// new tree is in place the switch counts as done: a backup that cannot be removed is logged and
// left beside the tree.
void switchLocalDirectorySnapshot(const qx::Context& ctx, std::string_view source, std::string_view snapshot);

// cp --reflink=auto -a SOURCE/. DEST: shared blocks where the file system can (FICLONE), a full
// copy otherwise; links are copied as links, never followed. Killed when ctx ends.
void copyDirectoryWithAutoReflink(const qx::Context& ctx, const std::string& source, const std::string& dest);
void syncSnapshotDirectory(const std::string& dir);

std::string requireExistingSnapshotDirectory(std::string_view path);
std::string cleanAllowedSnapshotPath(std::string_view path);
void ensureSnapshotPathsCompatible(const std::string& source, const std::string& snapshot);
std::string existingDirForSnapshot(std::string_view path);
snapshotMountInfo resolveSnapshotMountInfo(const std::string& path);
std::string findSnapshotMountPoint(const std::string& path);
// The same over a given mount table text (the contents of /proc/self/mountinfo).
std::string findSnapshotMountPointIn(std::string_view mountinfo, const std::string& path);
std::string decodeMountInfoPath(std::string_view text);

// Both cleaned; equal, or `inner` below `outer`.
bool snapshotPathContains(const std::string& outer, const std::string& inner);

}  // namespace qx::admin
