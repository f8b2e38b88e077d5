// The directory operations on real file systems: a loop-mounted btrfs (block sharing) and a tmpfs
// (plain copies). Runs inside scripts/with-platform-root.sh, so /qorapp is private.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <filesystem>
#include <vector>

#include <qx/error.hpp>
#include <qx/timefmt.hpp>

#include "snapshot_test_util.h"
#include "snapshots/directory_snapshots.h"

namespace qx::admin {
namespace {

namespace fs = std::filesystem;
using qxtest::exists;
using qxtest::lstatOf;
using qxtest::readFile;
using qxtest::writeFile;

// Runs create, list, switch, delete and plain copy of directory snapshots on a btrfs mounted at
// kBase, with a tmpfs for the case without block sharing. Tests build a tree with makeTree, call
// the operation, then compare contents, attributes and what is left in the directories; refusals
// are checked as text through errorOf. The sync, copy and remove steps are replaceable globals,
// which some tests swap to count or break a step. The fixture saves them before a test and puts
// them back after it, so a replacement does not reach the next test.
const std::string kBase = "/qorapp/var/quenlix/rootfs";

// Every data extent of the file is shared with another file (a reflink), per FIEMAP.
// nullopt when the file system cannot tell.
std::optional<bool> allExtentsShared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The extent records follow the fiemap header directly, so one buffer holds the header and room
  // for 64 of them. A plain byte array has no suitable alignment for the cast, hence alignas.
  alignas(fiemap) unsigned char buf[sizeof(fiemap) + 64 * sizeof(fiemap_extent)] = {};
  auto* fm = reinterpret_cast<fiemap*>(buf);
  fm->fm_length = ~0ULL;
  // Flushes the file first, so data still waiting for allocation gets real extents before they are
  // reported.
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 64;
  int rc = ::ioctl(fd, FS_IOC_FIEMAP, fm);
  ::close(fd);
  // Without the zero check an empty file would skip the loop and count as shared.
  if (rc != 0 || fm->fm_mapped_extents == 0) return std::nullopt;
  for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
    if (!(fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  }
  return true;
}

// A small tree with what a root file system holds: a data file with an owner, mode and old
// time, a private directory, a relative link and a link that points out of the tree.
void makeTree(const std::string& tree, const std::string& content) {
  fs::create_directories(tree + "/sub");
  std::string big(1 << 20, 'x');
  // One letter at the start of each 4096-byte block: block 0 gets 'a', block 25 'z', block 26 'a'
  // again. Neighbouring blocks therefore differ, and a copy that mixes them up fails the content
  // comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  writeFile(tree + "/big", big);
  writeFile(tree + "/version", content);
  writeFile(tree + "/sub/secret", "s");
  ::chmod((tree + "/big").c_str(), 0640);
  ::chown((tree + "/big").c_str(), 1234, 2345);
  ::chmod((tree + "/sub").c_str(), 0700);
  // Set after the write, which would move the modification time to now. A copy that drops times
  // then differs by years, not by a fraction of a second.
  timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ::utimensat(AT_FDCWD, (tree + "/big").c_str(), times, AT_SYMLINK_NOFOLLOW);
  fs::create_symlink("big", tree + "/rel");
  fs::create_symlink("/qorapp/var/outside", tree + "/out");
}

// Compares the five top-level names; of sub only the directory's own mode and owner are checked,
// not the file in it. Directory times are left out.
void expectSameAttributes(const std::string& a, const std::string& b) {
  for (const char* name : {"big", "sub", "rel", "out", "version"}) {
    struct stat x = lstatOf(a + "/" + name), y = lstatOf(b + "/" + name);
    EXPECT_EQ(x.st_mode, y.st_mode) << name;
    EXPECT_EQ(x.st_uid, y.st_uid) << name;
    EXPECT_EQ(x.st_gid, y.st_gid) << name;
    if (!S_ISDIR(x.st_mode)) {
      EXPECT_EQ(x.st_mtim.tv_sec, y.st_mtim.tv_sec) << name;
    }
  }
  // Link texts must match exactly. If a copy had followed the link, a regular file would stand
  // here and read_symlink would throw.
  EXPECT_EQ(fs::read_symlink(b + "/out"), "/qorapp/var/outside");
  EXPECT_EQ(fs::read_symlink(b + "/rel"), "big");
  EXPECT_EQ(readFile(a + "/big"), readFile(b + "/big"));
}

// Returns an empty string when nothing was thrown, so comparing with an expected message also
// fails if the call wrongly succeeds.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return qx::error_text(e);
  }
  return "";
}

class SnapshotDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    btrfs = std::make_unique<qxtest::BtrfsMount>(kBase);
    // The skip returns before the hooks are saved.
    if (!btrfs->ok()) GTEST_SKIP() << btrfs->why;
    saved = {localSnapshotSyncDir, localSnapshotCopyDir, localSnapshotRemoveAll};
    // A file outside every tree that no copy may touch through a link.
    writeFile("/qorapp/var/outside", "outside");
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too. The saved functions are empty then, and
    // assigning them would leave the globals uncallable.
    if (!btrfs->ok()) return;
    localSnapshotSyncDir = saved.sync;
    localSnapshotCopyDir = saved.copy;
    localSnapshotRemoveAll = saved.remove;
  }
  struct steps {
    std::function<void(const std::string&)> sync;
    std::function<void(const qx::Context&, const std::string&, const std::string&)> copy;
    std::function<void(const std::string&)> remove;
  } saved;
  std::unique_ptr<qxtest::BtrfsMount> btrfs;
  // A constant time lets createdAt be compared with an exact string.
  const std::function<qx::SysTime()> fixedClock = [] { return *qx::parse_rfc3339("2025-03-14T09:00:00Z"); };
};

TEST_F(SnapshotDirectories, CreateSharesBlocksOnBtrfsAndKeepsTheTreeAsItIs) {
  const std::string tree = kBase + "/web", snaps = kBase + "/.web.snapshots";
  makeTree(tree, "v1");
  // The source has a trailing slash, and the checks below still expect the tree's entries directly
  // under "one".
  auto made = createLocalDirectorySnapshot(qx::Context(), tree + "/", snaps + "/one", fixedClock);
  EXPECT_EQ(made.name, "one");
  EXPECT_EQ(made.path, snaps + "/one");
  EXPECT_EQ(made.createdAt, qx::format_rfc3339(fixedClock()));
  expectSameAttributes(tree, snaps + "/one");
  EXPECT_EQ(readFile("/qorapp/var/outside"), "outside");
  // Compared with an optional holding true, so "cannot tell" fails as well as "not shared".
  EXPECT_EQ(allExtentsShared(snaps + "/one/big"), std::optional<bool>(true));
  // The snapshot is its own copy: changing the tree leaves it alone.
  writeFile(tree + "/big", "changed");
  EXPECT_EQ(readFile(snaps + "/one/big").size(), 1u << 20);

  // What the listing leaves out: files, hidden directories and links to directories.
  writeFile(snaps + "/note.txt", "n");
  fs::create_directories(snaps + "/.meta");
  fs::create_symlink(snaps + "/one", snaps + "/link");
  auto listed = listLocalDirectorySnapshots(snaps);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "one");
  EXPECT_EQ(listed[0].Path, snaps + "/one");
  // The listing is expected to report the snapshot directory's own modification time in whole
  // seconds, whereas create reported the clock it was given.
  EXPECT_EQ(listed[0].CreatedAt, qx::format_rfc3339(qx::SysTime(std::chrono::seconds(lstatOf(snaps + "/one").st_mtim.tv_sec))));
  // A snapshot directory that does not exist lists as empty, not as an error.
  EXPECT_TRUE(listLocalDirectorySnapshots(kBase + "/.none.snapshots").empty());

  // An existing target is refused before anything is flushed or copied.
  int syncs = 0;
  // This counter replaces the real flush for the rest of the test, so the zero checked after the
  // table covers those refusals too.
  localSnapshotSyncDir = [&](const std::string&) { ++syncs; };
  EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one", fixedClock); }),
            "snapshot path already exists");
  EXPECT_EQ(syncs, 0);

  // The "/qorapp/var/../etc/x" row starts with an allowed prefix but resolves to /qorapp/etc/x, so
  // a check of the raw text would let it through.
  struct refusal {
    std::string source, snapshot, error;
  } refusals[] = {
      {tree, tree + "/inner", "snapshot path must not overlap source path"},
      {tree, tree, "snapshot path must be different from source path"},
      {tree, "/qorapp/var/../etc/x", "path must stay under /qorapp/var or /qorapp/cache"},
      {kBase + "/missing", snaps + "/two", "path does not exist"},
      {tree + "/version", snaps + "/two", "path must be a directory"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(qx::Context(), r.source, r.snapshot, fixedClock); }), r.error)
        << r.snapshot;
  }
  EXPECT_EQ(syncs, 0);
  EXPECT_FALSE(exists(tree + "/inner"));
}

TEST_F(SnapshotDirectories, DifferentMountsOfOneBtrfsAreRefused) {
  const std::string tree = kBase + "/web";
  makeTree(tree, "v1");
  fs::create_directories(kBase + "/elsewhere");
  fs::create_directories("/qorapp/var/bound");
  // The bind mount shows a directory of the same btrfs a second time: file system type and device
  // number match the source, and only the mount differs.
  ASSERT_EQ(::mount((kBase + "/elsewhere").c_str(), "/qorapp/var/bound", nullptr, MS_BIND, nullptr), 0);
  std::string err = errorOf([&] { createLocalDirectorySnapshot(qx::Context(), tree, "/qorapp/var/bound/snap", fixedClock); });
  ::umount2("/qorapp/var/bound", MNT_DETACH);
  EXPECT_EQ(err, "source path and snapshot path must stay in the same btrfs subvolume");
}

TEST_F(SnapshotDirectories, PlainFileSystemGetsAFullCopyAndNoSnapshot) {
  qxtest::TmpfsMount plain("/qorapp/var/plain");
  ASSERT_TRUE(plain.mounted);
  const std::string tree = "/qorapp/var/plain/web";
  makeTree(tree, "v1");
  fs::create_directories("/qorapp/var/plain/copy");
  copyDirectoryWithAutoReflink(qx::Context(), tree, "/qorapp/var/plain/copy");
  expectSameAttributes(tree, "/qorapp/var/plain/copy");
  EXPECT_EQ(readFile("/qorapp/var/outside"), "outside");
  // Accepts both false and nullopt, since a file system without FIEMAP support cannot answer at
  // all.
  EXPECT_NE(allExtentsShared("/qorapp/var/plain/copy/big"), std::optional<bool>(true));
  // st_blocks counts 512-byte units: a fully stored 1 MiB file has at least 2048, or 1048576
  // bytes, just above the bound. A file with holes would fall short.
  EXPECT_GT(lstatOf("/qorapp/var/plain/copy/big").st_blocks * 512, (1 << 20) - 1);

  // Snapshots themselves need btrfs: refused before anything is made.
  EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(qx::Context(), tree, "/qorapp/var/plain/.web.snapshots/one", fixedClock); }),
            "snapshot path must stay on btrfs");
  // The refusal must come before the missing parent directory is created.
  EXPECT_FALSE(exists("/qorapp/var/plain/.web.snapshots"));
  // A btrfs tree with its snapshot directory on the tmpfs: refused too.
  makeTree(kBase + "/web", "v1");
  EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(qx::Context(), kBase + "/web", "/qorapp/var/plain/snap", fixedClock); }),
            "snapshot path must stay on btrfs");
}

TEST_F(SnapshotDirectories, FailedCopiesLeaveNothingBehind) {
  const std::string tree = kBase + "/web", snaps = kBase + "/.web.snapshots";
  makeTree(tree, "v1");
  // The real command's failure: its trimmed output, then the exit status.
  std::string err = errorOf([&] { copyDirectoryWithAutoReflink(qx::Context(), kBase + "/missing", snaps); });
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(err.rfind("cp: ", 0), 0u) << err;
  EXPECT_NE(err.find("No such file or directory: exit status 1"), std::string::npos) << err;

  // Writes a file into the destination before it throws, so the clean-up has something to remove.
  // It stays in place for the create and the switch below.
  localSnapshotCopyDir = [](const qx::Context&, const std::string&, const std::string& dest) {
    writeFile(dest + "/partial", "p");
    throw qx::Error("copy broke");
  };
  EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one", fixedClock); }), "copy broke");
  EXPECT_FALSE(exists(snaps + "/one"));

  // Made by hand, because the copy step that create relies on is broken at this point.
  fs::create_directories(snaps + "/old");
  writeFile(snaps + "/old/version", "old");
  EXPECT_EQ(errorOf([&] { switchLocalDirectorySnapshot(qx::Context(), tree, snaps + "/old"); }), "copy broke");
  EXPECT_EQ(readFile(tree + "/version"), "v1");
  // The switch works with hidden siblings of the tree, so any other name here is a leftover of the
  // failed attempt.
  for (const auto& e : fs::directory_iterator(kBase)) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "web" || name == ".web.snapshots") << name;
  }

  // A copy killed by an ended context fails and leaves no snapshot.
  localSnapshotCopyDir = saved.copy;
  qx::Context ended = qx::Context().with_cancel();
  ended.cancel();
  // The context had ended before the call, so its own error is expected; a copy killed while
  // running gives "signal: killed" instead, as the next test shows.
  EXPECT_EQ(errorOf([&] { createLocalDirectorySnapshot(ended, tree, snaps + "/two", fixedClock); }), "context canceled");
  EXPECT_FALSE(exists(snaps + "/two"));
}

TEST_F(SnapshotDirectories, EndingTheContextKillsARunningCopy) {
  const std::string tree = kBase + "/web", snaps = kBase + "/.web.snapshots";
  makeTree(tree, "v1");
  // A "cp" first on the search path that reports its start, then hangs like a copy of a huge tree.
  qxtest::TempDir bin;
  const std::string fifo = bin.str() + "/started";
  // Opening a FIFO for reading blocks until a writer opens it, so the test learns of the start
  // without polling.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // exec turns the shell into the sleep under the same pid. Otherwise killing that pid would end
  // only the shell and leave the sleep running.
  writeFile(bin.str() + "/cp", "#!/bin/sh\necho started > '" + fifo + "'\nexec sleep 600\n");
  ::chmod((bin.str() + "/cp").c_str(), 0755);
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.str() + ":" + oldPath).c_str(), 1);

  qx::Context ctx = qx::Context().with_cancel();
  std::string err;
  // The create blocks until its copy ends, so it needs a thread of its own while this one cancels.
  // err is written there and may be read only after the join.
  std::thread copier([&] { err = errorOf([&] { createLocalDirectorySnapshot(ctx, tree, snaps + "/one", fixedClock); }); });
  EXPECT_EQ(readFile(fifo), "started\n");  // blocks until the copy runs
  ctx.cancel();
  // Joined before PATH is restored, so the environment does not change while the other thread may
  // still read it.
  copier.join();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(err, "signal: killed");
  EXPECT_FALSE(exists(snaps + "/one"));
}

TEST_F(SnapshotDirectories, SwitchReplacesTheTreeEvenWhenTheOldOneCannotBeRemoved) {
  const std::string tree = kBase + "/web", snaps = kBase + "/.web.snapshots";
  makeTree(tree, "v1");
  createLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one", fixedClock);
  writeFile(tree + "/version", "v2");
  // A new file besides the changed one: copying the snapshot over the tree would restore version
  // but keep this file.
  writeFile(tree + "/added", "a");

  switchLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one");
  EXPECT_EQ(readFile(tree + "/version"), "v1");
  EXPECT_FALSE(exists(tree + "/added"));
  expectSameAttributes(snaps + "/one", tree);
  EXPECT_EQ(readFile(snaps + "/one/version"), "v1");  // the snapshot stays as it was
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kBase)) left.push_back(e.path().filename().string());
  // The two are the tree and its snapshot directory.
  EXPECT_EQ(left.size(), 2u) << "staging or backup left behind";

  // The tree was already replaced when the old one's removal fails: that is a switch, not a failure.
  writeFile(tree + "/version", "v3");
  // Fails only for paths of the moved-aside tree; other removals still happen, so the rest of the
  // switch runs as usual.
  localSnapshotRemoveAll = [](const std::string& p) {
    if (p.find("/.web.backup.") != std::string::npos) throw qx::Error("remove " + p + ": device or resource busy");
    std::filesystem::remove_all(p);
  };
  qxtest::LogCapture log;
  EXPECT_NO_THROW(switchLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one"));
  EXPECT_EQ(readFile(tree + "/version"), "v1");
  std::string backup;
  for (const auto& e : fs::directory_iterator(kBase)) {
    if (e.path().filename().string().rfind(".web.backup.", 0) == 0) backup = e.path().string();
  }
  ASSERT_FALSE(backup.empty());
  // The backup holds v3, the tree as it was just before this switch, so its content is not lost.
  EXPECT_EQ(readFile(backup + "/version"), "v3");
  // The log has to name the backup's path, since the call itself reports no failure.
  EXPECT_NE(log.text().find("backup=" + backup), std::string::npos) << log.text();

  // Switching to a snapshot that is not there changes nothing.
  EXPECT_EQ(errorOf([&] { switchLocalDirectorySnapshot(qx::Context(), tree, snaps + "/gone"); }), "path does not exist");
  EXPECT_EQ(readFile(tree + "/version"), "v1");
}

TEST_F(SnapshotDirectories, DeleteRemovesOnlyTheSnapshot) {
  const std::string tree = kBase + "/web", snaps = kBase + "/.web.snapshots";
  makeTree(tree, "v1");
  createLocalDirectorySnapshot(qx::Context(), tree, snaps + "/one", fixedClock);
  deleteLocalDirectorySnapshot(snaps + "/one");
  EXPECT_FALSE(exists(snaps + "/one"));
  EXPECT_EQ(readFile(tree + "/version"), "v1");
  // The snapshot held a link to this file; a removal that followed links would have reached it.
  EXPECT_EQ(readFile("/qorapp/var/outside"), "outside");
  // Deleting a snapshot a second time is an error, not a silent success.
  EXPECT_EQ(errorOf([&] { deleteLocalDirectorySnapshot(snaps + "/one"); }), "path does not exist");
}

}  // namespace
}  // namespace qx::admin
