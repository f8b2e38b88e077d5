// The web terminal server: the one server object, its routes and the pieces
// they share (accounts and access checks, the publish relay, the server
// revision and the terminal input locks).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/context.hpp"
#include "qx/error.hpp"
#include "tool.hpp"

namespace qx::http {
class Client;
class ResponseWriter;
class Router;
class Headers;
struct Request;
}  // namespace qx::http

namespace vaxo::server {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

inline const qx::ErrorTag errInstanceForbidden{"instance is not accessible by current account"};
inline const qx::ErrorTag errInvalidPublishCreatePayload{"invalid publish create payload"};

// One row of the tool's instance list.
struct instanceSummary {
  std::string Name;
  std::string OwnerDeployID;
  std::string Status;
  std::string Username;  // omitted when empty
};

struct adminInfo {
  std::string DeployID;
  std::string Domain;
  std::string BaseURL;
};

// The scope of an agent, a workspace and its locks: one instance and one account.
struct agentScope {
  std::string Selector;
  std::string AccountID;
  std::string key() const { return Selector + std::string(1, '\0') + AccountID; }
};

// The tool's list; `null` when it printed the JSON literal null (answered as such).
struct InstanceList {
  std::vector<instanceSummary> rows;
  bool null = false;
};

using InstancesResolver = std::function<InstanceList(const qx::Context&)>;
using AdminInfoResolver = std::function<adminInfo(const qx::Context&)>;
using LockClock = std::chrono::steady_clock;

struct pluginServer {
  std::string rootDir;
  std::string fontDir;
  std::string serverRevision;
  AdminInfoResolver adminInfoResolver;           // unset: the tool's admin-info
  InstancesResolver instancesResolver;           // unset: the tool's ps
  std::function<std::string()> deployUIDResolver;  // unset: MORVITH_APP_DEPLOY_UID
  std::shared_ptr<qx::http::Client> publishHTTPClient;  // unset: a client of its own
  std::mutex settingsMu;
  std::mutex inputLocksMu;
  std::map<std::string, std::map<std::string, LockClock::time_point>> inputLocks;
  // The clock of the input locks (a replaceable step for tests).
  std::function<LockClock::time_point()> now = [] { return LockClock::now(); };

  // --- accounts and instances (blocking: they run the tool)
  InstanceList listInstances(const qx::Context& ctx);
  void authorizeInstanceSelector(const qx::Context& ctx, std::string_view selector);

  // --- publish relay
  adminInfo resolveQuenlixAdminInfo(const qx::Context& ctx);
  std::string currentDeployUID();
  std::vector<std::string> currentOwnerDeployIDs(const qx::Context& ctx);
  std::vector<instanceSummary> listOwnedInstances(const qx::Context& ctx);
  void authorizeOwnedInstanceSelector(const qx::Context& ctx, std::string_view selector);
  awaitable<void> authorizePublishProxyRequest(qx::http::Request& req);

  // --- input locks
  void setTerminalInputBlocked(const agentScope& scope, std::string_view owner, bool blocked);
  bool terminalInputBlocked(const agentScope& scope, std::string_view clientID);
  void expireTerminalInputLocksLocked(const agentScope& scope, const std::string& key,
                                      LockClock::time_point now);

  // --- handlers
  awaitable<void> handleIndex(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> staticFileServer(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleInstances(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleQuenlixAdminInfo(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handlePublishProxy(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleServerRevision(qx::http::Request& req, qx::http::ResponseWriter& w);

  // --- attachments
  std::string resolveAttachmentUsername(const qx::Context& ctx, std::string_view selector);
  // The scope and login user, or nullopt after the failure was answered.
  awaitable<std::optional<std::pair<agentScope, std::string>>> resolveAttachmentRequestScope(
      qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleAttachments(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleAttachmentFiles(qx::http::Request& req, qx::http::ResponseWriter& w);
  awaitable<void> handleAttachmentDownload(qx::http::Request& req, qx::http::ResponseWriter& w);

  // The route table; the router keeps a pointer to this object.
  std::unique_ptr<qx::http::Router> routes();
};

// --- start-up
std::string resolvePluginRoot();
std::string ResolveDir(const std::string& rootDir);
// SHA-256 over the executable and the files under "runtime" (hex only).
std::string computeServerRevisionHash(const std::string& rootDir, const std::string& exePath);
std::string computeServerRevision(const std::string& rootDir);
// Listens on 127.0.0.1:8080 and serves until ctx ends; throws the listen or serve error.
awaitable<void> run(pluginServer& s, qx::Context ctx, std::string listenAddr = "127.0.0.1:8080");
// The server mode of the program (after the agent hand-over): the process's exit status.
int serverMain();

// --- accounts, instances and access checks
std::string currentRequestAccountID(const qx::http::Request& req);
InstanceList parseInstanceList(std::string_view text);
InstanceList listInstances(const qx::Context& ctx);
void validateInstanceSelector(std::string_view value);
std::string instanceSelector(const instanceSummary& row);
std::string resolveInstanceLoginUser(const qx::Context& ctx, std::string_view selector);
int authorizationStatus(const qx::Error& err);
awaitable<void> writeAuthorizationError(qx::http::ResponseWriter& w, const qx::Error& err);
std::string instancesJSON(const InstanceList& list);

// --- publish relay
adminInfo resolveQuenlixAdminInfo(const qx::Context& ctx);
void parseQuenlixAdminBaseURL(std::string_view text);  // throws the refusal
std::string buildQuenlixAdminURL(std::string_view baseURL, std::string_view requestPath,
                                 std::string_view rawQuery);
std::string joinURLPath(std::string_view basePath, std::string_view requestPath);
void copyPublishProxyRequestHeaders(qx::http::Headers& to, const qx::http::Headers& from);
void copyPublishProxyResponseHeaders(qx::http::Headers& to, const qx::http::Headers& from);
std::vector<instanceSummary> filterInstancesByOwnerDeployID(const std::vector<instanceSummary>& rows,
                                                            std::string_view owner);
awaitable<void> writeAPIError(qx::http::ResponseWriter& w, int status, std::string_view error);

// --- revision and locks
std::string serverRevisionInputLockOwner(std::string_view clientID);
bool parseBoolQuery(std::string_view text);
std::string serverRevisionStateName(const agentScope& scope, std::string_view clientID);
std::string serverRevisionStateScript(std::string_view stateName, std::string_view revision);
// True when the instance held another revision for this client before.
bool observeServerRevisionState(const qx::Context& ctx, const agentScope& scope, std::string_view clientID,
                                std::string_view revision);

// --- WebSocket upgrade policy
// The hosts a request was addressed to: Host, X-Forwarded-Host, X-Original-Host
// and the "host=" elements of Forwarded.
std::vector<std::string> requestHosts(const qx::http::Request& req);
// No Origin: accepted; otherwise its host and port must equal one of
// requestHosts without regard to case.
bool upgraderCheckOrigin(const qx::http::Request& req);

// --- answers
awaitable<void> writeJSON(qx::http::ResponseWriter& w, const std::string& compactJSON);
awaitable<void> writeText(qx::http::ResponseWriter& w, int status, std::string_view message);
awaitable<void> writeMethodNotAllowed(qx::http::ResponseWriter& w);

}  // namespace vaxo::server
