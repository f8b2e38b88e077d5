/*
 * Turns the configured address into a target URL and dialers, decodes the core's instance list,
 * and relays replies or their error texts. An address is either a unix socket, reached through a
 * fixed dialer behind a placeholder host, or a TCP address with a default port filled in. List
 * decoding has two routes: unsorted JSON is bound to the typed row by key name, while sorted JSON
 * goes member by member through a numbered field table. The generic row decoders check the whole
 * list first and keep its order.
 */
#include "core/core_config.h"

#include "common/json_reply.h"
#include "common/limits.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <qx/stream.hpp>
#include <qx/text.hpp>

namespace qx::admin {

// Only an empty value falls back here; an address that does not parse is replaced later, in
// quenlixBackendConfig.
std::string getBackendAddr() {
  std::string addr = qx::env("QUENLIX_HUX_BACKEND_ADDR");
  if (addr.empty()) addr = std::string(kDefaultBackendAddr);
  return addr;
}

std::pair<std::string, bool> unixSocketPath(std::string_view addr) {
  if (addr.substr(0, 7) == "unix://") return {std::string(addr.substr(7)), true};
  if (addr.substr(0, 5) == "unix:") return {std::string(addr.substr(5)), true};
  return {"", false};
}

backendConfig parseBackendConfig(std::string_view addr) {
  backendConfig cfg;
  if (auto [path, isUnix] = unixSocketPath(addr); isUnix) {
    qx::http::Url url;
    url.scheme = "http";
    url.host = std::string(kCorePlaceholderHost);
    cfg.target = std::move(url);
    qx::Address sock;
    sock.kind = qx::Address::Kind::unix_socket;
    sock.path = path;
    cfg.dialContext = qx::http::fixed_dialer(sock);
    // Set only on this branch. With it the client connects to the socket and the URL's host serves
    // merely as a name; a TCP config leaves transport empty.
    cfg.transport = cfg.dialContext;
    return cfg;
  }
  std::string text(addr);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  qx::http::Url url = qx::http::parse_url(text);
  if (url.host.empty()) throw qx::Error("parse \"" + text + "\": invalid host");
  // Lowered before the port is chosen, since the comparison with "https" is by case.
  url.scheme = qx::to_lower_ascii(url.scheme);
  std::string hostPort = url.host;
  if (url.port().empty()) {
    std::string host = url.hostname();
    hostPort = qx::join_host_port(host, url.scheme == "https" ? "443" : "80");
  }
  cfg.target = url;
  // A fixed_dialer transport keeps idle connections, so the pass-through
  // reuses them as it does for the unix socket.
  try {
    cfg.dialContext = qx::http::fixed_dialer(qx::parse_address(hostPort));
  } catch (const qx::Error&) {
    // Left to fail at dial time with the dialer's own error.
    cfg.dialContext = [hostPort](qx::OpeningCtx ctx) { return qx::dial_tcp(std::move(ctx), hostPort); };
  }
  return cfg;
}

backendConfig quenlixBackendConfig() {
  try {
    return parseBackendConfig(qx::trim_space(getBackendAddr()));
  } catch (const std::exception&) {
    return parseBackendConfig(kDefaultBackendAddr);
  }
}

namespace {

// Binds the same ten keys as kSummaryKeys; a new field has to be added in both places, or the
// sorted and unsorted routes give different rows.
coreInstanceSummary decodeCoreInstanceSummary(const qx::Json& item) {
  coreInstanceSummary row;
  qx::JsonFields f;
  f.add("name", row.Name)
      .add("owner_deploy_id", row.OwnerDeployID)
      .add("network_mode", row.NetworkMode)
      .add("enable_ssh", row.EnableSSH)
      .add("ssh_port", row.SSHPort)
      .add("ssh_forward_enabled", row.SSHForwardEnabled)
      .add("ssh_forward_port", row.SSHForwardPort)
      .add("ssh_forward_target_port", row.SSHForwardTargetPort)
      .add("ssh_forward_target_selector", row.SSHForwardTarget)
      .add("status", row.Status);
  f.decode(item, qx::Unknown::ignore);
  return row;
}

// A key's position is its field number, which the switches below use as plain constants (3 is
// enable_ssh, 8 is ssh_forward_target_selector). Inserting or reordering keys means renumbering
// them, and kSummaryFields must equal the count.
constexpr std::string_view kSummaryKeys[] = {"name",
                                              "owner_deploy_id",
                                              "network_mode",
                                              "enable_ssh",
                                              "ssh_port",
                                              "ssh_forward_enabled",
                                              "ssh_forward_port",
                                              "ssh_forward_target_port",
                                              "ssh_forward_target_selector",
                                              "status"};
constexpr int kSummaryFields = 10;

// Runs over the whole list before a caller takes the first row, so a bad row throws while the list
// is still intact. Null rows pass, as the callers turn them into empty objects.
template <class J>
void checkCoreInstanceRows(const J& list) {
  if (!list.is_array())
    throw qx::Error("json: cannot unmarshal " + qx::json_type_word(list) + " into array");
  for (const auto& item : list) {
    if (!item.is_null() && !item.is_object())
      throw qx::Error("json: cannot unmarshal " + qx::json_type_word(item) + " into object");
  }
}

}  // namespace

// For example "status" gives 9 in the first pass, "STATUS" gives 9 in the second, and "state"
// gives -1.
int coreInstanceSummaryField(std::string_view key) {
  // Exact names first, then any case (as JsonFields); only a name of the same length can match.
  for (int i = 0; i < kSummaryFields; ++i)
    if (kSummaryKeys[i].size() == key.size() && kSummaryKeys[i] == key) return i;
  for (int i = 0; i < kSummaryFields; ++i)
    if (kSummaryKeys[i].size() == key.size() && qx::iequals(kSummaryKeys[i], key)) return i;
  return -1;
}

// Numbers not listed, -1 included, come out as text, so callers have to rule out unknown keys
// first.
coreSummaryField coreInstanceSummaryFieldKind(int field) {
  switch (field) {
    case 3:
    case 5: return coreSummaryField::flag;
    case 4:
    case 6:
    case 7: return coreSummaryField::number;
    default: return coreSummaryField::text;
  }
}

// Returns a reference into row, valid as long as the row is. A number that is not a text field
// lands on Status, so the kind has to be checked beforehand.
std::string& coreInstanceSummaryText(coreInstanceSummary& row, int field) {
  switch (field) {
    case 0: return row.Name;
    case 1: return row.OwnerDeployID;
    case 2: return row.NetworkMode;
    case 8: return row.SSHForwardTarget;
    default: return row.Status;
  }
}

bool& coreInstanceSummaryFlag(coreInstanceSummary& row, int field) {
  return field == 3 ? row.EnableSSH : row.SSHForwardEnabled;
}

std::int64_t& coreInstanceSummaryNumber(coreInstanceSummary& row, int field) {
  switch (field) {
    case 4: return row.SSHPort;
    case 6: return row.SSHForwardPort;
    default: return row.SSHForwardTargetPort;
  }
}

// decodeCoreInstanceSummary's fields and texts for a sorted row.
void decodeCoreInstanceSummaryField(coreInstanceSummary& row, int field, const qx::SortedJson& v) {
  // Has to precede the table lookup, which -1 would index out of bounds. A null keeps what the row
  // already holds, such as the default 0 for a port.
  if (field < 0 || v.is_null()) return;
  std::string_view name = kSummaryKeys[field];
  switch (coreInstanceSummaryFieldKind(field)) {
    case coreSummaryField::text:
      if (!v.is_string()) throw qx::json_type_error(v, name, "string");
      coreInstanceSummaryText(row, field) = v.get_ref<const std::string&>();
      break;
    case coreSummaryField::flag:
      if (!v.is_boolean()) throw qx::json_type_error(v, name, "bool");
      coreInstanceSummaryFlag(row, field) = v.get<bool>();
      break;
    case coreSummaryField::number:
      // Tested first because is_number_integer also holds for unsigned values. The range check
      // stops 9223372036854775808, one above the int64 maximum, from turning negative in the cast;
      // negative numbers take the next branch, and fractions such as 22.5 throw.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          throw qx::json_type_error(v, name, "int64");
        coreInstanceSummaryNumber(row, field) = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        coreInstanceSummaryNumber(row, field) = v.get<std::int64_t>();
      } else {
        throw qx::json_type_error(v, name, "int64");
      }
      break;
  }
}

// Does not call checkCoreInstanceRows: only the outer array is tested here, and what a single item
// may be is up to the field decoder.
std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const qx::Json& list) {
  std::vector<coreInstanceSummary> rows;
  if (list.is_null()) return rows;
  if (!list.is_array())
    throw qx::Error("json: cannot unmarshal " + qx::json_type_word(list) + " into array");
  rows.reserve(list.size());
  for (const auto& item : list) rows.push_back(decodeCoreInstanceSummary(item));
  return rows;
}

std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const std::vector<qx::Json>& rows) {
  std::vector<coreInstanceSummary> out;
  out.reserve(rows.size());
  for (const auto& item : rows) out.push_back(decodeCoreInstanceSummary(item));
  return out;
}

std::vector<qx::Json> decodeCoreInstanceRows(const qx::Json& list) {
  std::vector<qx::Json> rows;
  if (list.is_null()) return rows;
  checkCoreInstanceRows(list);
  rows.reserve(list.size());
  // A null row becomes an empty object instead of being skipped, so [null, {"name":"a"}] still
  // gives two rows and positions match the core's list.
  for (const auto& item : list) rows.push_back(item.is_null() ? qx::Json::object() : item);
  return rows;
}

std::vector<qx::SortedJson> decodeCoreInstanceRows(qx::SortedJson&& list) {
  std::vector<qx::SortedJson> rows;
  if (list.is_null()) return rows;
  checkCoreInstanceRows(list);
  rows.reserve(list.size());
  // Moves each row out, so the list's elements must not be used afterwards.
  for (auto& item : list) rows.push_back(item.is_null() ? qx::SortedJson::object() : std::move(item));
  return rows;
}

std::vector<coreInstanceSummary> decodeCoreInstanceSummaries(const std::vector<qx::SortedJson>& rows) {
  std::vector<coreInstanceSummary> out;
  out.reserve(rows.size());
  for (const auto& item : rows) {
    coreInstanceSummary row;
    // A row that is not an object keeps the defaults but is still appended, so out[i] belongs to
    // rows[i].
    if (item.is_object()) {
      // When two keys differ only in case they name the same field, and the later one visited with
      // a non-null value wins.
      for (auto it = item.begin(); it != item.end(); ++it)
        decodeCoreInstanceSummaryField(row, coreInstanceSummaryField(it.key()), it.value());
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<qx::Json> decodeCoreInstanceRows(qx::Json&& list) {
  std::vector<qx::Json> rows;
  if (list.is_null()) return rows;
  checkCoreInstanceRows(list);
  rows.reserve(list.size());
  for (auto& item : list) rows.push_back(item.is_null() ? qx::Json::object() : std::move(item));
  return rows;
}

void copyHeaders(qx::http::Headers* dst, const qx::http::Headers* src) {
  if (!dst || !src) return;
  dst->copy_from(*src);
}

// Returns the error rather than throwing it, so the caller decides; the reply's body is used up
// afterwards.
qx::awaitable<qx::Error> readProxyError(qx::http::ClientResponse* reply) {
  if (!reply) co_return qx::Error("quenlix core request failed");
  std::string body = co_await reply->read_all(wholeReplyLimit);
  if (!body.empty()) co_return qx::Error(std::string(qx::trim_space(body)));
  co_return qx::Error(reply->status_text());
}

qx::awaitable<void> copyResponse(qx::http::ResponseWriter& w, const qx::http::ClientResponse& reply,
                                 std::string body) {
  // The caller has already read the body; reply supplies only the status and headers. The content
  // type is passed along for the choice of whether to re-indent.
  std::string pretty = prettifyJSONBody(reply.headers.get("Content-Type"), body);
  for (const auto& [key, value] : reply.headers.fields()) {
    // The body may have changed length; the transfer coding is our server's own.
    if (qx::iequals(key, "Content-Length") || qx::iequals(key, "Transfer-Encoding")) continue;
    // Adding instead of setting keeps repeated fields, such as several Set-Cookie lines. All
    // headers have to be in place before write_header below.
    w.header().add(key, value);
  }
  w.write_header(reply.status);
  co_await w.write(pretty);
}

}  // namespace qx::admin
