// The publish store: every published HTTP service of the system in one JSON
// file shared by the HTTP process and the SSH-forward daemon.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qx/http.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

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
// The same in API replies, the upstream masked (maskedHTTPPublishUpstream).
qx::Json httpPublishRecordReplyJSON(const httpPublishRecord& r);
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
// Paths, queries and user information are kept as written and not checked; "<" or a space
// there is escaped in URL (path and query as they go on a request line).
parsedHTTPPublishUpstream parseHTTPPublishUpstream(std::string_view text);
// The upstream as shown (pages, replies): a password of its user information becomes "***".
std::string maskedHTTPPublishUpstream(std::string_view upstream);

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
  struct packageLocks;

 public:
  explicit httpPublishStore(std::string path);
  const std::string& path() const { return path_; }

  // Holds one package id of this store object from its look-up through the installation to the
  // save, so that two creates naming one package id run one after the other (the later one then
  // finds the record the first one saved). Released when destroyed (on any thread); waiting
  // holds no thread.
  class packageLock {
   public:
    packageLock() = default;
    packageLock(std::shared_ptr<packageLocks> locks, std::string key);
    packageLock(packageLock&& other) noexcept;
    packageLock& operator=(packageLock&& other) noexcept;
    ~packageLock();

   private:
    void release();
    std::shared_ptr<packageLocks> locks_;
    std::string key_;
  };
  qx::awaitable<packageLock> lockPackageID(std::string_view packageID);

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
  std::shared_ptr<packageLocks> packageLocks_;
  std::mutex mu_;
  std::mutex snapMu_;  // guards snap_ only
  std::shared_ptr<const snapshot> snap_;
};

std::shared_ptr<httpPublishStore> newHTTPPublishStore();

}  // namespace qx::admin
