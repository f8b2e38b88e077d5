/*
 * Fetches static files over HTTP from an in-memory tree and from disk, and compares status,
 * headers and body with exact values. The tests start a server around the file code, then send
 * requests from a coroutine that run() drives, reading a reply's body before the next request goes
 * out. The in-memory tree covers redirects, directory listings, conditional requests and single
 * ranges. The disk test adds a large file, several ranges in one request and a missing file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "qx/http_files.hpp"
#include "test_util.hpp"

using qx::awaitable;
using qxt::run;

TEST(FileServer, MemoryTreeTable) {
  // This is 2025-03-14 06:00:00 UTC, the same instant as the text in lm below; change both
  // together, or the Last-Modified and 304 cases fail.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1741932000));
  // The blob starts with a zero byte, so its length is given; a string built from the bare literal
  // would be empty.
  auto tree = qx::http::memory_tree({{"index.html", "<html>home</html>"},
                                     {"app.js", "console.log(1)"},
                                     {"assets/a.css", "body{}"},
                                     {"assets/sub/x.txt", "x"},
                                     {"blob", std::string("\x00\x01\x02", 3)}},
                                    mtime);
  // The tree's names have no "/static", so the prefix is taken off before the lookup, and a path
  // outside it, such as "/other", gets a 404.
  qxt::TestServer ts(qx::http::file_server(tree, "/static"));
  const std::string lm = "Fri, 14 Mar 2025 06:00:00 GMT";
  // app.js has 14 bytes, numbered 0 to 13. "bytes=1-3" gives "ons", "bytes=-2" gives the last two,
  // 12 and 13, and "bytes=100-" starts past the end, hence 416. An If-Range date that differs from
  // the file's time makes the server ignore the range and send the whole file with 200.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> req_headers;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want_headers;
  } cases[] = {
      {"GET", "/static/app.js", {}, 200, "console.log(1)",
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"Last-Modified", lm}, {"Accept-Ranges", "bytes"},
        {"Content-Length", "14"}}},
      {"HEAD", "/static/app.js", {}, 200, "", {{"Content-Length", "14"}}},
      {"GET", "/static/app.js", {{"If-Modified-Since", lm}}, 304, "", {{"Content-Type", ""}}},
      {"GET", "/static/app.js", {{"If-Modified-Since", "Thu, 13 Mar 2025 06:00:00 GMT"}}, 200, "console.log(1)", {}},
      {"GET", "/static/app.js", {{"Range", "bytes=1-3"}}, 206, "ons", {{"Content-Range", "bytes 1-3/14"}}},
      {"GET", "/static/app.js", {{"Range", "bytes=-2"}}, 206, "1)", {{"Content-Range", "bytes 12-13/14"}}},
      {"GET", "/static/app.js", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */14"}}},
      {"GET", "/static/app.js", {{"Range", "bytes=1-2"}, {"If-Range", "Thu, 13 Mar 2025 06:00:00 GMT"}}, 200,
       "console.log(1)", {}},
      {"GET", "/static/blob", {}, 200, std::string("\x00\x01\x02", 3), {{"Content-Type", "application/octet-stream"}}},
      {"GET", "/static/", {}, 200, "<html>home</html>", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/static/index.html", {}, 301, "", {{"Location", "./"}}},
      {"GET", "/static/assets", {}, 301, "", {{"Location", "assets/"}}},
      {"GET", "/static/assets/", {}, 200,
       "<pre>\n<a href=\"a.css\">a.css</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/static/app.js/", {}, 301, "", {{"Location", "../app.js"}}},
      {"GET", "/static/missing.js", {}, 404, "404 page not found\n", {}},
      {"GET", "/other", {}, 404, "404 page not found\n", {}},
  };
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    for (auto& cs : cases) {
      qx::http::ClientRequest rq{cs.method, ts.url(cs.path)};
      for (auto& [k, v] : cs.req_headers) rq.headers.add(k, v);
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
      std::string label = cs.method + " " + cs.path + (cs.req_headers.empty() ? "" : " " + cs.req_headers[0].first);
      EXPECT_EQ(r->status, cs.status) << label;
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), cs.body) << label;
      // An empty expected value, as for Content-Type on the 304, checks that the reply carries no
      // such header or an empty one.
      for (auto& [k, v] : cs.want_headers) EXPECT_EQ(r->headers.get(k), v) << label << " " << k;
    }
  });
}

TEST(FileServer, ServeFileFromDiskWithRanges) {
  std::string dir = "/tmp/qxs-files-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0755);
  std::string content(200000, 'a');
  // The repeating alphabet makes a wrong offset visible: byte 70000 is 'i', since 70000 % 26 is 8,
  // and a slice shifted by one would begin with another letter.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir + "/pkg.hux", std::ios::binary) << content;
  qxt::TestServer ts([dir](qx::http::Request& req, qx::http::ResponseWriter& w) -> awaitable<void> {
    // The type is set before serve_file, which keeps it for a whole reply. With several ranges it
    // moves into the head of each part, and the reply itself becomes multipart/byteranges.
    w.header().set("Content-Type", "application/octet-stream");
    co_await qx::http::serve_file(req, w, dir + req.path);
  });
  run([&]() -> awaitable<void> {
    qx::http::Client c;
    qx::http::ClientRequest packageReq("GET", ts.url("/pkg.hux"));
    auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(packageReq));
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), content);
    qx::http::ClientRequest rq{"GET", ts.url("/pkg.hux")};
    // Two ranges, the later one first, call for a multipart reply; a single range would come back
    // as a plain 206 body.
    rq.headers.add("Range", "bytes=70000-70009,5-6");
    r = co_await c.request(qx::whole(qxt::guard_ctx()), rq);
    EXPECT_EQ(r->status, 206);
    std::string body = co_await r->read_all(SIZE_MAX);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the boundary open.
    EXPECT_EQ(r->headers.get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    EXPECT_NE(body.find("Content-Range: bytes 70000-70009/200000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                        content.substr(70000, 10)),
              std::string::npos);
    EXPECT_NE(body.find("Content-Range: bytes 5-6/200000"), std::string::npos);
    qx::http::ClientRequest absentReq("GET", ts.url("/absent.hux"));
    r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(absentReq));
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(co_await r->read_all(SIZE_MAX), "404 page not found\n");
  });
  ::unlink((dir + "/pkg.hux").c_str());
  ::rmdir(dir.c_str());
}

// Static replies (served through the blocking pool) on fresh connections, as a
// browser fetches a page's assets, with a header time-out armed on each
// connection: every connection's strand must stay alive until its socket and
// the operations queued on it are gone (ASan reports a use after free else).
TEST(FileServer, FreshConnectionsEachServeAFile) {
  auto tree = qx::http::memory_tree({{"home.js", "console.log(1)"}, {"assets/a.css", "body{}"}},
                                    std::chrono::system_clock::time_point{});
  qx::http::ServerOptions opt;
  opt.read_header_timeout = std::chrono::seconds(10);
  qxt::TestServer ts(qx::http::file_server(tree), "127.0.0.1:0", opt);
  run([&]() -> awaitable<void> {
    qx::http::Client c;  // one connection per request
    for (int i = 0; i < 8; ++i) {
      // Even rounds fetch the script and odd rounds the style sheet, so a reply meant for the
      // preceding request would fail the body check.
      std::string path = i % 2 ? "/assets/a.css" : "/home.js";
      qx::http::ClientRequest pathReq("GET", ts.url(path));
      auto r = co_await c.request(qx::whole(qxt::guard_ctx()), std::move(pathReq));
      EXPECT_EQ(r->status, 200) << path;
      EXPECT_EQ(co_await r->read_all(SIZE_MAX), i % 2 ? "body{}" : "console.log(1)") << path;
    }
  });
}
