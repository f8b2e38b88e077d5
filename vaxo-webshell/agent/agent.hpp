// The terminal agent: `vaxo-webshell agent attach|daemon|request|version`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_frame.hpp"
#include "agent_io.hpp"
#include "agent_records.hpp"
#include "workspace.hpp"

namespace vaxo::agent {

inline constexpr const char* defaultAgentSocketPath = "/tmp/vaxo-webshell-agent.sock";
inline constexpr size_t historyReplayChunk = 262144;
inline constexpr uint64_t agentOpenFilesLimit = 65535;
// Longest request line the daemon reads; real requests take a few KiB.
inline constexpr size_t agentMaxRequestLineBytes = 1048576;

// ---- command line ------------------------------------------------------------

// Standard descriptors of a sub-command (replaceable in tests).
struct AgentStdio {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Flags with one or two leading dashes, values after "=" or as the next
// argument; parsing stops at the first non-flag argument.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help);
  void intVar(int64_t* p, const std::string& name, int64_t def, const std::string& help);
  // Returns "" on success, otherwise the error ("flag: help requested" for a
  // help request). `diagnostics` receives what is printed on standard error:
  // the message (except for help) and the usage text.
  std::string parse(const std::vector<std::string>& args, std::string& diagnostics);
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    bool isInt = false;
    std::string* s = nullptr;
    int64_t* i = nullptr;
    std::string def;
    std::string help;
  };
  std::string name_;
  std::vector<Flag> flags_;
};

// Go-style integer syntax (sign, 0x/0o/0b prefixes, underscores).
bool parseFlagInt(const std::string& text, int64_t& out, std::string& reason);

// Returns false when the first argument is not "agent"; otherwise runs the
// agent command and returns true on success, or prints the error on standard
// error and ends the process with status 1.
bool handleAgentCommand(const std::vector<std::string>& args);
std::string runAgentCommand(const std::vector<std::string>& args, const AgentStdio& stdio = {});

std::string runAgentDaemon(const std::string& socketPath, const std::string& selector, const std::string& accountID,
                           const std::string& username);
std::string runAgentRequestClient(const std::string& socketPath, const std::string& encodedRequest,
                                  const AgentStdio& stdio = {});
std::string runAgentAttachClient(const std::string& socketPath, const std::string& selector,
                                 const std::string& accountID, const std::string& paneID, int64_t cols, int64_t rows,
                                 int64_t terminalScrollback, const AgentStdio& stdio = {});

// Connects to a daemon socket and makes sure the daemon runs as this user
// (or as root) before anything is sent to it.
int dialAgentSocket(const std::string& socketPath, std::string& error);
// Standard base64 with padding; line breaks are ignored.
std::string decodeStdBase64(const std::string& text, std::string& out);

// ---- process set-up --------------------------------------------------------------

std::string resetAgentSignalDisposition(int sig);
std::string resetAgentDaemonSignalDisposition();
std::string raiseAgentOpenFilesLimit();

// Creates the listening socket with mode 0600 from the start.
int listenAgentSocket(const std::string& path, std::string& error);
std::string mkdirAll(const std::string& dir, unsigned mode);

// ---- daemon ----------------------------------------------------------------------

class AgentDaemon {
 public:
  AgentDaemon(std::string selector, std::string accountID, std::string username);

  // Accepts until a non-transient failure (returned) or until stopFd becomes
  // readable (returns ""). Transient failures back off and retry.
  std::string serve(int listenFd, int stopFd = -1);
  void handleConn(int fd);

  std::string validateRequestSelectorLocked(const std::string& selector);
  std::string validateRequestAccountLocked(const std::string& accountID);
  std::shared_ptr<TerminalWorkspace> ensureWorkspaceLocked(const AgentRequest& request, std::string& error);

  std::unique_ptr<WorkspaceState> workspaceState(const AgentRequest& request, std::string& error);
  std::unique_ptr<WorkspaceState> applyWorkspaceAction(const AgentRequest& request, std::string& error);
  std::unique_ptr<WorkspaceActivityState> workspaceActivity(const AgentRequest& request, std::string& error);
  // The attach's frames go over the connection, or, when the client passed
  // its standard input and output with the request (inFd, outFd >= 0; owned
  // by the caller), straight between those and the pane: no relay process
  // wakes up per keystroke. The connection then only tells that the client
  // is still there.
  void handleAttach(int fd, BufferedReader& reader, const AgentRequest& request, const void* connHandle,
                    int inFd = -1, int outFd = -1);

  std::shared_ptr<TerminalWorkspace> currentWorkspace();
  // Waits until no connection is being served (tests).
  void waitIdle();

  std::mutex mu;  // guards the four fields below
  std::string selector;
  std::string accountID;
  std::string username;
  std::shared_ptr<TerminalWorkspace> workspace;

 private:
  std::mutex connMu_;
  std::condition_variable connCv_;
  int activeConns_ = 0;
};

std::string writeStateResponse(Writer& w, const WorkspaceState* state, const std::string& error);
bool writeAgentHistoryReplay(Writer& w, const std::string& selector, const std::string& paneID,
                             const PaneHistorySnapshot& history, bool allowGeneratedInput);

}  // namespace vaxo::agent
