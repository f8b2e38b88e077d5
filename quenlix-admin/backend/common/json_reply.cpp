/*
 * Turns request bodies into records and values into reply or file text, leaving parsing, indenting
 * and sending to the qx library. The error writers build on the status writer, which keeps HTML
 * characters as they are, while the marshal functions escape them. Relayed bodies are only
 * re-indented, and fall back to their original bytes.
 */
#include "common/json_reply.h"
#include "common/limits.h"

#include <nlohmann/json.hpp>
#include <qx/http_json.hpp>
#include <qx/text.hpp>

namespace qx::admin {

// Both parameters are held by reference across the suspension, so they must outlive the awaited
// call.
qx::awaitable<void> readJSON(Request& req, const qx::JsonFields& target) {
  qx::Json value = co_await qx::http::read_json_body(req, requestBodyLimit);
  target.decode(value, qx::Unknown::refuse);
}

qx::awaitable<void> writeJSONStatus(ResponseWriter& w, int status, const qx::Json& value) {
  co_await qx::http::write_json_indented(w, status, value, qx::HtmlEscape::keep);
}

qx::awaitable<void> writeJSONStatus(ResponseWriter& w, int status, const qx::SortedJson& value) {
  // Converting keeps the sorted member order of the map.
  co_await qx::http::write_json_indented(w, status, qx::Json(value), qx::HtmlEscape::keep);
}

qx::SortedJson okMessage(std::string_view message) {
  return qx::SortedJson{{"ok", true}, {"message", std::string(message)}};
}

qx::SortedJson availability(bool available, std::string_view message) {
  return qx::SortedJson{{"available", available}, {"message", std::string(message)}};
}

qx::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view text) {
  qx::Json body = qx::Json::object();
  body["error"] = std::string(text);
  co_await writeJSONStatus(w, status, body);
}

qx::awaitable<void> writeError(ResponseWriter& w, int status, const std::exception& err) {
  co_await writeError(w, status, qx::error_text(err));
}

std::string marshalIndentedJSON(const qx::Json& value) {
  return qx::json_indent(value, qx::HtmlEscape::escape);
}

std::string marshalIndentedJSON(const qx::SortedJson& value) {
  return qx::json_indent(value, qx::HtmlEscape::escape);
}

std::string prettifyJSONBody(std::string_view contentType, std::string_view body) {
  // A substring test on the lowercased type, so "Application/JSON; charset=utf-8" passes while
  // "application/problem+json" does not.
  if (qx::to_lower_ascii(contentType).find("application/json") == std::string::npos)
    return std::string(body);
  if (qx::trim_space(body).empty()) return std::string(body);
  auto pretty = qx::reindent_json(body);
  if (!pretty) return std::string(body);
  *pretty += "\n";
  // Moves the text out of the optional, where a plain return of *pretty would copy it.
  return std::move(*pretty);
}

}  // namespace qx::admin
