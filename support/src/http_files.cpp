/*
 * Answers HTTP requests with files and directory listings taken from a tree that is either a disk
 * directory or a set of in-memory strings. file_server strips its prefix and hands the path to
 * serve_tree, which turns it into a redirect, an error, a listing or a file. Files end up in
 * serve_content, which checks date preconditions, picks the type, resolves byte ranges and streams
 * the bytes in pieces. Header fields must be set before the first body write, because the head
 * goes out with it. The size from stat fixes ranges and lengths, while the bytes are read later.
 */
#include "qx/http_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "qx/runtime.hpp"
#include "qx/text.hpp"

namespace qx::http {

FileTree::~FileTree() = default;

namespace {

using SysClock = std::chrono::system_clock;

std::string base_name(const std::string& p) {
  auto k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

// Tree-relative clean path ("" for the root) of a request path.
std::string tree_path(std::string_view request_path) {
  // The added "/" roots the path before cleaning and substr(1) takes it off again, so the tree's
  // keys and disk paths never start with a slash.
  std::string c = clean_path("/" + std::string(request_path));
  return c == "/" ? "" : c.substr(1);
}

class DiskTree final : public FileTree {
 public:
  explicit DiskTree(std::string root) : root_(std::move(root)) {
    // With an empty root, full_path would build "/" + p and land at the top of the file system
    // instead of the working directory.
    if (root_.empty()) root_ = ".";
  }
  std::optional<Info> stat(const std::string& path) const override {
    struct stat st {};
    std::string full = full_path(path);
    if (::stat(full.c_str(), &st) != 0) {
      // errno is copied first because building the message may change it.
      int e = errno;
      // A missing file is an ordinary answer (no Info), not an error. Only other failures throw,
      // and a denied one carries 403 so that serve_tree can tell it apart.
      if (e == ENOENT || e == ENOTDIR) return std::nullopt;
      throw Error("stat " + full + ": " + errno_text(e), e == EACCES ? 403 : 500);
    }
    Info i;
    i.name = base_name(path.empty() ? root_ : path);
    i.is_dir = S_ISDIR(st.st_mode);
    i.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are added first and then cast, as the system clock's tick may be
    // coarser than a nanosecond.
    i.mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return i;
  }
  std::vector<Info> list(const std::string& dir) const override {
    std::vector<Info> out;
    std::string full = full_path(dir);
    DIR* d = ::opendir(full.c_str());
    if (!d) throw Error("open " + full + ": " + errno_text(errno));
    while (auto* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      try {
        // An entry that vanished since readdir, or a link to nothing, yields no Info and is left
        // out. One that fails with an error is dropped too, so it can't spoil the whole listing.
        if (auto i = stat(dir.empty() ? n : dir + "/" + n)) out.push_back(*i);
      } catch (const Error&) {
      }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
    return out;
  }
  // Returns fewer than size bytes when the file ends early, and an empty string when offset is at
  // or past the end; send_range takes the empty string as its stop sign.
  std::string read(const std::string& path, std::uint64_t offset, std::uint64_t size) const override {
    std::string full = full_path(path);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("open " + full + ": " + errno_text(errno));
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      // pread may deliver less than asked, so the loop goes on from offset + got until size is
      // reached or the file ends.
      ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        throw Error("read " + full + ": " + errno_text(e));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  }

 private:
  std::string full_path(const std::string& path) const {
    std::string p = tree_path(path);
    return p.empty() ? root_ : root_ + "/" + p;
  }
  std::string root_;
};

// Keeps files under their clean paths and derives the directories from them, so a directory exists
// only as the parent of some file, apart from the root. One mtime serves all entries.
class MemoryTree final : public FileTree {
 public:
  MemoryTree(std::vector<std::pair<std::string, std::string>> files, SysClock::time_point mtime) : mtime_(mtime) {
    for (auto& [p, c] : files) {
      std::string k = tree_path(p);
      // Two inputs that clean to the same path leave one file, holding the later content.
      files_[k] = std::move(c);
      // Walks up the parents: "a/b/c.txt" adds "a/b", then "a".
      for (auto slash = k.rfind('/'); slash != std::string::npos; slash = k.rfind('/', slash - 1)) {
        dirs_.insert(k.substr(0, slash));
        // At 0, slash - 1 would wrap around to npos and the search would start again from the end.
        if (slash == 0) break;
      }
    }
    // The root is there even when the tree holds no files.
    dirs_.insert("");
  }
  std::optional<Info> stat(const std::string& path) const override {
    std::string k = tree_path(path);
    Info i;
    i.name = base_name(k);
    i.mtime = mtime_;
    // Files are looked up first, so a path that is both a file and a parent counts as a file.
    if (auto it = files_.find(k); it != files_.end()) {
      i.size = it->second.size();
      return i;
    }
    if (dirs_.count(k)) {
      i.is_dir = true;
      return i;
    }
    return std::nullopt;
  }
  // Scans all files and directories for direct children. For "a", the prefix "a/" keeps "a/x.txt"
  // and the directory "a/c" but not "a/c/y.txt". An unknown directory gives an empty list, where
  // DiskTree throws.
  std::vector<Info> list(const std::string& dir) const override {
    std::string k = tree_path(dir);
    std::string prefix = k.empty() ? "" : k + "/";
    // The map sorts by name, the same order as DiskTree, and merges a file and a directory of
    // equal name.
    std::map<std::string, Info> out;
    auto add = [&](const std::string& full, bool is_dir) {
      // The size test matters for the root: its prefix is empty, so the root's own entry "" would
      // match it.
      if (full.rfind(prefix, 0) != 0 || full.size() == prefix.size()) return;
      std::string rest = full.substr(prefix.size());
      if (rest.find('/') != std::string::npos) return;
      if (auto i = stat(full)) out[rest] = *i;
    };
    for (auto& [p, c] : files_) add(p, false);
    for (auto& d : dirs_) add(d, true);
    std::vector<Info> v;
    for (auto& [n, i] : out) v.push_back(i);
    return v;
  }
  std::string read(const std::string& path, std::uint64_t offset, std::uint64_t size) const override {
    auto it = files_.find(tree_path(path));
    if (it == files_.end()) throw Error("open " + path + ": file does not exist");
    // substr throws when the offset lies past the end; a size that reaches too far is simply cut.
    if (offset >= it->second.size()) return {};
    return it->second.substr(offset, size);
  }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  SysClock::time_point mtime_;
};

// A resolved piece of the file, in bytes. The end is start + length, exclusive, unlike the
// inclusive end in the headers.
struct Range {
  std::uint64_t start, length;
};

// Parses a Range header against size; nullopt + err on a bad header.
std::optional<std::vector<Range>> parse_ranges(std::string_view s, std::uint64_t size, std::string& err) {
  std::vector<Range> out;
  // An empty list means "no ranges, send the whole file", which callers must keep apart from
  // nullopt, the 416 case.
  if (s.empty()) return out;
  const std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) {
    err = "invalid range";
    return std::nullopt;
  }
  bool no_overlap = false;
  for (auto& part : split(s.substr(b.size()), ",")) {
    std::string_view ra = trim_ascii_space(part);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) {
      err = "invalid range";
      return std::nullopt;
    }
    std::string_view st = trim_ascii_space(ra.substr(0, dash)), en = trim_ascii_space(ra.substr(dash + 1));
    Range r{};
    // Suffix form: "-50" asks for the last 50 bytes, so with size 1000 it becomes start 950,
    // length 50.
    if (st.empty()) {
      auto n = parse_int(en);
      if (en.empty() || !n || *n < 0 || en[0] == '-' || en[0] == '+') {
        err = "invalid range";
        return std::nullopt;
      }
      std::uint64_t i = static_cast<std::uint64_t>(*n);
      // A suffix longer than the file means all of it; without the cap, size - i would wrap
      // around.
      if (i > size) i = size;
      r.start = size - i;
      r.length = size - r.start;
    } else {
      auto a = parse_int(st);
      if (!a || *a < 0 || st[0] == '+') {
        err = "invalid range";
        return std::nullopt;
      }
      std::uint64_t i = static_cast<std::uint64_t>(*a);
      if (i >= size) {
        // A range starting past the end is skipped rather than refused, since others in the list
        // may still be served. It becomes an error only when nothing else remains.
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (en.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parse_int(en);
        if (!e || *e < 0 || en[0] == '+' || static_cast<std::uint64_t>(*e) < r.start) {
          err = "invalid range";
          return std::nullopt;
        }
        std::uint64_t ei = static_cast<std::uint64_t>(*e);
        // The end is inclusive and may overshoot: "900-5000" of 1000 bytes gives ei 999 and length
        // 100. size is at least 1 here because i < size.
        if (ei >= size) ei = size - 1;
        r.length = ei - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) {
    err = "invalid range: failed to overlap";
    return std::nullopt;
  }
  return out;
}

// HTTP dates carry whole seconds, so file times are cut to seconds before they are compared or
// sent.
std::int64_t unix_seconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The epoch stands for "no time known": no Last-Modified is sent and date conditions are ignored.
bool is_zero_time(SysClock::time_point t) { return t.time_since_epoch().count() == 0; }

awaitable<std::string> read_part(const FileTree& tree, const std::string& path, std::uint64_t off, std::uint64_t n) {
  co_return co_await blocking([&] { return tree.read(path, off, n); });
}

// Holds at most 64 KiB of the file at a time. If the file has shrunk since stat, the empty read
// ends the loop, and the connection's writer closes after a body shorter than declared.
awaitable<void> send_range(ResponseWriter& w, const FileTree& tree, const std::string& path, std::uint64_t off,
                           std::uint64_t len) {
  const std::uint64_t step = 64 * 1024;
  while (len > 0) {
    std::string part = co_await read_part(tree, path, off, std::min(step, len));
    if (part.empty()) break;
    co_await w.write(part);
    off += part.size();
    len -= part.size();
  }
}

// The location stays relative, so the client resolves it against the URL it asked for, including
// any prefix file_server has stripped. The query is kept.
awaitable<void> local_redirect(Request& req, ResponseWriter& w, std::string new_path) {
  if (!req.raw_query.empty()) new_path += "?" + req.raw_query;
  w.header().set("Location", new_path);
  w.write_header(301);
  co_return;
}

awaitable<void> not_modified(ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  w.write_header(304);
  co_return;
}

// 0: go on; otherwise the status that answers the request (304/412).
int check_preconditions(const Request& req, SysClock::time_point mtime) {
  if (is_zero_time(mtime)) return 0;
  std::int64_t m = unix_seconds(mtime);
  // A date that doesn't parse is ignored, and an If-Match in the request switches this test off.
  if (auto ius = req.headers.find("If-Unmodified-Since"); ius && !req.headers.has("If-Match")) {
    if (auto t = parse_http_date(*ius); t && m > *t) return 412;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (auto ims = req.headers.find("If-Modified-Since"); ims && !req.headers.has("If-None-Match")) {
      // Equal counts as unchanged: a file changed at 10.7 s is announced as 10, the client sends
      // 10 back, and m is 10 too.
      if (auto t = parse_http_date(*ims); t && m <= *t) return 304;
    }
  }
  return 0;
}

awaitable<void> dir_list(Request& req, ResponseWriter& w, const FileTree& tree, const std::string& dir) {
  std::vector<FileTree::Info> entries;
  std::string err;
  try {
    entries = co_await blocking([&] { return tree.list(dir); });
  } catch (const Error& e) {
    // Only noted here, because C++ allows no co_await inside a catch handler; the reply is written
    // after it.
    err = "Error reading directory";
  }
  if (!err.empty()) {
    co_await write_text_error(w, 500, err);
    co_return;
  }
  std::string body = "<pre>\n";
  for (auto& e : entries) {
    // The slash makes the link go straight to the directory, without the redirect serve_tree would
    // send.
    std::string name = e.name + (e.is_dir ? "/" : "");
    std::string href = path_escape(name);
    // In "a:b" a client would read "a" as a URL scheme; "./a:b" keeps it a relative path.
    if (auto colon = href.find(':'); colon != std::string::npos && href.find('/') > colon) href = "./" + href;
    body += "<a href=\"" + href + "\">" + html_escape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  co_await w.write(body);
}

}  // namespace

std::shared_ptr<FileTree> disk_tree(std::string root) { return std::make_shared<DiskTree>(std::move(root)); }

std::shared_ptr<FileTree> memory_tree(std::vector<std::pair<std::string, std::string>> files,
                                      std::chrono::system_clock::time_point mtime) {
  return std::make_shared<MemoryTree>(std::move(files), mtime);
}

awaitable<void> serve_content(Request& req, ResponseWriter& w, std::string_view name,
                              std::chrono::system_clock::time_point mtime, const FileTree& tree,
                              const std::string& path, std::uint64_t size) {
  int pre = check_preconditions(req, mtime);
  if (pre == 304) {
    if (!is_zero_time(mtime)) w.header().set("Last-Modified", format_http_date(unix_seconds(mtime)));
    co_await not_modified(w);
    co_return;
  }
  if (pre == 412) {
    w.write_header(412);
    co_return;
  }
  if (!is_zero_time(mtime)) w.header().set("Last-Modified", format_http_date(unix_seconds(mtime)));
  // A type set by the caller wins, then the one for the extension; the first 512 bytes are read
  // only when neither gives one.
  if (!w.header().has("Content-Type")) {
    std::string ext;
    if (auto dot = std::string(name).rfind('.'); dot != std::string::npos) ext = std::string(name).substr(dot);
    std::string ct = mime_type_by_extension(ext);
    if (ct.empty()) {
      std::string head = co_await read_part(tree, path, 0, std::min<std::uint64_t>(512, size));
      ct = detect_content_type(head);
    }
    w.header().set("Content-Type", ct);
  }
  std::string range_header = req.headers.get("Range");
  if (auto ir = req.headers.find("If-Range"); ir && !range_header.empty()) {
    auto t = parse_http_date(*ir);
    // The range holds only if the file is still the version the client has. Any other date, or a
    // value that is no date, gets the whole file.
    if (!t || is_zero_time(mtime) || unix_seconds(mtime) != *t) range_header.clear();
  }
  if (req.method != "GET" && req.method != "HEAD") range_header.clear();
  std::string err;
  auto ranges = parse_ranges(range_header, size, err);
  if (!ranges) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    co_await write_text_error(w, 416, err);
    co_return;
  }
  std::uint64_t sum = 0;
  // Separate ranges can't add up to more than the file, so a larger sum proves overlap: "0-,0-" of
  // 1000 bytes gives 2000.
  for (auto& r : *ranges) sum += r.length;
  if (sum > size) ranges->clear();  // more than the file: serve it whole
  w.header().set("Accept-Ranges", "bytes");
  if (ranges->size() == 1) {
    auto r = (*ranges)[0];
    w.header().set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                        "/" + std::to_string(size));
    w.header().set("Content-Length", std::to_string(r.length));
    w.write_header(206);
    if (req.method != "HEAD") co_await send_range(w, tree, path, r.start, r.length);
    co_return;
  }
  if (ranges->size() > 1) {
    std::random_device rd;
    char boundary[32];
    std::snprintf(boundary, sizeof boundary, "%08x%08x%08x", rd(), rd(), rd());
    // Taken before the header is replaced by the multipart type, as each part repeats the file's
    // own type.
    std::string ct = w.header().get("Content-Type");
    std::vector<std::string> heads;
    std::uint64_t total = 0;
    // The part heads are built before anything is sent, because Content-Length must count them
    // together with the data and the closing boundary.
    for (auto& r : *ranges) {
      std::string h = "\r\n--" + std::string(boundary) + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                      std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) + "\r\nContent-Type: " + ct +
                      "\r\n\r\n";
      heads.push_back(h);
      total += h.size() + r.length;
    }
    std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
    total += tail.size();
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
    w.header().set("Content-Length", std::to_string(total));
    w.write_header(206);
    if (req.method == "HEAD") co_return;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      co_await w.write(heads[i]);
      co_await send_range(w, tree, path, (*ranges)[i].start, (*ranges)[i].length);
    }
    co_await w.write(tail);
    co_return;
  }
  w.header().set("Content-Length", std::to_string(size));
  w.write_header(200);
  if (req.method != "HEAD") co_await send_range(w, tree, path, 0, size);
}

awaitable<void> serve_tree(Request& req, ResponseWriter& w, const FileTree& tree, std::string path) {
  if (path.empty() || path[0] != '/') path = "/" + path;
  const std::string suffix = "/index.html";
  // The directory URL is the one address of an index page: "/docs/index.html" redirects to "./",
  // that is "/docs/".
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    co_await local_redirect(req, w, "./");
    co_return;
  }
  std::string name = tree_path(path);
  std::optional<FileTree::Info> info;
  int err_status = 0;
  try {
    info = co_await blocking([&] { return tree.stat(name); });
  } catch (const Error& e) {
    err_status = e.http_status() == 403 ? 403 : 500;
  }
  if (err_status == 403) {
    co_await write_text_error(w, 403, "403 Forbidden");
    co_return;
  }
  if (err_status) {
    co_await write_text_error(w, 500, "500 Internal Server Error");
    co_return;
  }
  if (!info) {
    co_await write_text_error(w, 404, "404 page not found");
    co_return;
  }
  if (info->is_dir) {
    // Without the final slash, relative links in the page would resolve against the parent.
    // "/docs" is sent to "docs/".
    if (path.back() != '/') {
      co_await local_redirect(req, w, base_name(path) + "/");
      co_return;
    }
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    std::optional<FileTree::Info> ii;
    try {
      ii = co_await blocking([&] { return tree.stat(index); });
    } catch (const Error&) {
    }
    // Calls serve_content directly, since going through serve_tree again would redirect back here.
    // If the index is missing or its stat fails, the directory is listed.
    if (ii && !ii->is_dir) {
      co_await serve_content(req, w, ii->name, ii->mtime, tree, index, ii->size);
      co_return;
    }
    if (check_preconditions(req, info->mtime) == 304) {
      co_await not_modified(w);
      co_return;
    }
    if (!is_zero_time(info->mtime)) w.header().set("Last-Modified", format_http_date(unix_seconds(info->mtime)));
    co_await dir_list(req, w, tree, name);
    co_return;
  }
  if (path.back() == '/') {
    // A file must not end in a slash: "/a.txt/" goes to "../a.txt", which resolves to "/a.txt".
    co_await local_redirect(req, w, "../" + base_name(path.substr(0, path.size() - 1)));
    co_return;
  }
  co_await serve_content(req, w, info->name, info->mtime, tree, name, info->size);
}

Handler file_server(std::shared_ptr<FileTree> tree, std::string strip_prefix) {
  // The captures live in the lambda, not in the coroutine's frame, so the Handler must outlive
  // each request it is serving.
  return [tree, strip_prefix](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string p = req.path;
    if (!strip_prefix.empty()) {
      if (p.rfind(strip_prefix, 0) != 0) {
        co_await not_found(req, w);
        co_return;
      }
      p = p.substr(strip_prefix.size());
    }
    co_await serve_tree(req, w, *tree, p);
  };
}

// Serves one file by its disk path, without the redirects, index pages or listings of serve_tree;
// a directory gets 404. "x/y.txt" becomes the tree "x" and the name "y.txt".
awaitable<void> serve_file(Request& req, ResponseWriter& w, const std::string& file_path) {
  std::string dir = ".", name = file_path;
  if (auto k = file_path.rfind('/'); k != std::string::npos) {
    dir = k == 0 ? "/" : file_path.substr(0, k);
    name = file_path.substr(k + 1);
  }
  DiskTree tree(dir);
  std::optional<FileTree::Info> info;
  std::string err;
  try {
    info = co_await blocking([&] { return tree.stat(name); });
  } catch (const Error& e) {
    err = e.what();
  }
  if (!err.empty()) {
    co_await write_text_error(w, 500, err);
    co_return;
  }
  if (!info || info->is_dir) {
    co_await write_text_error(w, 404, "404 page not found");
    co_return;
  }
  co_await serve_content(req, w, info->name, info->mtime, tree, name, info->size);
}

}  // namespace qx::http
