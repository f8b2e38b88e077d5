/*
 * Works in two phases: it first gathers the directories that hold trees and scans them for hidden
 * work names, then repairs the trees and tidies their snapshot directories. The scan removes
 * leftover deletions and clones at once, but a leftover switch or backup just puts its tree on the
 * repair list, since that copy may be the sole remaining form of the tree. A failing step is
 * logged and the next one runs.
 */
#include "snapshots/interrupted_work.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <qx/log.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "common/patterns.h"
#include "instances/rootfs_paths.h"
#include "snapshots/directory_snapshots.h"

namespace qx::admin {

namespace {

// Reads the whole directory before returning, so callers may delete entries while they walk the
// list. A directory that cannot be opened gives an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
  }
  return out;
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

template <class F>
void logged(const char* what, const std::string& path, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qx::logf("quenlix hux start-up recovery: %s failed: path=%s err=%s", what, path.c_str(), qx::error_text(e).c_str());
  }
}

void removeLeftover(const std::string& path) {
  qx::logf("quenlix hux start-up recovery: removing unfinished work: path=%s", path.c_str());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) qx::logf("quenlix hux start-up recovery: remove failed: path=%s err=%s", path.c_str(), ec.message().c_str());
}

// Metadata whose snapshot directory is gone (a create or delete that died between the two).
void dropOrphanMetadata(const std::string& snapshotDir) {
  std::string meta = snapshotDir + "/.meta";
  for (const std::string& file : namesIn(meta)) {
    // A file called just ".json" has size 5 and is skipped, so the name cut out below is never
    // empty.
    if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
    std::string name = file.substr(0, file.size() - 5);
    if (!matchesWhole(snapshotNamePattern, name) || isDir(snapshotDir + "/" + name)) continue;
    logged("metadata removal", meta + "/" + file, [&] { removeFileIfExists(meta + "/" + file); });
  }
}

}  // namespace

void recoverInterruptedWork(const std::vector<instanceState>& states) {
  std::set<std::string> dirs{qx::clean_path(managedRootfsBasePath)};
  std::set<std::string> trees, snapshotDirs;
  for (const auto& s : states) {
    std::string t(qx::trim_space(s.RootfsPath));
    if (t.empty()) continue;
    try {
      t = cleanAllowedSnapshotPath(t);
    } catch (const std::exception&) {
      continue;  // only the shared application directories are ever touched
    }
    trees.insert(t);
    dirs.insert(parentOf(t));
  }
  for (const std::string& dir : dirs) {
    for (const std::string& name : namesIn(dir)) {
      std::string path = dir + "/" + name;
      if (auto work = parseHiddenWorkName(name)) {
        if (work->kind == "deleting" || work->kind == "clone") removeLeftover(path);
        else if (work->kind == "switch" || work->kind == "backup") trees.insert(dir + "/" + work->base);
        continue;
      }
      // The name needs at least one character between the leading dot and the suffix:
      // ".a.snapshots" has 12 characters and passes, "..snapshots" has 11 and does not.
      if (name.size() > 11 && name.front() == '.' && name.compare(name.size() - 10, 10, ".snapshots") == 0 &&
          isDir(path))
        snapshotDirs.insert(path);
    }
  }
  for (const std::string& tree : trees) {
    logged("switch recovery", tree, [&] { recoverTreeWork(tree); });
    std::string snaps = snapshotBaseDirForRootfsPath(tree);
    if (!snaps.empty() && isDir(snaps)) snapshotDirs.insert(snaps);
  }
  for (const std::string& dir : snapshotDirs) {
    logged("snapshot sweep", dir, [&] { sweepSnapshotDirectory(dir); });
    dropOrphanMetadata(dir);
  }
}

}  // namespace qx::admin
