// Creates whose outcome the core has not confirmed yet. A create writes its record (and the state
// it will keep) before it asks the core; the record goes once the core has answered. A record
// that outlives its create (the answer was lost, the core or this process was killed) is settled
// with the core later: the state and the tree the create made stay only when the core has the
// instance.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qx/context.hpp>
#include <qx/http.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

#include "common/json_record_files.h"
#include "instances/instance_errors.h"

namespace qx::admin {

class apiProxy;

struct createRecord {
  std::string Name;
  // The tree this create made (a local build or a clone's copy); empty when it made none.
  std::string RootfsPath;
  // Made by a streamed create: its build session may remove what it made.
  bool Stream = false;
  std::string CreatedAt;

  bool operator==(const createRecord&) const = default;
};

std::string encodeCreateRecordFile(const createRecord& r);
createRecord decodeCreateRecordFile(std::string_view bytes);

class createRecordStore {
 public:
  // Beside the state directory: "<state dir>/../create-records".
  explicit createRecordStore(std::string dir);

  const std::string& dir() const { return files_.dir(); }
  // All blocking; throw qx::Error on failure.
  void save(createRecord r);
  std::optional<createRecord> load(std::string_view name);
  void remove(std::string_view name);
  std::vector<std::string> names();
  // Whether some record may exist (no file access): false once a listing found none and nothing
  // was saved since.
  bool mayHaveRecords();

 private:
  jsonRecordFiles<createRecord> files_;
  std::mutex mu_;
  bool none_ = false;  // under mu_
};

std::string defaultCreateRecordDir(std::string_view stateDir);

// Whether a create that got no answer can have reached the core. Only a failed dial proves that
// nothing was sent; after that the core may have acted and died before it answered.
bool createMayHaveReachedCore(std::string_view errText);

// The text of a create whose instance the core made and keeps while its SSH set-up failed.
inline constexpr std::string_view errCreatedButSSHSetupFailed = "instance was created, but its SSH set-up failed: ";

// The tree a create of this payload is about to make (a clone's copy or a local build's output),
// "" when it makes none or the path already exists (then it is not this create's, and the create
// refuses it). Blocking.
std::string plannedCreateTree(const qx::SortedJson& payload, std::string_view name);

enum class createOutcome { created, notCreated, unknown };

// Settles the record of a create whose name the caller holds (activeInstanceCreates): asks the
// core for the instance; created: the record goes; not created: the state, the tree (through
// removeTree when given, else the record's managed tree) and the record go; unknown (the core did
// not answer): nothing changes.
qx::awaitable<createOutcome> settleClaimedCreate(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                                 const createRecord& record,
                                                 std::function<void()> removeTree = {});
// The same from a core row already read (row: the core's row of the name, or none). Blocking.
createOutcome settleCreateFromRow(apiProxy& api, const createRecord& record, const qx::Json* row,
                                  const std::function<void()>& removeTree = {});

// Settles every record whose name no create of this process holds, from one core list. The core's
// failure leaves them all as they are.
qx::awaitable<void> settleCreateRecords(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers);
// Settles the record of one name, unless a create of this process holds the name.
qx::awaitable<void> settleCreateRecordOf(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers,
                                         std::string_view name);
// Start-up: settles the records left by an earlier process, trying again while the core does not
// answer.
void startCreateRecordSettler(const std::shared_ptr<apiProxy>& api);

// A name a create may not take: stored here, or listed by the core (whoever owns it). Settles a
// record the name has first. nullopt when the name is free; else the kind and text to answer
// (conflict "instance already exists", local or core and the failed step's error).
struct nameRefusal {
  instanceErrorKind kind = instanceErrorKind::local;
  std::string text;
};
inline constexpr std::string_view errInstanceExists = "instance already exists";
qx::awaitable<std::optional<nameRefusal>> refuseNameInUse(apiProxy& api, qx::Context ctx,
                                                          const qx::http::Headers* headers, std::string_view name);

}  // namespace qx::admin
