// The font store: upload checks, family names read with FreeType, listing,
// file resolution, delete and hide.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_SFNT_NAMES_H
#include FT_SYSTEM_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fonts.hpp"
#include "qx/digest.hpp"
#include "qx/text.hpp"
#include "qx/timefmt.hpp"

namespace vaxo::fonts {

namespace {

// Uploaded, bundled and symbol fonts all get their URL by appending the id and "/file" to this
// prefix.
constexpr std::string_view kFontURLPrefix = "/api/settings/fonts/";

// Exactly 64 lowercase hex digits, the spelling of a SHA-256 digest. Upper case is refused because
// an id is compared as text and becomes a file name. An accepted id holds no "/" or ".", so it
// cannot lead out of the directory it is joined to.
bool isHexID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The extension from the last "." of a name's last element, as spelled.
std::string extOf(std::string_view name) {
  // Scans from the end and stops at a "/", so a dot in a directory name is not taken for an
  // extension: "a/b.TTF" gives ".TTF", "a.d/b" gives an empty string. The dot is part of the
  // result.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return {};
}

// stat: nullopt when missing; other failures are returned as errors.
std::optional<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // ENOTDIR counts as missing too: a parent that is a plain file means the path cannot exist. A
  // failure such as a denied permission still throws, so it is not mistaken for a font that is not
  // installed.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw detail::osError("stat", path, errno);
}

// An empty directory yields the bare name, which resolves against the working directory; a
// trailing "/" is not doubled.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Searches only the selectable fonts. The terminal symbol font is not in that table, so its id
// gives nullptr and FileOf tests for it separately. The pointer refers to a static table and stays
// valid.
const bundledFont* findBundled(std::string_view id) {
  for (const auto& f : bundledFonts()) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// --- FreeType with a bounded allocator: a hostile font cannot make it take
// more than this much memory.
constexpr std::size_t kFreeTypeMemoryLimit = 64u << 20;

// Bytes currently handed out to one FreeType library. Each Face owns its own counter, so the limit
// applies per parsed font and not across the process.
struct BoundedHeap {
  std::size_t used = 0;
};

// Each block starts with a header holding its size, which ftFree and ftRealloc read back to keep
// the count exact. FreeType treats a null return as out of memory and fails the parse with an
// error.
void* ftAlloc(FT_Memory memory, long size) {
  auto* heap = static_cast<BoundedHeap*>(memory->user);
  // The count covers requested sizes only, not the headers. With 60 MiB in use, a request for 10
  // MiB is refused because 70 exceeds 64.
  if (size <= 0 || heap->used + static_cast<std::size_t>(size) > kFreeTypeMemoryLimit) return nullptr;
  auto* block = static_cast<std::size_t*>(std::malloc(static_cast<std::size_t>(size) + sizeof(std::max_align_t)));
  if (!block) return nullptr;
  *block = static_cast<std::size_t>(size);
  heap->used += static_cast<std::size_t>(size);
  // The header takes a whole max_align_t rather than just a size_t, which keeps the address given
  // to FreeType aligned for any ordinary type.
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

// Steps back over the header to reach the address malloc returned; freeing the pointer FreeType
// holds would corrupt the heap.
void ftFree(FT_Memory memory, void* p) {
  if (!p) return;
  auto* heap = static_cast<BoundedHeap*>(memory->user);
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  heap->used -= *block;
  std::free(block);
}

// The old size passed by FreeType is ignored in favour of the one in the block's header, the same
// value ftFree will subtract later.
void* ftRealloc(FT_Memory memory, long, long newSize, void* p) {
  if (!p) return ftAlloc(memory, newSize);
  auto* heap = static_cast<BoundedHeap*>(memory->user);
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  std::size_t old = *block;
  // The old size is taken out before the new one is added, so only the growth counts: 60 MiB in
  // use with a 10 MiB block growing to 12 gives 62 and passes. On refusal the old block and the
  // count stay untouched, since FreeType still owns that block.
  if (newSize <= 0 || heap->used - old + static_cast<std::size_t>(newSize) > kFreeTypeMemoryLimit) return nullptr;
  auto* grown = static_cast<std::size_t*>(std::realloc(block, static_cast<std::size_t>(newSize) + sizeof(std::max_align_t)));
  if (!grown) return nullptr;
  *grown = static_cast<std::size_t>(newSize);
  heap->used = heap->used - old + static_cast<std::size_t>(newSize);
  return reinterpret_cast<char*>(grown) + sizeof(std::max_align_t);
}

// FT_Error_String returns null unless FreeType was built with its error strings, so the numeric
// code is the fallback.
std::string ftErrorText(FT_Error err) {
  const char* s = FT_Error_String(err);
  if (s) return s;
  char buf[48];
  std::snprintf(buf, sizeof buf, "FreeType error 0x%02x", static_cast<unsigned>(err));
  return buf;
}

// FreeType reads a spooled upload through this: only the tables it parses
// are read into memory, never the whole font.
unsigned long ftStreamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
  auto* bytes = static_cast<const UploadBytes*>(stream->descriptor.pointer);
  // FreeType calls with a count of 0 to seek, and there the result is an error flag instead of a
  // byte count. An offset equal to the size is a valid position at the end.
  if (count == 0) return offset <= bytes->size ? 0 : 1;  // a seek: 0 is success
  unsigned long done = 0;
  // readAt may return fewer bytes than asked, hence the loop. An exception must not unwind through
  // FreeType's C frames, so it becomes a count of 0, which FreeType sees as a failed read.
  try {
    while (done < count) {
      std::size_t n = bytes->readAt(offset + done, reinterpret_cast<char*>(buffer) + done, count - done);
      if (n == 0) break;
      done += n;
    }
  } catch (const std::exception&) {
    return 0;
  }
  return done;
}

// One FreeType library and face over the bytes, closed on every way out.
class Face {
 public:
  // FreeType does not copy the bytes, so `data` must outlive the Face. Index 0 opens the first
  // face.
  explicit Face(std::string_view data) {
    openLibrary();
    FT_Error err = FT_New_Memory_Face(lib_, reinterpret_cast<const FT_Byte*>(data.data()),
                                      static_cast<FT_Long>(data.size()), 0, &face_);
    if (err) fail(err);
  }
  // Both `bytes` and this object's stream_ are used for as long as the face is open, so the upload
  // must outlive the Face.
  explicit Face(const UploadBytes& bytes) {
    openLibrary();
    stream_.size = static_cast<unsigned long>(bytes.size);
    // The descriptor's pointer field is not const, hence the cast; ftStreamRead turns it back into
    // a pointer to const.
    stream_.descriptor.pointer = const_cast<UploadBytes*>(&bytes);
    stream_.read = ftStreamRead;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &stream_;
    FT_Error err = FT_Open_Face(lib_, &args, 0, &face_);
    if (err) fail(err);
  }
  // The face goes before the library that owns it. Both release memory through heap_ and memory_,
  // which are still alive because members are destroyed after this body.
  ~Face() {
    if (face_) FT_Done_Face(face_);
    FT_Done_Library(lib_);
  }
  // FreeType holds the addresses of memory_ and stream_ inside this object, so a copy would share
  // handles that point into the original.
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  FT_Face get() const { return face_; }

 private:
  // FT_New_Library is used because it accepts a custom allocator. It registers no font drivers, so
  // without the default modules no font could be opened. If it fails there is nothing to release
  // yet and the throw is enough.
  void openLibrary() {
    memory_.user = &heap_;
    memory_.alloc = ftAlloc;
    memory_.free = ftFree;
    memory_.realloc = ftRealloc;
    if (FT_Error err = FT_New_Library(&memory_, &lib_)) throw qx::Error("sfnt: " + ftErrorText(err));
    FT_Add_Default_Modules(lib_);
  }
  // A constructor that throws never reaches the destructor, so the library has to be released
  // here.
  [[noreturn]] void fail(FT_Error err) {
    face_ = nullptr;
    FT_Done_Library(lib_);
    throw qx::Error("sfnt: " + ftErrorText(err));
  }

  FT_StreamRec stream_{};
  BoundedHeap heap_;
  FT_MemoryRec_ memory_{};
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// Mac Roman bytes 0x80..0xFF.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Bytes below 0x80 are ASCII and pass through unchanged; the others index the table from 0x80, so
// 0x80 is entry 0 and 0xFF entry 127. Every byte has a mapping, so this decoder cannot fail.
std::string decodeMacRoman(const unsigned char* s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    qx::append_utf8(out, s[i] < 0x80 ? char32_t(s[i]) : char32_t(kMacRoman[s[i] - 0x80]));
  }
  return out;
}

// UTF-16 big-endian; unpaired surrogates and an odd last byte become U+FFFD.
std::string decodeUTF16BE(const unsigned char* s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    char32_t u = (char32_t(s[i]) << 8) | s[i + 1];
    // A high surrogate is joined with the next unit only if two more bytes exist and form a low
    // surrogate. D8 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of 2
    // here plus the loop's own 2 skips both units.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
      char32_t lo = (char32_t(s[i + 2]) << 8) | s[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        qx::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Surrogates that get this far have no partner. The low half is not consumed along with a lone
    // high one, so the next unit is still decoded by itself.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    qx::append_utf8(out, u);
  }
  // The loop takes whole pairs, so `i` stays below `n` only when the length is odd.
  if (i < n) qx::append_utf8(out, 0xFFFD);
  return out;
}

// The form shown to clients: the stored extension is dropped and a URL added. That URL carries no
// version, since an upload's id is the digest of its bytes and other content means another id.
Descriptor descriptorOf(const Metadata& m) {
  Descriptor d;
  d.id = m.id;
  d.label = m.label;
  d.family = m.family;
  d.filename = m.filename;
  d.mime = m.mime;
  d.size = m.size;
  d.uploaded_at = m.uploaded_at;
  d.url = std::string(kFontURLPrefix) + m.id + "/file";
  d.source_name = m.source_name;
  return d;
}

// The fields every descriptor of a bundled font shares; nothing while its file is not installed.
template <class D>
std::optional<D> bundledFileDescriptor(const std::string& bundledDir, const bundledFont& f) {
  // No configured directory means no bundled fonts, which is not an error; the caller just gets
  // nothing.
  if (qx::is_blank(bundledDir)) return std::nullopt;
  auto st = statPath(joinPath(bundledDir, f.File));
  if (!st || S_ISDIR(st->st_mode)) return std::nullopt;
  D d;
  d.id = f.ID;
  d.label = f.Label;
  d.family = f.Family;
  d.filename = f.Filename;
  d.mime = f.MIME;
  // The size comes from the installed file, while the other fields come from the table.
  d.size = st->st_size;
  // The first 12 digits of the digest act as a version, as in "?v=03e60d3c1a9f" for the first
  // bundled font, so a table entry with a new digest gets a new URL.
  d.url = std::string(kFontURLPrefix) + std::string(f.ID) + "/file?v=" + std::string(f.SHA256.substr(0, 12));
  return d;
}

// Adds what only the selectable fonts have. SymbolDescriptor is filled from the same template but
// gets its digest instead.
std::optional<Descriptor> bundledDescriptor(const std::string& bundledDir, const bundledFont& f) {
  auto d = bundledFileDescriptor<Descriptor>(bundledDir, f);
  if (d) {
    d->source_name = f.Label;
    d->builtin = true;
  }
  return d;
}

// A .otf or .ttf must yield a name from its own name table, so one that cannot be parsed is
// refused with a 400. WOFF and WOFF2 are not opened at all and take their label from the file
// name. `ext` has to be in lower case already.
std::string displayNameForUpload(std::string_view filename, std::string_view ext, const UploadBytes& data) {
  if (ext == ".otf" || ext == ".ttf") {
    try {
      return ParseDisplayName(data);
    } catch (const qx::Error& e) {
      throw badRequest(std::string("unable to read real font name: ") + e.what());
    }
  }
  return filenameLabel(filename, ext);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and file helpers

qx::Error badRequest(std::string_view detail) {
  // The status is the only mark of the error's kind: isBadRequest and isNotExist look at it and
  // not at the text, so any qx::Error with 400 or 404 matches.
  return qx::Error(std::string(kBadRequestText) + ": " + std::string(detail), 400);
}
qx::Error notExist(std::string text) { return qx::Error(std::move(text), 404); }
bool isBadRequest(const qx::Error& e) { return e.http_status() == 400; }
bool isNotExist(const qx::Error& e) { return e.http_status() == 404; }

namespace detail {

std::string trim(std::string_view s) { return std::string(qx::trim_space(s)); }

// Takes the error number as an argument because a close() between the failure and this call may
// change errno. Only ENOENT becomes a 404, which is how ReadMetadata recognises an unknown id.
qx::Error osError(std::string_view op, const std::string& path, int err) {
  qx::Error e(std::string(op) + " " + path + ": " + qx::errno_text(err));
  if (err == ENOENT) return std::move(e).with_status(404);
  return e;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw osError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the call before any data arrives; that is no failure and the read
      // is repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw osError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces the content of an existing file. write() may accept only part of the data, so the loop
// goes on from `off` until everything is handed over.
void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw osError("open", path, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw osError("write", path, err);
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // file counts as written.
  if (::close(fd) != 0) throw osError("close", path, errno);
}

// Copies an upload in pieces of at most 256 KiB, so its size does not decide how much memory the
// copy needs: 600 KiB goes out as 256, 256 and 88.
void writeFileFrom(const std::string& path, const UploadBytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw osError("open", path, errno);
  std::vector<char> buf(256 * 1024);
  std::uint64_t off = 0;
  try {
    while (off < bytes.size) {
      std::size_t n = bytes.readAt(off, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes.size - off)));
      // Running dry before bytes.size is an error; accepting it would leave a shortened font
      // stored under the digest of the full one.
      if (n == 0) throw qx::Error("read upload: unexpected end of the spooled bytes");
      std::size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd, buf.data() + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw osError("write", path, errno);
        }
        done += static_cast<std::size_t>(w);
      }
      off += n;
    }
  } catch (...) {
    ::close(fd);
    // readAt may throw as well as the write, so the descriptor is closed here for either case and
    // the error passed on unchanged.
    throw;
  }
  if (::close(fd) != 0) throw osError("close", path, errno);
}

// Creates each prefix in turn: "/srv/fonts" tries "/srv", then "/srv/fonts". The empty piece
// before a leading "/" is skipped, and parts that exist already are accepted.
void mkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  std::string cur;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) throw osError("mkdir", cur, errno);
  }
  // mkdir reports EEXIST for a plain file too, so the loop alone does not prove that the result is
  // a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw osError("mkdir", dir, ENOTDIR);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tables

const std::vector<bundledFont>& bundledFonts() {
  // Built once and never changed, so references and pointers into it stay valid. In every entry
  // the id equals the digest. List returns the fonts in this order.
  static const std::vector<bundledFont> fonts = {
      {"03e60d3c1a9f8bef4e1f78836f80aacb9ec005260a6b094f5bfc10043bb115ab", "Hack Nerd Font",
       "WebShellBuiltin_HackNerdFont", "HackNerdFontMono-Regular.ttf", "HackNerdFontMono-Regular.ttf", "font/ttf",
       "03e60d3c1a9f8bef4e1f78836f80aacb9ec005260a6b094f5bfc10043bb115ab"},
      {"f01031f40e48dc29e1112e6b0b0450a2c6cd097f3f35cfff05c55cb311f8034c", "JetBrainsMono Nerd Font",
       "WebShellBuiltin_JetBrainsMonoNerdFont", "JetBrainsMonoNerdFontMono-Regular.ttf",
       "JetBrainsMonoNerdFontMono-Regular.ttf", "font/ttf",
       "f01031f40e48dc29e1112e6b0b0450a2c6cd097f3f35cfff05c55cb311f8034c"},
      {"ad88c69cb6a497db9f2714e4b414817aabbee621484a1560bfdb3fd73abdd564", "FiraCode Nerd Font",
       "WebShellBuiltin_FiraCodeNerdFont", "FiraCodeNerdFontMono-Regular.ttf", "FiraCodeNerdFontMono-Regular.ttf",
       "font/ttf", "ad88c69cb6a497db9f2714e4b414817aabbee621484a1560bfdb3fd73abdd564"},
      {"3cb52e923ca3981cecca9ea7307186e424e8521cbc5643fd0b5b5b1d7daa53d9", "MesloLGS Nerd Font",
       "WebShellBuiltin_MesloLGSNerdFont", "MesloLGSNerdFontMono-Regular.ttf", "MesloLGSNerdFontMono-Regular.ttf",
       "font/ttf", "3cb52e923ca3981cecca9ea7307186e424e8521cbc5643fd0b5b5b1d7daa53d9"},
  };
  return fonts;
}

// Kept out of bundledFonts, so List does not offer it and Delete cannot hide it. It has its own
// descriptor and its own branch in FileOf.
const bundledFont& terminalSymbolFont() {
  static const bundledFont f{"f0f624d9b474bea1662cf7e862d44aebe1ae1f6c7f9cb7a0ca5d0e5ac9561c60",
                             "Nerd Font Symbols",
                             "WebShellNerdSymbols",
                             "SymbolsNerdFontMono-Regular.ttf",
                             "SymbolsNerdFontMono-Regular.ttf",
                             "font/ttf",
                             "f0f624d9b474bea1662cf7e862d44aebe1ae1f6c7f9cb7a0ca5d0e5ac9561c60"};
  return f;
}

bool ValidID(std::string_view id) { return isHexID(id); }

// ---------------------------------------------------------------------------
// JSON forms

qx::Json toJson(const Metadata& m) {
  qx::Json j = qx::Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["family"] = m.family;
  j["filename"] = m.filename;
  j["mime"] = m.mime;
  j["size"] = m.size;
  j["uploaded_at"] = m.uploaded_at;
  j["extension"] = m.extension;
  j["source_name"] = m.source_name;
  return j;
}

qx::Json toJson(const Descriptor& d) {
  qx::Json j = qx::Json::object();
  j["id"] = d.id;
  j["label"] = d.label;
  j["family"] = d.family;
  j["filename"] = d.filename;
  j["mime"] = d.mime;
  j["size"] = d.size;
  j["uploaded_at"] = d.uploaded_at;
  j["url"] = d.url;
  j["source_name"] = d.source_name;
  // Left out for uploads, so a client must read a missing key as false.
  if (d.builtin) j["builtin"] = true;
  return j;
}

qx::Json toJson(const SymbolDescriptor& d) {
  qx::Json j = qx::Json::object();
  j["id"] = d.id;
  j["label"] = d.label;
  j["family"] = d.family;
  j["filename"] = d.filename;
  j["mime"] = d.mime;
  j["size"] = d.size;
  j["url"] = d.url;
  j["sha256"] = d.sha256;
  return j;
}

// ---------------------------------------------------------------------------
// Names

std::string cleanDisplayName(std::string_view s) {
  // NUL bytes go first, so they neither split a word nor survive inside one: "Fi\0ra" becomes
  // "Fira".
  std::string noNul;
  for (char c : s) {
    if (c != '\0') noNul += c;
  }
  // Split at runs of Unicode white space and join with single spaces.
  std::string out, word;
  std::size_t i = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < noNul.size()) {
    // Works by whole characters because Unicode white space can take several bytes. "  Fira \t
    // Code " becomes "Fira Code"; input of nothing but white space gives an empty string.
    auto [r, len] = qx::decode_rune(noNul, i);
    std::string piece = noNul.substr(i, len);
    if (qx::trim_space(piece).empty()) {
      flush();
    } else {
      word += piece;
    }
    i += len;
  }
  flush();
  return out;
}

namespace {

// A single sfnt font: TrueType or OpenType outlines, no collection.
void checkSfntTag(std::string_view tag) {
  // The first tag contains NUL bytes, so its length is given explicitly; as a plain C string it
  // would end at once. The check runs before FreeType sees the data and keeps out other formats
  // that FreeType could open.
  if (tag != std::string_view("\x00\x01\x00\x00", 4) && tag != "OTTO" && tag != "true") {
    throw qx::Error("sfnt: invalid font");
  }
}

// Goes through the ids in order of preference and scans the whole name table for each, so the
// order of records in the font does not decide which id wins. Throws when no id gives a usable
// name.
std::string familyName(const Face& face) {
  if (!FT_IS_SFNT(face.get())) throw qx::Error("sfnt: invalid font");
  FT_UInt count = FT_Get_Sfnt_Name_Count(face.get());
  static constexpr FT_UShort kNameIDs[] = {16, 21, 1, 4, 18, 6};
  for (FT_UShort nameID : kNameIDs) {
    for (FT_UInt i = 0; i < count; ++i) {
      FT_SfntName rec;
      if (FT_Get_Sfnt_Name(face.get(), i, &rec) != 0 || rec.name_id != nameID) continue;
      std::string text;
      // Only these two encodings are decoded. A record in another one is passed over and the scan
      // continues with the same id.
      if (rec.platform_id == 1 && rec.encoding_id == 0) {
        text = decodeMacRoman(rec.string, rec.string_len);
      } else if (rec.platform_id == 3 && rec.encoding_id == 1) {
        text = decodeUTF16BE(rec.string, rec.string_len);
      } else {
        continue;
      }
      std::string name = cleanDisplayName(text);
      // A blank name, or one with U+FFFD from damaged UTF-16, is not used; the search then moves
      // on to the next id.
      if (!name.empty() && name.find("\xEF\xBF\xBD") == std::string::npos) return name;
      break;  // only the first matching record of an id counts
    }
  }
  throw qx::Error("font name table does not contain a readable family name");
}

}  // namespace

// The length check has to come before the tag is cut out and compared.
std::string ParseDisplayName(std::string_view data) {
  if (data.size() < 4) throw qx::Error("sfnt: invalid font");
  checkSfntTag(data.substr(0, 4));
  Face face(data);
  return familyName(face);
}

std::string ParseDisplayName(const UploadBytes& bytes) {
  char tag[4];
  std::size_t got = 0;
  // readAt may deliver the four bytes in pieces; only a return of 0 means that the upload has
  // ended.
  while (got < sizeof tag) {
    std::size_t n = bytes.readAt(got, tag + got, sizeof tag - got);
    if (n == 0) break;
    got += n;
  }
  if (got < sizeof tag) throw qx::Error("sfnt: invalid font");
  checkSfntTag(std::string_view(tag, sizeof tag));
  Face face(bytes);
  return familyName(face);
}

// Browsers may send a full path in either style, so both separators are cut: "C:\fonts\A.ttf"
// becomes "A.ttf". The second trim removes white space that followed the last separator.
std::string sanitizeFilename(std::string_view name) {
  std::string s = detail::trim(name);
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  if (auto k = s.rfind('/'); k != std::string::npos) s = s.substr(k + 1);
  if (auto k = s.rfind('\\'); k != std::string::npos) s = s.substr(k + 1);
  s = detail::trim(s);
  // A lone "." names no file and becomes empty, which checkUploadName refuses. ".." stays as it
  // is, but its extension is just "." and fails the extension check there.
  if (s == "." || s == "/") s.clear();
  return s;
}

// Parameters after ";" are dropped, so "Font/TTF; x=1" gives "font/ttf". A specific type is kept
// even if it disagrees with the extension; only an empty or generic one is replaced by the
// extension's type.
std::string normalizeMIME(std::string_view mime, std::string_view ext) {
  std::string base = qx::to_lower_ascii(qx::trim_space(mime.substr(0, mime.find(';'))));
  if (!base.empty() && base != "application/octet-stream") return base;
  if (ext == ".otf") return "font/otf";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  return base;
}

namespace {
// Runs on the result of normalizeMIME, so an upload without a type is judged by the type its
// extension implied.
void validateMIME(std::string_view mime) {
  std::string base = qx::to_lower_ascii(qx::trim_space(mime.substr(0, mime.find(';'))));
  static const char* allowed[] = {"font/otf", "font/ttf", "font/woff", "font/woff2",
                                  "application/font-woff", "application/font-woff2",
                                  "application/x-font-otf", "application/x-font-ttf",
                                  "application/octet-stream"};
  for (const char* a : allowed) {
    if (base == a) return;
  }
  throw badRequest("unsupported font MIME type");
}
}  // namespace

// "Fira_Code-Bold.woff2" becomes "Fira Code Bold". The extension is removed before the separators
// are replaced.
std::string filenameLabel(std::string_view filename, std::string_view ext) {
  std::string base(filename);
  if (auto k = base.rfind('/'); k != std::string::npos) base = base.substr(k + 1);
  if (!ext.empty() && base.size() >= ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    base.resize(base.size() - ext.size());
  }
  std::replace(base.begin(), base.end(), '_', ' ');
  std::replace(base.begin(), base.end(), '-', ' ');
  std::string label = cleanDisplayName(base);
  // A name such as "__-.woff" has nothing left after cleaning, and a font must not be listed
  // without a label.
  if (label.empty()) label = "上传字体";
  return label;
}

// ---------------------------------------------------------------------------
// Store

std::string Store::settingsPath() const { return joinPath(Dir, "settings.json"); }

// Uses the same id plus extension as storeChecked. The fallback to the file name's extension
// serves metadata that has none recorded.
std::string Store::dataPath(const Metadata& m) const {
  std::string ext = m.extension.empty() ? extOf(m.filename) : m.extension;
  return joinPath(Dir, m.id + ext);
}

// The checks both upload paths share, made before any byte is read from a reader. Returns the
// cleaned name, the extension in lower case and the MIME type, in that order.
std::tuple<std::string, std::string, std::string> Store::checkUploadName(std::string_view rawFilename,
                                                                         std::string_view contentType) const {
  std::string filename = sanitizeFilename(rawFilename);
  if (qx::is_blank(filename) || filename.find('/') != std::string::npos) throw badRequest("invalid font filename");
  std::string spelled = extOf(filename);
  std::string ext = qx::to_lower_ascii(spelled);
  if (ext != ".otf" && ext != ".ttf" && ext != ".woff" && ext != ".woff2") {
    throw badRequest("only .woff, .woff2, .ttf and .otf are allowed");
  }
  std::string mime = normalizeMIME(detail::trim(contentType), ext);
  validateMIME(mime);
  return {filename, ext, mime};
}

Descriptor Store::StoreUpload(std::string_view rawFilename, std::string_view contentType,
                              const Reader& reader) const {
  auto [filename, ext, mime] = checkUploadName(rawFilename, contentType);

  // Read through the limit: one byte past it tells an oversized font.
  std::string data;
  // The extra byte is what makes the excess visible: reading stops at the limit plus one, and
  // storeChecked then sees a size above the maximum without the rest being read.
  constexpr std::size_t kLimit = static_cast<std::size_t>(kMaxFontBytes) + 1;
  char buf[64 * 1024];
  while (data.size() < kLimit) {
    std::size_t n = reader(buf, std::min(sizeof buf, kLimit - data.size()));
    if (n == 0) break;
    data.append(buf, n);
  }
  UploadBytes bytes;
  bytes.size = data.size();
  bytes.sha256 = qx::sha256_hex(data);
  // Holds `data` by reference, which is enough because storeChecked finishes before `data` goes
  // out of scope.
  bytes.readAt = [&data](std::uint64_t off, char* out, std::size_t n) -> std::size_t {
    if (off >= data.size()) return 0;
    std::size_t k = std::min<std::uint64_t>(n, data.size() - off);
    std::memcpy(out, data.data() + off, k);
    return k;
  };
  return storeChecked(filename, ext, mime, bytes);
}

Descriptor Store::StoreUpload(std::string_view rawFilename, std::string_view contentType,
                              const UploadBytes& bytes) const {
  auto [filename, ext, mime] = checkUploadName(rawFilename, contentType);
  return storeChecked(filename, ext, mime, bytes);
}

// The common end of both uploads. Size and name are checked before the directory is created, so a
// refused font leaves nothing on disk.
Descriptor Store::storeChecked(const std::string& filename, const std::string& ext, const std::string& mime,
                               const UploadBytes& bytes) const {
  if (bytes.size == 0 || bytes.size > static_cast<std::uint64_t>(kMaxFontBytes)) {
    throw badRequest("font must be between 1 byte and 50 MB");
  }
  std::string label = displayNameForUpload(filename, ext, bytes);
  detail::mkdirAll(Dir);

  Metadata m;
  // The digest is taken as given and names both files. It must be 64 lowercase hex digits, or
  // ReadMetadata would later refuse the id. Uploading the same bytes with the same extension again
  // overwrites the same two files.
  m.id = bytes.sha256;
  m.label = label;
  // Built from the digest and not from the label, so two fonts with the same display name still
  // get separate CSS families.
  m.family = "WebShellFont_" + m.id.substr(0, 12);
  m.filename = filename;
  m.mime = mime;
  m.size = static_cast<std::int64_t>(bytes.size);
  m.uploaded_at = qx::format_rfc3339(std::chrono::system_clock::now());
  m.extension = ext;
  m.source_name = label;
  // The bytes come before the metadata because List finds uploads by their .json file; if this
  // write fails, no new entry appears for a font without its bytes.
  detail::writeFileFrom(joinPath(Dir, m.id + ext), bytes);
  WriteMetadata(m);
  return descriptorOf(m);
}

// The id is checked before it becomes part of a path. A malformed id gives a 400, an unknown one a
// 404.
Metadata Store::ReadMetadata(std::string_view id) const {
  if (!isHexID(id)) throw badRequest("invalid font id");
  std::string text;
  try {
    text = detail::readFile(joinPath(Dir, std::string(id) + ".json"));
  } catch (const qx::Error& e) {
    // An unknown id: the platform's text would name the font directory.
    if (isNotExist(e)) throw notExist();
    throw;
  }
  qx::Json doc = qx::parse_json_strict(text);
  Metadata m;
  qx::JsonFields f;
  f.add("id", m.id).add("label", m.label).add("family", m.family).add("filename", m.filename);
  f.add("mime", m.mime).add("size", m.size).add("uploaded_at", m.uploaded_at);
  f.add("extension", m.extension).add("source_name", m.source_name);
  f.decode(doc, qx::Unknown::ignore);
  // The id inside the file must match the file's name, since dataPath and the URL are built from
  // the inner one; a copied or renamed metadata file would otherwise lead to another font.
  if (!isHexID(m.id) || m.id != id) throw badRequest("invalid font metadata");
  if (m.extension.empty()) m.extension = extOf(m.filename);
  return m;
}

void Store::WriteMetadata(const Metadata& m) const {
  detail::writeFile(joinPath(Dir, m.id + ".json"), qx::json_indent(toJson(m), qx::HtmlEscape::escape));
}

// Bundled fonts come first in table order, without the hidden or uninstalled ones, then uploads by
// label. Creating the directory first lets a new store return a list instead of an error.
std::vector<Descriptor> Store::List() const {
  detail::mkdirAll(Dir);
  Settings s = ReadSettings();
  std::vector<Descriptor> out;
  for (const auto& f : bundledFonts()) {
    if (std::find(s.deleted_builtin_font_ids.begin(), s.deleted_builtin_font_ids.end(), f.ID) !=
        s.deleted_builtin_font_ids.end()) {
      continue;
    }
    if (auto d = bundledDescriptor(BundledDir, f)) out.push_back(std::move(*d));
  }
  DIR* dir = ::opendir(Dir.c_str());
  if (!dir) throw detail::osError("open", Dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  // readdir gives no fixed order. Sorting here together with the stable sort below puts uploads
  // with equal labels in order of id on every call.
  std::sort(names.begin(), names.end());
  std::vector<Descriptor> uploaded;
  for (const auto& name : names) {
    // The settings file shares the directory and the extension, so it is excluded by name. Other
    // .json files whose stem is not an id are refused by ReadMetadata and dropped.
    if (name == "." || name == ".." || name == "settings.json" || extOf(name) != ".json") continue;
    std::string path = joinPath(Dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    try {
      uploaded.push_back(descriptorOf(ReadMetadata(name.substr(0, name.size() - 5))));
    } catch (const std::exception&) {
      // A broken or foreign metadata file is left out of the list.
    }
  }
  std::stable_sort(uploaded.begin(), uploaded.end(), [](const Descriptor& a, const Descriptor& b) {
    return qx::to_lower_ascii(a.label) < qx::to_lower_ascii(b.label);
  });
  for (auto& d : uploaded) out.push_back(std::move(d));
  return out;
}

std::optional<SymbolDescriptor> Store::terminalSymbolFontDescriptor() const {
  const auto& f = terminalSymbolFont();
  auto d = bundledFileDescriptor<SymbolDescriptor>(BundledDir, f);
  if (d) d->sha256 = f.SHA256;
  return d;
}

// Unknown id, unset directory, missing file and a directory in the file's place all give the same
// 400. Hidden fonts are not checked here; FileOf and Delete do that first.
void Store::ensureBundledFontAvailable(std::string_view id) const {
  const bundledFont* f = findBundled(id);
  if (!f || qx::is_blank(BundledDir)) throw badRequest("font not found");
  auto st = statPath(joinPath(BundledDir, f->File));
  if (!st || S_ISDIR(st->st_mode)) throw badRequest("font not found");
}

// Tries the symbol font, then the bundled fonts, then uploads. The symbol font does not consult
// the settings and so is served whatever is hidden.
File Store::FileOf(std::string_view id) const {
  const auto& sym = terminalSymbolFont();
  if (id == sym.ID) {
    if (qx::is_blank(BundledDir)) throw notExist();
    auto st = statPath(joinPath(BundledDir, sym.File));
    if (!st || S_ISDIR(st->st_mode)) throw notExist();
    return File{joinPath(BundledDir, sym.File), std::string(sym.MIME)};
  }
  if (const bundledFont* f = findBundled(id)) {
    // Hiding leaves the file installed, so the settings must be asked before the disk; a hidden
    // font answers 404.
    Settings s = ReadSettings();
    if (std::find(s.deleted_builtin_font_ids.begin(), s.deleted_builtin_font_ids.end(), id) !=
        s.deleted_builtin_font_ids.end()) {
      throw notExist();
    }
    ensureBundledFontAvailable(id);
    return File{joinPath(BundledDir, f->File), std::string(f->MIME)};
  }
  Metadata m = ReadMetadata(id);
  // Only the metadata is read here; whether the bytes can be opened shows when the caller uses the
  // path.
  return File{dataPath(m), m.mime};
}

// Uploads are removed from disk, while bundled fonts are only recorded as hidden and their files
// stay.
void Store::Delete(std::string_view id) const {
  if (!findBundled(id)) {
    Metadata m = ReadMetadata(id);
    ::unlink(dataPath(m).c_str());  // a missing bytes file does not stop the delete
    // The metadata goes last: if the delete stops halfway, the font can still be found by its id
    // and deleted again.
    std::string metaPath = joinPath(Dir, m.id + ".json");
    if (::unlink(metaPath.c_str()) != 0) throw detail::osError("remove", metaPath, errno);
    Settings s = ReadSettings();
    // A selection that pointed at the deleted font is cleared, or the settings would go on naming
    // a font that no longer exists.
    if (s.terminal_font_id == id) SaveSelection("");
    return;
  }
  Settings s = ReadSettings();
  auto& hidden = s.deleted_builtin_font_ids;
  // Hiding a font twice answers 404, like any font that is gone, and keeps the id from being
  // recorded again.
  if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) throw notExist();
  ensureBundledFontAvailable(id);
  hidden.emplace_back(id);
  // The selection is changed in the same settings object, so one write stores both the hidden id
  // and the return to the system default.
  if (s.terminal_font_id == id) {
    s.terminal_font_id.clear();
    s.terminal_font_system_default = true;
  }
  WriteSettings(std::move(s));
}

}  // namespace vaxo::fonts
