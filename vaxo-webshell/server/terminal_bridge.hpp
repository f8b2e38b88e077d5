// The terminal WebSocket bridge: one WebSocket per pane, relayed one message
// to one agent frame through the agent's attach client, which runs in the
// instance through the instance control tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"

namespace vaxo::server {

// Limits of an attached connection (process-wide; tests shorten them).
struct TerminalBridgeOptions {
  // Silence of the browser after which the connection ends.
  std::chrono::steady_clock::duration readIdle = std::chrono::seconds(30);
  // Longest a single message may take to go out to the browser.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(5);
  // Wait for the tool to end after the stop sequence before it is killed.
  std::chrono::steady_clock::duration exitWait = std::chrono::seconds(2);
  // Largest message the browser may send.
  std::size_t readMessageMax = 10485760;
};
TerminalBridgeOptions& terminalBridgeOptions();

// Ensures the scope's agent, upgrades and relays until either side ends.
// Throws only when the WebSocket upgrade failed (the refusal was answered).
awaitable<void> attachAgentPane(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w,
                                agentScope scope, std::string paneID, std::int64_t cols, std::int64_t rows,
                                std::int64_t terminalScrollback);

// The tool's arguments of the attach command (sizes clamped).
std::vector<std::string> agentAttachArgs(const agentScope& scope, std::string_view paneID, std::int64_t cols,
                                         std::int64_t rows, std::int64_t terminalScrollback);

bool isPaneNotFoundAttachError(std::string_view text);
bool isRetryableAgentAttachError(std::string_view text);

}  // namespace vaxo::server
