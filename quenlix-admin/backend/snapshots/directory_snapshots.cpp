/*
 * Creates, lists, deletes and switches directory snapshots, which are full copies made with cp on
 * btrfs. Long work happens under hidden sibling names and takes effect through a rename, so an
 * interrupted run leaves a recognisable leftover, not a half-made tree. Creating and deleting
 * leave "creating" and "deleting" names, which sweepSnapshotDirectory removes. Switching leaves
 * "switch" and "backup" names, which recoverTreeWork uses to finish or undo the switch before
 * clearing them. Paths are first cleaned and held to the allowed roots, and copying, syncing,
 * removing and mount look-ups go through replaceable function variables.
 */
#include "snapshots/directory_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdio.h>  // renameat2
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/process.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "common/fault_points.h"
#include "instances/rootfs_paths.h"


namespace qx::admin {

namespace {

qx::Error sysError(std::string_view op, std::string_view path, int err) {
  return qx::Error(std::string(op) + " " + std::string(path) + ": " + qx::errno_text(err));
}

void removeAllDefault(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never their targets
  // A path that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) throw qx::Error("remove " + path + ": " + qx::errno_text(ec.value()));
}

qx::SysTime modTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return qx::SysTime(std::chrono::duration_cast<qx::SysTime::duration>(d));
}

// Splits a cleaned path into parent and last name: "/a/b" gives "/a" and "b", "/a" gives "/" and
// "a", and a bare "a" gives "." and "a".
std::pair<std::string, std::string> splitParent(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return {".", cleaned};
  return {slash == 0 ? "/" : cleaned.substr(0, slash), cleaned.substr(slash + 1)};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // Looks at the entry itself, so a dangling link also counts as existing and its name as taken.
  if (::lstat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  throw sysError("stat", path, err);
}

// rename that never replaces an existing entry.
int renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step, so nothing can appear at the target in between; a
  // taken name fails with EEXIST.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// For clean-up paths, many of them inside a catch block: a failed removal is logged and not
// thrown, so it cannot replace the error being reported.
void removeQuietly(const std::string& path) {
  try {
    localSnapshotRemoveAll(path);
  } catch (const std::exception& e) {
    qx::logf("quenlix hux snapshot: left behind: path=%s err=%s", path.c_str(), qx::error_text(e).c_str());
  }
}

// Names in a directory (dot entries included, "." and ".." not).
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int err = errno;
    // A directory that does not exist has no leftovers, so clean-up callers get an empty list
    // instead of an error.
    if (err == ENOENT || err == ENOTDIR) return out;
    throw sysError("open", dir, err);
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// Closes a descriptor on every way out.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The code below calls these four through the variables, not the functions behind them, so
// assigning another function changes every operation that uses it.
std::function<void(const std::string&)> localSnapshotSyncDir = syncSnapshotDirectory;
std::function<void(const qx::Context&, const std::string&, const std::string&)> localSnapshotCopyDir =
    copyDirectoryWithAutoReflink;
std::function<void(const std::string&)> localSnapshotRemoveAll = removeAllDefault;
std::function<snapshotMountInfo(const std::string&)> localSnapshotMountInfo = resolveSnapshotMountInfo;

std::string cleanAllowedSnapshotPath(std::string_view path) {
  // Cleaning comes before the root test, so ".." is resolved first: "/qorapp/var/../etc" becomes
  // "/qorapp/etc" and is refused.
  std::string cleaned = qx::clean_path(qx::trim_space(path));
  if (cleaned.empty() || cleaned.front() != '/') throw qx::Error("path must be absolute");
  for (std::string_view root : localSnapshotAllowedRoots) {
    std::string r = qx::clean_path(qx::trim_space(root));
    if (r.empty() || r == ".") continue;
    if (snapshotPathContains(r, cleaned)) return cleaned;
  }
  throw qx::Error("path must stay under /qorapp/var or /qorapp/cache");
}

bool snapshotPathContains(const std::string& outer, const std::string& inner) {
  if (outer == inner) return true;
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  // The character after the prefix must be a slash: "/a/b" contains "/a/b/c" but not "/a/bc". The
  // root is handled above because it already ends in one.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::string requireExistingSnapshotDirectory(std::string_view path) {
  std::string cleaned = cleanAllowedSnapshotPath(path);
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) throw qx::Error("path does not exist");
    throw sysError("stat", cleaned, err);
  }
  if (!S_ISDIR(st.st_mode)) throw qx::Error("path must be a directory");
  return cleaned;
}

// Climbs to the nearest existing ancestor, since a snapshot about to be created cannot be asked
// for its file system. It ends at "/" or ".", which are their own parents.
std::string existingDirForSnapshot(std::string_view path) {
  std::string p = qx::clean_path(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = splitParent(p).first;
    if (parent == p) return p;
    p = parent;
  }
}

// Expects cleaned paths. Neither path may lie inside the other, or a copy would contain itself and
// moving one tree would move the other.
void ensureSnapshotPathsCompatible(const std::string& source, const std::string& snapshot) {
  if (source == snapshot) throw qx::Error("snapshot path must be different from source path");
  if (snapshotPathContains(source, snapshot) || snapshotPathContains(snapshot, source))
    throw qx::Error("snapshot path must not overlap source path");
  snapshotMountInfo src = localSnapshotMountInfo(source);
  snapshotMountInfo dst = localSnapshotMountInfo(existingDirForSnapshot(snapshot));
  if (src.kind == "btrfs" && dst.kind == "btrfs") {
    // Both being btrfs is not enough: the nearest mount point must also be the same, so two
    // separately mounted btrfs trees are refused.
    if (src.mountPoint != dst.mountPoint)
      throw qx::Error("source path and snapshot path must stay in the same btrfs subvolume");
    return;
  }
  throw qx::Error("snapshot path must stay on btrfs");
}

snapshotMountInfo resolveSnapshotMountInfo(const std::string& path) {
  std::string p = qx::clean_path(path);
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) throw sysError("statfs", p, errno);
  snapshotMountInfo out;
  out.mountPoint = findSnapshotMountPoint(p);
  // f_type is a signed word; the magic number is compared as the unsigned 32-bit value it is.
  if (static_cast<std::uint32_t>(fs.f_type) == static_cast<std::uint32_t>(btrfsSuperMagic)) out.kind = "btrfs";
  return out;
}

std::string findSnapshotMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  // A stream need not set errno when opening fails, so 0 is replaced by ENOENT to keep the message
  // meaningful.
  if (!in) throw sysError("open", "/proc/self/mountinfo", errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  return findSnapshotMountPointIn(ss.str(), path);
}

// Returns the deepest mount point that contains the path. For "/qorapp/var/x" with mounts "/",
// "/qorapp" and "/qorapp/var", the last wins because it is the longest match. Lines with fewer
// than five fields are skipped, since the mount point is the fifth.
std::string findSnapshotMountPointIn(std::string_view mountinfo, const std::string& path) {
  std::string p = qx::clean_path(path);
  std::string best;
  for (const std::string& line : qx::split(mountinfo, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !isSpace(line[j])) ++j;
      if (j > i) fields.emplace_back(line.data() + i, j - i);
      i = j;
    }
    if (fields.size() < 5) continue;
    // Decoded only after splitting: a space in a mount path is written as "\040", and decoding
    // earlier would break the field in two.
    std::string mp = decodeMountInfoPath(fields[4]);
    if (mp.empty()) continue;
    mp = qx::clean_path(mp);
    if (!snapshotPathContains(mp, p)) continue;
    if (mp.size() > best.size()) best = mp;
  }
  if (best.empty()) throw qx::Error("mount point not found");
  return best;
}

std::string decodeMountInfoPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Needs four characters left; a shorter or unknown sequence is copied as it stands. Decoded
    // output is not scanned again, so "\134040" becomes "\040" and not a space.
    if (text[i] == '\\' && i + 4 <= text.size()) {
      std::string_view esc = text.substr(i, 4);
      char c = 0;
      if (esc == "\\040") c = ' ';
      else if (esc == "\\011") c = '\t';
      else if (esc == "\\012") c = '\n';
      else if (esc == "\\134") c = '\\';
      if (c != 0) {
        out += c;
        i += 4;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void syncSnapshotDirectory(const std::string& dir) {
  fdGuard fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) throw sysError("open", dir, errno);
  // Flushes the file system holding the directory and can report an error, which the plain sync
  // after it cannot.
  if (::syncfs(fd.fd) != 0) throw sysError("syncfs", dir, errno);
  ::sync();
}

void copyDirectoryWithAutoReflink(const qx::Context& ctx, const std::string& source, const std::string& dest) {
  // The "/." copies the contents, dot entries included, into the existing dest instead of creating
  // a subdirectory there. With auto, cp shares blocks where the file system can and copies the
  // data otherwise.
  qx::ProcessResult res = qx::run_combined(ctx, {"cp", "--reflink=auto", "-a", source + "/.", dest});
  if (res.succeeded()) return;
  qx::Error cause(res.status_text());
  std::string valid = qx::to_valid_utf8(res.output);
  std::string_view trimmed = qx::trim_space(valid);
  if (trimmed.empty()) throw cause;
  // The output of cp leads and the exit status follows; without output the status alone is thrown.
  throw qx::Error::wrap(std::string(trimmed) + ": ", cause);
}

createdDirectorySnapshot createLocalDirectorySnapshot(const qx::Context& ctx, std::string_view sourcePath,
                                                      std::string_view snapshotPath,
                                                      const std::function<qx::SysTime()>& now,
                                                      const std::function<void(const createdDirectorySnapshot&)>& complete) {
  std::string source = requireExistingSnapshotDirectory(sourcePath);
  std::string snapshot = cleanAllowedSnapshotPath(snapshotPath);
  ensureSnapshotPathsCompatible(source, snapshot);
  // An early, clear refusal before the costly sync and copy. The rename at the end makes the
  // binding check, since another process may take the name meanwhile.
  if (pathExists(snapshot)) throw qx::Error("snapshot path already exists");
  // Flushes pending writes of the source before the copy starts.
  localSnapshotSyncDir(source);
  makeDirs(splitParent(snapshot).first, 0755);
  // Copied under a hidden name and given its own only when whole: a copy cut short is never listed.
  std::string work = hiddenWorkPath(snapshot, "creating", hiddenWorkStamp());
  makeDirs(work, 0755);
  createdDirectorySnapshot out;
  out.name = splitParent(snapshot).second;
  out.path = snapshot;
  try {
    localSnapshotCopyDir(ctx, source, work);
    faultPoint("snapshot-copied");
    out.createdAt = qx::format_rfc3339(now ? now() : std::chrono::system_clock::now());
    // Runs on the whole copy before it is visible: out.path already names the final place, but
    // nothing exists there yet. If it throws, the copy is removed and no snapshot appears.
    if (complete) complete(out);
    faultPoint("snapshot-described");
    if (renameNoReplace(work, snapshot) != 0) {
      int err = errno;
      if (err == EEXIST || err == ENOTEMPTY) throw qx::Error("snapshot path already exists");
      throw sysError("rename " + work, snapshot, err);
    }
  } catch (...) {
    // Reached for a failed copy, callback or rename alike; the hidden copy goes and the first
    // error travels on.
    removeQuietly(work);
    throw;
  }
  return out;
}

std::vector<directorySnapshotEntry> listLocalDirectorySnapshots(std::string_view dirPath) {
  std::string dir = cleanAllowedSnapshotPath(dirPath);
  std::vector<directorySnapshotEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int err = errno;
    if (err == ENOENT) return out;
    throw sysError("open", dir, err);
  }
  struct dirCloser {
    DIR* d;
    ~dirCloser() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) throw sysError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    // Dot names are skipped, which keeps copies still being made or deleted out of the list.
    if (name.empty() || name.front() == '.') continue;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    // The entry's own status: a link to a directory is no snapshot.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw sysError("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) continue;
    directorySnapshotEntry entry;
    entry.Name = name;
    entry.Path = path;
    entry.ModTime = modTime(st);
    // Name, path and times come from the directory entry alone; the creation time shown is its
    // modification time.
    entry.CreatedAt = qx::format_rfc3339(entry.ModTime);
    out.push_back(std::move(entry));
  }
  // Newest first as points in time: the text of a local time changes its offset across zones.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ModTime > b.ModTime; });
  return out;
}

// Takes a snapshot out of the listing with one rename and returns the hidden path, which the
// caller must remove. The slow removal then never exposes a half-deleted snapshot, and a removal
// cut short is left for sweepSnapshotDirectory.
std::string hideDirectorySnapshot(std::string_view snapshot) {
  std::string cleaned = requireExistingSnapshotDirectory(snapshot);
  std::string aside = hiddenWorkPath(cleaned, "deleting", hiddenWorkStamp());
  if (::rename(cleaned.c_str(), aside.c_str()) != 0) throw sysError("rename " + cleaned, aside, errno);
  return aside;
}

void deleteLocalDirectorySnapshot(std::string_view snapshot) { localSnapshotRemoveAll(hideDirectorySnapshot(snapshot)); }

// Removes every "creating" and "deleting" entry without asking whether it is in use, so it must
// not run while a snapshot in this directory is being created or deleted. A failed removal is
// logged and the loop goes on.
void sweepSnapshotDirectory(std::string_view dirPath) {
  std::string dir = qx::clean_path(dirPath);
  for (const std::string& name : entriesOf(dir)) {
    auto work = parseHiddenWorkName(name);
    if (!work || (work->kind != "creating" && work->kind != "deleting")) continue;
    std::string path = dir + "/" + name;
    qx::logf("quenlix hux snapshot: removing unfinished work: path=%s", path.c_str());
    removeQuietly(path);
  }
}

// Repairs the tree after an interrupted switch, then clears the leftovers. It must not run beside
// a switch of the same tree, whose working copies it would take for leftovers.
void recoverTreeWork(std::string_view treePath) {
  std::string tree = qx::clean_path(treePath);
  auto [dir, base] = splitParent(tree);
  std::map<std::string, std::string> staging, backup;  // by stamp
  for (const std::string& name : entriesOf(dir)) {
    auto work = parseHiddenWorkName(name);
    // The parent directory may hold work of neighbouring trees, so only names made for this one
    // are collected.
    if (!work || work->base != base) continue;
    if (work->kind == "switch") staging[work->stamp] = dir + "/" + name;
    if (work->kind == "backup") backup[work->stamp] = dir + "/" + name;
  }
  if (staging.empty() && backup.empty()) return;
  if (!pathExists(tree) && !backup.empty()) {
    // A switch died between its two renames. Its staging copy was whole (the tree is moved
    // aside only after the copy): finish the switch; without it, the old tree comes back.
    auto newest = std::prev(backup.end());
    auto ready = staging.find(newest->first);
    // With a staging copy and a backup of the same stamp, the staging copy becomes the tree and
    // the backup is removed below. With a backup alone, the backup becomes the tree.
    std::string from = ready != staging.end() ? ready->second : newest->second;
    if (renameNoReplace(from, tree) != 0) throw sysError("rename " + from, tree, errno);
    qx::logf("quenlix hux snapshot switch: tree restored: tree=%s from=%s", tree.c_str(), from.c_str());
    // The entry just moved into place is taken off its list, so the clean-up loops deal only with
    // what is left.
    if (ready != staging.end()) staging.erase(ready);
    else backup.erase(newest);
  }
  if (!pathExists(tree)) return;  // nothing to put back: leave the copies for a person to judge
  // The tree is in place: what is left is a copy cut short or a replaced tree.
  for (const auto& [stamp, path] : staging) removeQuietly(path);
  for (const auto& [stamp, path] : backup) removeQuietly(path);
}

// Replaces the source tree with a copy of the snapshot, which itself stays unchanged and can be
// used again. The source is not touched until the copy is complete; two renames then swap the
// trees.
void switchLocalDirectorySnapshot(const qx::Context& ctx, std::string_view sourcePath, std::string_view snapshotPath) {
  // Must come before the existence check: an earlier switch may have stopped with the tree moved
  // aside, and the check would refuse a path that can still be restored.
  recoverTreeWork(cleanAllowedSnapshotPath(sourcePath));
  std::string source = requireExistingSnapshotDirectory(sourcePath);
  std::string snapshot = requireExistingSnapshotDirectory(snapshotPath);
  ensureSnapshotPathsCompatible(source, snapshot);
  // One stamp for both: start-up pairs a backup with the staging copy of the same switch.
  std::string stamp = hiddenWorkStamp();
  std::string staging = hiddenWorkPath(source, "switch", stamp);
  std::string backup = hiddenWorkPath(source, "backup", stamp);
  makeDirs(staging, 0755);
  try {
    localSnapshotCopyDir(ctx, snapshot, staging);
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  faultPoint("switch-copied");
  // After this rename nothing exists at the source path until the next one succeeds;
  // recoverTreeWork covers a stop in that gap.
  if (::rename(source.c_str(), backup.c_str()) != 0) {
    // The error is built before the clean-up, which may change errno.
    qx::Error err = sysError("rename " + source, backup, errno);
    removeQuietly(staging);
    throw err;
  }
  faultPoint("switch-tree-aside");
  if (::rename(staging.c_str(), source.c_str()) != 0) {
    // Taken before the old tree is moved back, since that rename may set errno too.
    qx::Error err = sysError("rename " + staging, source, errno);
    ::rename(backup.c_str(), source.c_str());
    removeQuietly(staging);
    throw err;
  }
  // The new tree is in place: from here on the switch has happened, whatever the clean-up does.
  faultPoint("switch-placed");
  try {
    localSnapshotRemoveAll(backup);
  } catch (const std::exception& e) {
    // Not rethrown, so the caller still sees success. The backup that stays behind is picked up by
    // recoverTreeWork at the next switch of this tree.
    qx::logf("quenlix hux snapshot switch: previous tree kept: tree=%s backup=%s err=%s", source.c_str(),
             backup.c_str(), qx::error_text(e).c_str());
  }
}

}  // namespace qx::admin
