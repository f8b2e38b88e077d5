/*
 * Decides what must happen locally before the core is asked to create an instance: copy an
 * existing instance, build a root file system, or nothing. prepareCoreCreatePayload picks the
 * branch and tests for a clone first, so build keys in a clone request do not start a build. The
 * branches return the same preparedCreate type, so the caller handles them alike.
 */
#include "instances/create_prepare.h"

#include <qx/error.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/create_rootfs_build.h"
#include "instances/instance_support.h"

namespace qx::admin {

// Tells a meaningful value from a present but idle one: null, false, 0 and blank strings count as
// absent. Arrays and objects count as given even when empty.
bool hasLegacyCreateValue(const payloadMap& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(std::string(key));
  if (it == payload.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !qx::trim_space(it->get_ref<const std::string&>()).empty();
  return true;
}

bool requiresLocalRootfsBuild(const payloadMap& payload) {
  if (!payload.is_object()) return false;
  if (!payloadText(payload, "clone_from").empty()) return false;
  if (!payloadText(payload, "dockerfile").empty()) return true;
  if (!payloadText(payload, "context_path").empty()) return true;
  // One meaningful key is enough: "package_npm": true asks for a build, while "package_npm": false
  // with nothing else set does not.
  for (const char* key : {"image_name", "image_registry", "package_mirror", "locale", "password", "mirror_npm",
                          "mirror_golang", "mirror_packages", "package_base", "package_golang", "package_codex",
                          "package_claude", "package_npm", "package_cli", "package_pelgrin", "package_yay",
                          "package_kde", "package_xfce", "distro", "debian_version"}) {
    if (hasLegacyCreateValue(payload, key)) return true;
  }
  return false;
}

qx::awaitable<preparedCreate> prepareLocalClonePayload(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                       const payloadMap& payload, progressSink progress) {
  validateCloneNames(payload);
  std::string source = payloadText(payload, "clone_from");
  std::optional<instanceState> state;
  co_await qx::run_blocking([&] { state = api.states->load(source); });
  if (!state) throw qx::Error("clone source not found");
  auto row = co_await api.coreItemByName(ctx, headers, source);
  // Stays nullopt when the core does not list the source, which the copy step can tell apart from
  // a listed source whose status is empty.
  std::optional<std::string> status;
  if (row) status = std::string(qx::trim_space(qx::json_string_or(*row, "status")));
  // The copy step gets a headers object, so a null pointer becomes an empty set here.
  qx::http::Headers h = headers ? *headers : qx::http::Headers();
  preparedCreate out;
  co_await qx::run_blocking([&] { out = prepareLocalCloneFromState(ctx, h, payload, *state, status, progress); });
  co_return out;
}

qx::awaitable<preparedCreate> prepareCoreCreatePayload(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                       const payloadMap& payload, progressSink progress) {
  if (!payloadText(payload, "clone_from").empty()) {
    co_return co_await prepareLocalClonePayload(api, ctx, headers, payload, std::move(progress));
  }
  if (requiresLocalRootfsBuild(payload)) {
    co_return co_await prepareLegacyRootfsPayload(api, ctx, payload, std::move(progress));
  }
  preparedCreate none;
  none.payload = payload;
  // A callable that does nothing, because calling an empty std::function would throw.
  none.finish = [](bool) {};
  co_return none;
}

}  // namespace qx::admin
