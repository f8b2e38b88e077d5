// Generated shell application packages: their id, the two YAML documents, the zip
// archive, the package file, and icons from uploads and from the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qx::admin {

// ^[a-z0-9]+(?:[.-][a-z0-9]+)*$ (whole text).
bool validPublishPackageID(std::string_view id);
// ^[a-z0-9][a-z0-9-]{0,62}$ (whole text).
bool validPublishSubdomain(std::string_view subdomain);

std::string_view defaultAutogenIconPNG();

// "autogen.quenlix.h" + the first 12 hex digits of SHA-256(trimmed title, 0, icon bytes (the
// default icon when empty), 0, record id). The record id keeps two records with the same title
// and icon apart; one record installed again keeps its id.
std::string makeAutogenPackageID(std::string_view recordID, std::string_view title, std::string_view iconPNG);

struct buildPublishedHTTPShellManifestRequest {
  std::string PackageID;
  std::string Subdomain;
  std::string Title;
  bool SkipAuth = false;
  std::string Upstream;
};
std::string buildPublishedHTTPShellManifest(const buildPublishedHTTPShellManifestRequest& req);
std::string buildPublishedHTTPShellPackageFile(const buildPublishedHTTPShellManifestRequest& req);
// Zip: "manifest.yml", "package.yml", "icon.png" (left out when no icon), Deflate.
std::string buildPublishedHTTPShellHUX(std::string_view manifest, std::string_view packageFile,
                                       std::string_view iconPNG);
// Writes into autogenHUXDir() under a random UUID + ".hux" (0644); returns (name, path).
std::pair<std::string, std::string> writeAutogenHUXFile(std::string_view zip);

// Largest width and height accepted for an icon, checked before any pixel is decoded.
inline constexpr unsigned kMaxIconSide = 1024;
// Decodes an uploaded PNG and encodes it again (ancillary chunks dropped). Throws
// "icon must be a valid png image" or "encode icon png failed: ...".
std::string normalizeIconPNG(std::string_view bytes);
// Empty text: none; else standard base64. Throws "decode stored icon failed: ...".
std::optional<std::string> decodePublishedIconPNGBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace qx::admin
