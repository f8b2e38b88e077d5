#include "instances/rootfs_paths.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qx::admin {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string envTrimmed(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(trimSpace(v)) : std::string();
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
  return cleanPath(joined);
}

// remove_all that treats a missing path as success and reports the first failure.
std::error_code removeAllQuiet(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string defaultManagedRootfsPath(std::string_view name) {
  auto n = trimSpace(name);
  if (n.empty()) return "";
  return std::string(managedRootfsBasePath) + "/" + std::string(n);
}

bool isDefaultManagedRootfsPath(std::string_view name, std::string_view path) {
  auto def = defaultManagedRootfsPath(name);
  return !def.empty() && std::string(trimSpace(path)) == def;
}

bool isManagedRootfsPath(std::string_view path) {
  auto t = trimSpace(path);
  if (t.empty()) return false;
  std::string cleaned = cleanPath(t);
  std::string base = cleanPath(managedRootfsBasePath);
  if (cleaned == "." || cleaned == "/" || cleaned == base) return false;
  return cleaned.size() > base.size() + 1 && cleaned.compare(0, base.size(), base) == 0 && cleaned[base.size()] == '/';
}

std::string snapshotBaseDirForRootfsPath(std::string_view path) {
  std::string cleaned = cleanPath(trimSpace(path));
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
  std::string p(trimSpace(path));
  if (p.empty()) return {};
  if (auto ec = removeAllQuiet(p)) return ec;
  auto snaps = snapshotBaseDirForRootfsPath(p);
  if (snaps.empty()) return {};
  return removeAllQuiet(snaps);
}

std::error_code removeManagedRootfs(std::string_view name, std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return {};
  if (!isDefaultManagedRootfsPath(name, p) && !isManagedRootfsPath(p)) return {};
  // Remove the lexically cleaned path, so ".." after a symlinked element cannot walk out of the base.
  return removeTreeWithSnapshots(cleanPath(p));
}

std::error_code removeDefaultManagedRootfs(std::string_view name) {
  auto target = defaultManagedRootfsPath(name);
  if (target.empty()) return {};
  return removeTreeWithSnapshots(target);
}

std::string resolveLocalAppVisiblePath(std::string_view path) {
  std::string p(trimSpace(path));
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
