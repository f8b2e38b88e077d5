/*
 * Turns HTTP requests into snapshot manager calls and their outcome into one reply. Each handler
 * validates the instance name, awaits the manager inside a try block and keeps a caught exception
 * in a local, because C++ does not allow co_await inside a catch block. The reply is written after
 * the try block, so a failure while writing is not answered with a second reply.
 */
#include "snapshots/snapshot_handlers.h"

#include <nlohmann/json.hpp>

#include <qx/error.hpp>
#include <qx/http_json.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "common/json_reply.h"
#include "instances/instance_state.h"
#include "snapshots/snapshot_manager.h"
#include "common/limits.h"

namespace qx::admin {

namespace {

struct snapshotRequest {
  std::string name;
  std::string snapshotName;
};

// First JSON value of the body; keys other than the two are ignored.
qx::awaitable<snapshotRequest> readSnapshotRequest(Request& req) {
  qx::Json value = co_await qx::http::read_json_body(req, requestBodyLimit);
  snapshotRequest out;
  qx::JsonFields fields;
  fields.add("name", out.name).add("snapshot_name", out.snapshotName);
  fields.decode(value, qx::Unknown::ignore);
  co_return out;
}

// Returns the trimmed name, so the manager gets the same text that was validated.
std::string checkedInstanceName(std::string_view raw) {
  std::string name(qx::trim_space(raw));
  if (!validInstanceName(name)) throw qx::Error("name is required");
  return name;
}

// The manager pointer may be null; the error thrown then maps to status 400 like other general
// failures.
snapshotManager& managerOf(apiProxy& api) {
  if (!api.snapshots) throw qx::Error("snapshot manager is unavailable");
  return *api.snapshots;
}

qx::Json okReply(const char* message) {
  // Keys in sorted order.
  qx::Json j = qx::Json::object();
  j["message"] = message;
  j["ok"] = true;
  return j;
}

}  // namespace

// The body is built in full before the first write, so a failure to serialise leaves nothing half
// sent.
qx::awaitable<void> writeSnapshotJSON(ResponseWriter& w, const qx::Json& value) {
  std::string body = marshalIndentedJSON(value);
  co_await qx::http::write_all(w, 200, "application/json; charset=utf-8", body);
}

// Rethrows the exception to sort it by type, so the pointer must not be null. Exceptions that are
// not qx::Error fall through to 400 as well.
int snapshotErrorStatus(std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const qx::Error& e) {
    if (e.is(errSnapshotInstanceNotFound)) return 404;
    if (e.is(errSnapshotSwitchRequiresStopped)) return 409;
  } catch (...) {
  }
  return 400;
}

qx::awaitable<void> writeSnapshotHTTPError(ResponseWriter& w, std::exception_ptr err) {
  int status = snapshotErrorStatus(err);
  std::string text = qx::error_text(err);
  co_await qx::http::write_text_error(w, status, text);
}

qx::awaitable<void> handleSnapshotList(apiProxy& api, Request& req, ResponseWriter& w) {
  std::exception_ptr err;
  // Starts as an array, so an instance without snapshots answers [] and not null.
  qx::Json reply = qx::Json::array();
  try {
    std::string name = checkedInstanceName(req.query("name"));
    std::vector<snapshotInfo> items = co_await managerOf(api).list(name);
    for (const auto& item : items) reply.push_back(item.toJSON());
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    co_await writeSnapshotHTTPError(w, err);
    co_return;
  }
  co_await writeSnapshotJSON(w, reply);
}

qx::awaitable<void> handleSnapshotCreate(apiProxy& api, Request& req, ResponseWriter& w) {
  std::exception_ptr err;
  snapshotInfo made;
  try {
    snapshotRequest body = co_await readSnapshotRequest(req);
    std::string name = checkedInstanceName(body.name);
    // The snapshot name may be blank here: the manager then builds one from the time. The final
    // false marks the snapshot as made by hand, which keeps pruning away from it.
    made = co_await managerOf(api).create(req.ctx, name, body.snapshotName, false);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    co_await writeSnapshotHTTPError(w, err);
    co_return;
  }
  co_await writeSnapshotJSON(w, made.toJSON());
}

qx::awaitable<void> handleSnapshotDelete(apiProxy& api, Request& req, ResponseWriter& w) {
  std::exception_ptr err;
  try {
    snapshotRequest body = co_await readSnapshotRequest(req);
    std::string name = checkedInstanceName(body.name);
    // A snapshot that does not exist is an error on this route, unlike in the manager's own
    // pruning.
    co_await managerOf(api).remove(req.ctx, name, body.snapshotName);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    co_await writeSnapshotHTTPError(w, err);
    co_return;
  }
  co_await writeSnapshotJSON(w, okReply("deleted"));
}

qx::awaitable<void> handleSnapshotSwitch(apiProxy& api, Request& req, ResponseWriter& w) {
  std::exception_ptr err;
  try {
    snapshotRequest body = co_await readSnapshotRequest(req);
    std::string name = checkedInstanceName(body.name);
    // The manager refuses with the error mapped to 409 when the instance is not stopped.
    co_await managerOf(api).switchTo(req.ctx, name, body.snapshotName);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    co_await writeSnapshotHTTPError(w, err);
    co_return;
  }
  co_await writeSnapshotJSON(w, okReply("switched"));
}

void apiProxy::startSnapshotLoop() {
  // Does nothing without a manager, and a repeated call starts no second loop.
  if (snapshots) snapshots->start();
}

}  // namespace qx::admin
