// Foreground commands of the panes' terminals, read from the process table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vaxo::agent {

struct ProcInfo {
  int64_t PID = 0;
  std::string Comm;
  std::string Cmd;
  std::string CWD;
  std::string FD0;
  int64_t Pgrp = 0;
  int64_t TTYNr = 0;
  int64_t TPgid = 0;
};

struct PaneActivity {
  std::string TTY;
  bool Busy = false;
  std::string Command;
  std::string CommandLine;
  std::string CWD;
};

inline constexpr std::chrono::milliseconds activityScanLimit{1500};

using ActivityMap = std::map<std::string, PaneActivity>;

// Scans the process table under procRoot for the given terminals; stops with
// "context deadline exceeded" once the deadline has passed.
ActivityMap scanProcActivities(const std::string& procRoot, const std::vector<std::string>& ttys,
                               std::chrono::steady_clock::time_point deadline, std::string& error);
ActivityMap scanLocalActivities(const std::vector<std::string>& ttys, std::string& error);

std::string parseProcStat(const std::string& stat, ProcInfo& out);
std::string readProcCmdline(const std::string& path);
std::string readProcLink(const std::string& path);
PaneActivity resolveTTYActivity(const std::string& tty, const std::vector<ProcInfo>& processes);
std::string displayCommand(const ProcInfo& process);
bool isIdleShellCommand(const std::string& command, const std::string& comm);

}  // namespace vaxo::agent
