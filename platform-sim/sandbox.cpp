#include "sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sim::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// "/usr/local" -> "usr-local": the directory of a mutable part inside the sandbox.
std::string part_dir(std::string_view target) {
  std::string out(target.substr(1));
  for (auto& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

void make_dir(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error("sandbox: mkdir " + p.string() + ": " + std::strerror(errno));
  }
  ::chmod(p.c_str(), mode);  // whatever the umask took away
}

// Copies the host's tree into dst ("cp -a" keeps owners, modes and links).
void copy_tree(const std::string& src, const fs::path& dst) {
  std::string from = src + "/.";
  std::string to = dst.string();
  const char* argv[] = {"/bin/cp", "-a", from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("sandbox: cannot start cp");
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Special files the host keeps in /etc may refuse to copy; the rest is there.
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void append_line(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << line << '\n';
  if (!out) throw std::runtime_error("sandbox: cannot write " + p.string());
}

bool has_entry(const std::string& db, const std::string& name) {
  std::istringstream in(db);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return true;
  }
  return false;
}

// The third field of every line (uid or gid).
std::set<long> ids_of(const std::string& db) {
  std::set<long> ids;
  std::istringstream in(db);
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(':');
    if (a == std::string::npos) continue;
    auto b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    auto c = line.find(':', b + 1);
    ids.insert(std::strtol(line.substr(b + 1, c - b - 1).c_str(), nullptr, 10));
  }
  return ids;
}

bool valid_user_name(const std::string& u) {
  if (u.empty() || u.size() > 32 || u[0] == '-') return false;
  for (char c : u) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The login user as an instance's image would have it: an entry in passwd,
// group and shadow of the sandbox's own /etc (never the host's).
void add_login_user(const fs::path& etc, const std::string& user) {
  if (!valid_user_name(user)) return;
  std::string passwd = read_file(etc / "passwd");
  if (has_entry(passwd, user)) return;
  std::string group = read_file(etc / "group");
  auto used = ids_of(passwd);
  auto used_g = ids_of(group);
  long id = 1000;
  while (used.count(id) || used_g.count(id)) ++id;
  std::string ids = std::to_string(id);
  append_line(etc / "passwd", user + ":x:" + ids + ":" + ids + "::/home/" + user + ":/bin/bash");
  if (!has_entry(group, user)) append_line(etc / "group", user + ":x:" + ids + ":");
  if (fs::exists(etc / "shadow")) append_line(etc / "shadow", user + ":!:19000:0:99999:7:::");
}

}  // namespace

std::string default_base_dir() {
  const char* v = std::getenv("QX_SIM_SANDBOX_DIR");
  if (v && *v) return v;
  return "/qorapp/var/platform-sim/sandboxes";
}

std::string prepare(const Spec& spec) {
  if (spec.instance.empty() || spec.instance.find('/') != std::string::npos || spec.instance == "." ||
      spec.instance == "..") {
    throw std::runtime_error("sandbox: invalid instance name");
  }
  std::error_code ec;
  fs::create_directories(spec.base_dir, ec);
  if (ec) throw std::runtime_error("sandbox: mkdir " + spec.base_dir + ": " + ec.message());
  fs::path dir = fs::path(spec.base_dir) / spec.instance;
  fs::path lock_path = fs::path(spec.base_dir) / (spec.instance + ".lock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("sandbox: open " + lock_path.string() + ": " + std::strerror(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  try {
    fs::path done = dir / ".ready";
    if (!fs::exists(done)) {
      make_dir(dir, 0755);
      for (const char* part : kWritableDirs) {
        std::string p = part;
        mode_t mode = p == "/tmp" ? 01777 : p == "/root" ? 0700 : 0755;
        make_dir(dir / part_dir(p), mode);
      }
      copy_tree("/etc", dir / "etc");
      for (const char* sub : {"bin", "sbin", "lib", "share", "src"}) make_dir(dir / "usr-local" / sub, 0755);
      for (const char* sub : {"lib", "log", "cache"}) make_dir(dir / "var" / sub, 0755);
      make_dir(dir / "var" / "tmp", 01777);
      std::ofstream(done) << "\n";
    }
    if (!spec.login_user.empty()) add_login_user(dir / "etc", spec.login_user);
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return dir.string();
}

std::vector<std::string> command(const std::string& sandbox_dir, const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {
      "bwrap",       "--ro-bind", "/",           "/",      "--dev",      "/dev",
      "--proc",      "/proc",     "--unshare-pid", "--unshare-ipc", "--die-with-parent",
      "--clearenv",  "--setenv",  "PATH",        kPath,    "--setenv",   "HOME",
      "/root",       "--setenv",  "USER",        "root",   "--setenv",   "LOGNAME",
      "root",        "--setenv",  "LANG",        "C.UTF-8"};
  for (const char* part : kWritableDirs) {
    cmd.push_back("--bind");
    cmd.push_back(sandbox_dir + "/" + part_dir(part));
    cmd.push_back(part);
  }
  cmd.push_back("--chdir");
  cmd.push_back("/");
  cmd.push_back("--");
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace sim::sandbox
