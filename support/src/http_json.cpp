/*
 * Reads JSON request bodies and writes JSON replies, indented or compact, with the type set before
 * the status and body.
 */
#include "qx/http_json.hpp"

namespace qx::http {

awaitable<Json> read_json_body(Request& req, std::size_t limit) {
  std::string body = co_await req.read_body(limit);
  if (body.empty()) throw Error("empty body");
  co_return parse_json_first(body);
}

awaitable<void> write_json_indented(ResponseWriter& w, int status, const Json& v, HtmlEscape mode) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // With 0 or less the writer keeps a status set earlier, or falls back to 200.
  if (status > 0) w.write_header(status);
  co_await w.write(json_indent(v, mode));
}

awaitable<void> write_json_compact(ResponseWriter& w, int status, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  if (status > 0) w.write_header(status);
  co_await w.write(json_compact(v, HtmlEscape::escape) + "\n");
}

}  // namespace qx::http
