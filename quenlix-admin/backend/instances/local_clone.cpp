#include "instances/local_clone.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>

#include <qx/error.hpp>
#include <qx/process.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "instances/create_payload.h"
#include "instances/owner_apps.h"
#include "instances/rootfs_paths.h"


namespace qx::admin {

namespace {

std::string payloadString(const payloadMap& p, const char* key) { return payloadText(p, key); }

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ".";
  return path.substr(0, slash);
}

void mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw qx::Error("mkdir " + path + ": " + qx::errno_text(ec.value()));
  ::chmod(path.c_str(), 0755);
}

}  // namespace

void copyDirectory(const qx::Context& ctx, const std::string& sourcePath, const std::string& targetPath) {
  qx::ProcessResult res = qx::run_combined(ctx, {"cp", "-a", "--", sourcePath + "/.", targetPath});
  if (res.killed || ctx.done()) throw ctx.err();
  if (res.succeeded()) return;
  std::string err = res.status_text();
  std::string valid = qx::to_valid_utf8(res.output);
  auto out = qx::trim_space(valid);
  if (!out.empty()) err += ": " + std::string(out);
  throw qx::Error(err);
}

void removeClonedRootfs(std::string_view rootfsPath) {
  std::string p(qx::trim_space(rootfsPath));
  if (p.empty()) return;
  if (auto ec = removeTreeWithSnapshots(p)) throw qx::Error("remove " + p + ": " + qx::errno_text(ec.value()));
}

void validateCloneNames(const payloadMap& payload) {
  std::string source = payloadString(payload, "clone_from");
  std::string target = payloadString(payload, "name");
  if (source.empty()) throw qx::Error("clone source is required");
  if (target.empty()) throw qx::Error("OS name is required");
  if (source == target) throw qx::Error("clone source must be different from target");
  if (!validInstanceName(target)) throw qx::Error("invalid instance name");
}

preparedCreate prepareLocalCloneFromState(const qx::Context& ctx, const qx::http::Headers& headers,
                                          const payloadMap& payload, const instanceState& source,
                                          const std::optional<std::string>& sourceCoreStatus,
                                          const progressSink& progress) {
  validateCloneNames(payload);
  std::string target = payloadString(payload, "name");
  if (sourceCoreStatus && *sourceCoreStatus != "stopped") throw qx::Error("clone source must be stopped");

  std::string sourceRoot(qx::trim_space(source.RootfsPath));
  if (sourceRoot.empty()) throw qx::Error("clone source rootfs_path is not available");
  struct stat st {};
  if (::stat(sourceRoot.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw qx::Error("clone source rootfs_path is not available");
    throw qx::Error("stat " + sourceRoot + ": " + qx::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw qx::Error("clone source rootfs_path is not a directory");

  std::string targetRoot = payloadString(payload, "rootfs_path");
  if (targetRoot.empty()) targetRoot = defaultManagedRootfsPath(target);
  // The target is a host path this service writes and may remove again: only below the base.
  validateRequestedRootfsPath("rootfs_path", targetRoot);
  targetRoot = qx::clean_path(targetRoot);
  if (::lstat(targetRoot.c_str(), &st) == 0) throw qx::Error("clone target rootfs_path already exists");
  if (errno != ENOENT) throw qx::Error("stat " + targetRoot + ": " + qx::errno_text(errno));

  if (progress) progress("Clone: prepare source");
  mkdirAll(parentDir(targetRoot));
  if (::mkdir(targetRoot.c_str(), 0755) != 0) {
    // Someone else made it in the meantime: it is not ours to fill or remove.
    if (errno == EEXIST) throw qx::Error("clone target rootfs_path already exists");
    throw qx::Error("mkdir " + targetRoot + ": " + qx::errno_text(errno));
  }
  ::chmod(targetRoot.c_str(), 0755);

  auto discard = [&] {
    try {
      removeClonedRootfs(targetRoot);
    } catch (const std::exception&) {
    }
  };
  if (progress) progress("Clone: copy rootfs");
  try {
    copyDirectory(ctx, sourceRoot, targetRoot);
  } catch (...) {
    discard();
    throw;
  }

  instanceState next = source;
  next.Name = target;
  next.RootfsPath = targetRoot;
  next.CreatedAt = qx::format_rfc3339(std::chrono::system_clock::now());
  next.AutoSnapshot = false;
  next.AutoSnapshotPaused = false;
  try {
    next.applyUpdatePayload(payload);
    ensureDocumentMountUID(ctx, headers, next);
  } catch (...) {
    discard();
    throw;
  }
  next.Name = target;
  next.RootfsPath = targetRoot;

  preparedCreate out;
  out.payload = next.toPayloadMap();
  out.finish = [targetRoot](bool success) {
    if (success) return;
    try {
      removeClonedRootfs(targetRoot);
    } catch (const std::exception&) {
    }
  };
  return out;
}

}  // namespace qx::admin
