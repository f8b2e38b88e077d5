// The publish store: every published HTTP service of the system in one JSON
// file shared by the HTTP process and the SSH-forward daemon.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qx/http.hpp>
#include <qx/json.hpp>

namespace qx::admin {

struct httpPublishRecord {
  std::string ID;
  std::string Token;
  std::string InstanceName;
  std::string Upstream;
  std::string PackageID;
  std::string Subdomain;
  std::string Title;
  std::string IconPNGBase64;
  bool SkipAuth = false;
  std::string InstalledAt;
  std::string CreatedAt;
  bool operator==(const httpPublishRecord&) const = default;
};

// File and reply form: keys in field order, package keys left out when empty.
qx::Json httpPublishRecordJSON(const httpPublishRecord& r);
// Unknown keys ignored; a wrong JSON type throws.
httpPublishRecord httpPublishRecordFromJSON(const qx::Json& v);

void normalizeHTTPPublishRecord(httpPublishRecord& r);
void sortHTTPPublishRecords(std::vector<httpPublishRecord>& records);

struct parsedHTTPPublishUpstream {
  std::string Raw;
  qx::http::Url URL;
  std::string Scheme;
  std::string Hostname;
  std::string Host;
  int Port = 0;
};
// Throws qx::Error "upstream is required", "upstream must be a valid http/https url",
// "upstream must include a host" or "upstream must include a valid port".
parsedHTTPPublishUpstream parseHTTPPublishUpstream(std::string_view text);

// A canonical lower-case version 4 UUID from the OS's cryptographic source.
std::string newRandomUUID();
// Constant-time comparison (tokens are credentials).
bool constantTimeEquals(std::string_view a, std::string_view b);

// QUENLIX_HUX_HTTP_PUBLISH_STORE_PATH (trimmed) or "/qorapp/var/quenlix/http-publishes.json".
std::string httpPublishStorePath();

// Every operation reads the whole file and writes it back when needed. Each
// read-modify-write holds the object's mutex and an exclusive flock on a
// lock file beside the store, so the admin process and the daemon never lose
// each other's writes; writes replace the file (temporary file, fsync, rename,
// mode 0600), so a reader never meets a half-written file. Methods are
// blocking and throw qx::Error.
class httpPublishStore {
 public:
  explicit httpPublishStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  std::vector<httpPublishRecord> list();
  // An empty key matches nothing.
  std::optional<httpPublishRecord> loadByID(std::string_view id);
  std::optional<httpPublishRecord> loadByToken(std::string_view token);
  // The gateway's per-request lookup, without the lock file: answered from the records
  // of the last read while the store file is still the file then read (every write
  // replaces the file, so any write shows as a new file). nullopt when the file must be
  // read again (loadByToken). Only a stat(2); safe on an I/O thread.
  std::optional<std::optional<httpPublishRecord>> loadByTokenIfUnchanged(std::string_view token);
  std::optional<httpPublishRecord> loadByPackageID(std::string_view packageID);
  void save(httpPublishRecord record);
  void remove(std::string_view id);  // the store's `delete`
  void deleteByInstanceName(std::string_view name);
  // The records of a deleted instance, whichever form named it: "name", or "name@OWNER" for an
  // owner in owners (empty ones ignored).
  void deleteByInstance(std::string_view name, const std::vector<std::string>& owners);
  void replaceAll(std::vector<httpPublishRecord> records);

 private:
  struct readResult {
    std::vector<httpPublishRecord> records;
    std::string bytes;
  };
  readResult loadAllLocked();
  void rewriteLocked(std::vector<httpPublishRecord>& records, std::string_view readBytes);
  void writeLocked(const std::vector<httpPublishRecord>& records);

  // The file as last read and normalised (under the lock file), with its records.
  struct fileIdentity {
    unsigned long long dev = 0, ino = 0;
    long long size = -1, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const fileIdentity&) const = default;
  };
  struct snapshot {
    fileIdentity id;
    std::vector<httpPublishRecord> records;
  };
  static std::optional<fileIdentity> identityOf(const std::string& path);
  void remember(const std::vector<httpPublishRecord>& records);

  std::string path_;
  std::mutex mu_;
  std::mutex snapMu_;  // guards snap_ only
  std::shared_ptr<const snapshot> snap_;
};

std::shared_ptr<httpPublishStore> newHTTPPublishStore();

}  // namespace qx::admin
