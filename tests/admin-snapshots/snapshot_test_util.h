// Helpers of the snapshot tests that run inside scripts/with-platform-root.sh: a private btrfs
// (loop-mounted image) and a tmpfs under /qorapp/var, and small file helpers.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../admin-instances/test_util.h"

namespace qxtest {

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A fresh btrfs mounted at `at` (made when missing); unmounted again at destruction. The image
// lives in a temporary directory; the loop device goes with the unmount.
struct BtrfsMount {
  TempDir dir;
  std::string at;
  std::string why;  // set when no btrfs could be mounted

  explicit BtrfsMount(std::string where) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    std::string image = dir.str() + "/fs.img";
    if (run("command -v mkfs.btrfs") != 0) {
      why = "mkfs.btrfs is not installed (btrfs-progs)";
      return;
    }
    if (run("truncate -s 256M " + image) != 0 || run("mkfs.btrfs -q " + image) != 0) {
      why = "cannot make a btrfs image";
      return;
    }
    if (run("mount -o loop " + image + " '" + at + "'") != 0) {
      why = "cannot loop-mount a btrfs image here (no loop devices or no btrfs in the kernel)";
      return;
    }
    mounted = true;
  }
  ~BtrfsMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted; }

 private:
  bool mounted = false;
};

// A tmpfs at `at` (no reflinks there).
struct TmpfsMount {
  std::string at;
  bool mounted = false;
  explicit TmpfsMount(std::string where) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    mounted = ::mount("qx-snapshot-tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }
  ~TmpfsMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

inline struct stat lstatOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace qxtest
