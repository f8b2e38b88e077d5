/*
 * Keeps publish records in one JSON file, and checks, parses and masks their upstream URLs. Store
 * operations take mu_, then the lock file, then go through loadAllLocked, which normalises and
 * sorts the records, writes back what changed and remembers the result as a snapshot. A change
 * edits the loaded vector and replaces the file, so the snapshot no longer fits and the next token
 * lookup reads again. Separately, lockPackageID queues coroutines by package id in memory, which
 * orders work within one store object but not between processes.
 */
#include "publish/publish_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/gen_delim_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <qx/error.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "common/json_reply.h"
#include "common/atomic_file.h"

namespace qx::admin {

namespace {

constexpr std::string_view kDefaultStorePath = "/qorapp/var/quenlix/http-publishes.json";

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

std::string errnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// "/a/b.json" creates "/a"; a bare file name or a file directly under "/" has no parent to create,
// so nothing is done.
void ensureParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), 0755);
}

// Exclusive advisory lock on "<store>.lock", held across both processes for
// one read-modify-write. The store file itself is replaced by rename, so the
// lock lives on a file that is never replaced.
class storeFileLock {
 public:
  explicit storeFileLock(const std::string& storePath) {
    ensureParentDir(storePath);
    std::string lockPath = storePath + ".lock";
    // Close-on-exec matters because flock belongs to the open file description: a child process
    // that inherited the descriptor would keep the lock after this object closed its own.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw qx::Error("open " + lockPath + ": " + errnoText(errno));
    // Blocks until the other holder lets go. A signal may interrupt the wait, which is no failure,
    // so only other errors give up.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd_);
      throw qx::Error("lock " + lockPath + ": " + errnoText(e));
    }
  }
  ~storeFileLock() { ::close(fd_); }  // closing releases the lock
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // counts on it.
  storeFileLock(const storeFileLock&) = delete;
  storeFileLock& operator=(const storeFileLock&) = delete;

 private:
  int fd_ = -1;
};

std::string serialize(const std::vector<httpPublishRecord>& records) {
  qx::Json arr = qx::Json::array();
  for (const auto& r : records) arr.push_back(httpPublishRecordJSON(r));
  return marshalIndentedJSON(arr);
}

// Shared look-up by one text field, chosen through a member pointer. The key is trimmed to match
// the stored values, which normalizeHTTPPublishRecord has trimmed; the first match in file order
// wins.
std::optional<httpPublishRecord> findFirst(const std::vector<httpPublishRecord>& records,
                                           std::string_view key, std::string httpPublishRecord::*field,
                                           bool constantTime) {
  std::string k = trimmed(key);
  // Optional fields such as PackageID are often empty, so an empty key would otherwise match the
  // first record without one.
  if (k.empty()) return std::nullopt;
  for (const auto& r : records) {
    const std::string& v = r.*field;
    if (constantTime ? constantTimeEquals(v, k) : v == k) return r;
  }
  return std::nullopt;
}

}  // namespace

qx::Json httpPublishRecordJSON(const httpPublishRecord& r) {
  qx::Json o = qx::Json::object();
  o["id"] = r.ID;
  o["token"] = r.Token;
  o["instance_name"] = r.InstanceName;
  o["upstream"] = r.Upstream;
  // Optional fields are written only when set, so a record read from a file without these keys
  // serialises back to the same text and causes no rewrite.
  if (!r.PackageID.empty()) o["package_id"] = r.PackageID;
  if (!r.Subdomain.empty()) o["subdomain"] = r.Subdomain;
  if (!r.Title.empty()) o["title"] = r.Title;
  if (!r.IconPNGBase64.empty()) o["icon_png_base64"] = r.IconPNGBase64;
  if (r.SkipAuth) o["skip_auth"] = true;
  if (!r.InstalledAt.empty()) o["installed_at"] = r.InstalledAt;
  o["created_at"] = r.CreatedAt;
  return o;
}

qx::Json httpPublishRecordReplyJSON(const httpPublishRecord& r) {
  qx::Json o = httpPublishRecordJSON(r);
  // Only the reply's value is replaced; the record and the file keep the password, which is needed
  // to reach the upstream.
  o["upstream"] = maskedHTTPPublishUpstream(r.Upstream);
  return o;
}

httpPublishRecord httpPublishRecordFromJSON(const qx::Json& v) {
  httpPublishRecord r;
  qx::JsonFields f;
  f.add("id", r.ID)
      .add("token", r.Token)
      .add("instance_name", r.InstanceName)
      .add("upstream", r.Upstream)
      .add("package_id", r.PackageID)
      .add("subdomain", r.Subdomain)
      .add("title", r.Title)
      .add("icon_png_base64", r.IconPNGBase64)
      .add("skip_auth", r.SkipAuth)
      .add("installed_at", r.InstalledAt)
      .add("created_at", r.CreatedAt);
  f.decode(v, qx::Unknown::ignore);
  return r;
}

void normalizeHTTPPublishRecord(httpPublishRecord& r) {
  for (std::string* s : {&r.ID, &r.Token, &r.InstanceName, &r.Upstream, &r.PackageID, &r.Subdomain, &r.Title,
                         &r.IconPNGBase64, &r.InstalledAt, &r.CreatedAt})
    *s = trimmed(*s);
  // A record without a creation time gets the current one. During a load this changes the
  // serialised text, so rewriteLocked stores it and later reads see the same time instead of a new
  // one.
  if (r.CreatedAt.empty()) r.CreatedAt = qx::format_rfc3339(std::chrono::system_clock::now());
}

// Orders by the CreatedAt text, then by ID. Records equal in both keep their relative order, so
// sorting a sorted list changes nothing and a plain read does not rewrite the file.
void sortHTTPPublishRecords(std::vector<httpPublishRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const httpPublishRecord& a, const httpPublishRecord& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
}

namespace {

// Every character that may stand in a URL as it is, but "%": escapes stay as written. The
// brackets stand as they are only around an IPv6 host; a second attempt escapes them (a path
// such as "/a[1]").
constexpr auto kURLChars = boost::urls::unreserved_chars + boost::urls::gen_delim_chars +
                           boost::urls::sub_delim_chars;
constexpr auto kURLCharsWithoutBrackets = kURLChars - '[' - ']';

// Encodes the pieces between percent signs and copies each "%" itself, so existing escapes are not
// escaped again: "/a b%20c" becomes "/a%20b%20c", not "/a%20b%2520c".
std::string escapeForURL(std::string_view raw, const boost::urls::grammar::lut_chars& keep) {
  std::string out;
  for (std::size_t from = 0;;) {
    std::size_t pct = raw.find('%', from);
    out += boost::urls::encode(raw.substr(from, pct == std::string_view::npos ? pct : pct - from), keep);
    if (pct == std::string_view::npos) return out;
    out += '%';
    from = pct + 1;
  }
}

// An upstream is kept as written, with characters a URL must escape in its path or query ("<",
// a space) unescaped. Parsing is done on the escaped form; escapes have to be added after the
// authority only, so the scheme and authority of both forms sit at the same offsets.
struct escapedUpstream {
  escapedUpstream() = default;
  escapedUpstream(const escapedUpstream&) = delete;  // url points into text
  escapedUpstream& operator=(const escapedUpstream&) = delete;
  std::string text;
  boost::urls::url_view url;
};
// One parsing attempt with a given set of kept characters. On success out.url views out.text, so
// the text must not be changed while the URL is in use.
bool parseEscapedUpstreamKeeping(const std::string& raw, const boost::urls::grammar::lut_chars& keep,
                                 escapedUpstream& out) {
  out.text = escapeForURL(raw, keep);
  auto parsed = boost::urls::parse_uri(out.text);
  if (!parsed) return false;
  out.url = *parsed;
  if (out.url.has_authority()) {
    std::string_view authority = out.url.encoded_authority();
    // The encoded views point into out.text, so subtracting the pointers gives an offset. Each raw
    // character before that offset must have been copied unchanged, or offsets in the two forms
    // would drift apart and maskedHTTPPublishUpstream would cut in the wrong place.
    std::size_t authorityEnd = static_cast<std::size_t>(authority.data() - out.text.data()) + authority.size();
    for (std::size_t i = 0; i < authorityEnd && i < raw.size(); ++i)
      if (raw[i] != '%' && !keep(raw[i])) return false;
    // A path right behind the authority starts with "/": in "h:+80/" the "+80" is a bad port,
    // not a path.
    std::string_view path = out.url.encoded_path();
    if (!path.empty() && path.front() != '/') return false;
  }
  return true;
}

bool parseEscapedUpstream(const std::string& raw, escapedUpstream& out) {
  // Control characters are refused before escaping, which would turn them into valid "%0A"-style
  // text. The unsigned type keeps UTF-8 bytes from 0x80 up from turning negative and being refused
  // as well.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return false;
  return parseEscapedUpstreamKeeping(raw, kURLChars, out) ||
         parseEscapedUpstreamKeeping(raw, kURLCharsWithoutBrackets, out);
}

}  // namespace

// Works on two forms of the text: Raw keeps the trimmed input, while URL is parsed from the
// escaped form. The scheme, host and port are then checked in that order, so the first failing
// part decides the error.
parsedHTTPPublishUpstream parseHTTPPublishUpstream(std::string_view text) {
  std::string raw = trimmed(text);
  if (raw.empty()) throw qx::Error("upstream is required");
  const qx::Error invalid("upstream must be a valid http/https url");
  // A fragment never reaches a server: it is no valid upstream.
  if (raw.find('#') != std::string::npos) throw invalid;
  escapedUpstream escaped;
  if (!parseEscapedUpstream(raw, escaped)) throw invalid;
  qx::http::Url url;
  try {
    url = qx::http::parse_url(escaped.text);
  } catch (const std::exception&) {
    throw invalid;
  }
  if (url.scheme != "http" && url.scheme != "https") throw invalid;
  std::string hostname = trimmed(url.hostname());
  if (hostname.empty()) throw qx::Error("upstream must include a host");
  std::string portText = url.port();
  long port = 0;
  if (portText.empty()) {
    port = url.scheme == "http" ? 80 : 443;
  } else {
    // At most five digits keeps strtol far from overflow. Other text gives 0 and fails the range
    // check below, as does "70000", which is all digits but above 65535.
    bool digits = portText.size() <= 5 &&
                  std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    port = digits ? std::strtol(portText.c_str(), nullptr, 10) : 0;
  }
  if (port < 1 || port > 65535) throw qx::Error("upstream must include a valid port");
  parsedHTTPPublishUpstream out;
  out.Raw = raw;
  out.Scheme = url.scheme;
  out.Hostname = hostname;
  out.Port = static_cast<int>(port);
  // A colon in the host name means an IPv6 address, which needs brackets to keep its colons apart
  // from the port: "::1" with 8080 gives "[::1]:8080", "h" with 80 gives "h:80".
  out.Host = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" +
             std::to_string(port);
  out.URL = std::move(url);
  return out;
}

// Finds the password in the escaped form and cuts it out of the original text. Text that does not
// parse, or has no password, comes back unchanged, outer blanks included.
std::string maskedHTTPPublishUpstream(std::string_view upstream) {
  std::string raw(upstream);
  std::string_view t = qx::trim_space(raw);
  escapedUpstream escaped;
  if (!parseEscapedUpstream(std::string(t), escaped) || !escaped.url.has_password() ||
      escaped.url.encoded_password().empty())
    return raw;
  std::size_t lead = static_cast<std::size_t>(t.data() - raw.data());
  std::string_view password = escaped.url.encoded_password();
  std::size_t at = lead + static_cast<std::size_t>(password.data() - escaped.text.data());
  return raw.replace(at, password.size(), "***");
}

std::string newRandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw qx::Error("random source is unavailable");
  // The high half of byte 6 becomes the version digit 4 (0xff turns into 0x4f). The top two bits
  // of byte 8 become binary 10, the variant, so its first digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the time taken can reveal the length but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, which is kept away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string httpPublishStorePath() {
  const char* env = std::getenv("QUENLIX_HUX_HTTP_PUBLISH_STORE_PATH");
  std::string p = env ? trimmed(env) : "";
  return p.empty() ? std::string(kDefaultStorePath) : p;
}

std::shared_ptr<httpPublishStore> newHTTPPublishStore() {
  return std::make_shared<httpPublishStore>(httpPublishStorePath());
}

// A key present in held is locked; its queue holds the waiters in arrival order. A release hands
// the lock to the first waiter (granted under mu) before waking it.
struct httpPublishStore::packageLocks {
  struct waiter {
    qx::Event ready;
    bool granted = false;  // under mu
  };
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<waiter>>, std::less<>> held;

  // mu held.
  void releaseLocked(const std::string& key) {
    auto it = held.find(key);
    if (it == held.end()) return;
    if (it->second.empty()) {
      // With no one waiting, removing the entry is what marks the key as free.
      held.erase(it);
      return;
    }
    // The entry stays in the map during a hand-over, so a newcomer still finds the key locked and
    // queues behind the others instead of slipping in.
    auto next = std::move(it->second.front());
    it->second.pop_front();
    next->granted = true;
    next->ready.set();
  }
};

httpPublishStore::httpPublishStore(std::string path)
    : path_(std::move(path)), packageLocks_(std::make_shared<packageLocks>()) {}

httpPublishStore::packageLock::packageLock(std::shared_ptr<packageLocks> locks, std::string key)
    : locks_(std::move(locks)), key_(std::move(key)) {}

httpPublishStore::packageLock::packageLock(packageLock&& other) noexcept
    : locks_(std::move(other.locks_)), key_(std::move(other.key_)) {
  other.locks_.reset();
}

httpPublishStore::packageLock& httpPublishStore::packageLock::operator=(packageLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first; overwriting key_ without this would leave the old key
    // locked and its waiters asleep.
    release();
    locks_ = std::move(other.locks_);
    key_ = std::move(other.key_);
    other.locks_.reset();
  }
  return *this;
}

httpPublishStore::packageLock::~packageLock() { release(); }

// A null locks_ means nothing is held, as after a default construction, a move or an earlier
// release, so calling this again does nothing.
void httpPublishStore::packageLock::release() {
  if (!locks_) return;
  std::lock_guard lk(locks_->mu);
  locks_->releaseLocked(key_);
  locks_.reset();
}

// Takes a free key at once, or queues and suspends until the holder hands it over. Blank ids all
// trim to the same empty key, so they wait for each other too.
qx::awaitable<httpPublishStore::packageLock> httpPublishStore::lockPackageID(std::string_view packageID) {
  std::string key = trimmed(packageID);
  auto locks = packageLocks_;
  std::shared_ptr<packageLocks::waiter> me;
  {
    std::lock_guard lk(locks->mu);
    // Inserting the entry is the act of locking: if the key was absent, this caller holds it and
    // the queue starts empty.
    auto [it, first] = locks->held.try_emplace(key);
    if (!first) {
      me = std::make_shared<packageLocks::waiter>();
      it->second.push_back(me);
    }
  }
  if (me) {
    // Leaving before the wait ends (an exception, or the task destroyed) must neither keep a
    // place in the queue nor keep a lock handed over meanwhile.
    struct withdraw {
      std::shared_ptr<packageLocks> locks;
      std::shared_ptr<packageLocks::waiter> me;
      std::string key;
      bool armed = true;
      ~withdraw() {
        if (!armed) return;
        std::lock_guard lk(locks->mu);
        // Checked under the same mutex that sets granted, so there are just two cases: the lock
        // already belongs to this waiter and passes to the next one, or the waiter is still queued
        // and is taken out.
        if (me->granted) {
          locks->releaseLocked(key);
          return;
        }
        if (auto it = locks->held.find(key); it != locks->held.end()) std::erase(it->second, me);
      }
    } guard{locks, me, key};
    co_await me->ready.wait();
    // From here the returned packageLock is responsible for the release; a guard still armed would
    // release the key a second time.
    guard.armed = false;
  }
  co_return packageLock(std::move(locks), std::move(key));
}

// Needs mu_ and the lock file held. It neither sorts nor calls remember: the next load does both,
// and the replaced file no longer matches the old snapshot.
void httpPublishStore::writeLocked(const std::vector<httpPublishRecord>& records) {
  writeFileAtomic(path_, serialize(records), 0600, true);
}

void httpPublishStore::rewriteLocked(std::vector<httpPublishRecord>& records, std::string_view readBytes) {
  sortHTTPPublishRecords(records);
  // An empty or blank file becomes the literal null, which later reads keep.
  bool nullFile = qx::is_blank(readBytes) || qx::trim_space(readBytes) == "null";
  std::string out = records.empty() && nullFile ? std::string("null\n") : serialize(records);
  // Compared without outer blanks, so a mere difference in the final newline writes nothing.
  // Skipping needless writes also keeps the file's identity, and with it the snapshot, valid
  // across plain reads.
  if (qx::trim_space(out) != qx::trim_space(readBytes)) writeFileAtomic(path_, out, 0600, true);
}

// Reads the file under both locks and may write it. A missing file gives no records and is not
// created here. The returned bytes are those found on disk before any rewrite.
httpPublishStore::readResult httpPublishStore::loadAllLocked() {
  ensureParentDir(path_);
  readResult res;
  auto bytes = readWholeFile(path_);
  if (!bytes) return res;
  res.bytes = std::move(*bytes);
  if (!qx::is_blank(res.bytes)) {
    qx::Json v = qx::parse_json_first(res.bytes);
    if (!v.is_null()) {
      // Thrown before anything is written, so a file holding the wrong kind of value stays as it
      // was found.
      if (!v.is_array()) throw qx::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into records");
      for (const auto& item : v) res.records.push_back(httpPublishRecordFromJSON(item));
    }
  }
  for (auto& r : res.records) normalizeHTTPPublishRecord(r);
  // The order matters: sorting and rewriting come before remember, which must stat the final file
  // and store the records in their final order.
  rewriteLocked(res.records, res.bytes);
  remember(res.records);
  return res;
}

// A replaced file normally has another inode. Size and both times are compared as well, since a
// file system may reuse an inode number.
std::optional<httpPublishStore::fileIdentity> httpPublishStore::identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  fileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  id.ctimeSec = st.st_ctim.tv_sec;
  id.ctimeNsec = st.st_ctim.tv_nsec;
  return id;
}

// Called under the lock file, after any rewrite: the file now holds exactly these records.
void httpPublishStore::remember(const std::vector<httpPublishRecord>& records) {
  auto id = identityOf(path_);
  std::shared_ptr<const snapshot> next;
  // Snapshots are never modified, only swapped, so a reader holding the old pointer can finish
  // with it. If the stat failed, the snapshot is cleared and lookups go back to reading.
  if (id) next = std::make_shared<const snapshot>(snapshot{*id, records});
  std::lock_guard lk(snapMu_);
  snap_ = std::move(next);
}

// The two levels differ: an outer nullopt means the snapshot cannot answer, while an inner one
// means it can and no record has this token.
std::optional<std::optional<httpPublishRecord>> httpPublishStore::loadByTokenIfUnchanged(std::string_view token) {
  std::shared_ptr<const snapshot> snap;
  {
    std::lock_guard lk(snapMu_);
    snap = snap_;
  }
  if (!snap) return std::nullopt;
  auto id = identityOf(path_);
  if (!id || !(*id == snap->id)) return std::nullopt;
  return findFirst(snap->records, token, &httpPublishRecord::Token, true);
}

std::vector<httpPublishRecord> httpPublishStore::list() {
  // The mutex comes before the lock file in every operation, and a new one must keep that order.
  // Destruction runs in reverse, so the lock file is released first.
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  return loadAllLocked().records;
}

std::optional<httpPublishRecord> httpPublishStore::loadByID(std::string_view id) {
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  return findFirst(loadAllLocked().records, id, &httpPublishRecord::ID, false);
}

std::optional<httpPublishRecord> httpPublishStore::loadByToken(std::string_view token) {
  // A cached "not found" is also final here, so unknown tokens cause no read while the file is
  // unchanged.
  if (auto cached = loadByTokenIfUnchanged(token)) return *cached;
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  return findFirst(loadAllLocked().records, token, &httpPublishRecord::Token, true);
}

std::optional<httpPublishRecord> httpPublishStore::loadByPackageID(std::string_view packageID) {
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  return findFirst(loadAllLocked().records, packageID, &httpPublishRecord::PackageID, false);
}

// Inserts the record, or replaces the whole record with the same ID. Fields are checked after
// trimming and before the lock file is taken, so a refused record never touches the store.
void httpPublishStore::save(httpPublishRecord record) {
  std::lock_guard lk(mu_);
  normalizeHTTPPublishRecord(record);
  if (record.ID.empty()) throw qx::Error("publish id is required");
  if (record.Token.empty()) throw qx::Error("publish token is required");
  if (record.InstanceName.empty()) throw qx::Error("instance name is required");
  // Called only for its exceptions; the record keeps the upstream text as given, apart from
  // trimming.
  parseHTTPPublishUpstream(record.Upstream);
  storeFileLock fl(path_);
  auto records = loadAllLocked().records;
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.ID == record.ID; });
  if (it != records.end())
    *it = record;
  else
    records.push_back(record);
  writeLocked(records);
}

// An unknown id is no error; the file is written in either case.
void httpPublishStore::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  std::string k = trimmed(id);
  auto records = loadAllLocked().records;
  std::erase_if(records, [&](const auto& r) { return r.ID == k; });
  writeLocked(records);
}

// Matches the full instance name only: "web" does not remove "web@a", which deleteByInstance can
// do.
void httpPublishStore::deleteByInstanceName(std::string_view name) {
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  std::string k = trimmed(name);
  auto records = loadAllLocked().records;
  std::erase_if(records, [&](const auto& r) { return r.InstanceName == k; });
  writeLocked(records);
}

void httpPublishStore::deleteByInstance(std::string_view name, const std::vector<std::string>& owners) {
  std::string k = trimmed(name);
  if (k.empty()) return;
  // With name "web" and owners {"a"}, records named "web" and "web@a" match but "web@b" does not.
  // The text is split at the first "@", and blanks around both halves are ignored.
  auto names = [&](const httpPublishRecord& r) {
    std::string_view text = qx::trim_space(r.InstanceName);
    auto at = text.find('@');
    if (at == std::string_view::npos) return text == k;
    if (qx::trim_space(text.substr(0, at)) != k) return false;
    std::string_view owner = qx::trim_space(text.substr(at + 1));
    for (const auto& o : owners)
      if (!qx::is_blank(o) && qx::trim_space(o) == owner) return true;
    return false;
  };
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  auto res = loadAllLocked();
  auto records = res.records;
  std::erase_if(records, names);
  // Nothing matched, so the file and the snapshot are left as they are.
  if (records.size() == res.records.size()) return;
  writeLocked(records);
}

void httpPublishStore::replaceAll(std::vector<httpPublishRecord> records) {
  std::lock_guard lk(mu_);
  storeFileLock fl(path_);
  auto res = loadAllLocked();
  for (auto& r : records) normalizeHTTPPublishRecord(r);
  // Catches a list already in stored order. The same records in another order pass on to
  // rewriteLocked, which sorts them and then finds equal text, so that case writes nothing either.
  if (records == res.records) return;
  rewriteLocked(records, res.bytes);
}

}  // namespace qx::admin
