// The managed SSH set-up written into an instance's root file system, its exit-marker results,
// the readiness store and the probe's reading of its output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <functional>
#include <thread>

#include <qx/text.hpp>

#include <qx/error.hpp>

#include "ssh/managed_ssh_runtime.h"
#include "ssh/managed_ssh_service.h"

namespace fs = std::filesystem;
using namespace qx::admin;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails as an ordinary mismatch and not by an exception. Binary mode keeps every
// byte, including a carriage return.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// step sees the whole content. Opening goes through a symlink at p; a test that wants a regular
// file where a link stands must remove the link first.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class TempDir {
 public:
  // mkdtemp writes the chosen name over the X's in place, hence the mutable tmpl.data(); tmpl is
  // copied into path_ only after that call has returned.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qx-managed-ssh-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. remove_all
  // deletes symlinks themselves and does not descend into their targets.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// Fields not set here keep the defaults of instanceState. No value is checked or adjusted, so
// tests can pass blank roots, port 0 or an empty mode straight to the code under test.
instanceState sshState(const std::string& root, bool ssh, const std::string& mode, std::int64_t port) {
  instanceState s;
  s.Name = "box";
  s.RootfsPath = root;
  s.EnableSSH = ssh;
  s.NetworkMode = mode;
  s.SSHPort = port;
  return s;
}

// lstat reports on a link itself, not on its target. The mask drops the file type bits, and st
// starts zeroed, so a missing path reads as mode 0 and matches none of the expected modes.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ManagedSSHFiles, FourFilesFollowTheSettings) {
  TempDir t;
  std::string root = t.str() + "/root";
  fs::create_directories(root);
  ::umask(077);  // the modes are set, not left to the umask
  writeManagedInstanceSSHAssets(sshState(root, true, "host", 2222));
  ::umask(022);
  EXPECT_EQ(readFile(root + "/etc/quenlix/hux-ssh.env"),
            "QUENLIX_HUX_SSH_ENABLE='1'\nQUENLIX_HUX_SSH_PORT='2222'\nQUENLIX_HUX_SSH_NETWORK_MODE='host'\n");
  // With the umask at 077, a file merely created with 0644 would end as 0600 and a directory with
  // 0755 as 0700, so these checks pass only if the writer sets the modes explicitly.
  EXPECT_EQ(modeOf(root + "/etc/quenlix/hux-ssh.env"), 0644u);
  EXPECT_EQ(modeOf(root + "/etc/quenlix"), 0755u);
  EXPECT_EQ(modeOf(root + "/usr/local/bin/quenlix-hux-ssh-setup.sh"), 0755u);
  EXPECT_EQ(modeOf(root + "/etc/systemd/system/quenlix-hux-ssh-setup.service"), 0644u);
  EXPECT_EQ(readFile(root + "/etc/systemd/system/quenlix-hux-ssh-setup.service"), managedSSHUnitContent());
  // The target is an absolute path as seen from inside the instance. It is compared as text,
  // because resolving it here would lead to this machine's /etc and not to the one under root.
  EXPECT_EQ(fs::read_symlink(root + "/etc/systemd/system/multi-user.target.wants/quenlix-hux-ssh-setup.service"),
            "/etc/systemd/system/quenlix-hux-ssh-setup.service");

  // A nat instance listens on 22 whatever port is stored; SSH off writes zeros.
  writeManagedInstanceSSHAssets(sshState(root, true, "nat", 2222));
  EXPECT_EQ(readFile(root + "/etc/quenlix/hux-ssh.env"),
            "QUENLIX_HUX_SSH_ENABLE='1'\nQUENLIX_HUX_SSH_PORT='22'\nQUENLIX_HUX_SSH_NETWORK_MODE='nat'\n");
  // Port 0 is accepted here because SSH is off; with SSH on, a host network instance with port 0
  // is an error (see RootPathRules). The empty mode is written as 'host'.
  writeManagedInstanceSSHAssets(sshState(root, false, "", 0));
  EXPECT_EQ(readFile(root + "/etc/quenlix/hux-ssh.env"),
            "QUENLIX_HUX_SSH_ENABLE='0'\nQUENLIX_HUX_SSH_PORT='0'\nQUENLIX_HUX_SSH_NETWORK_MODE='host'\n");
}

TEST(ManagedSSHFiles, EveryEnvValueIsQuotedForTheShell) {
  TempDir t;
  std::string root = t.str() + "/root";
  fs::create_directories(root);
  // The value closes a single quote, tries to run touch, then opens another quote around two
  // command substitutions. With plain quotes put around it and no escaping, sourcing the file
  // would create the pwned file.
  std::string mode = "nat'; touch " + t.str() + "/pwned; echo '$(id)`id`";
  writeManagedInstanceSSHAssets(sshState(root, true, mode, 22));
  // Sourced the way the set-up script sources it, the value reads back as it was.
  std::string cmd = "set -a; . " + root + "/etc/quenlix/hux-ssh.env; printf %s \"$QUENLIX_HUX_SSH_NETWORK_MODE\" > " +
                    t.str() + "/mode";
  // Two shells read this: the one started by system() strips the shell_quote layer, and bash then
  // gets cmd as a single argument, with its $ and inner quotes untouched. printf %s adds no
  // newline, so the file can be compared exactly.
  ASSERT_EQ(std::system(("/bin/bash -c " + qx::shell_quote(cmd)).c_str()), 0);
  EXPECT_EQ(readFile(t.str() + "/mode"), mode);
  EXPECT_FALSE(fs::exists(t.str() + "/pwned"));
}

TEST(ManagedSSHFiles, LinksOutOfTheTreeAreRefusedAndTheHostIsUntouched) {
  TempDir t;
  // This directory plays the host. It lies beside the instance root, not under it, so any change
  // in it means a write left the tree.
  std::string host = t.str() + "/host";
  writeFile(host + "/passwd", "host file\n");
  fs::create_directories(host + "/wants");
  writeFile(host + "/wants/keep", "keep\n");
  struct caseRow {
    const char* what;
    // Puts one hostile link into a fresh, empty root before the writer runs.
    std::function<void(const std::string& root)> plant;
  };
  const caseRow cases[] = {
      {"env file linked to a host file (absolute)",
       [&](const std::string& root) {
         fs::create_directories(root + "/etc/quenlix");
         fs::create_symlink(host + "/passwd", root + "/etc/quenlix/hux-ssh.env");
       }},
      {"env file linked out with ..",
       [&](const std::string& root) {
         fs::create_directories(root + "/etc/quenlix");
         // The link is resolved from root/etc/quenlix: three steps up reach the temporary
         // directory that holds root, and host/passwd lies there.
         fs::create_symlink("../../../host/passwd", root + "/etc/quenlix/hux-ssh.env");
       }},
      {"etc itself linked to a host directory",
       [&](const std::string& root) { fs::create_symlink(host, root + "/etc"); }},
      {"the script's directory linked out",
       [&](const std::string& root) {
         fs::create_directories(root + "/usr/local");
         fs::create_symlink(host, root + "/usr/local/bin");
       }},
      {"the unit link's directory linked to a host directory",
       [&](const std::string& root) {
         fs::create_directories(root + "/etc/systemd/system");
         fs::create_symlink(host + "/wants", root + "/etc/systemd/system/multi-user.target.wants");
       }},
  };
  for (const auto& c : cases) {
    // The root is rebuilt for each row, so a link planted by one case cannot cause the refusal
    // expected in the next. The host directory is kept throughout, as removing root deletes only
    // the links to it.
    std::string root = t.str() + "/root";
    fs::remove_all(root);
    fs::create_directories(root);
    c.plant(root);
    EXPECT_THROW(writeManagedInstanceSSHAssets(sshState(root, true, "nat", 22)), qx::Error) << c.what;
    EXPECT_EQ(readFile(host + "/passwd"), "host file\n") << c.what;
    EXPECT_EQ(readFile(host + "/wants/keep"), "keep\n") << c.what;
    std::vector<std::string> names;
    // The content checks above would miss a newly created entry, such as a quenlix directory made
    // through the linked etc, so the top-level names are compared too. They are sorted because
    // directory_iterator gives no fixed order.
    for (const auto& e : fs::directory_iterator(host)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"passwd", "wants"})) << c.what;
  }
}

TEST(ManagedSSHFiles, WhateverSitsAtTheUnitLinkIsReplacedWithoutFollowingLinks) {
  TempDir t;
  std::string root = t.str() + "/root";
  std::string host = t.str() + "/host";
  writeFile(host + "/keep", "keep\n");
  std::string link = root + "/etc/systemd/system/multi-user.target.wants/quenlix-hux-ssh-setup.service";
  // A directory holding a link to a host directory: removed, the host directory stays.
  fs::create_directories(link);
  // A removal that followed this link would delete host/keep, which is checked after the call.
  fs::create_symlink(host, link + "/escape");
  ensureManagedSSHUnitEnabled(root);
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/quenlix-hux-ssh-setup.service");
  EXPECT_EQ(readFile(host + "/keep"), "keep\n");
  // A regular file, then a wrong link: replaced; a correct link is left as it is.
  fs::remove(link);
  // The correct link was removed just before; otherwise this write would go through it to the
  // absolute path in this machine's /etc.
  writeFile(link, "x");
  ensureManagedSSHUnitEnabled(root);
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove(link);
  // This link points at a file, so replacing it by writing through it would change the content of
  // host/keep.
  fs::create_symlink(host + "/keep", link);
  ensureManagedSSHUnitEnabled(root);
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/quenlix-hux-ssh-setup.service");
  EXPECT_EQ(readFile(host + "/keep"), "keep\n");
}

TEST(ManagedSSHFiles, RootPathRules) {
  TempDir t;
  // With SSH off, a root made only of spaces is accepted without an error; with SSH on, an empty
  // root is refused by the first row below.
  EXPECT_NO_THROW(writeManagedInstanceSSHAssets(sshState("  ", false, "nat", 0)));
  struct row {
    instanceState state;
    std::string error;
  };
  writeFile(t.str() + "/file", "");
  // Each row has one fault only: the port row uses a directory that exists, and the other two use
  // nat, which needs no stored port.
  const row rows[] = {
      {sshState("", true, "nat", 22), "instance rootfs_path is required for ssh setup"},
      {sshState(t.str(), true, "host", 0), "ssh port is required for host network instances"},
      {sshState(t.str() + "/file", true, "nat", 22), "instance rootfs_path is not a directory"},
  };
  for (const auto& r : rows) {
    // The exception is caught by hand because its exact text matters; ADD_FAILURE covers a call
    // that returns without throwing.
    try {
      writeManagedInstanceSSHAssets(r.state);
      ADD_FAILURE() << "no error, wanted " << r.error;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), r.error);
    }
  }
  // For a root that does not exist only the exception type is fixed, not its message.
  EXPECT_THROW(writeManagedInstanceSSHAssets(sshState(t.str() + "/missing", true, "nat", 22)), qx::Error);
}

TEST(ManagedSSHResult, MarkerParsing) {
  struct row {
    std::string output;
    int status;
    std::string message;
    std::string error;
  };
  // The last marker decides: in the second row status 7 wins and the earlier marker stays in the
  // message as plain text. Text after the deciding marker is dropped, as "rest" shows, and spaces
  // or a carriage return around the number are ignored.
  const row rows[] = {
      {"some text\r\n__QUENLIX_HUX_SSH_EXIT__:0\r\n", 0, "some text", ""},
      {"a\n__QUENLIX_HUX_SSH_EXIT__:1\nb\n__QUENLIX_HUX_SSH_EXIT__:7\n", 7, "a\n__QUENLIX_HUX_SSH_EXIT__:1\nb", ""},
      {"__QUENLIX_HUX_SSH_EXIT__: -3 \nrest", -3, "", ""},
      {"__QUENLIX_HUX_SSH_EXIT__:x\n", 0, "", "invalid ssh setup exit code"},
      {"__QUENLIX_HUX_SSH_EXIT__:\n", 0, "", "invalid ssh setup exit code"},
      {"no marker at all", 0, "", "ssh setup result marker is missing"},
  };
  for (const auto& r : rows) {
    try {
      auto got = parseManagedInstanceSSHResult(r.output);
      // Catches a row that should have thrown but returned. The reverse is caught below, where an
      // unexpected exception's text is compared with the row's empty error.
      EXPECT_EQ(r.error, "") << r.output;
      EXPECT_EQ(got.status, r.status) << r.output;
      EXPECT_EQ(got.message, r.message) << r.output;
    } catch (const qx::Error& e) {
      EXPECT_EQ(std::string(e.what()), r.error) << r.output;
    }
  }
}

// The unit wait script against a fake systemctl: no answer and a failed unit are not success.
TEST(ManagedSSHUnitWait, NoAnswerOrAFailedUnitIsNotReady) {
  TempDir t;
  std::string bin = t.str() + "/bin";
  fs::create_directories(bin);
  struct row {
    const char* what;
    std::string active, sub;
    bool listUnitsWorks;
    int status;
    std::string says;
  };
  const row rows[] = {
      {"finished oneshot", "active", "exited", true, 0, ""},
      {"failed unit", "failed", "failed", true, 1, "failed (ActiveState=failed SubState=failed)"},
      {"no answer from systemd", "", "", false, 1, "state is unavailable"},
  };
  // The script looks for the unit's file in the system's unit directories: use one this machine has.
  std::string unit;
  for (const char* d : {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"}) {
    // With an error_code, a directory that does not exist gives an empty loop and no exception, so
    // the search moves on to the next one.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      if (e.path().extension() == ".service" && e.is_regular_file()) {
        unit = e.path().filename().string();
        break;
      }
    }
    if (!unit.empty()) break;
  }
  if (unit.empty()) GTEST_SKIP() << "no systemd unit file on this machine for the wait script to find";
  for (const auto& r : rows) {
    // The fake picks its answer from the subcommand and the property name, and gives an empty line
    // for any other property. In the no-answer row list-units fails, while show still exits 0 with
    // empty values.
    writeFile(bin + "/systemctl",
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  list-units) " + std::string(r.listUnitsWorks ? "exit 0" : "exit 1") + " ;;\n"
              "  show) case \"$2\" in\n"
              "    --property=ActiveState) printf '%s\\n' '" + r.active + "' ;;\n"
              "    --property=SubState) printf '%s\\n' '" + r.sub + "' ;;\n"
              "    *) printf '\\n' ;;\n"
              "  esac ;;\n"
              "esac\n");
    // Any sleep the script makes returns at once, so waiting costs the test no real time.
    writeFile(bin + "/sleep", "#!/bin/sh\nexit 0\n");
    writeFile(bin + "/journalctl", "#!/bin/sh\necho 'unit log: bad config line 3'\n");
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    fs::permissions(bin + "/sleep", fs::perms::owner_all);
    fs::permissions(bin + "/journalctl", fs::perms::owner_all);
    std::string script = managedUnitWaitScript(unit);
    writeFile(t.str() + "/wait.sh", script);
    // bin comes first in PATH, so the fakes hide the real tools while the other commands are still
    // found. The script's exit status is not used; the result comes from the marker in its output,
    // and a missing marker makes the parser throw.
    std::string cmd = "PATH=" + bin + ":/usr/bin:/bin /bin/sh " + t.str() + "/wait.sh > " + t.str() + "/out 2>&1";
    std::system(cmd.c_str());
    std::string out = readFile(t.str() + "/out");
    auto got = parseManagedInstanceSSHResult(out);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << out;
    // An empty says is found at position 0 of any string, so the finished row puts no demand on
    // the message.
    EXPECT_NE(got.message.find(r.says), std::string::npos) << r.what << ": " << out;
    // A failed unit's error carries its journal.
    EXPECT_EQ(got.message.find("unit log: bad config line 3") != std::string::npos, r.active == "failed")
        << r.what << ": " << out;
  }
}

TEST(SSHServiceRuntime, StoreNormalisesAndWritesAtomically) {
  TempDir t;
  std::string path = t.str() + "/run/quenlix/ssh-service-runtime.json";
  sshServiceRuntimeStore store(path);
  EXPECT_TRUE(store.load().empty());
  // The name is trimmed to "box". Port 70000 is above 65535 and the error is blank, so both are
  // left out of the file and only "ready" remains.
  store.update(" box ", {true, 70000, "  "});
  // A name that is blank after trimming stores nothing; the exact text below has no entry for it.
  store.update("   ", {true, 22, ""});
  store.update("other", {false, 2222, " down \n"});
  // Comparing the whole text fixes the sorted keys, the two-space indent and the lack of a final
  // newline, and shows that the parent directories were created by update.
  EXPECT_EQ(readFile(path),
            "{\n  \"instances\": {\n    \"box\": {\n      \"ready\": true\n    },\n    \"other\": {\n"
            "      \"detected_port\": 2222,\n      \"error\": \"down\",\n      \"ready\": false\n    }\n  }\n}");
  EXPECT_EQ(modeOf(path), 0644u);
  store.remove("box");
  auto entries = store.load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["other"].detectedPort, 2222);
  // A file that does not parse is an error, and update leaves it as it was.
  writeFile(path, "{broken");
  EXPECT_THROW(store.load(), qx::Error);
  EXPECT_THROW(store.update("x", {true, 0, ""}), qx::Error);
  EXPECT_EQ(readFile(path), "{broken");
}

TEST(SSHServiceRuntime, ConcurrentRecordersLoseNoEntry) {
  TempDir t;
  std::string path = t.str() + "/rt.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      sshServiceRuntimeStore store(path);  // stores of one file share the process's lock
      // An update reads the file, changes one entry and writes everything back; without a shared
      // lock, two threads could start from the same content and the later write would lose the
      // other's entry. Every name is distinct, such as box3-7, so 8 threads with 20 updates must
      // leave 160 entries.
      for (int j = 0; j < 20; ++j) store.update("box" + std::to_string(i) + "-" + std::to_string(j), {true, 22, ""});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sshServiceRuntimeStore(path).load().size(), 160u);
}

// The probe script against fake systemd tools: an SSH unit that is neither active nor answering
// reports its journal, or its status when the journal holds nothing of it.
TEST(SSHServiceRuntime, ProbeReportsWhatIsWrongWithAnInactiveUnit) {
  TempDir t;
  std::string bin = t.str() + "/bin";
  fs::create_directories(bin);
  // The pattern joins the first, second and fourth arguments and skips the third. Only ssh.service
  // counts as loaded, so the script has to pass over sshd.service. status exits 3, as systemctl
  // does for a unit that is not running, and its text must be reported all the same.
  writeFile(bin + "/systemctl",
            "#!/bin/sh\n"
            "case \"$1 $2 $4\" in\n"
            "  'show --property=LoadState sshd.service') echo not-found ;;\n"
            "  'show --property=LoadState ssh.service') echo loaded ;;\n"
            "  'show --property=ActiveState'*) echo inactive ;;\n"
            "  status*) echo \"$2: Loaded: loaded (disabled) Active: inactive (dead)\"; exit 3 ;;\n"
            "esac\n");
  // The key scan always fails, so no port seems to have an SSH server answering.
  writeFile(bin + "/ssh-keyscan", "#!/bin/sh\nexit 1\n");
  for (const char* f : {"/systemctl", "/ssh-keyscan"}) fs::permissions(bin + f, fs::perms::owner_all);
  const std::string status = "ssh.service: Loaded: loaded (disabled) Active: inactive (dead)";
  struct row {
    const char* what;
    std::string journal;  // the fake journalctl's script body
    std::string error;
  };
  // The first three rows fall back to the unit's status. Since the error is compared exactly,
  // neither the "No entries" line nor the journal's stderr text may slip into it.
  const row rows[] = {
      {"journal without entries", "echo '-- No entries --'", status},
      {"empty journal", "exit 0", status},
      {"journal fails", "echo 'no journal' >&2; exit 1", status},
      {"journal lines", "echo 'sshd[7]: bad config line 3'", "sshd[7]: bad config line 3"},
  };
  for (const auto& r : rows) {
    writeFile(bin + "/journalctl", "#!/bin/sh\n" + r.journal + "\n");
    fs::permissions(bin + "/journalctl", fs::perms::owner_all);
    writeFile(t.str() + "/probe.sh", managedSSHProbeScript(2299));
    std::string cmd = "PATH=" + bin + ":/usr/bin:/bin /bin/sh " + t.str() + "/probe.sh > " + t.str() + "/out 2>&1";
    std::system(cmd.c_str());
    std::string out = readFile(t.str() + "/out");
    auto e = managedSSHEntryFromProbeOutput(out);
    EXPECT_FALSE(e.ready) << r.what << ": " << out;
    EXPECT_EQ(e.error, r.error) << r.what << ": " << out;
  }
}

TEST(SSHServiceRuntime, ProbeOutputReading) {
  struct row {
    std::string output;
    bool ready;
    std::int64_t port;
    std::string error;
  };
  // Without a status marker the output itself becomes the error, and empty text gets the default
  // message. A port out of range or not a number reads as 0 without affecting ready, and in the
  // last row the first port line decides, so the later 22 is not used.
  const row rows[] = {
      {"__QUENLIX_SSH_DETECTED_PORT__:2222\n__QUENLIX_SSH_STATUS__:ready\n", true, 2222, ""},
      {"__QUENLIX_SSH_DETECTED_PORT__:22\r\n__QUENLIX_SSH_STATUS__:missing\r\n", false, 22, "SSH service is unavailable."},
      {"__QUENLIX_SSH_STATUS__:error\nline one\nline two\n", false, 0, "line one\nline two"},
      {"__QUENLIX_SSH_STATUS__:error\n", false, 0, "SSHD is not ready."},
      {"sh: 1: oops\n", false, 0, "sh: 1: oops"},
      {"", false, 0, "SSHD is not ready."},
      {"__QUENLIX_SSH_DETECTED_PORT__:70000\n__QUENLIX_SSH_STATUS__:ready\n", true, 0, ""},
      {"__QUENLIX_SSH_DETECTED_PORT__:abc\n__QUENLIX_SSH_DETECTED_PORT__:22\n__QUENLIX_SSH_STATUS__:ready", true, 0, ""},
  };
  for (const auto& r : rows) {
    auto e = managedSSHEntryFromProbeOutput(r.output);
    EXPECT_EQ(e.ready, r.ready) << r.output;
    EXPECT_EQ(e.detectedPort, r.port) << r.output;
    EXPECT_EQ(e.error, r.error) << r.output;
  }
}

}  // namespace
