// Workspace routes, the agent startup-error route and the terminal WebSocket
// entry: each checks the request, forms the scope and asks the scope's agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server.hpp"

namespace vaxo::server {

awaitable<void> handleWorkspace(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);
awaitable<void> handleWorkspaceActivity(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);
awaitable<void> handleAgentStartupError(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);
awaitable<void> handleWebSocket(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);

// The text, trimmed, as a decimal integer with an optional sign; 0 for
// anything else, out of range or below 1.
std::int64_t parsePositiveInt(std::string_view text);

// The scrollback in lines every terminal of the server uses.
std::int64_t configuredTerminalScrollback(pluginServer& s);

}  // namespace vaxo::server
