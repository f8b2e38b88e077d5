/*
 * Computes where local root file systems, their snapshots and their unfinished work live, and
 * removes them. Removal first renames a tree to a hidden, time-stamped sibling and then deletes
 * that, so the visible name disappears in one step. The naming and parsing of those siblings must
 * agree, since removeTreeWithSnapshots recognises leftovers by parsing directory entries. The
 * managed removal checks the path against the base directory before handing it on. A final helper
 * maps app paths to directories named by environment variables.
 */
#include "instances/rootfs_paths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <qx/text.hpp>

#include "common/fault_points.h"

namespace qx::admin {

namespace {

// Unset and blank variables both give "", which resolveLocalAppVisiblePath takes as no mapping.
std::string envTrimmed(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(qx::trim_space(v)) : std::string();
}

std::string joinClean(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!b.empty()) {
    if (joined.empty()) {
      joined = std::string(b);
    } else {
      joined += "/";
      joined += b;
    }
  }
  if (joined.empty()) return "";
  return qx::clean_path(joined);
}

// Expects a cleaned path: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives
// "." and "a".
std::pair<std::string, std::string> splitParent(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return {".", cleaned};
  return {slash == 0 ? "/" : cleaned.substr(0, slash), cleaned.substr(slash + 1)};
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::string defaultManagedRootfsPath(std::string_view name) {
  auto n = qx::trim_space(name);
  if (n.empty()) return "";
  return std::string(managedRootfsBasePath) + "/" + std::string(n);
}

// Compares the trimmed text exactly, without cleaning it, so a trailing slash already makes the
// path differ. The emptiness check keeps a blank name from matching a blank path.
bool isDefaultManagedRootfsPath(std::string_view name, std::string_view path) {
  auto def = defaultManagedRootfsPath(name);
  return !def.empty() && std::string(qx::trim_space(path)) == def;
}

// True only for paths strictly below the base. Cleaning comes first, so "<base>/../x" is judged by
// where it leads, and the check for "/" after the base keeps a sibling such as "<base>-old" out.
bool isManagedRootfsPath(std::string_view path) {
  auto t = qx::trim_space(path);
  if (t.empty()) return false;
  std::string cleaned = qx::clean_path(t);
  std::string base = qx::clean_path(managedRootfsBasePath);
  if (cleaned == "." || cleaned == "/" || cleaned == base) return false;
  return cleaned.size() > base.size() + 1 && cleaned.compare(0, base.size(), base) == 0 && cleaned[base.size()] == '/';
}

std::string snapshotBaseDirForRootfsPath(std::string_view path) {
  std::string cleaned = qx::clean_path(qx::trim_space(path));
  if (cleaned.empty() || cleaned == "." || cleaned == "/") return "";
  auto slash = cleaned.rfind('/');
  std::string dir, base;
  if (slash == std::string::npos) {
    dir = ".";
    base = cleaned;
  } else {
    dir = slash == 0 ? "/" : cleaned.substr(0, slash);
    base = cleaned.substr(slash + 1);
  }
  // The directory sits beside the tree, not in it: "/r/web" has its snapshots in
  // "/r/.web.snapshots".
  return joinClean(dir, "." + base + ".snapshots");
}

std::string hiddenWorkStamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. Borrowing
  // a second fixes that: -1 ns becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[48];
  // The zero padding gives 14 digits, a dot and 9 digits, the widths parseHiddenWorkName insists
  // on.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// The result stays in the same directory as the path, so moving a tree to it is a plain rename:
// "/r/web" with kind "clone" gives "/r/.web.clone.<stamp>".
std::string hiddenWorkPath(std::string_view path, std::string_view kind, std::string_view stamp) {
  auto [dir, base] = splitParent(qx::clean_path(path));
  return qx::clean_path(dir + "/." + base + "." + std::string(kind) + "." + std::string(stamp));
}

std::optional<hiddenWorkName> parseHiddenWorkName(std::string_view entry) {
  // ".BASE.KIND.DIGITS14.DIGITS9"
  if (entry.size() < 2 || entry.front() != '.') return std::nullopt;
  // Splits from the right because the base may contain dots: ".my.app.backup.<14 digits>.<9
  // digits>" has the base "my.app". A dot at position 0 is the leading one, not a separator, and
  // refusing it also keeps the "- 1" in the next search from wrapping.
  auto fracDot = entry.rfind('.');
  if (fracDot == std::string_view::npos || fracDot == 0) return std::nullopt;
  auto secDot = entry.rfind('.', fracDot - 1);
  if (secDot == std::string_view::npos || secDot == 0) return std::nullopt;
  auto kindDot = entry.rfind('.', secDot - 1);
  if (kindDot == std::string_view::npos || kindDot == 0) return std::nullopt;
  std::string_view secs = entry.substr(secDot + 1, fracDot - secDot - 1);
  std::string_view frac = entry.substr(fracDot + 1);
  std::string_view kind = entry.substr(kindDot + 1, secDot - kindDot - 1);
  std::string_view base = entry.substr(1, kindDot - 1);
  if (secs.size() != 14 || !allDigits(secs) || frac.size() != 9 || !allDigits(frac)) return std::nullopt;
  // A new kind of hidden work must be added here, or its names will not be recognised.
  static constexpr std::string_view kinds[] = {"switch", "backup", "deleting", "clone", "creating"};
  bool known = false;
  for (auto k : kinds) known = known || k == kind;
  if (!known || base.empty()) return std::nullopt;
  hiddenWorkName out;
  out.base = std::string(base);
  out.kind = std::string(kind);
  // The stamp keeps both digit groups and the dot between them.
  out.stamp = std::string(entry.substr(secDot + 1));
  return out;
}

std::error_code removeTreeMovedAside(std::string_view path) {
  std::string p = qx::clean_path(qx::trim_space(path));
  // Refuses paths that have no name of their own to rename.
  if (p.empty() || p == "." || p == "/") return std::make_error_code(std::errc::invalid_argument);
  std::string aside = hiddenWorkPath(p, "deleting", hiddenWorkStamp());
  if (::rename(p.c_str(), aside.c_str()) != 0) {
    int err = errno;
    // Nothing under that name means there is nothing to remove; any other rename failure is
    // returned with the tree still in place.
    if (err == ENOENT) return {};
    return std::error_code(err, std::generic_category());
  }
  // At this point the tree exists only under its hidden name.
  faultPoint("tree-aside");
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);  // removes links themselves, never their targets
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

std::error_code removeTreeWithSnapshots(std::string_view path) {
  std::string p(qx::trim_space(path));
  if (p.empty()) return {};
  // The tree goes first, and the first failure stops the rest, so its snapshots remain if the tree
  // could not be removed.
  if (auto ec = removeTreeMovedAside(p)) return ec;
  // A switch's staging copy or replaced tree kept beside it goes with the tree.
  auto [dir, base] = splitParent(qx::clean_path(p));
  // Names are collected before anything is removed, because each removal renames entries in the
  // directory being listed.
  std::vector<std::string> kept;
  std::error_code listErr;
  for (std::filesystem::directory_iterator it(dir, listErr), end; !listErr && it != end; it.increment(listErr)) {
    auto work = parseHiddenWorkName(it->path().filename().string());
    // Only this tree's switch and backup work is taken; other kinds and other trees' entries stay.
    if (work && work->base == base && (work->kind == "switch" || work->kind == "backup")) kept.push_back(it->path());
  }
  for (const auto& k : kept)
    if (auto ec = removeTreeMovedAside(k)) return ec;
  auto snaps = snapshotBaseDirForRootfsPath(p);
  if (snaps.empty()) return {};
  return removeTreeMovedAside(snaps);
}

std::error_code removeManagedRootfs(std::string_view name, std::string_view path) {
  std::string p(qx::trim_space(path));
  if (p.empty()) return {};
  // A path that is neither the default for this name nor below the base is left untouched, and
  // that is reported as success.
  if (!isDefaultManagedRootfsPath(name, p) && !isManagedRootfsPath(p)) return {};
  // Remove the lexically cleaned path, so ".." after a symlinked element cannot walk out of the base.
  return removeTreeWithSnapshots(qx::clean_path(p));
}

std::error_code removeDefaultManagedRootfs(std::string_view name) {
  auto target = defaultManagedRootfsPath(name);
  if (target.empty()) return {};
  return removeTreeWithSnapshots(target);
}

std::string resolveLocalAppVisiblePath(std::string_view path) {
  std::string p(qx::trim_space(path));
  struct Mapping {
    std::string_view prefix;
    const char* env;
  };
  for (auto m : {Mapping{"/qorapp/var", "QUENLIX_HUX_APP_VAR_DIR"}, Mapping{"/qorapp/cache", "QUENLIX_HUX_APP_CACHE_DIR"}}) {
    std::string dir = envTrimmed(m.env);
    if (dir.empty()) continue;
    std::string withSlash = std::string(m.prefix) + "/";
    // Matching includes the slash, so with the first variable set to "/mnt/v", "/qorapp/var/x"
    // becomes "/mnt/v/x" while "/qorapp/variant" is returned unchanged.
    if (p.compare(0, withSlash.size(), withSlash) == 0) return joinClean(dir, std::string_view(p).substr(withSlash.size()));
    if (p == m.prefix) return dir;
  }
  return p;
}

}  // namespace qx::admin
