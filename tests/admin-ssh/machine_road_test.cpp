// Managed SSH on real machines: the simulator boots each instance's Debian tree with
// systemd-nspawn, so the set-up unit runs under systemd, sshd really listens and the OpenSSH
// client really logs in. Run by run-machine-test.sh; skipped, with the reason, where machines
// cannot be had.
#include "road_util.h"

#include <cstdlib>

using namespace sshroad;

namespace {

const char* skipReason() { return std::getenv("QX_MACHINE_SKIP"); }

class Machines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = skipReason()) GTEST_SKIP() << "machines unavailable: " << why;
    char tmpl[] = "/tmp/qx-machine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A key pair for the OpenSSH client, authorised for root in the instance's tree.
  std::string authorizeTestKey(const std::string& instance) {
    std::string key = dir_ + "/key";
    if (!std::filesystem::exists(key)) {
      auto [out, rc] = runCommand("ssh-keygen -q -t ed25519 -N '' -f " + key);
      EXPECT_EQ(rc, 0) << out;
    }
    std::string ssh = kRootfs + "/" + instance + "/root/.ssh";
    std::filesystem::create_directories(ssh);
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
    writeFile(ssh + "/authorized_keys", readFile(key + ".pub"));
    return key;
  }

  std::pair<std::string, int> sshRun(const std::string& key, int port, const std::string& command) {
    return runCommand("ssh -p " + std::to_string(port) + " -i " + key +
                      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o ConnectTimeout=20 root@127.0.0.1 " + command);
  }

  std::string dir_;
};

qx::Json runtimeEntry(const std::string& name) {
  std::string text = readFile(kRuntimeFile);
  if (text.empty()) return nullptr;
  auto doc = qx::parse_json_first(text);
  if (!doc.contains("instances") || !doc["instances"].contains(name)) return nullptr;
  return doc["instances"][name];
}

TEST_F(Machines, SSHComesUpUnderSystemdAndLogsIn) {
  Admin admin({"QUENLIX_HUX_DISABLE_RESTORE=1"});
  admin.start(dir_ + "/admin.log");
  int port = 2222;
  auto created = api("POST", "/api/create",
                     R"({"name": "sshbox", "username": "dev", "rootfs_path": "/qorapp/var/quenlix/rootfs/sshbox",
                         "network_mode": "host", "enable_ssh": true, "ssh_port": 2222})");
  ASSERT_EQ(created.status, 200) << created.body << "\n" << admin.log();
  // The reply came after the set-up units had finished: readiness is recorded.
  auto entry = runtimeEntry("sshbox");
  ASSERT_TRUE(entry.is_object()) << readFile(kRuntimeFile);
  EXPECT_EQ(entry["ready"], true);
  EXPECT_EQ(readFile(kRootfs + "/sshbox/etc/quenlix/hux-ssh.env"),
            "QUENLIX_HUX_SSH_ENABLE='1'\nQUENLIX_HUX_SSH_PORT='2222'\nQUENLIX_HUX_SSH_NETWORK_MODE='host'\n");

  // The probe of the list finds sshd on the configured port.
  auto list = api("GET", "/api/list");
  ASSERT_EQ(list.status, 200) << list.body;
  auto row = rowOf(list.json(), "sshbox");
  ASSERT_TRUE(row.is_object()) << list.body;
  EXPECT_EQ(row["ssh_service_ready"], true) << row.dump();
  EXPECT_EQ(row["ssh_service_detected_port"], port) << row.dump();
  EXPECT_EQ(row["ssh_service_error"], "");

  std::string key = authorizeTestKey("sshbox");
  auto [hello, rc] = sshRun(key, port, "'echo hello-from-$(cat /etc/debian_version | cut -d. -f1); "
                                      "systemctl show -p ActiveState --value quenlix-hux-ssh-setup.service'");
  ASSERT_EQ(rc, 0) << hello;
  EXPECT_NE(hello.find("hello-from-12"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\nactive"), std::string::npos) << "the set-up unit ran under systemd: " << hello;

  // A new port on the running instance is applied at once: sshd moves to it.
  auto moved = api("POST", "/api/instance/update", R"({"name": "sshbox", "ssh_port": 2223})");
  ASSERT_EQ(moved.status, 200) << moved.body << "\n" << admin.log();
  port = 2223;
  auto [again, arc] = sshRun(key, port, "grep -h '^Port' /etc/ssh/sshd_config.d/quenlix-hux.conf");
  ASSERT_EQ(arc, 0) << again;
  EXPECT_NE(again.find("Port 2223"), std::string::npos) << again;
  EXPECT_EQ(runtimeEntry("sshbox").value("ready", false), true);

  // sshd stopped: the next probe shows it not ready, with its unit's own words.
  auto [stopped, src] = sshRun(key, port, "systemctl stop ssh.service");
  ASSERT_EQ(src, 0) << stopped;
  list = api("GET", "/api/list");
  row = rowOf(list.json(), "sshbox");
  EXPECT_EQ(row["ssh_service_ready"], false) << row.dump();
  EXPECT_NE(row["ssh_service_error"].get<std::string>(), "") << row.dump();
  EXPECT_EQ(row["ssh_service_detected_port"], port) << row.dump();
  entry = runtimeEntry("sshbox");
  EXPECT_EQ(entry["ready"], false);
  EXPECT_EQ(entry["error"], row["ssh_service_error"]);
  EXPECT_NE(runCommand("ssh -p 2223 -i " + key + " -o BatchMode=yes -o StrictHostKeyChecking=no "
                       "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 root@127.0.0.1 true").second, 0);

  // A stop forgets the readiness; the machine powers off.
  EXPECT_EQ(api("POST", "/api/stop", R"({"name": "sshbox"})").status, 200);
  EXPECT_TRUE(runtimeEntry("sshbox").is_null());
  ASSERT_TRUE(eventually([] { return coreStatus("sshbox") == "stopped"; }));
  EXPECT_EQ(api("POST", "/api/delete", R"({"name": "sshbox"})").status, 200);
}

// A streamed create from an image: the simulated build starts from the Debian tree, so the
// instance boots, its SSH set-up runs, and the OpenSSH client logs in through the forward daemon.
TEST_F(Machines, StreamedCreateFromAnImageBootsAndLogsInThroughTheForward) {
  Admin admin({"QUENLIX_HUX_DISABLE_RESTORE=1"});
  admin.start(dir_ + "/admin.log");
  Admin daemon({"QUENLIX_HUX_DISABLE_RESTORE=1", "QUENLIX_HUX_MODE=ssh-forward-daemon"});
  daemon.start(dir_ + "/daemon.log");
  ASSERT_TRUE(eventually([] { return std::filesystem::exists("/qorapp/run/quenlix/ssh-forward-control.sock"); }))
      << daemon.log();

  const int forward = 2299;
  auto created = api("POST", "/api/create-stream",
                     R"({"name": "imgbox", "distro": "debian", "image_name": "debian:bookworm",
                         "password": "pw12345678", "enable_ssh": true, "ssh_forward_enabled": true,
                         "ssh_forward_port": 2299})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ok = "__QUENLIX_RESULT__:{\"ok\":true}";
  EXPECT_EQ(created.body.find("ERROR"), std::string::npos) << created.body << "\n" << admin.log();
  EXPECT_NE(created.body.find("Configure SSH\n" + ok), std::string::npos) << created.body << "\n" << admin.log();
  ASSERT_TRUE(created.body.ends_with(ok + "\n")) << created.body;

  auto list = api("GET", "/api/list");
  auto row = rowOf(list.json(), "imgbox");
  ASSERT_TRUE(row.is_object()) << list.body;
  EXPECT_EQ(row["status"], "running") << row.dump();
  EXPECT_EQ(row["ssh_service_ready"], true) << row.dump();
  EXPECT_EQ(row["ssh_service_error"], "") << row.dump();

  // The build's tree is the Debian one with the admin's first-boot files in it.
  std::string key = authorizeTestKey("imgbox");
  // The daemon takes the forward's host port on its own schedule after the create.
  ASSERT_TRUE(eventually([] { return runCommand("bash -c 'exec 3<>/dev/tcp/127.0.0.1/2299'").second == 0; }))
      << daemon.log();
  auto [hello, rc] = sshRun(key, forward, "'echo hello-from-$(cut -d. -f1 /etc/debian_version); "
                                          "systemctl show -p ActiveState --value quenlix-hux-ssh-setup.service'");
  ASSERT_EQ(rc, 0) << hello << "\n" << daemon.log();
  EXPECT_NE(hello.find("hello-from-12"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\nactive"), std::string::npos) << hello;

  // A 256 MiB file copied in through the forward with `cat > file` arrives whole, and read back
  // through it, comes back whole (checksummed on both sides).
  const std::string big = dir_ + "/big.bin";
  auto [made, mrc] = runCommand("head -c 268435456 /dev/urandom > " + big + " && sha256sum < " + big);
  ASSERT_EQ(mrc, 0) << made;
  const std::string sum = made.substr(0, 64);
  auto [in, irc] = sshRun(key, forward, "'cat > /root/big.bin && stat -c %s /root/big.bin && sha256sum < /root/big.bin' < " + big);
  ASSERT_EQ(irc, 0) << in << "\n" << daemon.log();
  EXPECT_TRUE(in.ends_with("268435456\n" + sum + "  -\n")) << in << "\n" << daemon.log();  // after ssh's notices
  // (A failed ssh shows as a short read: the pipe's status is the local sha256sum's.)
  EXPECT_EQ(sshRun(key, forward, "'cat /root/big.bin' | sha256sum").first, sum + "  -\n") << daemon.log();

  EXPECT_EQ(api("POST", "/api/stop", R"({"name": "imgbox"})").status, 200);
  ASSERT_TRUE(eventually([] { return coreStatus("imgbox") == "stopped"; }));
  EXPECT_EQ(api("POST", "/api/delete", R"({"name": "imgbox"})").status, 200);
}

TEST_F(Machines, AutostartRestoresStoppedAndLostInstancesAndLeavesAUserStopAlone) {
  {
    Admin first({"QUENLIX_HUX_DISABLE_RESTORE=1"});
    first.start(dir_ + "/first.log");
    for (const char* name : {"autobox", "lostbox"}) {
      std::string body = std::string(R"({"name": ")") + name + R"(", "username": "dev", "rootfs_path": ")" + kRootfs +
                         "/" + name + R"(", "network_mode": "nat", "enable_ssh": true, "auto_start": true})";
      auto created = api("POST", "/api/create", body);
      ASSERT_EQ(created.status, 200) << name << ": " << created.body << "\n" << first.log();
      EXPECT_EQ(api("POST", "/api/stop", std::string(R"({"name": ")") + name + "\"}").status, 200);
      ASSERT_TRUE(eventually([&] { return coreStatus(name) == "stopped"; }));
    }
    // The core loses lostbox's runtime; its stored state stays.
    ASSERT_EQ(core("POST", "/api/delete", R"({"name": "lostbox"})").status, 200);
    // An autostart instance that can never come up: it mounts documents and has no user id.
    writeFile(kStateDir + "/brokenbox.json",
              R"({"name": "brokenbox", "rootfs_path": "/qorapp/var/quenlix/rootfs/brokenbox", "auto_start": true,
                  "mount_document": true, "network_mode": "nat"})");
  }

  Admin second;
  second.start(dir_ + "/second.log");
  ASSERT_TRUE(eventually([] { return coreStatus("autobox") == "running" && coreStatus("lostbox") == "running"; }))
      << second.log();
  // Each restored instance goes through the after-start sync: SSH comes up in its own network.
  ASSERT_TRUE(eventually([] {
    auto a = runtimeEntry("autobox");
    auto l = runtimeEntry("lostbox");
    return a.is_object() && a.value("ready", false) && l.is_object() && l.value("ready", false);
  })) << readFile(kRuntimeFile) << "\n" << second.log();
  EXPECT_NE(second.log().find("quenlix hux restore runtime missing, creating: name=lostbox"), std::string::npos);

  // The user stops autobox while brokenbox keeps the coordinator going: it stays stopped.
  EXPECT_EQ(api("POST", "/api/stop", R"({"name": "autobox"})").status, 200);
  ASSERT_TRUE(eventually([] { return coreStatus("autobox") == "stopped"; }));
  const std::string failedLine = "quenlix hux restore document uid failed: name=brokenbox";
  int before = countOf(second.log(), failedLine);
  ASSERT_TRUE(eventually([&] { return countOf(second.log(), failedLine) >= before + 2; })) << second.log();
  EXPECT_EQ(coreStatus("autobox"), "stopped");
  EXPECT_EQ(countOf(second.log(), "quenlix hux restore runtime start attempt: name=autobox"), 1) << second.log();
  EXPECT_EQ(countOf(second.log(), "quenlix hux restore runtime start attempt: name=brokenbox"), 0);
  second.stop();
  for (const char* name : {"autobox", "lostbox"}) core("POST", "/api/stop", std::string(R"({"name": ")") + name + "\"}");
}

}  // namespace

int main(int argc, char** argv) { return roadharness::runRoadTests(argc, argv, {.binaryRequired = false}); }
