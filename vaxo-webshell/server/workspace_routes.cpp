/*
 * Answers the HTTP routes of a workspace: its state and actions, its activity, the latest agent
 * startup error and the terminal WebSocket. Each handler gets its scope, made of instance selector
 * and account, from checkScopeRequest and stops when there is none, because the refusal has then
 * been sent already. The scope is then passed to the agent calls, whose result goes out as JSON,
 * or to the terminal bridge. Errors are carried out of the catch blocks in a variable, since C++
 * does not allow co_await inside a handler.
 */
#include "workspace_routes.hpp"
#include "settings_routes.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent_frame.hpp"
#include "agent_manager.hpp"
#include "agent_records.hpp"
#include "qx/http.hpp"
#include "qx/http_json.hpp"
#include "qx/http_server.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"
#include "terminal_bridge.hpp"

namespace vaxo::server {
namespace http = qx::http;

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

// Keeps a qx::Error as it was thrown and turns any other exception into one that carries its text.
qx::Error asError(const std::exception& e) {
  if (auto* q = dynamic_cast<const qx::Error*>(&e)) return *q;
  return qx::Error(qx::error_text(e));
}

// The checks every route of a scope runs first, in order; a failure is
// answered here and leaves no scope.
awaitable<std::optional<agentScope>> checkScopeRequest(pluginServer& s, http::Request& req, http::ResponseWriter& w,
                                                       std::string* paneID) {
  std::string selector = trimmed(req.query("name"));
  if (selector.empty()) {
    co_await writeText(w, 400, "name is required");
    co_return std::nullopt;
  }
  // A null paneID marks a route that needs no pane; otherwise a blank pane is refused before the
  // account is looked at.
  if (paneID) {
    *paneID = trimmed(req.query("pane"));
    if (paneID->empty()) {
      co_await writeText(w, 400, "pane is required");
      co_return std::nullopt;
    }
  }
  std::string account = currentRequestAccountID(req);
  if (account.empty()) {
    co_await writeText(w, 401, "account id is required");
    co_return std::nullopt;
  }
  std::optional<qx::Error> err;
  qx::Context ctx = req.ctx;
  try {
    // The lambda borrows ctx and selector from this coroutine's frame, so it must be awaited here
    // and not left running.
    co_await qx::blocking([&s, &ctx, &selector] { s.authorizeInstanceSelector(ctx, selector); });
  } catch (const std::exception& e) {
    err = asError(e);
  }
  if (err) {
    co_await writeAuthorizationError(w, *err);
    co_return std::nullopt;
  }
  // Reached only after the selector was authorized, so holding a scope means that the checks have
  // passed.
  co_return normalizeAgentScope(selector, account);
}

}  // namespace

// Zero stands for a missing or unusable number: " 80 " gives 80, while "0" and "-5" give 0. A bad
// size therefore does not refuse the request.
std::int64_t parsePositiveInt(std::string_view text) {
  auto v = qx::parse_int(qx::trim_space(text));
  if (!v || *v < 1) return 0;
  return *v;
}

std::int64_t configuredTerminalScrollback(pluginServer& s) { return currentTerminalScrollback(s); }

awaitable<void> handleWorkspace(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  auto scope = co_await checkScopeRequest(s, req, w, nullptr);
  if (!scope) co_return;
  // Tested after the scope here, so a wrong method without a name is answered with 400; the other
  // two JSON routes test the method first.
  if (req.method != "GET" && req.method != "POST") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  std::int64_t cols = parsePositiveInt(req.query("cols"));
  std::int64_t rows = parsePositiveInt(req.query("rows"));
  std::int64_t scrollback = configuredTerminalScrollback(s);
  std::unique_ptr<agent::WorkspaceState> state;
  std::optional<qx::Error> err;
  // A failed state request is answered as a bad gateway, a failed action as a bad request, even
  // when the body itself was well formed.
  int failStatus = 502;
  if (req.method == "GET") {
    try {
      state = co_await requestAgentWorkspaceState(req.ctx, *scope, cols, rows, scrollback);
    } catch (const std::exception& e) {
      err = asError(e);
    }
  } else {
    failStatus = 400;
    auto action = std::make_unique<agent::WorkspaceActionRequest>();
    std::optional<qx::Error> bodyErr;
    try {
      qx::Json body = co_await http::read_json_body(req, http::kJsonBodyLimit);
      // A plain nlohmann::json object is ordered by key, so the decoder does not see the order in
      // which the client sent the fields.
      nlohmann::json sorted = body;
      // The decoder reports by text, empty on success; throwing it joins the path of an unreadable
      // body, and no action reaches the agent.
      if (std::string e = agent::decodeWorkspaceActionRequest(sorted, *action); !e.empty()) throw qx::Error(e);
    } catch (const std::exception& e) {
      bodyErr = asError(e);
    }
    if (bodyErr) {
      co_await writeText(w, 400, bodyErr->what());
      co_return;
    }
    try {
      state = co_await requestAgentWorkspaceAction(req.ctx, *scope, cols, rows, scrollback, std::move(action));
    } catch (const std::exception& e) {
      err = asError(e);
    }
  }
  if (err) {
    co_await writeText(w, failStatus, err->what());
    co_return;
  }
  // Both fields are filled in by the server after the agent's answer. The notice is asked for only
  // once the request has succeeded, so a failed one leaves it alone.
  state->serverRevision = s.serverRevision;
  state->agentNotice = consumePersistentAgentNotice(*scope);
  co_await writeJSON(w, agent::encodeCompactJSON(agent::toJSON(*state)));
}

awaitable<void> handleWorkspaceActivity(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  auto scope = co_await checkScopeRequest(s, req, w, nullptr);
  if (!scope) co_return;
  std::int64_t cols = parsePositiveInt(req.query("cols"));
  std::int64_t rows = parsePositiveInt(req.query("rows"));
  std::int64_t scrollback = configuredTerminalScrollback(s);
  std::unique_ptr<agent::WorkspaceActivityState> activity;
  std::optional<qx::Error> err;
  try {
    activity = co_await requestAgentWorkspaceActivity(req.ctx, *scope, cols, rows, scrollback);
  } catch (const std::exception& e) {
    err = asError(e);
  }
  // Answered before activity is touched, which is still null when the request threw.
  if (err) {
    co_await writeText(w, 502, err->what());
    co_return;
  }
  activity->serverRevision = s.serverRevision;
  co_await writeJSON(w, agent::encodeCompactJSON(agent::toJSON(*activity)));
}

awaitable<void> handleAgentStartupError(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  auto scope = co_await checkScopeRequest(s, req, w, nullptr);
  if (!scope) co_return;
  qx::Json body = qx::Json::object();
  // The startup error is the content of a normal answer here, not a failure of this request.
  body["error"] = latestPersistentAgentStartupError(*scope);
  co_await writeJSON(w, qx::json_compact(body, qx::HtmlEscape::escape));
}

awaitable<void> handleWebSocket(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  std::int64_t cols = parsePositiveInt(req.query("cols"));
  std::int64_t rows = parsePositiveInt(req.query("rows"));
  std::string paneID;
  // Passing paneID makes the pane mandatory. The refusals are still plain HTTP answers, as the
  // upgrade happens later in attachAgentPane.
  auto scope = co_await checkScopeRequest(s, req, w, &paneID);
  if (!scope) co_return;
  std::optional<std::string> failed;
  try {
    co_await attachAgentPane(s, req, w, *scope, paneID, cols, rows, configuredTerminalScrollback(s));
  } catch (const std::exception& e) {
    failed = qx::error_text(e);
  }
  // Only logged: when attachAgentPane throws, the client has already been given its refusal, so a
  // second answer must not be written.
  if (failed) qx::logf("websocket attach failed: %s", failed->c_str());
}

}  // namespace vaxo::server
