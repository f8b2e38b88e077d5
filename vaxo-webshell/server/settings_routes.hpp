// The settings and font routes of the web terminal server, and the configured
// scrollback every terminal uses.
#pragma once

#include "server.hpp"

namespace vaxo::server {

// GET and PUT "/api/settings".
awaitable<void> handleSettings(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);
// POST "/api/settings/fonts".
awaitable<void> handleSettingsFonts(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);
// "/api/settings/fonts/" + id ["/file"].
awaitable<void> handleSettingsFont(pluginServer& s, qx::http::Request& req, qx::http::ResponseWriter& w);

// The configured scrollback in lines (100..100000); 5000 when the settings
// cannot be read. Blocking (reads the settings file under the settings lock).
int currentTerminalScrollback(pluginServer& s);

}  // namespace vaxo::server
