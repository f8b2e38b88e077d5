#include "publish/publish_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <qx/error.hpp>
#include <qx/text.hpp>

#include "common/atomic_file.h"
#include "instances/patterns.h"
#include "publish/publish_settings.h"
#include "publish/publish_store.h"

namespace qx::admin {

namespace {

std::string trimmed(std::string_view s) { return std::string(qx::trim_space(s)); }

}  // namespace

bool validPublishPackageID(std::string_view id) { return RE2::FullMatch(id, publishPackageIDPattern); }
bool validPublishSubdomain(std::string_view s) { return RE2::FullMatch(s, publishSubdomainPattern); }

std::string makeAutogenPackageID(std::string_view recordID, std::string_view title, std::string_view iconPNG) {
  std::string t = trimmed(title);
  std::string_view icon = iconPNG.empty() ? defaultAutogenIconPNG() : iconPNG;
  std::string id = trimmed(recordID);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, t.data(), t.size());
  SHA256_Update(&c, "\0", 1);
  SHA256_Update(&c, icon.data(), icon.size());
  SHA256_Update(&c, "\0", 1);
  SHA256_Update(&c, id.data(), id.size());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &c);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 6; ++i) {
    h += hex[d[i] >> 4];
    h += hex[d[i] & 0x0f];
  }
  return "autogen.quenlix.h" + h;
}

std::string buildPublishedHTTPShellManifest(const buildPublishedHTTPShellManifestRequest& req) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "qor-sdk-version" << YAML::Value << YAML::DoubleQuoted << "0.1";
  out << YAML::Key << "package" << YAML::Value << trimmed(req.PackageID);
  out << YAML::Key << "version" << YAML::Value << "0.0.1-autogen";
  out << YAML::Key << "name" << YAML::Value << trimmed(req.Title);
  out << YAML::Key << "application" << YAML::Value << YAML::BeginMap;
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
  if (!out.good()) throw qx::Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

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

std::string buildPublishedHTTPShellHUX(std::string_view manifest, std::string_view packageFile,
                                       std::string_view iconPNG) {
  struct archiveFree {
    archive* a;
    ~archiveFree() { archive_write_free(a); }
  } w{archive_write_new()};
  std::string out;
  auto fail = [&] { return qx::Error(archive_error_string(w.a) ? archive_error_string(w.a) : "zip writer failed"); };
  if (archive_write_set_format_zip(w.a) != ARCHIVE_OK) throw fail();
  if (archive_write_set_options(w.a, "zip:compression=deflate") != ARCHIVE_OK) throw fail();
  archive_write_set_bytes_in_last_block(w.a, 1);
  auto writeCb = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(w.a, &out, nullptr, writeCb, nullptr) != ARCHIVE_OK) throw fail();
  auto add = [&](const char* name, std::string_view data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    int rc = archive_write_header(w.a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) throw fail();
    if (!data.empty() && archive_write_data(w.a, data.data(), data.size()) < 0) throw fail();
  };
  add("manifest.yml", manifest);
  add("package.yml", packageFile);
  if (!iconPNG.empty()) add("icon.png", iconPNG);
  if (archive_write_close(w.a) != ARCHIVE_OK) throw fail();
  return out;
}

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

struct pngReadSource {
  std::string_view data;
  std::size_t off = 0;
};

struct pngError {
  std::string text;
};

[[noreturn]] void pngErrorFn(png_structp p, png_const_charp msg) {
  auto* err = static_cast<pngError*>(png_get_error_ptr(p));
  if (err) err->text = msg ? msg : "png error";
  png_longjmp(p, 1);
}
void pngWarnFn(png_structp, png_const_charp) {}

// Decodes to 8-bit RGBA rows; nullopt when the bytes are not a PNG within the bounds.
bool decodePNG(std::string_view bytes, unsigned& width, unsigned& height, std::vector<unsigned char>& pixels) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) return false;
  pngError err;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarnFn);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  pngReadSource src{bytes, 0};
  std::vector<png_bytep> rows;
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
  png_set_chunk_malloc_max(p, 8u << 20);
  png_read_info(p, info);
  width = png_get_image_width(p, info);
  height = png_get_image_height(p, info);
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) png_error(p, "icon too large");
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  rows.resize(height);
  for (unsigned y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width * 4;
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

std::string encodePNG(unsigned width, unsigned height, std::vector<unsigned char>& pixels) {
  pngError err;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngErrorFn, pngWarnFn);
  if (!p) throw qx::Error("encode icon png failed: out of memory");
  png_infop info = png_create_info_struct(p);
  std::string out;
  std::vector<png_bytep> rows(height);
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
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

std::string normalizeIconPNG(std::string_view bytes) {
  unsigned w = 0, h = 0;
  std::vector<unsigned char> pixels;
  if (!decodePNG(bytes, w, h, pixels)) throw qx::Error("icon must be a valid png image");
  return encodePNG(w, h, pixels);
}

std::string encodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decodePublishedIconPNGBase64(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  if (t.size() % 4 != 0) throw qx::Error("decode stored icon failed: illegal base64 data at input byte " +
                                         std::to_string(t.size() - t.size() % 4));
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
  std::size_t pad = t.ends_with("==") ? 2 : t.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace qx::admin
