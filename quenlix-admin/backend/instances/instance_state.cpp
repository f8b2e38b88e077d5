/*
 * Holds an instance's settings as one instanceState and converts it between request payloads, list
 * rows, runtime create payloads and the JSON state file. Create and update payloads are read
 * through type-checking getters, then pass through normalizeInstanceState, which settles the
 * fields that depend on each other; the same function is handed to the store's file layer. Output
 * methods read the settled fields and derive effective SSH ports as needed. instanceStateStore
 * guards its files and a stamp-checked cache with one mutex, so list() can skip re-reading files
 * that have not changed.
 */
#include "instances/instance_state.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "core/deploy_id.h"
#include "instances/list_rows.h"
#include "common/patterns.h"
#include "instances/rootfs_paths.h"

namespace qx::admin {

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

std::string nowRFC3339() { return qx::format_rfc3339(std::chrono::system_clock::now()); }

// Returns a pointer into payload, valid only while payload lives and is not changed. A key present
// with a null value still gives a non-null pointer, which is how payloadHas tells "sent as null"
// from "not sent".
const payloadMap* member(const payloadMap& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);  // the map's comparator is transparent: no string made per lookup
  if (it == payload.end()) return nullptr;
  return &*it;
}

}  // namespace

namespace {

// A missing key, a null and a value of another type all read as "", so callers that must tell
// absent from empty ask payloadHas first.
std::string textValue(const payloadMap* v) {
  if (!v || !v->is_string()) return "";
  return trimmed(v->get_ref<const std::string&>());
}

// Only a real JSON boolean counts: "true" as a string or 1 as a number gives nullopt, and the
// caller then uses its default or leaves the field as it was.
std::optional<bool> switchValue(const payloadMap* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Reads any JSON number as int64, clamping instead of wrapping: 2.9 gives 2, -2.9 gives -2 and
// 1e30 gives the int64 maximum. Numbers sent as strings give nullopt.
std::optional<std::int64_t> numberValue(const payloadMap* v) {
  if (!v) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so those are excluded here and get their
  // own range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // An unsigned value above the int64 maximum would turn negative in the cast, and
    // normalizeInstanceState would then reset such a port to 0.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(d)) return std::nullopt;
    // Checked before the cast: a huge number must not overflow.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // The lower limit, -2^63, is exactly representable as a double, so values at or below it map
    // to the minimum and anything above it fits the cast.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string payloadText(const payloadMap& payload, std::string_view key) { return textValue(member(payload, key)); }
std::optional<bool> payloadSwitch(const payloadMap& payload, std::string_view key) {
  return switchValue(member(payload, key));
}
std::optional<std::int64_t> payloadNumber(const payloadMap& payload, std::string_view key) {
  return numberValue(member(payload, key));
}
// A member still in its text form is read from the text (a plain token, or a container).
std::string rowText(const listRow& row, std::string_view key) {
  const listRow::member* m = row.lookup(key);
  // A quoted token loses its first and last character and is then trimmed: "\"web\"" gives web.
  // Text starting with anything else is a number, literal or container, and reads as "" just as
  // textValue treats a non-string.
  if (m && !m->text.empty()) return m->text.front() == '"' ? trimmed(m->text.substr(1, m->text.size() - 2)) : "";
  return textValue(m ? &m->value : nullptr);
}
// Mirrors switchValue for members still held as text: the unquoted tokens true and false match,
// while a quoted "true" keeps its quotes and gives nullopt.
std::optional<bool> rowSwitch(const listRow& row, std::string_view key) {
  const listRow::member* m = row.lookup(key);
  if (m && !m->text.empty()) {
    if (m->text == "true") return true;
    if (m->text == "false") return false;
    return std::nullopt;
  }
  return switchValue(m ? &m->value : nullptr);
}
// Text members are parsed directly and the others go through numberValue, so a caller need not
// know which form the row holds.
std::optional<std::int64_t> rowNumber(const listRow& row, std::string_view key) {
  const listRow::member* m = row.lookup(key);
  if (m && !m->text.empty()) {
    char c = m->text.front();
    // The first character is enough to turn away strings, literals, null and containers, since a
    // JSON number starts with a minus sign or a digit.
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
    // An integer of at most 18 digits.
    std::int64_t n = 0;
    // The result code is not looked at; this relies on the text form holding only integers short
    // enough for int64, as 18 digits are below its limit of about 9.2e18.
    std::from_chars(m->text.data(), m->text.data() + m->text.size(), n);
    return n;
  }
  return numberValue(m ? &m->value : nullptr);
}

// True for a key sent as null or with an unexpected type too. applyUpdatePayload uses this to let
// a client clear a text field.
bool payloadHas(const payloadMap& payload, std::string_view key) { return member(payload, key) != nullptr; }

// ---- provider selection ----

bool webshellProviderSelection::isEmpty() const {
  return qx::trim_space(PackageID).empty() && qx::trim_space(ResourceID).empty();
}

// Works on a normalised copy, so " p " with "r" gives "p/r", and a pair lacking either half gives
// "" rather than "p/".
std::string webshellProviderSelection::key() const {
  auto n = normalizeWebshellProviderSelection(*this);
  if (n.isEmpty()) return "";
  return n.PackageID + "/" + n.ResourceID;
}

// Leaves out empty halves, so no selection becomes {} and not null;
// webshellProviderSelectionFromValue reads {} back as an empty selection.
nlohmann::json webshellProviderSelection::toJSON() const {
  nlohmann::json o = nlohmann::json::object();
  if (!PackageID.empty()) o["package_id"] = PackageID;
  if (!ResourceID.empty()) o["resource_id"] = ResourceID;
  return o;
}

// A selection is all or nothing: when either half is blank after trimming, both are dropped. Later
// code can therefore test one half or isEmpty() and reach the same answer.
webshellProviderSelection normalizeWebshellProviderSelection(webshellProviderSelection s) {
  s.PackageID = trimmed(s.PackageID);
  s.ResourceID = trimmed(s.ResourceID);
  if (s.PackageID.empty() || s.ResourceID.empty()) return {};
  return s;
}

// Lenient on input: a non-object, a missing key or a non-string member gives an empty selection
// instead of an error. On an update, sending null for webshell_provider therefore clears it.
webshellProviderSelection webshellProviderSelectionFromValue(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  webshellProviderSelection s;
  auto str = [&](const char* k) -> std::string {
    auto it = value.find(k);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.PackageID = str("package_id");
  s.ResourceID = str("resource_id");
  return normalizeWebshellProviderSelection(s);
}

// ---- derived ports ----

namespace {
bool isHost(std::string_view mode) { return qx::trim_space(mode) == "host"; }
}  // namespace

// Picks the port a forward should reach when none was given. Outside host mode it is 22. In host
// mode the service port comes first if SSH is on, then the configured port: (host, true, 2222,
// 2222) gives 2222, and (host, false, 0, 0) falls through to 22.
std::int64_t defaultSSHForwardTargetPort(std::string_view mode, bool sshEnabled, std::int64_t servicePort,
                                         std::int64_t sshPort) {
  if (!isHost(mode)) return 22;
  if (sshEnabled && servicePort > 0) return servicePort;
  if (sshPort > 0) return sshPort;
  return 22;
}

// 0 means there is no usable port: SSH is off, or host mode has no port configured. Outside host
// mode SSHPort is ignored and the answer is 22.
std::int64_t instanceState::effectiveSSHServicePort() const {
  if (!EnableSSH) return 0;
  if (!isHost(NetworkMode)) return 22;
  return SSHPort > 0 ? SSHPort : 0;
}

// Reports 0 while forwarding is off even if a port is still stored, so the answer is right for a
// state that has not been normalised.
std::int64_t instanceState::effectiveSSHForwardPort() const {
  return SSHForwardEnabled && SSHForwardPort >= 1 ? SSHForwardPort : 0;
}

// An explicit target port wins over the derived one. After normalizeInstanceState the derived port
// is already stored, so the last line matters for states that have not been through it.
std::int64_t instanceState::effectiveSSHForwardTargetPort() const {
  if (!SSHForwardEnabled) return 0;
  if (SSHForwardTargetPort > 0) return SSHForwardTargetPort;
  return defaultSSHForwardTargetPort(NetworkMode, EnableSSH, effectiveSSHServicePort(), SSHPort);
}

// ---- normalisation ----

void normalizeInstanceState(instanceState& s) {
  for (std::string* f : {&s.Name, &s.RootfsPath, &s.ContextPath, &s.SecurityLevel, &s.ImageName, &s.Distro,
                         &s.DebianVersion, &s.Locale, &s.Username, &s.TerminalTheme, &s.DocumentUID, &s.NetworkMode,
                         &s.NetworkIP, &s.NetworkParent, &s.NetworkGateway, &s.NetworkDNS, &s.SSHForwardTarget}) {
    *f = trimmed(*f);
  }
  s.WebshellProvider = normalizeWebshellProviderSelection(s.WebshellProvider);
  // Overwrites whatever level a payload or file carried, so "system" is the one value seen after
  // normalisation.
  s.SecurityLevel = "system";
  if (s.SSHPort < 0) s.SSHPort = 0;
  // SSH off stores port 0, and any mode but host stores 22 whatever was asked for. In host mode a
  // positive port is kept and 0 stays 0, meaning not configured. For example, ssh_port 2222
  // survives in host mode but becomes 22 elsewhere.
  if (!s.EnableSSH) {
    s.SSHPort = 0;
  } else if (s.NetworkMode != "host") {
    s.SSHPort = 22;
  } else if (s.SSHPort <= 0) {
    s.SSHPort = 0;
  }
  if (s.SSHForwardPort < 0) s.SSHForwardPort = 0;
  if (s.SSHForwardTargetPort < 0) s.SSHForwardTargetPort = 0;
  // Turning forwarding off forgets its ports and target, so turning it on again starts from what
  // that payload brings.
  if (!s.SSHForwardEnabled) {
    s.SSHForwardPort = 0;
    s.SSHForwardTargetPort = 0;
    s.SSHForwardTarget.clear();
  }
  // Fills in a missing target port and stores it: host mode with SSH on port 2222 gives 2222. From
  // then on it counts as explicit; a payload sending 0 for the target port has it derived again.
  if (s.SSHForwardEnabled && s.SSHForwardTargetPort == 0) {
    s.SSHForwardTargetPort =
        defaultSSHForwardTargetPort(s.NetworkMode, s.EnableSSH, s.effectiveSSHServicePort(), s.SSHPort);
  }
  // Zero or negative means not set, which is how a create payload without auto_snapshot_max_days
  // ends up with 7.
  if (s.AutoSnapshotMaxDays <= 0) s.AutoSnapshotMaxDays = 7;
  // Only a missing creation time is filled in, so updates keep the first one.
  if (s.CreatedAt.empty()) s.CreatedAt = nowRFC3339();
}

// ---- document mounts ----

std::string instanceState::mountUID() const {
  std::string uid = trimmed(DocumentUID);
  if (uid.empty() || uid == "." || uid == ".." || uid.find('/') != std::string::npos ||
      uid.find('\\') != std::string::npos) {
    return "";
  }
  return uid;
}

// Returns "" when mountUID refuses the uid; validateDocumentMountState depends on that to report a
// mount that has no source.
std::string instanceState::documentMountSourcePath() const {
  auto uid = mountUID();
  return uid.empty() ? "" : "/qorapp/document/" + uid;
}

std::string instanceState::clientFSMountSourcePath() const {
  auto uid = mountUID();
  return uid.empty() ? "" : "/run/vostrel/clientfs/" + uid;
}

// Throws qx::Error when a mount is switched on without a uid that can form its path. With both
// mounts off, any uid passes.
void validateDocumentMountState(const instanceState& s) {
  if (s.MountDocument && s.documentMountSourcePath().empty()) throw qx::Error("mount_document requires document uid");
  if (s.MountClientFS && s.clientFSMountSourcePath().empty()) throw qx::Error("mount_clientfs requires document uid");
}

// ---- payload conversions ----

instanceState stateFromCreatePayload(const payloadMap& p) {
  instanceState s;
  s.Name = payloadText(p, "name");
  if (!validInstanceName(s.Name)) throw qx::Error("invalid instance name");
  s.RootfsPath = payloadText(p, "rootfs_path");
  // The destination key is accepted as a fallback because toCreatePayloadWithBindMountOwner writes
  // the rootfs under that name; rootfs_path wins when both are sent.
  if (s.RootfsPath.empty()) s.RootfsPath = payloadText(p, "rootfs_dest_dir");
  s.ContextPath = payloadText(p, "context_path");
  s.SecurityLevel = payloadText(p, "security_level");
  s.ImageName = payloadText(p, "image_name");
  s.Distro = payloadText(p, "distro");
  s.DebianVersion = payloadText(p, "debian_version");
  s.Locale = payloadText(p, "locale");
  s.Username = payloadText(p, "username");
  s.TerminalTheme = payloadText(p, "terminal_theme");
  s.DocumentUID = payloadText(p, "document_uid");
  s.NetworkMode = payloadText(p, "network_mode");
  s.NetworkIP = payloadText(p, "network_ip");
  s.NetworkParent = payloadText(p, "network_parent");
  s.NetworkGateway = payloadText(p, "network_gateway");
  s.NetworkDNS = payloadText(p, "network_dns");
  s.SSHForwardTarget = payloadText(p, "ssh_forward_target_selector");
  s.CreatedAt = nowRFC3339();
  // Absent switches default to off except for enable_ssh and vostrel_enabled, which default to on.
  s.EnableSSH = payloadSwitch(p, "enable_ssh").value_or(true);
  s.VostrelEnabled = payloadSwitch(p, "vostrel_enabled").value_or(true);
  s.SSHForwardEnabled = payloadSwitch(p, "ssh_forward_enabled").value_or(false);
  s.MountDev = payloadSwitch(p, "mount_dev").value_or(false);
  s.AllowDiskDevice = payloadSwitch(p, "allow_disk_device").value_or(false);
  s.MountDocument = payloadSwitch(p, "mount_document").value_or(false);
  s.MountDocumentReadOnly = payloadSwitch(p, "mount_document_readonly").value_or(false);
  s.MountClientFS = payloadSwitch(p, "mount_clientfs").value_or(false);
  s.AutoStart = payloadSwitch(p, "auto_start").value_or(false);
  s.AutoSnapshot = payloadSwitch(p, "auto_snapshot").value_or(false);
  s.AutoSnapshotPaused = payloadSwitch(p, "auto_snapshot_paused").value_or(false);
  // A 0 here means not given; normalizeInstanceState then picks the real port or day count from
  // the mode and switches.
  s.SSHPort = payloadNumber(p, "ssh_port").value_or(0);
  s.SSHForwardPort = payloadNumber(p, "ssh_forward_port").value_or(0);
  s.SSHForwardTargetPort = payloadNumber(p, "ssh_forward_target_port").value_or(0);
  s.AutoSnapshotMaxDays = payloadNumber(p, "auto_snapshot_max_days").value_or(0);
  if (auto* v = member(p, "webshell_provider")) s.WebshellProvider = webshellProviderSelectionFromValue(*v);
  normalizeInstanceState(s);
  validateDocumentMountState(s);
  return s;
}

// Changes only what the payload names, then normalises the whole state. Order matters where one
// switch limits another, since each step sees the values set by those above it. Name, rootfs,
// image and user fields are not read here.
void instanceState::applyUpdatePayload(const payloadMap& p) {
  if (auto v = payloadSwitch(p, "auto_start")) AutoStart = *v;
  if (auto v = payloadSwitch(p, "auto_snapshot")) {
    AutoSnapshot = *v;
    // Switching snapshots off also clears the pause, so switching them on later does not start
    // paused. An explicit auto_snapshot_paused in the same payload is applied afterwards and wins.
    if (!*v) AutoSnapshotPaused = false;
  }
  if (auto v = payloadSwitch(p, "auto_snapshot_paused")) AutoSnapshotPaused = *v;
  // Zero and negative values are ignored here, so the current day count stays instead of falling
  // back to 7.
  if (auto v = payloadNumber(p, "auto_snapshot_max_days"); v && *v > 0) AutoSnapshotMaxDays = *v;
  if (auto v = payloadSwitch(p, "mount_dev")) {
    MountDev = *v;
    if (!*v) AllowDiskDevice = false;
  }
  // Must follow mount_dev: disk access is granted only with MountDev on, so {mount_dev: false,
  // allow_disk_device: true} ends with both off.
  if (auto v = payloadSwitch(p, "allow_disk_device")) AllowDiskDevice = *v && MountDev;
  if (auto v = payloadSwitch(p, "mount_document")) {
    MountDocument = *v;
    if (!*v) MountDocumentReadOnly = false;
  }
  // Ignored unless the document mount is on after this payload's own mount_document was applied,
  // so one payload can turn on the mount and make it read-only.
  if (auto v = payloadSwitch(p, "mount_document_readonly"); v && MountDocument) MountDocumentReadOnly = *v;
  if (auto v = payloadSwitch(p, "vostrel_enabled")) VostrelEnabled = *v;
  if (auto v = payloadSwitch(p, "mount_clientfs")) MountClientFS = *v;
  // An empty mode is ignored, as an instance keeps its mode until another is named. The address
  // fields below differ: a key that is present but empty, null or not a string clears the field.
  if (auto mode = payloadText(p, "network_mode"); !mode.empty()) NetworkMode = mode;
  if (payloadHas(p, "network_ip")) NetworkIP = payloadText(p, "network_ip");
  if (payloadHas(p, "network_parent")) NetworkParent = payloadText(p, "network_parent");
  if (payloadHas(p, "network_gateway")) NetworkGateway = payloadText(p, "network_gateway");
  if (payloadHas(p, "network_dns")) NetworkDNS = payloadText(p, "network_dns");
  // The port and enable_ssh are stored raw and reconciled at the end. Sending ssh_port 2222 with
  // enable_ssh false therefore leaves port 0.
  if (auto v = payloadNumber(p, "ssh_port")) SSHPort = *v;
  if (auto v = payloadSwitch(p, "enable_ssh")) EnableSSH = *v;
  if (auto v = payloadSwitch(p, "ssh_forward_enabled")) SSHForwardEnabled = *v;
  if (auto v = payloadNumber(p, "ssh_forward_port")) SSHForwardPort = *v;
  if (auto v = payloadNumber(p, "ssh_forward_target_port")) SSHForwardTargetPort = *v;
  if (payloadHas(p, "ssh_forward_target_selector")) SSHForwardTarget = payloadText(p, "ssh_forward_target_selector");
  if (auto theme = payloadText(p, "terminal_theme"); !theme.empty()) TerminalTheme = theme;
  if (auto* v = member(p, "webshell_provider")) WebshellProvider = webshellProviderSelectionFromValue(*v);
  normalizeInstanceState(*this);
}

// Gives the stored settings as they are, with raw rather than effective ports and no runtime
// figures. The keys match those the create and update readers use, apart from a few such as the
// version, which toListMap calls distro_version.
payloadMap instanceState::toPayloadMap() const {
  payloadMap m = payloadMap::object();
  m["name"] = Name;
  m["rootfs_path"] = RootfsPath;
  m["context_path"] = ContextPath;
  m["security_level"] = SecurityLevel;
  m["image_name"] = ImageName;
  m["distro"] = Distro;
  m["debian_version"] = DebianVersion;
  m["locale"] = Locale;
  m["username"] = Username;
  m["document_uid"] = DocumentUID;
  m["network_mode"] = NetworkMode;
  m["network_ip"] = NetworkIP;
  m["network_parent"] = NetworkParent;
  m["network_gateway"] = NetworkGateway;
  m["network_dns"] = NetworkDNS;
  m["enable_ssh"] = EnableSSH;
  m["ssh_port"] = SSHPort;
  m["ssh_forward_enabled"] = SSHForwardEnabled;
  m["ssh_forward_port"] = SSHForwardPort;
  m["ssh_forward_target_port"] = SSHForwardTargetPort;
  m["ssh_forward_target_selector"] = SSHForwardTarget;
  m["mount_dev"] = MountDev;
  m["allow_disk_device"] = AllowDiskDevice;
  m["mount_document"] = MountDocument;
  m["mount_document_readonly"] = MountDocumentReadOnly;
  m["vostrel_enabled"] = VostrelEnabled;
  m["mount_clientfs"] = MountClientFS;
  m["auto_start"] = AutoStart;
  m["auto_snapshot"] = AutoSnapshot;
  m["auto_snapshot_paused"] = AutoSnapshotPaused;
  m["auto_snapshot_max_days"] = AutoSnapshotMaxDays;
  m["webshell_provider"] = WebshellProvider.toJSON();
  // Left out when empty, so a reader can tell that no theme was chosen.
  if (!TerminalTheme.empty()) m["terminal_theme"] = TerminalTheme;
  return m;
}

// The run directory mount is listed regardless of the switches, so the list is never empty; the
// document mount follows MountDocument. The source is a per-uid directory, while the target inside
// is the same fixed path for every uid.
nlohmann::json instanceState::bindMountsPayload(bool bindMountOwner) const {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"source_path", "/qorapp/run/vostrel"}, {"target_path", "/run/vostrel"}, {"read_only", false}});
  if (MountDocument) {
    nlohmann::json doc = {{"source_path", documentMountSourcePath()},
                          {"target_path", "/qorapp/document"},
                          {"read_only", MountDocumentReadOnly}};
    if (bindMountOwner) doc["owner"] = "1000:1000";
    list.push_back(std::move(doc));
  }
  return list;
}

// Builds the payload for creating the instance again from its stored state. It throws before
// building anything if the rootfs path is missing or a mount lacks its uid, so no half-filled
// payload is returned.
payloadMap instanceState::toCreatePayloadWithBindMountOwner(bool bindMountOwner) const {
  if (RootfsPath.empty()) throw qx::Error("instance rootfs_path is not available for runtime recovery");
  validateDocumentMountState(*this);
  payloadMap m = payloadMap::object();
  m["name"] = Name;
  m["rootfs_dest_dir"] = RootfsPath;
  m["security_level"] = SecurityLevel;
  m["username"] = Username;
  m["network_mode"] = NetworkMode;
  m["network_ip"] = NetworkIP;
  m["network_parent"] = NetworkParent;
  m["network_gateway"] = NetworkGateway;
  m["network_dns"] = NetworkDNS;
  m["mount_dev"] = MountDev;
  m["allow_disk_device"] = AllowDiskDevice;
  auto mounts = bindMountsPayload(bindMountOwner);
  if (!mounts.empty()) m["bind_mounts"] = std::move(mounts);
  return m;
}

// Starting from an empty row, every list key gets its stored or default value, so the result
// describes a stopped instance with zero usage.
payloadMap instanceState::toListMap() const {
  payloadMap m = payloadMap::object();
  addListKeys(m);
  return m;
}

// Fills gaps only: values already in the row, such as a live status or pid, win over the defaults
// here. The row must be a JSON object, or get_ref throws.
void instanceState::addListKeys(payloadMap& row) const {
  auto& members = row.get_ref<payloadMap::object_t&>();
  // A value is made only for a key the row lacks.
  putListKeys([&](std::string_view key, auto&& make) {
    // lower_bound both answers whether the key exists and gives the insert position, so
    // emplace_hint does not search the tree a second time.
    auto it = members.lower_bound(key);
    if (it != members.end() && it->first == key) return;
    members.emplace_hint(it, std::string(key), payloadMap(make()));
  });
}

// Same rule as addListKeys for the other row type: existing members stay. Missing ones are
// gathered first and added in one call, so the row is not changed while it is being searched.
void instanceState::addListKeysTo(listRow& row) const {
  std::vector<listRow::member> absent;
  absent.reserve(40);
  putListKeys([&](std::string_view key, auto&& make) {
    if (!row.lookup(key)) absent.push_back({key, {}, qx::SortedJson(make())});
  });
  row.add_absent(std::move(absent));
}

// put(key, make) for every key of the list form (keys are literals), in key order (the keys a
// row lacks come sorted); make() gives its value.
template <class Put>
void instanceState::putListKeys(Put&& put) const {
  // A new key must go in at its sorted place, since the gathered members of addListKeysTo are
  // passed on in this order.
  put("allow_disk_device", [&] { return AllowDiskDevice; });
  put("auto_snapshot", [&] { return AutoSnapshot; });
  put("auto_snapshot_max_days", [&] { return AutoSnapshotMaxDays; });
  put("auto_snapshot_paused", [&] { return AutoSnapshotPaused; });
  put("auto_start", [&] { return AutoStart; });
  put("context_path", [&] { return ContextPath; });
  // Usage counters have no stored source, so they are zero unless the row already carries them.
  put("cpu_usage_usec", [] { return 0; });
  put("created_at", [&] { return CreatedAt; });
  put("distro", [&] { return Distro; });
  put("distro_version", [&] { return DebianVersion; });
  put("document_uid", [&] { return DocumentUID; });
  put("enable_ssh", [&] { return EnableSSH; });
  put("image_name", [&] { return ImageName; });
  put("io_read_bytes", [] { return 0; });
  put("io_write_bytes", [] { return 0; });
  put("memory_bytes", [] { return 0; });
  put("mount_clientfs", [&] { return MountClientFS; });
  put("mount_dev", [&] { return MountDev; });
  put("mount_document", [&] { return MountDocument; });
  put("mount_document_readonly", [&] { return MountDocumentReadOnly; });
  put("name", [&] { return Name; });
  put("network_dns", [&] { return NetworkDNS; });
  put("network_gateway", [&] { return NetworkGateway; });
  put("network_ip", [&] { return NetworkIP; });
  put("network_mode", [&] { return NetworkMode; });
  put("network_parent", [&] { return NetworkParent; });
  put("pid", [&] { return 0; });
  put("process_count", [] { return 0; });
  put("rootfs_path", [&] { return RootfsPath; });
  put("security_level", [&] { return SecurityLevel; });
  put("ssh_forward_enabled", [&] { return SSHForwardEnabled; });
  // The forward ports are given in effective form, while ssh_port is the stored one and
  // ssh_service_port the effective one beside it.
  put("ssh_forward_port", [&] { return effectiveSSHForwardPort(); });
  put("ssh_forward_target_port", [&] { return effectiveSSHForwardTargetPort(); });
  put("ssh_forward_target_selector", [&] { return SSHForwardTarget; });
  put("ssh_port", [&] { return SSHPort; });
  put("ssh_service_port", [&] { return effectiveSSHServicePort(); });
  // The fallback for a row that brings no status of its own.
  put("status", [&] { return "stopped"; });
  put("terminal_theme", [&] { return TerminalTheme; });
  put("uptime_sec", [] { return 0; });
  put("username", [&] { return Username; });
  put("vostrel_enabled", [&] { return VostrelEnabled; });
  put("webshell_provider", [&] { return WebshellProvider.toJSON(); });
}

// ---- file form ----

std::string encodeInstanceStateFile(const instanceState& s) {
  qx::Json o = qx::Json::object();
  auto str = [&](const char* k, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) o[k] = v;
  };
  auto num = [&](const char* k, std::int64_t v, bool omitZero) {
    if (!omitZero || v != 0) o[k] = v;
  };
  str("name", s.Name, false);
  str("rootfs_path", s.RootfsPath, true);
  str("context_path", s.ContextPath, true);
  str("security_level", s.SecurityLevel, true);
  str("image_name", s.ImageName, true);
  str("distro", s.Distro, true);
  str("debian_version", s.DebianVersion, true);
  str("locale", s.Locale, true);
  str("username", s.Username, true);
  str("terminal_theme", s.TerminalTheme, true);
  str("network_mode", s.NetworkMode, true);
  str("network_ip", s.NetworkIP, true);
  str("network_parent", s.NetworkParent, true);
  str("network_gateway", s.NetworkGateway, true);
  str("network_dns", s.NetworkDNS, true);
  o["enable_ssh"] = s.EnableSSH;
  num("ssh_port", s.SSHPort, false);
  o["ssh_forward_enabled"] = s.SSHForwardEnabled;
  num("ssh_forward_port", s.SSHForwardPort, true);
  num("ssh_forward_target_port", s.SSHForwardTargetPort, true);
  str("ssh_forward_target_selector", s.SSHForwardTarget, true);
  o["mount_dev"] = s.MountDev;
  o["allow_disk_device"] = s.AllowDiskDevice;
  o["mount_document"] = s.MountDocument;
  o["mount_document_readonly"] = s.MountDocumentReadOnly;
  o["vostrel_enabled"] = s.VostrelEnabled;
  str("document_uid", s.DocumentUID, true);
  o["mount_clientfs"] = s.MountClientFS;
  o["auto_start"] = s.AutoStart;
  o["auto_snapshot"] = s.AutoSnapshot;
  o["auto_snapshot_paused"] = s.AutoSnapshotPaused;
  num("auto_snapshot_max_days", s.AutoSnapshotMaxDays, true);
  // Written even when there is no selection, as an empty object.
  qx::Json provider = qx::Json::object();
  if (!s.WebshellProvider.PackageID.empty()) provider["package_id"] = s.WebshellProvider.PackageID;
  if (!s.WebshellProvider.ResourceID.empty()) provider["resource_id"] = s.WebshellProvider.ResourceID;
  o["webshell_provider"] = std::move(provider);
  str("created_at", s.CreatedAt, true);
  return qx::json_indent_nonl(o, qx::HtmlEscape::escape);
}

// Each key is bound to a field of s, and unknown keys are ignored so that extra members do not
// make a file unreadable. This returns the raw content: defaults that depend on other fields come
// from normalizeInstanceState. A new setting needs an entry here and in encodeInstanceStateFile,
// or it is lost on save.
instanceState decodeInstanceStateFile(std::string_view bytes) {
  qx::Json doc = qx::parse_json_strict(bytes);
  instanceState s;
  s.VostrelEnabled = true;  // files from before the device bridge existed
  qx::JsonFields f;
  f.add("name", s.Name)
      .add("rootfs_path", s.RootfsPath)
      .add("context_path", s.ContextPath)
      .add("security_level", s.SecurityLevel)
      .add("image_name", s.ImageName)
      .add("distro", s.Distro)
      .add("debian_version", s.DebianVersion)
      .add("locale", s.Locale)
      .add("username", s.Username)
      .add("terminal_theme", s.TerminalTheme)
      .add("network_mode", s.NetworkMode)
      .add("network_ip", s.NetworkIP)
      .add("network_parent", s.NetworkParent)
      .add("network_gateway", s.NetworkGateway)
      .add("network_dns", s.NetworkDNS)
      .add("enable_ssh", s.EnableSSH)
      .add("ssh_port", s.SSHPort)
      .add("ssh_forward_enabled", s.SSHForwardEnabled)
      .add("ssh_forward_port", s.SSHForwardPort)
      .add("ssh_forward_target_port", s.SSHForwardTargetPort)
      .add("ssh_forward_target_selector", s.SSHForwardTarget)
      .add("mount_dev", s.MountDev)
      .add("allow_disk_device", s.AllowDiskDevice)
      .add("mount_document", s.MountDocument)
      .add("mount_document_readonly", s.MountDocumentReadOnly)
      .add("vostrel_enabled", s.VostrelEnabled)
      .add("document_uid", s.DocumentUID)
      .add("mount_clientfs", s.MountClientFS)
      .add("auto_start", s.AutoStart)
      .add("auto_snapshot", s.AutoSnapshot)
      .add("auto_snapshot_paused", s.AutoSnapshotPaused)
      .add("auto_snapshot_max_days", s.AutoSnapshotMaxDays)
      .add("webshell_provider",
           [&s](const qx::Json& v, std::string_view field) {
             // null counts as no selection, but any other non-object is an error, unlike the
             // lenient webshellProviderSelectionFromValue used for payloads.
             if (v.is_null()) return;
             if (!v.is_object()) throw qx::json_type_error(v, field, "webshellProviderSelection");
             qx::JsonFields pf;
             pf.add("package_id", s.WebshellProvider.PackageID).add("resource_id", s.WebshellProvider.ResourceID);
             pf.decode(v, qx::Unknown::ignore);
           })
      .add("created_at", s.CreatedAt);
  f.decode(doc, qx::Unknown::ignore);
  return s;
}

// Copies the value recursively, keeping signed, unsigned and float numbers in their own kinds so
// that large unsigned values are not altered. If an object repeats a key, the last value wins.
qx::SortedJson toSortedJson(const qx::Json& v) {
  switch (v.type()) {
    case qx::Json::value_t::object: {
      qx::SortedJson o = qx::SortedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toSortedJson(it.value());
      return o;
    }
    case qx::Json::value_t::array: {
      qx::SortedJson a = qx::SortedJson::array();
      for (const auto& e : v) a.push_back(toSortedJson(e));
      return a;
    }
    case qx::Json::value_t::string:
      return v.get<std::string>();
    case qx::Json::value_t::boolean:
      return v.get<bool>();
    case qx::Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case qx::Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case qx::Json::value_t::number_float:
      return v.get<double>();
    // Null and any remaining kind, such as binary, become null.
    default:
      return nullptr;
  }
}

// Moves strings out of v instead of copying them, which leaves v's contents unspecified; the
// caller must not read it afterwards. Containers recurse with std::move to keep that benefit at
// every depth.
qx::SortedJson toSortedJson(qx::Json&& v) {
  switch (v.type()) {
    case qx::Json::value_t::object: {
      qx::SortedJson o = qx::SortedJson::object();
      auto& members = o.get_ref<qx::SortedJson::object_t&>();
      for (auto& [key, value] : v.get_ref<qx::Json::object_t&>())
        members.insert_or_assign(key, toSortedJson(std::move(value)));
      return o;
    }
    case qx::Json::value_t::array: {
      qx::SortedJson a = qx::SortedJson::array();
      auto& elems = a.get_ref<qx::SortedJson::array_t&>();
      elems.reserve(v.size());
      for (auto& e : v) elems.push_back(toSortedJson(std::move(e)));
      return a;
    }
    case qx::Json::value_t::string:
      return std::move(v.get_ref<std::string&>());
    default:
      // The cast to const selects the copying overload; without it a moved scalar could come
      // straight back to this function.
      return toSortedJson(static_cast<const qx::Json&>(v));
  }
}

// ---- store ----

instanceStateStore::instanceStateStore()
    : instanceStateStore(
          [] {
            // A variable that is set but empty counts the same as an unset one and gives the
            // default directory.
            auto d = qx::env("QUENLIX_HUX_STATE_DIR");
            return d.empty() ? std::string("/qorapp/var/quenlix/instances") : d;
          }(),
          currentDeployID()) {}

// Every write is synced: a state lost to a crash would lose the instance's settings.
instanceStateStore::instanceStateStore(std::string dir, std::string deployID)
    : files_(std::move(dir), true, decodeInstanceStateFile, normalizeInstanceState, encodeInstanceStateFile),
      deployID_(std::move(deployID)) {}

namespace {

// The file's stamp; nullopt when it cannot be trusted to show a change: a
// file touched in the last two seconds may change again within the same
// timestamp tick (file times are coarse), so it is always read anew.
template <class Stamp>
std::optional<Stamp> settledStamp(const std::string& path) {
  // A failed stat, for instance on a file just removed, also gives nullopt, so list() goes on to
  // the real load.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  Stamp stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtimeNs = ns(st.st_mtim);
  stamp.ctimeNs = ns(st.st_ctim);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With now at 100 s the limit is 98 s: a file changed at 97 s gets a stamp, one changed at 98.5
  // s does not, nor does one dated in the future. ctime is checked as well because a program can
  // set mtime back, while ctime still moves.
  std::int64_t settled = ns(now) - 2'000'000'000;
  if (stamp.mtimeNs >= settled || stamp.ctimeNs >= settled) return std::nullopt;
  return stamp;
}

}  // namespace

// Returns the valid records sorted by name, reusing cached states whose file stamp is unchanged.
// The lock is held throughout, so a save or remove through this store cannot fall between the
// stamps and the load.
std::vector<instanceState> instanceStateStore::list() {
  std::lock_guard lock(mu_);
  std::vector<instanceState> out;
  // Collects the entries still in use and replaces cache_ at the end, so records of files that
  // have disappeared drop out without a separate sweep.
  std::map<std::string, cachedState, std::less<>> seen;
  for (const auto& name : files_.names()) {
    std::string path = files_.pathFor(name);
    auto before = settledStamp<fileStamp>(path);
    std::optional<instanceState> s;
    if (auto hit = cache_.find(name); before && hit != cache_.end() && hit->second.stamp == *before) {
      // The state is copied before extract, which makes hit invalid; the map node itself then
      // moves to seen without another copy.
      s = hit->second.state;
      seen.insert(cache_.extract(hit));
    } else {
      s = files_.load(name);
      // Kept when nothing changed the file while it was read (nor the
      // normalised form written back).
      auto after = settledStamp<fileStamp>(path);
      // The cache takes its own copy because *s is moved into the result below. Two equal stamps
      // show the loaded content belongs to that stamp; otherwise the file is read again on the
      // next call.
      if (s && before && after && *before == *after) seen[name] = cachedState{*after, *s};
    }
    // A record whose name is not a valid instance name never reaches a path or the core.
    if (s && !s->Name.empty() && validInstanceName(s->Name)) out.push_back(std::move(*s));
  }
  cache_ = std::move(seen);
  // Sorts by the name stored in the record; equal names keep the order in which files_.names()
  // gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// Reads through files_ and leaves the cache alone. The lock is still needed, since loading may
// write the normalised form back.
std::optional<instanceState> instanceStateStore::load(std::string_view name) {
  std::lock_guard lock(mu_);
  return files_.load(name);
}

// The cached entry goes before the write, so a failed save costs at most one extra read. The name
// must be taken first because state is moved away, and it is trimmed as normalisation would trim
// it.
void instanceStateStore::save(instanceState state) {
  std::lock_guard lock(mu_);
  cache_.erase(std::string(qx::trim_space(state.Name)));
  files_.save(std::move(state));
}

// Trims the name for the cache key the same way save does, so both address the same entry.
void instanceStateStore::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  cache_.erase(std::string(qx::trim_space(name)));
  files_.remove(name);
}

}  // namespace qx::admin
