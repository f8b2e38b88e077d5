/*
 * Turns a create payload into a root file system tree on disk and returns a payload that points at
 * it. The prepare step at the end drives the rest: it checks the name, resolves the output path,
 * makes the build request, refuses a path already taken, has the core build the tree and then adds
 * the first-boot files. Two things need removing later, the generated context directory and the
 * tree. Until preparation succeeds they are cleaned up here; after that the returned finish
 * callback does it, told whether the create succeeded.
 */
#include "instances/create_rootfs_build.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "builds/build_recipes.h"
#include "builds/build_streams.h"
#include "builds/rootfs_assets.h"
#include "core/core_client.h"
#include "core/core_config.h"
#include "core/core_errors.h"
#include "core/core_streams.h"
#include "instances/create_prepare.h"
#include "instances/rootfs_paths.h"

namespace qx::admin {

namespace {

constexpr std::string_view kDefaultBuildContextDir = "/qorapp/cache/quenlix/build-contexts";

// An unset variable and a blank one both come back empty, so callers test one case. The null check
// matters because a string cannot be built from a null pointer.
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(qx::trim_space(v)) : std::string();
}

// Meant for clean-up paths, where a throw would hide the error being reported: the error_code
// overload turns file system failures into a log line. A path that does not exist is not a
// failure.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) qx::logf("quenlix hux build: removing %s failed: %s", path.c_str(), ec.message().c_str());
}

}  // namespace

std::string encodeLegacyRootfsBuildRequest(const legacyRootfsBuildRequest& req) {
  qx::Json j = qx::Json::object();
  j["context_path"] = req.ContextPath;
  j["dockerfile"] = req.Dockerfile;
  j["output_path"] = req.OutputPath;
  return qx::json_compact(j, qx::HtmlEscape::escape);
}

// An explicit rootfs_dest_dir wins over rootfs_path, and only a payload that needs a local build
// gets a default. With name " web1 " that default is managedRootfsBasePath followed by "/web1". An
// empty result means no path could be decided, which the prepare step turns into an error.
std::string resolveCreateRootfsAppPath(const payloadMap& payload, std::string_view name) {
  if (auto p = payloadText(payload, "rootfs_dest_dir"); !p.empty()) return p;
  if (auto p = payloadText(payload, "rootfs_path"); !p.empty()) return p;
  if (!requiresLocalRootfsBuild(payload)) return "";
  std::string n(qx::trim_space(name));
  if (n.empty()) return "";
  return std::string(managedRootfsBasePath) + "/" + n;
}

std::pair<std::string, std::function<void()>> createLegacyBuildContextDir(std::string_view name) {
  std::string base = envTrim("QUENLIX_HUX_BUILD_CONTEXT_DIR");
  if (base.empty()) base = kDefaultBuildContextDir;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The nanosecond suffix gives repeated builds of one name separate directories, so the clean-up
  // of one does not delete the context of another.
  std::string dir = qx::clean_path(base + "/" + std::string(name) + "-" + std::to_string(nanos));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw qx::Error("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0755);
  // The path is captured by value because the clean-up runs long after this function has returned.
  return {dir, [dir] { removeQuietly(dir); }};
}

legacyRootfsBuild buildLegacyRootfsRequest(std::string_view name, std::string_view rootfsPath,
                                           const payloadMap& payload) {
  std::string contextPath = payloadText(payload, "context_path");
  std::string dockerfile = payloadText(payload, "dockerfile");
  legacyRootfsBuild out;
  // Both fields empty means the recipe is generated; both given means the caller's own are used;
  // one alone is refused below.
  if (contextPath.empty() && dockerfile.empty()) {
    auto [dir, cleanup] = createLegacyBuildContextDir(name);
    std::string recipe;
    try {
      recipe = buildLegacyDockerfile(payload);
    } catch (...) {
      // The caller has not received the clean-up yet, so a recipe that cannot be generated must
      // remove the new directory here.
      cleanup();
      throw;
    }
    out.request = legacyRootfsBuildRequest{dir, recipe, std::string(rootfsPath)};
    out.cleanupContext = cleanup;
    return out;
  }
  if (contextPath.empty() || dockerfile.empty()) {
    throw qx::Error("context_path and dockerfile must be provided together");
  }
  // cleanupContext stays empty on this path: the context directory belongs to whoever supplied it
  // and must survive the build.
  out.request = legacyRootfsBuildRequest{qx::clean_path(contextPath), dockerfile, std::string(rootfsPath)};
  return out;
}

qx::awaitable<void> runLegacyRootfsBuild(apiProxy& api, qx::Context ctx, const legacyRootfsBuildRequest& req,
                                         const progressSink& progress) {
  std::string body = encodeLegacyRootfsBuildRequest(req);
  if (!progress) {
    auto reply = co_await api.doCoreRequestWithTimeout(ctx, "POST", "/api/rootfs/dockerfile/build", nullptr,
                                                       std::chrono::milliseconds(0), body);
    if (reply->status != 200) {
      // The refusal text is read from the reply, so this has to come before the close.
      qx::Error refused = co_await readProxyError(reply.get());
      reply->close();
      throw refused;
    }
    reply->close();
    co_return;
  }
  auto client = newDefaultCoreBackendClient();
  qx::StreamPtr stream =
      co_await openRawCoreStream(*client, qx::opening(ctx), "/api/rootfs/dockerfile/build-stream", body, nullptr);
  std::optional<std::string> buildError;
  bool sawResult = false;
  std::exception_ptr failed;
  try {
    lineReader lines([stream](char* d, std::size_t n) { return stream->read_some(d, n); });
    for (;;) {
      auto line = co_await lines.next();
      if (!line) break;
      if (line->empty()) continue;
      std::string chunk = std::move(*line);
      // The sink may block, so it runs off the coroutine's executor. Awaiting it keeps the lines
      // in order and keeps chunk alive while the sink uses it.
      co_await qx::run_blocking([&] { progress(chunk); });
      auto r = parseBuildStreamResult(chunk);
      if (r.ok) sawResult = true;
      // An error is also a result. Reading goes on to the end of the stream, so a later error
      // replaces an earlier one, and an error after a success marker still fails the build.
      if (r.error) {
        sawResult = true;
        buildError = r.error->what();
      }
    }
  } catch (...) {
    // Kept rather than rethrown at once so that the stream is closed on both paths. A read failure
    // then takes precedence over a build error reported in the stream.
    failed = std::current_exception();
  }
  stream->close();
  if (failed) std::rethrow_exception(failed);
  if (buildError) throw qx::Error(*buildError);
  // The core always ends its stream with a marker: without one the tree may be half written.
  if (!sawResult) throw qx::Error("build stream ended without a result");
}

qx::awaitable<preparedCreate> prepareLegacyRootfsPayload(apiProxy& api, qx::Context ctx, const payloadMap& payload,
                                                         progressSink progress) {
  std::string name = payloadText(payload, "name");
  // Must come before the name is used as a path component of the tree and of the context
  // directory.
  if (!validInstanceName(name)) throw qx::Error("invalid instance name");
  std::string rootfsPath = resolveCreateRootfsAppPath(payload, name);
  if (rootfsPath.empty()) throw qx::Error("rootfs_dest_dir is required");
  legacyRootfsBuild build;
  co_await qx::run_blocking([&] { build = buildLegacyRootfsRequest(name, rootfsPath, payload); });
  // The core is given rootfsPath, while this process checks, fills and removes the same tree
  // through localPath.
  std::string localPath = resolveLocalAppVisiblePath(rootfsPath);
  auto removeContext = build.cleanupContext;
  auto dropContext = [removeContext] {
    if (removeContext) removeContext();
  };
  // A tree that is already there is not this build's to fill, nor to remove on failure.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as present. The context
  // directory may have been generated by now and is dropped before refusing.
  if (::lstat(localPath.c_str(), &st) == 0) {
    co_await qx::run_blocking(dropContext);
    throw qx::Error("rootfs path already exists: " + rootfsPath);
  }
  if (progress) co_await qx::run_blocking([&] { progress("STEP 0/4: build rootfs\n"); });

  // A catch handler cannot contain co_await, so the text is carried out of it and the clean-up
  // awaited afterwards.
  std::optional<std::string> failedText;
  try {
    co_await runLegacyRootfsBuild(api, ctx, build.request, progress);
    co_await qx::run_blocking([&] { prepareLegacyRootfsAssets(localPath, payload); });
  } catch (const std::exception& e) {
    failedText = qx::error_text(e);
  }
  if (failedText) {
    co_await qx::run_blocking([&] {
      dropContext();
      removeQuietly(localPath);
    });
    throw qx::Error(*failedText);
  }
  // Only a warning when it fails: the instance works without bramo.
  co_await warnBRAMOBinaryInstall(ctx, localPath, progress);

  preparedCreate out;
  out.payload = payload;
  // The resolved path, defaulted or given under either key, is stored under one key and the other
  // is erased, so later steps find a single answer.
  out.payload["rootfs_dest_dir"] = rootfsPath;
  out.payload.erase("rootfs_path");
  // The caller must call this once the create's outcome is known. The context goes either way; the
  // tree goes only on failure.
  out.finish = [dropContext, localPath](bool success) {
    dropContext();
    if (!success) removeQuietly(localPath);
  };
  co_return out;
}

}  // namespace qx::admin
