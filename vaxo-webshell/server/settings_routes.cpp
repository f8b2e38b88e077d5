// Settings and font routes: the settings view and its partial update, font
// upload, font file download and font delete. Settings changes run under the
// server's settings lock; request bodies are read and fonts stored outside it.
#include "settings_routes.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "fonts.hpp"
#include "qx/multipart_form.hpp"
#include "qx/http_files.hpp"
#include "qx/http_server.hpp"
#include "qx/json.hpp"
#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace vaxo::server {
namespace http = qx::http;
using http::FormFile;
using http::MultipartForm;
using http::MultipartLimits;
using http::readMultipartForm;

namespace {

// handleSettings asks for one byte more than this, so that a body of 1048577 bytes can be told
// from one of 1048576, which is still accepted.
constexpr std::size_t kSettingsBodyLimit = 1048576;
// Used twice: as a factor of the body limit before the upload is read, and as the count check on
// the "font" parts after it is parsed.
constexpr std::size_t kMaxUploadFiles = 32;
// handleSettingsFont cuts off this many characters without comparing them, so it relies on being
// called only for paths with this prefix.
constexpr std::string_view kFontsPrefix = "/api/settings/fonts/";
// Font uploads handled at once; each may hold 32 MiB of file data in memory.
// The others wait before their bodies are read.
constexpr int kUploadsAtOnce = 4;

// A counting gate for uploads, across every I/O thread.
class UploadGate {
 public:
  explicit UploadGate(int slots) : free_(slots) {}

  // Waits for a slot; throws the context's error when it ends first.
  awaitable<void> enter(const qx::Context& ctx) {
    std::shared_ptr<qx::Event> turn;
    {
      std::lock_guard lock(mu_);
      // A slot is free only while nobody waits, because leave() raises the count only on an empty
      // queue. A newcomer taking this short way therefore never overtakes a queued upload.
      if (free_ > 0) {
        --free_;
        co_return;
      }
      turn = std::make_shared<qx::Event>();
      // Ownership is shared with the queue: leave() sets the event after releasing the lock, when
      // a cancelled waiter may already have dropped its own pointer.
      waiting_.push_back(turn);
    }
    try {
      co_await qx::with_ctx(ctx, turn->wait());
    } catch (...) {
      bool handedOver;
      {
        std::lock_guard lock(mu_);
        auto it = std::find(waiting_.begin(), waiting_.end(), turn);
        // leave() removes an entry in the same locked step that gives its slot away. An entry
        // missing here therefore means that this upload owns a slot, even though its wait ended
        // with an error.
        handedOver = it == waiting_.end();
        if (!handedOver) waiting_.erase(it);
      }
      // Called after the lock block has closed, since leave() locks the same non-recursive mutex.
      if (handedOver) leave();  // the slot came with the cancellation: pass it on
      throw;
    }
  }

  // Hands the slot to the longest waiting upload, or frees it.
  void leave() {
    std::shared_ptr<qx::Event> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // The slot passes straight to the waiter, so free_ is not raised. With four uploads running
    // and one waiting, the count stays 0 while the fifth takes over.
    next->set();
  }

 private:
  std::mutex mu_;
  // Slots held by nobody; above zero only while waiting_ is empty.
  int free_;
  std::deque<std::shared_ptr<qx::Event>> waiting_;
};

UploadGate& uploadGate() {
  // One gate for the whole process; the language makes the first initialization of a function
  // static thread-safe.
  static UploadGate gate(kUploadsAtOnce);
  return gate;
}

// Gives the slot back on every way out of the upload handler, early returns and exceptions
// included. The flag starts false so that a wait that was cancelled does not release a slot it
// never got.
struct GateSlot {
  bool held = false;
  ~GateSlot() {
    if (held) uploadGate().leave();
  }
};

// Each request builds its own Store from the server's paths. The lock that guards the settings
// belongs to the server, so callers take s.settingsMu themselves.
fonts::Store fontStore(const pluginServer& s) {
  fonts::Store st;
  st.Dir = s.fontDir;
  st.BundledDir = (std::filesystem::path(s.rootDir) / "runtime" / "fonts" / "preinstalled").string();
  return st;
}

// The outcome of blocking work: a value or the error it ended with.
struct Failure {
  int status = 500;
  std::string text;
};

// Rethrows the stored exception to sort it by type, with qx::Error tried before the general
// handler. Handlers turn a caught exception into a plain value this way because co_await is not
// allowed inside a catch block; they answer once the block has ended.
Failure failureOf(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const qx::Error& e) {
    if (fonts::isBadRequest(e)) return {400, e.what()};
    if (fonts::isNotExist(e)) return {404, e.what()};
    return {500, e.what()};
  } catch (const std::exception& e) {
    return {500, qx::error_text(e)};
  } catch (...) {
    return {500, "unknown error"};
  }
}

awaitable<void> writeSettingsError(http::ResponseWriter& w, const Failure& f) {
  co_await writeText(w, f.status, f.text);
}

std::string stateJSON(const fonts::State& st) { return qx::json_compact(fonts::toJson(st), qx::HtmlEscape::escape); }

// One field of the partial update: absent, null or a value.
template <class T>
struct optionalField {
  T Value{};
  bool Set = false;
  bool Null = false;
  // For scalar fields null counts the same as absent. The shortcut fields look at Set and Null
  // separately, because there null has a meaning of its own.
  bool given() const { return Set && !Null; }
};

struct settingsPatch {
  optionalField<std::string> terminal_font_id;
  optionalField<std::int64_t> terminal_scrollback;
  optionalField<std::int64_t> terminal_line_height_percent;
  optionalField<bool> desktop_mouse_clipboard_enabled;
  optionalField<bool> mobile_pixel_scroll_enabled;
  optionalField<bool> mobile_double_tap_reminder_enabled;
  optionalField<fonts::MobileShortcutRows> mobile_shortcuts;
  optionalField<fonts::DesktopShortcutList> desktop_shortcuts;
};

// Wraps a scalar so that absent, null and given stay distinct. The decoder keeps a reference to
// the field, which must outlive the decode call; a real value goes through a one-entry JsonFields
// under the same key, so it is decoded by the usual rules for its type.
template <class T>
qx::JsonFields::Decoder scalarField(optionalField<T>& out) {
  return [&out](const qx::Json& v, std::string_view key) {
    out.Set = true;
    out.Null = v.is_null();
    if (out.Null) return;
    qx::JsonFields one;
    one.add(std::string(key), out.Value);
    one.decode_member(key, v);
  };
}

// Throws qx::Error for a body that is not exactly one valid patch object.
settingsPatch decodeSettingsPatch(std::string_view body) {
  qx::Json doc = qx::parse_json_strict(body);
  settingsPatch p;
  qx::JsonFields f;
  f.add("terminal_font_id", scalarField(p.terminal_font_id));
  f.add("terminal_scrollback", scalarField(p.terminal_scrollback));
  f.add("terminal_line_height_percent", scalarField(p.terminal_line_height_percent));
  f.add("desktop_mouse_clipboard_enabled", scalarField(p.desktop_mouse_clipboard_enabled));
  f.add("mobile_pixel_scroll_enabled", scalarField(p.mobile_pixel_scroll_enabled));
  f.add("mobile_double_tap_reminder_enabled", scalarField(p.mobile_double_tap_reminder_enabled));
  f.add("mobile_shortcuts", [&p](const qx::Json& v, std::string_view key) {
    p.mobile_shortcuts.Set = true;
    p.mobile_shortcuts.Null = v.is_null();
    if (!v.is_null()) p.mobile_shortcuts.Value = fonts::decodeMobileShortcutRows(v, key);
  });
  f.add("desktop_shortcuts", [&p](const qx::Json& v, std::string_view key) {
    p.desktop_shortcuts.Set = true;
    p.desktop_shortcuts.Null = v.is_null();
    if (!v.is_null()) p.desktop_shortcuts.Value = fonts::decodeDesktopShortcutList(v, key);
  });
  f.decode(doc, qx::Unknown::refuse);
  return p;
}

// Copies just the fields the patch carries onto a record read beforehand, so settings the client
// did not mention keep their values.
void applyPatch(fonts::Settings& s, const settingsPatch& p) {
  if (p.terminal_font_id.given()) {
    s.terminal_font_id = std::string(qx::trim_space(p.terminal_font_id.Value));
    // The id and the system-default flag change together: "  " is trimmed to an empty id and turns
    // the default on, while " abc " stores "abc" and turns it off.
    s.terminal_font_system_default = s.terminal_font_id.empty();
  }
  if (p.terminal_scrollback.given()) s.terminal_scrollback = p.terminal_scrollback.Value;
  if (p.terminal_line_height_percent.given()) s.terminal_line_height_percent = p.terminal_line_height_percent.Value;
  if (p.desktop_mouse_clipboard_enabled.given()) s.desktop_mouse_clipboard_enabled = p.desktop_mouse_clipboard_enabled.Value;
  if (p.mobile_pixel_scroll_enabled.given()) s.mobile_pixel_scroll_enabled = p.mobile_pixel_scroll_enabled.Value;
  if (p.mobile_double_tap_reminder_enabled.given()) {
    s.mobile_double_tap_reminder_enabled = p.mobile_double_tap_reminder_enabled.Value;
  }
  // Three outcomes: an absent field leaves the stored shortcuts alone, null removes them, and a
  // value replaces them, even when that value is an empty list. The desktop shortcuts below follow
  // the same rule.
  if (p.mobile_shortcuts.Set) {
    if (p.mobile_shortcuts.Null) {
      s.mobile_shortcuts.reset();
    } else {
      s.mobile_shortcuts = p.mobile_shortcuts.Value;
    }
  }
  if (p.desktop_shortcuts.Set) {
    if (p.desktop_shortcuts.Null) {
      s.desktop_shortcuts.reset();
    } else {
      s.desktop_shortcuts = p.desktop_shortcuts.Value;
    }
  }
}

}  // namespace

int currentTerminalScrollback(pluginServer& s) {
  fonts::Store st = fontStore(s);
  std::lock_guard<std::mutex> lock(s.settingsMu);
  try {
    return static_cast<int>(st.ReadSettings().terminal_scrollback);
  } catch (const std::exception&) {
    return fonts::kDefaultScrollback;
  }
}

awaitable<void> handleSettings(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  fonts::Store st = fontStore(s);
  std::optional<Failure> failure;
  std::string view;
  if (req.method == "GET") {
    try {
      view = co_await qx::blocking([&s, &st] {
        // The lock is taken and released inside the blocking work, so it is never held across a
        // suspension; a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard<std::mutex> lock(s.settingsMu);
        return stateJSON(st.StateView());
      });
    } catch (...) {
      // Any failure of the view is a server error, whatever its kind.
      failure = Failure{500, failureOf(std::current_exception()).text};
    }
    if (failure) {
      co_await writeSettingsError(w, *failure);
      co_return;
    }
    co_await writeJSON(w, view);
    co_return;
  }
  if (req.method != "PUT") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }

  settingsPatch patch;
  bool invalid = false;
  try {
    std::string body = co_await req.read_body(kSettingsBodyLimit + 1);
    if (body.size() > kSettingsBodyLimit) {
      invalid = true;
    } else {
      patch = decodeSettingsPatch(body);
    }
  } catch (const std::exception&) {
    // A failed read, malformed JSON and a wrong field all end in the same 400 answer, without the
    // detail.
    invalid = true;
  }
  if (invalid) {
    co_await writeText(w, 400, "invalid settings payload");
    co_return;
  }
  try {
    // Checked before the lock and before any file is touched. These calls belong inside the try
    // block, so that failureOf picks the status of what they throw.
    if (patch.terminal_scrollback.given()) fonts::ValidateTerminalScrollback(patch.terminal_scrollback.Value);
    if (patch.terminal_line_height_percent.given()) {
      fonts::ValidateTerminalLineHeightPercent(patch.terminal_line_height_percent.Value);
    }
    view = co_await qx::blocking([&s, &st, &patch] {
      std::lock_guard<std::mutex> lock(s.settingsMu);
      // Read, change, write and view form one locked step. Otherwise two updates at once could
      // both start from the same record, and the later write would undo the earlier one.
      fonts::Settings record = st.ReadSettings();
      applyPatch(record, patch);
      // The second argument is true when the patch gives no font id. {"terminal_scrollback":2000}
      // passes true, and so does a null terminal_font_id.
      st.MergeSettings(std::move(record), !patch.terminal_font_id.given());
      return stateJSON(st.StateView());
    });
  } catch (...) {
    failure = failureOf(std::current_exception());
  }
  if (failure) {
    co_await writeSettingsError(w, *failure);
    co_return;
  }
  co_await writeJSON(w, view);
}

awaitable<void> handleSettingsFonts(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  // The whole body is bounded by what the route can accept: every file up to
  // one byte past the font limit (so an oversized font is still told as
  // such), plus room for the framing and small fields.
  GateSlot slot;
  co_await uploadGate().enter(req.ctx);
  // Set after enter() has returned, because an exception from the wait means that no slot is held.
  slot.held = true;
  MultipartLimits limits;
  limits.max_memory = 32u << 20;
  limits.sha256_files = true;
  limits.max_file_bytes = static_cast<std::uint64_t>(fonts::kMaxFontBytes) + 1;
  limits.max_body_bytes = kMaxUploadFiles * limits.max_file_bytes + (1u << 20);
  // Declared after the slot on purpose: locals are destroyed in reverse order, so the file data is
  // freed before the next upload is let in.
  MultipartForm form;
  bool invalid = false;
  try {
    form = co_await readMultipartForm(req, limits);
  } catch (const std::exception&) {
    invalid = true;
  }
  if (invalid) {
    co_await writeText(w, 400, "invalid upload");
    co_return;
  }
  // These pointers lead into form.files, so the form must stay unchanged until the blocking work
  // has finished.
  std::vector<const FormFile*> files;
  for (const auto& f : form.files) {
    // Parts under other field names are ignored and do not count towards the limit of 32.
    if (f.field == "font") files.push_back(&f);
  }
  if (files.empty()) {
    co_await writeText(w, 400, "font file is required");
    co_return;
  }
  if (files.size() > kMaxUploadFiles) {
    co_await writeText(w, 400, "too many font files");
    co_return;
  }

  fonts::Store st = fontStore(s);
  std::optional<Failure> failure;
  std::string view;
  try {
    view = co_await qx::blocking([&s, &st, &files] {
      std::string lastID;
      // Files are stored one after another without the settings lock. If the third of four fails,
      // the first two stay stored and the selection is left as it was.
      for (const FormFile* f : files) {
        fonts::UploadBytes bytes;
        bytes.size = f->size();
        bytes.sha256 = f->sha256();
        // Captures the pointer by value, and the store pulls the bytes through it in pieces.
        bytes.readAt = [f](std::uint64_t off, char* data, std::size_t n) { return f->read_at(off, data, n); };
        lastID = st.StoreUpload(f->filename, f->content_type, bytes).id;
      }
      std::lock_guard<std::mutex> lock(s.settingsMu);
      // The last file of the request becomes the selected font: uploading a, b and c selects c.
      st.SaveSelection(lastID);
      return stateJSON(st.StateView());
    });
  } catch (...) {
    failure = failureOf(std::current_exception());
  }
  if (failure) {
    co_await writeSettingsError(w, *failure);
    co_return;
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.write_header(201);
  std::string body = view + "\n";
  co_await w.write(body);
}

awaitable<void> handleSettingsFont(pluginServer& s, http::Request& req, http::ResponseWriter& w) {
  // "/api/settings/fonts/abc/file" leaves "abc/file", which splits into id "abc" and suffix
  // "file". Only the first slash splits, so "abc/file/x" has the suffix "file/x" and ends as not
  // found, while "abc/" is handled like "abc".
  std::string rest = req.path.size() > kFontsPrefix.size() ? req.path.substr(kFontsPrefix.size()) : std::string();
  std::string id = rest, suffix;
  if (auto k = rest.find('/'); k != std::string::npos) {
    id = rest.substr(0, k);
    suffix = rest.substr(k + 1);
  }
  // The id comes from the URL and is checked before any store call receives it.
  if (!fonts::ValidID(id)) {
    co_await writeText(w, 400, "invalid font id");
    co_return;
  }
  fonts::Store st = fontStore(s);
  std::optional<Failure> failure;
  if (suffix == "file") {
    if (req.method != "GET") {
      co_await writeMethodNotAllowed(w);
      co_return;
    }
    fonts::File file;
    try {
      file = co_await qx::blocking([&st, &id] { return st.FileOf(id); });
    } catch (...) {
      failure = failureOf(std::current_exception());
    }
    if (failure) {
      co_await writeSettingsError(w, *failure);
      co_return;
    }
    w.header().set("Content-Type", file.MIME);
    // Browsers may keep the font for 365 days without asking again, so the bytes behind an id must
    // not change.
    w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    co_await http::serve_file(req, w, file.Path);
    co_return;
  }
  if (!suffix.empty()) {
    co_await http::not_found(req, w);
    co_return;
  }
  if (req.method != "DELETE") {
    co_await writeMethodNotAllowed(w);
    co_return;
  }
  try {
    co_await qx::blocking([&s, &st, &id] {
      std::lock_guard<std::mutex> lock(s.settingsMu);
      st.Delete(id);
    });
  } catch (...) {
    failure = failureOf(std::current_exception());
  }
  if (failure) {
    co_await writeSettingsError(w, *failure);
    co_return;
  }
  w.write_header(204);
}

}  // namespace vaxo::server
