// Snapshot records as the API shows them and as their metadata files hold them, and the fixed
// thinning rule of automatic snapshots. Pure functions: no clock, file or setting is read here.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qx/json.hpp>
#include <qx/timefmt.hpp>

namespace qx::admin {

// Also the metadata file's record (`snapshotMetadata`): same members and keys.
struct snapshotInfo {
  std::string Name;
  std::string CreatedAt;  // RFC 3339, whole seconds, local time
  bool Auto = false;
  std::string Generation;  // carried through, never set here

  // {"name", "created_at", "auto"} and "generation" when not empty.
  qx::Json toJSON() const;
  bool operator==(const snapshotInfo&) const = default;
};
using snapshotMetadata = snapshotInfo;

// Decodes a metadata file's value; other keys are ignored. Throws qx::Error on a wrong type.
snapshotInfo snapshotInfoFromJSON(const qx::Json& value);

struct snapshotCandidate {
  snapshotInfo info;
  qx::SysTime ts;
};

// "created_at" as RFC 3339 with any offset; nullopt when empty or not parsable.
std::optional<qx::SysTime> parseSnapshotTime(const snapshotInfo& item);
// The newest automatic snapshot's time; nullopt when there is none with a time.
std::optional<qx::SysTime> latestAutoSnapshotTime(const std::vector<snapshotInfo>& list);
// Newest automatic snapshot of each six-hour UTC period of the last 24 hours, then the newest of
// each UTC day back to maxDays (7 when 0 or less). Manual and timeless ones are never kept.
std::set<std::string> selectAutoSnapshotsToKeep(const std::vector<snapshotInfo>& list, qx::SysTime now,
                                                std::int64_t maxDays);
// The start of the UTC bucket (6 or 24 hours) holding t, as RFC 3339 UTC.
std::string snapshotTimeBucket(qx::SysTime t, std::chrono::hours length);

// Orders newest first by creation time as points in time; items without a time come last
// (among themselves by their text, greatest first).
void sortSnapshotsNewestFirst(std::vector<snapshotInfo>& list);

}  // namespace qx::admin
