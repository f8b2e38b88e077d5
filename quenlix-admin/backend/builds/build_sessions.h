// Build sessions: one JSON file per unfinished streamed create, with status, progress and the kept log.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qx/json.hpp>

#include "instances/instance_state.h"
#include "common/json_record_files.h"

namespace qx::admin {

inline constexpr std::size_t buildSessionLogLimit = 200000;

struct buildSessionState {
  std::string Name;
  std::string Status;
  bool Active = false;
  std::string RootfsPath;
  std::string ContextPath;
  std::string SecurityLevel;
  std::string BuildHint;
  std::int64_t BuildProgress = 0;
  std::string BuildSource;
  std::string BuildMode;
  std::string ImageName;
  std::string Distro;
  std::string DistroVersion;
  std::string Username;
  std::string NetworkMode;
  std::string NetworkIP;
  std::string NetworkParent;
  std::string NetworkGateway;
  std::string NetworkDNS;
  bool EnableSSH = false;
  std::int64_t SSHPort = 0;
  bool MountDev = false;
  bool AllowDiskDevice = false;
  bool MountDocument = false;
  bool MountDocumentReadOnly = false;
  bool VostrelEnabled = false;
  bool MountClientFS = false;
  bool AutoStart = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Log;

  bool operator==(const buildSessionState&) const = default;

  payloadMap toListMap() const;
  // The whole record as written in the file (keys in member order; empty members left out).
  qx::Json toJSON() const;
};

void normalizeBuildSession(buildSessionState& s);
void updateBuildProgress(buildSessionState& s, std::string_view chunk);
// Throws qx::Error "invalid instance name".
buildSessionState buildSessionFromCreatePayload(const payloadMap& payload);
std::string encodeBuildSessionFile(const buildSessionState& s);  // no final newline
buildSessionState decodeBuildSessionFile(std::string_view bytes);

class buildSessionStore {
 public:
  // Directory from QUENLIX_HUX_BUILD_SESSION_DIR (trimmed) or "/qorapp/var/quenlix/build-sessions".
  buildSessionStore();
  explicit buildSessionStore(std::string dir);

  const std::string& dir() const { return files_.dir(); }
  std::string pathFor(std::string_view name) const { return files_.pathFor(name); }

  // All throw qx::Error on failure; names outside the instance name pattern are never found.
  buildSessionState start(const payloadMap& payload);
  std::optional<buildSessionState> load(std::string_view name);
  void save(buildSessionState s);
  void remove(std::string_view name);  // the store's `delete`
  void append(std::string_view name, std::string_view chunk);
  void markFailed(std::string_view name, std::string_view errorText);
  void setActive(std::string_view name, bool active);
  void clearActiveFlags();
  // Rows of the sessions whose names are not in existing, sorted by name. Sessions of listed names
  // are removed, except one whose build is still active: its log stays readable until it ends.
  std::vector<payloadMap> listMissing(const std::set<std::string>& existing);

 private:
  std::vector<std::string> sessionNamesLocked();

  jsonRecordFiles<buildSessionState> files_;
  std::mutex mu_;
};

}  // namespace qx::admin
