// JSON request bodies and replies.
#pragma once

#include "qx/http_server.hpp"
#include "qx/json.hpp"

namespace qx::http {

inline constexpr std::size_t kJsonBodyLimit = 2u << 20;  // 2 MiB

// Reads the body through `limit` (beyond it nothing is read, so a longer body
// arrives cut and normally fails to decode); nothing read: "empty body";
// decodes the first JSON value (trailing content ignored). Throws qx::Error
// with the texts listed in json.hpp. Decode the record with JsonFields.
awaitable<Json> read_json_body(Request& req, std::size_t limit = kJsonBodyLimit);

// "application/json; charset=utf-8", the status (0 = 200) and the value
// indented by two spaces with a final newline, HTML characters as the mode says.
awaitable<void> write_json_indented(ResponseWriter& w, int status, const Json& v, HtmlEscape mode);
// "application/json; charset=utf-8", compact, < > & escaped, final newline.
awaitable<void> write_json_compact(ResponseWriter& w, int status, const Json& v);

}  // namespace qx::http
