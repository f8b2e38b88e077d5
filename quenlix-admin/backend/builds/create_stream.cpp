// POST /api/create-stream: attach to the running build of the name, or start one, and stream its
// output to this client until the build ends.
#include <qx/error.hpp>
#include <qx/log.hpp>
#include <qx/text.hpp>

#include <boost/asio/this_coro.hpp>

#include "api/api_proxy.h"
#include "builds/build_sessions.h"
#include "builds/build_tasks.h"
#include "instances/create_payload.h"
#include "instances/create_prepare.h"
#include "instances/create_records.h"
#include "instances/instance_handlers.h"
#include "instances/instance_support.h"
#include "instances/owner_apps.h"

namespace qx::admin {

namespace {

// Opens the streamed reply: 200, no length, flushed after every write.
qx::awaitable<void> openFlushStream(ResponseWriter& w, std::string_view contentType) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", contentType);
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  w.write_header(kInstanceOK);
  co_await w.flush();
}

chunkWriter flushWriter(ResponseWriter& w) {
  return [&w](std::string_view data) -> qx::awaitable<void> {
    co_await w.write(data);
    co_await w.flush();
  };
}

qx::awaitable<void> writeProgressResult(ResponseWriter& w, bool ok, std::string_view err) {
  std::string line = formatProgressResult(ok, err);
  co_await w.write(line);
  co_await w.flush();
}

// Streams a subscription. A client that was cut off loses its connection (its reply cannot end
// cleanly while it does not read); one that went away has nothing more to receive.
qx::awaitable<void> streamTo(ResponseWriter& w, Request& req, buildTaskSubscription& sub) {
  std::optional<stepError> err = co_await tryStep(sub.stream(req.ctx, flushWriter(w)));
  if (err && !req.ctx.done()) throw qx::Error(err->text);
}

}  // namespace

qx::awaitable<void> handleCreateStream(apiProxy& api, Request& req, ResponseWriter& w) {
  std::optional<payloadMap> read = co_await readCreatePayload(req, w);
  if (!read) co_return;
  payloadMap payload = std::move(*read);
  std::string name = payloadText(payload, "name");

  auto ex = co_await boost::asio::this_coro::executor;
  auto attach = [&](std::shared_ptr<buildTask> task) -> qx::awaitable<void> {
    buildTaskSubscription sub;
    if (auto err = co_await tryBlocking([&] { sub = task->subscribe(ex, true); })) {
      co_await writeProgressResult(w, false, err->text);
      co_return;
    }
    co_await streamTo(w, req, sub);
  };

  if (auto running = api.buildTasks->lookup(name)) {
    co_await openFlushStream(w, "text/plain; charset=utf-8");
    co_await attach(running);
    co_return;
  }
  // A name in use is refused before a task starts, as the plain create refuses it, with its
  // status and the failed result line: what a failed build removes must be its own.
  if (validInstanceName(name)) {
    std::optional<nameRefusal> refused;
    {
      auto claim = activeInstanceCreates().tryClaim(name);
      if (!claim) {
        refused = nameRefusal{instanceErrorKind::beingCreated, std::string(errInstanceBeingCreated)};
      } else {
        refused = co_await refuseNameInUse(api, req.ctx, &req.headers, name);
      }
    }
    if (refused) {
      std::string line = formatProgressResult(false, refused->text);
      co_await qx::http::write_all(w, instanceErrorStatus(refused->kind), "text/plain; charset=utf-8", line);
      co_return;
    }
  }
  co_await openFlushStream(w, "text/plain; charset=utf-8");
  if (auto err = co_await tryBlocking([&] { api.builds->start(payload); })) {
    co_await writeProgressResult(w, false, err->text);
    co_return;
  }
  std::pair<std::shared_ptr<buildTask>, bool> made;
  if (auto err = co_await tryBlocking([&] { made = api.buildTasks->create(name); })) {
    co_await qx::run_blocking([&] {
      try {
        api.builds->remove(name);
      } catch (const std::exception&) {
      }
    });
    co_await writeProgressResult(w, false, err->text);
    co_return;
  }
  auto task = made.first;
  if (!made.second) {
    co_await attach(task);
    co_return;
  }
  buildTaskSubscription sub;
  if (auto err = co_await tryBlocking([&] { sub = task->subscribe(ex, false); })) {
    co_await qx::run_blocking([&] {
      try {
        api.builds->remove(name);
      } catch (const std::exception&) {
      }
    });
    // The task exists but will never run: end it so the name is free again.
    api.buildTasks->finish(task);
    co_await writeProgressResult(w, false, err->text);
    co_return;
  }
  // The build runs on its own context and strand: it goes on when this client goes away.
  qx::http::Headers headers = req.headers;
  qx::spawn(ex, task->run(std::move(payload), std::move(headers)), "build task " + name);
  co_await streamTo(w, req, sub);
}

}  // namespace qx::admin
