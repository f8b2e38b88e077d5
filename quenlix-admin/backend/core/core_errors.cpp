/*
 * Classifies core output by its text: a progress line becomes a build outcome, and an error's
 * message is searched for known phrases. Both work on trimmed text.
 */
#include "core/core_errors.h"

#include <nlohmann/json.hpp>
#include <qx/json.hpp>
#include <qx/text.hpp>

namespace qx::admin {

BuildStreamResult parseBuildStreamResult(std::string_view line) {
  std::string_view text = qx::trim_space(line);
  if (text.size() < kBuildResultMarker.size() || text.substr(0, kBuildResultMarker.size()) != kBuildResultMarker)
    return {};
  std::string_view rest = qx::trim_space(text.substr(kBuildResultMarker.size()));
  bool ok = false;
  std::string error;
  try {
    qx::Json v = qx::parse_json_strict(rest);
    qx::JsonFields f;
    f.add("ok", ok).add("error", error);
    f.decode(v, qx::Unknown::ignore);
  } catch (const qx::Error& e) {
    // A marker with unreadable JSON counts as a failed build, not as an ordinary progress line.
    return BuildStreamResult{false, e};
  }
  if (ok) return BuildStreamResult{true, std::nullopt};
  std::string msg(qx::trim_space(error));
  // A failure always carries a message: {"ok":false,"error":" "} gives "create failed".
  if (msg.empty()) msg = "create failed";
  return BuildStreamResult{false, qx::Error(msg)};
}

namespace {
bool errorTextContains(const std::exception* err, std::initializer_list<std::string_view> needles) {
  if (!err) return false;
  // The text is lowered but the needles are not, so needles must be written in lower case.
  std::string text = qx::to_lower_ascii(qx::trim_space(qx::error_text(*err)));
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}
}  // namespace

bool isInstanceNotFoundError(const std::exception* err) {
  return errorTextContains(err, {"instance not found", "404"});
}

bool isInstanceAlreadyRunningError(const std::exception* err) {
  return errorTextContains(err, {"already running"});
}

}  // namespace qx::admin
