// The persistent agent manager: one agent daemon per scope (instance and
// account) inside the instance, installed from the server's own executable and
// started through the instance control tool; the requests sent to it; the
// per-scope startup errors and one-time notices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/context.hpp"
#include "qx/error.hpp"
#include "tool.hpp"

namespace vaxo::agent {
struct AgentRequest;
struct AgentResponse;
struct WorkspaceActionRequest;
struct WorkspaceState;
struct WorkspaceActivityState;
}  // namespace vaxo::agent

namespace vaxo::server {

struct agentScope;

inline constexpr const char* agentExecutablePath = "/usr/local/bin/vaxo-webshell-agent";
inline constexpr const char* agentManifestPath = "/usr/local/bin/.vaxo-webshell-agent.manifest";
inline constexpr const char* legacyAgentSocketPath = "/tmp/vaxo-webshell-agent.sock";
inline constexpr const char* legacyAgentLogPath = "/tmp/vaxo-webshell-agent.log";
inline constexpr const char* persistentAgentProtocolVersion = "vaxo-webshell-agent-v5";
inline constexpr const char* persistentAgentReadyMarker = "__VAXO_WEBSHELL_AGENT_READY__";
inline constexpr const char* incompatibleAgentNotice =
    "WebShell agent 协议已更新，旧终端会话无法复用，已创建新的终端会话。";
// The terminal scrollback in lines when none is configured.
inline constexpr std::int64_t defaultTerminalScrollbackLines = 5000;

// Replaceable steps of the manager (set before serving; tests point the tool
// at a recording wrapper and the archive at the real executable).
struct AgentManagerSettings {
  std::string toolProgram = kInstanceToolPath;
  std::string executablePath;  // the file copied into instances; empty: this process's own
  std::chrono::steady_clock::duration readyWait = std::chrono::seconds(3);
};
AgentManagerSettings& agentManagerSettings();

agentScope normalizeAgentScope(std::string_view selector, std::string_view accountID);
std::string agentCacheKey(const agentScope& scope);
std::string agentScopeHash(const agentScope& scope);
std::string scopedAgentSocketPath(const agentScope& scope);
std::string scopedAgentLogPath(const agentScope& scope);

// Runs the instance control tool (the settings' program) on the blocking pool.
boost::asio::awaitable<ToolResult> runAgentTool(qx::Context ctx, ToolRun run);

// Output check of the scripts: true when a line of the output, trimmed, is
// the ready marker (a login profile may print before it).
bool outputHasReadyMarker(std::string_view output);
// The daemon's reply in a command's output: the whole trimmed output, else
// its last line that is a JSON object (text printed around it is ignored).
std::string agentReplyLine(std::string_view output);

// --- manager
// Makes sure the scope's daemon answers; returns the instance's login user.
// One ensure of a scope runs at a time; the others wait for it and then find
// the daemon cached as running.
boost::asio::awaitable<std::string> ensurePersistentAgent(qx::Context ctx, agentScope scope);
boost::asio::awaitable<void> pingPersistentAgentError(qx::Context ctx, agentScope scope);  // throws
void markPersistentAgentRunning(const agentScope& scope);
void markPersistentAgentNotRunning(const agentScope& scope);
bool persistentAgentRunningCached(const agentScope& scope);
boost::asio::awaitable<std::string> cachedInstanceUsername(qx::Context ctx, std::string selector);
// The archive of the agent executable and its manifest, built once.
struct AgentArchive {
  std::shared_ptr<const std::string> payload;
  std::string manifest;
};
AgentArchive cachedAgentRuntimeArchive();
std::string buildAgentTar(const std::vector<std::pair<std::string, std::pair<std::string, unsigned>>>& members);

// --- requests
boost::asio::awaitable<agent::AgentResponse> runPersistentAgentRequest(qx::Context ctx, agentScope scope,
                                                                       const agent::AgentRequest& request);
boost::asio::awaitable<agent::AgentResponse> requestPersistentAgent(qx::Context ctx, agentScope scope,
                                                                    agent::AgentRequest& request);
boost::asio::awaitable<std::unique_ptr<agent::WorkspaceState>> requestAgentWorkspaceState(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback);
boost::asio::awaitable<std::unique_ptr<agent::WorkspaceState>> requestAgentWorkspaceAction(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback,
    std::unique_ptr<agent::WorkspaceActionRequest> action);
boost::asio::awaitable<std::unique_ptr<agent::WorkspaceActivityState>> requestAgentWorkspaceActivity(
    qx::Context ctx, agentScope scope, std::int64_t cols, std::int64_t rows, std::int64_t terminalScrollback);

// --- startup errors and notices
void rememberPersistentAgentStartupError(const agentScope& scope, std::string_view message);
void clearPersistentAgentStartupError(const agentScope& scope);
std::string latestPersistentAgentStartupError(const agentScope& scope);
void rememberPersistentAgentNotice(const agentScope& scope, std::string_view message);
std::string consumePersistentAgentNotice(const agentScope& scope);
void rememberIncompatiblePersistentAgentNotice(const agentScope& scope, const qx::Error* error);

}  // namespace vaxo::server
