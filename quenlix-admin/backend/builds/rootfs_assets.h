// First-boot files written into a locally built root file system: tmp, time zone, host name and
// table, resolver link, seed file, first-boot script, its unit, enable link and two masks.
//
// The tree comes from an image: every path inside it is resolved as if the tree were the root
// (openat2 RESOLVE_IN_ROOT), so a link such as "etc" -> "/etc" can never make this process write,
// chmod or remove outside the tree.
#pragma once

#include <string>
#include <string_view>

#include "instances/instance_state.h"

namespace qx::admin {

inline constexpr std::string_view huxTimezoneFilePath = "/etc/timezone";
inline constexpr std::string_view huxLocaltimePath = "/etc/localtime";
inline constexpr std::string_view zoneinfoBasePath = "/usr/share/zoneinfo";

// All throw qx::Error with the system error's text.
void prepareLegacyRootfsAssets(std::string_view tree, const payloadMap& payload);
void writeRootfsTimezone(std::string_view tree, std::string_view zone);
void ensureLegacyNetworkFiles(std::string_view tree, const payloadMap& payload);
void writeLegacySeedEnv(std::string_view tree, const payloadMap& payload);
void writeLegacySetupScript(std::string_view tree);
void writeLegacySetupUnit(std::string_view tree);
void ensureLegacySetupUnitEnabled(std::string_view tree);
void ensureLegacySystemdMasks(std::string_view tree);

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
