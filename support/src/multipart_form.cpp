// Bounded multipart/form-data reader (RFC 7578 over RFC 2046 framing).
#include "qx/multipart_form.hpp"
#include "qx/multipart_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/beast/http/rfc7230.hpp>
#include <openssl/evp.h>

#include "qx/error.hpp"
#include "qx/http_server.hpp"
#include "qx/text.hpp"

namespace qx::http {

namespace {

qx::Error malformed(std::string_view what) { return qx::Error("multipart: " + std::string(what)); }

// The media type before the first ";" (lower case) and its parameters.
std::string mediaType(std::string_view value, std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t semi = value.find(';');
  std::string type = qx::to_lower_ascii(qx::trim_space(value.substr(0, semi)));
  if (semi != std::string_view::npos) {
    // Starts at the semicolon because param_list expects each parameter to be led by one; rest
    // must outlive the loop, which reads views into it.
    std::string rest(value.substr(semi));
    for (const auto& [k, v] : boost::beast::http::param_list(rest)) {
      params.emplace_back(qx::to_lower_ascii(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
    }
  }
  return type;
}

// mediaType lowered the stored keys, so key must be given in lower case. The first of duplicate
// parameters wins, and an absent one gives the same empty string as an empty value.
std::string param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

// The last element of a slash path as a file name ("a/b" -> "b", "a/" -> "a").
std::string baseName(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  // An empty name and one made only of slashes both end as "/".
  if (s.empty()) return "/";
  if (auto k = s.rfind('/'); k != std::string::npos) s = s.substr(k + 1);
  return s;
}

// Opens a spool file that has no name, so its space is freed once the descriptor is closed. Where
// O_TMPFILE fails, a named file is made and unlinked at once, which leaves the same kind of
// descriptor.
int anonymousTempFile() {
  std::string dir = qx::env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/.upload-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw qx::Error("open " + tmpl + ": " + qx::errno_text(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

// Collects the parts the framing reader yields into a form, within the limits.
class FormBuilder {
 public:
  FormBuilder(const MultipartLimits& limits, MultipartForm& form)
      : limits_(limits), form_(form), memoryLeft_(limits.max_memory) {}

  // Picks where the part's bytes go. A part without a form name gets no sink, so emit drops its
  // data, yet it counts toward max_parts; one with a form name but no file name becomes a value,
  // otherwise a file.
  void startPart(const MultipartReader& r) {
    if (++parts_ > limits_.max_parts) throw malformed("too many parts");
    sink_ = Sink::none;
    if (r.formName().empty()) return;
    if (r.fileName().empty()) {
      sink_ = Sink::value;
      form_.values.emplace_back(r.formName(), std::string());
      return;
    }
    sink_ = Sink::file;
    FormFile f;
    f.field = r.formName();
    f.filename = baseName(r.fileName());
    f.content_type = r.contentType();
    if (limits_.sha256_files) f.start_digest();
    form_.files.push_back(std::move(f));
  }

  // Called on partEnd and again on end; clearing sink_ makes the second call do nothing.
  void endPart() {
    if (sink_ == Sink::file) form_.files.back().finish_digest();
    sink_ = Sink::none;
  }

  void emit(std::string_view data) {
    if (data.empty()) return;
    if (sink_ == Sink::value) {
      valueBytes_ += data.size();
      if (valueBytes_ > limits_.max_value_bytes) throw malformed("form values too large");
      form_.values.back().second.append(data);
    } else if (sink_ == Sink::file) {
      FormFile& f = form_.files.back();
      if (limits_.max_file_bytes) {
        // Bytes past the cap are dropped: the cap is one past the largest
        // size its reader accepts, so an oversized part is still told apart.
        std::uint64_t room = limits_.max_file_bytes > f.size() ? limits_.max_file_bytes - f.size() : 0;
        // With a cap of 11, 8 bytes held and 5 arriving, room is 3 and two bytes are dropped.
        data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size())));
      }
      f.append(data, memoryLeft_);
    }
  }

 private:
  enum class Sink { none, file, value };
  const MultipartLimits& limits_;
  MultipartForm& form_;
  std::uint64_t memoryLeft_;
  std::uint64_t valueBytes_ = 0;
  std::size_t parts_ = 0;
  Sink sink_ = Sink::none;
};

}  // namespace

struct FormFile::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw qx::Error("multipart: sha256 unavailable");
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
};

void FormFile::start_digest() { digest_ = std::make_unique<Digest>(); }

// Turns the running hash into lower-case hex, two digits per byte: 0xa7 becomes "a7". Without a
// started digest it returns early and leaves sha256_ alone.
void FormFile::finish_digest() {
  if (!digest_) return;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest_->ctx, md, &len);
  digest_.reset();
  static const char* hex = "0123456789abcdef";
  sha256_.clear();
  for (unsigned i = 0; i < len; ++i) {
    sha256_ += hex[md[i] >> 4];
    sha256_ += hex[md[i] & 15];
  }
}

// Takes the spool descriptor and leaves -1 behind, so only one object closes it.
FormFile::FormFile(FormFile&& o) noexcept
    : field(std::move(o.field)),
      filename(std::move(o.filename)),
      content_type(std::move(o.content_type)),
      mem_(std::move(o.mem_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      digest_(std::move(o.digest_)),
      sha256_(std::move(o.sha256_)) {}

FormFile& FormFile::operator=(FormFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    field = std::move(o.field);
    filename = std::move(o.filename);
    content_type = std::move(o.content_type);
    mem_ = std::move(o.mem_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    digest_ = std::move(o.digest_);
    sha256_ = std::move(o.sha256_);
  }
  return *this;
}

FormFile::~FormFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Stores data in memory while the shared budget has room for the whole piece, else in the spool.
// Once fd_ is open, later pieces go there too, so the content is mem_ followed by the spool. With
// 100 bytes of budget, a piece of 60 stays in memory and a next one of 50 opens the spool, whose
// offset 0 is then file offset 60.
void FormFile::append(std::string_view data, std::uint64_t& memoryLeft) {
  if (data.empty()) return;
  if (digest_) EVP_DigestUpdate(digest_->ctx, data.data(), data.size());
  if (fd_ < 0 && data.size() <= memoryLeft) {
    // The whole share at once: pages are taken only as bytes land in them,
    // and growing by doubling would copy the part and hold both copies.
    if (mem_.empty()) mem_.reserve(static_cast<std::size_t>(memoryLeft));
    mem_.append(data);
    memoryLeft -= data.size();
    size_ += data.size();
    return;
  }
  if (fd_ < 0) fd_ = anonymousTempFile();
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qx::Error("write upload spool: " + qx::errno_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  // Raised once the full piece is on the spool, as the readers take size_ for the end of the file.
  size_ += data.size();
}

// Memory first, then the spooled rest.
std::size_t FormFile::Cursor::read(char* data, std::size_t n) {
  const FormFile& f = *f_;
  if (off_ < f.mem_.size()) {
    // A read stops at the end of memory even if n asks for more; the next call goes on in the
    // spool.
    std::size_t k = std::min<std::uint64_t>(n, f.mem_.size() - off_);
    std::copy_n(f.mem_.data() + off_, k, data);
    off_ += k;
    return k;
  }
  if (f.fd_ < 0 || off_ >= f.size_) return 0;
  for (;;) {
    // Spool offsets start where memory ends: with 60 bytes in memory, off_ 75 reads spool offset
    // 15.
    ssize_t k = ::pread(f.fd_, data, std::min<std::uint64_t>(n, f.size_ - off_),
                        static_cast<off_t>(off_ - f.mem_.size()));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw qx::Error("read upload spool: " + qx::errno_text(errno));
    off_ += static_cast<std::uint64_t>(k);
    return static_cast<std::size_t>(k);
  }
}

// Works like Cursor::read but on a given offset instead of a stored position. A short count is
// normal where memory meets the spool; an offset at or past the end gives 0.
std::size_t FormFile::read_at(std::uint64_t off, char* data, std::size_t n) const {
  if (off >= size_ || n == 0) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - off));
  if (off < mem_.size()) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, mem_.size() - off));
    std::copy_n(mem_.data() + off, k, data);
    return k;
  }
  for (;;) {
    ssize_t k = ::pread(fd_, data, n, static_cast<off_t>(off - mem_.size()));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw qx::Error("read upload spool: " + qx::errno_text(errno));
    return static_cast<std::size_t>(k);
  }
}

// Empty when the type isn't multipart/form-data or has no boundary; readMultipartForm treats both
// alike.
std::string multipartBoundary(std::string_view contentType) {
  std::vector<std::pair<std::string, std::string>> params;
  if (mediaType(contentType, params) != "multipart/form-data") return {};
  return param(params, "boundary");
}

// Pulls the body in pieces of up to 64 KiB and passes the reader's events on to the builder,
// reading more when the reader asks for it. Throws on a wrong content type, broken framing or a
// crossed limit, and returns the form only when the body has been read to its end.
boost::asio::awaitable<MultipartForm> readMultipartForm(qx::http::Request& req, const MultipartLimits& limits) {
  std::string boundary = multipartBoundary(req.headers.get("Content-Type"));
  if (boundary.empty()) throw qx::Error("request Content-Type isn't multipart/form-data");
  MultipartForm form;
  FormBuilder builder(limits, form);
  MultipartReader reader(boundary, limits.max_part_header_bytes);
  std::uint64_t total = 0;
  std::string chunk(64 * 1024, '\0');
  bool ended = false;
  for (;;) {
    MultipartReader::Event ev = ended ? MultipartReader::Event::needMore : reader.next();
    switch (ev) {
      case MultipartReader::Event::needMore: {
        std::size_t n = co_await req.body->read_some(chunk.data(), chunk.size());
        if (n == 0) {
          if (ended) co_return form;
          // The body is over but the reader isn't: after finish(), next() is to yield the end or
          // throw instead of asking for more.
          reader.finish();
          break;
        }
        total += n;
        // Zero means no limit; the check comes before feed, so the piece that crosses the limit is
        // never parsed.
        if (limits.max_body_bytes && total > limits.max_body_bytes) throw qx::Error(qx::kBodyTooLarge);
        // The epilogue after the final boundary is read (within the body limit) and ignored.
        if (!ended) reader.feed(std::string_view(chunk.data(), n));
        break;
      }
      case MultipartReader::Event::partBegin:
        builder.startPart(reader);
        break;
      case MultipartReader::Event::data:
        // The view points into the reader's buffer, so emit has to store the bytes before the next
        // feed.
        builder.emit(reader.data());
        break;
      case MultipartReader::Event::partEnd:
        builder.endPart();
        break;
      case MultipartReader::Event::end:
        builder.endPart();
        ended = true;
        break;
    }
  }
}

}  // namespace qx::http
