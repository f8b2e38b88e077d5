/*
 * Holds the HTTP pieces that need no connection: header fields, request heads, URLs, queries,
 * content types and dates. Headers keeps its fields in a flat list in arrival order, matches names
 * without regard to case and stores added names in canonical form. A parsed Url holds the decoded
 * path and, only where re-escaping would not give back the same text, the raw one. Parsing a URL
 * throws on bad input, while the unescape and date functions return an empty optional.
 */
#include "qx/http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "qx/error.hpp"
#include "qx/text.hpp"

namespace qx::http {

namespace {
// The characters HTTP allows in a field name.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

// Upper-cases the first letter and each letter after a dash, and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". A name with any non-token character comes back unchanged.
// The arithmetic is plain ASCII, so the locale has no say.
std::string canonical_key(std::string_view key) {
  for (char c : key)
    if (!is_token_char(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Returns the first match in stored order. A missing field and one with an empty value look alike
// here; find tells them apart.
std::string Headers::get(std::string_view key) const {
  for (auto& f : fields_)
    if (iequals(f.first, key)) return f.second;
  return {};
}
std::optional<std::string> Headers::find(std::string_view key) const {
  for (auto& f : fields_)
    if (iequals(f.first, key)) return f.second;
  return std::nullopt;
}
std::vector<std::string> Headers::values(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& f : fields_)
    if (iequals(f.first, key)) out.push_back(f.second);
  return out;
}
bool Headers::has(std::string_view key) const { return find(key).has_value(); }
void Headers::add(std::string_view key, std::string_view value) {
  fields_.emplace_back(canonical_key(key), std::string(value));
}
// The field moves to the end of the list, and all its earlier values go. Neither argument may
// point into this object's own fields, since del destroys those before add copies.
void Headers::set(std::string_view key, std::string_view value) {
  del(key);
  add(key, value);
}
void Headers::del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, key); });
}
// keys, copy_from and remove_hop_by_hop run in time linear in the number of
// fields: a request may carry up to the server's field limit, and a loop of
// per-key scans over them would be quadratic.
std::vector<std::string> Headers::keys() const {
  // Each name appears once, in first-seen order and in the spelling of its first field.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& f : fields_)
    if (seen.insert(to_lower_ascii(f.first)).second) out.push_back(f.first);
  return out;
}
void Headers::copy_from(const Headers& src) {
  // Into an empty set, fields whose names are all distinct are copied as they
  // are (a relayed reply head, mostly); the grouping below would keep them so.
  constexpr std::size_t kScanFields = 32;
  // The pairwise check is quadratic, so it is held to 32 fields, at most 496 comparisons, and
  // needs no allocation.
  if (fields_.empty() && src.fields_.size() <= kScanFields) {
    bool distinct = true;
    for (std::size_t i = 0; i < src.fields_.size() && distinct; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (iequals(src.fields_[i].first, src.fields_[j].first)) {
          distinct = false;
          break;
        }
    if (distinct) {
      fields_ = src.fields_;
      return;
    }
  }
  // src's fields grouped by name in first-seen order; each name replaces
  // every value it had here.
  std::unordered_map<std::string, std::size_t> group;
  std::vector<std::vector<const Field*>> groups;
  for (auto& f : src.fields_) {
    // The candidate index is the next free group; an already known name keeps its old one. Fields
    // X-A, X-B, x-a end up as two groups, the first holding both X-A values.
    auto [it, fresh] = group.try_emplace(to_lower_ascii(f.first), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&f);
  }
  // Fields that src does not name stay, and end up ahead of the copied ones.
  std::erase_if(fields_, [&](const Field& f) { return group.count(to_lower_ascii(f.first)) > 0; });
  fields_.reserve(fields_.size() + src.fields_.size());
  for (auto& g : groups) {
    // The whole group takes the spelling of its first field.
    const std::string& name = g.front()->first;
    for (auto* f : g) fields_.emplace_back(name, f->second);
  }
}

namespace {

// Calls fn(token) for each trimmed comma-separated part of v until it returns true.
template <class Fn>
bool any_token(std::string_view v, Fn&& fn) {
  // Empty parts are passed on as well: "a,,b" gives three calls and an empty v gives one. After
  // the last comma, find returns npos, so substr takes the whole rest.
  while (true) {
    auto comma = v.find(',');
    if (fn(trim_ascii_space(v.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

// Fields that concern a single connection and must not be forwarded by a proxy.
bool is_hop_by_hop(std::string_view k) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (iequals(k, h)) return true;
  return false;
}

}  // namespace

// Looks through every field of that name, as a list may be spread over several: "Connection:
// keep-alive, Upgrade" has the token "upgrade".
bool header_has_token(const Headers& h, std::string_view key, std::string_view token) {
  for (auto& f : h.fields())
    if (iequals(f.first, key) && any_token(f.second, [&](std::string_view t) { return iequals(t, token); }))
      return true;
  return false;
}

// Drops the fixed hop-by-hop fields and also whatever the Connection fields name. With
// "Connection: X-Trace", both Connection and X-Trace go.
void remove_hop_by_hop(Headers& h) {
  // Names listed in Connection are kept as views into the fields, so they are
  // collected before anything is removed (an ordinary request has none).
  std::vector<std::string> named;
  for (auto& [k, v] : h.fields())
    if (iequals(k, "Connection"))
      any_token(v, [&](std::string_view t) {
        // The tokens are copied, so they outlive the fields removed below. Returning false keeps
        // any_token going to the end of the list.
        if (!t.empty()) named.emplace_back(t);
        return false;
      });
  // Scanned in a line while they are few; a long list goes through a set, so
  // that a request with many fields and many named ones stays linear.
  constexpr std::size_t kScanNamed = 8;
  std::unordered_set<std::string> named_set;
  if (named.size() > kScanNamed)
    for (auto& n : named) named_set.insert(to_lower_ascii(n));
  auto drop = [&](const Headers::Field& f) {
    if (is_hop_by_hop(f.first)) return true;
    if (named.size() > kScanNamed) return named_set.count(to_lower_ascii(f.first)) > 0;
    for (auto& n : named)
      if (iequals(f.first, n)) return true;
    return false;
  };
  h.remove_if(drop);
}

// A CR or LF in the value would end the line early and let the rest pass as another field, so each
// becomes a space: "a\r\nb" is sent as "a", two spaces, "b". The name is written as given.
void append_header_line(std::string& out, std::string_view k, std::string_view v) {
  out.append(k);
  out += ": ";
  std::size_t at = out.size();
  out.append(v);
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out += "\r\n";
}

// Leaves the head open, without the final blank line, so that the caller can add the fields that
// frame the body.
std::string request_head_start(std::string_view method, std::string_view target, std::string_view host,
                               const Headers& h) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (auto& [k, v] : h.fields()) {
    // Host has been written from the argument above. The two length fields depend on how the body
    // is sent, which only the caller knows, and copying them could contradict what it adds.
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    append_header_line(head, k, v);
  }
  return head;
}

// Unlisted codes give an empty phrase, which status_line turns into the bare number: 200 gives
// "200 OK", 599 gives "599".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string status_line(int status) {
  auto r = reason_phrase(status);
  return std::to_string(status) + (r.empty() ? std::string() : " " + std::string(r));
}

// --- URLs ------------------------------------------------------------------------

namespace {
const char kHexU[] = "0123456789ABCDEF";
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. Any broken escape fails
// the whole string rather than being kept as text. A plus sign means a space only in queries.
std::optional<std::string> unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters have to follow the percent sign: in "%4", 0 + 2 reaches the size of 2
      // and the string is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
// The slash stays, so a path keeps its segments. '?', '#' and '%' are absent and get escaped,
// since they would otherwise end the path or start an escape.
bool path_safe(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::optional<std::string> path_unescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> query_unescape(std::string_view s) { return unescape(s, true); }

std::string path_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (path_safe(c)) {
      out += c;
    } else {
      // char may be signed; without the cast a byte such as 0xC3 could give a negative index. As
      // unsigned it splits into 12 and 3, giving "%C3".
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHexU[u >> 4];
      out += kHexU[u & 15];
    }
  }
  return out;
}

// Stricter than path_escape: just the unreserved characters pass. A literal plus becomes "%2B", so
// query_unescape does not take it for a space.
std::string query_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHexU[u >> 4];
      out += kHexU[u & 15];
    }
  }
  return out;
}

// Keeps the pairs in order, duplicates included. Empty parts, parts containing a semicolon and
// parts with a broken escape are skipped without an error: "a=1&b&c=%zz" gives a with "1" and b
// with an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& part : split(raw, "&")) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    auto eq = part.find('=');
    // Split at the first equals sign before decoding, so "x=1=2" has the value "1=2" and an
    // escaped "%3D" in a name does not split it.
    std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto dk = query_unescape(k), dv = query_unescape(v);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

// The first pair of that name wins. An absent name also gives an empty string, which query_has can
// tell apart. Each call parses the whole query again.
std::string query_get(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : parse_query(raw))
    if (k == name) return v;
  return {};
}

bool query_has(std::string_view raw, std::string_view name) {
  for (auto& [k, v] : parse_query(raw))
    if (k == name) return true;
  return false;
}

// raw_path counts only while it still decodes to path. After a change to path alone, the stale raw
// form is passed over and path is escaped afresh.
std::string Url::escaped_path() const {
  if (!raw_path.empty()) {
    auto dec = path_unescape(raw_path);
    if (dec && *dec == path) return raw_path;
  }
  return path_escape(path);
}

// A request line needs a non-empty target, so an empty path is sent as "/". The query goes out
// exactly as stored.
std::string Url::request_uri() const {
  std::string p = escaped_path();
  if (p.empty()) p = "/";
  if (!raw_query.empty()) p += "?" + raw_query;
  return p;
}

std::string Url::to_string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + "://";
  out += host;
  std::string p = escaped_path();
  // Without this slash a relative path would run into the host name.
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

// Strips the port, and the brackets of an IPv6 literal: "[::1]:80" gives "::1". The bracket case
// comes first because the address itself is full of colons.
std::string Url::hostname() const {
  if (!host.empty() && host[0] == '[') {
    auto e = host.find(']');
    return e == std::string::npos ? host : host.substr(1, e - 1);
  }
  auto c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

// Returns an empty string when no port is given, as in "[::1]"; "[::1]:80" gives "80".
std::string Url::port() const {
  if (!host.empty() && host[0] == '[') {
    auto e = host.find("]:");
    return e == std::string::npos ? "" : host.substr(e + 2);
  }
  auto c = host.rfind(':');
  return c == std::string::npos ? "" : host.substr(c + 1);
}

namespace {

// Copies everything out of the view, so the result does not depend on the parsed text. text itself
// is used only in the error message.
Url url_from_view(std::string_view text, boost::urls::url_view v) {
  Url u;
  if (v.has_scheme()) u.scheme = to_lower_ascii(std::string_view(v.scheme()));
  if (v.has_authority()) {
    // The user info is left out of host; only its presence is recorded.
    u.host = std::string(v.encoded_host_and_port());
    u.has_user = v.has_userinfo();
  }
  u.raw_path = std::string(v.encoded_path());
  auto dec = path_unescape(u.raw_path);
  if (!dec) throw Error("parse " + quote(text) + ": invalid URL escape");
  u.path = *dec;
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw_path is cleared. "/a%2Fb"
  // decodes to "/a/b", which would escape as "/a/b", so the raw form is kept to preserve the
  // difference.
  if (path_escape(u.path) == u.raw_path) u.raw_path.clear();
  if (v.has_query()) u.raw_query = std::string(v.encoded_query());
  return u;
}

}  // namespace

// Relative references are accepted too, so scheme and host may come back empty.
Url parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) throw Error("parse " + quote(text) + ": invalid URL");
  return url_from_view(text, *r);
}

// A target with a leading slash is parsed as a path and query only. As a URI reference, "//x/y"
// would make x the host. Other forms, such as an absolute URL, go to parse_url.
Url parse_request_target(std::string_view target) {
  if (target.empty() || target[0] != '/') return parse_url(target);
  auto r = boost::urls::parse_origin_form(target);
  if (!r) throw Error("parse " + quote(target) + ": invalid URL");
  return url_from_view(target, *r);
}

std::string clean_request_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = clean_path(in);
  // Puts back the trailing slash of the input, relying on clean_path to have dropped it: "/a/"
  // stays distinct from "/a". The root already ends in one.
  if (in.size() > 1 && in.back() == '/' && np != "/") np += '/';
  return np;
}

// ext includes its dot and may be in any case. An unknown extension gives an empty string, leaving
// the fallback to the caller.
std::string mime_type_by_extension(std::string_view ext) {
  std::string e = to_lower_ascii(ext);
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
      {".tar", "application/x-tar"},         {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
  };
  for (auto& [k, v] : table)
    if (e == k) return v;
  return {};
}

// Tries binary signatures first, then HTML openings, then looks for control bytes. Only the first
// 512 bytes count, and empty input ends up as plain text.
std::string detect_content_type(std::string_view b) {
  std::string_view head = b.substr(0, 512);
  // substr stops at the end of head, so input shorter than the signature simply does not match.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("%PDF-")) return "application/pdf";
  // The length is given because the leading zero byte would otherwise end the literal at once.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  std::string_view t = trim_ascii_space(head);
  // Sixteen characters cover the longest opening below, "<!doctype html", which has 14.
  std::string lower = to_lower_ascii(t.substr(0, 16));
  for (const char* sig : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<p", "<!--"})
    if (lower.rfind(sig, 0) == 0) return "text/html; charset=utf-8";
  // The bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, do not count as
  // control bytes. Tab, line breaks, form feed and escape (0x1b) are allowed in text.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Always in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Takes just the form format_http_date writes, and refuses trailing text. The view is copied
// because strptime needs a terminated string; timegm reads the fields as UTC, where mktime would
// apply the local zone.
std::optional<std::int64_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace qx::http
