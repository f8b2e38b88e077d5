/*
 * Turns the owner deploy id stored on instance rows into an app name, an icon link and a
 * current-app flag, and picks display names and document user ids for requests. Names come from
 * YAML package files on disk, icons from a file check beside them. Enrichment runs in a fixed
 * order: gather the owners the cache lacks, resolve them into the cache, then write keys to the
 * rows from it. Two row types, JSON payloads and list rows, share the same templates through small
 * overloads. The remaining functions match a browser's language list against a package's locales
 * and supply the user id for document mounts.
 */
#include "instances/owner_apps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "instances/list_rows.h"
#include "core/selectors.h"

namespace qx::admin {

// Both mount functions at the end call through this variable, so replacing it changes the id
// source for each of them.
std::function<std::string(const qx::Context&, const qx::http::Headers&)> resolveDocumentUIDWithHeader =
    documentUIDFromRequestHeader;

// The run directory comes first, so a name found there wins over the one in the apps directory. An
// id that fails the check yields no candidates, and loadOwnerAppName then reads nothing.
std::vector<std::string> ownerAppPackageFileCandidates(std::string_view deployID) {
  if (!validOwnerDeployIDText(deployID)) return {};
  std::string id(qx::trim_space(deployID));
  return {std::string(appRunDirBase) + "/" + id + "/pkg/package.yml",
          std::string(appPkgDirBase) + "/" + id + "/pkg/package.yml"};
}

// Returns the path only when something other than a directory exists there; a missing icon and a
// rejected id both give "", which leaves IconURL empty.
std::string resolveOwnerIconPath(std::string_view deployID) {
  if (!validOwnerDeployIDText(deployID)) return "";
  std::string path = std::string(appPkgDirBase) + "/" + std::string(qx::trim_space(deployID)) + "/pkg/icon.png";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

std::optional<packageFileConfig> loadPackageFile(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return std::nullopt;
  packageFileConfig cfg;
  try {
    YAML::Node root = YAML::Load(*bytes);
    // An empty document is a valid package with no name and no locales, unlike a missing file,
    // which gives nullopt.
    if (root.IsNull()) return cfg;
    if (!root.IsMap()) throw qx::Error("yaml: cannot unmarshal into packageFileConfig");
    // A missing or null name stays empty, and any scalar is taken as text, so "name: 42" gives
    // "42". A list or map fails the whole file.
    if (auto n = root["name"]; n && !n.IsNull()) {
      if (!n.IsScalar()) throw qx::Error("yaml: field name: cannot unmarshal into string");
      cfg.Name = n.as<std::string>();
    }
    if (auto locales = root["locales"]; locales && !locales.IsNull()) {
      if (!locales.IsMap()) throw qx::Error("yaml: field locales: cannot unmarshal into map");
      for (const auto& kv : locales) {
        std::string key = kv.first.as<std::string>();
        std::string name;
        const YAML::Node& v = kv.second;
        if (v.IsMap()) {
          if (auto n = v["name"]; n && !n.IsNull()) {
            if (!n.IsScalar()) throw qx::Error("yaml: field name: cannot unmarshal into string");
            name = n.as<std::string>();
          }
        } else if (!v.IsNull()) {
          // Each locale must be a map or null: "en: Foo" is refused, while "en:" with nothing
          // after it is kept with an empty name that resolvePackageDisplayName skips.
          throw qx::Error("yaml: field locales: cannot unmarshal into packageFileLocaleConfig");
        }
        // File order is kept because the lookup lets the first of two equal tags win.
        cfg.Locales.emplace_back(std::move(key), std::move(name));
      }
    }
  } catch (const YAML::Exception& e) {
    throw qx::Error("invalid " + path + ": yaml: " + e.msg);
  } catch (const qx::Error& e) {
    // The errors thrown inside the try block carry no path; it is added here so both kinds of
    // failure read "invalid <path>: yaml: ...".
    throw qx::Error("invalid " + path + ": " + e.what());
  }
  return cfg;
}

// Tries the candidates in order until one has a non-blank name. A file that is missing, malformed
// or nameless only moves the search on, so a broken package file never fails the caller.
std::string loadOwnerAppName(std::string_view deployID) {
  for (const auto& path : ownerAppPackageFileCandidates(deployID)) {
    try {
      auto cfg = loadPackageFile(path);
      if (!cfg) continue;
      auto name = qx::trim_space(cfg->Name);
      if (!name.empty()) return std::string(name);
    } catch (const std::exception&) {
    }
  }
  return "";
}

ownerAppMetadata resolveOwnerAppMetadata(std::string_view owner, std::string_view currentDeployID) {
  ownerAppMetadata m;
  std::string o(qx::trim_space(owner));
  m.DeployID = o;
  m.AppName = o;
  m.IsCurrentApp = !o.empty() && o == qx::trim_space(currentDeployID);
  // An instance without an owner counts as belonging to the current app and gets neither name nor
  // icon; no file is read for it.
  if (o.empty()) {
    m.IsCurrentApp = true;
    m.AppName.clear();
    return m;
  }
  // The deploy id set above remains the name when no package file supplies one.
  if (auto name = loadOwnerAppName(o); !name.empty()) m.AppName = name;
  if (!resolveOwnerIconPath(o).empty()) m.IconURL = "/api/owner-icon?deploy_id=" + qx::http::query_escape(o);
  return m;
}

void resolveOwnerMetadataInto(ownerMetadataCache& cache, const std::vector<std::string>& owners,
                              std::string_view currentDeployID) {
  for (const auto& owner : owners) {
    std::string o(qx::trim_space(owner));
    // Skipping cached ids means repeated owners cost one set of file reads, also across calls that
    // share the cache.
    if (o.empty() || cache.count(o)) continue;
    auto m = resolveOwnerAppMetadata(o, currentDeployID);
    cache.emplace(std::move(o), std::move(m));
  }
}

namespace {

// These overloads let the two templates below work on either row type; for list rows the flag is
// passed on as a plain bool.
void setRowKey(payloadMap& row, const char* key, payloadMap value) { row[key] = std::move(value); }
void setRowKey(listRow& row, const char* key, payloadMap value) { row.set(key, std::move(value)); }
void setRowKey(listRow& row, const char* key, bool value) { row.set(key, value); }
std::string rowOwner(const payloadMap& row) { return detail::trimmedRowString(row, "owner_deploy_id"); }
std::string rowOwner(const listRow& row) { return rowText(row, "owner_deploy_id"); }

// Keeps owners in order of first appearance. The search through the result is linear, which suits
// a small number of distinct owners.
template <class Row>
std::vector<std::string> unresolvedOwnersOf(const std::vector<Row>& rows, const ownerMetadataCache& cache) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    std::string owner = rowOwner(row);
    if (owner.empty() || cache.count(owner)) continue;
    if (std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(std::move(owner));
  }
  return out;
}

// Needs the cache to hold each owner found in the rows, so resolveOwnerMetadataInto has to run
// first.
template <class Row>
void applyOwnerMetadataTo(std::vector<Row>& rows, const ownerMetadataCache& cache) {
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    std::string owner = rowOwner(row);
    if (owner.empty()) {
      // Rows without an owner need no cache entry and get this flag alone.
      setRowKey(row, "owner_is_current_app", true);
      continue;
    }
    // Throws std::out_of_range if the owner was never resolved, rather than writing a row with
    // partial data.
    const auto& m = cache.at(owner);
    // Writes the trimmed id back, so the row then carries the same text as the cache key.
    setRowKey(row, "owner_deploy_id", owner);
    setRowKey(row, "owner_is_current_app", m.IsCurrentApp);
    if (!m.AppName.empty()) setRowKey(row, "owner_app_name", m.AppName);
    if (!m.IconURL.empty()) setRowKey(row, "owner_app_icon_url", m.IconURL);
  }
}

}  // namespace

std::vector<std::string> unresolvedRowOwners(const std::vector<payloadMap>& rows, const ownerMetadataCache& cache) {
  return unresolvedOwnersOf(rows, cache);
}
std::vector<std::string> unresolvedListRowOwners(const std::vector<listRow>& rows, const ownerMetadataCache& cache) {
  return unresolvedOwnersOf(rows, cache);
}
void applyInstanceOwnerMetadata(std::vector<payloadMap>& rows, const ownerMetadataCache& cache) {
  applyOwnerMetadataTo(rows, cache);
}
void applyListRowOwnerMetadata(std::vector<listRow>& rows, const ownerMetadataCache& cache) {
  applyOwnerMetadataTo(rows, cache);
}

void enrichInstanceOwnerMetadata(std::vector<payloadMap>& rows, std::string_view currentDeployID) {
  ownerMetadataCache cache;
  // The cache is still empty when the owners are gathered, so each distinct owner in the rows is
  // resolved.
  resolveOwnerMetadataInto(cache, unresolvedRowOwners(rows, cache), currentDeployID);
  applyInstanceOwnerMetadata(rows, cache);
}

// Gives header tags and package keys one spelling: " zh_CN " becomes "zh-cn".
std::string normalizeLanguageTag(std::string_view text) {
  std::string t(qx::trim_space(text));
  std::replace(t.begin(), t.end(), '_', '-');
  return qx::to_lower_ascii(t);
}

namespace {

// Go's strconv.ParseFloat on a decimal text: the whole text must be a number.
std::optional<double> parseFloatWhole(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtod alone would also take "inf", "nan", hexadecimal and leading spaces; this filter refuses
  // them first.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Text left over, as in "1.2.3", means it was not one number.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// Returns the tags by falling weight: "en;q=0.5, zh-CN, *;q=0.1" gives "zh-cn", "en". Wildcards
// are dropped, since they name no locale to look up.
std::vector<std::string> parseAcceptLanguageTags(std::string_view value) {
  std::vector<acceptedLanguageTag> tags;
  auto pieces = qx::split(value, ",");
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto parts = qx::split(pieces[i], ";");
    std::string tag = normalizeLanguageTag(parts[0]);
    if (tag.empty() || tag == "*") continue;
    // The weight stays 1 when q is absent or not a number.
    double q = 1;
    for (size_t k = 1; k < parts.size(); ++k) {
      std::string_view part = qx::trim_space(parts[k]);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (qx::to_lower_ascii(qx::trim_space(part.substr(0, eq))) != "q") continue;
      if (auto v = parseFloatWhole(std::string(qx::trim_space(part.substr(eq + 1))))) q = *v;
    }
    // A weight of 0 marks a language the user does not accept.
    if (!(q > 0)) continue;
    tags.push_back({tag, q, static_cast<int>(i)});
  }
  // The sort is stable, so equal weights keep the order of the header.
  std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.q > b.q; });
  std::vector<std::string> out;
  for (auto& t : tags) out.push_back(std::move(t.tag));
  return out;
}

std::string resolvePackageDisplayName(const std::optional<packageFileConfig>& config, std::string_view acceptLanguage) {
  if (!config) return "";
  // The first locale of the file wins when two keys normalise to the same tag.
  std::map<std::string, std::string> table;
  for (const auto& [key, name] : config->Locales) {
    std::string k = normalizeLanguageTag(key);
    std::string n(qx::trim_space(name));
    // Blank names stay out of the table, so they cannot hide a usable fallback.
    if (k.empty() || n.empty()) continue;
    table.emplace(k, n);
  }
  for (const auto& tag : parseAcceptLanguageTags(acceptLanguage)) {
    // Each tag is tried in full and then by its part before the first dash, before the next tag
    // gets a turn. With "en-US, de", a package holding "en" and "de" shows the "en" name;
    // "zh-Hant-TW" falls back straight to "zh".
    if (auto it = table.find(tag); it != table.end()) return it->second;
    if (auto dash = tag.find('-'); dash != std::string::npos) {
      if (auto it = table.find(tag.substr(0, dash)); it != table.end()) return it->second;
    }
  }
  return std::string(qx::trim_space(config->Name));
}

std::string documentUIDFromRequestHeader(const qx::Context&, const qx::http::Headers& headers) {
  std::string uid(qx::trim_space(headers.get("X-Qx-User-Id")));
  if (uid.empty()) throw qx::Error("document uid is unavailable");
  return uid;
}

void ensureDocumentMountUID(const qx::Context& ctx, const qx::http::Headers& headers, instanceState& state) {
  // Without a mount the header is not read, so requests lacking a user id still pass.
  if (!(state.MountDocument || state.MountClientFS)) return;
  // An id already in the state is kept, unlike in withDocumentMountUID.
  if (!qx::trim_space(state.DocumentUID).empty()) return;
  state.DocumentUID = resolveDocumentUIDWithHeader(ctx, headers);
}

payloadMap withDocumentMountUID(const qx::Context& ctx, const qx::http::Headers& headers, const payloadMap& payload) {
  if (payload.is_null()) return payload;
  payloadMap copy = payload;
  if (payloadSwitch(copy, "mount_document").value_or(false) || payloadSwitch(copy, "mount_clientfs").value_or(false)) {
    // Replaces any "document_uid" sent in the payload, so the mount is made for the user named by
    // the request header.
    copy["document_uid"] = resolveDocumentUIDWithHeader(ctx, headers);
  }
  return copy;
}

}  // namespace qx::admin
