#include <gtest/gtest.h>

#include <filesystem>

#include "instances/rootfs_paths.h"
#include "test_util.h"

using namespace qx::admin;

// The hidden names of work in progress: what start-up recognises, and nothing else (a tree's own
// dot entries, the snapshot directory and its metadata directory are never taken for one).
TEST(RootfsPaths, HiddenWorkNames) {
  std::string stamp = hiddenWorkStamp();
  EXPECT_EQ(hiddenWorkPath("/qorapp/var/quenlix/rootfs/web/", "switch", stamp),
            "/qorapp/var/quenlix/rootfs/.web.switch." + stamp);
  struct row {
    std::string entry;
    bool ok;
    std::string base, kind;
  } rows[] = {
      {".web.switch." + stamp, true, "web", "switch"},
      {".web.backup.20260101000000.000000001", true, "web", "backup"},
      {".my.tree.deleting.20260101000000.123456789", true, "my.tree", "deleting"},
      {"..web.snapshots.deleting.20260101000000.123456789", true, ".web.snapshots", "deleting"},
      {".one.creating.20260101000000.123456789", true, "one", "creating"},
      {".box.clone.20260101000000.123456789", true, "box", "clone"},
      {".web.snapshots", false, "", ""},
      {".meta", false, "", ""},
      {"web.switch.20260101000000.123456789", false, "", ""},
      {".web.other.20260101000000.123456789", false, "", ""},
      {".web.switch.2026010100000.123456789", false, "", ""},
      {".web.switch.20260101000000.12345678x", false, "", ""},
      {"..switch.20260101000000.123456789", false, "", ""},
  };
  for (const auto& r : rows) {
    auto got = parseHiddenWorkName(r.entry);
    EXPECT_EQ(got.has_value(), r.ok) << r.entry;
    if (!got || !r.ok) continue;
    EXPECT_EQ(got->base, r.base) << r.entry;
    EXPECT_EQ(got->kind, r.kind) << r.entry;
  }
}

// A removal moves the tree aside first: the name is free at once, a missing tree is no error,
// and a switch's leftovers beside the tree go with it.
TEST(RootfsPaths, RemovalMovesTheTreeAside) {
  qxtest::TempDir tmp;
  std::string tree = tmp.str() + "/web";
  std::filesystem::create_directories(tree + "/etc");
  qxtest::writeFile(tree + "/etc/version", "v1");
  std::filesystem::create_directories(hiddenWorkPath(tree, "backup", hiddenWorkStamp()) + "/etc");
  std::filesystem::create_directories(tmp.str() + "/.web.snapshots/one");
  std::filesystem::create_directories(tmp.str() + "/webby");
  EXPECT_FALSE(removeTreeWithSnapshots(tree));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"webby"});
  EXPECT_FALSE(removeTreeMovedAside(tree));
}
