// Activity of the panes' foreground commands, found on demand in /proc.
#include "workspace_activity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "workspace.hpp"
#include "qx/text.hpp"

namespace vaxo::agent {

namespace {

// Accepts "/dev/pts/7" but not "/dev/pts/", "/dev/pts/ptmx" or "/dev/tty1": at least one digit and
// nothing else must follow the prefix.
bool isPrivateTTYPath(std::string_view s) {
  constexpr std::string_view prefix = "/dev/pts/";
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
  for (char c : s.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads until end of file instead of asking for the size, since files in /proc commonly report a
// size of 0. After a failed read out may hold part of the data.
bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

// A login shell is conventionally started with a leading dash, so "-bash" becomes "bash". Only one
// dash is removed.
std::string cutDash(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return std::string(s);
}

// The whole text must be a number that fits. out may be written even on failure: "12x" stores 12
// and returns false.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The command name may itself contain spaces and parentheses, so it runs from the first '(' to the
// last ')'. For "42 (a) b) S 1 42 42 34817 42" the name is "a) b" and the fields after it start at
// S, so index 2 is the process group, 4 the terminal number and 5 its foreground group. On an
// error out is left untouched.
std::string parseProcStat(const std::string& stat, ProcInfo& out) {
  std::string_view text = qx::trim_space(stat);
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return "invalid proc stat";
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 6) return "short proc stat";
  int64_t pgrp = 0, ttyNr = 0, tpgid = 0;
  if (!parseInt(fields[2], pgrp)) return "invalid process group " + qx::quote(std::string(fields[2]));
  if (!parseInt(fields[4], ttyNr)) return "invalid terminal number " + qx::quote(std::string(fields[4]));
  if (!parseInt(fields[5], tpgid)) return "invalid foreground group " + qx::quote(std::string(fields[5]));
  out = ProcInfo{};
  int64_t pid = 0;
  // Resets the PID because parseInt can leave a partial value behind.
  if (!parseInt(qx::trim_space(text.substr(0, open)), pid)) pid = 0;
  out.PID = pid;
  out.Comm = std::string(text.substr(open + 1, close - open - 1));
  out.Pgrp = pgrp;
  out.TTYNr = ttyNr;
  out.TPgid = tpgid;
  return {};
}

std::string readProcCmdline(const std::string& path) {
  std::string data;
  if (!readWholeFile(path, data)) return {};
  for (char& c : data) {
    // The kernel separates arguments with NUL bytes, so "sleep\0" "60\0" becomes "sleep 60".
    // Boundaries between arguments that contain spaces are lost.
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return std::string(qx::trim_space(data));
}

std::string readProcLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return {};
  // readlink does not terminate its result, so the buffer is cut to the length returned. A longer
  // target is truncated at 4096 bytes.
  buf.resize(static_cast<size_t>(n));
  return std::string(qx::trim_space(buf));
}

// "/usr/bin/python3 app.py" gives "python3". The kernel's short name is the fallback when the
// command line is empty or its first word has no base name, as with "/".
std::string displayCommand(const ProcInfo& process) {
  std::string_view cmd = qx::trim_space(process.Cmd);
  size_t end = 0;
  while (end < cmd.size() && !std::isspace(static_cast<unsigned char>(cmd[end]))) ++end;
  std::string_view first = cmd.substr(0, end);
  while (first.size() > 1 && first.back() == '/') first.remove_suffix(1);
  if (!first.empty()) {
    size_t slash = first.rfind('/');
    std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
    std::string name = cutDash(base);
    if (!name.empty()) return name;
  }
  return cutDash(qx::trim_space(process.Comm));
}

// A process with no name at all counts as idle. Because su and sudo are listed too,
// resolveTTYActivity looks past them for the command they run.
bool isIdleShellCommand(const std::string& command, const std::string& comm) {
  std::string name = cutDash(qx::trim_space(command));
  if (name.empty()) name = cutDash(qx::trim_space(comm));
  if (name.empty()) return true;
  static const std::set<std::string> shells = {"sh",   "su",   "ash",  "csh",  "ksh",  "zsh",
                                               "bash", "dash", "fish", "tcsh", "sudo", "login"};
  return shells.count(name) > 0;
}

PaneActivity resolveTTYActivity(const std::string& tty, const std::vector<ProcInfo>& processes) {
  PaneActivity result;
  result.TTY = tty;
  const ProcInfo* anchor = nullptr;
  // Any process reading from the terminal can supply its number and foreground group, but one that
  // is itself in that group is preferred and ends the search.
  for (const auto& p : processes) {
    if (p.FD0 != tty || p.TTYNr == 0 || p.TPgid <= 0) continue;
    anchor = &p;
    if (p.Pgrp == p.TPgid) break;
  }
  if (!anchor) return result;
  std::string fallback, fallbackCommandLine, fallbackCWD;
  // Matches by terminal number and group, not by standard input, so pipeline members reading from
  // a pipe are included. The first non-shell wins: with sudo as PID 50 and make as PID 51 in the
  // group, the result is make. If there are only shells, the first non-empty values are reported
  // and Busy stays false.
  for (const auto& p : processes) {
    if (p.TTYNr != anchor->TTYNr || p.Pgrp != anchor->TPgid) continue;
    std::string name = displayCommand(p);
    if (fallback.empty()) fallback = name;
    if (fallbackCommandLine.empty()) fallbackCommandLine = p.Cmd;
    std::string cwdBefore = fallbackCWD;
    if (fallbackCWD.empty()) fallbackCWD = p.CWD;
    if (!isIdleShellCommand(name, p.Comm)) {
      result.Busy = true;
      result.Command = name;
      result.CommandLine = p.Cmd;
      // The directory can be unreadable, for instance for another user's process; an earlier group
      // member's is used then.
      result.CWD = p.CWD.empty() ? cwdBefore : p.CWD;
      return result;
    }
  }
  result.Command = fallback;
  result.CommandLine = fallbackCommandLine;
  result.CWD = fallbackCWD;
  return result;
}

// The first pass reads stat and standard input for every process to learn each terminal's
// foreground group; the second reads command line and directory only for processes that matter. If
// the deadline passes, error is set and the entries hold just their TTY, so callers must check
// error before using the result.
ActivityMap scanProcActivities(const std::string& procRoot, const std::vector<std::string>& ttys,
                               std::chrono::steady_clock::time_point deadline, std::string& error) {
  error.clear();
  ActivityMap result;
  std::vector<std::string> uniqueTTYs;
  std::unordered_set<std::string> ttySet;
  for (const auto& raw : ttys) {
    std::string tty(qx::trim_space(raw));
    if (!isPrivateTTYPath(tty) || ttySet.count(tty)) continue;
    ttySet.insert(tty);
    uniqueTTYs.push_back(tty);
    result[tty].TTY = tty;
  }
  if (uniqueTTYs.empty()) return result;

  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) {
      error = "open " + procRoot + ": " + std::string(std::strerror(errno));
      return result;
    }
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());

  struct Candidate {
    ProcInfo info;
    std::string dir;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<int64_t, int64_t> foregroundByTTYNr;
  for (const auto& name : names) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "context deadline exceeded";
      return result;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string dir = procRoot + "/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string stat;
    // A process can exit between the listing and this read, so failures here skip it without
    // failing the scan.
    if (!readWholeFile(dir + "/stat", stat)) continue;
    ProcInfo info;
    if (!parseProcStat(stat, info).empty()) continue;
    // Without a controlling terminal or a foreground group the process cannot belong to a pane's
    // activity.
    if (info.TTYNr == 0 || info.TPgid <= 0) continue;
    info.FD0 = readProcLink(dir + "/fd/0");
    if (ttySet.count(info.FD0)) foregroundByTTYNr[info.TTYNr] = info.TPgid;
    candidates.push_back({std::move(info), std::move(dir)});
  }
  if (foregroundByTTYNr.empty()) return result;

  std::vector<ProcInfo> processes;
  for (auto& c : candidates) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "context deadline exceeded";
      return result;
    }
    auto fg = foregroundByTTYNr.find(c.info.TTYNr);
    // The second condition keeps foreground processes whose standard input is redirected.
    bool keep = ttySet.count(c.info.FD0) > 0 || (fg != foregroundByTTYNr.end() && c.info.Pgrp == fg->second);
    if (!keep) continue;
    c.info.Cmd = readProcCmdline(c.dir + "/cmdline");
    c.info.CWD = readProcLink(c.dir + "/cwd");
    processes.push_back(std::move(c.info));
  }
  // The names were sorted as text, with "100" before "20". resolveTTYActivity takes the first
  // match, so numeric order makes it the lowest PID.
  std::sort(processes.begin(), processes.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.PID < b.PID; });
  for (const auto& tty : uniqueTTYs) result[tty] = resolveTTYActivity(tty, processes);
  return result;
}

ActivityMap scanLocalActivities(const std::vector<std::string>& ttys, std::string& error) {
  return scanProcActivities("/proc", ttys, std::chrono::steady_clock::now() + activityScanLimit, error);
}

// Copies the targets under mu, scans /proc without it so other callers are not held up, then locks
// again to store the results. A failed scan leaves the stored activity alone, and the summaries
// are returned either way.
WorkspaceActivityState TerminalWorkspace::refreshActivity(std::string& error) {
  error.clear();
  struct Target {
    std::string id;
    std::string tty;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [id, pane] : panes) {
      PaneSummary s = pane->summary();
      if (s.exited || s.tty.empty()) continue;
      targets.push_back({id, s.tty});
    }
  }
  std::vector<std::string> ttys;
  for (const auto& t : targets) ttys.push_back(t.tty);
  ActivityMap found = scanLocalActivities(ttys, error);
  if (error.empty()) {
    auto now = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& t : targets) {
      auto it = panes.find(t.id);
      // The pane may have been closed during the scan.
      if (it == panes.end()) continue;
      // A terminal missing from the results is stored as not busy with empty texts, which clears
      // what was there before.
      PaneActivity a;
      if (auto f = found.find(t.tty); f != found.end()) a = f->second;
      it->second->storeActivity(a.Busy, a.Command, a.CommandLine, a.CWD, now);
    }
    refreshAutoTabLabelsLocked();
  }
  WorkspaceActivityState state;
  std::lock_guard<std::mutex> lk(mu);
  state.selector = selector;
  state.panes = snapshotPaneSummariesLocked();
  return state;
}

}  // namespace vaxo::agent
