// First-boot files: content and modes, the password hash, and trees whose links point outside.
#include <gtest/gtest.h>

#include <crypt.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/json.hpp>

#include "../admin-instances/test_util.h"
#include "builds/rootfs_assets.h"
#include "instances/instance_state.h"

namespace fs = std::filesystem;

namespace qx::admin {
namespace {

using qxtest::readFile;
using qxtest::TempDir;
using qxtest::writeFile;

// The mode comes from lstat, so a symlink reports on itself and not on its target. The mask 07777
// keeps the sticky, setuid and setgid bits beside the permissions, which is what lets the test
// tell 01777 from 0777 on tmp.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing path or one that is no symlink gives "", because the error lands in ec and nothing is
// thrown; the comparison in the caller then fails with a readable value.
std::string linkOf(const fs::path& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// The value a shell reads from the seed file for one variable.
std::string shellValue(const fs::path& seed, const std::string& var) {
  // The seed path reaches bash as $0, outside the quoted script. printf %s adds no newline, so the
  // output can be compared byte for byte with the expected value.
  std::string cmd = "bash -c 'set -a; . \"$0\"; printf %s \"$" + var + "\"' " + seed.string();
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0);
  return out;
}

// TZ belongs to the whole process, so the object has to live until the call that reads the zone
// has returned, and its destructor puts the earlier state back for later tests.
class EnvTZ {
 public:
  explicit EnvTZ(const char* v) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", v, 1);
  }
  ~EnvTZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  // Empty means TZ was not set at all. That differs from set to "", which the destructor restores
  // as an empty value instead of unsetting it.
  std::optional<std::string> old_;
};

TEST(RootfsAssets, WritesEveryFileWithItsContentAndMode) {
  TempDir t;
  fs::path tree = t.path / "rootfs";
  fs::create_directories(tree / "tmp");
  // Starting from 0755 makes sure that the 01777 checked below comes from the call under test.
  fs::permissions(tree / "tmp", fs::perms(0755));
  writeFile(tree / "etc/resolv.conf", "nameserver 1.1.1.1\n");  // replaced by the link
  fs::create_symlink("/usr/share/zoneinfo/UTC", tree / "etc/localtime");  // replaced by a file
  fs::create_directories(tree / "etc/systemd/system");
  writeFile(tree / "etc/systemd/system/tmp.mount", "[Mount]\n");  // replaced by the mask

  EnvTZ tz("Europe//Berlin/");
  // The username mixes a single quote, a dollar and a backtick to strain the shell quoting. One
  // package flag is a real boolean and the other the string "true"; only the boolean switches its
  // package on.
  auto payload = toSortedJson(qx::parse_json_strict(
      R"({"name": " web ", "username": "o'ne$`x", "password": "  pa ss  ", "package_kde": true, "package_xfce": "true"})"));
  prepareLegacyRootfsAssets(tree.string(), payload);

  EXPECT_EQ(modeOf(tree / "tmp"), 01777u);
  EXPECT_EQ(readFile(tree / "etc/timezone"), "Europe/Berlin\n");
  // symlink_status does not follow links, so a link to the right zone would fail here even though
  // its content would match on the next line.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree / "etc/localtime")));
  EXPECT_EQ(readFile(tree / "etc/localtime"), readFile("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_EQ(readFile(tree / "etc/hostname"), "web\n");
  EXPECT_EQ(readFile(tree / "etc/hosts"),
            "127.0.0.1 localhost\n127.0.1.1 web\n::1 localhost ip6-localhost ip6-loopback\n"
            "ff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n");
  EXPECT_EQ(linkOf(tree / "etc/resolv.conf"), "/run/systemd/resolve/stub-resolv.conf");
  for (const char* f : {"etc/timezone", "etc/localtime", "etc/hostname", "etc/hosts"}) EXPECT_EQ(modeOf(tree / f), 0644u) << f;

  // The seed: four lines, 0600, values literal to the shell, the password only as its hash.
  fs::path seed = tree / "etc/quenlix/seed.env";
  EXPECT_EQ(modeOf(seed), 0600u);
  std::string text = readFile(seed);
  EXPECT_EQ(text.find("pa ss"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // A single quote cannot be escaped inside single quotes. The text closes the quote, adds "'" in
  // double quotes and opens again, so o'ne becomes 'o'"'"'ne'. The prefix $6$ marks a SHA-512
  // crypt hash.
  EXPECT_TRUE(text.starts_with("QUENLIX_USERNAME='o'\"'\"'ne$`x'\nQUENLIX_PASSWORD='$6$")) << text;
  EXPECT_TRUE(text.ends_with("'\nQUENLIX_PKG_KDE=1\nQUENLIX_PKG_XFCE=0\n")) << text;
  EXPECT_EQ(shellValue(seed, "QUENLIX_USERNAME"), "o'ne$`x");
  std::string hash = shellValue(seed, "QUENLIX_PASSWORD");
  ASSERT_TRUE(hash.starts_with("$6$")) << hash;
  // crypt_r takes its salt from the finished hash, so hashing the right password again gives the
  // same string without the test knowing the salt. The struct must be zeroed before its first use.
  struct crypt_data cd {};
  const char* again = ::crypt_r("pa ss", hash.c_str(), &cd);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), hash);  // the trimmed password verifies
  // The untrimmed password must give another hash, which shows that trimming came before hashing.
  struct crypt_data cd2 {};
  EXPECT_NE(std::string(::crypt_r("  pa ss  ", hash.c_str(), &cd2)), hash);

  EXPECT_EQ(modeOf(tree / "usr/local/bin/quenlix-setup.sh"), 0755u);
  EXPECT_EQ(readFile(tree / "usr/local/bin/quenlix-setup.sh"), legacySetupScriptText());
  // bash -n parses the script without running it, so a syntax error shows up without touching the
  // host.
  EXPECT_EQ(std::system(("bash -n " + (tree / "usr/local/bin/quenlix-setup.sh").string()).c_str()), 0);
  EXPECT_EQ(modeOf(tree / "etc/systemd/system/quenlix-setup.service"), 0644u);
  EXPECT_EQ(readFile(tree / "etc/systemd/system/quenlix-setup.service"),
            "[Unit]\nDescription=Quenlix first boot setup\nConditionPathExists=/etc/quenlix/seed.env\n"
            "After=network-online.target\nWants=network-online.target\n\n"
            "[Service]\nType=oneshot\nExecStart=/usr/local/bin/quenlix-setup.sh\nRemainAfterExit=yes\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  // This link is what enabling the unit would create. Its target is the path as the booted system
  // sees it, without the tree's prefix.
  EXPECT_EQ(linkOf(tree / "etc/systemd/system/multi-user.target.wants/quenlix-setup.service"),
            "/etc/systemd/system/quenlix-setup.service");
  // A unit name linked to /dev/null is masked for systemd, so it cannot be started.
  EXPECT_EQ(linkOf(tree / "etc/systemd/system/systemd-firstboot.service"), "/dev/null");
  EXPECT_EQ(linkOf(tree / "etc/systemd/system/tmp.mount"), "/dev/null");
  for (const char* d : {"etc/quenlix", "usr/local/bin", "etc/systemd/system/multi-user.target.wants"})
    EXPECT_EQ(modeOf(tree / d), 0755u) << d;
}

TEST(RootfsAssets, SeedDefaults) {
  // A number as username falls back to root, a blank password stays empty instead of becoming the
  // hash of an empty text, and a string or absent package flag counts as 0.
  auto payload = toSortedJson(qx::parse_json_strict(R"({"name": "a", "username": 5, "password": "  ", "package_kde": "true"})"));
  EXPECT_EQ(legacySeedEnvText(payload),
            "QUENLIX_USERNAME='root'\nQUENLIX_PASSWORD=''\nQUENLIX_PKG_KDE=0\nQUENLIX_PKG_XFCE=0\n");
}

TEST(RootfsAssets, TimezoneNames) {
  EXPECT_EQ(normalizeTimezoneName("Asia//Shanghai/"), "Asia/Shanghai");
  EXPECT_EQ(normalizeTimezoneName("Europe\\Berlin"), "Europe/Berlin");
  // A name with a dot-dot part, or an absolute one, is rejected whole and gives "" instead of
  // being folded into something usable.
  EXPECT_EQ(normalizeTimezoneName("Asia/../../x"), "");
  EXPECT_EQ(normalizeTimezoneName("/usr/share/zoneinfo/UTC"), "");
  EXPECT_EQ(timezoneNameFromZoneinfoPath("/usr/share/zoneinfo/Asia/Shanghai"), "Asia/Shanghai");
  EXPECT_EQ(timezoneNameFromZoneinfoPath("../usr/share/zoneinfo/Asia/Shanghai"), "");
  TempDir t;
  fs::create_directories(t.path / "etc");
  try {
    // The name is well formed, but in the zone database it is a directory of zones, so the check
    // has to look at the file too.
    writeRootfsTimezone(t.path.string(), "Asia");
    ADD_FAILURE() << "a zone directory was accepted";
  } catch (const qx::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid timezone");
  }
  // The refusal has to come before the first write, or a half-done timezone would stay in the
  // tree.
  EXPECT_FALSE(fs::exists(t.path / "etc/timezone"));
}

// A tree from an image may hold links that point anywhere. Every write, chmod and removal stays
// inside the tree: the outside directory (and the host's own /etc) are left exactly as they were.
TEST(RootfsAssets, LinksNeverLeadOutOfTheTree) {
  struct Case {
    const char* what;
    const char* link;     // inside the tree
    std::string target;   // "@" stands for the outside directory's absolute path
  };
  const Case cases[] = {
      {"etc is the host's /etc", "etc", "/etc"},
      {"etc points at a directory outside", "etc", "@"},
      {"etc climbs out relatively", "etc", "../../../../../../../@"},
      {"tmp points outside (chmod 1777)", "tmp", "@"},
      {"usr points outside (the script)", "usr", "@"},
      {"systemd points outside (links and removals)", "etc/systemd", "@"},
      {"resolv.conf's directory is a link outside", "etc", "@/"},
  };
  struct stat hostBefore {};
  // The first case links to the real /etc, so its mode and the presence of /etc/quenlix are
  // recorded first; the machine may already have that directory.
  ASSERT_EQ(::stat("/etc", &hostBefore), 0);
  const bool hostHadQuenlix = fs::exists("/etc/quenlix");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::path outside = t.path / "outside";
    // The outside directory holds the very names the call writes or replaces, so an overwrite or a
    // removal through the link shows up as changed content or a missing entry.
    fs::create_directories(outside / "systemd/system");
    writeFile(outside / "hostname", "keep\n");
    writeFile(outside / "systemd/system/tmp.mount", "keep\n");
    // 0700 differs from both 0755 and 01777, so a chmod through the link cannot go unnoticed.
    fs::permissions(outside, fs::perms(0700));
    fs::path tree = t.path / "rootfs";
    fs::create_directories(tree);
    std::string target = c.target;
    // With outside at /tmp/x/outside, "@" becomes that path, while "../../../../../../../@"
    // becomes "../../../../../../../tmp/x/outside". Extra climbs stop at the root, so the depth of
    // the temporary directory matters little.
    if (auto at = target.find('@'); at != std::string::npos) {
      target = target.substr(0, at) + (target.starts_with("../") ? outside.relative_path().string() : outside.string()) +
               target.substr(at + 1);
    }
    fs::path link = tree / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);

    auto payload = toSortedJson(qx::parse_json_strict(R"({"name": "web", "password": "pw"})"));
    try {
      prepareLegacyRootfsAssets(tree.string(), payload);
    } catch (const qx::Error&) {
      // Refusing is fine; writing outside is not.
    }
    std::vector<std::string> names;
    // The walk covers every depth, so a stray new file anywhere outside changes the list.
    // Directory order is unspecified, hence the sort before comparing.
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(fs::relative(e.path(), outside).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hostname", "systemd", "systemd/system", "systemd/system/tmp.mount"}));
    EXPECT_EQ(readFile(outside / "hostname"), "keep\n");
    EXPECT_EQ(readFile(outside / "systemd/system/tmp.mount"), "keep\n");
    EXPECT_EQ(modeOf(outside), 0700u);
    EXPECT_EQ(linkOf(link), target);  // the link itself is left as it was
  }
  struct stat hostAfter {};
  ASSERT_EQ(::stat("/etc", &hostAfter), 0);
  EXPECT_EQ(hostAfter.st_mode, hostBefore.st_mode);
  EXPECT_EQ(fs::exists("/etc/quenlix"), hostHadQuenlix);
}

}  // namespace
}  // namespace qx::admin
