// Helpers shared by the instance handlers: error capture around awaits, bounded body reads, the
// owner-support question, rootfs removal that respects other instances, and the create guard.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <qx/context.hpp>
#include <qx/error.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>
#include <qx/runtime.hpp>

#include "common/limits.h"
#include "instances/instance_state.h"

namespace qx::admin {

class apiProxy;

// Reads the whole body up to requestBodyLimit; a longer body is refused with qx::Error "http:
// request body too large" instead of being held whole in memory.
qx::awaitable<std::string> readBoundedBody(qx::http::Request& req);

// The payload of a create request (plain or streamed): the body read through requestBodyLimit,
// shaped by the create rules and given the document mount's user id. A request refused here has
// had its 400 reply; nullopt then.
qx::awaitable<std::optional<payloadMap>> readCreatePayload(qx::http::Request& req, qx::http::ResponseWriter& w);

// readBoundedBody, then the raw body and the trimmed, valid name
// ("name is required" otherwise).
struct boundedBodyAndName {
  std::string body;
  std::string name;
};
qx::awaitable<boundedBodyAndName> readBoundedBodyAndName(qx::http::Request& req);

// {"name"} of a decoded request body, unknown members ignored; trimmed. Throws the decoder's
// error. The route picks the decode: the first JSON value or exactly one.
std::string decodeNameBody(const qx::Json& doc);

// The outcome of an awaited step: its error text when it threw (the handler's family chooses the
// status from the step that failed).
struct stepError {
  std::string text;
};
qx::awaitable<std::optional<stepError>> tryStep(qx::awaitable<void> op);
// Stores the value in out (a T, or a std::optional<T>) when the step succeeds.
template <class T, class Out>
qx::awaitable<std::optional<stepError>> tryStepValue(qx::awaitable<T> op, Out& out) {
  co_return co_await tryStep([](qx::awaitable<T> o, Out& r) -> qx::awaitable<void> {
    r = co_await std::move(o);
  }(std::move(op), out));
}
// Runs blocking work (file stores) on the blocking pool and captures its error.
qx::awaitable<std::optional<stepError>> tryBlocking(std::function<void()> fn);

// Whether the core accepts an owner on bind mounts (404 on the capabilities route: no).
qx::awaitable<bool> coreSupportsBindMountOwner(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers);
qx::awaitable<bool> coreSupportsDocumentBindMountOwner(apiProxy& api, qx::Context ctx,
                                                       const qx::http::Headers* headers, const payloadMap& payload);

// Owner of a host port among the forwards (forward manager, else stored states); "" when none.
std::string findHostNetworkSSHForwardTargetOwner(apiProxy& api, std::int64_t port, std::string_view excluded);
std::string findReservedSSHForwardPortOwner(apiProxy& api, std::int64_t port, std::string_view excluded);
std::string findReservedSSHServicePortOwner(apiProxy& api, std::int64_t port, std::string_view excluded);

// The state a create stores: the SSH defaults applied, derived from the payload, its managed
// SSH ports validated. Blocking (lists the store); throws the rule's error. Nothing is saved.
instanceState checkedCreateState(apiProxy& api, const payloadMap& payload);
// checkedCreateState, then saved. Blocking; throws.
instanceState persistCreatePayload(apiProxy& api, const payloadMap& payload);

// Removes the managed tree of an instance (and its snapshots) unless another stored instance
// uses it, lies inside it or holds it. Blocking; returns the removal error.
std::optional<std::string> removeManagedRootfsOfInstance(apiProxy& api, std::string_view name, std::string_view path);
std::optional<std::string> removeDefaultManagedRootfsOfInstance(apiProxy& api, std::string_view name);

// Names whose create (plain, streamed or clone) is running in this process: a second create of the
// same name is refused, so that one create's clean-up can never remove the other's tree.
class instanceCreateGuard {
 public:
  class claim {
   public:
    claim() = default;
    claim(claim&& o) noexcept : guard_(o.guard_), name_(std::move(o.name_)) { o.guard_ = nullptr; }
    claim& operator=(claim&&) = delete;
    ~claim();
    explicit operator bool() const { return guard_ != nullptr; }

   private:
    friend class instanceCreateGuard;
    claim(instanceCreateGuard* g, std::string n) : guard_(g), name_(std::move(n)) {}
    instanceCreateGuard* guard_ = nullptr;
    std::string name_;
  };
  // An empty claim when the name is already being created.
  claim tryClaim(std::string_view name);
  bool busy(std::string_view name);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};
instanceCreateGuard& activeInstanceCreates();
inline constexpr std::string_view errInstanceBeingCreated = "instance is already being created";

}  // namespace qx::admin
