#include "sim_machines.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sandbox.hpp"
#include "sim_spawn.hpp"

extern char** environ;

namespace sim::machines {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Machine {
  pid_t nspawn = -1;
  pid_t leader = -1;
  std::string rootfs;
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  bool on = false;
  Config config;
  std::map<std::string, Machine> machines;
  std::map<std::string, bool> busy;  // a boot or power-off of that name is under way
};

Registry& reg() {
  static Registry r;
  return r;
}

std::string errno_text(int e) { return std::strerror(e); }

// Runs argv to its end; its exit status (-1 when it could not start).
int run(const std::vector<std::string>& argv, const std::string& log_path = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = log_path.empty() ? std::string("/dev/null") : log_path;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string tree_of(const Target& t) {
  if (!t.rootfs.empty()) return t.rootfs;
  return reg().config.machine_dir + "/" + t.name;
}

bool has_system(const std::string& tree) {
  struct stat st {};
  return ::lstat((tree + "/usr/lib/systemd/systemd").c_str(), &st) == 0;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The machine's init: the child of nspawn that lives in a PID namespace other than ours.
pid_t find_leader(pid_t nspawn) {
  const std::string ours = fs::read_symlink("/proc/self/ns/pid").string();
  std::istringstream kids(read_text("/proc/" + std::to_string(nspawn) + "/task/" + std::to_string(nspawn) +
                                    "/children"));
  pid_t child = 0;
  while (kids >> child) {
    std::error_code ec;
    auto ns = fs::read_symlink("/proc/" + std::to_string(child) + "/ns/pid", ec);
    if (!ec && ns.string() != ours) return child;
  }
  return -1;
}

// The machine has booted far enough that commands find systemd's private socket.
bool booted(pid_t leader) {
  struct stat st {};
  std::string root = "/proc/" + std::to_string(leader) + "/root";
  return ::stat((root + "/run/systemd/private").c_str(), &st) == 0;
}

// Ends the machine of nspawn pid: SIGTERM makes nspawn shut the machine down cleanly; SIGKILL
// after a while. Reaps nspawn (our child).
void stop_nspawn(pid_t nspawn) {
  if (nspawn <= 0) return;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, nspawn, 0));
  ::kill(nspawn, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    pid_t r = ::waitpid(nspawn, &status, WNOHANG);
    if (r == nspawn || (r < 0 && errno == ECHILD)) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  int status = 0;
  while (::waitpid(nspawn, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
}

// Waits until no boot or power-off of name runs, then marks it busy; unmarks on destruction.
class NameTurn {
 public:
  explicit NameTurn(const std::string& name) : name_(name) {
    std::unique_lock lk(reg().mu);
    reg().changed.wait(lk, [&] { return !reg().busy[name_]; });
    reg().busy[name_] = true;
  }
  ~NameTurn() {
    std::lock_guard lk(reg().mu);
    reg().busy[name_] = false;
    reg().changed.notify_all();
  }

 private:
  std::string name_;
};

void power_off_unlocked(const std::string& name);

// Descends from the directory fd into name without following a link; makes it (mode 0755) when
// missing and `make` is set. -1 when it is not a directory of its own.
int open_dir_at(int dir, const std::string& name, bool make) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make && ::mkdirat(dir, name.c_str(), 0755) == 0) {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// The tree's /etc/skel files (regular files only) copied into the new home, owned by the user.
void copy_skel(int root, int home, uid_t uid, gid_t gid) {
  int etc = open_dir_at(root, "etc", false);
  if (etc < 0) return;
  int skel = open_dir_at(etc, "skel", false);
  ::close(etc);
  if (skel < 0) return;
  DIR* d = ::fdopendir(skel);
  if (!d) {
    ::close(skel);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(skel, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    int in = ::openat(skel, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) continue;
    int out = ::openat(home, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out >= 0) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
      }
      [[maybe_unused]] int owned = ::fchown(out, uid, gid);  // best effort, as the copy
      ::close(out);
    }
    ::close(in);
  }
  ::closedir(d);
}

// The login user's home directory, as an account made with a home directory has it: the
// first-boot set-up takes an account that exists as made, and an SSH login starts there. Owned
// by the user, with the tree's /etc/skel files; a home that exists is left as it is. The walk
// never follows a link of the instance's tree.
void make_login_home(const std::string& tree, const std::string& user) {
  std::istringstream db(read_text(tree + "/etc/passwd"));
  std::string line, home;
  long uid = -1, gid = -1;
  while (std::getline(db, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string part;
    while (std::getline(fields, part, ':')) f.push_back(part);
    if (f.size() < 6 || f[0] != user) continue;
    uid = std::strtol(f[2].c_str(), nullptr, 10);
    gid = std::strtol(f[3].c_str(), nullptr, 10);
    home = f[5];
    break;
  }
  if (uid <= 0 || gid < 0 || home.size() < 2 || home[0] != '/') return;
  std::vector<std::string> parts;
  std::istringstream path(home.substr(1));
  std::string part;
  while (std::getline(path, part, '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return;
    parts.push_back(part);
  }
  if (parts.empty()) return;
  int root = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  int dir = ::dup(root);
  for (std::size_t i = 0; i + 1 < parts.size() && dir >= 0; ++i) {
    int next = open_dir_at(dir, parts[i], true);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0 && ::mkdirat(dir, parts.back().c_str(), 0755) == 0) {
    int fd = open_dir_at(dir, parts.back(), false);
    if (fd >= 0) {
      [[maybe_unused]] int owned = ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      copy_skel(root, fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      ::close(fd);
    }
  }
  if (dir >= 0) ::close(dir);
  ::close(root);
}

// The login user as the instance's image would have it, as the sandboxes do. Done while the
// machine is down, and only through a real /etc and real files: the tree is the instance's, and
// a link there must not lead the simulator's writes elsewhere.
void add_login_user(const std::string& tree, const std::string& user) {
  if (user.empty()) return;
  struct stat st {};
  const std::string etc = tree + "/etc";
  if (::lstat(etc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const char* f : {"passwd", "group", "shadow"}) {
    if (::lstat((etc + "/" + f).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  }
  sandbox::add_login_user(etc, user);
  make_login_home(tree, user);
}

}  // namespace

void enable(Config config) {
  std::lock_guard lk(reg().mu);
  reg().on = true;
  reg().config = std::move(config);
}

bool enabled() {
  std::lock_guard lk(reg().mu);
  return reg().on;
}

void fill_tree(const std::string& tree, const std::string& what) {
  std::string cache;
  {
    std::lock_guard lk(reg().mu);
    cache = reg().config.cache_tree;
  }
  if (has_system(tree)) return;
  std::error_code ec;
  fs::create_directories(tree, ec);
  if (ec) throw std::runtime_error(what + ": mkdir " + tree + ": " + ec.message());
  // "-n": files the administration service already wrote stay as they are.
  if (run({"cp", "-a", "-n", "--reflink=auto", cache + "/.", tree}) != 0 || !has_system(tree)) {
    throw std::runtime_error(what + ": cannot copy the root file system from " + cache);
  }
}

void provision(const Target& t) { fill_tree(tree_of(t), "machine " + t.name); }

pid_t ensure_booted(const Target& t) {
  NameTurn turn(t.name);
  {
    std::lock_guard lk(reg().mu);
    auto it = reg().machines.find(t.name);
    if (it != reg().machines.end()) {
      if (alive(it->second.nspawn) && alive(it->second.leader)) return it->second.leader;
    }
  }
  power_off_unlocked(t.name);  // a machine that ended on its own is reaped first
  provision(t);
  std::string tree = tree_of(t);
  add_login_user(tree, t.login_user);
  std::string log = tree + ".boot.log";
  std::vector<std::string> argv{"systemd-nspawn", "--boot", "--quiet", "--register=no", "--keep-unit",
                                "-D", tree, "-M", "qxsim-" + t.name};
  if (t.network_mode != "host") argv.push_back("--private-network");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = spawn_in_own_group(argv, &fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("machine " + t.name + ": systemd-nspawn: " + errno_text(rc));

  // Boot: until systemd answers on its private socket (or nspawn gives up).
  pid_t leader = -1;
  for (int i = 0; i < 1200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::string tail = read_text(log);
      if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
      throw std::runtime_error("machine " + t.name + ": systemd-nspawn ended: " + tail);
    }
    if (leader <= 0) leader = find_leader(pid);
    if (leader > 0 && booted(leader)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (leader <= 0 || !booted(leader)) {
    stop_nspawn(pid);
    throw std::runtime_error("machine " + t.name + ": systemd did not come up");
  }
  // As a real instance, the machine is ready once its start-up is over: a command entering
  // earlier races with systemd still setting it up (a fresh /tmp mounted and cleaned over the
  // files it wrote there). "degraded" (a unit failed) is over too; 0 and 1 are its answers.
  int waited = run(command(leader, {"timeout", "120", "systemctl", "is-system-running", "--wait"}));
  int status = 0;
  if ((waited != 0 && waited != 1) || ::waitpid(pid, &status, WNOHANG) == pid) {
    stop_nspawn(pid);
    throw std::runtime_error("machine " + t.name + ": systemd did not finish starting up (" +
                             std::to_string(waited) + ")");
  }
  std::lock_guard lk(reg().mu);
  reg().machines[t.name] = Machine{pid, leader, tree};
  return leader;
}

namespace {
void power_off_unlocked(const std::string& name) {
  Machine m;
  {
    std::lock_guard lk(reg().mu);
    auto it = reg().machines.find(name);
    if (it == reg().machines.end()) return;
    m = it->second;
    reg().machines.erase(it);
  }
  stop_nspawn(m.nspawn);
}
}  // namespace

void power_off(const std::string& name) {
  NameTurn turn(name);
  power_off_unlocked(name);
}

void power_off_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(reg().mu);
    for (const auto& [n, m] : reg().machines) names.push_back(n);
  }
  for (const auto& n : names) power_off(n);
}

std::vector<std::string> command(pid_t leader, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"nsenter", "-t", std::to_string(leader), "-m", "-u", "-i", "-n", "-p", "-r", "-w",
                               "--", "/usr/bin/env", "-i", std::string("PATH=") + kPath, "HOME=/root",
                               "LANG=C.UTF-8"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int connect_tcp(pid_t leader, const std::string& host, int port) {
  int result = -1;
  std::string error;
  // setns moves only the calling thread: a thread of its own enters the machine's network,
  // makes the socket there and ends; the socket stays in that network.
  std::thread worker([&] {
    int ns = ::open(("/proc/" + std::to_string(leader) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      error = "open network namespace: " + errno_text(errno);
      return;
    }
    if (::setns(ns, CLONE_NEWNET) != 0) {
      error = "setns: " + errno_text(errno);
      ::close(ns);
      return;
    }
    ::close(ns);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0) {
      error = "resolve " + host + ": " + gai_strerror(gai);
      return;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        timeval zero{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
        result = fd;
        break;
      }
      error = "connect: " + errno_text(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
  });
  worker.join();
  if (result < 0) throw std::runtime_error("dial tcp " + host + ":" + std::to_string(port) + ": " + error);
  return result;
}

}  // namespace sim::machines
