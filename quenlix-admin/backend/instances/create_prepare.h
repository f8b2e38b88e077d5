// Preparation of a create before the core is asked: a local clone or a local root file system
// build.
#pragma once

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"
#include "instances/local_clone.h"

namespace qx::admin {

class apiProxy;

bool hasLegacyCreateValue(const payloadMap& payload, std::string_view key);
bool requiresLocalRootfsBuild(const payloadMap& payload);

// The source's state, the core's view of the source, then the copy. Throws qx::Error.
qx::awaitable<preparedCreate> prepareLocalClonePayload(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                       const payloadMap& payload, progressSink progress);
// Clone or local build; throws qx::Error.
qx::awaitable<preparedCreate> prepareCoreCreatePayload(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                       const payloadMap& payload, progressSink progress);

}  // namespace qx::admin
