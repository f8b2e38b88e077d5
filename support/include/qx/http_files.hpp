// Static file serving as an ordinary static file server does it: content type
// from the extension (then sniffed), Last-Modified with If-Modified-Since /
// If-Unmodified-Since, If-None-Match/If-Match on a set ETag, single and
// multiple byte ranges (206, 416), HEAD, directory redirect to a final "/",
// ".../index.html" redirected to its directory, index.html served for a
// directory, a simple listing otherwise, and no path leaving the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/http_server.hpp"

namespace qx::http {

// A read-only tree (on disk or in memory). Paths are clean, slash separated,
// relative to the root ("" or "." is the root).
class FileTree {
 public:
  struct Info {
    std::string name;  // last element
    bool is_dir = false;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point mtime{};
  };
  virtual ~FileTree();
  virtual std::optional<Info> stat(const std::string& path) const = 0;
  virtual std::vector<Info> list(const std::string& dir) const = 0;  // sorted by name
  // Reads [offset, offset+size) of a file; throws qx::Error.
  virtual std::string read(const std::string& path, std::uint64_t offset, std::uint64_t size) const = 0;
};
// Disk tree under root (symbolic links followed inside; ".." never escapes).
std::shared_ptr<FileTree> disk_tree(std::string root);
// In-memory tree: path -> content (directories implied), one mtime for all.
std::shared_ptr<FileTree> memory_tree(std::vector<std::pair<std::string, std::string>> files,
                                      std::chrono::system_clock::time_point mtime);

// Serves `path` (a request path, e.g. "/assets/a.js") from the tree.
awaitable<void> serve_tree(Request& req, ResponseWriter& w, const FileTree& tree, std::string path);
// A handler serving the tree at the request's path with `strip_prefix` removed
// (404 when the path lacks it).
Handler file_server(std::shared_ptr<FileTree> tree, std::string strip_prefix = "");

// Serves one file's content with conditional requests and ranges (no
// redirects, no listing). Content type from `name` unless already set.
awaitable<void> serve_content(Request& req, ResponseWriter& w, std::string_view name,
                              std::chrono::system_clock::time_point mtime, const FileTree& tree,
                              const std::string& path, std::uint64_t size);
// Serves one file from disk (404 "404 page not found" when missing, 500 with
// the error text when it cannot be examined).
awaitable<void> serve_file(Request& req, ResponseWriter& w, const std::string& file_path);

}  // namespace qx::http
