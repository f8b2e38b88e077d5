// The bounded multipart/form-data reader: framing across any read size,
// spooling past the memory budget, and every limit failing the parse.
#include <gtest/gtest.h>

#include "qx/digest.hpp"
#include "qx/multipart_form.hpp"
#include "qx/error.hpp"
#include "qx/http_server.hpp"
#include "qx/runtime.hpp"

namespace http = qx::http;
using qx::http::FormFile;
using qx::http::MultipartForm;
using qx::http::MultipartLimits;

namespace {

// A body that hands out at most `step` bytes per read.
class SteppedBody : public http::Body {
 public:
  SteppedBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  qx::awaitable<std::size_t> read_some(char* out, std::size_t size) override {
    // The offset never passes the end of the data, so the subtraction cannot wrap. Once the data
    // is used up the minimum is 0, and that empty read marks the end of the body. A step of 0
    // would look like an empty body.
    std::size_t n = std::min({size, step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, out);
    off_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t off_ = 0;
};

// The default step of 1 MiB exceeds every body in these tests, so only the caller's read size
// splits it. Limits are passed in per call because the tests vary them.
MultipartForm parse(const std::string& body, const MultipartLimits& limits, std::size_t step = 1 << 20,
                    std::string contentType = "multipart/form-data; boundary=XyZ") {
  http::Request req;
  req.method = "POST";
  req.headers.set("Content-Type", contentType);
  req.body = std::make_shared<SteppedBody>(body, step);
  // The coroutine takes the request by reference. That is valid because this call blocks until the
  // coroutine finishes, while the request is still on this stack frame. A parse error comes out of
  // here as an exception.
  return qx::block_on_value(qx::Runtime::global().executor(),
                            [](http::Request& r, MultipartLimits l) -> qx::awaitable<MultipartForm> {
                              co_return co_await qx::http::readMultipartForm(r, l);
                            }(req, limits));
}

std::string contents(const FormFile& f) {
  FormFile::Cursor c(f);
  std::string out;
  // The buffer is deliberately tiny so that even short files need several cursor reads: 22 bytes
  // arrive as 7, 7, 7 and 1, and then a read of 0 ends the loop.
  char buf[7];
  while (std::size_t n = c.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// The final CRLF belongs to the delimiter that follows, not to the data. The result has no closing
// delimiter, so callers append another part or "--XyZ--"; leaving it out is how the unexpected EOF
// case is made.
std::string part(const std::string& disposition, const std::string& data, const std::string& type = "") {
  std::string p = "--XyZ\r\nContent-Disposition: " + disposition + "\r\n";
  if (!type.empty()) p += "Content-Type: " + type + "\r\n";
  return p + "\r\n" + data + "\r\n";
}

// An empty string means the parse succeeded. Only qx::Error is turned into text; any other
// exception escapes and fails the test.
std::string failure(const std::string& body, const MultipartLimits& limits,
                    std::string type = "multipart/form-data; boundary=XyZ") {
  try {
    parse(body, limits, 1 << 20, type);
  } catch (const qx::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Multipart, FramingAtEveryReadSize) {
  // Data that holds near-delimiters: CRLF, "--", "--XyZ" without a line break.
  std::string tricky = "a\r\n--XyQ\r\n-b--XyZ\r--Xy";
  std::string big(5000, 'z');
  // Five parts go in, but one value and two files are expected: the attachment disposition and the
  // part without a name are dropped without an error, as are the preamble and epilogue.
  std::string body = "preamble\r\n" + part(R"(form-data; name="note")", "hello") +
                     part(R"(form-data; name="font"; filename="dir/a \"q\".ttf")", tricky, "font/ttf") +
                     part(R"(form-data; name="font"; filename="b.woff")", big) +
                     part(R"(attachment; name="x"; filename="c")", "skipped") +
                     part(R"(form-data; filename="nameless")", "skipped") + "--XyZ--\r\nepilogue";
  MultipartLimits limits;
  limits.max_memory = 1000;  // the second file spills to a temporary file
  // A step of 1 cuts the input at every position, including inside "\r\n--XyZ". The largest step
  // offers the whole body at once.
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u, 1u << 20}) {
    MultipartForm form = parse(body, limits, step);
    ASSERT_EQ(form.values.size(), 1u) << step;
    EXPECT_EQ(form.values[0], (std::pair<std::string, std::string>{"note", "hello"}));
    ASSERT_EQ(form.files.size(), 2u) << step;
    EXPECT_EQ(form.files[0].field, "font");
    // The expected name has lost its "dir/" prefix and the backslashes that escaped the quotes.
    EXPECT_EQ(form.files[0].filename, "a \"q\".ttf");
    EXPECT_EQ(form.files[0].content_type, "font/ttf");
    EXPECT_EQ(contents(form.files[0]), tricky) << step;
    EXPECT_EQ(form.files[1].size(), big.size());
    EXPECT_EQ(contents(form.files[1]), big) << step;
  }
  // Digests computed while the parts stream, and reads by offset across the
  // memory part and the spooled rest.
  limits.sha256_files = true;
  MultipartForm form = parse(body, limits, 7);
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_EQ(form.files[0].sha256(), qx::sha256_hex(tricky));
  EXPECT_EQ(form.files[1].sha256(), qx::sha256_hex(big));
  std::string back;
  char buf[333];
  // Advancing by the count returned allows short reads. With full reads, 15 of them cover 4995
  // bytes, the next returns the last 5, and a 0 ends the loop.
  for (std::uint64_t off = 0;;) {
    std::size_t n = form.files[1].read_at(off, buf, sizeof buf);
    if (n == 0) break;
    back.append(buf, n);
    off += n;
  }
  EXPECT_EQ(back, big);
  EXPECT_EQ(form.files[1].read_at(big.size(), buf, sizeof buf), 0u);
}

TEST(Multipart, FileNameForms) {
  struct Case {
    const char* disposition;
    const char* want;
  } cases[] = {
      {R"(form-data; name="font"; filename="plain.ttf")", "plain.ttf"},
      {R"(form-data; name="font"; filename*=UTF-8''%E2%9C%93%20mark.ttf)", "\u2713 mark.ttf"},
      {R"(form-data; name="font"; filename="fallback.ttf"; filename*=utf-8'en'caf%C3%A9.ttf)", "caf\u00e9.ttf"},
      {R"(form-data; name="font"; filename*=us-ascii''a%2Bb.ttf)", "a+b.ttf"},
      // A charset other than UTF-8 or US-ASCII, or a broken escape: the plain form.
      {R"(form-data; name="font"; filename="latin.ttf"; filename*=iso-8859-1''caf%E9.ttf)", "latin.ttf"},
      {R"(form-data; name="font"; filename="kept.ttf"; filename*=UTF-8''bad%G1.ttf)", "kept.ttf"},
      {R"(form-data; name="font"; filename="bare.ttf"; filename*=no-charset.ttf)", "bare.ttf"},
  };
  // These bodies end in "--XyZ--" with no line break after it, which the reader must accept. When
  // both name forms are present, a decodable filename* wins over filename.
  for (const auto& c : cases) {
    MultipartForm form = parse(part(c.disposition, "x") + "--XyZ--", MultipartLimits{});
    ASSERT_EQ(form.files.size(), 1u) << c.disposition;
    EXPECT_EQ(form.files[0].filename, c.want) << c.disposition;
  }
}

TEST(Multipart, FilePartsAreCappedNotRefused) {
  MultipartLimits limits;
  // Only the first 11 of the 100 bytes are kept, and the parse still succeeds.
  limits.max_file_bytes = 11;
  MultipartForm form = parse(part(R"(form-data; name="font"; filename="a")", std::string(100, 'x')) + "--XyZ--", limits);
  ASSERT_EQ(form.files.size(), 1u);
  EXPECT_EQ(contents(form.files[0]), std::string(11, 'x'));
}

TEST(Multipart, Refusals) {
  // Each oversized case breaks one limit while staying under the others, so the message identifies
  // the check. For example, three small parts total 220 bytes, below the 400 allowed, yet exceed
  // the limit of 2 parts.
  MultipartLimits small;
  small.max_body_bytes = 400;
  small.max_value_bytes = 10;
  small.max_part_header_bytes = 100;
  small.max_parts = 2;
  // The closing delimiter is 7 characters, so cutting 7 from the end leaves a bare part that can
  // be chained in front of another.
  std::string ok = part(R"(form-data; name="font"; filename="a")", "x") + "--XyZ--";
  struct Case {
    const char* what;
    std::string body, type, error;
  } cases[] = {
      {"body over the limit", part(R"(form-data; name="font"; filename="a")", std::string(500, 'x')) + "--XyZ--", "",
       "http: request body too large"},
      {"values over the limit", part(R"(form-data; name="v")", std::string(11, 'x')) + "--XyZ--", "",
       "multipart: form values too large"},
      {"header block too large", "--XyZ\r\nX-Pad: " + std::string(150, 'p') + "\r\n\r\nx\r\n--XyZ--", "",
       "multipart: message too large"},
      {"too many parts", ok.substr(0, ok.size() - 7) + ok.substr(0, ok.size() - 7) + ok, "", "multipart: too many parts"},
      {"no closing delimiter", part(R"(form-data; name="font"; filename="a")", "x"), "", "multipart: unexpected EOF"},
      {"empty body", "", "", "multipart: NextPart: EOF"},
      {"header line without colon", "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--", "", "multipart: malformed MIME header"},
      {"not a form", ok, "application/json", "request Content-Type isn't multipart/form-data"},
      {"no boundary", ok, "multipart/form-data", "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : cases) {
    // An empty type in a case stands for the normal form type with its boundary.
    EXPECT_EQ(failure(c.body, small, c.type.empty() ? "multipart/form-data; boundary=XyZ" : c.type), c.error) << c.what;
  }
  // The control: the unaltered body passes under the same small limits, so the two Content-Type
  // cases that reuse it fail because of the header alone.
  EXPECT_EQ(failure(ok, small), "");
}

}  // namespace
