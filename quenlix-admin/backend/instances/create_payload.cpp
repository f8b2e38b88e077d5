/*
 * Turns the raw body of a create into a checked payload map, and later into the reduced form the
 * core receives. shapeCreatePayload runs the first half: it parses, forces or fills in fields,
 * then validates, so the checks see the values after defaulting. The strip function builds a
 * separate map without the admin-only keys, and encodeCoreBody serialises such a map. A refused
 * value surfaces as qx::Error, and nothing is kept between calls apart from a constant key set.
 */
#include "instances/create_payload.h"

#include <arpa/inet.h>

#include <array>
#include <set>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

#include "instances/rootfs_paths.h"

namespace qx::admin {

namespace {

// Built on the first call and shared afterwards. The transparent comparator lets a string_view be
// looked up without making a std::string for each key tested.
const std::set<std::string, std::less<>>& adminOnlyKeys() {
  static const std::set<std::string, std::less<>> keys = {
      // root file system build and image
      "dockerfile", "context_path", "image_name", "image_registry", "distro", "debian_version", "locale", "password",
      "rootfs_mode", "clone_from", "mirror_npm", "mirror_golang", "mirror_packages", "package_base", "package_cli",
      "package_kde", "package_xfce", "package_npm", "package_yay", "package_codex", "package_claude", "package_golang",
      "package_mirror", "package_pelgrin",
      // SSH service and forward
      "enable_ssh", "ssh_port", "ssh_forward_enabled", "ssh_forward_port", "ssh_forward_target_port",
      "ssh_forward_target_selector",
      // mounts and device bridge
      "mount_document", "mount_document_readonly", "document_uid", "mount_clientfs", "vostrel_enabled",
      // policy and presentation
      "auto_start", "auto_snapshot", "auto_snapshot_paused", "auto_snapshot_max_days", "terminal_theme",
      "webshell_provider"};
  return keys;
}

bool isStaticMode(std::string_view mode) { return mode == "macvlan" || mode == "ipvlan"; }

}  // namespace

bool isAdminOnlyCreateKey(std::string_view key) { return adminOnlyKeys().count(key) > 0; }

// inet_pton needs a terminated string, hence the copy of the view. The buffer's 16 bytes fit an
// IPv6 address, the larger of the two forms tried, and its contents are discarded.
bool isIPAddressText(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

bool isIPPrefixText(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keeps n at 999 or below, so the sum cannot overflow. The next test
  // refuses padded lengths such as "/08" but lets "/0" through.
  if (bits.empty() || bits.size() > 3) return false;
  if (bits.size() > 1 && bits[0] == '0') return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  std::array<unsigned char, 16> buf{};
  // The address family sets the limit: "/64" is refused after an IPv4 address (64 > 32) and
  // accepted after an IPv6 one.
  if (::inet_pton(AF_INET, addr.c_str(), buf.data()) == 1) return n <= 32;
  if (::inet_pton(AF_INET6, addr.c_str(), buf.data()) == 1) return n <= 128;
  return false;
}

// A clone without a mode is left without one, instead of being switched to "nat".
void applyDefaultCreateNetworkMode(payloadMap& payload) {
  if (!payload.is_object()) return;
  if (!payloadText(payload, "clone_from").empty()) return;
  if (payloadText(payload, "network_mode").empty()) payload["network_mode"] = "nat";
}

// Blanks the fields instead of erasing them, so the keys are present but empty afterwards.
// network_dns is kept, because name servers still apply under "nat".
void sanitizeNetworkPayload(payloadMap& payload) {
  if (!payload.is_object()) return;
  if (payloadText(payload, "network_mode") != "nat") return;
  payload["network_ip"] = "";
  payload["network_gateway"] = "";
  payload["network_parent"] = "";
}

// The payload's own mode wins; currentMode counts only when the payload names none. Outside
// "macvlan" and "ipvlan" nothing is checked, and an empty field passes, so this tests syntax and
// not completeness.
void validateStaticNetworkPayload(const payloadMap& payload, std::string_view currentMode) {
  std::string mode = payloadText(payload, "network_mode");
  if (mode.empty()) mode = std::string(qx::trim_space(currentMode));
  if (!isStaticMode(mode)) return;
  if (auto ip = payloadText(payload, "network_ip"); !ip.empty() && !isIPPrefixText(ip)) {
    throw qx::Error("network_ip must be a valid IPv4 or IPv6 CIDR");
  }
  if (auto gw = payloadText(payload, "network_gateway"); !gw.empty() && !isIPAddressText(gw)) {
    throw qx::Error("network_gateway must be a valid IPv4 or IPv6 address");
  }
  std::string dns;
  if (payload.is_object()) {
    auto it = payload.find("network_dns");
    if (it != payload.end() && it->is_string()) dns = it->get<std::string>();
  }
  std::string field;
  auto check = [&] {
    if (field.empty()) return;
    if (!isIPAddressText(qx::trim_space(field))) throw qx::Error("network_dns must contain valid IPv4 or IPv6 addresses");
    field.clear();
  };
  for (char c : dns) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      check();
    } else {
      field.push_back(c);
    }
  }
  // The last address has no separator after it, so without this call it would go unchecked.
  check();
}

// Builds a new map and leaves the caller's payload intact, which matters because the bind mounts
// are derived from keys, such as the mount switches, that the copy drops. A payload that is not an
// object gives an empty object.
payloadMap stripCoreInstanceFieldsWithBindMountOwner(const payloadMap& payload, bool bindMountOwner) {
  payloadMap out = payloadMap::object();
  if (!payload.is_object()) return out;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (isAdminOnlyCreateKey(it.key()) || it.key() == "bind_mounts") continue;
    out[it.key()] = it.value();
  }
  // An explicit rootfs_dest_dir wins; otherwise rootfs_path is passed on under that name. With
  // only rootfs_path "/qorapp/var/a" given, the result carries rootfs_dest_dir "/qorapp/var/a".
  if (payloadText(out, "rootfs_dest_dir").empty()) {
    if (auto rootfs = payloadText(payload, "rootfs_path"); !rootfs.empty()) out["rootfs_dest_dir"] = rootfs;
  }
  // rootfs_path is not in the admin-only set, so the loop above copied it and it has to be taken
  // out here.
  out.erase("rootfs_path");
  // The request's own bind_mounts were skipped in the loop; the list is rebuilt from the state the
  // payload describes. When that throws qx::Error the result has no bind_mounts key.
  try {
    auto state = stateFromCreatePayload(payload);
    out["bind_mounts"] = state.bindMountsPayload(bindMountOwner);
  } catch (const qx::Error&) {
    // Callers validate the payload through their own paths.
  }
  return out;
}

// Both parts are needed: the switch turned on and a document_uid given. An absent switch counts as
// off.
bool payloadCreatesDocumentBindMount(const payloadMap& payload) {
  return payloadSwitch(payload, "mount_document").value_or(false) && !payloadText(payload, "document_uid").empty();
}

void validateRequestedRootfsPath(std::string_view key, std::string_view path) {
  auto p = qx::trim_space(path);
  if (p.empty()) return;
  // A tree may sit anywhere in the application's own storage (as the core sees it), never at its
  // top nor outside it.
  std::string cleaned = qx::clean_path(p);
  // The slash after the root stops look-alike siblings: "/qorapp/variant/x" starts with
  // "/qorapp/var" but has 'i' at that position. The size test refuses the root itself and keeps
  // the index in range.
  for (std::string_view root : {"/qorapp/var", "/qorapp/cache"}) {
    if (cleaned.size() > root.size() && cleaned.compare(0, root.size(), root) == 0 && cleaned[root.size()] == '/') {
      return;
    }
  }
  throw qx::Error(std::string(key) + " must be inside " + std::string(managedRootfsBasePath));
}

void validateRecipeValues(const payloadMap& payload) {
  for (std::string_view key : {"locale", "image_name", "image_registry", "package_mirror", "distro", "debian_version"}) {
    auto it = payload.find(std::string(key));
    if (it == payload.end() || !it->is_string()) continue;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the 0x20 test
    // where char is signed.
    for (unsigned char c : it->get_ref<const std::string&>()) {
      if (c < 0x20 || c == 0x7f) throw qx::Error(std::string(key) + " must not contain control characters");
    }
  }
}

void validateBuildContextPath(std::string_view path) {
  auto p = qx::trim_space(path);
  if (p.empty()) return;
  std::string cleaned = qx::clean_path(p);
  for (std::string_view root : {"/qorapp/var", "/qorapp/cache"}) {
    if (cleaned.size() > root.size() && cleaned.compare(0, root.size(), root) == 0 && cleaned[root.size()] == '/') {
      return;
    }
  }
  throw qx::Error("context_path must be inside /qorapp/var or /qorapp/cache");
}

payloadMap shapeCreatePayload(std::string_view body, bool (*requiresLocalBuild)(const payloadMap&)) {
  qx::Json doc = qx::parse_json_strict(body);
  payloadMap payload;
  if (doc.is_null()) {
    payload = payloadMap::object();  // JSON null reads as an empty object
  } else if (!doc.is_object()) {
    throw qx::Error("json: cannot unmarshal " + qx::json_type_word(doc) + " into object");
  } else {
    payload = toSortedJson(doc);
  }
  payload.erase("deploy_id");
  payload["security_level"] = "system";
  // The default must come before the blanking: a request with an address but no mode becomes "nat"
  // here and then loses the address. In the other order the address would stay.
  applyDefaultCreateNetworkMode(payload);
  sanitizeNetworkPayload(payload);
  // A create has no earlier mode to fall back on, so a clone that names none skips the static
  // checks.
  validateStaticNetworkPayload(payload, "");
  validateRequestedRootfsPath("rootfs_path", payloadText(payload, "rootfs_path"));
  validateRequestedRootfsPath("rootfs_dest_dir", payloadText(payload, "rootfs_dest_dir"));
  validateBuildContextPath(payloadText(payload, "context_path"));
  validateRecipeValues(payload);
  // The name reaches paths and the core: refuse anything outside the name pattern up front.
  std::string name = payloadText(payload, "name");
  if (!validInstanceName(name)) throw qx::Error("invalid instance name");
  // Only a local build with no path of its own gets a default, the managed base plus "/" and the
  // name. The name check above has to come first because the name becomes a path component here.
  if (payloadText(payload, "clone_from").empty() && requiresLocalBuild && requiresLocalBuild(payload) &&
      payloadText(payload, "rootfs_path").empty() && payloadText(payload, "rootfs_dest_dir").empty() && !name.empty()) {
    payload["rootfs_path"] = std::string(managedRootfsBasePath) + "/" + name;
  }
  return payload;
}

std::string encodeCoreBody(const payloadMap& corePayload) {
  return qx::json_compact(corePayload, qx::HtmlEscape::escape);
}

}  // namespace qx::admin
