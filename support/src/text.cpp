/*
 * Text helpers for UTF-8, trimming, splitting, quoting, environment lookups, integer parsing, path
 * cleaning and printf-style formatting. The Unicode-aware routines walk their input with one
 * decoder and advance by the length it returns, so they agree on what counts as a malformed byte.
 * Case folding, by contrast, works on single bytes and changes ASCII letters only. The trimming
 * functions return views into the caller's buffer, which must outlive them, while the functions
 * that build new text return owned strings. No mutable state is shared between calls.
 */
#include "qx/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qx {

namespace {

bool is_unicode_space(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Requires i < s.size(), since the first byte is read unchecked. Malformed input yields {0xFFFD,
// 1}, whereas a correctly encoded U+FFFD yields length 3, so callers must test both values to
// detect an error. The length is at least 1, which guarantees that decoding loops advance.
std::pair<char32_t, std::size_t> decode_rune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = s.size() - i;
  // The k < n test comes first so that a sequence cut off by the end of the input is rejected
  // without reading past it.
  auto cont = [&](std::size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      // Rejects overlong forms and UTF-16 surrogates. For example, E2 82 AC gives 0x2000 | 0x80 |
      // 0x2C = 0x20AC and passes.
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

// Does not check for surrogates or values above 0x10FFFF; the caller must pass a valid code point.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Makes a single forward pass, because runes are decoded from their lead byte. start is fixed at
// the first non-space rune and end moves past each later one, so inner spaces survive: " a b "
// gives start 1, end 4 and the view "a b".
std::string_view trim_space(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decode_rune(s, i);
    bool space = is_unicode_space(r) && !(r == 0xFFFD && n == 1);
    if (!space) {
      if (start == std::string_view::npos) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim_space(s).empty(); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// An empty needle matches every haystack, because find returns 0 for it.
bool icontains(std::string_view haystack, std::string_view needle) {
  return to_lower_ascii(haystack).find(to_lower_ascii(needle)) != std::string::npos;
}

// Adjacent, leading and trailing separators produce empty fields: "a,,b" on "," gives "a", "",
// "b". Empty input gives one empty field, but with an empty separator it gives none.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into bytes, not runes, so multi-byte characters come apart.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    auto k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decode_rune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Each malformed byte gets its own replacement character, so a truncated E2 82 becomes two of them
// and the result can outgrow the reserved size.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decode_rune(s, i);
    if (r == 0xFFFD && n == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {
bool printable_rune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}
}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decode_rune(s, i);
    // A malformed byte is written as its raw value, e.g. 0xFF as \xff, which keeps it distinct
    // from a real U+FFFD, printed as is.
    if (r == 0xFFFD && n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable_rune(r)) {
      append_utf8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < ' ' || r == 0x7F)
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, a double-quoted
    // apostrophe added, and the string reopened: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps an unset variable (nullopt) distinct from one set to an empty string; env() merges the two
// and also trims.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trim_space(v)) : std::string();
}

bool env_switch(const char* name) { return env(name) == "1"; }

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  // The negative limit is one larger because the int64 minimum has no positive counterpart.
  const std::uint64_t lim = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying so v never exceeds lim. With v = 922337203685477580 and d = 8, the
    // positive bound is 922337203685477579, so the digit is refused; the negative bound equals v
    // and accepts it.
    if (v > (lim - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // A magnitude of 2^63 does not fit in int64, so the minimum is returned directly rather than by
  // negation.
  if (neg) return v == lim ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Works purely on the text and never consults the file system, so symbolic links are not resolved.
// "a/./b//../c" becomes "a/c", and "a/.." becomes ".".
std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (auto& seg : split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the previous real segment. With none left, it is dropped at the root
      // ("/../b" gives "/b") but kept in a relative path ("../../a" is unchanged).
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += join(parts, "/");
  if (out.empty()) return ".";
  return out;
}

std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  // The measuring call consumes ap, so the copy has to be taken first for the writing call.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The extra byte lets vsnprintf write its terminator over the string's own. A formatting error
  // or empty result skips this and returns an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace qx
