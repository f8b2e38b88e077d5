// JSON records exchanged between the web terminal server, `agent request`,
// `agent attach` and the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo::agent {

inline constexpr const char* agentProtocolVersion = "vaxo-webshell-agent-v5";

// Deepest JSON nesting a decoder accepts; deeper text is refused before any
// value is built, so no walk over a decoded value can exhaust the stack.
inline constexpr int agentMaxJSONDepth = 256;
// Deepest layout tree a decoder accepts; real layouts are a few levels deep.
inline constexpr int maxLayoutDepth = 100;

struct LayoutNode;
using LayoutPtr = std::unique_ptr<LayoutNode>;

// One node of a tab's layout tree. A child may be absent (JSON null), which
// validation refuses.
struct LayoutNode {
  std::string type;
  std::string direction;
  std::string paneID;
  std::vector<LayoutPtr> children;
  double size = 0;
};

struct PaneSummary {
  std::string id;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string tty;
  bool busy = false;
  std::string command;
  std::string commandLine;
  std::string cwd;
  int64_t activityCheckedAt = 0;
  bool exited = false;
  int64_t exitCode = 0;
};

struct TabState {
  std::string id;
  std::string label;
  bool customLabel = false;
  std::string activePaneID;
  LayoutPtr layout;
  std::vector<PaneSummary> panes;
};

struct WorkspaceState {
  std::string selector;
  std::string serverRevision;
  std::string agentNotice;
  std::string activeTabID;
  std::vector<std::string> recentTabIDs;
  std::vector<TabState> tabs;
};

struct WorkspaceActivityState {
  std::string selector;
  std::string serverRevision;
  std::vector<PaneSummary> panes;
  std::string error;
};

struct WorkspaceActionRequest {
  std::string action;
  std::string tabID;
  std::string paneID;
  std::optional<std::vector<std::string>> recentTabIDs;  // present even when empty
  std::string direction;
  std::string label;
  LayoutPtr layout;
  std::string activePaneID;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string position;
};

struct AgentRequest {
  std::string type;
  std::string selector;
  std::string accountID;
  std::string username;
  std::string paneID;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t terminalScrollback = 0;
  std::unique_ptr<WorkspaceActionRequest> action;
};

struct AgentResponse {
  bool ok = false;
  std::string version;
  std::string error;
  std::unique_ptr<WorkspaceState> state;
  std::unique_ptr<WorkspaceActivityState> activity;
};

struct TerminalControlMessage {
  std::string type;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string data;
  bool blocked = false;
  bool generated = false;
};

LayoutPtr cloneLayout(const LayoutNode* node);

nlohmann::ordered_json toJSON(const LayoutNode* node);
nlohmann::ordered_json toJSON(const PaneSummary& s);
nlohmann::ordered_json toJSON(const TabState& t);
nlohmann::ordered_json toJSON(const WorkspaceState& s);
nlohmann::ordered_json toJSON(const WorkspaceActivityState& s);
nlohmann::ordered_json toJSON(const WorkspaceActionRequest& a);
nlohmann::ordered_json toJSON(const AgentRequest& r);
nlohmann::ordered_json toJSON(const AgentResponse& r);
nlohmann::ordered_json toJSON(const TerminalControlMessage& m);

// Decoders: absent keys keep zero values, unknown keys are ignored, a key of
// the wrong kind (or a fractional number for an integer) is an error. They
// return the error text, empty on success.
std::string decodeAgentRequest(std::string_view text, AgentRequest& out);
std::string decodeAgentResponse(std::string_view text, AgentResponse& out);
std::string decodeTerminalControlMessage(std::string_view text, TerminalControlMessage& out);
std::string decodeWorkspaceActionRequest(const nlohmann::json& v, WorkspaceActionRequest& out);
std::string decodeLayoutNode(const nlohmann::json& v, LayoutPtr& out);
std::string decodeWorkspaceState(const nlohmann::json& v, WorkspaceState& out);
std::string decodeWorkspaceActivityState(const nlohmann::json& v, WorkspaceActivityState& out);

}  // namespace vaxo::agent
