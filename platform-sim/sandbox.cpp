#include "sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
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



// The start time of a process (field 22 of its stat), "" when it is gone:
// tells a living holder from a reused pid.
std::string start_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

// Starts the instance's holder: a sandbox in a session of its own whose PID
// namespace, mounts and IPC every command of the instance joins, so that
// processes a command leaves behind (daemons) live on as in an instance.
// Returns the pid of the namespace's first process.
pid_t start_holder(const std::string& dir) {
  std::vector<std::string> cmd = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                  "--unshare-pid", "--unshare-ipc"};
  for (const char* part : kWritableDirs) {
    cmd.push_back("--bind");
    cmd.push_back(dir + "/" + part_dir(part));
    cmd.push_back(part);
  }
  int info[2];
  if (::pipe2(info, O_CLOEXEC) != 0) throw std::runtime_error("sandbox: pipe failed");
  cmd.insert(cmd.end(), {"--info-fd", "3", "--chdir", "/", "--", "/bin/sleep", "infinity"});
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t first = ::fork();
  if (first < 0) throw std::runtime_error("sandbox: fork failed");
  if (first == 0) {
    // Detached twice over: no session, no process group and no parent of ours.
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(info[1], 3);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp("bwrap", argv.data());
    _exit(127);
  }
  ::close(info[1]);
  int st = 0;
  while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
  }
  // bwrap reports {"child-pid": N} once the namespace exists.
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(info[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('}') != std::string::npos) break;
  }
  ::close(info[0]);
  auto key = got.find("\"child-pid\"");
  if (key == std::string::npos) throw std::runtime_error("sandbox: bwrap did not start: " + got);
  auto colon = got.find(':', key);
  pid_t init = static_cast<pid_t>(std::strtol(got.c_str() + colon + 1, nullptr, 10));
  // bwrap reports before its mounts are in place; the sandbox is ready once
  // its init has started the holding program.
  std::string started = start_time(init);
  for (;;) {
    if (started.empty() || start_time(init) != started) {
      throw std::runtime_error("sandbox: the instance's namespace ended during start-up");
    }
    std::istringstream children(read_file("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children"));
    long child = 0;
    while (children >> child) {
      if (read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n") return init;
    }
    ::usleep(1000);
  }
}

// The living holder of the sandbox directory, started when there is none.
pid_t ensure_holder(const std::string& dir) {
  fs::path record = dir + ".holder";
  std::istringstream in(read_file(record));
  long pid = 0;
  std::string started;
  if (in >> pid >> started && pid > 0 && start_time(static_cast<pid_t>(pid)) == started) {
    return static_cast<pid_t>(pid);
  }
  pid_t holder = start_holder(dir);
  std::string t = start_time(holder);
  if (t.empty()) throw std::runtime_error("sandbox: the instance's namespace ended at once");
  std::ofstream(record, std::ios::trunc) << holder << " " << t << "\n";
  return holder;
}

}  // namespace

// The login user as an instance's image would have it: an entry in passwd,
// group and shadow of the sandbox's own /etc (never the host's).
void add_login_user(const std::string& etc_dir, const std::string& user) {
  const fs::path etc(etc_dir);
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
  pid_t holder = 0;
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
    if (!spec.login_user.empty()) add_login_user((dir / "etc").string(), spec.login_user);
    holder = ensure_holder(dir.string());
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return std::to_string(holder);
}

std::vector<std::string> command(const std::string& sandbox, const std::vector<std::string>& argv) {
  // nsenter forks into the PID namespace and waits: the command stays in the
  // caller's process group, and its exit status (or signal) is nsenter's.
  std::vector<std::string> cmd = {"nsenter", "--target", sandbox, "--mount", "--pid", "--ipc", "--root", "--wd",
                                  "--",      "/usr/bin/env", "-i", std::string("PATH=") + kPath, "HOME=/root",
                                  "USER=root", "LOGNAME=root", "LANG=C.UTF-8"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace sim::sandbox
