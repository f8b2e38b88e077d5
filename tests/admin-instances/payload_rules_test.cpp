/*
 * Pins down how a create request is turned into the body for the core and into stored instance
 * state, and which requests are refused on the way. A JSON body is shaped first, then stripped of
 * fields the core does not take, then encoded; the SSH tests instead build state from the payload
 * and look for port clashes within one instance and between several. Path tests cover the prefix
 * rules for rootfs directories and their mapping through environment variables. Expected errors
 * are compared as full strings, with an empty string standing for success.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>

#include "instances/create_payload.h"
#include "instances/rootfs_paths.h"
#include "ssh/ssh_ports.h"
#include "test_util.h"

using namespace qx::admin;

namespace {

payloadMap P(const char* json) { return payloadMap::parse(json); }

// Lets accepted and refused inputs share one table: no exception gives an empty string, otherwise
// the exception text is returned. Anything not derived from std::exception passes through and
// fails the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// These two stand in for the decision whether a payload is built locally, so a test can force
// either branch of shapeCreatePayload without preparing a real build.
bool noLocalBuild(const payloadMap&) { return false; }
bool alwaysLocalBuild(const payloadMap&) { return true; }

// Runs the steps in order: shape, strip, encode. The owner flag only reaches the strip step, where
// it decides whether a document mount carries an owner.
std::string coreBody(const char* body, bool owner = false) {
  return encodeCoreBody(stripCoreInstanceFieldsWithBindMountOwner(shapeCreatePayload(body, noLocalBuild), owner));
}

}  // namespace

TEST(CreatePayload, CoreBodyShaping) {
  // A bare name is enough: the mode defaults to nat, the other network fields become empty strings
  // and one bind mount is added. The comparison is on exact text, so the alphabetical key order
  // matters too.
  EXPECT_EQ(coreBody(R"({"name": "box"})"),
            R"({"bind_mounts":[{"read_only":false,"source_path":"/qorapp/run/vostrel","target_path":"/run/vostrel"}],)"
            R"("name":"box","network_gateway":"","network_ip":"","network_mode":"nat","network_parent":"","security_level":"system"})");

  auto withDeploy = coreBody(R"({"name": "box", "deploy_id": "x", "security_level": "user", "enable_ssh": true,
                                 "password": "secret", "ssh_port": 22, "webshell_provider": {}, "extra": "a<b"})");
  EXPECT_EQ(withDeploy.find("deploy_id"), std::string::npos);
  EXPECT_EQ(withDeploy.find("password"), std::string::npos);
  EXPECT_EQ(withDeploy.find("enable_ssh"), std::string::npos);
  EXPECT_EQ(withDeploy.find("webshell_provider"), std::string::npos);
  EXPECT_NE(withDeploy.find(R"("security_level":"system")"), std::string::npos);
  EXPECT_NE(withDeploy.find(R"("extra":"a\u003cb")"), std::string::npos);

  // A clone request gets no default network_mode, unlike the plain request above.
  auto clone = shapeCreatePayload(R"({"name": "box", "clone_from": "src"})", noLocalBuild);
  EXPECT_FALSE(clone.contains("network_mode"));

  // In nat mode a requested address is blanked, while the DNS setting is kept.
  auto nat = shapeCreatePayload(R"({"name": "box", "network_mode": "nat", "network_ip": "10.0.0.2/24", "network_dns": "1.1.1.1"})", noLocalBuild);
  EXPECT_EQ(nat["network_ip"], "");
  EXPECT_EQ(nat["network_dns"], "1.1.1.1");

  // JSON null reads as an empty object (and then has no valid name).
  EXPECT_EQ(errorOf([] { shapeCreatePayload("null", noLocalBuild); }), "invalid instance name");
  EXPECT_EQ(errorOf([] { shapeCreatePayload("[1]", noLocalBuild); }), "json: cannot unmarshal array into object");
  EXPECT_EQ(errorOf([] { shapeCreatePayload("{", noLocalBuild); }), "unexpected end of JSON input");
  // The whole body is the payload: anything after the object is refused.
  EXPECT_EQ(errorOf([] { shapeCreatePayload(R"({"name": "box"} {"name": "other"})", noLocalBuild); }),
            "invalid character '{' after top-level value");
}

TEST(CreatePayload, StaticNetworkChecks) {
  struct Case {
    const char* payload;
    const char* currentMode;
    const char* err;
  } cases[] = {
      {R"({"network_mode": "macvlan", "network_ip": "10.0.0.2"})", "", "network_ip must be a valid IPv4 or IPv6 CIDR"},
      {R"({"network_mode": "macvlan", "network_ip": "10.0.0.2/33"})", "", "network_ip must be a valid IPv4 or IPv6 CIDR"},
      {R"({"network_mode": "ipvlan", "network_ip": "fd00::2/64", "network_gateway": "fd00::1"})", "", ""},
      {R"({"network_mode": "macvlan", "network_ip": "10.0.0.2/24", "network_gateway": "10.0.0"})", "", "network_gateway must be a valid IPv4 or IPv6 address"},
      {R"({"network_mode": "macvlan", "network_dns": "1.1.1.1, 8.8.8.8"})", "", ""},
      {R"({"network_mode": "macvlan", "network_dns": "1.1.1.1;8.8.8.8"})", "", "network_dns must contain valid IPv4 or IPv6 addresses"},
      {R"({"network_mode": "macvlan", "network_dns": "\n1.1.1.1\t\r2001:db8::1,"})", "", ""},
      {R"({"network_mode": "nat", "network_ip": "junk"})", "", ""},
      {R"({"network_ip": "10.0.0.2"})", "ipvlan", "network_ip must be a valid IPv4 or IPv6 CIDR"},
      {R"({"network_ip": "10.0.0.2"})", " nat ", ""},
      {R"({"network_mode": "macvlan", "network_ip": "bad", "network_gateway": "bad"})", "", "network_ip must be a valid IPv4 or IPv6 CIDR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { validateStaticNetworkPayload(P(c.payload), c.currentMode); }), c.err) << c.payload;
  }
}

TEST(CreatePayload, RootfsPaths) {
  // The strip step trims rootfs_path and hands it on under the name rootfs_dest_dir.
  auto p = stripCoreInstanceFieldsWithBindMountOwner(P(R"({"name": "box", "rootfs_path": "  /qorapp/var/quenlix/rootfs/box "})"), false);
  EXPECT_EQ(p["rootfs_dest_dir"], "/qorapp/var/quenlix/rootfs/box");
  EXPECT_FALSE(p.contains("rootfs_path"));
  // When both keys are present, rootfs_dest_dir wins over rootfs_path.
  auto q = stripCoreInstanceFieldsWithBindMountOwner(
      P(R"({"name": "box", "rootfs_path": "/qorapp/var/quenlix/rootfs/a", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/b"})"), false);
  EXPECT_EQ(q["rootfs_dest_dir"], "/qorapp/var/quenlix/rootfs/b");

  // Host paths from a request must lie below the application's var or cache tree once cleaned.
  struct PathCase {
    const char* path;
    bool accepted;
  };
  // The check applies to the path after dot segments are resolved. For example,
  // /qorapp/var/a/../../cache/b becomes /qorapp/cache/b and passes, while /qorapp/var/x/.. becomes
  // /qorapp/var, the tree root itself, and is refused. Prefixes match whole components, so
  // /qorapp/varx/box fails, and relative paths are refused.
  const PathCase paths[] = {
      {"/qorapp/var/quenlix/rootfs/box", true},
      {"/qorapp/var/quenlix/rootfs", true},
      {"/qorapp/var/quenlix/rootfs-old/box", true},
      {"/qorapp/var/trees/box/", true},
      {"  /qorapp/cache/box  ", true},
      {"//qorapp//var/./x", true},
      {"/qorapp/var/quenlix/rootfs/../../cache", true},
      {"/qorapp/var/a/../../cache/b", true},
      {"/etc", false},
      {"/", false},
      {"/qorapp/var", false},
      {"/qorapp/var/", false},
      {"/qorapp/cache/.", false},
      {"/qorapp/var/x/..", false},
      {"/qorapp", false},
      {"/qorapp/varx/box", false},
      {"/qorapp/cache-old/box", false},
      {"/qorapp/run/box", false},
      {"/qorapp/var/quenlix/rootfs/../../../etc", false},
      {"/qorapp/var/../../qorapp/etc", false},
      {"qorapp/var/box", false},
      {"./qorapp/var/box", false},
      {"../qorapp/var/box", false},
  };
  for (const auto& c : paths) {
    // Both keys follow the same rule, and the error begins with the key that was sent. Shaping a
    // full body and calling the validator directly must agree.
    for (const char* key : {"rootfs_path", "rootfs_dest_dir"}) {
      qx::Json body = qx::Json::object();
      body["name"] = "box";
      body[key] = c.path;
      std::string want = c.accepted ? "" : std::string(key) + " must be inside /qorapp/var/quenlix/rootfs";
      EXPECT_EQ(errorOf([&] { shapeCreatePayload(body.dump(), noLocalBuild); }), want) << key << " " << c.path;
      EXPECT_EQ(errorOf([&] { validateRequestedRootfsPath(key, c.path); }), want) << key << " " << c.path;
    }
  }
  // A local build without a requested directory gets the rootfs base plus the instance name. An
  // explicit rootfs_dest_dir suppresses that default.
  auto local = shapeCreatePayload(R"({"name": "box"})", alwaysLocalBuild);
  EXPECT_EQ(local["rootfs_path"], "/qorapp/var/quenlix/rootfs/box");
  auto given = shapeCreatePayload(R"({"name": "box", "rootfs_dest_dir": "/qorapp/var/quenlix/rootfs/x"})", alwaysLocalBuild);
  EXPECT_FALSE(given.contains("rootfs_path"));
  // The name becomes the last component of the default path, so uppercase, slashes, a missing name
  // and an overlong one are all refused.
  for (const char* body : {R"({"name": "Box"})", R"({"name": "a/../b"})", R"({})",
                           R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"}) {
    EXPECT_EQ(errorOf([&] { shapeCreatePayload(body, alwaysLocalBuild); }), "invalid instance name") << body;
  }
}

TEST(CreatePayload, BindMounts) {
  // Mounts sent by the caller are dropped, and a name that fails the name rule gets no generated
  // mounts either.
  auto box = stripCoreInstanceFieldsWithBindMountOwner(P(R"({"name": "Box", "bind_mounts": [{"source_path": "/"}]})"), false);
  EXPECT_FALSE(box.contains("bind_mounts"));
  // The document mount follows the default one, hence index 1. Its source directory ends in the
  // uid, and with the owner flag the uid serves as both user and group, giving 1000:1000.
  auto doc = P(R"({"name": "box", "mount_document": true, "document_uid": "1000"})");
  auto withOwner = stripCoreInstanceFieldsWithBindMountOwner(doc, true);
  ASSERT_EQ(withOwner["bind_mounts"].size(), 2u);
  EXPECT_EQ(withOwner["bind_mounts"][1]["owner"], "1000:1000");
  EXPECT_EQ(withOwner["bind_mounts"][1]["source_path"], "/qorapp/document/1000");
  auto without = stripCoreInstanceFieldsWithBindMountOwner(doc, false);
  EXPECT_FALSE(without["bind_mounts"][1].contains("owner"));
  EXPECT_TRUE(payloadCreatesDocumentBindMount(doc));
  // A document mount needs a document_uid and a real boolean; the string "true" does not count.
  EXPECT_FALSE(payloadCreatesDocumentBindMount(P(R"({"mount_document": true})")));
  EXPECT_FALSE(payloadCreatesDocumentBindMount(P(R"({"mount_document": "true", "document_uid": "1"})")));
}

TEST(SSHPortRules, Defaults) {
  // Port 0 stands for no sshd port. Host mode keeps a requested 2222 and gives 0 when none is
  // requested, but without host mode the request is replaced by 22.
  struct Case {
    const char* payload;
    std::int64_t port;
  } cases[] = {
      {R"({"enable_ssh": false, "ssh_port": 2222})", 0},
      {R"({"network_mode": "host"})", 0},
      {R"({"network_mode": "host", "ssh_port": 2222})", 2222},
      {R"({"ssh_port": 2222})", 22},
  };
  for (const auto& c : cases) EXPECT_EQ(applyManagedSSHDefaults(P(c.payload))["ssh_port"], c.port) << c.payload;
  // Turning forwarding off clears both the listening and the target port, even when the request
  // set them.
  auto off = applyManagedSSHDefaults(P(R"({"ssh_forward_enabled": false, "ssh_forward_port": 4000, "ssh_forward_target_port": 22})"));
  EXPECT_EQ(off["ssh_forward_port"], 0);
  EXPECT_EQ(off["ssh_forward_target_port"], 0);
  auto on = applyManagedSSHDefaults(P(R"({"ssh_forward_enabled": true, "ssh_forward_port": 4000})"));
  EXPECT_EQ(on["ssh_forward_port"], 4000);
}

TEST(SSHPortRules, StateValidation) {
  auto state = [](const char* payload) { return stateFromCreatePayload(P(payload)); };
  // Fake lookup in which port 5000 belongs to instance "other". The second argument names an
  // instance to ignore, so that instance does not clash with itself.
  portOwnerLookup owners = [](std::int64_t port, std::string_view excluded) -> std::string {
    return port == 5000 && excluded != "other" ? "other" : "";
  };
  // The first three rows are host mode clashes: sshd and the forward listener share 2222, the
  // forward targets its own listener on 4000, and the target 5000 belongs to another instance. The
  // last two rows show that nat is exempt, even with listener and target both on 5000.
  struct Case {
    const char* payload;
    const char* err;
  } cases[] = {
      {R"({"name": "a", "network_mode": "host", "ssh_port": 2222, "ssh_forward_enabled": true, "ssh_forward_port": 2222})",
       "host network sshd port 2222 conflicts with this instance ssh forward listener"},
      {R"({"name": "a", "network_mode": "host", "enable_ssh": false, "ssh_forward_enabled": true, "ssh_forward_port": 4000, "ssh_forward_target_port": 4000})",
       "host network ssh forward target port 4000 points back to this instance ssh forward listener"},
      {R"({"name": "a", "network_mode": "host", "ssh_port": 2222, "ssh_forward_enabled": true, "ssh_forward_port": 4000, "ssh_forward_target_port": 5000})",
       "host network ssh forward target port 5000 points to ssh forward listener of quenlix instance other"},
      {R"({"name": "a", "network_mode": "host", "ssh_port": 2222, "ssh_forward_enabled": true, "ssh_forward_port": 4000})", ""},
      {R"({"name": "a", "network_mode": "nat", "ssh_forward_enabled": true, "ssh_forward_port": 22})", ""},
      {R"({"name": "a", "network_mode": "nat", "ssh_forward_enabled": true, "ssh_forward_port": 5000, "ssh_forward_target_port": 5000})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { validateManagedSSHPortState(state(c.payload), owners); }), c.err) << c.payload;
  }
}

TEST(SSHPortRules, OwnersAndSameInstance) {
  // Instance a listens for forwards on 4000, while h and n both ask for sshd on 2222, h on the
  // host network and n behind nat.
  std::vector<instanceState> states = {
      stateFromCreatePayload(P(R"({"name": "a", "network_mode": "nat", "ssh_forward_enabled": true, "ssh_forward_port": 4000})")),
      stateFromCreatePayload(P(R"({"name": "h", "network_mode": "host", "ssh_port": 2222})")),
      stateFromCreatePayload(P(R"({"name": "n", "network_mode": "nat", "ssh_port": 2222})")),
  };
  EXPECT_EQ(storedSSHForwardPortOwner(states, 4000, "b"), "a");
  // The excluded name is trimmed before it is compared, so " a " still leaves out a.
  EXPECT_EQ(storedSSHForwardPortOwner(states, 4000, " a "), "");
  // Port 0 means no listener, so it has no owner.
  EXPECT_EQ(storedSSHForwardPortOwner(states, 0, ""), "");
  EXPECT_EQ(storedSSHServicePortOwner(states, 2222, "b"), "h");
  EXPECT_EQ(storedSSHServicePortOwner(states, 22, "b"), "");  // nat SSHD ports are not host ports
  // The last argument says which kind of listener wants the port. A new forward on 2222 hits the
  // sshd of h, but asking again for the sshd port is no conflict with itself.
  EXPECT_EQ(sameInstanceManagedPortConflict(states[1], 2222, "ssh_forward"), "port conflicts with this instance sshd listener");
  EXPECT_EQ(sameInstanceManagedPortConflict(states[1], 2222, "ssh_service"), "");
  // The reverse direction: an sshd port is tested against the instance's own forward listener.
  auto hf = stateFromCreatePayload(P(R"({"name": "x", "network_mode": "host", "ssh_port": 2200, "ssh_forward_enabled": true, "ssh_forward_port": 4100})"));
  EXPECT_EQ(sameInstanceManagedPortConflict(hf, 4100, "ssh_service"), "port conflicts with this instance ssh forward listener");
  EXPECT_EQ(sameInstanceManagedPortConflict(states[0], 4000, "ssh_service"), "");  // nat: never
}

TEST(RootfsPaths, Rules) {
  // Snapshots live in a hidden sibling of the rootfs, so web/ maps to .web.snapshots beside it. A
  // path with no last component has no such sibling and gives an empty string.
  EXPECT_EQ(snapshotBaseDirForRootfsPath("/qorapp/var/quenlix/rootfs/web/"), "/qorapp/var/quenlix/rootfs/.web.snapshots");
  EXPECT_EQ(snapshotBaseDirForRootfsPath("/"), "");
  EXPECT_EQ(snapshotBaseDirForRootfsPath(""), "");
  // Managed means strictly below the rootfs base once the path is trimmed and cleaned: a/../..
  // climbs out to /qorapp/var/quenlix and fails, while ../rootfs/a comes back in and passes.
  struct Case {
    const char* path;
    bool managed;
  } cases[] = {
      {"/qorapp/var/quenlix/rootfs/a", true},     {"/qorapp/var/quenlix/rootfs/a/b", true},
      {" /qorapp/var/quenlix/rootfs//a/ ", true}, {"/qorapp/var/quenlix/rootfs", false},
      {"/qorapp/var/quenlix/rootfs/", false},      {"/qorapp/var/quenlix/rootfs-old/a", false},
      {"/qorapp/var/quenlix/rootfs/a/../..", false}, {"/qorapp/var/quenlix/rootfs/../rootfs/a", true},
      {"", false},                                 {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isManagedRootfsPath(c.path), c.managed) << c.path;
  // This comparison trims spaces but does not collapse a double slash, so it is stricter than
  // isManagedRootfsPath.
  EXPECT_TRUE(isDefaultManagedRootfsPath("web", " /qorapp/var/quenlix/rootfs/web "));
  EXPECT_FALSE(isDefaultManagedRootfsPath("web", "/qorapp/var/quenlix/rootfs//web"));

  ::setenv("QUENLIX_HUX_APP_VAR_DIR", " /data/var ", 1);
  ::unsetenv("QUENLIX_HUX_APP_CACHE_DIR");
  // The variable's value is trimmed and replaces the /qorapp/var prefix. The prefix must end at a
  // component boundary, so /qorapp/variable/x stays as it is, and a cache path is unchanged while
  // its own variable is unset.
  EXPECT_EQ(resolveLocalAppVisiblePath("/qorapp/var/quenlix/rootfs/web"), "/data/var/quenlix/rootfs/web");
  EXPECT_EQ(resolveLocalAppVisiblePath("/qorapp/var"), "/data/var");
  EXPECT_EQ(resolveLocalAppVisiblePath("/qorapp/variable/x"), "/qorapp/variable/x");
  EXPECT_EQ(resolveLocalAppVisiblePath("/qorapp/cache/x"), "/qorapp/cache/x");
  ::unsetenv("QUENLIX_HUX_APP_VAR_DIR");
  // The environment is read on each call, so unsetting the variable takes effect at once; the path
  // is still trimmed. It also keeps the setting from leaking into later tests in the same process.
  EXPECT_EQ(resolveLocalAppVisiblePath(" /qorapp/var/x "), "/qorapp/var/x");
  // A blank path gives 0 rather than an error.
  EXPECT_TRUE(removeManagedRootfs("web", "  ").value() == 0);
}
