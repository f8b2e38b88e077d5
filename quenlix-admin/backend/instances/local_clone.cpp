/*
 * Prepares a new instance as a copy of a stopped one. The names, the source directory and the
 * target path are checked first, then the root filesystem is copied into a hidden directory and
 * renamed into place, and last a create payload is built from the source's saved state. Until the
 * rename a failure removes the hidden copy; after it, the finished target. The caller takes over
 * with the returned finish callback, which must be told whether the creation succeeded.
 */
#include "instances/local_clone.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdio.h>  // renameat2
#include <cstring>
#include <filesystem>
#include <chrono>

#include <qx/error.hpp>
#include <qx/process.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "common/fault_points.h"
#include "common/running_operations.h"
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

// The mode is set afterwards because the umask may have narrowed it at creation; this reaches the
// last directory of the path, not parents made on the way.
void mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw qx::Error("mkdir " + path + ": " + qx::errno_text(ec.value()));
  ::chmod(path.c_str(), 0755);
}

}  // namespace

void copyDirectory(const qx::Context& ctx, const std::string& sourcePath, const std::string& targetPath) {
  // The trailing "/." copies what is in the source, hidden entries included, into the existing
  // target and does not nest the source directory inside it.
  qx::ProcessResult res = qx::run_combined(ctx, {"cp", "-a", "--", sourcePath + "/.", targetPath});
  // Tested before the exit status, so a cancelled request is reported as such and not as a failed
  // cp.
  if (res.killed || ctx.done()) throw ctx.err();
  if (res.succeeded()) return;
  std::string err = res.status_text();
  std::string valid = qx::to_valid_utf8(res.output);
  auto out = qx::trim_space(valid);
  if (!out.empty()) err += ": " + std::string(out);
  throw qx::Error(err);
}

// A blank path does nothing, so a state without a rootfs path can be passed.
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
  // Without a status from the core this check is skipped; the caller decides whether that is
  // acceptable.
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
  // lstat does not follow links, so even a dangling symbolic link at the target counts as
  // existing. The check spares a useless copy; the rename below decides for good.
  if (::lstat(targetRoot.c_str(), &st) == 0) throw qx::Error("clone target rootfs_path already exists");
  if (errno != ENOENT) throw qx::Error("stat " + targetRoot + ": " + qx::errno_text(errno));

  if (progress) progress("Clone: prepare source");
  mkdirAll(parentDir(targetRoot));
  // Copied under a hidden name beside the target and given the target's name only when whole: a
  // copy cut short (the service killed) never blocks the name, and start-up removes it.
  // The stop of the service waits for the copy (killed with the request) and its clean-up.
  auto running = serviceOperations().enter();
  // Beside the target, so that both are on one filesystem and the rename is a single step without
  // a second copy.
  std::string work = hiddenWorkPath(targetRoot, "clone", hiddenWorkStamp());
  if (::mkdir(work.c_str(), 0755) != 0) throw qx::Error("mkdir " + work + ": " + qx::errno_text(errno));
  ::chmod(work.c_str(), 0755);
  auto dropWork = [&] {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  };
  if (progress) progress("Clone: copy rootfs");
  try {
    copyDirectory(ctx, sourceRoot, work);
  } catch (...) {
    dropWork();
    throw;
  }
  faultPoint("clone-copied");
  // RENAME_NOREPLACE makes the check and the move one step: a target created during the long copy
  // is refused, where a plain rename could replace an empty directory.
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, targetRoot.c_str(), RENAME_NOREPLACE) != 0) {
    // Kept before dropWork, whose own system calls may overwrite errno.
    int err = errno;
    dropWork();
    // Someone else made it in the meantime: it is not ours to fill or remove.
    if (err == EEXIST || err == ENOTEMPTY) throw qx::Error("clone target rootfs_path already exists");
    throw qx::Error("rename " + work + " " + targetRoot + ": " + qx::errno_text(err));
  }

  faultPoint("clone-placed");
  // From here the target is this clone's own, so a later failure removes it. Errors of the removal
  // are swallowed to let the original one through.
  auto discard = [&] {
    try {
      removeClonedRootfs(targetRoot);
    } catch (const std::exception&) {
    }
  };
  instanceState next = source;
  next.Name = target;
  next.RootfsPath = targetRoot;
  next.CreatedAt = qx::format_rfc3339(std::chrono::system_clock::now());
  // The source's snapshot policy is not inherited. It is switched off before the payload is
  // applied, so the request can still turn it on for the clone.
  next.AutoSnapshot = false;
  next.AutoSnapshotPaused = false;
  try {
    next.applyUpdatePayload(payload);
    ensureDocumentMountUID(ctx, headers, next);
  } catch (...) {
    discard();
    throw;
  }
  // Set again because the payload was applied in between; the state must name the checked target
  // and the cleaned path the copy really lies at.
  next.Name = target;
  next.RootfsPath = targetRoot;

  preparedCreate out;
  out.payload = next.toPayloadMap();
  // Holds the path by value, since it runs after this function has returned. On failure it removes
  // the copied tree; on success the tree stays with the new instance.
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
