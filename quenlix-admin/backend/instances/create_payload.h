// Create payload rules: network checks, the admin-only keys and the body that goes to the core.
#pragma once

#include <string>
#include <string_view>

#include "instances/instance_state.h"

namespace qx::admin {

bool isAdminOnlyCreateKey(std::string_view key);

void applyDefaultCreateNetworkMode(payloadMap& payload);
void sanitizeNetworkPayload(payloadMap& payload);
// Throws qx::Error with the network messages.
void validateStaticNetworkPayload(const payloadMap& payload, std::string_view currentMode);
payloadMap stripCoreInstanceFieldsWithBindMountOwner(const payloadMap& payload, bool bindMountOwner);
bool payloadCreatesDocumentBindMount(const payloadMap& payload);

// Decodes a create body (exactly one JSON value) into a payload map and applies the create
// rules (deploy id removed, security level "system", default network mode, network checks,
// default managed root file system when the payload asks for a local build). A "rootfs_path"
// or "rootfs_dest_dir" outside the managed root file system base is refused. Throws qx::Error
// (answered 400).
// requiresLocalBuild: the local-build test of the root file system builder.
payloadMap shapeCreatePayload(std::string_view body, bool (*requiresLocalBuild)(const payloadMap&));
// The core create body: compact JSON, keys sorted, "<", ">" and "&" escaped.
std::string encodeCoreBody(const payloadMap& corePayload);

// Whether a request-given host path may be used as an instance's root file system: after lexical
// cleaning it must lie below "/qorapp/var" or "/qorapp/cache". Throws qx::Error otherwise.
void validateRequestedRootfsPath(std::string_view key, std::string_view path);

// Values spliced into generated recipe lines may not carry a line break or another control
// character. Throws qx::Error naming the key.
void validateRecipeValues(const payloadMap& payload);
// A request-given build context directory: below "/qorapp/var" or "/qorapp/cache" after lexical
// cleaning. Throws qx::Error.
void validateBuildContextPath(std::string_view path);

bool isIPAddressText(std::string_view text);
bool isIPPrefixText(std::string_view text);

}  // namespace qx::admin
