/*
 * Prepares an instance's root file system from the host: time zone, host name and resolver files,
 * first boot setup and a downloaded binary. Writes into the tree go through rootTree, which
 * resolves relative paths under an open directory descriptor, so a link in the tree cannot lead a
 * write out to the host. prepareLegacyRootfsAssets runs the file steps in sequence. The seed file,
 * setup script and unit belong together: the unit starts the script while the seed exists, and the
 * script deletes the seed when it succeeds. The binary install is a separate coroutine that stages
 * a temporary file, checks its digest and renames it into place.
 */
#include "builds/rootfs_assets.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/http_client.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include "common/shell_quote.h"

namespace qx::admin {

namespace {

[[noreturn]] void fail(std::string_view op, std::string_view path, int err) {
  throw qx::Error(std::string(op) + " " + std::string(path) + ": " + qx::errno_text(err));
}

// Sole owner of one descriptor, with -1 meaning empty. Moving leaves the source at -1, so a
// descriptor is closed once; get() lends it without giving up ownership.
class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  fdHolder(fdHolder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  fdHolder& operator=(fdHolder&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~fdHolder() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A root file system opened as a root: relative paths resolve inside it, absolute links and
// ".." included, as they would inside the instance.
class rootTree {
 public:
  // The tree path itself is looked up on the host in the ordinary way, links included. From then
  // on the descriptor is the anchor and path_ serves only error texts, so renaming the tree does
  // not redirect later operations.
  explicit rootTree(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open", path_, errno);
    root_ = fdHolder(fd);
  }

  std::string show(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // -1 with errno on failure.
  int resolve(std::string_view rel, int flags, mode_t mode = 0) const {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL when no file is to be created, so mode is passed
    // on only with O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string p(rel.empty() ? "." : std::string(rel));
    for (;;) {
      long fd = ::syscall(SYS_openat2, root_.get(), p.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // Under RESOLVE_IN_ROOT the kernel reports EAGAIN when a rename or mount elsewhere races
      // with a ".." step; the lookup is then simply repeated.
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
  }

  // The directory rel with its missing parents (mode 0755 each); returns it opened.
  fdHolder mkdirAll(std::string_view rel) const {
    std::vector<std::string> parts = split(rel);
    std::string prefix;
    fdHolder dir(resolve("", O_PATH | O_DIRECTORY));
    if (dir.get() < 0) fail("open", path_, errno);
    for (const auto& part : parts) {
      std::string next = prefix.empty() ? part : prefix + "/" + part;
      int fd = resolve(next, O_PATH | O_DIRECTORY);
      if (fd < 0 && errno == ENOENT) {
        // dir is the resolved parent: the new directory is made right there, never through a link.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", show(next), errno);
        // fchmod does not work on an O_PATH descriptor, so the new directory is opened for
        // reading. The explicit chmod is needed because the umask may have taken bits from the
        // 0755 given to mkdirat.
        int made = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0) fail("mkdir", show(next), errno);
        if (::fchmod(made, 0755) != 0) {
          // Saved first, since close may overwrite errno.
          int e = errno;
          ::close(made);
          fail("chmod", show(next), e);
        }
        ::close(made);
        fd = resolve(next, O_PATH | O_DIRECTORY);
      }
      if (fd < 0) fail("mkdir", show(next), errno);
      dir = fdHolder(fd);
      prefix = next;
    }
    return dir;
  }

  // Creates missing parents, then truncates and rewrites the file in place, so a failure midway
  // leaves it partly written. A link at rel is followed inside the root and its target rewritten;
  // callers that want to replace the link itself call removeAll first.
  void writeFile(std::string_view rel, std::string_view data, mode_t mode) const {
    auto [dirRel, leaf] = splitLeaf(rel);
    mkdirAll(dirRel);
    int fd = resolve(rel, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) fail("open", show(rel), errno);
    fdHolder f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat", show(rel), errno);
    if (!S_ISREG(st.st_mode)) fail("open", show(rel), EISDIR);
    // The mode given to open counts only for a new file and is cut by the umask. This sets the
    // exact mode in both cases, before any data is written, which matters for the 0600 seed file.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) fail("chmod", show(rel), errno);
    std::size_t off = 0;
    while (off < data.size()) {
      // write may take fewer bytes than asked, so off advances by what was accepted and the loop
      // sends the rest.
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write", show(rel), errno);
      }
      off += static_cast<std::size_t>(n);
    }
  }

  void chmodDir(std::string_view rel, mode_t mode) const {
    // Opened for reading rather than with O_PATH, because fchmod refuses an O_PATH descriptor.
    int fd = resolve(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) fail("chmod", show(rel), errno);
    fdHolder f(fd);
    if (::fchmod(fd, mode) != 0) fail("chmod", show(rel), errno);
  }

  // Whether anything stands at rel (its last element not followed).
  bool exists(std::string_view rel) const {
    auto [dirRel, leaf] = splitLeaf(rel);
    int dfd = resolve(dirRel, O_PATH | O_DIRECTORY);
    if (dfd < 0) {
      if (errno == ENOENT) return false;
      fail("lstat", show(rel), errno);
    }
    fdHolder d(dfd);
    struct stat st {};
    if (::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    fail("lstat", show(rel), errno);
  }

  // Removes whatever stands at rel (its last element not followed); missing is no error.
  void removeAll(std::string_view rel) const {
    auto [dirRel, leaf] = splitLeaf(rel);
    int dfd = resolve(dirRel, O_PATH | O_DIRECTORY);
    if (dfd < 0) {
      if (errno == ENOENT) return;
      fail("remove", show(rel), errno);
    }
    fdHolder d(dfd);
    removeAt(dfd, leaf, show(rel));
  }

  // Stores target as plain text without checking that it exists; an absolute target takes its
  // meaning inside the running instance. An entry already at rel makes this fail with EEXIST, so
  // callers clear the place beforehand.
  void symlink(std::string_view rel, std::string_view target) const {
    auto [dirRel, leaf] = splitLeaf(rel);
    fdHolder d = mkdirAll(dirRel);
    if (::symlinkat(std::string(target).c_str(), d.get(), leaf.c_str()) != 0) {
      throw qx::Error("symlink " + std::string(target) + " " + show(rel) + ": " + qx::errno_text(errno));
    }
  }

 private:
  // Empty elements are dropped: "/etc//systemd/" gives "etc" and "systemd", and "" gives an empty
  // list.
  static std::vector<std::string> split(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= rel.size()) {
      auto j = rel.find('/', i);
      if (j == std::string_view::npos) j = rel.size();
      if (j > i) out.emplace_back(rel.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  // "etc/hosts" gives {"etc", "hosts"} and "tmp" gives {"", "tmp"}, where the empty directory
  // resolves to the root. A trailing slash would give an empty leaf, so paths are passed without
  // one.
  static std::pair<std::string, std::string> splitLeaf(std::string_view rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(rel)};
    return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
  }

  // Removes depth first, working from the parent's descriptor instead of full paths. Links are
  // unlinked, not entered, and an entry that vanishes meanwhile is no error. Each directory level
  // keeps one descriptor open during the recursion.
  static void removeAt(int dirfd, const std::string& leaf, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      fail("remove", shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the directory was swapped for a link after the fstatat
      // above.
      int fd = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fail("remove", shown, errno);
      // On success the DIR owns fd and closedir closes it; only the failure branch closes fd
      // directly.
      DIR* d = ::fdopendir(fd);
      if (!d) {
        int e = errno;
        ::close(fd);
        fail("remove", shown, e);
      }
      // The names are collected before anything is deleted, since readdir gives no guarantee about
      // entries that change while the directory is being read.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      for (const auto& n : names) removeAt(::dirfd(d), n, shown + "/" + n);
      ::closedir(d);
      if (::unlinkat(dirfd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("remove", shown, errno);
      return;
    }
    if (::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT) fail("remove", shown, errno);
  }

  std::string path_;
  fdHolder root_;
};

// Reads a file of the host, not of the tree, following links as usual. An empty file gives an
// empty string without an error.
std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open", path, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail("read", path, EIO);
  return ss.str();
}

std::string treePath(std::string_view tree) {
  std::string t(qx::trim_space(tree));
  return t;
}

qx::Error notExist() { return qx::Error("file does not exist"); }

// These three must stay in agreement: the presence check uses the full target, while the staged
// file is created in the directory and renamed to the leaf.
constexpr std::string_view kBramoDir = "usr/bin";
constexpr std::string_view kBramoTarget = "usr/bin/bramo";
constexpr const char* kBramoLeaf = "bramo";

// The fallback applies only when the variable is unset. One that is set but blank gives an empty
// string.
std::string envTrimmed(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(qx::trim_space(v)) : std::string(fallback);
}

// The download's landing place: the target's directory, resolved inside the tree once and held
// open, and the temporary file in it, removed unless it became the target.
struct bramoStaging {
  fdHolder dir;
  std::string dirShown;
  std::string tmpName;
  fdHolder tmp;
  bool moved = false;

  bramoStaging() = default;
  bramoStaging(const bramoStaging&) = delete;
  bramoStaging& operator=(const bramoStaging&) = delete;
  // Runs on every way out of the install, so a failed download or digest check leaves no temporary
  // file. dir is still open here because members are destroyed after this body.
  ~bramoStaging() {
    tmp.reset();
    if (!tmpName.empty() && !moved) ::unlinkat(dir.get(), tmpName.c_str(), 0);
  }

  // Six random bytes become twelve hex digits, a byte 0xa7 adding "a7". O_EXCL guarantees a new
  // file; a name already taken leads to another try, up to 100, and other errors throw at once.
  void createTemp() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char rnd[6];
      if (RAND_bytes(rnd, sizeof rnd) != 1) throw qx::Error("bramo: no random bytes for a temporary name");
      std::string name = ".bramo-";
      static constexpr char hex[] = "0123456789abcdef";
      for (unsigned char c : rnd) {
        name += hex[c >> 4];
        name += hex[c & 15];
      }
      int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // Set only once the file exists, so the destructor does not unlink a name this object did
        // not create.
        tmpName = name;
        tmp = fdHolder(fd);
        return;
      }
      if (errno != EEXIST) fail("open", dirShown + "/" + name, errno);
    }
    fail("open", dirShown + "/.bramo-*", EEXIST);
  }

  void write(const char* data, std::size_t size) {
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(tmp.get(), data + off, size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write", dirShown + "/" + tmpName, errno);
      }
      off += static_cast<std::size_t>(n);
    }
  }

  // Mode 0755, closed, then moved to the target only while nothing stands there (a file that came
  // meanwhile stays, and the temporary file goes).
  void finish() {
    std::string shown = dirShown + "/" + tmpName;
    if (::fchmod(tmp.get(), 0755) != 0) fail("chmod", shown, errno);
    // Closed before the rename because Linux refuses to execute a file that is still open for
    // writing.
    tmp.reset();
    if (::renameat2(dir.get(), tmpName.c_str(), dir.get(), kBramoLeaf, RENAME_NOREPLACE) == 0) {
      moved = true;
      return;
    }
    // moved stays false here, which is what makes the destructor delete the temporary file.
    if (errno == EEXIST) return;
    fail("rename", shown, errno);
  }
};

struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string bramoBinaryURL() { return envTrimmed("QUENLIX_HUX_BRAMO_BINARY_URL", defaultBramoBinaryURL); }
std::string bramoBinarySHA256() { return envTrimmed("QUENLIX_HUX_BRAMO_BINARY_SHA256", ""); }

// Does nothing when the target already stands, whatever its content. Otherwise it makes the
// directory, downloads into a temporary file there, hashes the bytes as they arrive and renames
// only after the digest matched. Any failure throws, and releasing staging then removes the
// temporary file.
qx::awaitable<void> ensureBRAMOBinaryInstalled(qx::Context ctx, std::string treeIn) {
  std::string tree = treePath(treeIn);
  if (tree.empty()) throw qx::Error("rootfs path is required");
  auto staging = std::make_shared<bramoStaging>();
  bool present = false;
  co_await qx::run_blocking([&] {
    rootTree root(tree);
    if (root.exists(kBramoTarget)) {
      present = true;
      return;
    }
    // The directory is opened before the request and held, so the temporary file and the rename
    // use the same directory however long the download takes.
    staging->dir = root.mkdirAll(kBramoDir);
    staging->dirShown = root.show(kBramoDir);
  });
  if (present) co_return;

  qx::http::Client client;
  qx::http::ClientRequest req("GET", bramoBinaryURL());
  auto wctx = qx::whole(ctx);
  qx::http::ClientResponsePtr resp = co_await client.request(wctx, std::move(req));
  if (resp->status != 200) {
    std::string status = resp->status_text();
    resp->close();
    throw qx::Error("download bramo binary failed: " + status);
  }
  staging->createTemp();
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw qx::Error("bramo: sha256 unavailable");
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    std::size_t n = co_await resp->read_some(buf.get(), kChunk);
    if (n == 0) break;
    staging->write(buf.get(), n);
    // Hashes the same buffer that was just written, so the file need not be read again.
    EVP_DigestUpdate(md.get(), buf.get(), n);
  }
  resp->close();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLen = 0;
  EVP_DigestFinal_ex(md.get(), sum, &sumLen);
  std::string got;
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < sumLen; ++i) {
    got += hex[sum[i] >> 4];
    got += hex[sum[i] & 15];
  }
  // An unset digest refuses the install instead of skipping the check. The comparison is by exact
  // text and got is lower-case hex, so the configured value must be lower-case too.
  std::string want = bramoBinarySHA256();
  if (want.empty() || got != want)
    throw qx::Error("bramo binary digest mismatch: got sha256 " + got + ", want " +
                    (want.empty() ? std::string("(none set)") : want));
  staging->finish();
}

// Turns an install failure into a warning, in the log and on the progress sink if there is one, so
// the caller can go on without the binary.
qx::awaitable<void> warnBRAMOBinaryInstall(qx::Context ctx, std::string tree, progressSink progress) {
  // The error text is carried out of the handler because C++ does not allow co_await inside a
  // catch block, and the progress write below needs it.
  std::optional<std::string> failed;
  try {
    co_await ensureBRAMOBinaryInstalled(std::move(ctx), std::move(tree));
  } catch (const std::exception& e) {
    failed = qx::error_text(e);
  }
  if (!failed) co_return;
  std::string line = "WARNING: failed to preinstall bramo: " + *failed;
  qx::logf("%s", line.c_str());
  if (!progress) co_return;
  line += "\n";
  try {
    co_await qx::run_blocking([&] { progress(line); });
  } catch (const std::exception& e) {
    qx::logf("quenlix hux build: progress write failed: %s", qx::error_text(e).c_str());
  }
}

// --- time zone ------------------------------------------------------------------------

std::string normalizeTimezoneName(std::string_view value) {
  std::string v(value);
  for (auto& c : v)
    if (c == '\\') c = '/';
  std::string t(qx::trim_space(v));
  if (t.empty()) return "";
  std::string cleaned = qx::clean_path(t);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) return "";
  return cleaned;
}

std::string timezoneNameFromZoneinfoPath(std::string_view value) {
  std::string p = qx::clean_path(qx::trim_space(value));
  std::string base = qx::clean_path(zoneinfoBasePath);
  if (p.empty() || p[0] != '/') return "";  // a relative target against the absolute base
  std::string rel;
  if (p == base) {
    rel = ".";
  } else if (p.starts_with(base + "/")) {
    rel = p.substr(base.size() + 1);
  } else {
    return "";  // outside the base: its relative form begins with "../"
  }
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return "";
  return normalizeTimezoneName(rel);
}

// Tries the TZ variable, the host's time zone file and the target of its local time link, in that
// order; the first usable name wins. An unreadable file or a local time file that is no link just
// leads to the next choice.
std::string defaultInitTimezone() {
  if (const char* tz = std::getenv("TZ")) {
    if (auto n = normalizeTimezoneName(tz); !n.empty()) return n;
  }
  try {
    if (auto n = normalizeTimezoneName(readHostFile(std::string(huxTimezoneFilePath))); !n.empty()) return n;
  } catch (const qx::Error&) {
  }
  char buf[4096];
  ssize_t n = ::readlink(std::string(huxLocaltimePath).c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the name is built from the returned length.
  if (n > 0) {
    if (auto name = timezoneNameFromZoneinfoPath(std::string_view(buf, static_cast<std::size_t>(n))); !name.empty()) {
      return name;
    }
  }
  // The C library names no zone for a local time file; this matches a runtime that calls it "Local".
  return "UTC";
}

std::string resolveZoneinfoName(std::string_view value) {
  std::string n = normalizeTimezoneName(value);
  if (n.empty()) throw qx::Error("invalid timezone");
  return n;
}

// Stands in for a zone missing from the host's zone directory. The host's local time file holds
// the data of one zone only, so any name other than the host's own is reported as not existing.
std::string resolveCurrentLocaltimeSourcePath(std::string_view name) {
  if (normalizeTimezoneName(name) != defaultInitTimezone()) throw notExist();
  std::string path(huxLocaltimePath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) throw qx::Error("invalid localtime source");
  return path;
}

std::string resolveZoneinfoSourcePath(std::string_view name) {
  std::string base = qx::clean_path(zoneinfoBasePath);
  std::string candidate = qx::clean_path(base + "/" + std::string(name));
  // Checked after cleaning, so ".." elements in the name cannot select a file outside the zone
  // directory, and an empty name, which yields the base itself, is refused.
  if (candidate == base || !candidate.starts_with(base + "/")) throw qx::Error("invalid timezone");
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw qx::Error("invalid timezone");
    return candidate;
  }
  if (errno == ENOENT) return resolveCurrentLocaltimeSourcePath(name);
  fail("stat", candidate, errno);
}

void writeRootfsTimezone(std::string_view treeIn, std::string_view zone) {
  std::string tree = treePath(treeIn);
  if (tree.empty()) throw qx::Error("instance rootfs_path is required for timezone setup");
  struct stat st {};
  if (::stat(tree.c_str(), &st) != 0) fail("stat", tree, errno);
  if (!S_ISDIR(st.st_mode)) throw qx::Error("instance rootfs_path is not a directory");
  // The zone is resolved and its data read before the tree is touched, so an invalid or missing
  // zone leaves the tree as it was.
  std::string name = resolveZoneinfoName(zone);
  std::string source = resolveZoneinfoSourcePath(name);
  std::string data = readHostFile(source);
  rootTree root(tree);
  root.mkdirAll("etc");
  root.writeFile("etc/timezone", name + "\n", 0644);
  // etc/localtime is commonly a link to a zone file. Without the removal, writeFile would follow
  // it and overwrite that zone's data inside the tree.
  root.removeAll("etc/localtime");
  root.writeFile("etc/localtime", data, 0644);
}

// --- network files ------------------------------------------------------------------------

void ensureLegacyNetworkFiles(std::string_view tree, const payloadMap& payload) {
  std::string name = payloadText(payload, "name");
  if (name.empty()) throw qx::Error("instance name is required");
  rootTree root(treePath(tree));
  root.mkdirAll("etc");
  root.writeFile("etc/hostname", name + "\n", 0644);
  root.writeFile("etc/hosts",
                 "127.0.0.1 localhost\n127.0.1.1 " + name +
                     "\n::1 localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n",
                 0644);
  // Whatever the image brought goes first, because symlink does not replace an existing entry. The
  // new link may dangle until the resolver service runs in the instance.
  root.removeAll("etc/resolv.conf");
  root.symlink("etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf");
}

// --- seed, script, unit ---------------------------------------------------------------------

std::string sha512CryptHash(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // "$6$" selects SHA-512 crypt; count 0 takes the default cost, and the null random bytes let the
  // library draw the salt from the system.
  if (!::crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) {
    throw qx::Error("crypt salt: " + qx::errno_text(errno));
  }
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  std::string pw(password);
  const char* out = ::crypt_rn(pw.c_str(), salt, &data, sizeof data);
  std::memset(pw.data(), 0, pw.size());
  // Failure shows either as null or as a string beginning with "*", which no valid hash does.
  if (!out || out[0] == '*') throw qx::Error("crypt: " + qx::errno_text(errno));
  // out points into data, so the hash is copied before data is cleared.
  std::string hash(out);
  std::memset(&data, 0, sizeof data);
  return hash;
}

// Builds the shell assignments that the setup script sources. Values are quoted because a hash
// contains "$", which the shell would otherwise expand. A missing user becomes root, an empty
// password stays an empty hash so that the script sets none, and absent package switches become 0.
std::string legacySeedEnvText(const payloadMap& payload) {
  std::string user = payloadText(payload, "username");
  if (user.empty()) user = "root";
  std::string password = payloadText(payload, "password");
  std::string hash = password.empty() ? std::string() : sha512CryptHash(password);
  std::memset(password.data(), 0, password.size());
  bool kde = payloadSwitch(payload, "package_kde").value_or(false);
  bool xfce = payloadSwitch(payload, "package_xfce").value_or(false);
  return "QUENLIX_USERNAME=" + shellQuote(user) + "\n" + "QUENLIX_PASSWORD=" + shellQuote(hash) + "\n" +
         "QUENLIX_PKG_KDE=" + (kde ? "1" : "0") + "\n" + "QUENLIX_PKG_XFCE=" + (xfce ? "1" : "0") + "\n";
}

void writeLegacySeedEnv(std::string_view tree, const payloadMap& payload) {
  rootTree root(treePath(tree));
  root.mkdirAll("etc/quenlix");
  // Mode 0600 because the file holds the password hash until the setup script deletes it.
  root.writeFile("etc/quenlix/seed.env", legacySeedEnvText(payload), 0600);
}

// With "set -e" a failing step stops the script before the seed is deleted and the marker written,
// so the next boot tries again. The steps therefore have to stand repetition: user and groups are
// created only if missing, and configuration files are overwritten. Failures of chmod and loginctl
// are tolerated through "|| true". The variable names must match those of legacySeedEnvText.
std::string legacySetupScriptText() {
  // The text starts right after the delimiter because "#!" must be the first two bytes of the
  // file.
  return R"SCRIPT(#!/bin/bash
set -euo pipefail

if [ -e /var/lib/quenlix/initialized ]; then
  exit 0
fi
mkdir -p /var/lib/quenlix

if [ -f /etc/quenlix/seed.env ]; then
  set -a
  . /etc/quenlix/seed.env
  set +a
fi

username="${QUENLIX_USERNAME:-root}"
password_hash="${QUENLIX_PASSWORD:-}"
pkg_kde="${QUENLIX_PKG_KDE:-0}"
pkg_xfce="${QUENLIX_PKG_XFCE:-0}"

if command -v pacman-key >/dev/null 2>&1; then
  rm -rf /etc/pacman.d/gnupg
  install -d -m 700 /etc/pacman.d/gnupg
  pacman-key --init
  pacman-key --populate archlinux
fi

if ! id "$username" >/dev/null 2>&1; then
  useradd -m -U -s /bin/bash "$username"
fi

for group in sudo wheel; do
  if ! getent group "$group" >/dev/null 2>&1; then
    groupadd "$group"
  fi
done
usermod -a -G sudo,wheel "$username"

if [ -f /etc/login.defs ]; then
  if grep -q '^ENCRYPT_METHOD' /etc/login.defs; then
    sed -i 's/^ENCRYPT_METHOD.*/ENCRYPT_METHOD SHA512/' /etc/login.defs
  else
    printf '\nENCRYPT_METHOD SHA512\n' >> /etc/login.defs
  fi
fi

if [ -n "$password_hash" ]; then
  printf '%s:%s\n' "$username" "$password_hash" | chpasswd -e
fi

mkdir -p /etc/sudoers.d
printf '%s\n' '%wheel ALL=(ALL:ALL) ALL' '%sudo ALL=(ALL:ALL) ALL' > /etc/sudoers.d/90-quenlix
chmod 0440 /etc/sudoers.d/90-quenlix || true

if [ "$pkg_kde" = "1" ]; then
  mkdir -p /etc/sddm.conf.d
  printf '%s\n' '[General]' 'DisplayServer=x11' > /etc/sddm.conf.d/quenlix.conf
fi

if [ "$pkg_xfce" = "1" ]; then
  mkdir -p /etc/lightdm/lightdm.conf.d
  printf '%s\n' '[LightDM]' 'greeter-session=lightdm-gtk-greeter' '[Seat:*]' 'user-session=xfce' > /etc/lightdm/lightdm.conf.d/quenlix.conf
fi

loginctl enable-linger "$username" || true

rm -f /etc/quenlix/seed.env
touch /var/lib/quenlix/initialized
)SCRIPT";
}

void writeLegacySetupScript(std::string_view tree) {
  rootTree root(treePath(tree));
  root.mkdirAll("usr/local/bin");
  // Mode 0755, since the unit executes this path directly; it must stay equal to ExecStart in
  // legacySetupUnitText.
  root.writeFile("usr/local/bin/quenlix-setup.sh", legacySetupScriptText(), 0755);
}

// The condition makes systemd skip the unit once the script has deleted the seed file.
// RemainAfterExit keeps the finished oneshot service shown as active.
std::string legacySetupUnitText() {
  return "[Unit]\n"
         "Description=Quenlix first boot setup\n"
         "ConditionPathExists=/etc/quenlix/seed.env\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/usr/local/bin/quenlix-setup.sh\n"
         "RemainAfterExit=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void writeLegacySetupUnit(std::string_view tree) {
  rootTree root(treePath(tree));
  root.mkdirAll("etc/systemd/system");
  root.writeFile("etc/systemd/system/quenlix-setup.service", legacySetupUnitText(), 0644);
}

// Makes by hand the link that "systemctl enable" would derive from WantedBy=multi-user.target. The
// target is absolute as seen from inside the instance.
void ensureLegacySetupUnitEnabled(std::string_view tree) {
  rootTree root(treePath(tree));
  const std::string link = "etc/systemd/system/multi-user.target.wants/quenlix-setup.service";
  root.mkdirAll("etc/systemd/system/multi-user.target.wants");
  try {
    // A failed removal is not reported here; if the old entry still stands, the symlink call below
    // throws.
    root.removeAll(link);
  } catch (const qx::Error&) {
  }
  root.symlink(link, "/etc/systemd/system/quenlix-setup.service");
}

// A link to /dev/null under etc/systemd/system masks a unit and takes precedence over the one
// shipped by the distribution. With tmp.mount masked, /tmp remains the directory in the root file
// system.
void ensureLegacySystemdMasks(std::string_view tree) {
  rootTree root(treePath(tree));
  for (std::string_view unit : {"systemd-firstboot.service", "tmp.mount"}) {
    std::string link = "etc/systemd/system/" + std::string(unit);
    try {
      root.removeAll(link);
    } catch (const qx::Error&) {
    }
    try {
      root.symlink(link, "/dev/null");
    } catch (const qx::Error&) {
      if (!root.exists(link)) throw;
      // Already there after the removal: the mask stands.
    }
  }
}

// Stops at the first step that throws and keeps what was already written. It can be run again on
// the same tree, since files are rewritten and links replaced; the password then gets a fresh
// salt.
void prepareLegacyRootfsAssets(std::string_view treeIn, const payloadMap& payload) {
  std::string tree = treePath(treeIn);
  {
    rootTree root(tree);
    root.mkdirAll("tmp");
    // mkdirAll creates directories with 0755, so the world-writable mode with the sticky bit is
    // set separately, also on a tmp that already existed.
    root.chmodDir("tmp", 01777);
  }
  writeRootfsTimezone(tree, defaultInitTimezone());
  ensureLegacyNetworkFiles(tree, payload);
  writeLegacySeedEnv(tree, payload);
  writeLegacySetupScript(tree);
  writeLegacySetupUnit(tree);
  ensureLegacySetupUnitEnabled(tree);
  ensureLegacySystemdMasks(tree);
}

}  // namespace qx::admin
