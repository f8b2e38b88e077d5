// The local root file system build of a create: a recipe (given or generated), the core's build
// into the output directory, then the first-boot files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"
#include "instances/local_clone.h"

namespace qx::admin {

class apiProxy;

struct legacyRootfsBuildRequest {
  std::string ContextPath;
  std::string Dockerfile;
  std::string OutputPath;
};
// {"context_path","dockerfile","output_path"}, compact.
std::string encodeLegacyRootfsBuildRequest(const legacyRootfsBuildRequest& req);

std::string resolveCreateRootfsAppPath(const payloadMap& payload, std::string_view name);

// The directory and the clean-up that removes it. Throws qx::Error.
std::pair<std::string, std::function<void()>> createLegacyBuildContextDir(std::string_view name);

struct legacyRootfsBuild {
  legacyRootfsBuildRequest request;
  std::function<void()> cleanupContext;  // empty when nothing was generated
};
// Throws qx::Error.
legacyRootfsBuild buildLegacyRootfsRequest(std::string_view name, std::string_view rootfsPath,
                                           const payloadMap& payload);

// With a progress sink: the raw build stream, every line to the sink; without: the plain build
// route. Throws qx::Error (a stream that ends without a result marker is a failed build).
qx::awaitable<void> runLegacyRootfsBuild(apiProxy& api, qx::Context ctx, const legacyRootfsBuildRequest& req,
                                         const progressSink& progress);

// Builds the tree and writes its first-boot files; throws qx::Error after removing what it made.
qx::awaitable<preparedCreate> prepareLegacyRootfsPayload(apiProxy& api, qx::Context ctx, const payloadMap& payload,
                                                         progressSink progress);

}  // namespace qx::admin
