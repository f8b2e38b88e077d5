/*
 * Settles creates whose result was never confirmed, by comparing the record on disk with what the
 * core lists. Row lookups, list passes and the start-up retry loop all end in settleCreateFromRow,
 * which either keeps the instance's state or removes what the create left. The claim on a name in
 * activeInstanceCreates keeps settling and a running create apart. The record is removed last, so
 * an interrupted settling can be repeated.
 */
#include "instances/create_records.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>
#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>
#include <qx/timefmt.hpp>

#include "api/api_proxy.h"
#include "instances/create_prepare.h"
#include "instances/create_rootfs_build.h"
#include "instances/instance_feature_sync.h"
#include "instances/rootfs_paths.h"
#include "instances/instance_state.h"
#include "instances/instance_support.h"
#include "core/selectors.h"

namespace qx::admin {

namespace {

// Fills in the time only when it is empty, so a record that already has one keeps it.
void normalizeCreateRecord(createRecord& r) {
  r.Name = std::string(qx::trim_space(r.Name));
  r.RootfsPath = std::string(qx::trim_space(r.RootfsPath));
  if (r.CreatedAt.empty()) r.CreatedAt = qx::format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace

// An empty tree path is left out of the file; decoding then leaves RootfsPath at its empty
// default, so the round trip gives the same value.
std::string encodeCreateRecordFile(const createRecord& r) {
  qx::Json j = qx::Json::object();
  j["name"] = r.Name;
  if (!r.RootfsPath.empty()) j["rootfs_path"] = r.RootfsPath;
  j["stream"] = r.Stream;
  j["created_at"] = r.CreatedAt;
  return qx::json_indent_nonl(j, qx::HtmlEscape::escape);
}

createRecord decodeCreateRecordFile(std::string_view bytes) {
  createRecord r;
  qx::JsonFields f;
  f.add("name", r.Name).add("rootfs_path", r.RootfsPath).add("stream", r.Stream).add("created_at", r.CreatedAt);
  f.decode(qx::parse_json_strict(bytes), qx::Unknown::ignore);
  return r;
}

// Errs towards "may have reached": "dial tcp: connection refused" gives false, while a timeout
// during the read, or a text not known here, gives true.
bool createMayHaveReachedCore(std::string_view errText) {
  return !errText.starts_with("dial ") && errText != "quenlix core backend is unavailable";
}

// Follows the same split as the preparation: a clone uses its rootfs_path or the managed default,
// a local build its resolved path, and a plain create has no tree.
std::string plannedCreateTree(const qx::SortedJson& payload, std::string_view name) {
  std::string tree;
  if (!payloadText(payload, "clone_from").empty()) {
    tree = payloadText(payload, "rootfs_path");
    if (tree.empty()) tree = defaultManagedRootfsPath(name);
  } else if (requiresLocalRootfsBuild(payload)) {
    tree = resolveCreateRootfsAppPath(payload, name);
  }
  if (tree.empty()) return "";
  tree = qx::clean_path(tree);
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as existing. The resolved path
  // serves only this test; the caller gets the path as the application sees it.
  if (::lstat(resolveLocalAppVisiblePath(tree).c_str(), &st) == 0) return "";
  return tree;
}

// The ".." is cleaned away: "/data/state" gives "/data/create-records".
std::string defaultCreateRecordDir(std::string_view stateDir) {
  return qx::clean_path(std::string(stateDir) + "/../create-records");
}

// Durable: a record must be on disk before the core is asked.
createRecordStore::createRecordStore(std::string dir)
    : files_(std::move(dir), true, &decodeCreateRecordFile, &normalizeCreateRecord, &encodeCreateRecordFile) {}

// The flag is cleared before the write. If the write throws, the store merely reports that records
// may exist, which costs a listing; the other order could hide one.
void createRecordStore::save(createRecord r) {
  std::lock_guard lk(mu_);
  none_ = false;
  files_.save(std::move(r));
}

std::optional<createRecord> createRecordStore::load(std::string_view name) {
  std::lock_guard lk(mu_);
  return files_.load(name);
}

void createRecordStore::remove(std::string_view name) {
  std::lock_guard lk(mu_);
  files_.remove(name);
}

// Listing and setting the flag happen under one lock, so a save cannot fall between them and be
// masked by none_. A missing directory means no records.
std::vector<std::string> createRecordStore::names() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  if (!std::filesystem::exists(files_.dir(), ec)) {
    none_ = true;
    return {};
  }
  auto out = files_.names();
  if (out.empty()) none_ = true;
  return out;
}

// True until a listing has come back empty, so records left by an earlier process are not
// overlooked. remove leaves the flag alone, even when it takes the last record.
bool createRecordStore::mayHaveRecords() {
  std::lock_guard lk(mu_);
  return !none_;
}

// A null row must mean that the core answered and has no such instance, not that the question
// failed, because this path deletes the state and the tree.
createOutcome settleCreateFromRow(apiProxy& api, const createRecord& record, const qx::Json* row,
                                  const std::function<void()>& removeTree) {
  const std::string& name = record.Name;
  if (row && !instanceManagedByOtherApp(row, api.states->deployID())) {
    qx::logf("quenlix hux create settled: %s exists in the core; its state is kept", name.c_str());
    api.createRecords->remove(name);
    return createOutcome::created;
  }
  // The core never made it (or another app's instance holds the name): what this create wrote
  // goes, the record last, so that an interrupted settling is done again.
  qx::logf("quenlix hux create settled: %s is not in the core; its state%s are removed", name.c_str(),
           record.RootfsPath.empty() ? "" : " and tree");
  api.states->remove(name);
  // A given removeTree replaces the managed removal. Either way, a failure that throws skips the
  // record's removal below, so a later pass can try again.
  if (removeTree) {
    removeTree();
  } else if (auto err = removeManagedRootfsOfInstance(api, name, record.RootfsPath)) {
    throw qx::Error(*err);
  }
  api.createRecords->remove(name);
  return createOutcome::notCreated;
}

qx::awaitable<createOutcome> settleClaimedCreate(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                 const createRecord& record, std::function<void()> removeTree) {
  // Two kinds of "nothing" are kept apart: a failed lookup returns unknown at once, while an empty
  // row after a successful lookup is passed on as null and leads to removal.
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(api.coreItemByName(ctx, headers, record.Name), row)) {
    qx::logf("quenlix hux create of %s not settled yet: %s", record.Name.c_str(), err->text.c_str());
    co_return createOutcome::unknown;
  }
  createOutcome out = createOutcome::unknown;
  if (auto err = co_await tryBlocking([&] { out = settleCreateFromRow(api, record, row ? &*row : nullptr, removeTree); })) {
    qx::logf("quenlix hux create of %s not settled: %s", record.Name.c_str(), err->text.c_str());
    co_return createOutcome::unknown;
  }
  co_return out;
}

qx::awaitable<void> settleCreateRecords(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers) {
  if (!api.createRecords || !api.createRecords->mayHaveRecords()) co_return;
  std::vector<std::string> names;
  if (auto err = co_await tryBlocking([&] { names = api.createRecords->names(); })) {
    qx::logf("quenlix hux create records unreadable: %s", err->text.c_str());
    co_return;
  }
  // Records of creates running here are theirs to settle.
  std::erase_if(names, [](const std::string& n) { return activeInstanceCreates().busy(n); });
  // Spares the core a list request when running creates hold all the names.
  if (names.empty()) co_return;
  apiProxy::coreList core;
  if (auto err = co_await tryStepValue(api.listCoreItems(ctx, headers), core)) {
    qx::logf("quenlix hux create records not settled yet: %s", err->text.c_str());
    co_return;
  }
  for (const auto& name : names) {
    // The claim lasts to the end of this iteration, so no create can take the name while its state
    // and tree may be removed.
    auto claim = activeInstanceCreates().tryClaim(name);
    if (!claim) continue;  // its create is running here and settles it itself
    const qx::Json* row = nullptr;
    for (const auto& item : core.items) {
      if (item.is_object() && qx::trim_space(qx::json_string_or(item, "name")) == name) {
        row = &item;
        break;
      }
    }
    // The record is loaded again under the claim, since it may have gone after the names were
    // listed. An error is logged and the loop goes on to the next name.
    if (auto err = co_await tryBlocking([&] {
          auto record = api.createRecords->load(name);
          if (record) settleCreateFromRow(api, *record, row);
        })) {
      qx::logf("quenlix hux create of %s not settled: %s", name.c_str(), err->text.c_str());
    }
  }
}

// Best effort: a held name, an unreadable record or no record at all ends it without telling the
// caller.
qx::awaitable<void> settleCreateRecordOf(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                         std::string_view name) {
  if (!api.createRecords || !api.createRecords->mayHaveRecords()) co_return;
  auto claim = activeInstanceCreates().tryClaim(name);
  if (!claim) co_return;
  // Read after the claim, so a create that has just finished and removed its record is not settled
  // from an old copy.
  std::optional<createRecord> record;
  if (auto err = co_await tryBlocking([&] { record = api.createRecords->load(name); })) co_return;
  if (!record) co_return;
  co_await settleClaimedCreate(api, ctx, headers, *record);
}

namespace {

constexpr auto settleRetryLimit = std::chrono::seconds(30);

// Holds the API object only while a pass runs: an object dropped meanwhile (tests make and drop
// several) ends the settler instead of being used after it is gone.
qx::awaitable<void> runCreateRecordSettler(std::weak_ptr<apiProxy> weak) {
  auto wait = std::chrono::milliseconds(500);
  for (;;) {
    {
      auto api = weak.lock();
      if (!api) co_return;
      qx::Context ctx = qx::Context::background().with_timeout(std::chrono::seconds(30));
      co_await settleCreateRecords(*api, ctx, nullptr);
      ctx.cancel();
      std::vector<std::string> left;
      co_await tryBlocking([&] { left = api->createRecords->names(); });
      std::size_t held = 0;
      // With three records left and two held by running creates, one is unsettled and the loop
      // goes on. Equal counts, including none left, end the settler.
      for (const auto& n : left) held += activeInstanceCreates().busy(n) ? 1 : 0;
      // Records of creates running now are theirs to settle.
      if (left.size() == held) break;
    }
    co_await qx::sleep_for(wait);
    // Doubles the pause from 500 ms: 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s, where the limit cuts off
    // 32 s.
    wait = std::min<std::chrono::milliseconds>(wait * 2, settleRetryLimit);
  }
}

}  // namespace

// Returns at once. The shared pointer becomes a weak one in the call, so the background task does
// not keep the API object alive between passes.
void startCreateRecordSettler(const std::shared_ptr<apiProxy>& api) {
  if (!api || !api->createRecords) return;
  qx::spawn(qx::Runtime::global().executor(), runCreateRecordSettler(api), "create record settler");
}

// The caller must already hold the claim on the name, as settleClaimedCreate requires. An error in
// a check is a refusal too, so a name is reported free only when the store and the core have both
// answered.
qx::awaitable<std::optional<nameRefusal>> refuseNameInUse(apiProxy& api, qx::Context ctx,
                                                          const qx::http::Headers* headers, std::string_view name) {
  std::optional<createRecord> record;
  if (api.createRecords && api.createRecords->mayHaveRecords()) {
    if (auto err = co_await tryBlocking([&] { record = api.createRecords->load(name); })) {
      co_return nameRefusal{instanceErrorKind::local, err->text};
    }
  }
  // Comes before the state check: a create the core never made may have left its state behind,
  // which would otherwise read as an existing instance. The outcome is not needed, as the checks
  // below look at what remains.
  if (record) co_await settleClaimedCreate(api, ctx, headers, *record);
  std::optional<instanceState> stored;
  if (auto err = co_await tryBlocking([&] { stored = api.states->load(name); })) {
    co_return nameRefusal{instanceErrorKind::local, err->text};
  }
  if (stored) co_return nameRefusal{instanceErrorKind::conflict, std::string(errInstanceExists)};
  std::optional<qx::Json> row;
  if (auto err = co_await tryStepValue(api.coreItemByName(ctx, headers, name), row)) {
    co_return nameRefusal{instanceErrorKind::core, err->text};
  }
  if (row) co_return nameRefusal{instanceErrorKind::conflict, std::string(errInstanceExists)};
  co_return std::nullopt;
}

}  // namespace qx::admin
