/*
 * Checks the rules that bring an instance record into its normal form, its conversion from and to
 * request payloads, its JSON file form, and the store that keeps one file per instance.
 * Normalising is the common thread: payload conversion applies it, and the store applies it on
 * reading and writes the result back if the file differs. The store tests work in a temporary
 * directory per test and often plant files by hand to stand for older, broken or foreign content.
 * Later tests cover reading while writes fail, rereading changed files, and a reader running
 * beside a writer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>

#include "instances/instance_state.h"
#include "test_util.h"

using namespace qx::admin;
using qxtest::FileWritesFail;
using qxtest::LogCapture;
using qxtest::readFile;
using qxtest::TempDir;
using qxtest::writeFile;

namespace {

payloadMap P(const char* json) { return payloadMap::parse(json); }

// Gives the exception text or an empty string, so a table can compare failures and successes the
// same way.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// In nat mode the SSH port is always 22. In host mode a positive port is kept, and -5 becomes 0,
// meaning no port. With SSH off the port is dropped in the host case shown. A forward without a
// target port uses the service port, such as 2222 on host, and falls back to 22 if there is none.
TEST(InstanceStateNormalize, SSHPortAndForwardRules) {
  struct Case {
    const char* name;
    bool ssh;
    const char* mode;
    std::int64_t port;
    bool fwd;
    std::int64_t fwdPort, fwdTarget;
    // Expected values after normalising; the last three are read through the effective port
    // methods rather than the raw fields.
    std::int64_t wantPort, wantService, wantFwdPort, wantFwdTarget;
  } cases[] = {
      {"nat forces 22", true, "nat", 2222, false, 0, 0, 22, 22, 0, 0},
      {"host keeps port", true, "host", 2222, false, 0, 0, 2222, 2222, 0, 0},
      {"host without port", true, "host", 0, false, 0, 0, 0, 0, 0, 0},
      {"ssh off", false, "host", 2222, false, 0, 0, 0, 0, 0, 0},
      {"negative port", true, "host", -5, false, 0, 0, 0, 0, 0, 0},
      {"forward off drops ports", true, "nat", 22, false, 4000, 22, 22, 22, 0, 0},
      {"forward default target nat", true, "nat", 0, true, 4000, 0, 22, 22, 4000, 22},
      {"forward default target host sshd", true, "host", 2222, true, 4000, 0, 2222, 2222, 4000, 2222},
      {"forward default target host no ssh", false, "host", 0, true, 4000, 0, 0, 0, 4000, 22},
      {"forward negative ports", true, "nat", 0, true, -1, -2, 22, 22, 0, 22},
  };
  for (const auto& c : cases) {
    instanceState s;
    s.Name = "box";
    s.EnableSSH = c.ssh;
    s.NetworkMode = c.mode;
    s.SSHPort = c.port;
    s.SSHForwardEnabled = c.fwd;
    s.SSHForwardPort = c.fwdPort;
    s.SSHForwardTargetPort = c.fwdTarget;
    // Set in every case to show that a disabled forward also loses its target host, not just its
    // ports.
    s.SSHForwardTarget = "other";
    normalizeInstanceState(s);
    EXPECT_EQ(s.SSHPort, c.wantPort) << c.name;
    EXPECT_EQ(s.effectiveSSHServicePort(), c.wantService) << c.name;
    EXPECT_EQ(s.effectiveSSHForwardPort(), c.wantFwdPort) << c.name;
    EXPECT_EQ(s.effectiveSSHForwardTargetPort(), c.wantFwdTarget) << c.name;
    if (!c.fwd) { EXPECT_EQ(s.SSHForwardTarget, "") << c.name; }
  }
}

TEST(InstanceStateNormalize, OtherFields) {
  // Zero and negative values both stand for unset and give the default of 7 days.
  for (std::int64_t days : {0, -3}) {
    instanceState s;
    s.AutoSnapshotMaxDays = days;
    s.SecurityLevel = "user";
    s.Name = "  box\t";
    // A provider needs both ids. The blank second one makes the pair count as empty, so the first
    // is not kept alone.
    s.WebshellProvider = {"pkg", " "};
    normalizeInstanceState(s);
    EXPECT_EQ(s.AutoSnapshotMaxDays, 7);
    EXPECT_EQ(s.SecurityLevel, "system");
    EXPECT_EQ(s.Name, "box");
    EXPECT_TRUE(s.WebshellProvider.isEmpty());
    EXPECT_FALSE(s.CreatedAt.empty());
  }
  // Combinations that only updates resolve stay as they are.
  instanceState s;
  // Each of these depends on a switch that is off here: MountDev, MountDocument and AutoSnapshot.
  s.AllowDiskDevice = true;
  s.MountDocumentReadOnly = true;
  s.AutoSnapshotPaused = true;
  normalizeInstanceState(s);
  EXPECT_TRUE(s.AllowDiskDevice && s.MountDocumentReadOnly && s.AutoSnapshotPaused);
}

TEST(InstanceStateConvert, FromCreatePayloadDefaults) {
  auto s = stateFromCreatePayload(P(R"({"name": "box"})"));
  EXPECT_TRUE(s.EnableSSH);
  EXPECT_EQ(s.SSHPort, 22);
  // The mode stays empty rather than being filled with "nat", yet the port above is still 22.
  EXPECT_EQ(s.NetworkMode, "");
  EXPECT_TRUE(s.VostrelEnabled);
  EXPECT_FALSE(s.SSHForwardEnabled || s.MountDev || s.AllowDiskDevice || s.MountDocument || s.MountClientFS ||
               s.AutoStart || s.AutoSnapshot || s.AutoSnapshotPaused);
  EXPECT_EQ(s.AutoSnapshotMaxDays, 7);
  EXPECT_EQ(s.SecurityLevel, "system");

  // Numbers: fractions cut, strings absent; switches only booleans.
  auto t = stateFromCreatePayload(
      P(R"({"name": "box", "network_mode": "host", "ssh_port": 2222.9, "enable_ssh": "yes", "auto_start": 1,
            "rootfs_dest_dir": " /qorapp/var/quenlix/rootfs/box ", "webshell_provider": {"package_id": "p", "resource_id": 3}})"));
  EXPECT_EQ(t.SSHPort, 2222);
  EXPECT_TRUE(t.EnableSSH);
  EXPECT_FALSE(t.AutoStart);
  EXPECT_EQ(t.RootfsPath, "/qorapp/var/quenlix/rootfs/box");
  EXPECT_TRUE(t.WebshellProvider.isEmpty());

  // The document uid becomes a directory name in the mount's source path, so "..", a slash and a
  // backslash are refused along with an absent uid. The error names the switch that needs the uid.
  struct Bad {
    const char* payload;
    const char* err;
  } bad[] = {
      {R"({"name": "Box"})", "invalid instance name"},
      {R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "invalid instance name"},
      {R"({"name": "-a"})", "invalid instance name"},
      {R"({"name": 7})", "invalid instance name"},
      {R"({"name": "box", "mount_document": true})", "mount_document requires document uid"},
      {R"({"name": "box", "mount_document": true, "document_uid": ".."})", "mount_document requires document uid"},
      {R"({"name": "box", "mount_document": true, "document_uid": "a/b"})", "mount_document requires document uid"},
      {R"({"name": "box", "mount_clientfs": true, "document_uid": "a\\b"})", "mount_clientfs requires document uid"},
  };
  for (const auto& b : bad) EXPECT_EQ(errorOf([&] { stateFromCreatePayload(P(b.payload)); }), b.err) << b.payload;
  // 63 characters is fine.
  EXPECT_NO_THROW(stateFromCreatePayload(P(R"({"name": "a12345678901234567890123456789012345678901234567890123456789012"})")));
}

TEST(InstanceStateConvert, ApplyUpdatePayload) {
  // Builds a fresh record for each block with the parent switches and their dependent settings all
  // on, so that one update can show what it takes down with it.
  auto base = [] {
    instanceState s;
    s.Name = "box";
    s.MountDev = true;
    s.AllowDiskDevice = true;
    s.MountDocument = true;
    s.MountDocumentReadOnly = true;
    s.DocumentUID = "1000";
    s.AutoSnapshot = true;
    s.AutoSnapshotPaused = true;
    s.AutoSnapshotMaxDays = 30;
    s.NetworkMode = "macvlan";
    s.NetworkIP = "10.0.0.2/24";
    s.TerminalTheme = "dark";
    s.EnableSSH = true;
    normalizeInstanceState(s);
    return s;
  };
  {
    auto s = base();
    // The parent switch wins: turning off mount_dev clears the disk device even though the same
    // payload asks for it.
    s.applyUpdatePayload(P(R"({"mount_dev": false, "allow_disk_device": true})"));
    EXPECT_FALSE(s.MountDev);
    EXPECT_FALSE(s.AllowDiskDevice);
  }
  {
    auto s = base();
    s.applyUpdatePayload(P(R"({"mount_document": false, "mount_document_readonly": true})"));
    EXPECT_FALSE(s.MountDocument);
    EXPECT_FALSE(s.MountDocumentReadOnly);
  }
  {
    auto s = base();
    // The paused flag is not in the payload but is cleared, as there is nothing left to pause.
    s.applyUpdatePayload(P(R"({"auto_snapshot": false})"));
    EXPECT_FALSE(s.AutoSnapshot);
    EXPECT_FALSE(s.AutoSnapshotPaused);
  }
  {
    auto s = base();
    // A key that is present can still be ignored. Zero days, an empty mode and an empty theme keep
    // the old values 30, "macvlan" and "dark". network_ip has no such rule: the number 5 reads as
    // an empty string and clears the address.
    s.applyUpdatePayload(P(R"({"auto_snapshot_max_days": 0, "network_mode": "", "network_ip": 5, "terminal_theme": ""})"));
    EXPECT_EQ(s.AutoSnapshotMaxDays, 30);
    EXPECT_EQ(s.NetworkMode, "macvlan");
    EXPECT_EQ(s.NetworkIP, "");
    EXPECT_EQ(s.TerminalTheme, "dark");
  }
  {
    auto s = base();
    auto created = s.CreatedAt;
    s.applyUpdatePayload(P(R"({"webshell_provider": {"package_id": "a", "resource_id": "b"}, "ssh_forward_enabled": true, "ssh_forward_port": 4022})"));
    EXPECT_EQ(s.WebshellProvider.key(), "a/b");
    EXPECT_EQ(s.effectiveSSHForwardPort(), 4022);
    // An update normalises the record again but must not give it a new creation time.
    EXPECT_EQ(s.CreatedAt, created);
    // A provider that is not an object clears the stored one instead of being skipped.
    s.applyUpdatePayload(P(R"({"webshell_provider": "x"})"));
    EXPECT_TRUE(s.WebshellProvider.isEmpty());
  }
}

TEST(InstanceStateConvert, CreatePayloadAndRoundTrip) {
  instanceState s;
  s.Name = "box";
  s.RootfsPath = "/qorapp/var/quenlix/rootfs/box";
  s.MountDocument = true;
  s.MountDocumentReadOnly = true;
  s.DocumentUID = "42";
  s.EnableSSH = true;
  s.VostrelEnabled = true;
  normalizeInstanceState(s);
  // The argument asks for an owner on bind mounts; only the document mount gets it. The whole text
  // is compared, so the order of mounts and keys counts too. MountDocumentReadOnly shows up as
  // read_only on that same mount.
  auto body = s.toCreatePayloadWithBindMountOwner(true);
  EXPECT_EQ(body["bind_mounts"].dump(),
            R"([{"read_only":false,"source_path":"/qorapp/run/vostrel","target_path":"/run/vostrel"},)"
            R"({"owner":"1000:1000","read_only":true,"source_path":"/qorapp/document/42","target_path":"/qorapp/document"}])");
  // The path is sent under the name used for creation, and the stored name must not appear beside
  // it.
  EXPECT_EQ(body["rootfs_dest_dir"], "/qorapp/var/quenlix/rootfs/box");
  EXPECT_FALSE(body.contains("rootfs_path"));
  EXPECT_FALSE(body.contains("enable_ssh"));

  instanceState noRoot = s;
  noRoot.RootfsPath.clear();
  // Without a root path there is nothing to create the instance from, so the conversion throws
  // rather than sending an empty path.
  EXPECT_EQ(errorOf([&] { noRoot.toCreatePayloadWithBindMountOwner(false); }),
            "instance rootfs_path is not available for runtime recovery");

  auto back = stateFromCreatePayload(s.toPayloadMap());
  // Made equal first, so the comparison covers the other fields without depending on the clock.
  back.CreatedAt = s.CreatedAt;
  EXPECT_EQ(back, s);

  auto row = s.toListMap();
  // A list row has a status although the record was given none.
  EXPECT_EQ(row["status"], "stopped");
  EXPECT_EQ(row["ssh_service_port"], 22);
  EXPECT_FALSE(row.contains("locale"));
  EXPECT_FALSE(row.contains("debian_version"));
  // distro_version is present even when empty, whereas the older key debian_version is not part of
  // the row.
  EXPECT_TRUE(row.contains("distro_version"));
}

TEST(InstanceStateFile, EncodeDecode) {
  instanceState s;
  s.Name = "box";
  s.Username = "a<b>&c";
  normalizeInstanceState(s);
  // A fixed time, set after normalising.
  s.CreatedAt = "2025-01-02T03:04:05Z";
  auto enc = encodeInstanceStateFile(s);
  EXPECT_EQ(enc.back(), '}');
  EXPECT_NE(enc.find(R"("username": "a\u003cb\u003e\u0026c")"), std::string::npos) << enc;
  // An empty provider is still written as an empty object, while an empty root path is left out
  // altogether.
  EXPECT_NE(enc.find(R"("webshell_provider": {})"), std::string::npos) << enc;
  EXPECT_EQ(enc.find("rootfs_path"), std::string::npos);
  // Key order is the field order.
  EXPECT_LT(enc.find("\"name\""), enc.find("\"security_level\""));
  EXPECT_LT(enc.find("\"auto_snapshot_max_days\""), enc.find("\"webshell_provider\""));
  EXPECT_LT(enc.find("\"webshell_provider\""), enc.find("\"created_at\""));
  EXPECT_EQ(decodeInstanceStateFile(enc), s);

  // Wrong JSON types make the file unreadable; unknown keys are ignored.
  EXPECT_NE(errorOf([] { decodeInstanceStateFile(R"({"name": "a", "ssh_port": 22.5})"); }), "");
  EXPECT_NE(errorOf([] { decodeInstanceStateFile(R"({"name": "a", "enable_ssh": "true"})"); }), "");
  EXPECT_NE(errorOf([] { decodeInstanceStateFile(R"({"name": "a", "webshell_provider": "x"})"); }), "");
  EXPECT_EQ(errorOf([] { decodeInstanceStateFile(R"({"name": "a", "future": [1]})"); }), "");
  // Absent from the file, this switch reads as on, so records written before it existed keep it
  // enabled.
  EXPECT_TRUE(decodeInstanceStateFile(R"({"name": "a"})").VostrelEnabled);
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir() { return tmp.str() + "/instances"; }
  // Takes its path from tmp, so it has to be declared after it; on teardown the store then goes
  // before its directory.
  instanceStateStore store{tmp.str() + "/instances", "app.me"};
};

TEST_F(StoreTest, SaveLoadListDelete) {
  instanceState s;
  s.Name = "web";
  s.RootfsPath = "/qorapp/var/quenlix/rootfs/web";
  // Nothing in this test creates the instances directory; the modes checked below cover both the
  // directory and the file.
  store.save(s);
  auto path = dir() + "/web.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  auto bytes = readFile(path);
  EXPECT_EQ(bytes.back(), '}');

  // The name is trimmed before it is checked and turned into a path.
  auto loaded = store.load(" web ");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->RootfsPath, s.RootfsPath);
  // Reading a normalised file does not rewrite it.
  auto mtimeBefore = std::filesystem::last_write_time(path);
  store.list();
  EXPECT_EQ(std::filesystem::last_write_time(path), mtimeBefore);
  EXPECT_EQ(readFile(path), bytes);

  store.remove("web");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing an instance that is already gone is not an error.
  EXPECT_NO_THROW(store.remove("web"));
  EXPECT_FALSE(store.load("web"));
}

TEST_F(StoreTest, NormalisesAndRewritesOnRead) {
  // Several things here are not in normal form: the security level, port 2222 under nat, and the
  // absent vostrel switch and creation time. One load must correct them all, in the result and on
  // disk.
  writeFile(dir() + "/a.json", R"({"name": "a", "security_level": "user", "enable_ssh": true, "network_mode": "nat", "ssh_port": 2222})");
  auto a = store.load("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->VostrelEnabled);
  EXPECT_EQ(a->SecurityLevel, "system");
  EXPECT_EQ(a->SSHPort, 22);
  auto rewritten = readFile(dir() + "/a.json");
  EXPECT_NE(rewritten.find(R"("vostrel_enabled": true)"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("security_level": "system")"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("created_at")"), std::string::npos);
  // A trailing newline alone is no difference.
  writeFile(dir() + "/a.json", rewritten + "\n");
  store.load("a");
  EXPECT_EQ(readFile(dir() + "/a.json"), rewritten + "\n");
}

TEST_F(StoreTest, ListRules) {
  writeFile(dir() + "/b.json", R"({"name": "b"})");
  writeFile(dir() + "/b2.json", R"({"name": "b"})");      // same name twice: both listed
  writeFile(dir() + "/empty.json", R"({"name": ""})");    // dropped but rewritten
  writeFile(dir() + "/evil.json", R"({"name": "../x"})");  // never listed
  writeFile(dir() + "/notes.txt", "x");
  // The name inside is valid but the file name is not, and the file name decides whether a file is
  // considered.
  writeFile(dir() + "/Upper.json", R"({"name": "upper"})");
  std::filesystem::create_directories(dir() + "/sub.json");
  auto all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "b");
  EXPECT_EQ(all[1].Name, "b");
  EXPECT_NE(readFile(dir() + "/empty.json").find("created_at"), std::string::npos);

  writeFile(dir() + "/c.json", "{not json");
  // One broken file fails the whole list. The second call shows that the failure repeats as long
  // as the file stays broken, and that removing it is enough to recover.
  EXPECT_THROW(store.list(), std::exception);
  EXPECT_THROW(store.list(), std::exception);
  std::filesystem::remove(dir() + "/c.json");
  EXPECT_EQ(store.list().size(), 2u);
}

// list() decodes a file again only when it changed since it was last read: a
// file rewritten in place (same inode, same size, its old modification time
// put back) is still read anew, and so are files replaced or removed.
TEST_F(StoreTest, ListReadsChangedFilesAnew) {
  instanceState s;
  s.Name = "a";
  s.RootfsPath = "/qorapp/var/quenlix/rootfs/a1";
  store.save(s);
  s.Name = "b";
  store.save(s);
  auto path = dir() + "/a.json";
  std::string bytes = readFile(path);
  // Files touched within the last two seconds are never taken from memory:
  // age both, so the next list keeps them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The first list reads the aged files and the second may use what was remembered; both must give
  // the same answer.
  ASSERT_EQ(store.list().size(), 2u);
  ASSERT_EQ(store.list()[0].RootfsPath, "/qorapp/var/quenlix/rootfs/a1");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string changed = bytes;
  // Nine characters replace nine, so the file size cannot reveal the change.
  changed.replace(changed.find("rootfs/a1"), 9, "rootfs/a2");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);  // same inode
    f << changed;
  }
  // Puts back both the access and modification times. The inode's change time cannot be set this
  // way and moves with the write, so it still tells the file was touched.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].RootfsPath, "/qorapp/var/quenlix/rootfs/a2");

  // The remembered record for b must give way to the new content, and a must vanish with its file.
  writeFile(dir() + "/b.json", R"({"name": "b", "rootfs_path": "/qorapp/var/quenlix/rootfs/b2"})");
  std::filesystem::remove(path);
  all = store.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].RootfsPath, "/qorapp/var/quenlix/rootfs/b2");
}

// The same text must come from loading one record and from listing, and the broken file must not
// be overwritten.
TEST_F(StoreTest, MalformedFileGivesTheDecodersText) {
  struct Case {
    const char* file;
    const char* error;
  };
  // A file cut off in the middle gives the same text as an empty one. For a nested value the error
  // names only the inner key, package_id, not the object around it.
  const Case cases[] = {
      {"{not json", "invalid character 'n' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
      {R"({"name": "a")", "unexpected end of JSON input"},
      {R"({"name": "a"} {"name": "b"})", "invalid character '{' after top-level value"},
      {"[1]", "json: cannot unmarshal array into object"},
      {R"({"name": "a", "ssh_port": "22"})", R"(json: cannot unmarshal string into field "ssh_port" of type int64)"},
      {R"({"name": "a", "enable_ssh": 1})", R"(json: cannot unmarshal number 1 into field "enable_ssh" of type bool)"},
      {R"({"name": "a", "webshell_provider": {"package_id": 7}})",
       R"(json: cannot unmarshal number 7 into field "package_id" of type string)"},
  };
  for (const auto& c : cases) {
    writeFile(dir() + "/a.json", c.file);
    EXPECT_EQ(errorOf([&] { store.load("a"); }), c.error) << c.file;
    EXPECT_EQ(errorOf([&] { store.list(); }), c.error) << c.file;
    EXPECT_EQ(readFile(dir() + "/a.json"), c.file);
  }
}

// A full disk must not turn a read into a failure: the record read is served, the failed
// rewrite is logged, and the file stays as it was until a later read can rewrite it.
TEST_F(StoreTest, ReadsServeWhatTheyReadWhenTheRewriteFails) {
  instanceState b;
  b.Name = "b";
  // Saved while writing still works, so b is already in normal form and a.json is the file that
  // needs a rewrite.
  store.save(b);
  const std::string old = R"({"name": "a", "security_level": "user", "enable_ssh": true, "network_mode": "nat", "ssh_port": 2222})";
  writeFile(dir() + "/a.json", old);
  LogCapture log;
  std::string listError, loadError, saveError;
  std::vector<instanceState> listed;
  std::optional<instanceState> loaded;
  {
    // Lives only to the end of this block; the checks and the last load below need working writes.
    FileWritesFail full;
    listError = errorOf([&] { listed = store.list(); });
    loadError = errorOf([&] { loaded = store.load("a"); });
    // An explicit save is a different matter from a rewrite after reading, so its error is not
    // swallowed.
    saveError = errorOf([&] { store.save(b); });
  }
  EXPECT_EQ(listError, "");
  EXPECT_EQ(loadError, "");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "a");
  EXPECT_EQ(listed[0].SecurityLevel, "system");
  EXPECT_EQ(listed[0].SSHPort, 22);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->SecurityLevel, "system");
  // A write asked for still reports its failure.
  EXPECT_NE(saveError.find("file too large"), std::string::npos) << saveError;
  EXPECT_EQ(readFile(dir() + "/a.json"), old);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir())) files.push_back(e.path().filename());
  // The directory iterator gives no fixed order, so the names are sorted before comparing.
  // Anything besides these two would be a leftover temporary file.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.json", "b.json"}));
  auto logged = log.text();
  EXPECT_NE(logged.find("rewrite normalized " + dir() + "/a.json failed: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("file too large"), std::string::npos) << logged;

  // With writes working again, an ordinary load completes the rewrite that failed before.
  ASSERT_TRUE(store.load("a"));
  EXPECT_NE(readFile(dir() + "/a.json").find(R"("security_level": "system")"), std::string::npos);
}

TEST_F(StoreTest, NamesOutsidePatternTouchNothing) {
  // Placed one level above the store's directory, exactly where "../x" would lead if it were
  // joined to the path unchecked.
  writeFile(tmp.str() + "/x.json", R"({"name": "x"})");
  for (const char* bad : {"../x", "a/b", "", "Box", "..", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(store.load(bad)) << bad;
    EXPECT_NO_THROW(store.remove(bad)) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.str() + "/x.json"));
  instanceState box;
  box.Name = "Box";
  // Loading and removing treat a bad name as not found, but saving must throw, since returning
  // quietly would lose the record.
  EXPECT_EQ(errorOf([&] { store.save(box); }), "invalid instance name");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/Box.json"));
}

TEST_F(StoreTest, ConcurrentReadersNeverSeeTornFile) {
  instanceState s;
  s.Name = "web";
  // A large record makes each write take longer, which gives the reader more chance to meet one in
  // progress.
  s.Username = std::string(100000, 'u');
  store.save(s);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    // A separate store on the same directory shares only the files with the writer, so nothing
    // held in the writer's memory can hide a torn read.
    instanceStateStore other(dir(), "");
    while (!stop) {
      try {
        auto got = other.load("web");
        // The file exists before the thread starts and is only ever replaced, so not finding it is
        // as wrong as finding half of it.
        if (!got) ++bad;
      } catch (...) {
        // Counted here because an exception leaving the thread function would end the whole
        // program.
        ++bad;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Each round has a different length, so a mix of old and new content would not decode as a
    // complete record.
    s.Username = std::string(100000 + i, 'u');
    store.save(s);
  }
  // Must come before join, as the reader loops until it sees this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // After 201 saves the directory holds just the record itself, with no temporary files.
  for (const auto& e : std::filesystem::directory_iterator(dir())) EXPECT_EQ(e.path().filename(), "web.json");
}
