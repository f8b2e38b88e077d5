// The terminal settings record: its cleaning rules, the atomic settings file,
// the settings view and the shortcut rules and tables.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "fonts.hpp"
#include "qx/atomic_file.hpp"
#include "qx/text.hpp"

namespace vaxo::fonts {

namespace {

using detail::trim;

// Builds the refusal text shared by the two range validators. snprintf cuts off anything beyond
// the 128-byte buffer, so the name passed in must stay short.
std::string rangeText(const char* what, int lo, int hi) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s must be between %d and %d", what, lo, hi);
  return buf;
}

// Both bounds are allowed values. The value stays 64 bits wide, so a huge number from JSON is
// compared as it is instead of wrapping into range when narrowed to int.
bool inRange(std::int64_t v, int lo, int hi) { return v >= lo && v <= hi; }

// Counts code points, not bytes, so "切换" is 2 although it takes six bytes. The loop advances by
// the length decode_rune reports and therefore needs that length to be above zero.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += qx::decode_rune(s, i).second;
  return n;
}

// "^[A-Za-z0-9_-]{1,64}$"
bool matchesShortcutID(const std::string& id) {
  // The empty check is needed because all_of is true for an empty range. The limit of 64 is in
  // bytes, which equals characters here since only ASCII passes.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Linear search that compares each element with a string_view, so the same helper serves lists of
// std::string and of std::string_view.
template <class C>
bool contains(const C& c, std::string_view v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

// An empty action or key means "not set". Exactly one of the two has to be filled, or
// normalizeMobileShortcut would refuse the entry if it came back in a saved record.
MobileShortcut mobile(std::string id, std::string label, std::string action, std::string key,
                      MobileShortcutModifiers mods, std::string kind, std::string aria, std::string icon = {}) {
  MobileShortcut s;
  s.id = std::move(id);
  s.label = std::move(label);
  s.action = std::move(action);
  s.input_key = std::move(key);
  s.input_modifiers = mods;
  s.kind = std::move(kind);
  s.icon = std::move(icon);
  s.aria_label = std::move(aria);
  return s;
}

// Built once on the first call and shared by reference afterwards. The table is handed out without
// passing through normalizeMobileShortcuts, so new entries must keep its rules by hand: two rows,
// ids unique across both, labels of 1 to 16 characters, and either an allowed action or a valid
// input key.
const MobileShortcutRows& defaultMobileShortcuts() {
  static const MobileShortcutRows rows = [] {
    MobileShortcutModifiers none, ctrl, shift;
    ctrl.ctrl = true;
    shift.shift = true;
    MobileShortcutRows r(2);
    r[0] = {
        mobile("sticky-ctrl", "Ctrl+", "sticky_ctrl", "", none, "modifier", "Sticky Control"),
        mobile("sticky-alt", "Alt+", "sticky_alt", "", none, "modifier", "Sticky Alt"),
        mobile("sticky-shift", "Shift+", "sticky_shift", "", none, "modifier", "Sticky Shift"),
        mobile("tab", "Tab", "", "tab", none, "", "Tab"),
        mobile("return", "Return", "", "enter", none, "primary", "Return"),
        mobile("arrow-up", "↑", "", "arrow_up", none, "nav", "Up Arrow"),
        mobile("arrow-down", "↓", "", "arrow_down", none, "nav", "Down Arrow"),
        mobile("arrow-left", "←", "", "arrow_left", none, "nav", "Left Arrow"),
        mobile("arrow-right", "→", "", "arrow_right", none, "nav", "Right Arrow"),
        mobile("copy", "Copy", "copy", "", none, "", "Copy"),
        mobile("paste", "Paste", "paste", "", none, "", "Paste"),
        mobile("page-up", "PageUp", "page_up", "", none, "", "Page Up"),
        mobile("page-down", "PageDown", "page_down", "", none, "", "Page Down"),
    };
    // "shift-tab" sends the same input key as "tab" in the first row. That is allowed because
    // mobile shortcuts are only compared by id, not by key and modifiers.
    r[1] = {
        mobile("mobile-menu", "Menu", "open_mobile_menu", "", none, "menu", "Menu", "menu"),
        mobile("ctrl-e", "Ctrl+E", "", "e", ctrl, "", "Control E"),
        mobile("ctrl-c", "Ctrl+C", "", "c", ctrl, "primary", "Control C"),
        mobile("swap-tab", "Swap", "swap_tab", "", none, "", "切换最近两个终端"),
        mobile("shift-tab", "Shift+Tab", "", "tab", shift, "", "Shift Tab"),
        mobile("tilde", "~", "", "~", none, "symbol", "Tilde"),
        mobile("slash", "/", "", "/", none, "symbol", "Slash"),
        mobile("dash", "-", "", "-", none, "symbol", "Dash"),
        mobile("dollar", "$", "", "$", none, "symbol", "Dollar Sign"),
        mobile("esc", "Esc", "", "escape", none, "primary", "Escape"),
        mobile("zoom-in", "Zoom+", "zoom_in", "", none, "modifier", "Zoom In"),
        mobile("zoom-out", "Zoom-", "zoom_out", "", none, "modifier", "Zoom Out"),
        mobile("home", "Home", "", "home", none, "", "Home"),
        mobile("end", "End", "", "end", none, "", "End"),
        mobile("touch-feedback", "Shock On", "toggle_touch_feedback", "", none, "feedback", "Shock On"),
    };
    return r;
  }();
  return rows;
}

// Accepts a named key from the allowed list or exactly one code point: "arrow_up" and "~" pass,
// "ab" does not.
bool validMobileShortcutInputKey(std::string_view key) {
  if (contains(allowedMobileShortcutInputKeys, key)) return true;
  if (key.empty()) return false;
  auto [r, len] = qx::decode_rune(key, 0);
  // The first code point must use up the whole string; a longer text that is not in the named list
  // is refused here.
  if (len != key.size()) return false;
  if (r == 0xFFFD && key != "\xEF\xBF\xBD") return false;  // an invalid byte
  // Control characters (0 to 31) and DEL (127) are refused; such keys go by name, for example
  // "tab" or "escape".
  return r > 31 && r != 127;
}

// Works on a copy and trims every text first, so the checks apply to exactly what is stored. Kind,
// icon and aria_label are only trimmed, with no rule on their content.
MobileShortcut normalizeMobileShortcut(const MobileShortcut& in) {
  MobileShortcut s = in;
  s.id = trim(s.id);
  s.label = trim(s.label);
  s.action = trim(s.action);
  s.input_key = trim(s.input_key);
  s.kind = trim(s.kind);
  s.icon = trim(s.icon);
  s.aria_label = trim(s.aria_label);
  if (!matchesShortcutID(s.id)) throw badRequest("invalid mobile shortcut id");
  std::size_t n = runeCount(s.label);
  if (n < 1 || n > 16) throw badRequest("mobile shortcut label must be 1-16 characters");
  // Comparing the two empty() results catches both bad cases at once: neither set gives true ==
  // true, both set gives false == false.
  if (s.action.empty() == s.input_key.empty()) throw badRequest("mobile shortcut must have exactly one action or input key");
  if (!s.input_key.empty()) {
    if (!validMobileShortcutInputKey(s.input_key)) throw badRequest("invalid mobile shortcut input key");
  } else {
    // Modifiers belong to an input key, so an action that carries any is refused instead of having
    // them dropped silently.
    if (s.input_modifiers.any()) throw badRequest("mobile shortcut action cannot have input modifiers");
    if (!contains(allowedMobileShortcutActions, s.action)) throw badRequest("invalid mobile shortcut action");
  }
  return s;
}

// Maps the spellings of one key to a single token, so that equal combinations compare equal later:
// "Option" becomes "alt", "Cmd" becomes "super" and "PageUp" becomes "page_up".
std::string normalizeDesktopShortcutToken(std::string_view piece) {
  std::string t = trim(piece);
  std::string lower = qx::to_lower_ascii(t);
  if (lower == "alt" || lower == "option") return "alt";
  if (lower == "ctrl" || lower == "control") return "ctrl";
  if (lower == "shift") return "shift";
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") return "super";
  if (lower == "esc" || lower == "escape") return "escape";
  if (lower == "return") return "enter";
  if (lower == "pageup") return "page_up";
  if (lower == "pagedown") return "page_down";
  // Single characters and short names starting with f are only lowercased: "K" gives "k" and "F12"
  // gives "f12".
  if (t.size() == 1 || (lower.size() <= 3 && !lower.empty() && lower[0] == 'f')) return lower;
  // Other names pass as keys with inner spaces turned into underscores, so "Arrow Up" and
  // "arrow_up" give the same token.
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return lower;
}

DesktopShortcut normalizeDesktopShortcut(const DesktopShortcut& in) {
  DesktopShortcut s;
  s.id = trim(in.id);
  s.label = trim(in.label);
  s.action = trim(in.action);
  s.shortcut = trim(in.shortcut);
  if (!matchesShortcutID(s.id)) throw badRequest("invalid desktop shortcut id");
  std::size_t n = runeCount(s.label);
  if (n < 1 || n > 32) throw badRequest("desktop shortcut label must be 1-32 characters");
  if (!contains(allowedDesktopShortcutActions(), s.action)) throw badRequest("invalid desktop shortcut action");
  // Replaces the text with its canonical form, which normalizeDesktopShortcuts relies on to find
  // duplicate combinations.
  s.shortcut = normalizeDesktopShortcutDefinition(s.shortcut);
  return s;
}

// The cleaning every write and merge shares; shortcut failures are returned.
void cleanForSave(Settings& s) {
  // Runs up to three times on one record (MergeSettings, SaveSettings, WriteSettings), so each
  // step must leave already clean values unchanged: "Ctrl + k" splits, trims and joins back to
  // "Ctrl + k". A shortcut failure is thrown and can leave the record half cleaned, which is
  // harmless to callers that took it by value.
  s.terminal_font_id = trim(s.terminal_font_id);
  // Only an unset switch becomes true; an explicit false is kept.
  for (auto* sw : {&s.desktop_mouse_clipboard_enabled, &s.mobile_pixel_scroll_enabled,
                   &s.mobile_double_tap_reminder_enabled}) {
    if (!sw->has_value()) *sw = true;
  }
  if (s.mobile_shortcuts) s.mobile_shortcuts = normalizeMobileShortcuts(*s.mobile_shortcuts);
  if (s.desktop_shortcuts) s.desktop_shortcuts = normalizeDesktopShortcuts(*s.desktop_shortcuts);
  s.deleted_builtin_font_ids = normalizeDeletedBuiltinFontIDs(s.deleted_builtin_font_ids);
}

bool listed(const std::vector<Descriptor>& fonts, std::string_view id) {
  return std::any_of(fonts.begin(), fonts.end(), [&](const Descriptor& d) { return d.id == id; });
}

// --- decoding

MobileShortcut decodeMobileShortcut(const qx::Json& v) {
  // Only decodes. The id, label and action rules are applied later by normalizeMobileShortcut, so
  // a well-formed but invalid shortcut gets through here.
  MobileShortcut s;
  qx::JsonFields f;
  f.add("id", s.id).add("label", s.label).add("action", s.action).add("input_key", s.input_key);
  // The modifiers are a nested object with a field table of its own, which writes into the same
  // shortcut.
  f.add("input_modifiers", [&s](const qx::Json& m, std::string_view) {
    qx::JsonFields mf;
    mf.add("ctrl", s.input_modifiers.ctrl).add("alt", s.input_modifiers.alt).add("shift", s.input_modifiers.shift);
    mf.decode(m, qx::Unknown::ignore);
  });
  f.add("kind", s.kind).add("icon", s.icon).add("aria_label", s.aria_label);
  f.decode(v, qx::Unknown::ignore);
  return s;
}

DesktopShortcut decodeDesktopShortcut(const qx::Json& v) {
  DesktopShortcut s;
  qx::JsonFields f;
  f.add("id", s.id).add("label", s.label).add("action", s.action).add("shortcut", s.shortcut);
  f.decode(v, qx::Unknown::ignore);
  return s;
}

}  // namespace

// Keys that cannot be written as one character. Anything outside this list must be a single code
// point to pass validMobileShortcutInputKey.
const std::vector<std::string_view> allowedMobileShortcutInputKeys = {
    "space", "arrow_up", "arrow_down", "arrow_left", "arrow_right", "tab", "enter", "escape", "home", "end"};
// Must contain every action the default rows use; otherwise a client that saves the defaults back
// would be refused.
const std::vector<std::string_view> allowedMobileShortcutActions = {
    "sticky_ctrl", "sticky_alt", "sticky_shift", "copy",     "paste",   "page_up",
    "page_down",   "swap_tab",   "zoom_in",      "zoom_out", "toggle_touch_feedback", "open_mobile_menu"};

const std::vector<std::string>& allowedDesktopShortcutActions() {
  static const std::vector<std::string> actions = [] {
    std::vector<std::string> a = {
        "fullscreen",       "new_tab",         "close_tab",           "close_other_tabs", "rename_tab",
        "next_tab",         "previous_tab",    "last_tab",            "move_tab_to_first", "move_tab_left",
        "move_tab_right",   "move_tab_to_last", "vertical_split",     "horizontal_split", "select_up",
        "select_down",      "select_left",     "select_right",        "close_pane",       "theme",
        "switch_container", "copy_terminal",   "paste_terminal",      "search_terminal",  "select_all_terminal",
        "attachment_clipboard", "attachment_file"};
    // Adds "tab_1" to "tab_9", one action for each digit.
    for (int i = 1; i <= 9; ++i) a.push_back("tab_" + std::to_string(i));
    return a;
  }();
  return actions;
}

// ---------------------------------------------------------------------------
// JSON forms

qx::Json toJson(const MobileShortcut& s) {
  // Id, label and input_modifiers are always written; the other texts are left out when empty,
  // which also shows whether the shortcut is an action or a key.
  qx::Json j = qx::Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  if (!s.action.empty()) j["action"] = s.action;
  if (!s.input_key.empty()) j["input_key"] = s.input_key;
  // Written even when no modifier is set, as an empty object, and only the modifiers that are true
  // appear in it.
  qx::Json mods = qx::Json::object();
  if (s.input_modifiers.ctrl) mods["ctrl"] = true;
  if (s.input_modifiers.alt) mods["alt"] = true;
  if (s.input_modifiers.shift) mods["shift"] = true;
  j["input_modifiers"] = std::move(mods);
  if (!s.kind.empty()) j["kind"] = s.kind;
  if (!s.icon.empty()) j["icon"] = s.icon;
  if (!s.aria_label.empty()) j["aria_label"] = s.aria_label;
  return j;
}

// An empty row is kept as an empty array. Dropping it would break the two-row rule when the record
// is read back.
qx::Json toJson(const MobileShortcutRows& rows) {
  qx::Json j = qx::Json::array();
  for (const auto& row : rows) {
    qx::Json r = qx::Json::array();
    for (const auto& s : row) r.push_back(toJson(s));
    j.push_back(std::move(r));
  }
  return j;
}

qx::Json toJson(const DesktopShortcutList& list) {
  qx::Json j = qx::Json::array();
  for (const auto& s : list) {
    qx::Json e = qx::Json::object();
    e["id"] = s.id;
    e["label"] = s.label;
    e["action"] = s.action;
    e["shortcut"] = s.shortcut;
    j.push_back(std::move(e));
  }
  return j;
}

// The form stored in the settings file and read back by decodeSettings, so the key names here and
// there must match.
qx::Json toJson(const Settings& s) {
  qx::Json j = qx::Json::object();
  j["terminal_font_id"] = s.terminal_font_id;
  if (s.terminal_font_system_default) j["terminal_font_system_default"] = true;
  j["terminal_scrollback"] = s.terminal_scrollback;
  j["terminal_line_height_percent"] = s.terminal_line_height_percent;
  // An unset switch is written as null, which keeps it distinct from an explicit false.
  auto sw = [](const std::optional<bool>& b) { return b ? qx::Json(*b) : qx::Json(nullptr); };
  j["desktop_mouse_clipboard_enabled"] = sw(s.desktop_mouse_clipboard_enabled);
  j["mobile_pixel_scroll_enabled"] = sw(s.mobile_pixel_scroll_enabled);
  j["mobile_double_tap_reminder_enabled"] = sw(s.mobile_double_tap_reminder_enabled);
  if (s.mobile_shortcuts) j["mobile_shortcuts"] = toJson(*s.mobile_shortcuts);
  // Unset desktop shortcuts are written as null, while unset mobile shortcuts are left out just
  // above. An empty list is a third case: it is written as [] and means that there are no
  // shortcuts at all.
  j["desktop_shortcuts"] = s.desktop_shortcuts ? toJson(*s.desktop_shortcuts) : qx::Json(nullptr);
  if (!s.deleted_builtin_font_ids.empty()) j["deleted_builtin_font_ids"] = s.deleted_builtin_font_ids;
  return j;
}

// The view sent out holds values already resolved by StateView. Unlike the stored record, it
// leaves out desktop shortcuts when there are none in effect instead of writing null.
qx::Json toJson(const State& s) {
  qx::Json j = qx::Json::object();
  j["terminal_font_id"] = s.terminal_font_id;
  if (s.terminal_symbol_font) j["terminal_symbol_font"] = toJson(*s.terminal_symbol_font);
  j["terminal_scrollback"] = s.terminal_scrollback;
  j["terminal_line_height_percent"] = s.terminal_line_height_percent;
  j["desktop_mouse_clipboard_enabled"] = s.desktop_mouse_clipboard_enabled;
  j["mobile_pixel_scroll_enabled"] = s.mobile_pixel_scroll_enabled;
  j["mobile_double_tap_reminder_enabled"] = s.mobile_double_tap_reminder_enabled;
  j["mobile_shortcuts"] = toJson(s.mobile_shortcuts);
  if (s.desktop_shortcuts) j["desktop_shortcuts"] = toJson(*s.desktop_shortcuts);
  qx::Json fonts = qx::Json::array();
  for (const auto& d : s.fonts) fonts.push_back(toJson(d));
  j["fonts"] = std::move(fonts);
  return j;
}

MobileShortcutRows decodeMobileShortcutRows(const qx::Json& v, std::string_view field) {
  if (!v.is_array()) throw qx::json_type_error(v, field, "[][]fonts.MobileShortcut");
  MobileShortcutRows rows;
  for (const auto& row : v) {
    std::vector<MobileShortcut> r;
    // A null row counts as an empty row, while any other value that is not an array is a type
    // error. A null in place of the whole table is handled by decodeSettings before this is
    // called.
    if (!row.is_null()) {
      if (!row.is_array()) throw qx::json_type_error(row, field, "[]fonts.MobileShortcut");
      for (const auto& e : row) r.push_back(decodeMobileShortcut(e));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

DesktopShortcutList decodeDesktopShortcutList(const qx::Json& v, std::string_view field) {
  if (!v.is_array()) throw qx::json_type_error(v, field, "fonts.DesktopShortcutList");
  DesktopShortcutList list;
  for (const auto& e : v) list.push_back(decodeDesktopShortcut(e));
  return list;
}

Settings decodeSettings(std::string_view text) {
  qx::Json doc = qx::parse_json_strict(text);
  Settings s;
  // Zeroed so that a record without these two numbers gives 0, whatever the struct starts with.
  // For the line height, 0 then means "use the default" in
  // normalizeTerminalLineHeightPercentForSave.
  s.terminal_scrollback = 0;
  s.terminal_line_height_percent = 0;
  qx::JsonFields f;
  f.add("terminal_font_id", s.terminal_font_id);
  f.add("terminal_font_system_default", s.terminal_font_system_default);
  f.add("terminal_scrollback", s.terminal_scrollback);
  f.add("terminal_line_height_percent", s.terminal_line_height_percent);
  f.add("desktop_mouse_clipboard_enabled", s.desktop_mouse_clipboard_enabled);
  f.add("mobile_pixel_scroll_enabled", s.mobile_pixel_scroll_enabled);
  f.add("mobile_double_tap_reminder_enabled", s.mobile_double_tap_reminder_enabled);
  f.add("mobile_shortcuts", [&s](const qx::Json& v, std::string_view field) {
    // Null clears the optional, which later selects the fallback; it is not the same as an empty
    // table.
    if (v.is_null()) return s.mobile_shortcuts.reset();
    s.mobile_shortcuts = decodeMobileShortcutRows(v, field);
  });
  f.add("desktop_shortcuts", [&s](const qx::Json& v, std::string_view field) {
    if (v.is_null()) return s.desktop_shortcuts.reset();
    s.desktop_shortcuts = decodeDesktopShortcutList(v, field);
  });
  f.add("deleted_builtin_font_ids", s.deleted_builtin_font_ids);
  f.decode(doc, qx::Unknown::ignore);
  return s;
}

// ---------------------------------------------------------------------------
// Rules

void ValidateTerminalScrollback(std::int64_t v) {
  // Refuses an out-of-range value with an error for the client, where ReadSettings and
  // WriteSettings replace it with the default.
  if (!inRange(v, kMinScrollback, kMaxScrollback)) {
    throw badRequest(rangeText("terminal scrollback", kMinScrollback, kMaxScrollback));
  }
}

void ValidateTerminalLineHeightPercent(std::int64_t v) {
  if (!inRange(v, kMinLineHeight, kMaxLineHeight)) {
    throw badRequest(rangeText("terminal line height percent", kMinLineHeight, kMaxLineHeight));
  }
}

std::int64_t normalizeTerminalLineHeightPercentForSave(std::int64_t v) {
  // Zero stands for "not given" and must be handled before the range check. Every other value has
  // to be in range.
  if (v == 0) return kDefaultLineHeight;
  ValidateTerminalLineHeightPercent(v);
  return v;
}

// Returns a copy, so a caller may change its rows without touching the shared table.
MobileShortcutRows DefaultMobileShortcuts() { return defaultMobileShortcuts(); }

MobileShortcutRows normalizeMobileShortcuts(const MobileShortcutRows& rows) {
  // The row count is fixed because the loop below indexes both rows directly.
  if (rows.size() != 2) throw badRequest("mobile shortcuts must contain exactly two rows");
  MobileShortcutRows out(2);
  // One set covers both rows, so the same id in the first and the second row is a duplicate as
  // well.
  std::set<std::string> seen;
  std::size_t total = 0;
  for (std::size_t r = 0; r < 2; ++r) {
    for (const auto& s : rows[r]) {
      MobileShortcut clean = normalizeMobileShortcut(s);
      // The id is copied into the set before the shortcut is moved into the result; after the move
      // it could no longer be read.
      if (!seen.insert(clean.id).second) throw badRequest("duplicate mobile shortcut id");
      out[r].push_back(std::move(clean));
      // The limit applies to both rows together. Exactly kMaxShortcuts entries pass and the next
      // one throws.
      if (++total > kMaxShortcuts) throw badRequest("too many mobile shortcuts");
    }
  }
  return out;
}

DesktopShortcutList normalizeDesktopShortcuts(const DesktopShortcutList& list) {
  if (list.size() > kMaxShortcuts) throw badRequest("too many desktop shortcuts");
  DesktopShortcutList out;
  // Ids and combinations must each be unique, while one action may have several shortcuts.
  // Combinations are compared in canonical form: "cmd+Shift+K" and "shift + command + k" both
  // become "Shift + Command + k", so the second is refused.
  std::set<std::string> ids, combos;
  for (const auto& s : list) {
    DesktopShortcut clean = normalizeDesktopShortcut(s);
    if (!ids.insert(clean.id).second) throw badRequest("duplicate desktop shortcut id");
    if (!combos.insert(clean.shortcut).second) throw badRequest("duplicate desktop shortcut");
    out.push_back(std::move(clean));
  }
  return out;
}

// Produces the canonical spelling in two steps: the pieces set flags or the key, then the parts
// are written in a fixed order. "alt+ctrl+Delete" gives "Ctrl + Alt + delete".
std::string normalizeDesktopShortcutDefinition(std::string_view text) {
  if (qx::is_blank(text)) throw badRequest("invalid desktop shortcut");
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;
  for (const auto& piece : qx::split(text, "+")) {
    std::string token = normalizeDesktopShortcutToken(piece);
    if (token == "ctrl") {
      ctrl = true;
    } else if (token == "shift") {
      shift = true;
    } else if (token == "alt") {
      alt = true;
    } else if (token == "super") {
      super = true;
    } else {
      key = token;
    }
  }
  // Modifiers alone are not a shortcut: "Ctrl+Shift" leaves the key empty and is refused, as is
  // "Ctrl+".
  if (key.empty()) throw badRequest("invalid desktop shortcut");
  std::vector<std::string> parts;
  // This order, not the order typed, decides the result. Changing it or a spelling would change
  // the text of every shortcut saved from then on.
  if (ctrl) parts.emplace_back("Ctrl");
  if (shift) parts.emplace_back("Shift");
  if (alt) parts.emplace_back("Alt");
  if (super) parts.emplace_back("Command");
  parts.push_back(key);
  return qx::join(parts, " + ");
}

// Drops unknown ids and repeats without an error and keeps the order of first appearance. An id
// that is no longer among the bundled fonts thus disappears from the record at the next save.
std::vector<std::string> normalizeDeletedBuiltinFontIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id = trim(raw);
    bool known = std::any_of(bundledFonts().begin(), bundledFonts().end(),
                             [&](const bundledFont& f) { return f.ID == id; });
    if (known && !contains(out, id)) out.push_back(id);
  }
  return out;
}

// Never fails on bad stored shortcuts: when they are unset or break a rule, the default rows are
// used as a whole, not mixed with the valid entries.
MobileShortcutRows effectiveMobileShortcuts(const Settings& s) {
  if (s.mobile_shortcuts) {
    try {
      return normalizeMobileShortcuts(*s.mobile_shortcuts);
    } catch (const qx::Error&) {
    }
  }
  return DefaultMobileShortcuts();
}

// Unset and invalid both give nullopt. There is no default table on this side, so toJson leaves
// the field out.
std::optional<DesktopShortcutList> effectiveDesktopShortcuts(const Settings& s) {
  if (!s.desktop_shortcuts) return std::nullopt;
  try {
    return normalizeDesktopShortcuts(*s.desktop_shortcuts);
  } catch (const qx::Error&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// The settings file

Settings Store::ReadSettings() const {
  std::string text;
  try {
    text = detail::readFile(settingsPath());
  } catch (const qx::Error& e) {
    // Only a missing file means "no settings yet" and gives defaults. Other read errors go to the
    // caller, which keeps a later save from replacing a record that merely could not be read.
    if (!isNotExist(e)) throw;
    Settings s;
    s.desktop_mouse_clipboard_enabled = s.mobile_pixel_scroll_enabled = s.mobile_double_tap_reminder_enabled = true;
    return s;
  }
  // Outside the try block, so malformed JSON is thrown to the caller and not taken for a missing
  // file.
  Settings s = decodeSettings(text);
  s.terminal_font_id = trim(s.terminal_font_id);
  // Bad numbers are replaced by the default, not moved to the nearest bound. These repairs exist
  // in memory only; the file stays as it is until the next write.
  if (!inRange(s.terminal_scrollback, kMinScrollback, kMaxScrollback)) s.terminal_scrollback = kDefaultScrollback;
  if (!inRange(s.terminal_line_height_percent, kMinLineHeight, kMaxLineHeight)) {
    s.terminal_line_height_percent = kDefaultLineHeight;
  }
  for (auto* sw : {&s.desktop_mouse_clipboard_enabled, &s.mobile_pixel_scroll_enabled,
                   &s.mobile_double_tap_reminder_enabled}) {
    if (!sw->has_value()) *sw = true;
  }
  if (s.mobile_shortcuts) {
    try {
      s.mobile_shortcuts = normalizeMobileShortcuts(*s.mobile_shortcuts);
    } catch (const qx::Error&) {
      // One invalid entry discards the whole table, and StateView then shows the default rows. The
      // remaining settings are still usable.
      s.mobile_shortcuts.reset();
    }
  }
  if (s.desktop_shortcuts) {
    try {
      s.desktop_shortcuts = normalizeDesktopShortcuts(*s.desktop_shortcuts);
    } catch (const qx::Error&) {
      s.desktop_shortcuts.reset();
    }
  }
  s.deleted_builtin_font_ids = normalizeDeletedBuiltinFontIDs(s.deleted_builtin_font_ids);
  return s;
}

void Store::WriteSettings(Settings s) const {
  // The last guard before the disk: numbers out of range become defaults here, while invalid
  // shortcuts still throw from cleanForSave, before anything is written.
  if (!inRange(s.terminal_scrollback, kMinScrollback, kMaxScrollback)) s.terminal_scrollback = kDefaultScrollback;
  if (!inRange(s.terminal_line_height_percent, kMinLineHeight, kMaxLineHeight)) {
    s.terminal_line_height_percent = kDefaultLineHeight;
  }
  cleanForSave(s);
  // The directory has to exist first, because the temporary file is created in it.
  detail::mkdirAll(Dir);
  std::string body = qx::json_indent(toJson(s), qx::HtmlEscape::escape);

  // Flushed to disk before it replaces the old record, so a crash leaves either whole.
  const std::string target = settingsPath();
  // The prefix and suffix must match the pattern in removeStaleTemporaries; otherwise files left
  // by a crash would never be cleared.
  auto failed = qx::write_file_atomic(
      target, body, {.mode = 0644, .durable = true, .temp_prefix = ".settings-", .temp_suffix = ".tmp"});
  if (!failed) return;
  // When opening fails there may be no temporary name to report, so the message shows the pattern.
  // A failed rename names both paths, and other steps name the temporary file.
  if (failed->step == "open") throw detail::osError("open", Dir + "/.settings-*.tmp", failed->err);
  if (failed->step == "rename") {
    throw qx::Error("rename " + failed->temp_path + " " + target + ": " + qx::errno_text(failed->err));
  }
  throw detail::osError(failed->step, failed->temp_path, failed->err);
}

void Store::removeStaleTemporaries() const {
  // Best effort: a directory that cannot be opened is skipped and failures to delete are ignored.
  // It must not overlap with WriteSettings, whose temporary file has the same form of name and
  // would be deleted before its rename.
  DIR* dir = ::opendir(Dir.c_str());
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    // The prefix has 10 characters and the suffix 4, so a length above 14 requires at least one
    // character between them.
    if (name.size() > 14 && name.starts_with(".settings-") && name.ends_with(".tmp")) stale.emplace_back(name);
  }
  ::closedir(dir);
  // Deleting starts only after the directory is closed, so entries are not removed while readdir
  // is walking them.
  for (const auto& name : stale) {
    std::string path = Dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link or directory with a matching name is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

void Store::validateSelection(std::string_view rawID, const Settings& s) const {
  std::string id = trim(rawID);
  // An empty id means that no font is selected, which is valid.
  if (id.empty()) return;
  if (!ValidID(id)) throw badRequest("invalid font id");
  bool bundled = std::any_of(bundledFonts().begin(), bundledFonts().end(),
                             [&](const bundledFont& f) { return f.ID == id; });
  if (bundled) {
    // A bundled font the user deleted counts as missing even though the program still knows it.
    // SaveSettings must therefore clean the deleted list before this check.
    if (contains(s.deleted_builtin_font_ids, id)) throw badRequest("font not found");
    ensureBundledFontAvailable(id);
    return;
  }
  try {
    // Called only for its failure: the result is dropped, and a missing record becomes a refusal
    // for the client while other errors pass through unchanged.
    ReadMetadata(id);
  } catch (const qx::Error& e) {
    if (isNotExist(e)) throw badRequest("font not found");
    throw;
  }
}

void Store::SaveSettings(Settings s) const {
  // The strict path: cleaning and all checks come before WriteSettings, so a refused record leaves
  // the file untouched. An out-of-range scrollback is an error here and never reaches the silent
  // replacement in WriteSettings.
  s.terminal_font_id = trim(s.terminal_font_id);
  s.terminal_line_height_percent = normalizeTerminalLineHeightPercentForSave(s.terminal_line_height_percent);
  cleanForSave(s);
  ValidateTerminalScrollback(s.terminal_scrollback);
  validateSelection(s.terminal_font_id, s);
  WriteSettings(std::move(s));
}

void Store::SaveSelection(std::string_view rawID) const {
  std::string id = trim(rawID);
  // A read, change and write with no lock taken here. Callers must serialise it with other saves,
  // or one of two overlapping changes is lost.
  Settings s = ReadSettings();
  s.terminal_font_id = id;
  // Records that an empty choice was deliberate; without the flag StateView would put the default
  // font in its place.
  s.terminal_font_system_default = id.empty();
  SaveSettings(std::move(s));
}

Settings Store::MergeSettings(Settings s, bool pruneMissingSelection) const {
  s.terminal_font_id = trim(s.terminal_font_id);
  s.terminal_line_height_percent = normalizeTerminalLineHeightPercentForSave(s.terminal_line_height_percent);
  cleanForSave(s);
  // With pruning, a selection that is no longer listed is cleared, where SaveSettings would refuse
  // the whole record with "font not found".
  if (pruneMissingSelection && !s.terminal_font_id.empty()) {
    if (!listed(List(), s.terminal_font_id)) s.terminal_font_id.clear();
  }
  // Saves a copy and returns this one. It has had the same cleaning, so the caller gets the values
  // that were written.
  SaveSettings(s);
  return s;
}

State Store::StateView() const {
  State st;
  st.fonts = List();
  Settings s = ReadSettings();
  st.terminal_symbol_font = terminalSymbolFontDescriptor();
  std::string sel = trim(s.terminal_font_id);
  // A selection whose font has gone is dropped from the view only; the stored record keeps it.
  if (!sel.empty() && !listed(st.fonts, sel)) sel.clear();
  // The default font fills in only when nothing is selected, the system font was not chosen on
  // purpose and the default is still listed. If the user deleted it, the id stays empty.
  if (sel.empty() && !s.terminal_font_system_default && listed(st.fonts, kDefaultFontID)) {
    sel = std::string(kDefaultFontID);
  }
  st.terminal_font_id = sel;
  st.terminal_scrollback = s.terminal_scrollback;
  st.terminal_line_height_percent = s.terminal_line_height_percent;
  st.desktop_mouse_clipboard_enabled = s.desktop_mouse_clipboard_enabled.value_or(true);
  st.mobile_pixel_scroll_enabled = s.mobile_pixel_scroll_enabled.value_or(true);
  st.mobile_double_tap_reminder_enabled = s.mobile_double_tap_reminder_enabled.value_or(true);
  // The view always carries usable mobile rows, since this falls back to the defaults, whereas
  // desktop shortcuts may stay unset.
  st.mobile_shortcuts = effectiveMobileShortcuts(s);
  st.desktop_shortcuts = effectiveDesktopShortcuts(s);
  return st;
}

}  // namespace vaxo::fonts
