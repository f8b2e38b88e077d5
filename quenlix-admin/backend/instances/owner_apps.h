// Owner applications of instances: display names and icons from installed package files, the
// owner-icon route, browser language choice and the user id that document mounts are made for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qx/context.hpp>
#include <qx/http.hpp>

#include "instances/instance_state.h"

namespace qx::admin {

inline constexpr std::string_view appRunDirBase = "/qorsys/data/system/pkgm/run";
inline constexpr std::string_view appPkgDirBase = "/qorsys/data/system/pkgm/apps";

struct ownerAppMetadata {
  std::string DeployID;
  std::string AppName;
  std::string IconURL;
  bool IsCurrentApp = false;
};

struct packageFileConfig {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Locales;  // locale key -> name, in file order
};

struct acceptedLanguageTag {
  std::string tag;
  double q = 1;
  int index = 0;
};

ownerAppMetadata resolveOwnerAppMetadata(std::string_view owner, std::string_view currentDeployID);
// Adds the owner keys to every row (one lookup per owner per call).
void enrichInstanceOwnerMetadata(std::vector<payloadMap>& rows, std::string_view currentDeployID);
// The same in two steps, so the file reads can run while the rows are still
// being built: the metadata of the given owners (trimmed, reads files), then
// the keys written from it (every row's owner must be in the cache).
using ownerMetadataCache = std::map<std::string, ownerAppMetadata, std::less<>>;
void resolveOwnerMetadataInto(ownerMetadataCache& cache, const std::vector<std::string>& owners,
                              std::string_view currentDeployID);
// The trimmed owners of rows that the cache lacks, each once.
std::vector<std::string> unresolvedRowOwners(const std::vector<payloadMap>& rows, const ownerMetadataCache& cache);
void applyInstanceOwnerMetadata(std::vector<payloadMap>& rows, const ownerMetadataCache& cache);
// The same over the list's rows.
class listRow;
std::vector<std::string> unresolvedListRowOwners(const std::vector<listRow>& rows, const ownerMetadataCache& cache);
void applyListRowOwnerMetadata(std::vector<listRow>& rows, const ownerMetadataCache& cache);
std::string loadOwnerAppName(std::string_view deployID);
std::vector<std::string> ownerAppPackageFileCandidates(std::string_view deployID);
std::string resolveOwnerIconPath(std::string_view deployID);
// nullopt without error when the file does not exist; throws qx::Error "invalid <path>: <err>".
std::optional<packageFileConfig> loadPackageFile(const std::string& path);
std::string resolvePackageDisplayName(const std::optional<packageFileConfig>& config, std::string_view acceptLanguage);
std::vector<std::string> parseAcceptLanguageTags(std::string_view value);
std::string normalizeLanguageTag(std::string_view text);

// The signed-in user's id from "X-Qx-User-Id"; throws qx::Error "document uid is unavailable".
std::string documentUIDFromRequestHeader(const qx::Context& ctx, const qx::http::Headers& headers);
// Replaceable for tests; set to documentUIDFromRequestHeader.
extern std::function<std::string(const qx::Context&, const qx::http::Headers&)> resolveDocumentUIDWithHeader;

// Fills the document uid of a state that mounts documents or the client file system and has none.
void ensureDocumentMountUID(const qx::Context& ctx, const qx::http::Headers& headers, instanceState& state);
// A copy of the payload whose "document_uid" is the requesting user's when it mounts documents or
// the client file system; the input is never changed.
payloadMap withDocumentMountUID(const qx::Context& ctx, const qx::http::Headers& headers, const payloadMap& payload);

}  // namespace qx::admin
