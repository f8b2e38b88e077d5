// Errors taken from core replies and the build result marker line.
#pragma once

#include <qx/error.hpp>

#include <optional>
#include <string_view>

namespace qx::admin {

// The marker that ends a create's progress stream with its outcome.
inline constexpr std::string_view kBuildResultMarker = "__QUENLIX_RESULT__:";

// Reads one progress line: ok for a successful marker; not ok without error
// for a line that is no marker; not ok with an error for a failed marker.
struct BuildStreamResult {
  bool ok = false;
  std::optional<qx::Error> error;
};
BuildStreamResult parseBuildStreamResult(std::string_view line);

bool isInstanceNotFoundError(const std::exception* err);
bool isInstanceAlreadyRunningError(const std::exception* err);

}  // namespace qx::admin
