// Pure rules: retention buckets, naming, ordering and the path checks that need no file system.
#include <gtest/gtest.h>

#include <qx/timefmt.hpp>

#include "instances/instance_state.h"
#include "snapshots/directory_snapshots.h"
#include "snapshots/snapshot_manager.h"
#include "snapshots/snapshot_retention.h"

namespace qx::admin {
namespace {

// Feeds hand-built snapshotInfo values and path strings to the snapshot rules and compares what
// comes back, so results depend on neither the real clock nor a disk. Times enter as text through
// at(), which dereferences the parse result unchecked and so needs a well-formed literal. Most
// cases sit in tables whose input or description is streamed into the failure message. Refusals
// are expected as qx::Error, and ADD_FAILURE after such a call is reached only when nothing was
// thrown.
qx::SysTime at(const char* rfc3339) { return *qx::parse_rfc3339(rfc3339); }

// The creation time stays text and is not parsed here, so a test can also pass a blank or
// unreadable one.
snapshotInfo autoAt(std::string name, std::string created) { return {std::move(name), std::move(created), true, ""}; }

std::set<std::string> keep(const std::vector<snapshotInfo>& list, const char* now, std::int64_t days = 7) {
  return selectAutoSnapshotsToKeep(list, at(now), days);
}

// The last day reaches back to 09:00 on the 13th, so a0800 falls to the daily rule. It is kept
// although a2300 is a newer snapshot of the same UTC day: a2300 fills a six-hour bucket and does
// not use up the day.
TEST(SnapshotRetention, WorkedExampleKeepsNewestOfEachBucket) {
  // Now 09:00 UTC; the six-hour buckets of the last day, then the newest of older UTC days.
  struct row {
    const char* name;
    const char* createdAt;
    bool kept;
  } rows[] = {
      {"a0830", "2025-03-14T08:30:00Z", true},   // bucket 06:00
      {"a0710", "2025-03-14T07:10:00Z", false},  // same bucket, older
      {"a0550", "2025-03-14T05:50:00Z", true},   // bucket 00:00
      {"a0300", "2025-03-14T03:00:00Z", false},  // same bucket, older
      {"a2300", "2025-03-13T23:00:00Z", true},   // bucket 18:00 of the day before
      {"a0800", "2025-03-13T08:00:00Z", true},   // 25 hours old: newest of its UTC day
  };
  std::vector<snapshotInfo> list;
  // Listed oldest first so the order of the input cannot decide.
  for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) list.push_back(autoAt(it->name, it->createdAt));
  auto kept = keep(list, "2025-03-14T09:00:00Z");
  for (const auto& r : rows) EXPECT_EQ(kept.count(r.name) == 1, r.kept) << r.name;
  // The loop asks only about names in the table; the size also catches a returned name that is not
  // in it.
  EXPECT_EQ(kept.size(), 4u);
}

// In the first row both snapshots fall on the 13th. Were "edge" treated as daily, it would take
// that day and "older" would be dropped. In the third row 20:00 would have its own 18:00 bucket;
// counted as 09:00 it shares 06:00 with "now" and wins as the newer one.
TEST(SnapshotRetention, EdgesOfTheRanges) {
  struct row {
    const char* what;
    std::vector<snapshotInfo> list;
    // Handed on unchanged, so the zero reaches the function and its fallback to seven is what gets
    // tested: d7 is 6 days 23 hours old, d8 a day more.
    std::int64_t days;
    std::set<std::string> kept;
  } rows[] = {
      {"exactly 24 hours old counts as recent and takes its six-hour bucket",
       {autoAt("edge", "2025-03-13T09:00:00Z"), autoAt("older", "2025-03-13T08:59:00Z")},
       7,
       {"edge", "older"}},
      {"exactly D days old is kept when its day is free",
       {autoAt("d3", "2025-03-11T09:00:00Z"), autoAt("past", "2025-03-11T08:59:59Z")},
       3,
       {"d3"}},
      {"a future time counts as now and takes the current bucket",
       {autoAt("future", "2025-03-14T20:00:00Z"), autoAt("now", "2025-03-14T08:00:00Z")},
       7,
       {"future"}},
      {"offsets are compared as points in time and bucketed in UTC",
       // 14:30+08:00 is 06:30Z (bucket 06:00), newer than 06:10Z; 13:50+08:00 is 05:50Z (bucket 00:00).
       {autoAt("z0610", "2025-03-14T06:10:00Z"), autoAt("cn0630", "2025-03-14T14:30:00+08:00"),
        autoAt("cn0550", "2025-03-14T13:50:00+08:00")},
       7,
       {"cn0630", "cn0550"}},
      {"no time and manual snapshots are never kept",
       {autoAt("blank", ""), autoAt("bad", "yesterday"), {"manual", "2025-03-14T08:00:00Z", false, ""}},
       7,
       {}},
      {"zero or negative days act as seven",
       {autoAt("d7", "2025-03-07T10:00:00Z"), autoAt("d8", "2025-03-06T10:00:00Z")},
       0,
       {"d7"}},
      {"one day keeps nothing older than 24 hours",
       {autoAt("d1", "2025-03-13T08:00:00Z")},
       1,
       {}},
  };
  for (const auto& r : rows) EXPECT_EQ(keep(r.list, "2025-03-14T09:00:00Z", r.days), r.kept) << r.what;
  // Index 5 is the zero-days row, reused with a negative value; a row inserted before it shifts
  // this index.
  EXPECT_EQ(keep(rows[5].list, "2025-03-14T09:00:00Z", -3), rows[5].kept);
}

TEST(SnapshotRetention, BucketsAndLatest) {
  // 11:59:59+08:00 is 03:59:59Z, hence the bucket at 00:00Z.
  EXPECT_EQ(snapshotTimeBucket(at("2025-03-14T11:59:59+08:00"), std::chrono::hours(6)), "2025-03-14T00:00:00Z");
  EXPECT_EQ(snapshotTimeBucket(at("2025-03-14T06:00:00Z"), std::chrono::hours(6)), "2025-03-14T06:00:00Z");
  EXPECT_EQ(snapshotTimeBucket(at("2025-03-14T23:59:59Z"), std::chrono::hours(24)), "2025-03-14T00:00:00Z");
  // Four hours before the epoch must round down to minus six hours, which is 18:00. Division that
  // truncates toward zero would give 1970-01-01T00:00:00Z instead.
  EXPECT_EQ(snapshotTimeBucket(at("1969-12-31T20:00:00Z"), std::chrono::hours(6)), "1969-12-31T18:00:00Z");

  std::vector<snapshotInfo> list = {autoAt("blank", ""), {"manual", "2025-03-14T10:00:00Z", false, ""},
                                    autoAt("cn", "2025-03-14T16:00:00+08:00"), autoAt("z", "2025-03-14T07:00:00Z")};
  // The manual snapshot at 10:00Z is the newest but does not count. Among the automatic ones
  // 16:00+08:00 is 08:00Z and beats 07:00Z.
  auto latest = latestAutoSnapshotTime(list);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, at("2025-03-14T08:00:00Z"));
  EXPECT_FALSE(latestAutoSnapshotTime({autoAt("blank", ""), {"m", "2025-03-14T10:00:00Z", false, ""}}));
}

TEST(SnapshotOrdering, NewestFirstAsPointsInTime) {
  // As text "09:00+08:00" sorts after "02:00Z", yet it is the older instant (01:00Z).
  std::vector<snapshotInfo> list = {{"cn", "2025-03-14T09:00:00+08:00", false, ""},
                                    {"none", "", false, ""},
                                    {"z", "2025-03-14T02:00:00Z", true, ""},
                                    {"bad", "not a time", false, ""}};
  // Unreadable times go last. "bad" ends up before "none" although the input has them the other
  // way round, so input order does not settle that pair.
  sortSnapshotsNewestFirst(list);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "cn", "bad", "none"}));
}

TEST(SnapshotNaming, StampNumberingAndPattern) {
  // Fixes the zone so that 09:05:07Z is stamped as 090507 on any machine. tzset() makes the C
  // library read TZ again, and the setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  qx::SysTime now = at("2025-03-14T09:05:07Z");
  EXPECT_EQ(normalizeSnapshotName({}, "  ", false, now), "20250314-090507");
  EXPECT_EQ(normalizeSnapshotName({}, "", true, now), "auto-20250314-090507");
  // The second name carries spaces, so taken names must be compared trimmed; otherwise -1 would
  // look free and be returned instead of -2.
  std::vector<snapshotInfo> taken = {{"20250314-090507", "", false, ""}, {" 20250314-090507-1 ", "", false, ""}};
  EXPECT_EQ(normalizeSnapshotName(taken, "", false, now), "20250314-090507-2");
  EXPECT_EQ(normalizeSnapshotName({}, "  keep.me_1 ", false, now), "keep.me_1");

  struct bad {
    std::string name;
    // Names already taken. Only the last row needs one: adding "-1" to 64 characters gives 66.
    std::vector<snapshotInfo> list;
  } refused[] = {
      {".hidden", {}}, {"-x", {}}, {"_x", {}}, {std::string(65, 'a'), {}}, {"../escape", {}}, {"a/b", {}},
      {"..", {}},
      // A numbered name past 64 characters could not be named again by delete or switch.
      {std::string(64, 'b'), {{std::string(64, 'b'), "", false, ""}}},
  };
  for (const auto& r : refused) {
    try {
      normalizeSnapshotName(r.list, r.name, false, now);
      ADD_FAILURE() << r.name;
    } catch (const qx::Error& e) {
      EXPECT_TRUE(e.is(errSnapshotNameInvalid)) << r.name << ": " << e.what();
    }
  }
  EXPECT_EQ(normalizeSnapshotName({}, std::string(64, 'c'), false, now), std::string(64, 'c'));
}

TEST(SnapshotNaming, NoPathIsBuiltFromABadName) {
  instanceState s;
  s.Name = "web";
  // The trailing slash must not count as a component, or the snapshot directory would land inside
  // the tree instead of beside it.
  s.RootfsPath = "/qorapp/var/quenlix/rootfs/web/";
  EXPECT_EQ(snapshotBaseDirForState(s), "/qorapp/var/quenlix/rootfs/.web.snapshots");
  EXPECT_EQ(snapshotPathForState(s, "one"), "/qorapp/var/quenlix/rootfs/.web.snapshots/one");
  EXPECT_EQ(snapshotMetadataPathForState(s, "one"), "/qorapp/var/quenlix/rootfs/.web.snapshots/.meta/one.json");
  // ".meta" is refused because the metadata directory has that name and lies among the snapshots.
  for (const char* name : {"..", "../web", ".meta", "a/../../x", ""}) {
    EXPECT_THROW(snapshotPathForState(s, name), qx::Error) << name;
    EXPECT_THROW(snapshotMetadataPathForState(s, name), qx::Error) << name;
  }
}

TEST(SnapshotPaths, AllowedRoots) {
  struct row {
    const char* in;
    const char* out;  // null: refused with err
    const char* err;
  } rows[] = {
      {"/qorapp/var", "/qorapp/var", nullptr},
      {" /qorapp/cache/x/./y/ ", "/qorapp/cache/x/y", nullptr},
      {"/qorapp/var/a/../b", "/qorapp/var/b", nullptr},
      {"/qorapp/var/../etc", nullptr, "path must stay under /qorapp/var or /qorapp/cache"},
      {"/qorapp/variable", nullptr, "path must stay under /qorapp/var or /qorapp/cache"},
      {"/", nullptr, "path must stay under /qorapp/var or /qorapp/cache"},
      {"var/x", nullptr, "path must be absolute"},
      {"   ", nullptr, "path must be absolute"},
  };
  // The root check applies to the cleaned path: a/../b stays inside and passes, while var/../etc
  // leaves the root. "/qorapp/variable" shows that a shared text prefix is not enough.
  for (const auto& r : rows) {
    if (r.out) {
      EXPECT_EQ(cleanAllowedSnapshotPath(r.in), r.out) << r.in;
      continue;
    }
    try {
      cleanAllowedSnapshotPath(r.in);
      ADD_FAILURE() << r.in;
    } catch (const qx::Error& e) {
      EXPECT_STREQ(e.what(), r.err) << r.in;
    }
  }
  EXPECT_TRUE(snapshotPathContains("/a/b", "/a/b/c"));
  EXPECT_FALSE(snapshotPathContains("/a/b", "/a/bc"));
  // The root already ends in a slash, so simply appending another before comparing would miss
  // "/x".
  EXPECT_TRUE(snapshotPathContains("/", "/x"));
}

TEST(SnapshotPaths, MountTable) {
  // Only the escapes for space, tab, newline and backslash are decoded; \041 and the cut-off \04
  // stay as they are.
  EXPECT_EQ(decodeMountInfoPath("/mnt/my\\040disk\\011tab\\012nl\\134bs\\041x\\04"), "/mnt/my disk\ttab\nnl\\bs\\041x\\04");
  // The fifth field is the mount point. The blank and short lines must be passed over without an
  // error.
  const std::string table =
      "22 1 0:21 / / rw - ext4 /dev/sda rw\n"
      "\n"
      "short line\n"
      "30 22 0:30 / /qorapp/var rw - tmpfs tmpfs rw\n"
      "31 30 0:31 / /qorapp/var/my\\040disk rw - btrfs /dev/loop0 rw\n"
      "32 30 0:32 / /qorapp/var/my rw - btrfs /dev/loop1 rw\n"
      "33 30 0:33 / /qorapp/var/dup rw - btrfs /dev/loop2 rw\n"
      "34 30 0:34 / /qorapp/var/dup rw - btrfs /dev/loop3 rw\n";
  // The deepest mount containing the path wins, compared by whole components after decoding.
  // "/qorapp/var/mydisk" is therefore not under "/qorapp/var/my" and falls back to "/qorapp/var".
  EXPECT_EQ(findSnapshotMountPointIn(table, "/qorapp/var/my disk/tree"), "/qorapp/var/my disk");
  EXPECT_EQ(findSnapshotMountPointIn(table, "/qorapp/var/my/tree"), "/qorapp/var/my");
  EXPECT_EQ(findSnapshotMountPointIn(table, "/qorapp/var/mydisk"), "/qorapp/var");
  EXPECT_EQ(findSnapshotMountPointIn(table, "/srv/x"), "/");
  EXPECT_EQ(findSnapshotMountPointIn(table, "/qorapp/var/dup/"), "/qorapp/var/dup");
  try {
    // This table has no "/" entry, so nothing contains the path and the lookup throws.
    findSnapshotMountPointIn("1 0 0:1 / /only rw - tmpfs t rw\n", "/elsewhere");
    ADD_FAILURE();
  } catch (const qx::Error& e) {
    EXPECT_STREQ(e.what(), "mount point not found");
  }
}

}  // namespace
}  // namespace qx::admin
