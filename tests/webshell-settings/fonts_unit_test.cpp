// The font store and the settings record against a real font directory:
// cleaning rules, shortcut rules and defaults, font names read by FreeType,
// upload checks, listing, selection, delete and hide, and a bounded
// mutation fuzz of the upload check.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../admin-instances/test_util.h"
#include "fonts.hpp"

namespace fs = std::filesystem;
using namespace vaxo::fonts;

namespace {

// The store ties these ids to the preinstalled file names, not to the bytes: the fixture puts
// copies of one other font under those names and the ids still hold.
const std::string kHack(kDefaultFontID);
const std::string kJetBrains = "f01031f40e48dc29e1112e6b0b0450a2c6cd097f3f35cfff05c55cb311f8034c";
const std::string kSymbol = "f0f624d9b474bea1662cf7e862d44aebe1ae1f6c7f9cb7a0ca5d0e5ac9561c60";

// The stream is not checked, so a missing file reads as an empty string. Comparisons against
// non-empty text still fail in that case.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The string is held by reference and must outlive the reader. The offset is shared, so copies of
// the reader continue from one position. Ten bytes read with n = 4 come as 4, 4, 2 and then 0,
// which marks the end.
Reader stringReader(const std::string& data) {
  auto off = std::make_shared<std::size_t>(0);
  return [&data, off](char* out, std::size_t n) {
    std::size_t k = std::min(n, data.size() - *off);
    std::copy_n(data.data() + *off, k, out);
    *off += k;
    return k;
  };
}

// "<prefix><n>" (appending keeps g++ 12 from a false -Wrestrict on operator+).
std::string numbered(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// An empty result means that no qx::Error was thrown. Other exception types are not caught and
// fail the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const qx::Error& e) {
    return e.what();
  }
  return "";
}

// A font directory and a preinstalled directory with stand-in fonts (Debian's
// DejaVu under the preinstalled file names), removed at the end.
class FontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qx-fonts-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    root_ = ::mkdtemp(tmpl.data());
    // This directory is named but not created, so each test begins without stored settings or
    // uploads, and the store has to cope with its absence.
    store_.Dir = root_ + "/fonts";
    store_.BundledDir = root_ + "/preinstalled";
    fs::create_directories(store_.BundledDir);
    // Only three of the preinstalled files are supplied. Other known ids therefore stand for fonts
    // that are not present, which later tests rely on.
    fs::copy_file(FONT_SRC, store_.BundledDir + "/HackNerdFontMono-Regular.ttf");
    fs::copy_file(FONT_SRC, store_.BundledDir + "/JetBrainsMonoNerdFontMono-Regular.ttf");
    fs::copy_file(FONT_SRC, store_.BundledDir + "/SymbolsNerdFontMono-Regular.ttf");
    font_ = slurp(FONT_SRC);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes past the store's own checks, so a test can plant values that SaveSettings would refuse.
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  void writeSettings(const std::string& text) {
    fs::create_directories(store_.Dir);
    std::ofstream(store_.Dir + "/settings.json") << text;
  }
  std::string settingsText() { return slurp(store_.Dir + "/settings.json"); }
  Descriptor upload(const std::string& name, const std::string& type, const std::string& data) {
    return store_.StoreUpload(name, type, stringReader(data));
  }

  std::string root_;
  Store store_;
  std::string font_;
};

// ---------------------------------------------------------------------------
// Settings record

TEST_F(FontsTest, DefaultsWithoutSettingsFile) {
  State st = store_.StateView();
  EXPECT_EQ(st.terminal_font_id, kHack);
  EXPECT_EQ(st.terminal_scrollback, 5000);
  EXPECT_EQ(st.terminal_line_height_percent, 100);
  EXPECT_TRUE(st.desktop_mouse_clipboard_enabled && st.mobile_pixel_scroll_enabled &&
              st.mobile_double_tap_reminder_enabled);
  // No value means that the list was never set, which is different from an empty list.
  EXPECT_FALSE(st.desktop_shortcuts.has_value());
  ASSERT_TRUE(st.terminal_symbol_font.has_value());
  // The v parameter is the first 12 characters of the id.
  EXPECT_EQ(st.terminal_symbol_font->url, "/api/settings/fonts/" + kSymbol + "/file?v=f0f624d9b474");
  ASSERT_EQ(st.fonts.size(), 2u);  // only the stand-ins that are present
  EXPECT_EQ(st.fonts[0].id, kHack);
  EXPECT_EQ(st.fonts[0].url, "/api/settings/fonts/" + kHack + "/file?v=03e60d3c1a9f");
  EXPECT_TRUE(st.fonts[0].builtin);
  EXPECT_EQ(st.fonts[1].id, kJetBrains);
  qx::Json j = toJson(st);
  EXPECT_FALSE(j.contains("desktop_shortcuts"));
  // The keys are gathered in iteration order and the expected list is not alphabetical, so this
  // also checks that the JSON keeps its insertion order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"terminal_font_id", "terminal_symbol_font", "terminal_scrollback",
                                            "terminal_line_height_percent", "desktop_mouse_clipboard_enabled",
                                            "mobile_pixel_scroll_enabled", "mobile_double_tap_reminder_enabled",
                                            "mobile_shortcuts", "fonts"}));
  EXPECT_FALSE(fs::exists(store_.Dir + "/settings.json"));  // a read never writes
}

// Stored values and how a read cleans them.
TEST_F(FontsTest, ReadCleaningRules) {
  // A number outside its range falls back to the default and is not moved to the nearest bound:
  // 200000 becomes 5000, not 100000. Both ends of each range are allowed, and a null switch counts
  // as missing and so as on.
  struct Case {
    std::string stored;
    std::int64_t scrollback, lineHeight;
    bool clipboard;
  } cases[] = {
      {R"({"terminal_scrollback": 50, "terminal_line_height_percent": 170})", 5000, 100, true},
      {R"({"terminal_scrollback": 200000, "terminal_line_height_percent": 99})", 5000, 100, true},
      {R"({"terminal_scrollback": 100, "terminal_line_height_percent": 160})", 100, 160, true},
      {R"({"terminal_scrollback": 100000, "terminal_line_height_percent": 100})", 100000, 100, true},
      {R"({})", 5000, 100, true},
      {R"({"desktop_mouse_clipboard_enabled": null, "unknown": 1})", 5000, 100, true},
      {R"({"desktop_mouse_clipboard_enabled": false})", 5000, 100, false},
  };
  for (const auto& c : cases) {
    writeSettings(c.stored);
    Settings s = store_.ReadSettings();
    EXPECT_EQ(s.terminal_scrollback, c.scrollback) << c.stored;
    EXPECT_EQ(s.terminal_line_height_percent, c.lineHeight) << c.stored;
    EXPECT_EQ(s.desktop_mouse_clipboard_enabled, c.clipboard) << c.stored;
    EXPECT_EQ(settingsText(), c.stored);  // never rewritten by a read
  }
}

TEST_F(FontsTest, SaveRulesAndRanges) {
  Settings s = store_.ReadSettings();
  // On a save, zero stands for "not set" and is stored as 100. The validator called on its own at
  // the end of this test has no such exception and refuses 0.
  s.terminal_line_height_percent = 0;
  store_.SaveSettings(s);
  EXPECT_EQ(store_.ReadSettings().terminal_line_height_percent, 100);
  struct Case {
    std::int64_t scrollback, lineHeight;
    std::string error;
  } cases[] = {
      {99, 100, "bad font request: terminal scrollback must be between 100 and 100000"},
      {100001, 100, "bad font request: terminal scrollback must be between 100 and 100000"},
      {5000, 161, "bad font request: terminal line height percent must be between 100 and 160"},
      {5000, 99, "bad font request: terminal line height percent must be between 100 and 160"},
      {100, 160, ""},
      {100000, 100, ""},
  };
  for (const auto& c : cases) {
    // Each row starts from the stored record and replaces both numbers, so what an earlier row
    // saved does not affect a later one.
    Settings t = store_.ReadSettings();
    t.terminal_scrollback = c.scrollback;
    t.terminal_line_height_percent = c.lineHeight;
    EXPECT_EQ(errorOf([&] { store_.SaveSettings(t); }), c.error) << c.scrollback << " " << c.lineHeight;
  }
  EXPECT_EQ(errorOf([] { ValidateTerminalLineHeightPercent(0); }),
            "bad font request: terminal line height percent must be between 100 and 160");
}

// The file form: key order, omitted keys, HTML characters escaped, final
// newline, switches filled by every write, no temporary file left behind.
TEST_F(FontsTest, SettingsFileForm) {
  Settings s = store_.ReadSettings();
  // A switch without a value must come out as true in the file, not as null or as a missing key.
  s.desktop_mouse_clipboard_enabled.reset();
  // The shortcut goes in as typed and is written in its canonical form, "Ctrl + t".
  s.desktop_shortcuts = DesktopShortcutList{{"a", "<b>&", "new_tab", "ctrl+t"}};
  store_.WriteSettings(s);
  EXPECT_EQ(settingsText(), R"({
  "terminal_font_id": "",
  "terminal_scrollback": 5000,
  "terminal_line_height_percent": 100,
  "desktop_mouse_clipboard_enabled": true,
  "mobile_pixel_scroll_enabled": true,
  "mobile_double_tap_reminder_enabled": true,
  "desktop_shortcuts": [
    {
      "id": "a",
      "label": "\u003cb\u003e\u0026",
      "action": "new_tab",
      "shortcut": "Ctrl + t"
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat((store_.Dir + "/settings.json").c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(store_.Dir)) {
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
  // A write that fails its checks leaves the file as it was.
  std::string before = settingsText();
  // Three rows break the two-row rule, and the error has to come before the file is touched.
  s.mobile_shortcuts = MobileShortcutRows(3);
  EXPECT_EQ(errorOf([&] { store_.WriteSettings(s); }), "bad font request: mobile shortcuts must contain exactly two rows");
  EXPECT_EQ(settingsText(), before);
  // An empty desktop list stays an empty list; null stays null.
  s.mobile_shortcuts.reset();
  // The two states must stay apart through a write and a read: an empty list says there are no
  // shortcuts, while null says that nothing was chosen.
  s.desktop_shortcuts = DesktopShortcutList{};
  store_.WriteSettings(s);
  EXPECT_TRUE(store_.StateView().desktop_shortcuts.has_value());
  EXPECT_TRUE(store_.StateView().desktop_shortcuts->empty());
  s.desktop_shortcuts.reset();
  store_.WriteSettings(s);
  EXPECT_NE(settingsText().find("\"desktop_shortcuts\": null"), std::string::npos);
  EXPECT_FALSE(store_.StateView().desktop_shortcuts.has_value());
}

// A failed settings write names the step and its temporary file (both names for the rename)
// and leaves no temporary file behind.
TEST_F(FontsTest, SettingsWriteFailuresNameTheTemporaryFile) {
  Settings s = store_.ReadSettings();
  // "<step> <Dir>/.settings-<6 characters>.tmp<rest>"
  auto named = [&](const std::string& got, const std::string& step, const std::string& rest) {
    const std::string head = step + " " + store_.Dir + "/.settings-";
    // The six random characters cannot be compared, so the length, the text before them and the
    // text after them are checked instead. The 4 is the length of ".tmp". Testing the length first
    // also keeps compare from starting past the end of a short message, which would throw.
    return got.size() == head.size() + 6 + 4 + rest.size() && got.rfind(head, 0) == 0 &&
           got.compare(head.size() + 6, std::string::npos, ".tmp" + rest) == 0;
  };
  std::string full;
  {
    // The guard lives only in this block. The second case needs working writes again, since it has
    // to get as far as the rename.
    qxtest::FileWritesFail guard;
    full = errorOf([&] { store_.WriteSettings(s); });
  }
  EXPECT_TRUE(named(full, "write", ": file too large")) << full;
  // A directory that is not empty now stands where the file should go, so the temporary file is
  // written in full and the rename onto it fails.
  fs::create_directories(store_.Dir + "/settings.json/inner");
  const std::string onto = errorOf([&] { store_.WriteSettings(s); });
  EXPECT_TRUE(named(onto, "rename", " " + store_.Dir + "/settings.json: is a directory")) << onto;
  // Holds for both failures at once: the one entry left is the directory made above.
  for (const auto& e : fs::directory_iterator(store_.Dir)) EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST_F(FontsTest, UndecodableSettingsFileFailsEverything) {
  writeSettings("{not json");
  EXPECT_NE(errorOf([&] { store_.StateView(); }), "");
  // Saving a selection has to read the record first. Were the broken text taken as empty, this
  // call would replace it with defaults and lose what the user had.
  EXPECT_NE(errorOf([&] { store_.SaveSelection(""); }), "");
  EXPECT_NE(errorOf([&] { store_.List(); }), "");
  EXPECT_EQ(settingsText(), "{not json");
}

TEST_F(FontsTest, StoredInvalidShortcutsAreDroppedOnRead) {
  // Both lists are invalid in their own way: three rows where two are required, and an action that
  // does not exist.
  writeSettings(R"({"mobile_shortcuts": [[], [], []], "desktop_shortcuts": [{"id": "x", "label": "X", "action": "nope", "shortcut": "a"}]})");
  State st = store_.StateView();
  EXPECT_EQ(st.mobile_shortcuts.size(), 2u);
  // The rejected mobile rows are replaced by the built-in ones, whose first row has 13 keys, while
  // the desktop list just goes back to having no value.
  EXPECT_EQ(st.mobile_shortcuts[0].size(), 13u);
  EXPECT_FALSE(st.desktop_shortcuts.has_value());
  // The next write of any change drops them from the file.
  store_.SaveSelection("");
  EXPECT_EQ(settingsText().find("mobile_shortcuts"), std::string::npos);
}

TEST(FontIDs, Pattern) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {kHack, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {std::string(63, 'a') + "g", false},
      {" " + std::string(63, 'a'), false},
      {"", false},
  };
  // The id is checked as it stands, without trimming: a space plus 63 letters has the right length
  // and is still refused. Capital hex digits are refused too.
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << c.id;
}

TEST_F(FontsTest, HiddenIDsAreCleaned) {
  std::vector<std::string> in = {" " + kJetBrains + " ", "", kHack, kJetBrains, "unknown", kSymbol, kHack};
  // Ids are trimmed before duplicates are removed, and the first occurrence sets the order. The
  // symbol font is dropped like an unknown id, since it cannot be hidden.
  EXPECT_EQ(normalizeDeletedBuiltinFontIDs(in), (std::vector<std::string>{kJetBrains, kHack}));
}

// ---------------------------------------------------------------------------
// Shortcuts

TEST(Shortcuts, DefaultRows) {
  MobileShortcutRows rows = DefaultMobileShortcuts();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 13u);
  ASSERT_EQ(rows[1].size(), 15u);
  // The exact text pins the key order and shows which fields are left out when empty, while
  // input_modifiers is written even as an empty object.
  EXPECT_EQ(toJson(rows[0][0]).dump(),
            R"({"id":"sticky-ctrl","label":"Ctrl+","action":"sticky_ctrl","input_modifiers":{},"kind":"modifier","aria_label":"Sticky Control"})");
  EXPECT_EQ(toJson(rows[0][3]).dump(), R"({"id":"tab","label":"Tab","input_key":"tab","input_modifiers":{},"aria_label":"Tab"})");
  EXPECT_EQ(toJson(rows[1][0]).dump(),
            R"({"id":"mobile-menu","label":"Menu","action":"open_mobile_menu","input_modifiers":{},"kind":"menu","icon":"menu","aria_label":"Menu"})");
  EXPECT_EQ(toJson(rows[1][2]).dump(),
            R"({"id":"ctrl-c","label":"Ctrl+C","input_key":"c","input_modifiers":{"ctrl":true},"kind":"primary","aria_label":"Control C"})");
  EXPECT_EQ(toJson(rows[1][4]).dump(),
            R"({"id":"shift-tab","label":"Shift+Tab","input_key":"tab","input_modifiers":{"shift":true},"aria_label":"Shift Tab"})");
  EXPECT_EQ(rows[1][3].aria_label, "切换最近两个终端");
  EXPECT_EQ(rows[1][14].id, "touch-feedback");
  // The defaults pass their own rules unchanged.
  EXPECT_EQ(toJson(normalizeMobileShortcuts(rows)), toJson(rows));
  EXPECT_EQ(allowedMobileShortcutInputKeys.size(), 10u);
  EXPECT_EQ(allowedMobileShortcutActions.size(), 12u);
  EXPECT_EQ(allowedDesktopShortcutActions().size(), 36u);
  EXPECT_EQ(allowedDesktopShortcutActions().back(), "tab_9");
}

TEST(Shortcuts, MobileRules) {
  // This helper and the next each fill exactly one of input key and action, with a one-character
  // label, so a row in the table breaks just the rule it names.
  auto key = [](std::string id, std::string k) {
    MobileShortcut s;
    s.id = std::move(id);
    s.label = std::string(1, 'L');
    s.input_key = std::move(k);
    return s;
  };
  auto action = [](std::string id, std::string a) {
    MobileShortcut s;
    s.id = std::move(id);
    s.label = std::string(1, 'L');
    s.action = std::move(a);
    return s;
  };
  MobileShortcut both = key("b", "tab");
  both.action = "copy";
  MobileShortcut neither = key("n", "");
  MobileShortcut actionCtrl = action("c", "copy");
  actionCtrl.input_modifiers.ctrl = true;
  MobileShortcut longLabel = key("l", "a");
  // Seventeen characters, one over the limit.
  longLabel.label = "12345678901234567";
  MobileShortcut cjkLabel = key("l", "a");
  // These take 48 bytes in UTF-8 and must pass, so the limit has to count characters, not bytes.
  cjkLabel.label = "一二三四五六七八九十一二三四五六";  // 16 characters
  MobileShortcut padded = key("  pad  ", " ~ ");
  struct Case {
    const char* what;
    MobileShortcut s;
    std::string error;
  } cases[] = {
      {"accented letter", key("a", "é"), ""},
      {"CJK character", key("a", "中"), ""},
      {"tilde", key("a", "~"), ""},
      {"trimmed", padded, ""},
      {"named key", key("a", "arrow_up"), ""},
      {"capital Tab", key("a", "Tab"), "bad font request: invalid mobile shortcut input key"},
      {"two characters", key("a", "ab"), "bad font request: invalid mobile shortcut input key"},
      {"control character", key("a", "\x7f"), "bad font request: invalid mobile shortcut input key"},
      {"both", both, "bad font request: mobile shortcut must have exactly one action or input key"},
      {"neither", neither, "bad font request: mobile shortcut must have exactly one action or input key"},
      {"action with ctrl", actionCtrl, "bad font request: mobile shortcut action cannot have input modifiers"},
      {"unknown action", action("a", "explode"), "bad font request: invalid mobile shortcut action"},
      {"bad id", key("a b", "a"), "bad font request: invalid mobile shortcut id"},
      {"long id", key(std::string(65, 'a'), "a"), "bad font request: invalid mobile shortcut id"},
      {"17 characters", longLabel, "bad font request: mobile shortcut label must be 1-16 characters"},
      {"16 CJK characters", cjkLabel, ""},
  };
  for (const auto& c : cases) {
    // The second row is empty, which is allowed, but it has to be there because exactly two rows
    // are required.
    MobileShortcutRows rows{{c.s}, {}};
    EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts(rows); }), c.error) << c.what;
  }
  EXPECT_EQ(normalizeMobileShortcuts({{padded}, {}})[0][0].id, "pad");
  // The two entries sit in different rows, so ids must be unique over both rows together.
  EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts({{key("a", "x")}, {key("a", "y")}}); }),
            "bad font request: duplicate mobile shortcut id");
  EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts({{}}); }), "bad font request: mobile shortcuts must contain exactly two rows");

  MobileShortcutRows many(2);
  // Puts 32 shortcuts in each row. The limit of 64 is for the total, so this is the largest set
  // that passes.
  for (int i = 0; i < 64; ++i) many[i % 2].push_back(key(numbered("k", i), "a"));
  EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts(many); }), "");
  MobileShortcutRows tooMany = many;
  tooMany[1].push_back(key("k64", "a"));
  EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts(tooMany); }), "bad font request: too many mobile shortcuts");
  // With a bad id on the 65th entry the id error wins, so an entry is checked before it is counted
  // against the limit.
  tooMany[1].back().id = "bad id";
  EXPECT_EQ(errorOf([&] { normalizeMobileShortcuts(tooMany); }), "bad font request: invalid mobile shortcut id");
}

TEST(Shortcuts, DesktopDefinitions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ctrl+shift+T", "Ctrl + Shift + t"},
      {"Cmd + PageDown", "Command + page_down"},
      {"Shift+Ctrl+arrow up", "Ctrl + Shift + arrow_up"},
      {"F12", "f12"},
      {"option+meta+Return", "Alt + Command + enter"},
      {"control+Esc", "Ctrl + escape"},
      {"super+super+a", "Command + a"},
      {"a+b", "b"},
      {"Ctrl + Shift + t", "Ctrl + Shift + t"},  // canonical forms read back as themselves
      {"ctrl+", ""},
      {"Ctrl+Alt", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // Modifiers are mapped from their aliases, put in a fixed order and stripped of repeats, so
    // super+super+a gives "Command + a". When two plain keys are given the later one is kept, as
    // in a+b. An empty expected value in the table stands for a refusal.
    std::string err = errorOf([&] { got = normalizeDesktopShortcutDefinition(c.in); });
    if (c.out.empty()) {
      EXPECT_EQ(err, "bad font request: invalid desktop shortcut") << c.in;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

TEST(Shortcuts, DesktopListRules) {
  // The parameter order differs from the field order so that the action and the label can be left
  // out. All four are strings, so a mix-up would compile without complaint.
  auto d = [](std::string id, std::string shortcut, std::string action = "new_tab", std::string label = "L") {
    return DesktopShortcut{std::move(id), std::move(label), std::move(action), std::move(shortcut)};
  };
  struct Case {
    const char* what;
    DesktopShortcutList list;
    std::string error;
  } cases[] = {
      {"case and order", {d("a", "ctrl+shift+t"), d("b", "Shift+CTRL+T")}, "bad font request: duplicate desktop shortcut"},
      {"aliases", {d("a", "cmd+k"), d("b", "meta+k")}, "bad font request: duplicate desktop shortcut"},
      {"same id", {d("a", "ctrl+a"), d("a", "ctrl+b")}, "bad font request: duplicate desktop shortcut id"},
      {"unknown action", {d("a", "ctrl+a", "Tab_1")}, "bad font request: invalid desktop shortcut action"},
      {"digit tab", {d("a", "ctrl+1", "tab_1")}, ""},
      {"label 33", {d("a", "ctrl+a", "new_tab", std::string(33, 'x'))},
       "bad font request: desktop shortcut label must be 1-32 characters"},
      {"bad id", {d("", "ctrl+a")}, "bad font request: invalid desktop shortcut id"},
      {"no key", {d("a", "ctrl+")}, "bad font request: invalid desktop shortcut"},
      {"empty", {}, ""},
  };
  // Duplicates are found on the canonical form: ctrl+shift+t and Shift+CTRL+T both become "Ctrl +
  // Shift + t", and cmd and meta are the same modifier.
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { normalizeDesktopShortcuts(c.list); }), c.error) << c.what;
  DesktopShortcutList many;
  // Sixty-five entries are one too many. Their ids and shortcuts all differ, so a duplicate error
  // cannot take the place of the expected one.
  for (int i = 0; i < 65; ++i) many.push_back(d(numbered("k", i), numbered("ctrl+f", i)));
  EXPECT_EQ(errorOf([&] { normalizeDesktopShortcuts(many); }), "bad font request: too many desktop shortcuts");
}

// ---------------------------------------------------------------------------
// Font names (FreeType) and uploads

TEST(FontNames, NameTableChoice) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir = (fs::temp_directory_path() / ("qx-fontnames-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  // A failed ASSERT returns from the test at once, so the removal is left to a destructor.
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  std::string cmd = std::string(PYTHON3) + " " + MAKE_FONTS + " " + FONT_SRC + " " + dir;
  // The script writes the fonts named in the table into the directory. Without them each parse
  // below would get an empty string, so the test stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  struct Case {
    std::string file, name;
  } cases[] = {
      {"name16-win10-name1-mac.ttf", "Café Mac"},
      {"nul-and-spaces.ttf", "Spaced Out Name"},
      {"replacement-char.ttf", "Good Name"},
      {"first-record-wins.ttf", "First One"},
      {"markup-family.ttf", "<b>Bold & Co</b>"},
      {"no-family.ttf", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string err = errorOf([&] { got = ParseDisplayName(slurp(dir + "/" + c.file)); });
    // An empty name in the table means that the parse must fail. Otherwise the name is expected
    // exactly as stored in the font, so markup characters are not escaped at this level.
    if (c.name.empty()) {
      EXPECT_EQ(err, "font name table does not contain a readable family name") << c.file;
    } else {
      EXPECT_EQ(got, c.name) << c.file << ": " << err;
    }
  }
  EXPECT_EQ(ParseDisplayName(slurp(FONT_SRC)), "DejaVu Sans Mono");
}

TEST_F(FontsTest, UploadChecks) {
  // The last four fields stay empty in rows that expect an error, since the loop leaves such a row
  // before reading them.
  struct Case {
    std::string filename, type, data;
    std::string error, filenameOut, extension, mime, label;
  } cases[] = {
      {"DejaVu.ttf", "font/ttf", font_, "", "DejaVu.ttf", ".ttf", "font/ttf", "DejaVu Sans Mono"},
      {"C:\\fonts\\Mono.TTF", "", font_, "", "Mono.TTF", ".ttf", "font/ttf", "DejaVu Sans Mono"},
      {"dir/sub/x.otf", "application/octet-stream", font_, "", "x.otf", ".otf", "font/otf", "DejaVu Sans Mono"},
      {"x.ttf", "font/woff; charset=x", font_, "", "x.ttf", ".ttf", "font/woff", "DejaVu Sans Mono"},
      {"my_cool-font__x.woff2", "", "wOF2junk", "", "my_cool-font__x.woff2", ".woff2", "font/woff2", "my cool font x"},
      {".woff", "", "wOFFjunk", "", ".woff", ".woff", "font/woff", "上传字体"},
      {"x.ttf", "font/sfnt", font_, "bad font request: unsupported font MIME type"},
      {"x.exe", "font/ttf", font_, "bad font request: only .woff, .woff2, .ttf and .otf are allowed"},
      {"  \\ ", "font/ttf", font_, "bad font request: invalid font filename"},
      {"a/", "font/ttf", font_, "bad font request: invalid font filename"},
      {"x.ttf", "font/ttf", "", "bad font request: font must be between 1 byte and 50 MB"},
      {"x.ttf", "font/ttf", "this is not a font at all",
       "bad font request: unable to read real font name: sfnt: invalid font"},
      {"x.ttf", "font/ttf", font_.substr(0, 2000), "bad font request: unable to read real font name: "},
  };
  for (const auto& c : cases) {
    Descriptor d;
    std::string err = errorOf([&] { d = upload(c.filename, c.type, c.data); });
    if (!c.error.empty()) {
      // Only the beginning is compared, because for the truncated font the expected text stops
      // before the detail that the font reader adds.
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.filename;
      continue;
    }
    ASSERT_EQ(err, "") << c.filename;
    // Has to be read inside the loop: the next upload with the same bytes has the same id and
    // replaces this record.
    Metadata m = store_.ReadMetadata(d.id);
    EXPECT_EQ(m.filename, c.filenameOut);
    EXPECT_EQ(m.extension, c.extension);
    // The declared type is kept without its parameters, so "font/woff; charset=x" stays font/woff
    // even for a .ttf name. An empty type or application/octet-stream is replaced by the type of
    // the extension.
    EXPECT_EQ(m.mime, c.mime);
    // TrueType and OpenType uploads take the label from the font itself. The web formats are not
    // parsed, so my_cool-font__x becomes "my cool font x", and a name with nothing before the
    // extension gets a fixed label.
    EXPECT_EQ(m.label, c.label);
    EXPECT_EQ(m.source_name, c.label);
    EXPECT_EQ(m.family, "WebShellFont_" + d.id.substr(0, 12));
    // Unlike a preinstalled font, an upload has no v parameter in its address.
    EXPECT_EQ(d.url, "/api/settings/fonts/" + d.id + "/file");
    EXPECT_EQ(slurp(store_.Dir + "/" + d.id + c.extension), c.data);
  }
  // Nothing of a refused upload is stored: only the accepted ones are listed.
  // The four TrueType uploads share their bytes and so one id.
  EXPECT_EQ(store_.List().size(), 2u + 3u);
}

TEST_F(FontsTest, UploadSizeLimit) {
  // Filler bytes are enough, because the content of a .woff upload is not parsed. The limit itself
  // still passes and one byte more does not.
  std::string exact(static_cast<std::size_t>(kMaxFontBytes), 'x');
  EXPECT_EQ(errorOf([&] { upload("big.woff", "", exact); }), "");
  exact.push_back('x');
  EXPECT_EQ(errorOf([&] { upload("bigger.woff", "", exact); }), "bad font request: font must be between 1 byte and 50 MB");
  // Two preinstalled fonts and the one accepted upload.
  EXPECT_EQ(store_.List().size(), 3u);
}

TEST_F(FontsTest, SameBytesTwiceIsOneFont) {
  Descriptor a = upload("first.ttf", "", font_);
  Descriptor b = upload("second.ttf", "", font_);
  EXPECT_EQ(a.id, b.id);
  auto list = store_.List();
  ASSERT_EQ(list.size(), 3u);
  // The id comes from the bytes, so the second upload lands on the first one's record, and its
  // file name is the one that stays.
  EXPECT_EQ(list[2].filename, "second.ttf");
}

TEST_F(FontsTest, ListingSkipsForeignMetadata) {
  // The contents differ so that the three uploads get three ids.
  Descriptor d = upload("a.woff", "", "zzz");
  upload("B.woff", "", "yyy");
  upload("c.woff", "", "xxx");
  std::ofstream(store_.Dir + "/nothex.json") << "{}";
  // The file name is a valid id, but the id inside belongs to another font. Trusting the content
  // would list that font twice.
  std::ofstream(store_.Dir + "/" + std::string(64, 'a') + ".json") << R"({"id": ")" + d.id + R"("})";
  std::ofstream(store_.Dir + "/" + std::string(64, 'b') + ".json") << "{broken";
  // A directory with a fitting name must be passed over as well, without ending the listing.
  fs::create_directories(store_.Dir + "/" + std::string(64, 'c') + ".json");
  auto list = store_.List();
  std::vector<std::string> labels;
  for (const auto& f : list) labels.push_back(f.label);
  // Uploads follow the preinstalled fonts and are sorted without regard to case; by byte value B
  // would come before a.
  EXPECT_EQ(labels, (std::vector<std::string>{"Hack Nerd Font", "JetBrainsMono Nerd Font", "a", "B", "c"}));
}

TEST_F(FontsTest, SelectionDeleteAndHide) {
  Descriptor d = upload("x.ttf", "", font_);
  store_.SaveSelection(d.id);
  EXPECT_EQ(store_.StateView().terminal_font_id, d.id);
  EXPECT_EQ(store_.FileOf(d.id).Path, store_.Dir + "/" + d.id + ".ttf");

  // Invalid selections.
  EXPECT_EQ(errorOf([&] { store_.SaveSelection("ABC"); }), "bad font request: invalid font id");
  EXPECT_EQ(errorOf([&] { store_.SaveSelection(std::string(64, 'd')); }), "bad font request: font not found");
  EXPECT_EQ(errorOf([&] { store_.SaveSelection(kSymbol); }), "bad font request: font not found");
  EXPECT_EQ(errorOf([&] { store_.SaveSelection("3cb52e923ca3981cecca9ea7307186e424e8521cbc5643fd0b5b5b1d7daa53d9"); }),
            "bad font request: font not found");  // a preinstalled font that is not present

  // Deleting the selected upload: the system default font.
  store_.Delete(d.id);
  Settings s = store_.ReadSettings();
  EXPECT_EQ(s.terminal_font_id, "");
  // The flag tells this empty selection from one that was never made. Without it the view would
  // show the preinstalled default, as it does when no settings file exists.
  EXPECT_TRUE(s.terminal_font_system_default);
  EXPECT_EQ(store_.StateView().terminal_font_id, "");
  EXPECT_FALSE(fs::exists(store_.Dir + "/" + d.id + ".ttf"));
  try {
    // The second delete must report a missing font and not succeed silently.
    store_.Delete(d.id);
    FAIL();
  } catch (const qx::Error& e) {
    EXPECT_TRUE(isNotExist(e)) << e.what();
  }

  // Hiding the selected preinstalled font.
  store_.SaveSelection(kJetBrains);
  // A preinstalled font is not removed from disk. Its id goes into the hidden list, and because it
  // was selected the choice is cleared as for an upload.
  store_.Delete(kJetBrains);
  s = store_.ReadSettings();
  EXPECT_EQ(s.deleted_builtin_font_ids, std::vector<std::string>{kJetBrains});
  EXPECT_EQ(s.terminal_font_id, "");
  EXPECT_TRUE(s.terminal_font_system_default);
  EXPECT_TRUE(fs::exists(store_.BundledDir + "/JetBrainsMonoNerdFontMono-Regular.ttf"));
  for (auto fn : std::vector<std::function<void()>>{[&] { store_.Delete(kJetBrains); },
                                                    [&] { store_.FileOf(kJetBrains); }}) {
    try {
      fn();
      // ADD_FAILURE lets the loop go on to the second call, where FAIL would leave the test.
      ADD_FAILURE();
    } catch (const qx::Error& e) {
      EXPECT_TRUE(isNotExist(e));
      EXPECT_EQ(std::string(e.what()), "file does not exist");
    }
  }
  EXPECT_EQ(errorOf([&] { store_.SaveSelection(kJetBrains); }), "bad font request: font not found");
  // Only the default font is left: the upload is gone, the other preinstalled font is hidden and
  // the symbol font is not listed.
  EXPECT_EQ(store_.List().size(), 1u);
  // The symbol font resolves but is never listed, and is no uploaded font.
  EXPECT_EQ(store_.FileOf(kSymbol).MIME, "font/ttf");
  try {
    store_.Delete(kSymbol);
    ADD_FAILURE();
  } catch (const qx::Error& e) {
    EXPECT_TRUE(isNotExist(e));
  }
}

TEST_F(FontsTest, StaleSelectionReadsAsDefaultUntilPruned) {
  Descriptor d = upload("x.ttf", "", font_);
  store_.SaveSelection(d.id);
  // Only the record is removed and the font file stays, which is enough for the id to be unknown
  // to the store.
  fs::remove(store_.Dir + "/" + d.id + ".json");  // deleted by hand
  EXPECT_EQ(store_.StateView().terminal_font_id, kHack);
  EXPECT_EQ(store_.ReadSettings().terminal_font_id, d.id);  // still in the file
  // Passing true drops the selection that no longer resolves. Reading alone hides it in the view
  // but leaves it in the file.
  store_.MergeSettings(store_.ReadSettings(), true);
  EXPECT_EQ(store_.ReadSettings().terminal_font_id, "");
}

TEST_F(FontsTest, WithoutPreinstalledDirectory) {
  fs::remove_all(store_.BundledDir);
  Descriptor d = upload("x.woff", "", "abc");
  State st = store_.StateView();
  EXPECT_FALSE(st.terminal_symbol_font.has_value());
  ASSERT_EQ(st.fonts.size(), 1u);
  // The default id is offered only while its file is present, so here the view has to fall back to
  // an empty selection.
  EXPECT_EQ(st.terminal_font_id, "");
  EXPECT_EQ(errorOf([&] { store_.FileOf(kHack); }), "bad font request: font not found");
  // The error differs from the line above: a missing symbol font is reported as a missing file,
  // not as a bad request.
  EXPECT_EQ(errorOf([&] { store_.FileOf(kSymbol); }), "file does not exist");
}

// Untrusted font bytes: random mutations and truncations of a real font either
// pass or are refused with the bad-request text; nothing else may happen.
TEST_F(FontsTest, UploadCheckFuzz) {
  std::mt19937 rng(12345);
  // A value that is not a number reads as 0, which leaves both counters at zero and fails the
  // checks after the loop.
  const int iterations = std::getenv("QX_FUZZ_ITERATIONS") ? std::atoi(std::getenv("QX_FUZZ_ITERATIONS")) : 20000;
  int refused = 0, accepted = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string data = font_;
    switch (rng() % 4) {
      case 0:  // truncate anywhere
        // The remainder is below the size, so at least one byte is cut, and an empty string is
        // possible.
        data.resize(rng() % data.size());
        break;
      case 1:  // flip bytes in the table directory and the name table region
        // Changes 1 to 8 bytes. The fixed range needs a source font of at least 512 bytes.
        for (int k = 0, n = 1 + rng() % 8; k < n; ++k) data[rng() % 512] = static_cast<char>(rng());
        break;
      case 2:  // flip bytes anywhere
        for (int k = 0, n = 1 + rng() % 32; k < n; ++k) data[rng() % data.size()] = static_cast<char>(rng());
        break;
      default: {  // overwrite a run with large offsets and lengths
        // The start is at most size() - 17, so the 16 bytes stay inside the data.
        std::size_t at = rng() % (data.size() - 16);
        for (int k = 0; k < 16; ++k) data[at + k] = static_cast<char>(0xff);
        break;
      }
    }
    try {
      // Only qx::Error counts as a refusal. Another exception type would escape the loop and fail
      // the test.
      ParseDisplayName(data);
      ++accepted;
    } catch (const qx::Error& e) {
      ++refused;
    }
  }
  // Both outcomes have to occur, or the mutations would be too weak or too strong to test
  // anything.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
  // A refused parse in an upload is the bad-request answer and stores nothing.
  std::string err = errorOf([&] { upload("t.ttf", "", font_.substr(0, 12)); });
  EXPECT_EQ(err.rfind("bad font request: unable to read real font name: ", 0), 0u) << err;
  // The directory may be missing or empty. It is tested for existence first because is_empty
  // throws on a missing path.
  EXPECT_FALSE(fs::exists(store_.Dir) && !fs::is_empty(store_.Dir));
}

}  // namespace
