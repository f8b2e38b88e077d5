/*
 * Builds the shell scripts that list, stat, read, reserve, upload and clean up files on an
 * instance, and turns their text output back into structs and JSON; nothing here runs a script. An
 * upload goes through three of them in order: the reservation script creates an empty file under
 * /tmp, the upload script insists on finding it still empty and renames the content over it, and
 * the cleanup script deletes both names. The list and stat scripts print a marker line before
 * their JSON, so their output passes through attachmentScriptOutput and then the matching parser.
 * File names offered to a browser or put in an archive are reduced by sanitizeAttachmentFilename
 * first. Apart from the reader's running count and the caller's map of used archive names, no
 * state is kept between calls.
 */
#include "attachments.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/text.hpp"
#include "workspace_pane.hpp"

namespace vaxo::server {
namespace {

// Strips characters found in set from both ends and leaves inner ones alone: with set ". ", the
// input " ..a.b. " becomes "a.b". The result is a view, so the text behind s must outlive it.
std::string_view trimChars(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// The last element of a slash path: trailing slashes ignored, "" -> ".", all slashes -> "/".
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool onlyDashUnderscore(std::string_view s) {
  for (char c : s)
    if (c != '-' && c != '_') return false;
  return true;
}

// Runs from the last dot to the end, dot included: "a.tar.gz" gives ".gz", and a name without a
// dot gives "". Callers rely on the dot being included when they cut the stem by length.
std::string extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

bool isTSpecial(unsigned char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// Visible ASCII without separators, which is what a header parameter may hold without quotes.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

std::string joinLines(const std::vector<std::string>& lines) { return qx::join(lines, "\n"); }

// Paths, names and markers spliced into the scripts below go through here, so that the shell sees
// one literal word whatever spaces, quotes or dollar signs they hold.
std::string q(std::string_view s) { return qx::shell_quote(s); }

// Prints its argument as a JSON string: every control byte and DEL as \u00XX,
// so no name can break the listing's parse; other bytes pass as they are.
const char* kJSONStringFunction =
    "json_string() {\n"
    "  LC_ALL=C awk 'BEGIN { s = ARGV[1]; ARGV[1] = \"\"; for (i = 1; i < 256; i++) ord[sprintf(\"%c\", i)] = i;"
    " out = \"\\\"\"; n = length(s); for (i = 1; i <= n; i++) { c = substr(s, i, 1); o = ord[c];"
    " if (c == \"\\\"\") out = out \"\\\\\\\"\"; else if (c == \"\\\\\") out = out \"\\\\\\\\\";"
    " else if (o < 32 || o == 127) out = out sprintf(\"\\\\u%04x\", o); else out = out c }"
    " printf \"%s\\\"\", out }' \"$1\"\n"
    "}";

// One entry object of the list and stat scripts for "$item" (type already set).
const char* kEntryPrinter =
    "  size=\"$(stat -c '%s' -- \"$item\" 2>/dev/null)\" || size=0\n"
    "  modified=\"$(stat -c '%Y' -- \"$item\" 2>/dev/null)\" || modified=0\n"
    "  if [ \"$first\" = 1 ]; then first=0; else printf ','; fi\n"
    "  printf '{\"name\":%s,\"path\":%s,\"type\":\"%s\",\"size\":%s,\"modified\":%s}' \"$(json_string \"$name\")\" "
    "\"$(json_string \"$item\")\" \"$type\" \"${size:-0}\" \"${modified:-0}\"";

// Stops the script when "$item" cannot be opened for reading, with the
// reason as a tool words it and the path: a download finds out before its
// first byte, not in the middle of an archive. The open test is the shell's
// own (no process per entry); only a failure runs head for its message.
const char* kReadableCheck =
    "  if [ ! -f \"$item\" ]; then printf \"cannot open '%s' for reading: not a regular file\\n\" \"$item\" >&2; exit 1; fi\n"
    "  if ! true 2>/dev/null < \"$item\"; then head -c 0 -- \"$item\" >&2 || true; exit 1; fi";

// A missing or null field counts as 0, while a value of another type, a fraction included, throws.
// strField follows the same pattern with an empty string.
std::int64_t intField(const qx::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw qx::Error(std::string("json: cannot unmarshal into field \"") + key + "\" of type int64");
  return it->get<std::int64_t>();
}
std::string strField(const qx::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw qx::Error(std::string("json: cannot unmarshal into field \"") + key + "\" of type string");
  return it->get<std::string>();
}
attachmentFileEntry entryOf(const qx::Json& o) {
  if (!o.is_object()) throw qx::Error("json: cannot unmarshal into attachment file entry");
  // The values are positional, so their order has to follow the members of attachmentFileEntry.
  // The keys are the ones that kEntryPrinter writes.
  return {strField(o, "name"), strField(o, "path"), strField(o, "type"), intField(o, "size"), intField(o, "modified")};
}
qx::Json entryJSON(const attachmentFileEntry& e) {
  qx::Json o = qx::Json::object();
  o["name"] = e.Name;
  o["path"] = e.Path;
  o["type"] = e.Type;
  o["size"] = e.Size;
  o["modified"] = e.Modified;
  return o;
}

}  // namespace

// Tells how many of the offered bytes may pass and counts them as read. With a limit of 10 and 8
// already read, an offer of 5 passes 2 and sets tooLarge; an offer of exactly 2 fills the limit
// without setting it.
std::size_t attachmentLimitReader::admit(std::size_t offered) {
  std::int64_t left = effectiveLimit() - read;
  std::size_t pass = offered;
  // The clamp must come before the unsigned comparison, where a negative remainder would turn into
  // a huge allowance.
  if (left < 0) left = 0;
  if (static_cast<std::uint64_t>(offered) > static_cast<std::uint64_t>(left)) {
    pass = static_cast<std::size_t>(left);
    tooLarge = true;
  }
  read += static_cast<std::int64_t>(pass);
  return pass;
}

// Reduces any input to a single path element of at most 180 bytes that is never empty. Backslashes
// are turned into slashes first, so "C:\dir\a.txt" yields "a.txt" on any platform. Input with
// nothing usable left becomes "clipboard.txt", a value that sanitizeAttachmentArchivePath tests
// for.
std::string sanitizeAttachmentFilename(std::string_view input) {
  std::string s(qx::trim_space(input));
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string name(trimChars(lastElement(s), ". "));
  if (name.empty() || name == "." || name == "/") return "clipboard.txt";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto [r, n] = qx::decode_rune(name, i);
    i += n;
    // Replacement is one for one, so "a:b?.txt" becomes "a-b-.txt".
    if (r < 32 || r == 127 || std::u32string_view(U"/\\:*?<>|\"").find(r) != std::u32string_view::npos) {
      out += '-';
    } else {
      qx::append_utf8(out, r);
    }
  }
  out = std::string(trimChars(out, ". "));
  if (out.empty() || onlyDashUnderscore(out)) return "clipboard.txt";
  if (out.size() <= 180) return out;
  std::string ext = extensionOf(out);
  // An extension this long leaves no room for a stem, and 180 - ext.size() below would wrap around
  // if it were longer than 180.
  if (ext.size() >= 180) return out.substr(0, 180);
  // The stem gives way and the extension stays: a 200-byte name ending in ".txt" keeps its first
  // 176 bytes plus ".txt".
  return out.substr(0, 180 - ext.size()) + ext;
}

// Splits on both kinds of slash, cleans the pieces one at a time and joins them again. Empty
// pieces vanish, so a leading slash is lost and the result is relative. A trailing slash survives
// because it marks a directory entry.
std::string sanitizeAttachmentArchivePath(std::string_view input) {
  std::string_view name = qx::trim_space(input);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The index runs one past the end so that the last piece is flushed without a separator after
  // it.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view piece = name.substr(start, i - start);
      start = i + 1;
      if (piece.empty()) continue;
      std::string cleaned = sanitizeAttachmentFilename(piece);
      if (cleaned == "clipboard.txt" && trimChars(piece, ". ").empty()) continue;
      pieces.push_back(cleaned);
    }
  }
  if (pieces.empty()) pieces.push_back("download");
  std::string out = qx::join(pieces, "/");
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) out += '/';
  return out;
}

std::string uniqueAttachmentArchivePath(std::string_view name, std::map<std::string, int>& used) {
  std::string cleaned = sanitizeAttachmentArchivePath(name);
  bool dir = !cleaned.empty() && cleaned.back() == '/';
  // The slash is left out of the key so that a directory "a/" and a file "a" count as the same
  // name.
  std::string key = dir ? cleaned.substr(0, cleaned.size() - 1) : cleaned;
  if (key.empty()) key = cleaned;
  int count = used[key];
  used[key] = count + 1;
  // The first use keeps its name. The second use of "docs/a.txt" finds a count of 1 and becomes
  // "docs/a-2.txt"; a second "docs/" becomes "docs-2/".
  if (count == 0) return cleaned;
  std::size_t slash = key.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
  std::string elem = slash == std::string::npos ? key : key.substr(slash + 1);
  std::string ext = extensionOf(elem);
  std::string stem = elem.substr(0, elem.size() - ext.size());
  return head + stem + "-" + std::to_string(count + 1) + ext + (dir ? "/" : "");
}

// Picks the simplest header form the cleaned name allows: bare for "a.txt", quoted for "a b.txt",
// and percent-encoded UTF-8 for names beyond ASCII, where "é.txt" becomes utf-8''%C3%A9.txt.
std::string attachmentDisposition(std::string_view input) {
  std::string name = sanitizeAttachmentFilename(input);
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) token = false;
    if ((c < 0x20 && c != '\t') || c > 0x7e) ascii = false;
  }
  if (token) return "attachment; filename=" + name;
  if (ascii) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (unsigned char c : name) {
    // The star, the apostrophe and the percent sign are token characters, yet they have a meaning
    // of their own in the extended form and so must be encoded too.
    if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A lone directory lends its name to the archive: "photos" gives "photos.zip", while "photos.ZIP"
// stays as it is because the suffix test ignores case. A single file or several entries get the
// fixed name.
std::string attachmentZipFilename(const std::vector<attachmentFileEntry>& entries) {
  if (entries.size() == 1 && entries[0].Type == "dir") {
    std::string name = sanitizeAttachmentFilename(entries[0].Name);
    std::string lower = qx::to_lower_ascii(name);
    if (lower.size() < 4 || lower.substr(lower.size() - 4) != ".zip") name += ".zip";
    return name;
  }
  return "webshell-files.zip";
}

std::vector<std::string> normalizeAttachmentDownloadPaths(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string p(qx::trim_space(v));
    // A shell word cannot carry a NUL byte, so such a path could not reach the instance intact. It
    // is skipped without an error, as are blank ones, and the result may therefore be empty.
    if (p.empty() || p.find('\0') != std::string::npos) continue;
    bool seen = false;
    for (const auto& o : out)
      if (o == p) seen = true;
    // Duplicates are compared after trimming, and the first occurrence sets the order.
    if (!seen) out.push_back(p);
  }
  return out;
}

qx::Error attachmentBadRequest(std::string_view detail) {
  return qx::Error(std::string(errAttachmentBadRequest.text) + ": " + std::string(detail)).with_status(400);
}

bool isAttachmentBadRequest(const qx::Error& e) {
  // The status alone is enough, so an error from elsewhere that carries 400 counts as a bad
  // request too.
  return e.is(errAttachmentBadRequest) || e.http_status() == 400;
}

void appendAttachmentArchiveSource(std::vector<attachmentArchiveSource>& out, attachmentArchiveSource s) {
  // Checked before the append, so the list never grows past the limit through this function and is
  // unchanged when it throws.
  if (out.size() >= kMaxAttachmentArchiveEntries) {
    throw attachmentBadRequest("too many files");
  }
  out.push_back(std::move(s));
}

// Six random bytes become twelve lowercase hex digits, which need no quoting in a path.
std::string randomAttachmentToken() {
  unsigned char b[6];
  // A stored name must not be guessable by other users of the instance: no fallback.
  if (RAND_bytes(b, sizeof b) != 1) throw qx::Error("attachment token: random source failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Wraps a script so that it runs as the given user; for root or a blank user it is returned
// unchanged. The wrapper prefers setpriv, falls back to su, and exits with 127 if neither exists.
std::string buildAttachmentUserScopedScript(std::string_view user, std::string_view script) {
  std::string u(qx::trim_space(user));
  if (u.empty() || u == "root") return std::string(script);
  // The bootstrap text has to set home, user, uid, gid and xdg_config_home for the lines that
  // follow, and must end in a line break or other separator since none is added here.
  return agent::buildUserShellBootstrapScript(u) +
         joinLines({
             "script=" + q(script),
             "if command -v setpriv >/dev/null 2>&1; then",
             "  exec env HOME=\"$home\" USER=\"$user\" LOGNAME=\"$user\" XDG_CONFIG_HOME=\"$xdg_config_home\" "
             "setpriv --reuid \"$uid\" --regid \"$gid\" --init-groups /bin/sh -lc \"$script\"",
             "fi",
             "if command -v su >/dev/null 2>&1; then",
             "  HOME=\"$home\"; USER=\"$user\"; LOGNAME=\"$user\"; XDG_CONFIG_HOME=\"$xdg_config_home\"",
             "  export HOME USER LOGNAME XDG_CONFIG_HOME",
             "  exec su -s /bin/sh -c \"$script\" \"$user\"",
             "fi",
             "printf '%s\\n' 'setpriv or su is required for webshell file browser.' >&2",
             "exit 127",
         });
}

// Each candidate is taken with link(2), which refuses an existing name of any
// kind (also a planted symbolic link) and never follows one; the linked file is
// a fresh mktemp file of mode 600.
std::string buildAttachmentPathReservationScript(std::string_view fileName) {
  std::string name = sanitizeAttachmentFilename(fileName);
  std::string ext = extensionOf(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  if (stem.empty()) stem = "attachment";
  // The script prints the path it obtained. For "report.pdf" it tries /tmp/report.pdf, then up to
  // 999 names of the form report-SUFFIX-1.pdf. The -T option stops ln from placing the link inside
  // an existing directory of that name. Removing the seed on exit leaves the reserved name in
  // place, because both are hard links to one empty file.
  return joinLines({
      "set -eu",
      "umask 077",
      "dir=/tmp",
      "base=" + q(name),
      "stem=" + q(stem),
      "ext=" + q(ext),
      "seed=\"$(mktemp \"$dir/.webshell-reserve.XXXXXXXXXX\")\"",
      "trap 'rm -f -- \"$seed\"' EXIT",
      "reserve() {",
      "  if ln -T -- \"$seed\" \"$1\" 2>/dev/null; then",
      "    printf '%s\\n' \"$1\"",
      "    exit 0",
      "  fi",
      "}",
      "reserve \"$dir/$base\"",
      "suffix=\"$(date +%Y%m%d-%H%M%S 2>/dev/null)\" || suffix=upload",
      "i=1",
      "while [ \"$i\" -le 999 ]; do",
      "  reserve \"$dir/$stem-$suffix-$i$ext\"",
      "  i=$((i + 1))",
      "done",
      "printf '%s\\n' 'unable to reserve attachment path' >&2",
      "exit 1",
  });
}

// The temporary name is unpredictable (server token) and created with the
// shell's no-clobber option after a check that nothing of any kind is there;
// the content reaches the final name only by rename, which follows no link.
std::string buildAttachmentUploadScript(std::string_view tmpPath, std::string_view finalPath) {
  // Content arrives on standard input. The two early failures blank tmp or final before exiting so
  // that the cleanup trap does not delete a file this script did not make. Setting complete after
  // the rename tells cleanup to leave the final file alone, and -T keeps mv from moving into a
  // directory.
  return joinLines({
      "set -eu",
      "umask 077",
      "tmp=" + q(tmpPath),
      "final=" + q(finalPath),
      "complete=0",
      "cleanup() {",
      "  rm -f -- \"$tmp\" 2>/dev/null || true",
      "  if [ \"$complete\" != 1 ]; then rm -f -- \"$final\" 2>/dev/null || true; fi",
      "}",
      "trap cleanup INT TERM HUP EXIT",
      "if [ -e \"$tmp\" ] || [ -L \"$tmp\" ]; then",
      "  printf '%s\\n' 'attachment upload path exists' >&2",
      "  tmp=''",
      "  exit 1",
      "fi",
      "if [ -L \"$final\" ] || [ ! -f \"$final\" ] || [ -s \"$final\" ]; then",
      "  printf '%s\\n' 'attachment path is not the reserved file' >&2",
      "  final=''",
      "  exit 1",
      "fi",
      "set -C",
      "cat > \"$tmp\"",
      "mv -f -T -- \"$tmp\" \"$final\"",
      "complete=1",
      "trap - INT TERM HUP EXIT",
  });
}

std::string buildAttachmentCleanupScript(std::string_view tmpPath, std::string_view finalPath) {
  // With -f a missing file is no error, so this can run whichever stage the upload reached.
  return "rm -f " + q(tmpPath) + " " + q(finalPath);
}

std::string buildAttachmentListScript(std::string_view path, std::string_view marker, bool checkReadable) {
  std::string target(qx::trim_space(path));
  if (target.empty()) target = ".";
  // Directories are exempt from the check. For the rest, one unreadable file or a FIFO ends the
  // whole script with an error. The lone colon is the shell's no-op, filling the slot when no
  // check is wanted.
  std::string check = checkReadable ? std::string("  if [ \"$type\" != dir ]; then\n") + kReadableCheck + "\n  fi" : ":";
  // Three patterns are needed to cover plain names, names with one leading dot and names with two,
  // without "." and "..". A pattern that matches nothing stays literal and is dropped by the -e
  // test, as is a dangling link. Since -d follows links, a link to a directory is reported as dir
  // and other links as link.
  return joinLines({
      "set -eu",
      kJSONStringFunction,
      "target=" + q(target),
      "if [ ! -d \"$target\" ]; then printf '%s\\n' 'path is not a directory' >&2; exit 1; fi",
      "dir=\"$(cd -- \"$target\" && pwd -P)\" || exit 1",
      "parent=\"$(dirname -- \"$dir\")\"",
      "printf '%s\\n' " + q(marker),
      "printf '{\"path\":%s,\"parent\":%s,\"entries\":[' \"$(json_string \"$dir\")\" \"$(json_string \"$parent\")\"",
      "first=1",
      "for item in \"$dir\"/* \"$dir\"/.[!.]* \"$dir\"/..?*; do",
      "  [ -e \"$item\" ] || continue",
      "  name=\"${item##*/}\"",
      "  case \"$name\" in .|..) continue ;; esac",
      "  if [ -d \"$item\" ]; then type=dir; elif [ -L \"$item\" ]; then type=link; else type=file; fi",
      check,
      kEntryPrinter,
      "done",
      "printf ']}\\n'",
  });
}

// Emits one block per path instead of a loop and prints a bare array in the order given, "[]" for
// no paths. The first path that is neither file nor directory, or is an unreadable file, ends the
// script. Unlike the listing, a link to a file is reported as file.
std::string buildAttachmentStatScript(const std::vector<std::string>& paths, std::string_view marker) {
  std::vector<std::string> lines = {"set -eu", kJSONStringFunction, "printf '%s\\n' " + std::string(q(marker)),
                                    "printf '['", "first=1"};
  for (const auto& p : paths) {
    lines.push_back("item=" + q(p));
    lines.push_back(
        "if [ ! -f \"$item\" ] && [ ! -d \"$item\" ]; then printf '%s\\n' 'selected path is not a file or directory' "
        ">&2; exit 1; fi");
    lines.push_back("name=\"${item##*/}\"");
    lines.push_back("if [ -d \"$item\" ]; then type=dir; else type=file; fi");
    lines.push_back(std::string("if [ \"$type\" = file ]; then\n") + kReadableCheck + "\nfi");
    lines.push_back(kEntryPrinter);
  }
  lines.push_back("printf ']\\n'");
  return joinLines(lines);
}

std::string buildAttachmentCatScript(std::string_view path) {
  // The type test comes before any output, so a wrong path yields an error and no content. The --
  // keeps a path with a leading dash from being read as an option.
  return joinLines({
      "set -eu",
      "file=" + q(path),
      "if [ ! -f \"$file\" ]; then printf '%s\\n' 'selected path is not a file' >&2; exit 1; fi",
      "exec cat -- \"$file\"",
  });
}

// Returns what follows the last marker line, discarding anything a login shell printed earlier:
// with marker "M", the output "hello\nM\n[]" gives "[]". File names cannot imitate the marker
// line, as json_string escapes their line breaks.
std::string attachmentScriptOutput(std::string_view out, std::string_view marker) {
  std::string line = std::string(marker) + "\n";
  std::size_t at = out.rfind(line);
  // The marker opens a line: at the start or after a line break.
  while (at != std::string_view::npos && at > 0 && out[at - 1] != '\n') {
    at = at == 0 ? std::string_view::npos : out.rfind(line, at - 1);
  }
  if (at == std::string_view::npos) {
    // Without a marker the script never got as far as its JSON, so the raw text goes into the
    // error as the best clue.
    std::string text(qx::trim_space(out));
    throw qx::Error("unexpected output from instance command" + (text.empty() ? std::string() : ": " + text));
  }
  return std::string(out.substr(at + line.size()));
}

attachmentFileListResponse parseAttachmentFileList(std::string_view json) {
  // json_string passes bytes above DEL through untouched, so a file name may hold invalid UTF-8
  // that has to be repaired before parsing.
  qx::Json v = qx::parse_json_first(qx::to_valid_utf8(json));
  if (!v.is_object()) throw qx::Error("json: cannot unmarshal into attachment file list");
  attachmentFileListResponse r;
  r.Path = strField(v, "path");
  r.Parent = strField(v, "parent");
  auto it = v.find("entries");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_array()) throw qx::Error("json: cannot unmarshal into field \"entries\"");
    for (const auto& e : *it) r.Entries.push_back(entryOf(e));
  }
  return r;
}

std::vector<attachmentFileEntry> parseAttachmentFileEntries(std::string_view json) {
  qx::Json v = qx::parse_json_first(qx::to_valid_utf8(json));
  if (!v.is_array()) throw qx::Error("json: cannot unmarshal into attachment file entries");
  std::vector<attachmentFileEntry> out;
  for (const auto& e : v) out.push_back(entryOf(e));
  return out;
}

std::string attachmentFileListJSON(const attachmentFileListResponse& r) {
  qx::Json o = qx::Json::object();
  o["path"] = r.Path;
  // An empty parent is left out, whereas entries is written even when there are none, as [].
  if (!r.Parent.empty()) o["parent"] = r.Parent;
  qx::Json entries = qx::Json::array();
  for (const auto& e : r.Entries) entries.push_back(entryJSON(e));
  o["entries"] = std::move(entries);
  return qx::json_compact(o, qx::HtmlEscape::escape);
}

std::string attachmentUploadResponseJSON(const std::vector<attachmentUploadResult>& files) {
  qx::Json list = qx::Json::array();
  for (const auto& f : files) {
    qx::Json o = qx::Json::object();
    o["name"] = f.Name;
    o["path"] = f.Path;
    o["size"] = f.Size;
    list.push_back(std::move(o));
  }
  qx::Json o = qx::Json::object();
  o["files"] = std::move(list);
  return qx::json_compact(o, qx::HtmlEscape::escape);
}

}  // namespace vaxo::server
