// The admin service's JSON wire forms: strict request bodies, indented replies
// and error replies, indented serialisation for files and list replies, and
// re-indenting of relayed core replies.
#pragma once

#include <qx/runtime.hpp>
#include <qx/http_server.hpp>
#include <qx/json.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace qx::admin {

using qx::http::Request;
using qx::http::ResponseWriter;

// Reads the body through a 2 MiB limit ("empty body" when nothing was read)
// and decodes its first JSON value into the record, refusing members the
// record lacks. Throws qx::Error with the decoder's text.
qx::awaitable<void> readJSON(Request& req, const qx::JsonFields& target);

// "application/json; charset=utf-8", the status (0 leaves the default 200),
// the value indented by two spaces with a final line feed, "<", ">" and "&"
// as they are.
qx::awaitable<void> writeJSONStatus(ResponseWriter& w, int status, const qx::Json& value);
qx::awaitable<void> writeJSONStatus(ResponseWriter& w, int status, const qx::SortedJson& value);

// The simple replies of the handlers, maps with their keys in byte order:
// {"message": message, "ok": true} and {"available": available, "message": message}.
qx::SortedJson okMessage(std::string_view message);
qx::SortedJson availability(bool available, std::string_view message);

// {"error": text} through writeJSONStatus.
qx::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view text);
qx::awaitable<void> writeError(ResponseWriter& w, int status, const std::exception& err);

// Two-space indentation and a final line feed, "<", ">" and "&" written as
// \u003c, \u003e and \u0026.
std::string marshalIndentedJSON(const qx::Json& value);
std::string marshalIndentedJSON(const qx::SortedJson& value);

// Re-indents a JSON reply body (string contents and number texts untouched)
// when the content type names application/json; anything else, invalid JSON
// included, comes back unchanged.
std::string prettifyJSONBody(std::string_view contentType, std::string_view body);

}  // namespace qx::admin
