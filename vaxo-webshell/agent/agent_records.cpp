/*
 * Converts the agent's workspace, request, response and terminal control records to JSON and back.
 * The toJSON overloads build insertion-ordered objects and leave out many optional members that
 * hold their zero value, which the decoders restore by leaving absent keys at their defaults. Text
 * goes through parseText, which bounds the nesting, and then through the same value decoders that
 * already parsed JSON enters directly. Those decoders read members through Fields, whose shared
 * error string stops further lookups once set, and pass an error from a nested record straight up.
 * They check JSON kinds and not meaning, so an unknown action name passes, and a record may be
 * partly filled when an error is returned.
 */
#include "agent_records.hpp"

#include <cmath>
#include <limits>

namespace vaxo::agent {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Deep copy that shares no node with the source. Absent children are copied as null entries, so
// the child positions stay the same.
LayoutPtr cloneLayout(const LayoutNode* node) {
  if (!node) return nullptr;
  auto out = std::make_unique<LayoutNode>();
  out->type = node->type;
  out->direction = node->direction;
  out->paneID = node->paneID;
  out->size = node->size;
  out->children.reserve(node->children.size());
  for (const auto& c : node->children) out->children.push_back(cloneLayout(c.get()));
  return out;
}

namespace {

// Integral doubles are written without a fraction, as JSON numbers usually are.
ojson number(double d) {
  // The finite and range checks come before the cast because converting a double that int64_t
  // cannot hold is undefined. 50.0 is written as 50, while 33.5 and 1e15 stay doubles.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return ojson(static_cast<int64_t>(d));
  return ojson(d);
}

ojson stringList(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ojson summaries(const std::vector<PaneSummary>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(toJSON(s));
  return a;
}

// Signed, unsigned and floating values are separate types in the library and share the default
// case here.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Numbers are quoted with their value, since the kind alone would not explain a refusal: 1.5 in an
// integer field gives: cannot decode number 1.5 into field "cols" of type int64.
std::string mismatch(const json& v, const char* key, const char* type) {
  std::string what = kindName(v);
  if (v.is_number()) what = "number " + v.dump();
  return std::string("json: cannot decode ") + what + " into field \"" + key + "\" of type " + type;
}

// Reads the members of one JSON object; the first error sticks.
class Fields {
 public:
  Fields(const json& obj, std::string& err) : obj_(obj), err_(err) {}

  // Returns null for a missing key, for a JSON null and after an earlier error, so the typed
  // readers leave their target untouched in all three cases. A non-null result therefore also
  // tells the caller that no error has been recorded yet. The pointer refers into the parsed value
  // and is valid only as long as that value is.
  const json* get(const char* key) {
    if (!err_.empty()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const char* key, std::string& out) {
    if (const json* v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else err_ = mismatch(*v, key, "string");
    }
  }
  // The library parses non-negative integers as unsigned and negative ones as signed, so 80 takes
  // the second branch and -1 the first. 9223372036854775808 is one above the int64_t maximum and
  // is refused rather than wrapped. Floating values are refused even when integral, such as 80.0.
  void i64(const char* key, int64_t& out) {
    if (const json* v = get(key)) {
      if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<int64_t>();
      else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        out = static_cast<int64_t>(v->get<uint64_t>());
      else err_ = mismatch(*v, key, "int64");
    }
  }
  void f64(const char* key, double& out) {
    if (const json* v = get(key)) {
      // Integers are accepted too, which the round trip needs: number() writes a size of 50.0 as
      // 50.
      if (v->is_number()) out = v->get<double>();
      else err_ = mismatch(*v, key, "float64");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else err_ = mismatch(*v, key, "bool");
    }
  }
  // Replaces the contents of out instead of appending. When an element has the wrong kind, out
  // keeps the elements read before it.
  void strings(const char* key, std::vector<std::string>& out, bool* present = nullptr) {
    if (const json* v = get(key)) {
      if (!v->is_array()) {
        err_ = mismatch(*v, key, "[]string");
        return;
      }
      out.clear();
      for (const auto& e : *v) {
        // A null element becomes an empty string, so the later elements keep their positions.
        if (e.is_null()) out.emplace_back();
        else if (e.is_string()) out.push_back(e.get<std::string>());
        else {
          err_ = mismatch(e, key, "string");
          return;
        }
      }
      // Reached for an empty array as well, but not for a missing or null key, which lets the
      // caller tell an empty list from no list.
      if (present) *present = true;
    }
  }

 private:
  // Both members are references, so the parsed value and the error string must outlive the reader.
  // Several readers may share one error string.
  const json& obj_;
  std::string& err_;
};

// Needed before Fields is used: find() on a value that is not an object finds nothing, so an array
// or a number would otherwise decode as a record with every key absent.
std::string requireObject(const json& v, const char* what) {
  if (v.is_object()) return {};
  return std::string("json: cannot decode ") + kindName(v) + " into " + what;
}

// Parses one JSON text; errors keep a stable wording.
std::string parseText(std::string_view text, json& out) {
  // Empty or whitespace-only text gets its own message instead of the parser's syntax error.
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return "unexpected end of JSON input";
  struct TooDeep {};
  // The library reports the depth of each container as it opens.
  auto checkDepth = [](int depth, json::parse_event_t event, json&) {
    // The outermost container is reported with depth 0, so 256 nested containers pass and the
    // 257th, at depth 256, is refused. Throwing ends the parse at once; returning false would
    // merely discard that value and read on.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= agentMaxJSONDepth)
      throw TooDeep{};
    return true;
  };
  try {
    out = json::parse(text.begin(), text.end(), checkDepth);
  } catch (const TooDeep&) {
    return "invalid JSON: nested deeper than " + std::to_string(agentMaxJSONDepth) + " levels";
  } catch (const json::parse_error& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos) msg = msg.substr(p + 2);
    return "invalid JSON: " + msg;
  }
  return {};
}

std::string decodePaneSummary(const json& v, PaneSummary& s) {
  if (auto e = requireObject(v, "pane summary"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("id", s.id);
  f.i64("cols", s.cols);
  f.i64("rows", s.rows);
  f.str("tty", s.tty);
  f.boolean("busy", s.busy);
  f.str("command", s.command);
  f.str("command_line", s.commandLine);
  f.str("cwd", s.cwd);
  f.i64("activity_checked_at", s.activityCheckedAt);
  f.boolean("exited", s.exited);
  f.i64("exit_code", s.exitCode);
  return err;
}

// Appends to out without clearing it. A null pointer counts as success, which also covers a lookup
// that Fields suppressed after an earlier error; the caller still returns that error itself.
std::string decodeSummaries(const json* v, std::vector<PaneSummary>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return mismatch(*v, "panes", "[]paneSummary");
  for (const auto& e : *v) {
    PaneSummary s;
    // A null element yields a pane with default values instead of an error.
    if (!e.is_null()) {
      if (auto err = decodePaneSummary(e, s); !err.empty()) return err;
    }
    out.push_back(std::move(s));
  }
  return {};
}

}  // namespace

// An absent node becomes JSON null, also inside children, so decoding gives back the same tree
// shape.
ojson toJSON(const LayoutNode* node) {
  if (!node) return nullptr;
  ojson o = ojson::object();
  o["type"] = node->type;
  if (!node->direction.empty()) o["direction"] = node->direction;
  // Layout nodes spell this key paneId, unlike the pane_id of the other records;
  // decodeLayoutNodeAt reads the same spelling.
  if (!node->paneID.empty()) o["paneId"] = node->paneID;
  if (!node->children.empty()) {
    ojson a = ojson::array();
    for (const auto& c : node->children) a.push_back(toJSON(c.get()));
    o["children"] = std::move(a);
  }
  if (node->size != 0) o["size"] = number(node->size);
  return o;
}

// Sizes and exit state are written even when zero or false, so an exit_code of 0 alone does not
// mean the pane has ended; exited tells that.
ojson toJSON(const PaneSummary& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["cols"] = s.cols;
  o["rows"] = s.rows;
  if (!s.tty.empty()) o["tty"] = s.tty;
  o["busy"] = s.busy;
  if (!s.command.empty()) o["command"] = s.command;
  if (!s.commandLine.empty()) o["command_line"] = s.commandLine;
  if (!s.cwd.empty()) o["cwd"] = s.cwd;
  if (s.activityCheckedAt != 0) o["activity_checked_at"] = s.activityCheckedAt;
  o["exited"] = s.exited;
  o["exit_code"] = s.exitCode;
  return o;
}

ojson toJSON(const TabState& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["label"] = t.label;
  o["custom_label"] = t.customLabel;
  o["active_pane_id"] = t.activePaneID;
  o["layout"] = toJSON(t.layout.get());
  o["panes"] = summaries(t.panes);
  return o;
}

ojson toJSON(const WorkspaceState& s) {
  ojson o = ojson::object();
  o["selector"] = s.selector;
  if (!s.serverRevision.empty()) o["server_revision"] = s.serverRevision;
  if (!s.agentNotice.empty()) o["agent_notice"] = s.agentNotice;
  o["active_tab_id"] = s.activeTabID;
  o["recent_tab_ids"] = stringList(s.recentTabIDs);
  ojson tabs = ojson::array();
  for (const auto& t : s.tabs) tabs.push_back(toJSON(t));
  o["tabs"] = std::move(tabs);
  return o;
}

ojson toJSON(const WorkspaceActivityState& s) {
  ojson o = ojson::object();
  o["selector"] = s.selector;
  if (!s.serverRevision.empty()) o["server_revision"] = s.serverRevision;
  o["panes"] = summaries(s.panes);
  if (!s.error.empty()) o["error"] = s.error;
  return o;
}

ojson toJSON(const WorkspaceActionRequest& a) {
  ojson o = ojson::object();
  o["action"] = a.action;
  o["tab_id"] = a.tabID;
  o["pane_id"] = a.paneID;
  if (a.recentTabIDs && !a.recentTabIDs->empty()) o["recent_tab_ids"] = stringList(*a.recentTabIDs);
  o["direction"] = a.direction;
  o["label"] = a.label;
  o["layout"] = toJSON(a.layout.get());
  o["active_pane_id"] = a.activePaneID;
  o["cols"] = a.cols;
  o["rows"] = a.rows;
  o["position"] = a.position;
  return o;
}

// Unset members are left out: a request with just a type and a selector is written with those two
// keys. A zero cols or rows is therefore the same as an absent one to the receiver.
ojson toJSON(const AgentRequest& r) {
  ojson o = ojson::object();
  o["type"] = r.type;
  if (!r.selector.empty()) o["selector"] = r.selector;
  if (!r.accountID.empty()) o["account_id"] = r.accountID;
  if (!r.username.empty()) o["username"] = r.username;
  if (!r.paneID.empty()) o["pane_id"] = r.paneID;
  if (r.cols != 0) o["cols"] = r.cols;
  if (r.rows != 0) o["rows"] = r.rows;
  if (r.terminalScrollback != 0) o["terminal_scrollback"] = r.terminalScrollback;
  if (r.action) o["action"] = toJSON(*r.action);
  return o;
}

// ok is written even when false; state and activity appear independently of each other and of
// error.
ojson toJSON(const AgentResponse& r) {
  ojson o = ojson::object();
  o["ok"] = r.ok;
  if (!r.version.empty()) o["version"] = r.version;
  if (!r.error.empty()) o["error"] = r.error;
  if (r.state) o["state"] = toJSON(*r.state);
  if (r.activity) o["activity"] = toJSON(*r.activity);
  return o;
}

ojson toJSON(const TerminalControlMessage& m) {
  ojson o = ojson::object();
  o["type"] = m.type;
  o["cols"] = m.cols;
  o["rows"] = m.rows;
  o["data"] = m.data;
  // The flags are written only when true, since an absent flag decodes as false.
  if (m.blocked) o["blocked"] = true;
  if (m.generated) o["generated"] = true;
  return o;
}

namespace {

// The root is depth 1. out is cleared first and set only once the whole subtree has decoded, so a
// failure leaves it null rather than half built.
std::string decodeLayoutNodeAt(const json& v, LayoutPtr& out, int depth) {
  out.reset();
  if (v.is_null()) return {};
  if (auto e = requireObject(v, "layout node"); !e.empty()) return e;
  // 100 levels pass and the 101st is refused. 100 nodes joined by 99 children arrays take 199 JSON
  // levels, which leaves room for the enclosing records below the parser's limit of 256.
  if (depth > maxLayoutDepth) return "layout nested deeper than " + std::to_string(maxLayoutDepth) + " levels";
  auto node = std::make_unique<LayoutNode>();
  std::string err;
  Fields f(v, err);
  f.str("type", node->type);
  f.str("direction", node->direction);
  f.str("paneId", node->paneID);
  f.f64("size", node->size);
  // Skipped when a member above already failed; the error is then returned after this block.
  if (const json* c = f.get("children")) {
    if (!c->is_array()) return mismatch(*c, "children", "[]layoutNode");
    for (const auto& e : *c) {
      LayoutPtr child;
      if (auto ce = decodeLayoutNodeAt(e, child, depth + 1); !ce.empty()) return ce;
      node->children.push_back(std::move(child));
    }
  }
  if (!err.empty()) return err;
  out = std::move(node);
  return {};
}

}  // namespace

std::string decodeLayoutNode(const json& v, LayoutPtr& out) { return decodeLayoutNodeAt(v, out, 1); }

std::string decodeWorkspaceActionRequest(const json& v, WorkspaceActionRequest& a) {
  if (auto e = requireObject(v, "workspace action"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("action", a.action);
  f.str("tab_id", a.tabID);
  f.str("pane_id", a.paneID);
  std::vector<std::string> recent;
  bool present = false;
  f.strings("recent_tab_ids", recent, &present);
  // The optional is set only when the key held an array, so an empty list stays distinct from no
  // list.
  if (present) a.recentTabIDs = std::move(recent);
  f.str("direction", a.direction);
  f.str("label", a.label);
  if (const json* l = f.get("layout")) {
    if (auto le = decodeLayoutNode(*l, a.layout); !le.empty()) return le;
  }
  f.str("active_pane_id", a.activePaneID);
  f.i64("cols", a.cols);
  f.i64("rows", a.rows);
  f.str("position", a.position);
  return err;
}

std::string decodeAgentRequest(std::string_view text, AgentRequest& r) {
  json v;
  if (auto e = parseText(text, v); !e.empty()) return e;
  if (auto e = requireObject(v, "agent request"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("type", r.type);
  f.str("selector", r.selector);
  f.str("account_id", r.accountID);
  f.str("username", r.username);
  f.str("pane_id", r.paneID);
  f.i64("cols", r.cols);
  f.i64("rows", r.rows);
  f.i64("terminal_scrollback", r.terminalScrollback);
  if (const json* a = f.get("action")) {
    auto action = std::make_unique<WorkspaceActionRequest>();
    if (auto ae = decodeWorkspaceActionRequest(*a, *action); !ae.empty()) return ae;
    // Attached only after it decoded completely, so a failed action is never left on the request.
    r.action = std::move(action);
  }
  return err;
}

std::string decodeWorkspaceState(const json& v, WorkspaceState& s) {
  if (auto e = requireObject(v, "workspace state"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("selector", s.selector);
  f.str("server_revision", s.serverRevision);
  f.str("agent_notice", s.agentNotice);
  f.str("active_tab_id", s.activeTabID);
  f.strings("recent_tab_ids", s.recentTabIDs);
  if (const json* tabs = f.get("tabs")) {
    if (!tabs->is_array()) return mismatch(*tabs, "tabs", "[]tabState");
    for (const auto& t : *tabs) {
      TabState tab;
      if (!t.is_null()) {
        if (auto e = requireObject(t, "tab state"); !e.empty()) return e;
        // Shares err with the outer reader, so a wrong member in a tab also reaches the final
        // return of this function.
        Fields tf(t, err);
        tf.str("id", tab.id);
        tf.str("label", tab.label);
        tf.boolean("custom_label", tab.customLabel);
        tf.str("active_pane_id", tab.activePaneID);
        if (const json* l = tf.get("layout")) {
          if (auto le = decodeLayoutNode(*l, tab.layout); !le.empty()) return le;
        }
        if (auto pe = decodeSummaries(tf.get("panes"), tab.panes); !pe.empty()) return pe;
      }
      // Tabs are appended, so s should start out without any. A null element still adds a default
      // tab, which keeps the positions.
      s.tabs.push_back(std::move(tab));
    }
  }
  return err;
}

std::string decodeWorkspaceActivityState(const json& v, WorkspaceActivityState& s) {
  if (auto e = requireObject(v, "workspace activity"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("selector", s.selector);
  f.str("server_revision", s.serverRevision);
  f.str("error", s.error);
  // If an earlier member failed, get() returns null, decodeSummaries reports success and the
  // return below delivers the first error.
  if (auto pe = decodeSummaries(f.get("panes"), s.panes); !pe.empty()) return pe;
  return err;
}

// state and activity are each built aside and attached only on success, so a non-null pointer in r
// means that this part decoded fully.
std::string decodeAgentResponse(std::string_view text, AgentResponse& r) {
  json v;
  if (auto e = parseText(text, v); !e.empty()) return e;
  if (auto e = requireObject(v, "agent response"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.boolean("ok", r.ok);
  f.str("version", r.version);
  f.str("error", r.error);
  if (const json* s = f.get("state")) {
    auto st = std::make_unique<WorkspaceState>();
    if (auto se = decodeWorkspaceState(*s, *st); !se.empty()) return se;
    r.state = std::move(st);
  }
  if (const json* a = f.get("activity")) {
    auto act = std::make_unique<WorkspaceActivityState>();
    if (auto ae = decodeWorkspaceActivityState(*a, *act); !ae.empty()) return ae;
    r.activity = std::move(act);
  }
  return err;
}

std::string decodeTerminalControlMessage(std::string_view text, TerminalControlMessage& m) {
  json v;
  if (auto e = parseText(text, v); !e.empty()) return e;
  // Unlike the request and response decoders, this one accepts a bare JSON null and leaves m as
  // the caller passed it.
  if (v.is_null()) return {};
  if (auto e = requireObject(v, "terminal control message"); !e.empty()) return e;
  std::string err;
  Fields f(v, err);
  f.str("type", m.type);
  f.i64("cols", m.cols);
  f.i64("rows", m.rows);
  f.str("data", m.data);
  f.boolean("blocked", m.blocked);
  f.boolean("generated", m.generated);
  return err;
}

}  // namespace vaxo::agent
