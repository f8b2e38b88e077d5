// The "/api/" route table: each handler family exports its rows (method, decoded path, handler);
// the table lists them in match order.
#pragma once

#include <qx/http_server.hpp>
#include <qx/runtime.hpp>

#include <span>
#include <string_view>

namespace qx::admin {

class apiProxy;

using qx::http::Request;
using qx::http::ResponseWriter;

// A route handler: a free function of its family over the one API object.
using routeHandler = qx::awaitable<void> (*)(apiProxy& api, Request& req, ResponseWriter& w);

struct routeRow {
  std::string_view method;
  std::string_view path;
  routeHandler handler;
};

// The table in match order (first match wins; method and decoded path compare exactly).
std::span<const routeRow> routeTable();

// What went wrong in front of the families: the origin gate, a relayed core
// request, a route not built yet. replyAPIError is the one place that picks
// their statuses and forms.
enum class apiErrorKind {
  originRefused,    // 403 {"error": detail}
  coreUnreachable,  // 502, the detail as text
  notImplemented,   // 501 {"error": "not implemented"}
};
qx::awaitable<void> replyAPIError(ResponseWriter& w, apiErrorKind kind, std::string_view detail = {});

// Answers 501 {"error": "not implemented"} (routes whose feature is not built yet).
qx::awaitable<void> writeNotImplemented(ResponseWriter& w);

}  // namespace qx::admin
