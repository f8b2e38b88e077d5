// Local clones of stopped instances: the copied root file system and the clone's desired state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/http.hpp>

#include <nlohmann/json.hpp>  // preparedCreate holds a payload by value

#include "instances/instance_state.h"

namespace qx::admin {

class apiProxy;

// A line sink for progress output ("Clone: prepare source"); may be empty.
using progressSink = std::function<void(std::string_view line)>;
// Called exactly once with the outcome of the core create.
using finishFunc = std::function<void(bool success)>;

struct preparedCreate {
  payloadMap payload;
  finishFunc finish;
};

// Runs "cp -a -- <source>/. <target>" without a shell; killed when ctx ends. Throws qx::Error
// (the command's error, ": " and its trimmed output when there is any).
void copyDirectory(const qx::Context& ctx, const std::string& sourcePath, const std::string& targetPath);
// Removes a cloned tree and its snapshot directory. Throws qx::Error.
void removeClonedRootfs(std::string_view rootfsPath);

// The steps of a clone after the core was asked about the source. sourceCoreStatus is the
// trimmed "status" of the core's row, or nullopt when the core does not list the source.
// Throws qx::Error; on error nothing copied is left on disk.
preparedCreate prepareLocalCloneFromState(const qx::Context& ctx, const qx::http::Headers& headers,
                                          const payloadMap& payload, const instanceState& source,
                                          const std::optional<std::string>& sourceCoreStatus,
                                          const progressSink& progress);

// Checks of the clone request that need nothing loaded. Throws qx::Error.
void validateCloneNames(const payloadMap& payload);

}  // namespace qx::admin
