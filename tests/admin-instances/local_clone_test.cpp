/*
 * Checks the local clone code on two levels: a directory copy run on real files in a temporary
 * tree, and the rules that decide whether a clone request is accepted. Failures are compared by
 * exception text, so the messages are part of what is tested. The rule test moves one source path
 * through three stages, missing, then a regular file, then a directory, and its checks depend on
 * that order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include <qx/error.hpp>

#include "instances/local_clone.h"
#include "test_util.h"

using namespace qx::admin;
using qxtest::readFile;
using qxtest::TempDir;
using qxtest::writeFile;

namespace {
// Turns a thrown std::exception into its text; an empty result means that nothing was thrown.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(LocalClone, CopyDirectoryKeepsHiddenFilesModesAndLinks) {
  TempDir tmp;
  auto src = tmp.path / "src";
  writeFile(src / ".hidden", "h");
  writeFile(src / "etc" / "conf", "c");
  ::chmod((src / "etc" / "conf").c_str(), 0600);
  // The link target is relative, so it resolves inside whichever tree holds the link.
  std::filesystem::create_symlink("etc/conf", src / "link");
  std::filesystem::create_directories(tmp.path / "dst");
  copyDirectory(qx::Context(), src.string(), (tmp.path / "dst").string());
  EXPECT_EQ(readFile(tmp.path / "dst" / ".hidden"), "h");
  EXPECT_EQ(readFile(tmp.path / "dst" / "etc" / "conf"), "c");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path / "dst" / "etc" / "conf").c_str(), &st), 0);
  // The mask drops the file type bits that stat also stores in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path / "dst" / "link"));

  // A prefix match is enough here, because the rest of the text comes from cp itself.
  auto err = errorOf([&] { copyDirectory(qx::Context(), (tmp.path / "missing").string(), (tmp.path / "dst").string()); });
  EXPECT_EQ(err.rfind("exit status 1: cp: ", 0), 0u) << "[" << err << "]";

  // The source exists, so cancellation is the only reason for this copy to fail.
  auto ctx = qx::Context().with_cancel();
  ctx.cancel();
  EXPECT_EQ(errorOf([&] { copyDirectory(ctx, src.string(), (tmp.path / "dst").string()); }), "context canceled");
}

TEST(LocalClone, PrepareRules) {
  TempDir tmp;
  auto base = std::string("/qorapp/var/quenlix/rootfs");
  instanceState src;
  src.Name = "src";
  src.RootfsPath = (tmp.path / "srcroot").string();
  src.ImageName = "debian:12";
  src.AutoSnapshot = true;
  src.EnableSSH = true;
  normalizeInstanceState(src);
  auto payload = [](const char* json) { return payloadMap::parse(json); };
  qx::http::Headers h;
  // An absent status is not refused as running: the fifth row has none and still reaches the
  // rootfs check.
  struct Case {
    const char* payload;
    std::optional<std::string> status;
    const char* err;
  } cases[] = {
      {R"({"name": "src", "clone_from": "src"})", std::nullopt, "clone source must be different from target"},
      {R"({"name": "", "clone_from": "src"})", std::nullopt, "OS name is required"},
      {R"({"name": "dst"})", std::nullopt, "clone source is required"},
      {R"({"name": "dst", "clone_from": "src"})", std::string("running"), "clone source must be stopped"},
      {R"({"name": "dst", "clone_from": "src"})", std::nullopt, "clone source rootfs_path is not available"},
      {R"({"name": "dst", "clone_from": "src", "rootfs_path": "/tmp/elsewhere"})", std::string("stopped"),
       "clone source rootfs_path is not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { prepareLocalCloneFromState(qx::Context(), h, payload(c.payload), src, c.status, {}); }), c.err)
        << c.payload;
  }
  writeFile(tmp.path / "srcroot", "not a dir");
  EXPECT_EQ(errorOf([&] {
              prepareLocalCloneFromState(qx::Context(), h, payload(R"({"name": "dst", "clone_from": "src"})"), src,
                                         std::string("stopped"), {});
            }),
            "clone source rootfs_path is not a directory");
  // The regular file has to go first, since the next write needs a directory of the same name.
  std::filesystem::remove(tmp.path / "srcroot");
  writeFile(tmp.path / "srcroot" / ".profile", "p");
  // A target outside the managed base is refused before anything is made.
  EXPECT_EQ(errorOf([&] {
              prepareLocalCloneFromState(qx::Context(), h,
                                         payload(R"({"name": "dst", "clone_from": "src", "rootfs_path": "/tmp/x"})"), src,
                                         std::nullopt, {});
            }),
            "rootfs_path must be inside " + base);
}
