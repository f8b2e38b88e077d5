// Whole-file replacement on a real directory: the mode is exact, no temporary file survives, and
// each failure names its step and errno with the old file left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <algorithm>

#include "../admin-instances/test_util.h"
#include "qx/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh directory of its own, so names() can compare the full listing and a
// leftover temporary file shows up as an extra entry.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs this writable string; dir_ takes the
    // path only after the call succeeded.
    std::string tmpl = (fs::temp_directory_path() / "qx-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // The directory iterator promises no order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

}  // namespace

TEST_F(AtomicFile, ReplacesWithExactModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/a.json";
  // This mask would cut a plain creation with 0644 down to 0600, so the first pass succeeds only
  // if the mode is applied regardless of the umask.
  const mode_t old_mask = ::umask(0077);
  for (const auto& [mode, durable, prefix, suffix] :
       {std::tuple{mode_t{0644}, true, "", ""}, std::tuple{mode_t{0600}, false, ".a-", ".tmp"}}) {
    // The mode prints in decimal, giving "data 420" and then "data 384"; the second pass must
    // therefore really replace the first content.
    const std::string data = "data " + std::to_string(mode);
    EXPECT_FALSE(qx::write_file_atomic(path, data, {.mode = mode, .durable = durable,
                                                    .temp_prefix = prefix, .temp_suffix = suffix}));
    EXPECT_EQ(slurp(path), data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
  }
  ::umask(old_mask);
}

TEST_F(AtomicFile, FailuresNameTheirStepAndKeepTheOldFile) {
  const std::string path = dir_ + "/a.json";
  ASSERT_FALSE(qx::write_file_atomic(path, "old"));

  auto missing = qx::write_file_atomic(dir_ + "/none/b.json", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->step, "open");
  EXPECT_EQ(missing->err, ENOENT);
  // The open failed, so the reported name still has its unfilled X's.
  EXPECT_EQ(missing->temp_path, dir_ + "/none/.b.json.tmp-XXXXXX");

  std::optional<qx::atomic_write_failure> full;
  {
    qxtest::FileWritesFail guard;
    full = qx::write_file_atomic(path, "new", {.temp_prefix = ".s-", .temp_suffix = ".tmp"});
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(full->step, "write");
  EXPECT_EQ(full->err, EFBIG);
  EXPECT_EQ(full->temp_path.rfind(dir_ + "/.s-", 0), 0u) << full->temp_path;
  // After the directory come "/" (1), ".s-" (3), six filled-in characters and ".tmp" (4), 14 in
  // all.
  EXPECT_EQ(full->temp_path.size(), dir_.size() + 14) << full->temp_path;

  // A directory where the file should go: the rename fails.
  fs::create_directories(dir_ + "/d.json/inner");
  auto onto_dir = qx::write_file_atomic(dir_ + "/d.json", "x");
  ASSERT_TRUE(onto_dir);
  EXPECT_EQ(onto_dir->step, "rename");
  EXPECT_EQ(onto_dir->err, EISDIR);

  EXPECT_EQ(slurp(path), "old");
  // Only the target and the blocking directory remain, so the failed write and the failed rename
  // both removed their temporary files.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.json", "d.json"}));
}
