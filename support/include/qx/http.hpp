// HTTP basics shared by server, client and proxy (no Beast in this header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/text.hpp"

namespace qx::http {

// "content-type" -> "Content-Type", "x-qx-user-id" -> "X-Qx-User-Id" (Go's
// canonical form). Keys holding characters outside the token set stay as given.
std::string canonical_key(std::string_view key);

// Header fields: case-insensitive names, every value of a repeated field kept
// in order; names are stored in canonical form; iteration in insertion order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value or "" / nullopt.
  std::string get(std::string_view key) const;
  std::optional<std::string> find(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;

  void add(std::string_view key, std::string_view value);  // appends a value
  void set(std::string_view key, std::string_view value);  // replaces all values
  void del(std::string_view key);
  void clear() { fields_.clear(); }
  // Removes every field for which pred(field) holds; the others keep their order.
  template <class Pred>
  void remove_if(Pred pred) {
    std::erase_if(fields_, pred);
  }

  // Distinct names in first-seen order.
  std::vector<std::string> keys() const;
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  // For each key of src: remove it here, then append every value of src.
  void copy_from(const Headers& src);

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated header value holds token (case-insensitive),
// across all values of the field ("Connection: keep-alive, Upgrade").
bool header_has_token(const Headers& h, std::string_view key, std::string_view token);

// Hop-by-hop fields as a standard reverse proxy removes them: Connection and
// the fields it names, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade.
void remove_hop_by_hop(Headers& h);

// Appends "k: v\r\n" to a head being written; line breaks in the value
// become spaces, so a value never carries a line onto the wire.
void append_header_line(std::string& out, std::string_view k, std::string_view v);

// The start of a request head: the request line, Host, and every field of h
// but Host and the body's framing (Content-Length, Transfer-Encoding), which
// the caller writes for the body it sends.
std::string request_head_start(std::string_view method, std::string_view target, std::string_view host,
                               const Headers& h);

// "OK", "Not Found", ... ("" for unknown codes); "404 Not Found".
std::string_view reason_phrase(int status);
std::string status_line(int status);

// ---------------------------------------------------------------------------
// URLs and paths (Boost.URL underneath).
struct Url {
  std::string scheme;     // lower case; "" for a bare origin-form target
  std::string host;       // "host" or "host:port" as written
  std::string path;       // decoded
  std::string raw_path;   // escaped form as written ("" when path alone escapes to it)
  std::string raw_query;  // without "?"
  bool has_user = false;

  // Escaped path: raw_path when set, else the standard escaping of path.
  std::string escaped_path() const;
  // path?query as it goes in a request line ("/" when empty).
  std::string request_uri() const;
  // scheme://host/path?query
  std::string to_string() const;
  // host without port / port text ("" when none); IPv6 brackets removed.
  std::string hostname() const;
  std::string port() const;
};
// Absolute URL ("http://h:1/p?q") or origin-form target ("/p?q"). Throws qx::Error.
Url parse_url(std::string_view text);
// A request line's target: one that starts with "/" is a path and query only
// ("//a//b" is the path "//a//b", not the host "a"); anything else as parse_url.
Url parse_request_target(std::string_view target);

// Percent-decoding of a path ("%2F" -> "/"); nullopt when malformed.
std::optional<std::string> path_unescape(std::string_view s);
// Escapes a path for a URL (keeps "/" and the path-safe characters).
std::string path_escape(std::string_view s);
// Query component escaping (" " -> "+").
std::string query_escape(std::string_view s);
std::optional<std::string> query_unescape(std::string_view s);

// Decoded name/value pairs of a raw query in order ("a=1&b&a=2").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);
// First value of name, decoded ("" when absent).
std::string query_get(std::string_view raw_query, std::string_view name);
bool query_has(std::string_view raw_query, std::string_view name);

using qx::clean_path;
// Cleaning as a request router does: leading "/" added, path.Clean, a final
// "/" kept when the input had one (and the result is not "/").
std::string clean_request_path(std::string_view p);

// Content type by file extension (".js" -> "text/javascript; charset=utf-8");
// "" when unknown.
std::string mime_type_by_extension(std::string_view ext);
// A small content sniffer: text/html; charset=utf-8, text/plain; charset=utf-8,
// application/octet-stream, and a few binary formats (png, gif, jpeg, zip, pdf, wasm).
std::string detect_content_type(std::string_view first_bytes);

// HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view s);

}  // namespace qx::http
