/*
 * Loads the "ui" tree, its parsed page template and a content hash into one mutex-guarded global.
 * InitUIAssets builds all three before it takes the lock, so a failed load leaves the earlier
 * state as it was, and readers copy the set through snapshot(). handlePage fills the template from
 * such a copy and from request values. handleEmbeddedSSHPage needs no assets: it resolves a
 * target, looks up the built-in provider and redirects to its URL, with one error reply for each
 * step that fails.
 */
#include "page/ui_assets.h"

#include "page/html_template.h"
#include "api/request_origin.h"
#include "ssh/ssh_display.h"
#include "providers/webshell_providers.h"

#include <qx/error.hpp>
#include <qx/text.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qx::admin {
namespace {

// The parts of one load, replaced together so that the version matches the tree it was computed
// from. Before the first load the tree is null, the template absent and the version empty.
struct loadedAssets {
  std::shared_ptr<qx::http::FileTree> tree;
  std::optional<HTMLTemplate> tpl;
  std::string version;
};

std::mutex assetsMu;
loadedAssets assets;

// Returns a copy so that a handler can render and suspend without holding the mutex. The tree is
// shared through its pointer, while the template is copied.
loadedAssets snapshot() {
  std::lock_guard lock(assetsMu);
  return assets;
}

// An empty path and "." both mean the root of the sub-tree: with prefix "ui", "." gives "ui" and
// "css/a.css" gives "ui/css/a.css".
std::string joinTreePath(const std::string& prefix, const std::string& path) {
  if (path.empty() || path == ".") return prefix;
  return prefix + "/" + path;
}

class SubFileTree final : public qx::http::FileTree {
 public:
  SubFileTree(std::shared_ptr<qx::http::FileTree> parent, std::string prefix)
      : parent_(std::move(parent)), prefix_(std::move(prefix)) {}

  std::optional<Info> stat(const std::string& path) const override {
    auto info = parent_->stat(joinTreePath(prefix_, path));
    // The root of this view calls itself ".", whatever name the parent tree gives that directory.
    if (info && (path.empty() || path == ".")) info->name = ".";
    return info;
  }
  std::vector<Info> list(const std::string& dir) const override {
    return parent_->list(joinTreePath(prefix_, dir));
  }
  std::string read(const std::string& path, std::uint64_t offset, std::uint64_t size) const override {
    return parent_->read(joinTreePath(prefix_, path), offset, size);
  }

 private:
  std::shared_ptr<qx::http::FileTree> parent_;
  std::string prefix_;
};

// The size from stat is the length asked of read, so a missing file or a directory has to be
// turned into an error first.
std::string readWhole(const qx::http::FileTree& tree, const std::string& path) {
  auto info = tree.stat(path);
  if (!info) throw qx::Error("open " + path + ": file does not exist");
  if (info->is_dir) throw qx::Error("read " + path + ": is a directory");
  return tree.read(path, 0, info->size);
}

// Collects file paths relative to the root, depth first and without a leading slash: "a.css" below
// "css" becomes "css/a.css". The order is whatever list returns, so a caller that needs a fixed
// order must sort.
void walkFiles(const qx::http::FileTree& tree, const std::string& dir, std::vector<std::string>& out) {
  for (const auto& entry : tree.list(dir)) {
    std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
    if (entry.is_dir) {
      walkFiles(tree, path, out);
    } else {
      out.push_back(path);
    }
  }
}

}  // namespace

std::shared_ptr<qx::http::FileTree> subFileTree(std::shared_ptr<qx::http::FileTree> parent,
                                                const std::string& dir) {
  if (!parent) throw qx::Error("open " + dir + ": file does not exist");
  auto info = parent->stat(dir);
  if (!info) throw qx::Error("open " + dir + ": file does not exist");
  if (!info->is_dir) throw qx::Error("open " + dir + ": not a directory");
  // The view shares ownership of the parent, so it stays usable after the caller drops its own
  // pointer.
  return std::make_shared<SubFileTree>(std::move(parent), dir);
}

void InitUIAssets(const std::shared_ptr<qx::http::FileTree>& fsys) {
  std::shared_ptr<qx::http::FileTree> tree;
  try {
    tree = subFileTree(fsys, "ui");
  } catch (const std::exception& e) {
    throw qx::Error::wrap("open ui assets: ", qx::Error(qx::error_text(e)));
  }
  std::optional<HTMLTemplate> tpl;
  try {
    std::string text = readWhole(*tree, "home.html");
    std::string err;
    tpl = HTMLTemplate::parse("home.html", text, &err);
    if (!tpl) throw qx::Error(err);
  } catch (const std::exception& e) {
    throw qx::Error::wrap("parse ui templates: ", qx::Error(qx::error_text(e)));
  }
  std::string version;
  try {
    version = computeUIAssetsVersion(*tree);
  } catch (const std::exception& e) {
    throw qx::Error::wrap("compute ui asset version: ", qx::Error(qx::error_text(e)));
  }
  // Everything that can fail on the tree's content is done by now, so the lock covers just the
  // three moves.
  std::lock_guard lock(assetsMu);
  assets.tree = std::move(tree);
  assets.tpl = std::move(tpl);
  assets.version = std::move(version);
}

void ensureUIAssets() {
  {
    std::lock_guard lock(assetsMu);
    if (assets.tree && assets.tpl && !assets.version.empty()) return;
  }
  // The lock above is released first because InitUIAssets takes the same mutex; holding it here
  // would deadlock.
  try {
    InitUIAssets(qx::http::disk_tree(".."));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", qx::error_text(e).c_str());
    std::exit(1);
  }
}

std::shared_ptr<qx::http::FileTree> uiAssets() { return snapshot().tree; }

std::string uiAssetsVersion() { return snapshot().version; }

std::string computeUIAssetsVersion(const qx::http::FileTree& tree) {
  // Listed up front and skipped in the walk, so the page is hashed once and a tree without it
  // fails in readWhole instead of getting a version.
  std::vector<std::string> paths{"home.html"};
  std::vector<std::string> files;
  walkFiles(tree, "", files);
  for (auto& f : files)
    if (f != "home.html") paths.push_back(std::move(f));
  // Sorting makes the version independent of the order in which a tree lists its entries.
  std::sort(paths.begin(), paths.end());
  std::string input;
  for (const auto& path : paths) {
    input += path;
    // The zero bytes keep path and content apart: path "a" with content "bc" hashes differently
    // from path "ab" with content "c".
    input.push_back('\0');
    input += readWhole(tree, path);
    input.push_back('\0');
  }
  return sha256HexPrefix(input, 8);
}

namespace {

// What the page routes refuse; replyPageError is the one place that picks their statuses.
enum class pageErrorKind {
  wrongMethod,       // 405, no body
  badTarget,         // 400: the embedded page's target (the detail)
  provider,          // 502: the provider lookup failed (the detail)
  noProvider,        // 502 "default webshell provider is unavailable"
  noProviderEntry,   // 502 "default webshell provider entry url is unavailable"
};

// The detail counts for badTarget and provider; the two noProvider kinds replace it with fixed
// text. It is a view, so the caller's string must live until this coroutine has finished.
qx::awaitable<void> replyPageError(qx::http::ResponseWriter& w, pageErrorKind kind, std::string_view detail = {}) {
  int status = 502;
  switch (kind) {
    case pageErrorKind::wrongMethod:
      w.write_header(405);
      co_return;
    case pageErrorKind::badTarget:
      status = 400;
      break;
    case pageErrorKind::provider:
      break;
    case pageErrorKind::noProvider:
      detail = "default webshell provider is unavailable";
      break;
    case pageErrorKind::noProviderEntry:
      detail = "default webshell provider entry url is unavailable";
      break;
  }
  co_await qx::http::write_text_error(w, status, detail);
}

}  // namespace

qx::awaitable<void> handlePage(qx::http::Request& req, qx::http::ResponseWriter& w) {
  if (req.method != "GET") {
    co_await replyPageError(w, pageErrorKind::wrongMethod);
    co_return;
  }
  if (req.path != "/") {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  writeSelfFrameHeaders(w);
  // One copy supplies both the version and the template, so a reload in between cannot mix two
  // loads in one page.
  loadedAssets a = snapshot();
  // A new placeholder in home.html needs an entry here, because render treats a placeholder
  // without a value as an error.
  std::map<std::string, std::string, std::less<>> data{
      {"UserID", std::string(qx::trim_space(req.headers.get("X-QX-USER-ID")))},
      {"BoxDomain", resolveDisplaySSHHost()},
      {"AssetVersion", a.version},
      {"APIBaseURL", "/api"},
  };
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  std::string page, err;
  if (a.tpl) a.tpl->render(data, &page, &err);
  co_await w.write(page);
}

qx::awaitable<void> handleEmbeddedSSHPage(qx::http::Request& req, qx::http::ResponseWriter& w) {
  if (req.method != "GET") {
    co_await replyPageError(w, pageErrorKind::wrongMethod);
    co_return;
  }
  if (req.path != "/embed/ssh") {
    co_await qx::http::not_found(req, w);
    co_return;
  }
  std::string selector;
  // C++ forbids co_await inside a catch handler, so the error text is carried out of it and the
  // reply is sent afterwards.
  std::optional<std::string> failure;
  try {
    selector = co_await resolveEmbeddedWebshellTargetName(req);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (failure) {
    co_await replyPageError(w, pageErrorKind::badTarget, *failure);
    co_return;
  }
  std::optional<webshellProviderCatalogItem> item;
  try {
    item = co_await findWebshellProvider(req.ctx, &req.headers, kBuiltinWebshellPackageID,
                                         kBuiltinWebshellResourceID);
  } catch (const std::exception& e) {
    failure = qx::error_text(e);
  }
  if (failure) {
    co_await replyPageError(w, pageErrorKind::provider, *failure);
    co_return;
  }
  // A lookup that succeeds without finding the provider is told apart from one that threw, though
  // both answer 502.
  if (!item) {
    co_await replyPageError(w, pageErrorKind::noProvider);
    co_return;
  }
  std::string location = webshellProviderOpenURLWithQuery(selector, {{"embed", "1"}}, *item);
  if (location.empty()) {
    co_await replyPageError(w, pageErrorKind::noProviderEntry);
    co_return;
  }
  w.header().set("Location", location);
  // A temporary redirect, so browsers come back here by default and the provider is looked up
  // afresh.
  w.write_header(302);
  co_return;
}

}  // namespace qx::admin
