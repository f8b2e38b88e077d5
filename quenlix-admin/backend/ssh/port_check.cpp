// POST /api/check-port.
#include <nlohmann/json.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "instances/instance_support.h"
#include "common/json_reply.h"
#include "ssh/port_check_client.h"
#include "ssh/ssh_handlers.h"
#include "ssh/ssh_ports.h"

namespace qx::admin {

qx::awaitable<void> replySSHError(ResponseWriter& w, sshErrorKind kind, std::string_view detail) {
  switch (kind) {
    case sshErrorKind::badRequest:
      break;
  }
  co_await qx::http::write_text_error(w, 400, detail);
}

// Rejects an unreadable body or bad JSON with 400, but answers a refused port with status 200 and
// an availability object. The checks run in order: range, the named instance's own ports, ports
// reserved by instances, and last the host itself through the SSH-forward daemon, so the request
// to the daemon is made just for a port that passed the rest.
qx::awaitable<void> handleCheckPort(apiProxy& api, Request& req, ResponseWriter& w) {
  std::string body;
  if (auto err = co_await tryStepValue(readBoundedBody(req), body)) {
    co_await replySSHError(w, sshErrorKind::badRequest, err->text);
    co_return;
  }
  std::int64_t port = 0;
  std::string kind, name;
  if (auto err = co_await tryBlocking([&] {
        qx::JsonFields f;
        f.add("port", port).add("kind", kind).add("name", name);
        f.decode(qx::parse_json_strict(body), qx::Unknown::ignore);
      })) {
    co_await replySSHError(w, sshErrorKind::badRequest, err->text);
    co_return;
  }
  if (port < 1 || port > 65535) {
    co_await writeJSONStatus(w, 200, availability(false, "invalid port"));
    co_return;
  }
  kind = std::string(qx::trim_space(kind));
  // A blank or whitespace kind counts as ssh_forward; another unknown kind is refused further
  // down.
  if (kind.empty()) kind = "ssh_forward";
  name = std::string(qx::trim_space(name));

  std::string message;
  co_await qx::run_blocking([&] {
    if (!name.empty()) {
      try {
        // A state that is absent or fails to load skips this conflict check alone; the reservation
        // lookup below still runs.
        if (auto state = api.states->load(name)) message = sameInstanceManagedPortConflict(*state, port, kind);
      } catch (const std::exception&) {
      }
    }
    // Leaves the lambda, not the handler: the first message found is kept and sent after the
    // blocking step.
    if (!message.empty()) return;
    std::string owner;
    if (kind == "ssh_forward") {
      owner = findReservedSSHForwardPortOwner(api, port, name);
    } else if (kind == "ssh_service") {
      owner = findReservedSSHServicePortOwner(api, port, name);
    } else {
      message = "invalid port kind";
      return;
    }
    if (!owner.empty()) message = "port is reserved by quenlix instance " + owner;
  });
  if (!message.empty()) {
    co_await writeJSONStatus(w, 200, availability(false, message));
    co_return;
  }
  hostPortAvailability result;
  // The name goes along so that the daemon can accept a port it already holds for this same
  // instance.
  if (auto err = co_await tryStepValue(checkHostPortAvailability(req.ctx, port, name), result)) {
    auto reply = availability(false, "host port check failed: " + std::string(qx::trim_space(err->text)));
    co_await writeJSONStatus(w, 200, reply);
    co_return;
  }
  if (!result.available) {
    std::string m(qx::trim_space(result.message));
    if (m.empty()) m = "port is already in use on host network";
    auto reply = availability(false, m);
    co_await writeJSONStatus(w, 200, reply);
    co_return;
  }
  co_await writeJSONStatus(w, 200, availability(true, "port is available"));
}

}  // namespace qx::admin
