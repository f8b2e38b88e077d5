// Start-up pieces that need no network: program root, font directory and the
// server revision.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "qx/text.hpp"
#include "server.hpp"

namespace vaxo::server {
namespace fs = std::filesystem;

namespace {

std::string executablePath() {
  std::error_code ec;
  // The error code form does not throw for a failed read; the empty result then tells callers that
  // the path is unknown.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The content of a file (through a link); nullopt for what cannot be read as one.
std::optional<std::string> readWhole(const std::string& path) {
  struct stat st {};
  // The type is checked before opening, because opening a named pipe for reading could block until
  // a writer appears.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Checks the input stream, not ss: copying an empty file sets the fail bit on ss, yet it is a
  // valid read that gives an empty string.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string base36(unsigned long long v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The loop runs at least once, so 0 becomes "0". For 36 it first writes "0" and then puts "1" in
  // front, giving "10".
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The executable's own directory wins when it holds runtime/static/index.html; otherwise the
// working directory is used, or "." if that cannot be read.
std::string resolvePluginRoot() {
  std::string exe = executablePath();
  if (!exe.empty()) {
    std::string dir = fs::path(exe).parent_path().string();
    if (fs::is_regular_file(fs::path(dir) / "runtime" / "static" / "index.html")) return dir;
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// The first match wins: the explicit variable, the /qorapp/var volume, the data home, the
// configuration directory, and last a directory under the program root.
std::string ResolveDir(const std::string& rootDir) {
  if (std::string v = qx::env("WEBSHELL_FONT_DIR"); !v.empty()) return v;
  if (isDir("/qorapp/var")) return "/qorapp/var/fonts";
  if (std::string v = qx::env("XDG_DATA_HOME"); !v.empty()) return v + "/morvith-webshell/fonts";
  // The user's configuration directory: none when XDG_CONFIG_HOME is relative.
  std::string config;
  if (auto x = qx::env_raw("XDG_CONFIG_HOME"); x && !x->empty()) {
    // A relative value leaves config empty without falling back to HOME, so the result is the
    // directory under rootDir.
    if ((*x)[0] == '/') config = *x;
  } else if (auto home = qx::env_raw("HOME"); home && !home->empty()) {
    config = *home + "/.config";
  }
  if (!qx::is_blank(config)) return config + "/morvith-webshell/fonts";
  return (fs::path(rootDir) / ".webshell-data" / "fonts").string();
}

// Hashes contents together with paths relative to rootDir, so moving the whole tree elsewhere does
// not change the result. Files that cannot be read are left out.
std::string computeServerRevisionHash(const std::string& rootDir, const std::string& exePath) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto feed = [&](std::string_view s) { EVP_DigestUpdate(md.get(), s.data(), s.size()); };
  // The length is given explicitly; built from the literal alone, the view would stop at the zero
  // byte and be empty.
  const std::string_view zero("\0", 1);
  if (!exePath.empty()) {
    if (auto exe = readWhole(exePath)) {
      feed("exe");
      feed(zero);
      feed(*exe);
      feed(zero);
    }
  }
  // Every non-directory entry under runtime, symbolic links not entered,
  // sorted by the bytes of the full path.
  std::vector<std::string> entries;
  fs::path runtime = fs::path(rootDir) / "runtime";
  std::error_code ec;
  fs::recursive_directory_iterator it(runtime, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A link to a directory passes this test and is listed, but readWhole later rejects it.
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    entries.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so without sorting the same files could give
  // different hashes.
  std::sort(entries.begin(), entries.end());
  for (const auto& full : entries) {
    auto content = readWhole(full);  // a link to a file is read through; others fail and are skipped
    if (!content) continue;
    std::error_code rec;
    auto rel = fs::path(full).lexically_relative(rootDir);
    std::string name = rel.empty() ? full : rel.generic_string();
    feed(name);
    feed(zero);
    feed(*content);
    feed(zero);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af", and the 32 bytes of SHA-256 become 64
    // characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The start time and process id are added to the content hash, so a restart of the same files
// still gets a new revision.
std::string computeServerRevision(const std::string& rootDir) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return computeServerRevisionHash(rootDir, executablePath()) + ":" +
         base36(static_cast<unsigned long long>(ns)) + ":" + std::to_string(::getpid());
}

}  // namespace vaxo::server
