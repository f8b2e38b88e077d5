// Attachment names, limits, archive layout and the streaming multipart reader.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "attachments.hpp"
#include "qx/multipart_reader.hpp"
#include "qx/error.hpp"

using namespace vaxo::server;
using qx::http::MultipartReader;
using qx::http::headerParam;
using qx::http::multipartReaderBoundary;

TEST(AttachmentNames, FileNameCleaning) {
  // The name is 200 bytes long. The limit of 180 is met by shortening the stem and keeping the
  // extension: 176 letters plus the 4 bytes of ".txt".
  std::string long200 = std::string(196, 'a') + ".txt";
  // Here the extension alone is over the limit, so nothing can be saved by shortening the stem and
  // the whole name is cut at 180.
  std::string longExt = "a." + std::string(200, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"", "clipboard.txt"},
      {"   ", "clipboard.txt"},
      {"..\\docs\\plan:final?.txt", "plan-final-.txt"},
      {" .profile ", "profile"},
      {"__-_-", "clipboard.txt"},
      {"a\tb.txt", "a-b.txt"},
      {"a\x01" "b\x7f" "c", "a-b-c"},
      {"dir/sub/", "sub"},
      {"/", "clipboard.txt"},
      {"../", "clipboard.txt"},
      {"../../etc/passwd", "passwd"},
      {"<x>|\"y\"*", "-x---y--"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {long200, std::string(176, 'a') + ".txt"},
      {std::string(190, 'z'), std::string(180, 'z')},
      {longExt, longExt.substr(0, 180)},
  };
  // Each reserved character gets its own dash, so the three in a row after x give three dashes.
  // Dots and blanks at the start are dropped, and a name with nothing useful left becomes
  // clipboard.txt.
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeAttachmentFilename(in), want) << in;
}

TEST(AttachmentNames, ArchivePathCleaning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/./b/../c", "a/b/c"}, {"docs/", "docs/"}, {"", "download"},     {"..", "download"},
      {"\\x\\y\\", "x/y/"},    {"src/.bashrc", "src/bashrc"},           {"s/__", "s/clipboard.txt"},
  };
  // Segments are cleaned one by one. A ".." is dropped without removing the segment before it, so
  // a/./b/../c keeps b, and a final slash survives because it marks a directory.
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeAttachmentArchivePath(in), want) << in;
}

TEST(AttachmentNames, DownloadDispositionsAndZipNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.txt", "attachment; filename=report.txt"},
      {"my notes.txt", "attachment; filename=\"my notes.txt\""},
      {"a(1).txt", "attachment; filename=\"a(1).txt\""},
      {"na\xc3\xafve.txt", "attachment; filename*=utf-8''na%C3%AFve.txt"},
      {"\xc3\xa9'*%.txt", "attachment; filename*=utf-8''%C3%A9%27-%25.txt"},
      {"\xe6\x97\xa5 (1).txt", "attachment; filename*=utf-8''%E6%97%A5%20%281%29.txt"},
      {"x/y\\evil.txt", "attachment; filename=evil.txt"},
  };
  // The name is cleaned before it is encoded, which is why the star in the fifth row comes out as
  // a dash and not as %2A. Plain names stay bare, spaces or brackets bring quotes, and non-ASCII
  // text switches to the filename* form.
  for (const auto& [in, want] : cases) EXPECT_EQ(attachmentDisposition(in), want) << in;

  auto e = [](std::string name, std::string type) { return attachmentFileEntry{name, "/p/" + name, type, 1, 1}; };
  EXPECT_EQ(attachmentZipFilename({e("src", "dir")}), "src.zip");
  // The test for an existing .zip ending ignores case, so no second one is added.
  EXPECT_EQ(attachmentZipFilename({e("backup.ZIP", "dir")}), "backup.ZIP");
  // An empty name goes through the same cleaning as a file name, and .zip is added to its
  // fallback.
  EXPECT_EQ(attachmentZipFilename({e("", "dir")}), "clipboard.txt.zip");
  EXPECT_EQ(attachmentZipFilename({e("a", "file"), e("b", "file")}), "webshell-files.zip");
  EXPECT_EQ(attachmentZipFilename({e("a", "dir"), e("b", "dir")}), "webshell-files.zip");

  // Paths are trimmed before duplicates are removed, so "/b " counts as "/b", and the first
  // occurrence sets the order. The explicit length 4 keeps the NUL inside the string; a plain
  // literal would end at "/c" and would not test the refusal of such a path.
  EXPECT_EQ(normalizeAttachmentDownloadPaths({" /a ", "", "/b", "/a", std::string("/c\0d", 4), "/b "}),
            (std::vector<std::string>{"/a", "/b"}));
}

TEST(AttachmentLimit, AtAndOverTheLimit) {
  struct Case {
    std::int64_t limit;
    std::vector<std::size_t> pieces;
    std::int64_t wantRead;
    bool wantTooLarge;
  };
  const std::int64_t big = kAttachmentDefaultLimit;
  const std::vector<Case> cases = {
      {10, {4, 6}, 10, false},      // exactly the limit passes
      {10, {4, 6, 1}, 10, true},    // one byte more is too large
      {10, {11}, 10, true},         // in one piece
      {10, {10, 0}, 10, false},     // an empty piece at the limit is the end, not excess
      {0, {}, 0, false},            // 0 means the default
      {-5, {7}, 7, false},
  };
  for (const auto& c : cases) {
    attachmentLimitReader r;
    r.limit = c.limit;
    // A piece that crosses the limit is counted up to the limit: with limit 10 a single piece of
    // 11 leaves BytesRead at 10 and sets TooLarge.
    for (auto p : c.pieces) r.admit(p);
    EXPECT_EQ(r.BytesRead(), c.wantRead) << c.limit;
    EXPECT_EQ(r.TooLarge(), c.wantTooLarge) << c.limit;
  }
  // The default limit: 2 GiB exactly passes, one byte more fails.
  attachmentLimitReader r;
  // Two steps of 1073741824 bytes reach the limit of 2147483648. That no longer fits in 32 bits,
  // hence the 64-bit counter.
  for (std::int64_t done = 0; done < big; done += 1 << 30) EXPECT_EQ(r.admit(1u << 30), 1u << 30);
  EXPECT_FALSE(r.TooLarge());
  EXPECT_EQ(r.BytesRead(), big);
  // The return value is the number of bytes let through. Reaching the limit does not set the flag;
  // it takes this further byte.
  EXPECT_EQ(r.admit(1), 0u);
  EXPECT_TRUE(r.TooLarge());
}

namespace {

// A fake instance: directory path -> listing.
struct FakeTree {
  // A path without an entry makes the call throw, so a test gets a failing listing just by not
  // adding it.
  std::map<std::string, attachmentFileListResponse> dirs;
  std::vector<std::string> listed;
  attachmentFileListResponse operator()(const std::string& p) {
    listed.push_back(p);
    auto it = dirs.find(p);
    if (it == dirs.end()) throw qx::Error("exit status 1: path is not a directory");
    return it->second;
  }
};

// The order is kept, so comparing the result checks the archive order along with the names.
std::vector<std::string> namesOf(const std::vector<attachmentArchiveSource>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Name);
  return out;
}

}  // namespace

TEST(AttachmentArchive, NamesOfNestedSelections) {
  FakeTree t;
  t.dirs["/w/src"] = {"/w/src", "/w", {{"main.c", "/w/src/main.c", "file", 3, 9},
                                         {"lib", "/w/src/lib", "dir", 0, 9},
                                         {".bashrc", "/w/src/.bashrc", "file", 1, 9},
                                         {"up", "/w/src/up", "dir", 0, 9},  // a link back to the top
                                         {"link", "/w/src/link", "link", 4, 9}}};
  // The second name ends in a space. Trimming turns it into a.c, which is taken, so it becomes
  // a-2.c, with the number placed before the extension.
  t.dirs["/w/src/lib"] = {"/w/src/lib", "/w/src", {{"a.c", "/w/src/lib/a.c", "file", 1, 9},
                                                   {"a.c ", "/w/src/lib/a.c ", "file", 1, 9}}};
  // The listing answers with its real path, /w/src, which has already been collected. That stops
  // the loop, and src/up/ does not show up in the result at all.
  t.dirs["/w/src/up"] = {"/w/src", "/w", {}};
  t.dirs["/w/docs"] = {"/w/docs", "/w", {}};
  t.dirs["/"] = {"/", "/", {{"f", "//f", "file", 1, 1}}};

  auto sources = collectAttachmentArchiveSources({{"src", "/w/src", "dir", 0, 5}}, t);
  // The walk goes depth first in listing order: everything under lib comes before .bashrc,
  // although both are entries of src.
  EXPECT_EQ(namesOf(sources), (std::vector<std::string>{"src/", "src/main.c", "src/lib/", "src/lib/a.c",
                                                        "src/lib/a-2.c", "src/bashrc", "src/link"}));
  EXPECT_EQ(sources[0].Type, "dir");
  EXPECT_EQ(sources[0].Modified, 5);
  EXPECT_EQ(sources[6].Type, "file");  // a link to a file is archived as the file
  EXPECT_EQ(sources[6].Path, "/w/src/link");

  // Same names across the selection: notes.txt, notes-2.txt; docs/ then docs-2.
  auto two = collectAttachmentArchiveSources(
      {{"notes.txt", "/a/notes.txt", "file", 1, 1}, {"notes.txt", "/b/notes.txt", "file", 1, 1}}, t);
  EXPECT_EQ(namesOf(two), (std::vector<std::string>{"notes.txt", "notes-2.txt"}));
  // The directory takes docs/ first, so the file of the same name has to become docs-2 even though
  // the two differ by the slash.
  auto mixed = collectAttachmentArchiveSources(
      {{"docs", "/w/docs", "dir", 1, 1}, {"docs", "/x/docs", "file", 1, 1}, {"docs", "/w/docs", "dir", 1, 1}}, t);
  EXPECT_EQ(namesOf(mixed), (std::vector<std::string>{"docs/", "docs-2"}));  // the repeated dir adds nothing

  // "/" alone: its entries under download/.
  auto root = collectAttachmentArchiveSources({{"", "/", "dir", 1, 1}}, t);
  // The root has no name of its own, so its cleaned archive path falls back to download.
  EXPECT_EQ(namesOf(root), (std::vector<std::string>{"download/", "download/f"}));

  // A listing error ends the collection with that error.
  EXPECT_THROW(collectAttachmentArchiveSources({{"gone", "/w/gone", "dir", 1, 1}}, t), qx::Error);
}

TEST(AttachmentArchive, TooManyEntriesIsABadRequest) {
  FakeTree t;
  attachmentFileListResponse big{"/big", "/", {}};
  // With the directory itself these make 4097 entries, one more than allowed.
  for (int i = 0; i < 4096; ++i) big.Entries.push_back({"f" + std::to_string(i), "/big/f" + std::to_string(i), "file", 1, 1});
  t.dirs["/big"] = big;
  try {
    collectAttachmentArchiveSources({{"big", "/big", "dir", 1, 1}}, t);
    FAIL() << "no error";
  } catch (const qx::Error& e) {
    EXPECT_STREQ(e.what(), "bad attachment request: too many files");
    EXPECT_TRUE(isAttachmentBadRequest(e));
  }
  t.dirs["/big"].Entries.pop_back();  // 4095 files and the directory: 4096 entries
  EXPECT_EQ(collectAttachmentArchiveSources({{"big", "/big", "dir", 1, 1}}, t).size(), 4096u);
}

TEST(AttachmentBackend, OutputAfterTheMarkerAndLenientDecoding) {
  // A login shell's chatter before the script's output does not break the parse.
  std::string out = "Welcome!\nM-x\n{\"path\":\"/tmp\",\"parent\":\"/\",\"entries\":[{\"name\":\"a\xff\\u0001\",\"path\":"
                    "\"/tmp/a\",\"type\":\"file\",\"size\":3,\"modified\":7}]}\n";
  auto list = parseAttachmentFileList(attachmentScriptOutput(out, "M-x"));
  EXPECT_EQ(list.Path, "/tmp");
  ASSERT_EQ(list.Entries.size(), 1u);
  EXPECT_EQ(list.Entries[0].Name, "a\xef\xbf\xbd\x01");
  EXPECT_EQ(list.Entries[0].Size, 3);
  try {
    // Without the marker there is nothing to parse, so the error carries the trimmed output to
    // show what the instance said.
    attachmentScriptOutput("motd only\n", "M-x");
    FAIL();
  } catch (const qx::Error& e) {
    EXPECT_STREQ(e.what(), "unexpected output from instance command: motd only");
  }
  // The leniency covers bad bytes, not wrong types: a numeric name or a fractional size is still
  // an error.
  EXPECT_THROW(parseAttachmentFileEntries("[{\"name\":1}]"), qx::Error);
  EXPECT_THROW(parseAttachmentFileList("{\"path\":\"/\",\"entries\":[{\"size\":1.5}]}"), qx::Error);
  // The listing reply leaves out an empty parent.
  EXPECT_EQ(attachmentFileListJSON({"/", "", {}}), "{\"path\":\"/\",\"entries\":[]}");
}

TEST(AttachmentBackend, UserSwitchAndToken) {
  // For root, and for a blank user name, the script comes back unchanged with no user switch
  // around it.
  EXPECT_EQ(buildAttachmentUserScopedScript("root", "S"), "S");
  EXPECT_EQ(buildAttachmentUserScopedScript(" ", "S"), "S");
  EXPECT_EQ(randomAttachmentToken().size(), 12u);
  EXPECT_NE(randomAttachmentToken(), randomAttachmentToken());
}

// --- multipart

namespace {

struct Part {
  std::string name, file, data;
  // Lets EXPECT_EQ compare whole part lists in one step.
  bool operator==(const Part&) const = default;
};

// Feeds `body` in pieces of the given sizes (cycled) and collects the parts.
std::vector<Part> readAll(const std::string& boundary, const std::string& body, const std::vector<std::size_t>& sizes,
                          std::size_t* maxBuffered = nullptr) {
  MultipartReader r(boundary);
  std::vector<Part> parts;
  std::size_t off = 0, k = 0;
  // The count turns a reader that stops making progress into a test failure instead of an endless
  // loop.
  for (int guard = 0; guard < 10000000; ++guard) {
    auto ev = r.next();
    // Measured after each event, so the caller gets the peak. The caller must start the value at
    // zero.
    if (maxBuffered) *maxBuffered = std::max(*maxBuffered, r.buffered());
    switch (ev) {
      case MultipartReader::Event::needMore: {
        // The sizes must all be at least 1. A zero would look like the end of the body below and
        // call finish too early.
        std::size_t n = std::min(sizes[k++ % sizes.size()], body.size() - off);
        if (n == 0) {
          // After this the reader has to answer with end or throw; asking for more again would
          // just lead back here.
          r.finish();
        } else {
          r.feed(std::string_view(body).substr(off, n));
          off += n;
        }
        break;
      }
      case MultipartReader::Event::partBegin:
        parts.push_back({r.formName(), r.fileName(), ""});
        break;
      case MultipartReader::Event::data:
        // One part may arrive in many pieces, so the data is appended. This relies on partBegin
        // having come first, since back() on an empty list is undefined.
        parts.back().data.append(r.data());
        break;
      case MultipartReader::Event::partEnd:
        break;
      case MultipartReader::Event::end:
        return parts;
    }
  }
  ADD_FAILURE() << "reader did not finish";
  return parts;
}

// The CRLF after the data belongs to the next delimiter and is not read back as data. Names are
// inserted as they are, so they must not contain quotes.
std::string partText(const std::string& b, const Part& p) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + p.file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
}

}  // namespace

TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(multipartReaderBoundary("multipart/form-data; boundary=abc"), "abc");
  // The media type is matched without regard to case, and the quotes are needed because the value
  // has a space and a colon in it.
  EXPECT_EQ(multipartReaderBoundary("Multipart/Mixed; charset=x; boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(multipartReaderBoundary("multipart/form-data"), "");
  EXPECT_EQ(multipartReaderBoundary("application/json; boundary=abc"), "");
  EXPECT_EQ(multipartReaderBoundary("multipart/form-data; boundary="), "");
  // A boundary may have at most 70 characters, so 71 is treated like having none.
  EXPECT_EQ(multipartReaderBoundary("multipart/form-data; boundary=" + std::string(71, 'a')), "");
  EXPECT_EQ(headerParam("form-data; name=\"file\"; filename=\"a\\\"b.txt\"", "filename"), "a\"b.txt");
  EXPECT_EQ(headerParam("form-data; name=file", "name"), "file");
  // A backslash escapes a quote, as two lines above, but before other characters it is kept, so a
  // Windows path survives.
  EXPECT_EQ(headerParam("form-data; filename=\"C:\\x\\a.txt\"", "filename"), "C:\\x\\a.txt");
  EXPECT_EQ(headerParam("form-data; name=\"x\"", "filename"), "");
}

TEST(Multipart, WellFormedAndMalformedBodies) {
  const std::string b = "XyZ";
  // The data starts a line with --Xy and then differs from the delimiter, so the reader must give
  // back bytes it had held as a possible match. The final CRLF is real data as well; only the one
  // added by partText may be removed.
  Part a{"file", "a.txt", "hello\r\n--XyNot a boundary\r\n"};
  Part c{"note", "", ""};
  std::string good = "preamble\r\n" + partText(b, a) + partText(b, c) + "--" + b + "--\r\nepilogue";
  EXPECT_EQ(readAll(b, good, {1000}), (std::vector<Part>{a, c}));
  // One byte per feed splits each delimiter and header at every possible place.
  EXPECT_EQ(readAll(b, good, {1}), (std::vector<Part>{a, c}));
  EXPECT_EQ(readAll(b, good, {7, 3, 100}), (std::vector<Part>{a, c}));
  // The end of the body between parts counts as the end.
  EXPECT_EQ(readAll(b, partText(b, a) + "--" + b, {5}), (std::vector<Part>{a}));

  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no delimiter at all", "just text"},
      {"truncated part", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nhalf of it"},
      {"truncated headers", "--XyZ\r\nContent-Disposition: form-da"},
      {"garbage after a delimiter", "--XyZ junk\r\n\r\n"},
      {"header without a colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--"},
      {"headers past the limit", "--XyZ\r\nX-A: " + std::string(MultipartReader::kMaxHeaderBytes + 10, 'a')},
  };
  // Pieces of 3 bytes make the errors appear across feeds. The truncated bodies can be told from
  // slow ones only once finish has been called.
  for (const auto& [what, body] : bad) EXPECT_THROW(readAll(b, body, {3}), qx::Error) << what;
}

// Random bodies split at random points read the same as in one piece, and
// random damage ends in an error or an end, never a hang, with memory bounded
// by the feed size, one boundary and the header limit.
TEST(Multipart, Fuzz) {
  // The fixed seed repeats the same run, so the printed iteration number leads back to the failing
  // body.
  std::mt19937 rng(20261218);
  const std::string b = "----qxb0undary";
  // The upper end is included: rnd(1) is a coin toss, and an index needs size() - 1.
  auto rnd = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const std::string alphabet = std::string("\r\n-") + b.substr(0, 6) + "ab\0\xff";
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<Part> parts;
    std::string body = rnd(1) ? "" : "pre\r\n";
    for (std::size_t i = 0, n = rnd(4); i < n; ++i) {
      Part p{rnd(1) ? "file" : "other", "f" + std::to_string(i), ""};
      for (std::size_t j = 0, m = rnd(200); j < m; ++j) {
        // Mostly bytes that look like the start of a boundary.
        p.data += rnd(3) ? alphabet[rnd(alphabet.size() - 1)] : b[rnd(b.size() - 1)];
      }
      // Such data would really end the part early. It is skipped before both the list and the body
      // are extended, so the two stay in step.
      if (p.data.find("\r\n--" + b) != std::string::npos) continue;
      parts.push_back(p);
      body += partText(b, p);
    }
    body += "--" + b + "--\r\n";
    // Adding 1 keeps the sizes above zero, as readAll requires.
    std::vector<std::size_t> sizes = {rnd(40) + 1, rnd(5) + 1, rnd(300) + 1};
    std::size_t maxBuffered = 0;
    EXPECT_EQ(readAll(b, body, sizes, &maxBuffered), parts) << iter;
    // With the 14-byte boundary this comes to 2 * 319 + 2 + 400 = 1040 bytes, and it does not grow
    // with the body.
    EXPECT_LE(maxBuffered, 2 * (301 + b.size() + 4) + 2 + 200 * 2) << iter;

    std::string damaged = body;
    // The empty check matters because an erase or a cut can leave nothing, and size() - 1 would
    // then wrap around.
    for (std::size_t k = 0, n = rnd(3) + 1; k < n && !damaged.empty(); ++k) {
      std::size_t at = rnd(damaged.size() - 1);
      switch (rnd(2)) {
        case 0: damaged[at] = static_cast<char>(rnd(255)); break;
        case 1: damaged.erase(at, rnd(10)); break;
        default: damaged.resize(at); break;
      }
    }
    try {
      // The parts are not compared, since damaged input may still read well. Any exception other
      // than qx::Error escapes and fails the test.
      readAll(b, damaged, sizes);
    } catch (const qx::Error&) {
    }
  }
}
