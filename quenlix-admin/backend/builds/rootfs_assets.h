// First-boot files written into a locally built root file system: tmp, time zone, host name and
// table, resolver link, seed file, first-boot script, its unit, enable link and two masks; and the
// preinstall of the maker's terminal tool bramo at "usr/bin/bramo".
//
// The tree comes from an image: every path inside it is resolved as if the tree were the root
// (openat2 RESOLVE_IN_ROOT), so a link such as "etc" -> "/etc" can never make this process write,
// chmod or remove outside the tree.
#pragma once

#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/runtime.hpp>

#include "instances/instance_state.h"
#include "instances/local_clone.h"

namespace qx::admin {

inline constexpr std::string_view huxTimezoneFilePath = "/etc/timezone";
inline constexpr std::string_view huxLocaltimePath = "/etc/localtime";
inline constexpr std::string_view zoneinfoBasePath = "/usr/share/zoneinfo";
inline constexpr std::string_view defaultBramoBinaryURL = "https://downloads.quenlix.net/bramo/bramo";

// QUENLIX_HUX_BRAMO_BINARY_URL (default defaultBramoBinaryURL) and QUENLIX_HUX_BRAMO_BINARY_SHA256
// (lowercase hex; empty by default, which no download matches), read at each call.
std::string bramoBinaryURL();
std::string bramoBinarySHA256();

// All throw qx::Error with the system error's text.
void prepareLegacyRootfsAssets(std::string_view tree, const payloadMap& payload);
void writeRootfsTimezone(std::string_view tree, std::string_view zone);
void ensureLegacyNetworkFiles(std::string_view tree, const payloadMap& payload);
void writeLegacySeedEnv(std::string_view tree, const payloadMap& payload);
void writeLegacySetupScript(std::string_view tree);
void writeLegacySetupUnit(std::string_view tree);
void ensureLegacySetupUnitEnabled(std::string_view tree);
void ensureLegacySystemdMasks(std::string_view tree);

// Downloads bramo (HTTPS, certificate verified, bounded only by ctx) into "usr/bin/bramo" with mode
// 0755 when nothing stands there; the file appears only whole and with the expected digest.
// Throws qx::Error.
qx::awaitable<void> ensureBRAMOBinaryInstalled(qx::Context ctx, std::string tree);
// The same; a failure only becomes the line "WARNING: failed to preinstall bramo: <error>" in the
// process log and on progress (when given). Never throws.
qx::awaitable<void> warnBRAMOBinaryInstall(qx::Context ctx, std::string tree, progressSink progress);

std::string defaultInitTimezone();
std::string normalizeTimezoneName(std::string_view value);
std::string timezoneNameFromZoneinfoPath(std::string_view value);
std::string resolveZoneinfoName(std::string_view value);  // throws "invalid timezone"
std::string resolveZoneinfoSourcePath(std::string_view name);
std::string resolveCurrentLocaltimeSourcePath(std::string_view name);

// The texts written into the tree.
std::string legacySeedEnvText(const payloadMap& payload);  // hashes the password (fresh salt)
std::string legacySetupScriptText();
std::string legacySetupUnitText();

// SHA-512 crypt(3) hash with a fresh random salt. Throws qx::Error.
std::string sha512CryptHash(std::string_view password);

}  // namespace qx::admin
