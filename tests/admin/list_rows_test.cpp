// The list's flat rows against the sorted-map rows they replace: the same rows, summaries,
// errors and reply bytes, for the same core reply and the same edits.
#include "core/core_config.h"
#include "instances/instance_state.h"
#include "instances/list_rows.h"
#include "instances/owner_apps.h"

#include <nlohmann/json.hpp>
#include <qx/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace qx::admin {
namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The reply of the map rows as the list wrote it before.
std::string mapReply(std::vector<qx::SortedJson>& rows) {
  qx::SortedJson array = qx::SortedJson::array();
  for (auto& row : rows) array.push_back(row);
  std::string out;
  qx::json_indent_append(out, array, qx::HtmlEscape::escape);
  return out;
}

std::string flatReply(std::vector<listRow>& rows) {
  std::string out;
  encodeListRows(out, rows, qx::HtmlEscape::escape);
  return out;
}

// One core reply read both ways: rows, summaries and errors.
struct bothRoads {
  std::vector<qx::SortedJson> maps;
  std::string mapErr;
  listRows flat;
  std::string flatErr;

  explicit bothRoads(std::string body) {
    mapErr = errorOf([&] {
      maps = decodeCoreInstanceRows(qx::parse_json_strict_sorted(body));
      decodeCoreInstanceSummaries(maps);
    });
    flat.body = std::move(body);
    flatErr = errorOf([&] {
      parseCoreListRows(flat);
      coreListSummaries(flat.rows);
    });
  }
};

void expectSameSummaries(const std::vector<qx::SortedJson>& maps, const std::vector<listRow>& rows,
                         const std::string& body) {
  auto a = decodeCoreInstanceSummaries(maps);
  auto b = coreListSummaries(rows);
  ASSERT_EQ(a.size(), b.size()) << body;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::tie(a[i].Name, a[i].OwnerDeployID, a[i].NetworkMode, a[i].EnableSSH, a[i].SSHPort,
                       a[i].SSHForwardEnabled, a[i].SSHForwardPort, a[i].SSHForwardTargetPort,
                       a[i].SSHForwardTarget, a[i].Status),
              std::tie(b[i].Name, b[i].OwnerDeployID, b[i].NetworkMode, b[i].EnableSSH, b[i].SSHPort,
                       b[i].SSHForwardEnabled, b[i].SSHForwardPort, b[i].SSHForwardTargetPort,
                       b[i].SSHForwardTarget, b[i].Status))
        << body;
  }
}

// Texts and values the encoder treats specially, in keys and values, unsorted and duplicated
// members, nested containers, and null rows.
const std::string kAwkwardRows = R"([
  {"zeta": 1, "name": " box1 ", "alpha": "a<b>&c", "Status": "running", "name": "box1b"},
  null,
  {},
  {"na\u006de": "esc\"aped\\ \u2028 \u00e9 \ud83d\ude00 \ud800", "k\u00e9y": "\u0001\t",
   "floats": [1.0, -0.0, 1e21, 1.5e-7, 0.1, 123456789.125, -2e-300],
   "ints": [0, -1, 9223372036854775807, 18446744073709551615, -9223372036854775808],
   "nested": {"b": {"y": [], "x": {}}, "a": [{"d": null, "c": true}]},
   "SSH_PORT": 2201, "enable_ssh": false, "ssh_forward_target_port": 22, "uptime_sec": -22.7,
   "owner_deploy_id": " demo.app ", "webshell_provider": {"resource_id": "r", "package_id": "p"}},
  {"raw": "bad )" "\xff\xfe utf8 \xe2\x80" R"(", "": "empty key", "name": "box2", "network_mode": "host"},
  {"name": "box3", "enable_ssh": true,
   "bind_mounts": [{"read_only": false, "source_path": "/a", "target_path": "/b"}, {"a": [1, [2, {}], []], "b": {"c": null}}],
   "webshell_provider": {"package_id": "p", "resource_id": "r"}, "prefix": {"a": 1, "a!": 2}, "ws": [ 1 ,
   -2 ] , "dup": {"a": 1, "a": 2}, "desc": {"b": 1, "a": 2}, "lt": ["a<b"], "esc": ["a\n"], "float": [1.5, 1e3],
   "big": [1234567890123456789], "zero": [-0, 0, 10, -1], "keyesc": {"\u0061": 1}, "deep": [[[[[[[[[[1]]]]]]]]]]}
])";

TEST(ListRows, ReadAndWrittenAsTheMapRows) {
  // The awkward rows, and a long list of the shape the core writes.
  std::string many = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) many += ",";
    many += R"({"cpu_usage_usec": )" + std::to_string(i * 977) + R"(, "created_at": "2026-01-01T00:00:00Z",
      "enable_ssh": true, "image_name": "library/debian:12", "name": "box)" + std::to_string(i) +
            R"(", "network_mode": ")" + (i % 2 ? "nat" : "host") +
            R"(", "owner_deploy_id": "app.me", "ssh_port": )" + std::to_string(2200 + i) +
            R"(, "status": "running", "bind_mounts": [], "webshell_provider": {}})";
  }
  many += "]";
  for (std::string body : {kAwkwardRows, many, std::string(" [ ] "), std::string("null"),
                           std::string("[null]")}) {
    bothRoads r(body);
    ASSERT_EQ(r.mapErr, "") << body;
    ASSERT_EQ(r.flatErr, "") << body;
    expectSameSummaries(r.maps, r.flat.rows, body);
    EXPECT_EQ(flatReply(r.flat.rows), mapReply(r.maps)) << body;
  }
}

// Read as the body arrives, in pieces of any size (cut inside keys, values, numbers and words):
// the same rows and errors as read whole; a body that outgrows its reservation is read whole.
TEST(ListRows, ReadInPiecesAsWhole) {
  const std::string bodies[] = {kAwkwardRows, "[{\"a\": 12, \"b\": true}, null, {\"c\": [1.5]}] ", "[]", " null",
                                "[{\"a\": 1} {}]", "[{\"a\": 1}] x", "[{\"a\": tru}]", "{}"};
  for (const auto& whole : bodies) {
    bothRoads r(whole);
    for (std::size_t piece : {1, 2, 3, 7, 64, 100000}) {
      for (bool outgrow : {false, true}) {
        listRows list;
        list.body.reserve(outgrow ? whole.size() / 2 : whole.size());
        coreListReader reader(list);
        bool viewing = true;
        for (std::size_t at = 0; at < whole.size(); at += piece) {
          std::string_view part = std::string_view(whole).substr(at, piece);
          if (viewing && list.body.size() + part.size() > list.body.capacity()) {
            reader.abandon();
            viewing = false;
          }
          list.body.append(part);
          if (viewing) reader.more();
        }
        std::string err = errorOf([&] { reader.finish(); });
        EXPECT_EQ(err, r.mapErr) << whole << " in pieces of " << piece;
        if (err.empty() && r.mapErr.empty()) {
          EXPECT_EQ(flatReply(list.rows), mapReply(r.maps)) << whole << " in pieces of " << piece;
        }
      }
    }
  }
}

TEST(ListRows, RefusedWithTheMapRowsErrors) {
  std::string deep = "[{\"a\": " + std::string(1200, '[') + std::string(1200, ']') + "}]";
  const std::string cases[] = {
      "",
      "  ",
      "{\"name\": \"a\"}",
      "[1]",
      "[{}, \"x\"]",
      "[{\"a\": }]",
      "[{\"a\": 1,}]",
      "[{\"a\" 1}]",
      "[{} {}]",
      "[{}]x",
      "[{},]",
      "[",
      "[{\"a\": 1",
      "[nul]",
      "[{\"a\": 1e400}]",
      "[{\"a\": \"\x01\"}]",
      "[{\"name\": 5}]",
      "[{\"ssh_port\": 22.5}]",
      "[{\"enable_ssh\": \"yes\"}]",
      deep,
  };
  for (const auto& body : cases) {
    bothRoads r(body);
    EXPECT_NE(r.mapErr, "") << body;
    EXPECT_EQ(r.flatErr, r.mapErr) << body;
  }
}

// The list's edits on both kinds of row: a stored state's keys, set keys, owner keys.
TEST(ListRows, EditedAsTheMapRows) {
  bothRoads r(kAwkwardRows);
  ASSERT_EQ(r.flatErr, "");
  instanceState s;
  s.Name = "box1";
  s.RootfsPath = "/qorapp/var/quenlix/rootfs/box1";
  s.Username = "dev";
  s.EnableSSH = true;
  s.SSHPort = 2222;
  s.AutoSnapshotMaxDays = 7;
  ownerMetadataCache owners;
  owners["demo.app"] = ownerAppMetadata{"demo.app", "Demo <App>", "/api/owner-icon?deploy_id=demo.app", false};

  std::vector<qx::SortedJson> maps = std::move(r.maps);
  std::vector<listRow> rows = std::move(r.flat.rows);
  // A stored row alone, then each row with the stored keys and a few keys set over them.
  maps.push_back(s.toListMap());
  rows.emplace_back();
  s.addListKeysTo(rows.back());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    s.addListKeys(maps[i]);
    s.addListKeysTo(rows[i]);
    maps[i]["ssh_port"] = 2223;
    rows[i].set("ssh_port", 2223);
    maps[i]["webshell_url"] = "https://x/?a=1&b=2";
    rows[i].set("webshell_url", "https://x/?a=1&b=2");
    // Flags set over a value, over a flag, and new.
    maps[i]["enable_ssh"] = false;
    rows[i].set("enable_ssh", false);
    maps[i]["ssh_port"] = true;
    rows[i].set("ssh_port", true);
    maps[i]["ssh_forward"] = true;
    rows[i].set("ssh_forward", true);
    auto inMap = maps[i].find("webshell_provider");
    const qx::SortedJson* inRow = rows[i].find("webshell_provider");
    ASSERT_TRUE(inMap != maps[i].end() && inRow) << i;
    EXPECT_EQ(*inRow, *inMap) << i;
    EXPECT_EQ(payloadText(maps[i], "name"), rowText(rows[i], "name"));
    EXPECT_EQ(payloadNumber(maps[i], "uptime_sec"), rowNumber(rows[i], "uptime_sec"));
    EXPECT_EQ(payloadSwitch(maps[i], "enable_ssh"), rowSwitch(rows[i], "enable_ssh"));
  }
  EXPECT_EQ(unresolvedRowOwners(maps, {}), unresolvedListRowOwners(rows, {}));
  applyInstanceOwnerMetadata(maps, owners);
  applyListRowOwnerMetadata(rows, owners);
  EXPECT_EQ(flatReply(rows), mapReply(maps));
}

}  // namespace
}  // namespace qx::admin
