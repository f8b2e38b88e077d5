/*
 * Installs the SSH set-up of an instance and runs it. From an instanceState it builds an
 * environment file, a set-up script and a oneshot unit, writes them beneath the instance's root
 * directory from outside, and links the unit into place; on request it then runs the script inside
 * the running instance. Commands run there report their exit code in a marker line of their
 * output, which parseManagedInstanceSSHResult reads back. The wait functions at the end use the
 * same marker to learn how a unit finished.
 */
#include "ssh/managed_ssh_service.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <qx/error.hpp>
#include <qx/text.hpp>

#include "core/core_streams.h"
#include "instances/instance_feature_sync.h"

namespace qx::admin {

namespace {

// The error number comes in as a value, so the string building here cannot disturb it.
std::string sysError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + qx::errno_text(err);
}

// Sole owner of a descriptor, with -1 for none. A move empties the source, so the descriptor is
// closed once.
class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  fdGuard(fdGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The instance's root directory, opened once; every path below it goes through openat2 with
// RESOLVE_BENEATH, so a link (absolute, "..", or /proc magic) that would leave the tree fails with
// EXDEV instead of reaching a host file.
class rootfsDir {
  // O_PATH yields a handle that serves only as a starting point for lookups, which is all the *at
  // calls need. A link at the root path itself is followed; the confinement starts below it.
  static int openRoot(const std::string& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw qx::Error(sysError("open", root, errno));
    return fd;
  }

 public:
  // root_ is declared before fd_ and so is set when openRoot reads it; swapping the two members
  // would break this.
  explicit rootfsDir(std::string root) : root_(std::move(root)), fd_(openRoot(root_)) {}

  std::string full(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // -1 with errno set on failure.
  int open(std::string_view rel, int flags, mode_t mode = 0) const {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode with EINVAL when nothing can be created, so the mode is
    // passed only along with O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // An empty path would fail with ENOENT; "." makes it stand for the root itself, which makeDirs
    // relies on for its first step.
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    return static_cast<int>(::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how));
  }

  // The throwing form of open for directories. The result serves as the base of mkdirat, fstatat,
  // readlinkat and symlinkat, but cannot be read from.
  fdGuard openDirChecked(std::string_view rel) const {
    int fd = open(rel, O_PATH | O_DIRECTORY);
    if (fd < 0) throw qx::Error(describe("open", rel, errno));
    return fdGuard(fd);
  }

  // Gives two error numbers a text of their own: EXDEV comes from RESOLVE_BENEATH, and ELOOP is
  // what O_NOFOLLOW yields when the last component is a link.
  std::string describe(std::string_view op, std::string_view rel, int err) const {
    if (err == EXDEV) return full(rel) + ": path leads outside the instance root file system";
    if (err == ELOOP) return full(rel) + ": refusing to write through a symbolic link";
    return sysError(op, full(rel), err);
  }

  // mkdir -p of rel with mode applied to what it creates (the umask does not narrow it).
  void makeDirs(std::string_view rel, mode_t mode) const {
    // Each parent is opened again from the root, so each step gets the same check. For "a/b" it
    // opens the root, makes a, opens a, makes b, and finally opens a/b.
    std::string prefix;
    for (const auto& part : qx::split(rel, "/")) {
      if (part.empty()) continue;
      fdGuard parent = openDirChecked(prefix);
      if (::mkdirat(parent.get(), part.c_str(), mode) == 0) {
        ::fchmodat(parent.get(), part.c_str(), mode, 0);
      } else if (errno != EEXIST) {
        // EEXIST is accepted whatever is there; a file, or a link out of the tree, is caught when
        // the next openDirChecked tries to open it as a directory.
        throw qx::Error(describe("mkdir", prefix.empty() ? part : prefix + "/" + part, errno));
      }
      prefix = prefix.empty() ? part : prefix + "/" + part;
    }
    (void)openDirChecked(prefix);  // what exists there must be a directory beneath the root
  }

 private:
  std::string root_;
  fdGuard fd_;
};

// "etc/x/y" gives {"etc/x", "y"}, and a bare "y" gives {"", "y"}, where the empty parent means the
// root directory.
std::pair<std::string, std::string> splitParent(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Replaces the content of rel (created with createMode when missing; an existing file keeps its
// mode). forceMode >= 0 sets the mode afterwards in every case.
void writeRootfsFile(const rootfsDir& root, std::string_view rel, std::string_view data, mode_t createMode,
                     int forceMode) {
  auto [parent, base] = splitParent(rel);
  root.makeDirs(parent, 0755);
  bool created = true;
  // O_EXCL first, so that success proves this call made the file; the mode handling below depends
  // on it. O_NOFOLLOW refuses a link in the last place, and O_NONBLOCK keeps the open from hanging
  // on a FIFO that has no reader.
  int fd = root.open(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, createMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = root.open(rel, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0) throw qx::Error(root.describe("open", rel, errno));
  fdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw qx::Error(root.describe("stat", rel, errno));
  // Checked on the open descriptor and before the truncation, so a device, socket or FIFO at this
  // path is rejected untouched.
  if (!S_ISREG(st.st_mode)) throw qx::Error(root.full(rel) + ": not a regular file");
  // The file is rewritten in place, not replaced, so an existing one keeps its inode, its owner
  // and, unless forced, its mode.
  if (::ftruncate(fd, 0) != 0) throw qx::Error(root.describe("truncate", rel, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from what is done; an interrupting
    // signal just repeats the call.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qx::Error(root.describe("write", rel, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have narrowed createMode at the open, so a new file gets its mode set again
  // here. An existing file is left alone unless forceMode asks otherwise.
  if (created && forceMode < 0 && ::fchmod(fd, createMode) != 0) throw qx::Error(root.describe("chmod", rel, errno));
  if (forceMode >= 0 && ::fchmod(fd, static_cast<mode_t>(forceMode)) != 0)
    throw qx::Error(root.describe("chmod", rel, errno));
}

// Removes name in dir and everything under it without following any link.
void removeTreeAt(int dirfd, const std::string& name, const std::string& shown) {
  // unlinkat removes a link itself, not its target, and does files in one call. For a directory it
  // fails with EISDIR on Linux or EPERM under POSIX, and only then does the recursion start. A
  // name already gone counts as removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw qx::Error(sysError("remove", shown, errno));
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw qx::Error(sysError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  // From here on a successful fdopendir owns fd and closedir closes it; only on failure must it be
  // closed by hand.
  if (!d) {
    ::close(fd);
    throw qx::Error(sysError("open", shown, errno));
  }
  // The names are collected first because removing entries while readdir walks the directory
  // leaves open which ones it still returns.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  try {
    for (const auto& n : names) removeTreeAt(::dirfd(d), n, shown + "/" + n);
  } catch (...) {
    ::closedir(d);
    throw;
  }
  ::closedir(d);
  // The directory should be empty by now; if something was added meanwhile, the call fails and the
  // error is thrown.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw qx::Error(sysError("remove", shown, errno));
}

std::string trimmedRoot(const instanceState& state) { return std::string(qx::trim_space(state.RootfsPath)); }

}  // namespace

// A blank network mode is written as "host", the same default the set-up script falls back to.
std::string managedSSHEnvContent(const instanceState& state) {
  std::int64_t port = state.effectiveSSHServicePort();
  std::string mode(qx::trim_space(state.NetworkMode));
  if (mode.empty()) mode = "host";
  // SSH switched on without a usable port is written as 0, which sends the set-up script down its
  // disabling branch.
  std::string enable = (state.EnableSSH && port > 0) ? "1" : "0";
  // Every value quoted: the file is sourced by the set-up script as root inside the instance.
  return "QUENLIX_HUX_SSH_ENABLE=" + qx::shell_quote(enable) + "\n" +
         "QUENLIX_HUX_SSH_PORT=" + qx::shell_quote(std::to_string(port)) + "\n" +
         "QUENLIX_HUX_SSH_NETWORK_MODE=" + qx::shell_quote(mode) + "\n";
}

// RemainAfterExit keeps the unit "active" after the script ends, so the wait script sees
// active:exited and takes it as finished. After= on quenlix-setup.service only orders the two and
// does not pull that unit in.
std::string managedSSHUnitContent() {
  return "[Unit]\n"
         "Description=Quenlix HUX SSH setup\n"
         "After=network-online.target\n"
         "After=quenlix-setup.service\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=/usr/local/bin/quenlix-hux-ssh-setup.sh\n"
         "RemainAfterExit=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Only host mode listens on the requested port: with 2222 requested, host mode uses 2222 and other
// modes use 22. When disabled, the script stops and disables the SSH unit it finds and exits 0
// without installing anything.
std::string managedSSHSetupScript() {
  // The Include line goes to the front of sshd_config because sshd keeps the first value it reads
  // for most keywords, so the drop-in wins over later lines; the whole-line grep prevents a second
  // copy. After a restart the final port_ready supplies the exit code, so a service that restarts
  // but does not answer counts as failed.
  return R"SCRIPT(#!/usr/bin/env bash
set -euo pipefail

ENV_FILE=/etc/quenlix/hux-ssh.env
if [ -f "$ENV_FILE" ]; then
  set -a
  . "$ENV_FILE"
  set +a
fi

enabled="${QUENLIX_HUX_SSH_ENABLE:-0}"
requested_port="${QUENLIX_HUX_SSH_PORT:-22}"
network_mode="${QUENLIX_HUX_SSH_NETWORK_MODE:-host}"
listen_port=22
if [ "$network_mode" = "host" ] && [ -n "$requested_port" ]; then
  listen_port="$requested_port"
fi

ssh_unit() {
  local name dir
  for name in ssh sshd; do
    for dir in /usr/lib/systemd/system /lib/systemd/system /etc/systemd/system; do
      if [ -f "$dir/$name.service" ]; then
        echo "$name.service"
        return 0
      fi
    done
  done
  return 1
}

wait_for_systemd() {
  local i
  for i in $(seq 1 30); do
    if systemctl list-units >/dev/null 2>&1; then
      return 0
    fi
    sleep 1
  done
  echo "systemd is not ready" >&2
  return 1
}

port_ready() {
  command -v ssh-keyscan >/dev/null 2>&1 || return 1
  timeout 3 ssh-keyscan -T 2 -p "$listen_port" 127.0.0.1 >/dev/null 2>&1
}

if [ "$enabled" != "1" ]; then
  if unit="$(ssh_unit)"; then
    wait_for_systemd
    systemctl disable --now "$unit" >/dev/null 2>&1 || true
    systemctl stop "$unit" >/dev/null 2>&1 || true
  fi
  exit 0
fi

if ! command -v sshd >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -y
    apt-get install -y --no-install-recommends openssh-server
    apt-get clean
    rm -rf /var/lib/apt/lists/*
  elif command -v pacman >/dev/null 2>&1; then
    if command -v pacman-key >/dev/null 2>&1 && [ ! -s /etc/pacman.d/gnupg/pubring.kbx ]; then
      rm -rf /etc/pacman.d/gnupg
      mkdir -p -m 700 /etc/pacman.d/gnupg
      pacman-key --init
      pacman-key --populate archlinux
    fi
    pacman -Sy --noconfirm --needed openssh
  else
    echo "openssh installation is unsupported in this rootfs" >&2
    exit 1
  fi
fi

mkdir -p /run/sshd /var/run/sshd /etc/ssh/sshd_config.d
[ -f /etc/ssh/sshd_config ] || : >/etc/ssh/sshd_config
if ! grep -qxF 'Include /etc/ssh/sshd_config.d/*.conf' /etc/ssh/sshd_config; then
  { echo 'Include /etc/ssh/sshd_config.d/*.conf'; cat /etc/ssh/sshd_config; } >/etc/ssh/sshd_config.quenlix-new
  cat /etc/ssh/sshd_config.quenlix-new >/etc/ssh/sshd_config
  rm -f /etc/ssh/sshd_config.quenlix-new
fi
ssh-keygen -A
cat >/etc/ssh/sshd_config.d/quenlix-hux.conf <<EOF
Port $listen_port
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
ChallengeResponseAuthentication no
PubkeyAuthentication yes
UsePAM yes
EOF

if ! unit="$(ssh_unit)"; then
  echo "ssh systemd service is unavailable" >&2
  exit 1
fi

if port_ready; then
  exit 0
fi

wait_for_systemd
systemctl daemon-reload || true
systemctl reset-failed "$unit" >/dev/null 2>&1 || true
systemctl restart "$unit"
port_ready
)SCRIPT";
}

// Forces 0644 even on an existing file, whereas the script and the unit below leave the mode of an
// existing file as it is.
void writeManagedSSHEnv(const std::string& rootPath, const instanceState& state) {
  rootfsDir root(rootPath);
  writeRootfsFile(root, managedSSHEnvPath, managedSSHEnvContent(state), 0644, 0644);
}

// Created executable, since the unit's ExecStart and the live command both run it directly by its
// path.
void writeManagedSSHScript(const std::string& rootPath) {
  rootfsDir root(rootPath);
  writeRootfsFile(root, managedSSHScriptPath, managedSSHSetupScript(), 0755, -1);
}

void writeManagedSSHUnit(const std::string& rootPath) {
  rootfsDir root(rootPath);
  writeRootfsFile(root, managedSSHUnitPath, managedSSHUnitContent(), 0644, -1);
}

// Makes the link that "systemctl enable" would make, but from outside, so it works with no systemd
// running in the instance. A correct link is left alone, which makes repeated calls harmless.
void ensureManagedSSHUnitEnabled(const std::string& rootPath) {
  rootfsDir root(rootPath);
  auto [parent, base] = splitParent(managedSSHUnitLinkPath);
  root.makeDirs(parent, 0755);
  fdGuard dir = root.openDirChecked(parent);
  struct stat st {};
  // Looks at the entry itself, not at what it points to. A dangling link is therefore found too,
  // where following it would report ENOENT and symlinkat would then fail with EEXIST.
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlinkat(dir.get(), base.c_str(), buf, sizeof buf);
      // readlinkat does not terminate the text with a zero byte, so the comparison uses the
      // returned length.
      if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == managedSSHUnitLinkTarget) return;
    }
    // Whatever else holds the name, be it another link, a file or a whole directory, is cleared
    // away, because symlinkat does not replace.
    removeTreeAt(dir.get(), base, root.full(managedSSHUnitLinkPath));
  } else if (errno != ENOENT) {
    throw qx::Error(root.describe("stat", managedSSHUnitLinkPath, errno));
  }
  if (::symlinkat(std::string(managedSSHUnitLinkTarget).c_str(), dir.get(), base.c_str()) != 0) {
    throw qx::Error("symlink " + std::string(managedSSHUnitLinkTarget) + " " + root.full(managedSSHUnitLinkPath) +
                    ": " + qx::errno_text(errno));
  }
}

// With SSH off the files are still written when there is a root path, since the script needs the
// "0" in its environment file to turn sshd off. Without a root path, off means nothing to do and
// on is an error.
void writeManagedInstanceSSHAssets(const instanceState& state) {
  std::string root = trimmedRoot(state);
  if (root.empty()) {
    if (!state.EnableSSH) return;
    throw qx::Error("instance rootfs_path is required for ssh setup");
  }
  // Tested before the first write, so a missing port leaves the instance's files as they were.
  if (state.EnableSSH && state.effectiveSSHServicePort() <= 0)
    throw qx::Error("ssh port is required for host network instances");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw qx::Error(sysError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) throw qx::Error("instance rootfs_path is not a directory");
  // The link comes last, so a failure in one of the earlier writes cannot newly enable a unit
  // whose files are incomplete.
  writeManagedSSHEnv(root, state);
  writeManagedSSHScript(root);
  writeManagedSSHUnit(root);
  ensureManagedSSHUnitEnabled(root);
}

// Follows links that stay inside the tree; one that leads out of it makes the open fail and counts
// as absent. Errors also give false, so false does not prove that the file is missing.
bool managedRootfsFileExists(const std::string& rootPath, std::string_view rel) {
  try {
    rootfsDir root(rootPath);
    int fd = root.open(rel, O_PATH);
    if (fd < 0) return false;
    fdGuard g(fd);
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  } catch (const std::exception&) {
    return false;
  }
}

// For example "boom", a line feed, the marker and "3" give status 3 and the message "boom". A
// missing marker throws, because the command then never reached its last step and no exit code is
// known.
managedSSHResult parseManagedInstanceSSHResult(std::string_view output) {
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  // The last marker counts, so the same text earlier in the output becomes part of the message and
  // is not read as the result.
  auto at = text.rfind(managedSSHExitMarker);
  if (at == std::string::npos) throw qx::Error("ssh setup result marker is missing");
  managedSSHResult r;
  r.message = std::string(qx::trim_space(std::string_view(text).substr(0, at)));
  std::string_view rest = qx::trim_space(std::string_view(text).substr(at + managedSSHExitMarker.size()));
  // Only the rest of the marker's line is parsed; anything printed after it is ignored. Without a
  // line feed, find gives npos and substr keeps everything.
  rest = qx::trim_space(rest.substr(0, rest.find('\n')));
  auto status = qx::parse_int(rest);
  if (!status || *status < INT32_MIN || *status > INT32_MAX) throw qx::Error("invalid ssh setup exit code");
  r.status = static_cast<int>(*status);
  return r;
}

// The exit code is saved in rc before cat and rm overwrite it. The line feed printed ahead of the
// marker keeps it on a line of its own even if the script's output does not end with one. If
// mktemp fails there is no marker, which the parser reports as an error.
std::string managedSSHLiveApplyCommand() {
  return "tmp=\"$(mktemp /tmp/quenlix-hux-ssh.XXXXXX)\" || exit 1\n"
         "/usr/local/bin/quenlix-hux-ssh-setup.sh >\"$tmp\" 2>&1\n"
         "rc=$?\n"
         "cat \"$tmp\"\n"
         "rm -f \"$tmp\"\n"
         "printf '\\n" +
         std::string(managedSSHExitMarker) + "%s\\n' \"$rc\"\n";
}

std::string managedUnitWaitScript(std::string_view unit) {
  // The unit name is one of this file's constants, never outside input; quoted all the same.
  std::string u = qx::shell_quote(unit);
  std::string marker(managedSSHExitMarker);
  // A unit file in none of the three directories ends the wait at once with 0. Otherwise systemd
  // gets up to 30 tries, then the state is polled for up to 300 passes, one second apart. Running
  // or starting states poll again; an empty state or "failed" gives 1; active:exited, or inactive
  // with no job, gives 0.
  return "unit=" + u +
         "\n"
         "finish() { printf '\\n" +
         marker +
         "%s\\n' \"$1\"; exit \"$1\"; }\n"
         "found=0\n"
         "for d in /etc/systemd/system /usr/lib/systemd/system /lib/systemd/system; do\n"
         "  [ -e \"$d/$unit\" ] && found=1\n"
         "done\n"
         "[ \"$found\" = 1 ] || finish 0\n"
         "i=0\n"
         "until systemctl list-units >/dev/null 2>&1; do\n"
         "  i=$((i + 1))\n"
         "  if [ \"$i\" -ge 30 ]; then echo 'systemd is not ready' >&2; break; fi\n"
         "  sleep 1\n"
         "done\n"
         "pass=0\n"
         "while [ \"$pass\" -lt 300 ]; do\n"
         "  pass=$((pass + 1))\n"
         "  active=\"$(systemctl show --property=ActiveState --value \"$unit\" 2>/dev/null || true)\"\n"
         "  sub=\"$(systemctl show --property=SubState --value \"$unit\" 2>/dev/null || true)\"\n"
         "  job=\"$(systemctl show --property=Job --value \"$unit\" 2>/dev/null || true)\"\n"
         "  case \"$active:$sub\" in\n"
         "    active:running|activating:start|activating:start-pre|activating:start-post|reloading:*) sleep 1; continue ;;\n"
         "  esac\n"
         // A start job still queued (the unit waits for its ordering dependencies) is not an outcome.
         "  if [ \"$active\" = inactive ] && [ -n \"$job\" ]; then sleep 1; continue; fi\n"
         "  if [ -z \"$active\" ]; then echo \"$unit state is unavailable\" >&2; finish 1; fi\n"
         "  if [ \"$active\" = failed ]; then\n"
         "    echo \"$unit failed (ActiveState=$active SubState=$sub)\" >&2\n"
         "    journalctl -u \"$unit\" -n 8 --no-pager -l >&2 2>/dev/null || true\n"
         "    finish 1\n"
         "  fi\n"
         "  finish 0\n"
         "done\n"
         "echo \"$unit is still running\" >&2\n"
         "finish 1\n";
}

qx::awaitable<void> syncManagedInstanceSSH(qx::Context ctx, bool applyLive, instanceState state) {
  if (managedInstanceFeatureSyncDisabled()) co_return;
  // The file work would block the event loop, so it runs elsewhere. The lambda may hold state by
  // reference because this coroutine's frame keeps it alive until the co_await is over.
  co_await qx::run_blocking([&state] { writeManagedInstanceSSHAssets(state); });
  // Without live apply the files just lie ready, and the enabled unit runs the script at a later
  // boot.
  if (!applyLive) co_return;
  // Begins after the files are written, so the 180 s cover only the command; a deadline already in
  // ctx takes precedence.
  qx::Context c = ctx.with_timeout_if_none(std::chrono::seconds(180));
  std::vector<std::string> argv{"/bin/sh", "-lc", managedSSHLiveApplyCommand()};
  std::string output = co_await runManagedInstanceCommand(qx::whole(c), state.Name, std::move(argv));
  managedSSHResult r = parseManagedInstanceSSHResult(output);
  if (r.status == 0) co_return;
  // The script's own output explains a failure best; the bare exit code is used only when it
  // printed nothing.
  if (!r.message.empty()) throw qx::Error(r.message);
  throw qx::Error("ssh setup failed with exit code " + std::to_string(r.status));
}

// Returns when the unit has finished without failure and throws on a failed unit, an unavailable
// state or the end of the polling, with the script's output as the message.
qx::awaitable<void> waitManagedInstanceUnitCompletion(qx::Context ctx, std::string name, std::string unit,
                                                      std::chrono::seconds defaultBudget) {
  qx::Context c = ctx.with_timeout_if_none(defaultBudget);
  std::vector<std::string> argv{"/bin/sh", "-lc", managedUnitWaitScript(unit)};
  std::string output = co_await runManagedInstanceCommand(qx::whole(c), name, std::move(argv));
  managedSSHResult r = parseManagedInstanceSSHResult(output);
  if (r.status == 0) co_return;
  if (!r.message.empty()) throw qx::Error(r.message);
  throw qx::Error("unit " + unit + " wait failed with exit code " + std::to_string(r.status));
}

namespace {
qx::awaitable<void> waitUnitWhenInstalled(qx::Context ctx, const instanceState& state, std::string_view unit) {
  std::string root = trimmedRoot(state);
  // With no root path there is nowhere to look for the unit, so this counts as not installed and
  // returns without waiting.
  if (root.empty()) co_return;
  // Only this directory is checked from outside. The wait script also knows two more, but a unit
  // found only there is not waited for here.
  std::string rel = "etc/systemd/system/" + std::string(unit);
  bool present = co_await qx::blocking([&] { return managedRootfsFileExists(root, rel); });
  if (!present) co_return;
  // The 300 s apply only when ctx has no deadline, and they cover the wait for systemd as well as
  // the polling.
  co_await waitManagedInstanceUnitCompletion(ctx, state.Name, std::string(unit), std::chrono::seconds(300));
}
}  // namespace

// Takes state by value: waitUnitWhenInstalled holds only a reference, and this frame keeps the
// copy alive until it is done.
qx::awaitable<void> waitManagedInstanceSetupCompletion(qx::Context ctx, instanceState state) {
  co_await waitUnitWhenInstalled(ctx, state, managedSetupUnit);
}

qx::awaitable<void> waitManagedInstanceSSHServiceCompletion(qx::Context ctx, instanceState state) {
  co_await waitUnitWhenInstalled(ctx, state, managedSSHSetupUnit);
}

}  // namespace qx::admin
