// The web page carried in the program: the "ui" tree, its page template and
// the content version that the page appends to its asset addresses.
#pragma once

#include <qx/runtime.hpp>
#include <qx/http_files.hpp>
#include <qx/http_server.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace qx::admin {

// Loads the "ui" sub-tree of fsys, parses "home.html" and computes the
// version. Throws qx::Error "open ui assets: ...", "parse ui templates: ..."
// or "compute ui asset version: ...".
void InitUIAssets(const std::shared_ptr<qx::http::FileTree>& fsys);
// Loads the tree from the directory ".." when nothing is loaded yet; a
// failure ends the process.
void ensureUIAssets();

// 16 lower-case hex digits: the first 8 bytes of one SHA-256 over every
// file's path, a zero byte, its bytes and a zero byte, in path order with
// "home.html" first in the list before sorting. Throws the walk's or a
// read's error.
std::string computeUIAssetsVersion(const qx::http::FileTree& tree);

// Lower-case hex of the first `bytes` bytes of the SHA-256 of data.
std::string sha256HexPrefix(std::string_view data, std::size_t bytes);

// The loaded tree (null before InitUIAssets) and version.
std::shared_ptr<qx::http::FileTree> uiAssets();
std::string uiAssetsVersion();

// The tree below dir of another tree. Throws qx::Error when dir is no directory.
std::shared_ptr<qx::http::FileTree> subFileTree(std::shared_ptr<qx::http::FileTree> parent,
                                                const std::string& dir);

// "/": the rendered page (GET "/" only).
qx::awaitable<void> handlePage(qx::http::Request& req, qx::http::ResponseWriter& w);
// "/embed/ssh": redirect to the built-in web-shell provider for an instance.
qx::awaitable<void> handleEmbeddedSSHPage(qx::http::Request& req, qx::http::ResponseWriter& w);

}  // namespace qx::admin
