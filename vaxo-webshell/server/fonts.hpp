// The terminal font store (preinstalled and uploaded fonts) and the one
// terminal settings record of the server, both kept in the font directory.
// Everything here is blocking file work without locks of its own: the routes
// serialise changes under the server's settings lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qx/error.hpp"
#include "qx/json.hpp"

namespace vaxo::fonts {

// Errors: a bad request carries the status hint 400 and the text
// "bad font request: <detail>"; a missing file carries 404.
inline constexpr std::string_view kBadRequestText = "bad font request";
qx::Error badRequest(std::string_view detail);
qx::Error notExist(std::string text = "file does not exist");
bool isBadRequest(const qx::Error& e);
bool isNotExist(const qx::Error& e);

inline constexpr std::int64_t kMaxFontBytes = 52428800;  // 50 MiB
inline constexpr int kMinScrollback = 100, kMaxScrollback = 100000, kDefaultScrollback = 5000;
inline constexpr int kMinLineHeight = 100, kMaxLineHeight = 160, kDefaultLineHeight = 100;
inline constexpr std::size_t kMaxShortcuts = 64;

struct Metadata {
  std::string id, label, family, filename, mime;
  std::int64_t size = 0;
  std::string uploaded_at, extension, source_name;
};

struct Descriptor {
  std::string id, label, family, filename, mime;
  std::int64_t size = 0;
  std::string uploaded_at, url, source_name;
  bool builtin = false;
};

struct SymbolDescriptor {
  std::string id, label, family, filename, mime;
  std::int64_t size = 0;
  std::string url, sha256;
};

struct File {
  std::string Path;
  std::string MIME;
};

struct bundledFont {
  std::string_view ID, Label, Family, Filename, File, MIME, SHA256;
};
const std::vector<bundledFont>& bundledFonts();
const bundledFont& terminalSymbolFont();
inline constexpr std::string_view kDefaultFontID = "03e60d3c1a9f8bef4e1f78836f80aacb9ec005260a6b094f5bfc10043bb115ab";

struct MobileShortcutModifiers {
  bool ctrl = false, alt = false, shift = false;
  bool any() const { return ctrl || alt || shift; }
};
struct MobileShortcut {
  std::string id, label, action, input_key;
  MobileShortcutModifiers input_modifiers;
  std::string kind, icon, aria_label;
};
using MobileShortcutRows = std::vector<std::vector<MobileShortcut>>;
struct DesktopShortcut {
  std::string id, label, action, shortcut;
};
using DesktopShortcutList = std::vector<DesktopShortcut>;

struct Settings {
  std::string terminal_font_id;
  bool terminal_font_system_default = false;
  std::int64_t terminal_scrollback = kDefaultScrollback;
  std::int64_t terminal_line_height_percent = kDefaultLineHeight;
  std::optional<bool> desktop_mouse_clipboard_enabled;
  std::optional<bool> mobile_pixel_scroll_enabled;
  std::optional<bool> mobile_double_tap_reminder_enabled;
  std::optional<MobileShortcutRows> mobile_shortcuts;        // absent: the default rows
  std::optional<DesktopShortcutList> desktop_shortcuts;      // absent: null
  std::vector<std::string> deleted_builtin_font_ids;
};

struct State {
  std::string terminal_font_id;
  std::optional<SymbolDescriptor> terminal_symbol_font;
  std::int64_t terminal_scrollback = kDefaultScrollback;
  std::int64_t terminal_line_height_percent = kDefaultLineHeight;
  bool desktop_mouse_clipboard_enabled = true;
  bool mobile_pixel_scroll_enabled = true;
  bool mobile_double_tap_reminder_enabled = true;
  MobileShortcutRows mobile_shortcuts;
  std::optional<DesktopShortcutList> desktop_shortcuts;
  std::vector<Descriptor> fonts;
};

// Reads up to n bytes into data; 0 at the end. Throws qx::Error on failure.
using Reader = std::function<std::size_t(char* data, std::size_t n)>;

// An upload's bytes where they were spooled, read in pieces by offset, so
// that storing a font never holds it whole.
struct UploadBytes {
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hexadecimal, computed while the bytes arrived
  // Up to n bytes from off; 0 at or past the end. Throws qx::Error on failure.
  std::function<std::size_t(std::uint64_t off, char* data, std::size_t n)> readAt;
};

// --- JSON forms
qx::Json toJson(const Metadata& m);
qx::Json toJson(const Descriptor& d);
qx::Json toJson(const SymbolDescriptor& d);
qx::Json toJson(const MobileShortcut& s);
qx::Json toJson(const MobileShortcutRows& rows);
qx::Json toJson(const DesktopShortcutList& list);
qx::Json toJson(const Settings& s);
qx::Json toJson(const State& s);
// Typed decoders with the ordinary JSON rules (unknown keys ignored).
MobileShortcutRows decodeMobileShortcutRows(const qx::Json& v, std::string_view field);
DesktopShortcutList decodeDesktopShortcutList(const qx::Json& v, std::string_view field);
Settings decodeSettings(std::string_view text);

// --- font names and uploads
// The family name of a single TrueType/OpenType font, read with FreeType.
std::string ParseDisplayName(std::string_view data);
std::string ParseDisplayName(const UploadBytes& bytes);
std::string cleanDisplayName(std::string_view s);
std::string sanitizeFilename(std::string_view name);
std::string normalizeMIME(std::string_view mime, std::string_view ext);
std::string filenameLabel(std::string_view filename, std::string_view ext);
bool ValidID(std::string_view id);

// --- settings rules
void ValidateTerminalScrollback(std::int64_t v);
void ValidateTerminalLineHeightPercent(std::int64_t v);
std::int64_t normalizeTerminalLineHeightPercentForSave(std::int64_t v);
MobileShortcutRows DefaultMobileShortcuts();
MobileShortcutRows normalizeMobileShortcuts(const MobileShortcutRows& rows);
DesktopShortcutList normalizeDesktopShortcuts(const DesktopShortcutList& list);
std::string normalizeDesktopShortcutDefinition(std::string_view text);
std::vector<std::string> normalizeDeletedBuiltinFontIDs(const std::vector<std::string>& ids);
MobileShortcutRows effectiveMobileShortcuts(const Settings& s);
std::optional<DesktopShortcutList> effectiveDesktopShortcuts(const Settings& s);
extern const std::vector<std::string_view> allowedMobileShortcutInputKeys;
extern const std::vector<std::string_view> allowedMobileShortcutActions;
const std::vector<std::string>& allowedDesktopShortcutActions();

struct Store {
  std::string Dir;
  std::string BundledDir;

  Descriptor StoreUpload(std::string_view filename, std::string_view contentType, const Reader& reader) const;
  // The same checks and files over bytes already spooled (at most
  // kMaxFontBytes + 1 of them kept, so an oversized font is still told).
  Descriptor StoreUpload(std::string_view filename, std::string_view contentType, const UploadBytes& bytes) const;
  std::vector<Descriptor> List() const;
  File FileOf(std::string_view id) const;  // `File(id)`
  void Delete(std::string_view id) const;
  Metadata ReadMetadata(std::string_view id) const;
  void WriteMetadata(const Metadata& m) const;
  std::optional<SymbolDescriptor> terminalSymbolFontDescriptor() const;
  void ensureBundledFontAvailable(std::string_view id) const;

  Settings ReadSettings() const;
  void WriteSettings(Settings s) const;
  void SaveSettings(Settings s) const;
  void SaveSelection(std::string_view id) const;
  Settings MergeSettings(Settings s, bool pruneMissingSelection) const;
  State StateView() const;  // `State()`
  void validateSelection(std::string_view id, const Settings& s) const;

  std::string settingsPath() const;
  std::string dataPath(const Metadata& m) const;
  // The sanitised file name, the lower-case extension and the MIME type of an upload.
  std::tuple<std::string, std::string, std::string> checkUploadName(std::string_view filename,
                                                                    std::string_view contentType) const;
  Descriptor storeChecked(const std::string& filename, const std::string& ext, const std::string& mime,
                          const UploadBytes& bytes) const;
  // Removes the temporaries of settings writes that a killed process left
  // behind (".settings-*.tmp"); only for start-up, when no write can be in
  // progress. Failures are ignored: a leftover costs only its space.
  void removeStaleTemporaries() const;
};

namespace detail {
// File helpers with the platform's error texts ("open <path>: no such file or
// directory"); a missing file is a notExist error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view data);  // mode 0644, in place
void writeFileFrom(const std::string& path, const UploadBytes& bytes);  // the same, piece by piece
void mkdirAll(const std::string& dir);                             // mode 0755
qx::Error osError(std::string_view op, const std::string& path, int err);
std::string trim(std::string_view s);
}  // namespace detail

}  // namespace vaxo::fonts
