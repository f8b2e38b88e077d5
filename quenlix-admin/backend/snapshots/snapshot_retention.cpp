/*
 * Converts snapshot records to and from JSON and decides which automatic snapshots survive
 * thinning. Selection parses the creation times, walks the candidates newest first and keeps the
 * first one that lands in a time bucket, so the sort decides which snapshot of a bucket stays. The
 * current time is passed in and no state is shared between calls.
 */
#include "snapshots/snapshot_retention.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qx::admin {

qx::Json snapshotInfo::toJSON() const {
  qx::Json j = qx::Json::object();
  j["name"] = Name;
  j["created_at"] = CreatedAt;
  j["auto"] = Auto;
  if (!Generation.empty()) j["generation"] = Generation;
  return j;
}

snapshotInfo snapshotInfoFromJSON(const qx::Json& value) {
  snapshotInfo out;
  qx::JsonFields f;
  f.add("name", out.Name).add("created_at", out.CreatedAt).add("auto", out.Auto).add("generation", out.Generation);
  f.decode(value, qx::Unknown::ignore);
  return out;
}

std::optional<qx::SysTime> parseSnapshotTime(const snapshotInfo& item) {
  if (item.CreatedAt.empty()) return std::nullopt;
  return qx::parse_rfc3339(item.CreatedAt);
}

std::optional<qx::SysTime> latestAutoSnapshotTime(const std::vector<snapshotInfo>& list) {
  std::optional<qx::SysTime> latest;
  for (const auto& item : list) {
    if (!item.Auto) continue;
    auto t = parseSnapshotTime(item);
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

std::string snapshotTimeBucket(qx::SysTime t, std::chrono::hours length) {
  // Epoch time is counted from midnight UTC and both lengths divide a day.
  auto since = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  auto len = std::chrono::duration_cast<std::chrono::seconds>(length).count();
  // The double modulo rounds down before 1970 too: with len 21600, since 50000 gives 43200 (12:00
  // UTC), and since -1 gives -21600 where a plain remainder would give 0.
  auto start = since - (((since % len) + len) % len);
  return qx::format_rfc3339_utc(qx::SysTime(std::chrono::seconds(start)));
}

std::set<std::string> selectAutoSnapshotsToKeep(const std::vector<snapshotInfo>& list, qx::SysTime now,
                                                std::int64_t maxDays) {
  std::vector<snapshotCandidate> candidates;
  for (const auto& item : list) {
    if (!item.Auto) continue;
    if (auto t = parseSnapshotTime(item)) candidates.push_back({item, *t});
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  const auto day = std::chrono::hours(24);
  const qx::SysTime recent = now - day;
  const std::int64_t days = maxDays <= 0 ? 7 : maxDays;
  const qx::SysTime oldest = now - days * day;
  std::set<std::string> sixHourKeys, dayKeys, keep;
  for (const auto& c : candidates) {
    // A time ahead of now counts as now. Sorted to the front, it takes the current bucket before
    // snapshots really made in that period.
    qx::SysTime t = c.ts > now ? now : c.ts;
    if (t >= recent) {
      // insert succeeds for a new key alone, so the newest snapshot of the period wins and later
      // ones are dropped.
      if (sixHourKeys.insert(snapshotTimeBucket(t, std::chrono::hours(6))).second) keep.insert(c.info.Name);
    } else if (t >= oldest) {
      if (dayKeys.insert(snapshotTimeBucket(t, day)).second) keep.insert(c.info.Name);
    }
  }
  return keep;
}

void sortSnapshotsNewestFirst(std::vector<snapshotInfo>& list) {
  std::vector<std::pair<std::optional<qx::SysTime>, snapshotInfo>> keyed;
  keyed.reserve(list.size());
  // std::move is just a cast here; the item is moved from inside emplace_back, after its time has
  // been parsed.
  for (auto& item : list) keyed.emplace_back(parseSnapshotTime(item), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    if (a.first || b.first) return a.first.has_value();
    return a.second.CreatedAt > b.second.CreatedAt;
  });
  list.clear();
  for (auto& k : keyed) list.push_back(std::move(k.second));
}

}  // namespace qx::admin
