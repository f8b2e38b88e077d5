#include "instances/rootfs_paths.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <qx/text.hpp>

namespace qx::admin {

namespace {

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

// remove_all that treats a missing path as success and reports the first failure.
std::error_code removeAllQuiet(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

}  // namespace

std::string defaultManagedRootfsPath(std::string_view name) {
  auto n = qx::trim_space(name);
  if (n.empty()) return "";
  return std::string(managedRootfsBasePath) + "/" + std::string(n);
}

bool isDefaultManagedRootfsPath(std::string_view name, std::string_view path) {
  auto def = defaultManagedRootfsPath(name);
  return !def.empty() && std::string(qx::trim_space(path)) == def;
}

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
  return joinClean(dir, "." + base + ".snapshots");
}

std::error_code removeTreeWithSnapshots(std::string_view path) {
  std::string p(qx::trim_space(path));
  if (p.empty()) return {};
  if (auto ec = removeAllQuiet(p)) return ec;
  auto snaps = snapshotBaseDirForRootfsPath(p);
  if (snaps.empty()) return {};
  return removeAllQuiet(snaps);
}

std::error_code removeManagedRootfs(std::string_view name, std::string_view path) {
  std::string p(qx::trim_space(path));
  if (p.empty()) return {};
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
    if (p.compare(0, withSlash.size(), withSlash) == 0) return joinClean(dir, std::string_view(p).substr(withSlash.size()));
    if (p == m.prefix) return dir;
  }
  return p;
}

}  // namespace qx::admin
