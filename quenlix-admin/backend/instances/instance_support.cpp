/*
 * Supports the instance handlers with bounded request reading, error capture around awaits, SSH
 * port ownership lookups, create-state storage, rootfs removal and a register of running creates.
 * Port lookups ask the forward manager first and then search the stored states, while removal
 * consults the stored states alone. The two treat an unreadable store in opposite ways: lookups
 * carry on as if it were empty, removal leaves the tree in place. The file's lookups, state checks
 * and removals run synchronously, so coroutines should reach them through tryBlocking.
 */
#include "instances/instance_support.h"

#include <nlohmann/json.hpp>
#include <qx/http.hpp>
#include <qx/text.hpp>

#include "api/api_proxy.h"
#include "core/core_client.h"
#include "instances/create_payload.h"
#include "instances/rootfs_paths.h"
#include "ssh/forward_manager.h"
#include "ssh/ssh_ports.h"

namespace qx::admin {

qx::awaitable<std::string> readBoundedBody(qx::http::Request& req) {
  // Asking for one byte beyond the limit tells a body of exactly requestBodyLimit, which passes,
  // from a longer one, which throws.
  std::string body = co_await req.read_body(requestBodyLimit + 1);
  if (body.size() > requestBodyLimit) throw qx::Error(qx::kBodyTooLarge);
  co_return body;
}

qx::awaitable<boundedBodyAndName> readBoundedBodyAndName(qx::http::Request& req) {
  boundedBodyAndName out;
  out.body = co_await readBoundedBody(req);
  qx::Json value = qx::parse_json_strict(out.body);
  // A null document gets past this check, but it supplies no name and is judged by the name check
  // below.
  if (!value.is_null() && !value.is_object()) {
    throw qx::Error("json: cannot unmarshal " + qx::json_type_word(value) + " into object");
  }
  if (value.is_object()) {
    auto it = value.find("name");
    if (it != value.end() && it->is_string()) out.name = std::string(qx::trim_space(it->get_ref<const std::string&>()));
  }
  // A missing or non-string name leaves out.name empty, so it meets the same check and message as
  // a malformed one.
  if (!validInstanceName(out.name)) throw qx::Error("name is required");
  co_return out;
}

// Unlike readBoundedBodyAndName, this does not run validInstanceName; the caller has to judge the
// returned name.
std::string decodeNameBody(const qx::Json& doc) {
  std::string name;
  qx::JsonFields f;
  f.add("name", name);
  f.decode(doc, qx::Unknown::ignore);
  return std::string(qx::trim_space(name));
}

qx::awaitable<std::optional<stepError>> tryStep(qx::awaitable<void> op) {
  std::optional<stepError> err;
  try {
    co_await std::move(op);
  } catch (const std::exception& e) {
    err = stepError{qx::error_text(e)};
  }
  co_return err;
}

qx::awaitable<std::optional<stepError>> tryBlocking(std::function<void()> fn) {
  co_return co_await tryStep(qx::run_blocking(std::move(fn)));
}

qx::awaitable<bool> coreSupportsBindMountOwner(apiProxy& api, qx::Context ctx, const qx::http::Headers* headers) {
  coreBackendClient client(api.target);
  std::optional<coreCapabilitiesResponse> caps;
  bool unsupported = false;
  std::exception_ptr failure;
  try {
    caps = co_await client.getCoreCapabilities(ctx, headers);
  } catch (const qx::Error& e) {
    // Only this error means "no owner support". Other failures are rethrown below, so an
    // unreachable core is not mistaken for one lacking the feature.
    if (e.is(errCoreCapabilitiesUnsupported)) {
      unsupported = true;
    } else {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (unsupported || !caps) co_return false;
  co_return caps->BindMountOwner;
}

qx::awaitable<bool> coreSupportsDocumentBindMountOwner(apiProxy& api, qx::Context ctx,
                                                       const qx::http::Headers* headers, const payloadMap& payload) {
  // Payloads that create no document bind mount are answered without a request to the core.
  if (!payloadCreatesDocumentBindMount(payload)) co_return false;
  co_return co_await coreSupportsBindMountOwner(api, ctx, headers);
}

namespace {

std::vector<instanceState> listStatesOrEmpty(apiProxy& api) {
  if (!api.states) return {};
  try {
    return api.states->list();
  } catch (const std::exception&) {
    return {};
  }
}

// The forward manager's host-port claims of the last listing, unless it names the excluded instance.
std::string managerPortOwner(apiProxy& api, std::int64_t port, std::string_view excluded) {
  if (!api.forwarders) return "";
  std::string owner(qx::trim_space(api.forwarders->findReservedPortOwner(port)));
  return owner == qx::trim_space(excluded) ? "" : owner;
}

}  // namespace

std::string findReservedSSHForwardPortOwner(apiProxy& api, std::int64_t port, std::string_view excluded) {
  if (port <= 0) return "";
  // A manager claim by the excluded instance comes back as "", so the stored states are still
  // searched for another owner of the port.
  if (auto owner = managerPortOwner(api, port, excluded); !owner.empty()) return owner;
  return storedSSHForwardPortOwner(listStatesOrEmpty(api), port, excluded);
}

std::string findReservedSSHServicePortOwner(apiProxy& api, std::int64_t port, std::string_view excluded) {
  if (port <= 0) return "";
  if (auto owner = managerPortOwner(api, port, excluded); !owner.empty()) return owner;
  return storedSSHServicePortOwner(listStatesOrEmpty(api), port, excluded);
}

std::string findHostNetworkSSHForwardTargetOwner(apiProxy& api, std::int64_t port, std::string_view excluded) {
  if (port <= 0) return "";
  if (auto owner = managerPortOwner(api, port, excluded); !owner.empty()) return owner;
  return storedSSHForwardPortOwner(listStatesOrEmpty(api), port, excluded);
}

instanceState checkedCreateState(apiProxy& api, const payloadMap& payload) {
  // Defaults go in before the state is derived, so the port validation and the saved record both
  // see the defaulted values.
  auto withDefaults = applyManagedSSHDefaults(payload);
  auto state = stateFromCreatePayload(withDefaults);
  validateManagedSSHPortState(state, [&api](std::int64_t port, std::string_view excluded) {
    return findHostNetworkSSHForwardTargetOwner(api, port, excluded);
  });
  return state;
}

instanceState persistCreatePayload(apiProxy& api, const payloadMap& payload) {
  auto state = checkedCreateState(api, payload);
  api.states->save(state);
  return state;
}

namespace {

// Both paths must already be cleaned. The separator check stops sibling matches: with outer
// "/a/b", "/a/b/c" has '/' at index 4 and is within, while "/a/bc" has 'c' there and is not.
bool pathWithin(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

// True when a stored instance other than name uses the tree, lies in it or holds it.
bool treeClaimedByOther(apiProxy& api, std::string_view name, const std::string& path) {
  std::string target = qx::clean_path(path);
  std::vector<instanceState> states;
  // An unreadable store must not turn into a removal of someone's tree.
  try {
    states = api.states->list();
  } catch (const std::exception&) {
    return true;
  }
  for (const auto& s : states) {
    if (s.Name == qx::trim_space(name) || qx::trim_space(s.RootfsPath).empty()) continue;
    std::string other = qx::clean_path(qx::trim_space(s.RootfsPath));
    // Both directions count: removing the target would delete a tree nested in it, or part of a
    // tree that encloses it.
    if (pathWithin(other, target) || pathWithin(target, other)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> removeManagedRootfsOfInstance(apiProxy& api, std::string_view name, std::string_view path) {
  std::string p(qx::trim_space(path));
  if (p.empty()) return std::nullopt;
  // Paths that fail both tests are left alone. The result is nullopt, as it is after a successful
  // removal, so nullopt means "no error" and not "removed".
  if (!isDefaultManagedRootfsPath(name, p) && !isManagedRootfsPath(p)) return std::nullopt;
  if (treeClaimedByOther(api, name, p)) return std::nullopt;
  if (auto ec = removeManagedRootfs(name, p)) return "remove " + p + ": " + qx::errno_text(ec.value());
  return std::nullopt;
}

std::optional<std::string> removeDefaultManagedRootfsOfInstance(apiProxy& api, std::string_view name) {
  auto target = defaultManagedRootfsPath(name);
  if (target.empty() || !validInstanceName(qx::trim_space(name))) return std::nullopt;
  if (treeClaimedByOther(api, name, target)) return std::nullopt;
  if (auto ec = removeDefaultManagedRootfs(name)) return "remove " + target + ": " + qx::errno_text(ec.value());
  return std::nullopt;
}

// Moving a claim nulls the source's guard_, so the name is released once, by the last holder. The
// guard must outlive its claims.
instanceCreateGuard::claim::~claim() {
  if (!guard_) return;
  std::lock_guard lock(guard_->mu_);
  guard_->names_.erase(name_);
}

instanceCreateGuard::claim instanceCreateGuard::tryClaim(std::string_view name) {
  std::lock_guard lock(mu_);
  // Test and insert happen in one step under the lock, so of two concurrent callers just one gets
  // a claim. The other's empty claim releases nothing when destroyed.
  if (!names_.emplace(std::string(name)).second) return {};
  return claim(this, std::string(name));
}

// The answer can be outdated once the lock is released; use tryClaim to reserve a name.
bool instanceCreateGuard::busy(std::string_view name) {
  std::lock_guard lock(mu_);
  return names_.count(name) > 0;
}

instanceCreateGuard& activeInstanceCreates() {
  static instanceCreateGuard guard;
  return guard;
}

}  // namespace qx::admin
