// Desired state of the instances this service manages: the record, its file form, the
// normalisation every read and write applies, the directory store and the payload conversions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qx/json.hpp>

#include "common/json_record_files.h"
#include "common/patterns.h"  // validInstanceName

namespace qx::admin {

// A decoded JSON request or create payload: key to any JSON value.
using payloadMap = qx::SortedJson;  // always an object; keys come out sorted

// The same JSON value with every object's keys sorted.
qx::SortedJson toSortedJson(const qx::Json& v);
// The same, taking the strings and containers of v (left empty) instead of copying them.
qx::SortedJson toSortedJson(qx::Json&& v);

// Payload reading rules shared by the state conversions, the payload shaping and the port rules.
// text: a JSON string, trimmed; anything else "".
std::string payloadText(const payloadMap& payload, std::string_view key);
// switch: only a JSON boolean counts.
std::optional<bool> payloadSwitch(const payloadMap& payload, std::string_view key);
// number: any integer or floating value, fraction cut toward zero; anything else absent.
std::optional<std::int64_t> payloadNumber(const payloadMap& payload, std::string_view key);
bool payloadHas(const payloadMap& payload, std::string_view key);
// The same readers over a row of the list.
class listRow;
std::string rowText(const listRow& row, std::string_view key);
std::optional<bool> rowSwitch(const listRow& row, std::string_view key);
std::optional<std::int64_t> rowNumber(const listRow& row, std::string_view key);

// The web-shell provider chosen for an instance: both ids set or both empty.
struct webshellProviderSelection {
  std::string PackageID;
  std::string ResourceID;

  bool isEmpty() const;
  std::string key() const;
  nlohmann::json toJSON() const;  // {"package_id", "resource_id"}, each left out when empty
  bool operator==(const webshellProviderSelection&) const = default;
};
webshellProviderSelection normalizeWebshellProviderSelection(webshellProviderSelection s);
webshellProviderSelection webshellProviderSelectionFromValue(const nlohmann::json& value);

struct instanceState {
  std::string Name;
  std::string RootfsPath;
  std::string ContextPath;
  std::string SecurityLevel;
  std::string ImageName;
  std::string Distro;
  std::string DebianVersion;
  std::string Locale;
  std::string Username;
  std::string TerminalTheme;
  std::string NetworkMode;
  std::string NetworkIP;
  std::string NetworkParent;
  std::string NetworkGateway;
  std::string NetworkDNS;
  bool EnableSSH = false;
  std::int64_t SSHPort = 0;
  bool SSHForwardEnabled = false;
  std::int64_t SSHForwardPort = 0;
  std::int64_t SSHForwardTargetPort = 0;
  std::string SSHForwardTarget;
  bool MountDev = false;
  bool AllowDiskDevice = false;
  bool MountDocument = false;
  bool MountDocumentReadOnly = false;
  bool VostrelEnabled = false;
  std::string DocumentUID;
  bool MountClientFS = false;
  bool AutoStart = false;
  bool AutoSnapshot = false;
  bool AutoSnapshotPaused = false;
  std::int64_t AutoSnapshotMaxDays = 0;
  webshellProviderSelection WebshellProvider;
  std::string CreatedAt;

  bool operator==(const instanceState&) const = default;

  // Update payload onto this state (only what the payload names with a value of the right kind).
  void applyUpdatePayload(const payloadMap& payload);
  payloadMap toPayloadMap() const;
  // Throws qx::Error on a state that cannot be re-created.
  payloadMap toCreatePayloadWithBindMountOwner(bool bindMountOwner) const;
  nlohmann::json bindMountsPayload(bool bindMountOwner) const;
  payloadMap toListMap() const;
  // Adds the keys of toListMap that row (an object) lacks; its own values stay.
  void addListKeys(payloadMap& row) const;
  void addListKeysTo(listRow& row) const;
  // put(key, make) for every key of the list form, in one place for both (defined where they are).
  template <class Put>
  void putListKeys(Put&& put) const;

  std::string mountUID() const;
  std::string documentMountSourcePath() const;
  std::string clientFSMountSourcePath() const;

  std::int64_t effectiveSSHServicePort() const;
  std::int64_t effectiveSSHForwardPort() const;
  std::int64_t effectiveSSHForwardTargetPort() const;
};

std::int64_t defaultSSHForwardTargetPort(std::string_view mode, bool sshEnabled, std::int64_t servicePort,
                                         std::int64_t sshPort);
void normalizeInstanceState(instanceState& s);
// Throws qx::Error "mount_document requires document uid" / "mount_clientfs requires document uid".
void validateDocumentMountState(const instanceState& s);
// Throws qx::Error "invalid instance name" or a document-mount error.
instanceState stateFromCreatePayload(const payloadMap& payload);

// File form: keys in field order, two-space indentation, no final newline, "<", ">" and "&"
// escaped, invalid UTF-8 as U+FFFD.
std::string encodeInstanceStateFile(const instanceState& s);
// Strict decode: a known key with a value of the wrong JSON type throws; unknown keys are ignored;
// a missing "vostrel_enabled" reads as true. Not normalised.
instanceState decodeInstanceStateFile(std::string_view bytes);

class instanceStateStore {
 public:
  // Directory from QUENLIX_HUX_STATE_DIR (trimmed) or "/qorapp/var/quenlix/instances";
  // deploy id from currentDeployID(). Touches no file.
  instanceStateStore();
  instanceStateStore(std::string dir, std::string deployID);

  const std::string& dir() const { return files_.dir(); }
  const std::string& deployID() const { return deployID_; }

  // All methods throw qx::Error (or std::system_error) on failure.
  std::vector<instanceState> list();
  std::optional<instanceState> load(std::string_view name);
  void save(instanceState state);
  void remove(std::string_view name);  // the store's `delete`

  std::string pathFor(std::string_view name) const { return files_.pathFor(name); }

 private:
  // A state file as it was when it was decoded: list() decodes again only
  // files that changed since (their identity, size or times differ).
  struct fileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const fileStamp&) const = default;
  };
  struct cachedState {
    fileStamp stamp;
    instanceState state;
  };

  jsonRecordFiles<instanceState> files_;
  std::string deployID_;
  std::mutex mu_;
  std::map<std::string, cachedState, std::less<>> cache_;  // by name; under mu_
};

}  // namespace qx::admin
