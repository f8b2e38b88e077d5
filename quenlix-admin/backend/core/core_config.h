// The core service's address and the helpers of plain core requests: header
// copying, relaying a core reply, error texts of core replies, the request
// body with its instance name, and the typed row of the core's list.
#pragma once

#include <qx/runtime.hpp>
#include <qx/http.hpp>
#include <qx/http_client.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::admin {

inline constexpr std::string_view kDefaultBackendAddr = "unix:///qorapp/run/sys/quenlix-core.sock";
// Host name of plain and raw requests over the unix socket; the socket, not
// this name, reaches the core.
inline constexpr std::string_view kCorePlaceholderHost = "quenlix-core";

struct backendConfig {
  // Base URL of plain requests; none when unconfigured.
  std::optional<qx::http::Url> target;
  // Unix socket: every connection of the client comes from dialContext,
  // whatever the URL names. Empty for a TCP address.
  qx::http::Dialer transport;
  // One raw connection to the core (raw stream upgrades use it).
  qx::http::Dialer dialContext;
};

// QUENLIX_HUX_BACKEND_ADDR (trimmed), else the default socket address.
std::string getBackendAddr();
// ("path", true) for "unix://path" and "unix:path"; ("", false) otherwise.
std::pair<std::string, bool> unixSocketPath(std::string_view addr);
// Throws qx::Error for an address that does not parse or names no host.
backendConfig parseBackendConfig(std::string_view addr);
// The configured address, or the default one when it does not parse.
backendConfig quenlixBackendConfig();

// The typed row of the core's instance list; other keys are ignored.
struct coreInstanceSummary {
  std::string Name;
  std::string OwnerDeployID;
  std::string NetworkMode;
  bool EnableSSH = false;
  std::int64_t SSHPort = 0;
  bool SSHForwardEnabled = false;
  std::int64_t SSHForwardPort = 0;
  std::int64_t SSHForwardTargetPort = 0;
  std::string SSHForwardTarget;
  std::string Status;
};

// Decodes a list reply (JSON null: empty). Throws the decoder's error.
std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const qx::Json& list);
// The same of rows already taken apart by decodeCoreInstanceRows.
std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const std::vector<qx::Json>& rows);
// The generic rows, in the core's order (JSON null: empty; a null row: an
// empty object). Throws when the value is not a list of objects. The rvalue
// form moves the rows out of the list.
std::vector<qx::Json> decodeCoreInstanceRows(const qx::Json& list);
std::vector<qx::Json> decodeCoreInstanceRows(qx::Json&& list);
// The same of a list parsed with sorted keys (rows written back sorted); the
// typed view visits a row's members in key order.
std::vector<qx::SortedJson> decodeCoreInstanceRows(qx::SortedJson&& list);
std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const std::vector<qx::SortedJson>& rows);
// The typed row's fields one member at a time, for a caller visiting a row's members in key order:
// the field a key names (exact name first, then any case), -1 for none; then its value decoded
// into the row (null leaves it; throws the decoder's error).
enum class coreSummaryField { text, flag, number };
int coreInstanceSummaryField(std::string_view key);
coreSummaryField coreInstanceSummaryFieldKind(int field);
void decodeCoreInstanceSummaryField(coreInstanceSummary& row, int field, const qx::SortedJson& v);
// The field's storage, by kind (the field's kind must match).
std::string& coreInstanceSummaryText(coreInstanceSummary& row, int field);
bool& coreInstanceSummaryFlag(coreInstanceSummary& row, int field);
std::int64_t& coreInstanceSummaryNumber(coreInstanceSummary& row, int field);

// For each key of src: remove it from dst, then append every value of src.
// Nothing when either side is missing.
void copyHeaders(qx::http::Headers* dst, const qx::http::Headers* src);

// The error of a core reply: its body trimmed, or the status line for an
// empty body; "quenlix core request failed" without a reply. The body is
// read whole here.
qx::awaitable<qx::Error> readProxyError(qx::http::ClientResponse* reply);

// Relays a core reply: the body re-indented when it is JSON, every header of
// the reply but Content-Length, the core's status.
qx::awaitable<void> copyResponse(qx::http::ResponseWriter& w, const qx::http::ClientResponse& reply,
                                 std::string body);

}  // namespace qx::admin
