/*
 * Builds a small application package that passes "/" on to an upstream URL, and converts the icons
 * that go with it. An id is derived from record, title and icon, two YAML texts are written from
 * one request, and the zip builder packs them with the icon in memory before the bytes go to a
 * randomly named file. Icons are decoded and encoded afresh through libpng, and base64 helpers
 * turn their bytes into text and back. The minizip and libpng callbacks work on state owned by the
 * function that registers them, so no state is kept between calls.
 */
#include "publish/publish_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <png.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <qx/digest.hpp>
#include <qx/error.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "common/patterns.h"
#include "publish/publish_settings.h"
#include "publish/publish_store.h"

namespace qx::admin {

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

}  // namespace

bool validPublishPackageID(std::string_view id) { return RE2::FullMatch(id, publishPackageIDPattern); }
bool validPublishSubdomain(std::string_view s) { return RE2::FullMatch(s, publishSubdomainPattern); }

// The title and record id are trimmed first, so surrounding whitespace does not change the id. A
// missing icon hashes as the default icon's bytes, so passing that icon explicitly yields the same
// id.
std::string makeAutogenPackageID(std::string_view recordID, std::string_view title, std::string_view iconPNG) {
  std::string t = trimmed(title);
  std::string_view icon = iconPNG.empty() ? defaultAutogenIconPNG() : iconPNG;
  std::string id = trimmed(recordID);
  std::string material = t;
  // The zero bytes mark where one field ends: title "ab" with icon bytes "c" must not hash like
  // title "a" with "bc".
  material.append(1, '\0').append(icon).append(1, '\0').append(id);
  std::string h = qx::sha256_hex(material).substr(0, 12);
  return "autogen.quenlix.h" + h;
}

// Emits the nested maps in a fixed order; each BeginMap or BeginSeq needs its matching End, or the
// emitter does not produce a complete document.
std::string buildPublishedHTTPShellManifest(const buildPublishedHTTPShellManifestRequest& req) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  // Quoted so that YAML readers take the version as text and not as the number 0.1.
  out << YAML::Key << "qor-sdk-version" << YAML::Value << YAML::DoubleQuoted << "0.1";
  out << YAML::Key << "package" << YAML::Value << trimmed(req.PackageID);
  out << YAML::Key << "version" << YAML::Value << "0.0.1-autogen";
  out << YAML::Key << "name" << YAML::Value << trimmed(req.Title);
  out << YAML::Key << "application" << YAML::Value << YAML::BeginMap;
  // A blank subdomain leaves the key out altogether instead of writing an empty value.
  if (std::string sub = trimmed(req.Subdomain); !sub.empty()) out << YAML::Key << "subdomain" << YAML::Value << sub;
  if (req.SkipAuth) {
    out << YAML::Key << "public_path" << YAML::Value << YAML::BeginSeq << "/" << YAML::EndSeq;
  }
  out << YAML::Key << "upstreams" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "location" << YAML::Value << "/";
  out << YAML::Key << "backend" << YAML::Value << trimmed(req.Upstream);
  out << YAML::EndMap << YAML::EndSeq;
  out << YAML::Key << "health_check" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "disable" << YAML::Value << true;
  out << YAML::EndMap;
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records an error instead of throwing, so one check after the last token covers the
  // whole document.
  if (!out.good()) throw qx::Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// Package, version and name repeat what the manifest says for the same request; the version
// literal stands in both functions, so change them together.
std::string buildPublishedHTTPShellPackageFile(const buildPublishedHTTPShellManifestRequest& req) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "package" << YAML::Value << trimmed(req.PackageID);
  out << YAML::Key << "version" << YAML::Value << "0.0.1-autogen";
  out << YAML::Key << "name" << YAML::Value << trimmed(req.Title);
  out << YAML::Key << "admin_only" << YAML::Value << true;
  out << YAML::EndMap;
  if (!out.good()) throw qx::Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

namespace {

// minizip's file interface over a growing in-memory buffer (it seeks back to complete
// each local header).
struct zipMemory {
  // The archive so far; pos stays within 0..data.size(), because seeks past the end are refused
  // and writes grow the buffer first.
  std::string data;
  std::size_t pos = 0;
};

// The opaque pointer is handed back as the stream, which is why the other callbacks can cast their
// stream to zipMemory. The file name is ignored.
voidpf ZCALLBACK zipMemOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK zipMemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<zipMemory*>(stream);
  std::size_t n = m->pos < m->data.size() ? std::min<std::size_t>(size, m->data.size() - m->pos) : 0;
  std::memcpy(buf, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<uLong>(n);
}
// Overwrites in place and grows only past the end: with 100 bytes stored and pos 14, writing 12
// bytes leaves the size at 100 and pos at 26.
uLong ZCALLBACK zipMemWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* m = static_cast<zipMemory*>(stream);
  if (m->pos + size > m->data.size()) m->data.resize(m->pos + size);
  std::memcpy(m->data.data() + m->pos, buf, size);
  m->pos += size;
  return size;
}
ZPOS64_T ZCALLBACK zipMemTell(voidpf, voidpf stream) { return static_cast<zipMemory*>(stream)->pos; }
long ZCALLBACK zipMemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<zipMemory*>(stream);
  std::size_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : origin == ZLIB_FILEFUNC_SEEK_END ? m->data.size() : 0;
  // Refusing a target beyond the end keeps gaps out of the buffer.
  if (base + offset > m->data.size()) return -1;
  m->pos = static_cast<std::size_t>(base + offset);
  return 0;
}
// Nothing to release here: the buffer belongs to buildPublishedHTTPShellHUX, which still needs it
// after the archive is closed.
int ZCALLBACK zipMemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK zipMemError(voidpf, voidpf) { return 0; }

}  // namespace

// Members are added one after another, each opened, written and closed before the next. Any
// failing step closes the archive and leaves as qx::Error, so no partial archive is returned.
std::string buildPublishedHTTPShellHUX(std::string_view manifest, std::string_view packageFile,
                                       std::string_view iconPNG) {
  zipMemory mem;
  zlib_filefunc64_def io{};
  io.zopen64_file = zipMemOpen;
  io.zread_file = zipMemRead;
  io.zwrite_file = zipMemWrite;
  io.ztell64_file = zipMemTell;
  io.zseek64_file = zipMemSeek;
  io.zclose_file = zipMemClose;
  io.zerror_file = zipMemError;
  io.opaque = &mem;
  zipFile zf = zipOpen2_64("package.hux", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) throw qx::Error("zip writer failed: cannot open the archive");
  // Closes the archive before building the error, so the handle is released on each throw from
  // add; zf must not be used afterwards.
  auto fail = [&](const char* step, int rc) {
    zipClose(zf, nullptr);
    return qx::Error(std::string("zip writer failed: ") + step + " (" + std::to_string(rc) + ")");
  };
  auto add = [&](const char* name, std::string_view data) {
    // Date and time fields zero: minizip writes (tm_mon + 1) as the DOS month, so month
    // field 0 is tm_mon -1; every other field is 0 too, and no extra fields are given.
    zip_fileinfo info{};
    info.tmz_date.tm_mon = static_cast<uInt>(-1);
    info.dosDate = 0;
    // Version made by 2.0 on MS-DOS (no host attributes), no zip64 record for these small members.
    int rc = zipOpenNewFileInZip4_64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                     nullptr, 0, 20, 0, 0);
    if (rc != ZIP_OK) throw fail("open member", rc);
    // An empty member is still opened and closed, so it appears in the archive with length zero.
    if (!data.empty()) {
      rc = zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
      if (rc != ZIP_OK) throw fail("write member", rc);
    }
    rc = zipCloseFileInZip(zf);
    if (rc != ZIP_OK) throw fail("close member", rc);
  };
  add("manifest.yml", manifest);
  add("package.yml", packageFile);
  if (!iconPNG.empty()) add("icon.png", iconPNG);
  // Closing writes the central directory, so mem.data is a complete zip only after this succeeds.
  int rc = zipClose(zf, nullptr);
  if (rc != ZIP_OK) throw qx::Error("zip writer failed: close archive (" + std::to_string(rc) + ")");
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(mem.data);
}

// A fresh UUID for each call means a new package does not replace an earlier file. The returned
// name is the part that buildPublishedHTTPShellHUXURL takes.
std::pair<std::string, std::string> writeAutogenHUXFile(std::string_view zip) {
  std::string dir = autogenHUXDir();
  makeDirs(dir, 0755);
  std::string name = newRandomUUID() + ".hux";
  std::string path = dir + "/" + name;
  // Complete before its URL is handed to the platform: written aside and renamed.
  writeFileAtomic(path, zip, 0644, true);
  return {name, path};
}

namespace {

// Read cursor over the caller's bytes, which must outlive the decode; off never passes
// data.size().
struct pngReadSource {
  std::string_view data;
  std::size_t off = 0;
};

struct pngError {
  std::string text;
};

// libpng requires that its error handler not return. The text is stored first, then control jumps
// to the setjmp of the running decode or encode. Such a jump runs no destructors, so objects that
// need one must be declared before the setjmp.
[[noreturn]] void pngErrorFn(png_structp p, png_const_charp msg) {
  auto* err = static_cast<pngError*>(png_get_error_ptr(p));
  if (err) err->text = msg ? msg : "png error";
  png_longjmp(p, 1);
}
// Replaces libpng's default handler, which would print warnings to stderr.
void pngWarnFn(png_structp, png_const_charp) {}

// Decodes to 8-bit RGBA rows; nullopt when the bytes are not a PNG within the bounds.
bool decodePNG(std::string_view bytes, unsigned& width, unsigned& height, std::vector<unsigned char>& pixels) {
  // This only peeks at the signature; src starts at offset 0, so libpng reads those eight bytes
  // again itself.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) return false;
  pngError err;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarnFn);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  pngReadSource src{bytes, 0};
  std::vector<png_bytep> rows;
  // Errors raised below land here a second time with a nonzero value, so this branch is the single
  // cleanup path for a failed decode.
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(p, &src, [](png_structp pp, png_bytep out, png_size_t n) {
    auto* s = static_cast<pngReadSource*>(png_get_io_ptr(pp));
    if (s->data.size() - s->off < n) png_error(pp, "unexpected end of png data");
    std::memcpy(out, s->data.data() + s->off, n);
    s->off += n;
  });
  // The declared size is bounded before any row is decoded: a small file may announce a
  // huge image (a decompression bomb).
  png_set_user_limits(p, kMaxIconSide, kMaxIconSide);
  // Caps the memory for a single chunk at 8 MiB, since a compressed text or profile chunk can also
  // expand far beyond its stored size.
  png_set_chunk_malloc_max(p, 8u << 20);
  png_read_info(p, info);
  width = png_get_image_width(p, info);
  height = png_get_image_height(p, info);
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) png_error(p, "icon too large");
  // These transforms bring each PNG colour type to four bytes per pixel: palette and low-depth
  // grey are expanded, 16-bit samples cut to 8, grey turned into RGB, and opaque alpha added where
  // there is none. They must be set before png_read_update_info, which applies them to the row
  // layout.
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  // At the 1024 by 1024 limit this is 4194304 bytes.
  pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  rows.resize(height);
  // For a 3 by 2 image, row 1 starts at byte 12 of 24. The pointers lead into pixels, which must
  // not be resized until reading is done.
  for (unsigned y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width * 4;
  png_read_image(p, rows.data());
  // Reads on to the end chunk, so a file cut off after its pixel data is still rejected.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

// Expects width * height * 4 bytes of RGBA, as decodePNG leaves them. Only the header and pixels
// are given to libpng, so text, profiles and other extras of the source do not reach the output.
std::string encodePNG(unsigned width, unsigned height, std::vector<unsigned char>& pixels) {
  pngError err;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarnFn);
  if (!p) throw qx::Error("encode icon png failed: out of memory");
  png_infop info = png_create_info_struct(p);
  std::string out;
  std::vector<png_bytep> rows(height);
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
    // The write struct is already gone, but err is a local of this function and still holds the
    // message.
    throw qx::Error("encode icon png failed: " + err.text);
  }
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  for (unsigned y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width * 4;
  png_write_info(p, info);
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

}  // namespace

// Whatever made the decode fail, the caller sees the same message; the libpng text is dropped.
std::string normalizeIconPNG(std::string_view bytes) {
  unsigned w = 0, h = 0;
  std::vector<unsigned char> pixels;
  if (!decodePNG(bytes, w, h, pixels)) throw qx::Error("icon must be a valid png image");
  return encodePNG(w, h, pixels);
}

std::string encodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: one input byte needs 4 +
  // 1, and the resize below cuts it back to 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decodePublishedIconPNGBase64(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  // Reports the start of the incomplete group: 10 characters give byte 8.
  if (t.size() % 4 != 0) throw qx::Error("decode stored icon failed: illegal base64 data at input byte " +
                                         std::to_string(t.size() - t.size() % 4));
  // Checked by hand so the error can name the offending position. '=' is accepted only as the last
  // character, or just before a final '=': "QQ==" passes, "QQ=A" fails at byte 2. Whitespace
  // inside the text is refused.
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i >= t.size() - 2 && (i == t.size() - 1 || t.back() == '='));
    if (!ok) throw qx::Error("decode stored icon failed: illegal base64 data at input byte " + std::to_string(i));
  }
  std::string out(t.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()),
                          static_cast<int>(t.size()));
  if (n < 0) throw qx::Error("decode stored icon failed: illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" yields n = 3, and taking off one leaves
  // the two bytes "AB".
  std::size_t pad = t.ends_with("==") ? 2 : t.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace qx::admin
