// Shell scripts that start a terminal: pick the user and the shell, report the
// terminal device, and enter the initial directory.
#include <string>
#include <vector>

#include "agent_io.hpp"
#include "workspace_pane.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

namespace {

// The newline goes between entries and not after the last, so {"a", "b"} gives "a\nb". A joined
// block can therefore be an entry of another call, but code that appends text behind the result
// must add the newline itself.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// The trimmed name only selects the branch: an empty name or "root" keeps the user the script
// starts as, while another name takes the script that switches user.
std::string buildInstanceShellBootstrapScript(const std::string& username, const std::string& initialCWD) {
  std::string user(qx::trim_space(username));
  if (user.empty() || user == "root") return buildShellBootstrapScript(initialCWD);
  return buildUserLoginShellBootstrapScript(username, initialCWD);
}

// The shell is field 7 of the passwd entry of the user running the script, then $SHELL, then
// /bin/sh. It must be in __webshell_shell before the session part, which exports SHELL from it.
// The final exec replaces /bin/sh, so the process the pane waits for becomes the shell itself and
// its exit status is the one reported.
std::string buildShellBootstrapScript(const std::string& initialCWD) {
  return joinLines({
      "__webshell_user=\"$(id -un 2>/dev/null)\" || __webshell_user=''",
      "__webshell_entry=\"$(getent passwd \"$__webshell_user\" 2>/dev/null)\" || __webshell_entry=''",
      "__webshell_shell=\"$(printf '%s\\n' \"$__webshell_entry\" | cut -d: -f7)\"",
      "if [ -z \"$__webshell_shell\" ]; then __webshell_shell=\"${SHELL:-/bin/sh}\"; fi",
      "unset __webshell_user __webshell_entry",
      buildTerminalSessionBootstrapScript(initialCWD),
      "exec \"$__webshell_shell\"",
  });
}

// Expects __webshell_shell to be set and leaves __webshell_initial_cwd behind. For a terminal such
// as /dev/pts/3 it prints a marker that filterPrivateControlOutput cuts from the output and stores
// as the pane's tty_. SHELL is exported after the environment file is sourced, so a value set
// there does not win.
std::string buildTerminalSessionBootstrapScript(const std::string& initialCWD) {
  return joinLines({
      "__webshell_tty=\"$(tty 2>/dev/null)\" || __webshell_tty=''",
      "case \"$__webshell_tty\" in /dev/pts/[0-9]*) printf '\\033]777;webshell-tty=%s\\a' \"$__webshell_tty\" ;; esac",
      "unset __webshell_tty",
      "if [ -f /run/vostrel/shell-env.sh ]; then . /run/vostrel/shell-env.sh; fi",
      "export SHELL=\"$__webshell_shell\"",
      buildInitialCWDChangeScript(initialCWD),
  });
}

// The script sets __webshell_initial_cwd in every case. It ends up empty for a blank or relative
// path and after a failed cd, which the login script takes as the signal to go to the home
// directory instead.
std::string buildInitialCWDChangeScript(const std::string& initialCWD) {
  std::string dir(qx::trim_space(initialCWD));
  if (dir.empty() || dir[0] != '/') return "__webshell_initial_cwd=''";
  return joinLines({
      "__webshell_initial_cwd=" + qx::shell_quote(dir),
      "cd \"$__webshell_initial_cwd\" 2>/dev/null || __webshell_initial_cwd=''",
  });
}

// The home directory and its ".config" are handed to the user, but "/" (an
// empty home) never is, and a ".config" that is a symbolic link is left alone
// so the chown cannot be steered to another file.
std::string buildUserShellBootstrapScript(const std::string& username) {
  // Sets user, uid, gid, home, shell, xdg_config_home and xdg_runtime_dir for the login script,
  // which is appended directly; hence the newline at the end. A failed lookup prints its message
  // and exits with 127 before a directory is created or changed. A failed stat leaves an empty
  // owner, which differs from the uid and so leads to the chown as well.
  return joinLines({
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "user=" + qx::shell_quote(username),
             "uid=\"$(id -u \"$user\" 2>/dev/null)\" || { printf '%s\\n' 'webshell user was not found.'; exit 127; }",
             "gid=\"$(id -g \"$user\" 2>/dev/null)\" || { printf '%s\\n' 'webshell user was not found.'; exit 127; }",
             "entry=\"$(getent passwd \"$user\" 2>/dev/null)\" || { printf '%s\\n' 'webshell user entry was not "
             "found.'; exit 127; }",
             "home=\"$(printf '%s\\n' \"$entry\" | cut -d: -f6)\"",
             "shell=\"$(printf '%s\\n' \"$entry\" | cut -d: -f7)\"",
             "if [ -z \"$home\" ]; then home=/; fi",
             "if [ -z \"$shell\" ]; then shell=/bin/sh; fi",
             "if [ ! -e \"$home\" ]; then mkdir -p \"$home\"; fi",
             "__webshell_home_uid=\"$(stat -c %u \"$home\" 2>/dev/null)\" || __webshell_home_uid=''",
             "__webshell_home_gid=\"$(stat -c %g \"$home\" 2>/dev/null)\" || __webshell_home_gid=''",
             "if [ \"$home\" != / ] && { [ \"$__webshell_home_uid\" != \"$uid\" ] || [ \"$__webshell_home_gid\" != "
             "\"$gid\" ]; }; then chown \"$uid:$gid\" \"$home\"; fi",
             "unset __webshell_home_uid __webshell_home_gid",
             "xdg_config_home=\"$home/.config\"",
             "if [ ! -e \"$xdg_config_home\" ] && [ ! -L \"$xdg_config_home\" ]; then mkdir -p \"$xdg_config_home\" "
             "2>/dev/null || true; fi",
             "if [ \"$home\" != / ] && [ -d \"$xdg_config_home\" ] && [ ! -L \"$xdg_config_home\" ]; then chown -h "
             "\"$uid:$gid\" \"$xdg_config_home\" 2>/dev/null || true; fi",
             "if [ -d \"/run/user/$uid\" ]; then xdg_runtime_dir=\"/run/user/$uid\"; else xdg_runtime_dir=''; fi",
         }) +
         "\n";
}

std::string buildUserLoginShellBootstrapScript(const std::string& username, const std::string& initialCWD) {
  // The directory is entered before the user switch and survives it, since exec keeps the working
  // directory. setpriv comes first and takes the numeric ids plus the user's supplementary groups;
  // su is tried only when setpriv is not installed, and exit 127 is reached when neither is.
  // XDG_RUNTIME_DIR is unset when the user has no /run/user directory, so that one inherited from
  // the starting process does not carry over.
  return buildUserShellBootstrapScript(username) +
         joinLines({
             "__webshell_shell=\"$shell\"",
             buildTerminalSessionBootstrapScript(initialCWD),
             "if [ -z \"$__webshell_initial_cwd\" ]; then cd \"$home\" 2>/dev/null || cd /; fi",
             "export XDG_CONFIG_HOME=\"$xdg_config_home\"",
             "if [ -n \"$xdg_runtime_dir\" ]; then export XDG_RUNTIME_DIR=\"$xdg_runtime_dir\"; else unset "
             "XDG_RUNTIME_DIR; fi",
             "if command -v setpriv >/dev/null 2>&1; then exec env HOME=\"$home\" USER=\"$user\" LOGNAME=\"$user\" "
             "SHELL=\"$__webshell_shell\" XDG_CONFIG_HOME=\"$xdg_config_home\" setpriv --reuid \"$uid\" --regid "
             "\"$gid\" --init-groups \"$__webshell_shell\"; fi",
             "if command -v su >/dev/null 2>&1; then export HOME=\"$home\" USER=\"$user\" LOGNAME=\"$user\" "
             "SHELL=\"$__webshell_shell\"; exec su -s \"$__webshell_shell\" \"$user\"; fi",
             "printf '%s\\n' 'setpriv or su is required for webshell login session.'",
             "exit 127",
         });
}

}  // namespace vaxo::agent
