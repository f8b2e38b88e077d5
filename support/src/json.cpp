/*
 * Turns JSON text into value trees and back, and fills typed C++ variables from those trees. Text
 * goes through one recursive-descent parser template, which either builds a tree or just checks
 * the grammar, and whose Error texts name the offending character. Trees go out through one
 * recursive encoder, with compact and two-space layouts chosen by an indent argument. JsonPull
 * walks a text in place and hands out views or subtrees, starting the full parser at its own
 * position for whatever its fast scans do not cover. JsonFields holds key and decoder pairs and
 * applies them to the members of an object.
 */
#include "qx/json.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "qx/text.hpp"

namespace qx {

namespace {

// ---------------------------------------------------------------------------
// Encoder

const char kHex[] = "0123456789abcdef";

// ASCII that goes out as it is in either escape mode.
constexpr bool plain_ascii_slow(unsigned char c) {
  // Bytes from 0x80 up are excluded so that put_string decodes them as UTF-8 instead of copying
  // them blindly. The three HTML characters are excluded because their form depends on the mode.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
// The table is filled at compile time, so the test per byte in the copy loops is a single load.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = plain_ascii_slow(static_cast<unsigned char>(c));
  return t;
}();
inline bool plain_ascii(unsigned char c) { return kPlainAscii[c]; }

// Appends s as a quoted JSON string. Each turn of the loop handles one of three cases: a run of
// plain ASCII, one ASCII byte that needs a decision, or one multi-byte sequence. The index i moves
// forward in each case.
void put_string(std::string& out, std::string_view s, HtmlEscape mode) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      // Runs of plain text are copied whole.
      std::size_t j = i + 1;
      while (j < s.size() && plain_ascii(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          if (mode == HtmlEscape::escape) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Malformed input shows up as U+FFFD with a width of 1. A genuine U+FFFD in the text takes
    // three bytes, so the width tells them apart and the genuine one is copied unchanged.
    auto [r, n] = decode_rune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Writes the shortest digits that read back as the same double. Fixed notation covers zero and
// magnitudes from 1e-6 up to but not including 1e21, so 100.0 comes out as 100 and 1e21 as 1e+21.
void put_float(std::string& out, double f) {
  if (!std::isfinite(f)) {  // not representable in JSON; never throw
    out.append("null", 4);
    return;
  }
  // Fixed notation is limited to magnitudes below 1e21, which keeps the text well under 64
  // characters. Widening that range means enlarging the buffer, since res.ec is not examined.
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result res;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    std::size_t n = s.size();
    // to_chars pads the exponent to at least two digits. A negative one loses its leading zero
    // here: 1e-07 becomes 1e-7, while 1e-10 has no zero in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

// Appends v by recursion over its type. An indent of 0 means compact output without any white
// space; otherwise each level adds indent spaces. The depth is that of the line on which v starts,
// and the caller has already written that line's leading spaces.
template <class J>
void encode(std::string& out, const J& v, HtmlEscape mode, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    // JSON text has no form for binary or discarded values, so they share the output of null.
    case nlohmann::json::value_t::binary:
      out.append("null", 4);
      break;
    case nlohmann::json::value_t::boolean:
      if (v.template get<bool>())
        out.append("true", 4);
      else
        out.append("false", 5);
      break;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case nlohmann::json::value_t::number_float:
      put_float(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      put_string(out, v.template get_ref<const std::string&>(), mode);
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers return early, which keeps them on one line in the indented layout too.
      if (v.empty()) {
        out.append("[]", 2);
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        encode(out, e, mode, indent, depth + 1);
      }
      // The closing bracket goes back to the depth of the line that opened the container, one
      // level less than its elements.
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out.append("{}", 2);
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        put_string(out, it.key(), mode);
        // The count selects how much of the literal is used: colon and space when indenting, the
        // colon alone when compact.
        out.append(": ", indent ? 2 : 1);
        encode(out, it.value(), mode, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Parser with stable error texts.

std::string quote_char(unsigned char c) {
  // The two quote characters get fixed spellings because quote() wraps its result in double
  // quotes, while the message needs single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  // The byte is taken as a code point, so a lone 0xE9 is shown as U+00E9 and the message remains
  // valid UTF-8 even when the input is not.
  append_utf8(s, c);
  std::string q = quote(s);
  // Drops the outer quotes that quote() added and puts single quotes in their place.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

[[noreturn]] void fail_eof() { throw Error("unexpected end of JSON input"); }
[[noreturn]] void fail_char(unsigned char c, const char* context) {
  throw Error("invalid character " + quote_char(c) + " " + context);
}

// Bounds the recursion of parse_object and parse_array, and with it the stack used on deeply
// nested input. Starting from depth 0, 1000 nested containers are accepted and the next one
// throws.
constexpr int kMaxDepth = 1000;

// Builds J: qx::Json keeps members in input order, SortedJson sorts them
// (a later duplicate key overwrites the earlier value in both).
template <class J>
class BasicParser {
 public:
  // The parser keeps a view, so the text must outlive it. With build false the same grammar checks
  // run but values come back empty. A nonzero pos lets JsonPull start in the middle of its text.
  explicit BasicParser(std::string_view s, bool build, std::size_t pos = 0) : s_(s), pos_(pos), build_(build) {}

  // Reads one value and leaves pos_ right behind it. Whatever follows is not looked at, so callers
  // that want a single document must skip white space and compare pos() with the size themselves.
  J value(int depth) {
    skip_ws();
    if (pos_ >= s_.size()) fail_eof();
    return parse_value(depth);
  }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  std::size_t pos() const { return pos_; }

  // Has no bounds check: each caller must know that pos_ is below the size. That is why an
  // end-of-input test comes before the peeks that follow an advance.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  // Chooses by the first character, which must exist and not be white space. Only containers raise
  // the depth; scalars do not count towards the limit.
  J parse_value(int depth) {
    unsigned char c = peek();
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': {
        std::string str = parse_string();
        return build_ ? J(std::move(str)) : J();
      }
      case 't': literal("true"); return J(true);
      case 'f': literal("false"); return J(false);
      case 'n': literal("null"); return J(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        // fail_char is declared noreturn, which is why no return follows it.
        fail_char(c, "looking for beginning of value");
    }
  }

 private:
  // Compares letter by letter so that the error points at the first wrong one: nux reports 'x' in
  // literal null (expecting 'l'), whereas nu at the end of the text reports unexpected end of
  // input.
  void literal(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ + i >= s_.size()) fail_eof();
      if (s_[pos_ + i] != word[i]) {
        if (i == 0) fail_char(static_cast<unsigned char>(s_[pos_]), "looking for beginning of value");
        std::string ctx = std::string("in literal ") + word + " (expecting '" + word[i] + "')";
        fail_char(static_cast<unsigned char>(s_[pos_ + i]), ctx.c_str());
      }
    }
    pos_ += n;
  }

  // Walks the JSON number grammar by hand first and converts afterwards. from_chars alone would
  // not do, because it accepts forms JSON forbids, such as leading zeros.
  J parse_number() {
    std::size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) fail_eof();
      if (!(peek() >= '0' && peek() <= '9')) fail_char(peek(), "in numeric literal");
    }
    // A leading zero stands alone. For 01 the number ends after the 0, and the caller then meets
    // the 1 and reports it as an unexpected character after the value.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (pos_ < s_.size() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) fail_eof();
      if (!(peek() >= '0' && peek() <= '9')) fail_char(peek(), "after decimal point in numeric literal");
      while (pos_ < s_.size() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (peek() == '+' || peek() == '-')) ++pos_;
      if (pos_ >= s_.size()) fail_eof();
      if (!(peek() >= '0' && peek() <= '9')) fail_char(peek(), "in exponent of numeric literal");
      while (pos_ < s_.size() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    // Check-only mode stops once the grammar is satisfied. A number such as 1e999 therefore passes
    // json_valid, although a building parser throws on it below.
    if (!build_) return J();
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (text[0] == '-') {
        std::int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return J(v);
      } else {
        std::uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          // Whole numbers are stored as signed when they fit, and as unsigned only above
          // 9223372036854775807. The typed decoders depend on this split when they ask for the
          // number's kind.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return J(static_cast<std::int64_t>(v));
          return J(v);
        }
      }
    }
    // Reached by texts with a fraction or exponent, and by whole numbers too large for 64 bits:
    // 18446744073709551616 is one above the unsigned maximum and becomes a double.
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of double range: Go's decoder refuses such a number.
      throw Error("json: cannot unmarshal number " + std::string(text) + " into Go value of type float64");
    }
    return J(d);
  }

  // Reads exactly four hex digits of either case and moves past them, so the result lies between 0
  // and 0xFFFF. For 00e9 the running value goes 0, 0, 14, 233.
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) fail_eof();
      unsigned char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail_char(c, "in \\u hexadecimal character escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

 public:
  // Expects pos_ on the opening quote and leaves it behind the closing one. Public because
  // JsonPull::string uses it alone. In check-only mode the text is still verified, but the
  // returned string is empty.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail_eof();
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON requires control characters inside strings to be escaped, so a raw newline or tab is
      // refused.
      if (c < 0x20) fail_char(c, "in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail_eof();
        unsigned char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t r = static_cast<char32_t>(hex4());
            // UTF-16 writes code points above 0xFFFF as two escapes. The first half alone must not
            // reach append_utf8, since surrogates are not valid characters in UTF-8.
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate needs its low half; otherwise U+FFFD.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                // The second escape has to be read before it is known to be a low half, so the
                // position is saved to give it back.
                std::size_t save = pos_;
                pos_ += 2;
                char32_t lo = static_cast<char32_t>(hex4());
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  r = 0xFFFD;
                  pos_ = save;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              // A low half with no high half before it has no meaning of its own and is replaced
              // as well.
              r = 0xFFFD;
            }
            if (build_) append_utf8(out, r);
            break;
          }
          default:
            fail_char(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        // Runs of plain text are copied whole.
        std::size_t end = pos_ + 1;
        // Stops at whatever the outer loop has to treat separately: control characters, non-ASCII
        // bytes, the closing quote and backslashes. The first byte was already tested above, so
        // each run advances by at least one.
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        if (build_) out.append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      auto [r, n] = decode_rune(s_, pos_);
      if (build_) {
        // Malformed bytes are replaced one at a time by the UTF-8 form of U+FFFD, so a built
        // string holds valid UTF-8 even if the input did not.
        if (r == 0xFFFD && n == 1)
          out += "\xEF\xBF\xBD";
        else
          out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

 private:
  // Expects pos_ on the opening brace. The empty object is handled before the loop, so inside the
  // loop a key is mandatory and a trailing comma as in {"a":1,} fails on the closing brace.
  J parse_object(int depth) {
    if (depth > kMaxDepth) throw Error("exceeded max depth");
    ++pos_;
    J obj = J::object();
    skip_ws();
    if (pos_ >= s_.size()) fail_eof();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      if (peek() != '"') fail_char(peek(), "looking for beginning of object key string");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      if (peek() != ':') fail_char(peek(), "after object key");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      J v = parse_value(depth);
      if (build_) put_member(obj, std::move(key), std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      fail_char(peek(), "after object key:value pair");
    }
  }

  // A later duplicate key overwrites the earlier value.
  static void put_member(J& obj, std::string key, J v) {
    if constexpr (std::is_same_v<J, SortedJson>) {
      // Input that is already sorted (as our peers write it) is appended at
      // the end of the tree without a search from the root.
      auto& members = obj.template get_ref<typename J::object_t&>();
      // An equal key fails this strict comparison and falls through to the assignment below, which
      // is what makes the later duplicate win.
      if (members.empty() || members.rbegin()->first < key) {
        members.emplace_hint(members.end(), std::move(key), std::move(v));
        return;
      }
    }
    obj[std::move(key)] = std::move(v);
  }

  // Follows the same pattern as parse_object. After a comma a value is required, so [1,] fails in
  // parse_value at the closing bracket.
  J parse_array(int depth) {
    if (depth > kMaxDepth) throw Error("exceeded max depth");
    ++pos_;
    J arr = J::array();
    skip_ws();
    if (pos_ >= s_.size()) fail_eof();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      J v = parse_value(depth);
      if (build_) arr.push_back(std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) fail_eof();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      fail_char(peek(), "after array element");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool build_;
};

using Parser = BasicParser<Json>;

}  // namespace

// The indented form ends with a newline; json_indent_nonl gives the same text without it.
std::string json_indent(const Json& v, HtmlEscape mode) {
  std::string out;
  encode(out, v, mode, 2, 0);
  out += '\n';
  return out;
}
std::string json_indent(const SortedJson& v, HtmlEscape mode) {
  std::string out;
  encode(out, v, mode, 2, 0);
  out += '\n';
  return out;
}
void json_indent_append(std::string& out, const SortedJson& v, HtmlEscape mode) {
  encode(out, v, mode, 2, 0);
  out += '\n';
}
std::string json_indent_nonl(const Json& v, HtmlEscape mode) {
  std::string out;
  encode(out, v, mode, 2, 0);
  return out;
}
std::string json_compact(const Json& v, HtmlEscape mode) {
  std::string out;
  encode(out, v, mode, 0, 0);
  return out;
}
std::string json_compact(const SortedJson& v, HtmlEscape mode) {
  std::string out;
  encode(out, v, mode, 0, 0);
  return out;
}
std::string json_quote(std::string_view s, HtmlEscape mode) {
  std::string out;
  put_string(out, s, mode);
  return out;
}
void json_quote_append(std::string& out, std::string_view s, HtmlEscape mode) { put_string(out, s, mode); }
// For embedding a value in text that is already indented. The first line gets no leading spaces
// because the caller has placed it; later lines are indented relative to depth, and no newline is
// added at the end.
void json_indent_append_at(std::string& out, const SortedJson& v, HtmlEscape mode, int depth) {
  encode(out, v, mode, 2, depth);
}

// Reads the first value and ignores everything behind it, even when that is not JSON. An empty or
// blank text throws.
Json parse_json_first(std::string_view text) {
  Parser p(text, true);
  return p.value(0);
}

// Accepts exactly one value with optional white space around it; anything else after the value
// throws.
Json parse_json_strict(std::string_view text) {
  Parser p(text, true);
  Json v = p.value(0);
  p.skip_ws();
  if (p.pos() < text.size())
    fail_char(static_cast<unsigned char>(text[p.pos()]), "after top-level value");
  return v;
}

SortedJson parse_json_strict_sorted(std::string_view text) {
  BasicParser<SortedJson> p(text, true);
  SortedJson v = p.value(0);
  p.skip_ws();
  if (p.pos() < text.size())
    fail_char(static_cast<unsigned char>(text[p.pos()]), "after top-level value");
  return v;
}

// Skips white space and returns the next character without consuming it. The end of the text is
// reported as '\0', so a caller that must tell it from a zero byte has to check pos_.
char JsonPull::next() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

// Reads a string, normally an object key, and moves past it. Without escapes or non-ASCII bytes
// the result is a view into the text itself; otherwise it views scratch, and is good only until
// scratch changes.
std::string_view JsonPull::string(std::string& scratch) {
  if (next() != '"') {
    if (pos_ >= s_.size()) fail_eof();
    fail_char(static_cast<unsigned char>(s_[pos_]), "looking for beginning of object key string");
  }
  std::size_t end = pos_ + 1;
  while (end < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[end]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++end;
  }
  if (end < s_.size() && s_[end] == '"') {
    std::string_view out = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return out;
  }
  // The fast scan has not moved pos_, so the full parser starts again at the opening quote. It
  // resolves escapes and also raises the errors for control characters and unterminated strings.
  BasicParser<SortedJson> p(s_, true, pos_);
  scratch = p.parse_string();
  pos_ = p.pos();
  return scratch;
}

// Returns the raw text of a scalar, quotes included, provided that parsing and re-encoding it
// would give the same characters. Otherwise the result is empty and pos_ stays at the token, ready
// for the full parser. An empty JSON string still returns its two quotes, so it is not mistaken
// for a refusal.
std::string_view JsonPull::plain_token() {
  char c = next();
  std::size_t end = pos_;
  auto word = [&](std::string_view w) { return s_.substr(pos_, w.size()) == w; };
  if (c == '"') {
    // Only bytes that put_string copies unchanged in either mode are accepted, so strings with
    // escapes, HTML characters or non-ASCII text are refused.
    ++end;
    while (end < s_.size() && plain_ascii(static_cast<unsigned char>(s_[end]))) ++end;
    if (end >= s_.size() || s_[end] != '"') return {};
    ++end;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    if (c == '-') ++end;
    std::size_t digits = end;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    std::size_t n = end - digits;
    // Eighteen digits fit a signed 64-bit integer whatever they are, so no overflow test is
    // needed. Leading zeros are not JSON, and -0 would be re-encoded as 0, so both are refused.
    if (n == 0 || n > 18 || (s_[digits] == '0' && (n > 1 || c == '-'))) return {};
    // Fractions and exponents may be spelled differently when re-encoded, as 1.0 becomes 1, so
    // they are left to the parser.
    if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')) return {};
  } else if (word("true") || word("null")) {
    end += 4;
  } else if (word("false")) {
    end += 5;
  } else {
    return {};
  }
  std::string_view out = s_.substr(pos_, end - pos_);
  pos_ = end;
  return out;
}

// Extends plain_token to whole arrays and objects. The view returned for a container keeps the
// input's white space. On refusal the position goes back to the opening bracket, so the caller can
// read the same value with sorted_value.
std::string_view JsonPull::plain_value() {
  char c = next();
  if (c != '[' && c != '{') return plain_token();
  std::size_t start = pos_;
  if (!plain_container(0)) {
    pos_ = start;
    return {};
  }
  return s_.substr(start, pos_ - start);
}

// Expects pos_ on an opening bracket and ends behind its partner. When it returns false, pos_ may
// be anywhere in the container; plain_value undoes that.
bool JsonPull::plain_container(int depth) {
  constexpr int kPlainDepth = 8;  // deeper ones are read as values
  // Depths 0 to 7 are allowed, so eight nested levels pass and a ninth is refused.
  if (depth >= kPlainDepth) return false;
  const char open = s_[pos_++];
  const char close = open == '[' ? ']' : '}';
  if (next() == close) {
    ++pos_;
    return true;
  }
  std::string_view prev;
  for (bool first = true;; first = false) {
    if (open == '{') {
      if (next() != '"') return false;
      std::string_view key = plain_token();
      if (key.empty()) return false;
      // The quotes are removed before comparing. Left in place, the closing quote would take part
      // in the order and a key like a would sort wrongly against a! because '!' is below '"'.
      key = key.substr(1, key.size() - 2);
      // Strictly ascending: as a sorted map writes them, and no duplicate to resolve.
      if (!first && !(prev < key)) return false;
      prev = key;
      if (next() != ':') return false;
      ++pos_;
    }
    char c = next();
    if (c == '[' || c == '{') {
      if (!plain_container(depth + 1)) return false;
    } else if (plain_token().empty()) {
      return false;
    }
    c = next();
    // Steps over the separator before judging it. At the end of the text this puts pos_ one past
    // the size, which works only because false is returned straight away and plain_value resets
    // the position.
    ++pos_;
    if (c == close) return true;
    if (c != ',') return false;
  }
}

// Builds the next value as a tree. The depth argument counts towards the nesting limit, so a
// caller already inside containers can pass its own level. If parsing throws, pos_ is unchanged.
SortedJson JsonPull::sorted_value(int depth) {
  BasicParser<SortedJson> p(s_, true, pos_);
  SortedJson v = p.value(depth);
  pos_ = p.pos();
  return v;
}

// Runs the parser in check-only mode and turns its Error into false. Other exceptions, such as a
// failed allocation, pass through.
bool json_valid(std::string_view text) {
  try {
    Parser p(text, false);
    p.value(0);
    p.skip_ws();
    return p.pos() == text.size();
  } catch (const Error&) {
    return false;
  }
}

namespace {

// Writes valid JSON text without its white space, indented by two spaces a
// level from depth on; string and number texts stay exactly as they came and
// empty [] and {} stay on one line.
void indent_valid_json(std::string& out, std::string_view text, int depth) {
  // Holding back the line break until the next character is known is what keeps [] together. For
  // [1] the flag is set at '[', and the 1 then raises the depth and starts a line; for [] the
  // bracket clears it instead.
  bool opened = false;  // a '[' or '{' was written, its first element not yet
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != ']' && c != '}') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // Jumps from one quote or backslash to the next. A backslash skips the character after it,
        // so an escaped quote does not end the string. There is no test for a missing closing
        // quote, so the text must have been validated before.
        std::size_t end = text.find_first_of("\"\\", i + 1);
        while (text[end] == '\\') end = text.find_first_of("\"\\", end + 2);
        out.append(text.data() + i, end - i + 1);
        // Leaves i on the closing quote; the loop's increment moves past it.
        i = end;
        break;
      }
      case '[':
      case '{':
        out += c;
        opened = true;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out.append(": ", 2);
        break;
      case ']':
      case '}':
        if (opened) {
          opened = false;
        } else {
          // The depth drops before the line break, so the closing bracket lines up with the line
          // that opened it.
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// The text must already be valid JSON, as nothing is checked here. The first line is not indented,
// and depth is the level of the line it is placed on.
void json_plain_indent_append_at(std::string& out, std::string_view text, int depth) {
  indent_valid_json(out, text, depth);
}

// Validates before touching the layout, since the indenter relies on well-formed input. Numbers
// and strings keep their spelling, which a parse and encode would not guarantee. Invalid text
// gives nullopt.
std::optional<std::string> reindent_json(std::string_view text) {
  text = trim_ascii_space(text);
  if (!json_valid(text)) return std::nullopt;
  std::string out;
  // A size guess to save reallocations; the string can still grow beyond it.
  out.reserve(text.size() * 2);
  indent_valid_json(out, text, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Typed decoding

namespace {

template <class J>
std::string type_word(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number";
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "value";
  }
}

// Returns the error instead of throwing it, so the caller writes the throw. Numbers are quoted
// with their value, as in: cannot unmarshal number 1.5 into field "n" of type int.
template <class J>
Error type_error(const J& v, std::string_view field, std::string_view want) {
  std::string what = type_word(v);
  if (v.is_number()) what += " " + json_compact(v);
  return Error("json: cannot unmarshal " + what + " into field \"" + std::string(field) + "\" of type " +
               std::string(want));
}

}  // namespace

std::string json_type_word(const Json& v) { return type_word(v); }
std::string json_type_word(const SortedJson& v) { return type_word(v); }
Error json_type_error(const Json& v, std::string_view field, std::string_view want) {
  return type_error(v, field, want);
}
Error json_type_error(const SortedJson& v, std::string_view field, std::string_view want) {
  return type_error(v, field, want);
}

namespace {

template <class I>
I int_from(const Json& v, std::string_view field, const char* want) {
  // In nlohmann's library is_number_integer is true for unsigned values too, so the second test is
  // needed to single out the signed ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t x = v.get<std::int64_t>();
    // The lower bound is compared as signed. The upper one is compared as unsigned after checking
    // x > 0, because the maximum of uint64_t does not fit a signed 64-bit integer.
    if (x < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (x > 0 && static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
      throw json_type_error(v, field, want);
    return static_cast<I>(x);
  }
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw json_type_error(v, field, want);
    return static_cast<I>(x);
  }
  throw json_type_error(v, field, want);
}

}  // namespace

bool JsonFields::is_null(const Json& v) { return v.is_null(); }

// The other overloads all end up here. Returning *this allows calls to be chained, and
// registration order matters when several keys match the same member.
JsonFields& JsonFields::add(std::string key, Decoder decoder) {
  fields_.emplace_back(std::move(key), std::move(decoder));
  return *this;
}

// The decoder keeps a reference to out, so the variable must outlive this JsonFields. A null
// member leaves it as it was, which preserves a default set beforehand; the other typed overloads
// do the same.
JsonFields& JsonFields::add(std::string key, std::string& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (!v.is_string()) throw json_type_error(v, f, "string");
    out = v.get<std::string>();
  });
}
JsonFields& JsonFields::add(std::string key, bool& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (!v.is_boolean()) throw json_type_error(v, f, "bool");
    out = v.get<bool>();
  });
}
JsonFields& JsonFields::add(std::string key, int& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (!v.is_null()) out = int_from<int>(v, f, "int");
  });
}
JsonFields& JsonFields::add(std::string key, std::int64_t& out) {
  return add(std::move(key),
             [&out](const Json& v, std::string_view f) {
               if (!v.is_null()) out = int_from<std::int64_t>(v, f, "int64");
             });
}
JsonFields& JsonFields::add(std::string key, std::uint64_t& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      throw json_type_error(v, f, "uint64");
    out = int_from<std::uint64_t>(v, f, "uint64");
  });
}
JsonFields& JsonFields::add(std::string key, double& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (!v.is_number()) throw json_type_error(v, f, "float64");
    out = v.get<double>();
  });
}
// A null element becomes an empty string, so positions are kept. The list is collected in a
// temporary and moved at the end: a bad element throws without changing out, and a good list
// replaces the old contents instead of extending them.
JsonFields& JsonFields::add(std::string key, std::vector<std::string>& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (!v.is_array()) throw json_type_error(v, f, "[]string");
    std::vector<std::string> tmp;
    for (const auto& e : v) {
      if (e.is_null()) {
        tmp.emplace_back();
      } else if (e.is_string()) {
        tmp.push_back(e.get<std::string>());
      } else {
        throw json_type_error(e, f, "string");
      }
    }
    out = std::move(tmp);
  });
}
// Works like the list overload: null values become empty strings, and out is replaced only after
// the whole object has been accepted.
JsonFields& JsonFields::add(std::string key, std::map<std::string, std::string>& out) {
  return add(std::move(key), [&out](const Json& v, std::string_view f) {
    if (v.is_null()) return;
    if (!v.is_object()) throw json_type_error(v, f, "map[string]string");
    std::map<std::string, std::string> tmp;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) {
        tmp[it.key()] = "";
      } else if (it.value().is_string()) {
        tmp[it.key()] = it.value().get<std::string>();
      } else {
        throw json_type_error(it.value(), f, "string");
      }
    }
    out = std::move(tmp);
  });
}
JsonFields& JsonFields::add(std::string key, Json& out) {
  // A raw value keeps null too (it is "a value", not an absent one).
  return add(std::move(key), [&out](const Json& v, std::string_view) { out = v; });
}

// Decodes a single member for callers that walk an object themselves. An exact key match beats one
// that differs only in case, and among equal matches the first registered wins. An unknown key is
// ignored.
void JsonFields::decode_member(std::string_view key, const Json& value) const {
  const std::pair<std::string, Decoder>* hit = nullptr;
  for (const auto& f : fields_)
    if (f.first == key) {
      hit = &f;
      break;
    }
  if (!hit)
    for (const auto& f : fields_)
      if (iequals(f.first, key)) {
        hit = &f;
        break;
      }
  if (!hit) return;
  hit->second(value, hit->first);
}

// Goes through the members in the record's order. A null record changes nothing. An error part way
// leaves the fields decoded so far assigned, so a caller that needs all or nothing should decode
// into a temporary.
void JsonFields::decode(const Json& record, Unknown unknown) const {
  if (record.is_null()) return;
  if (!record.is_object()) throw Error("json: cannot unmarshal " + json_type_word(record) + " into object");
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::pair<std::string, Decoder>* hit = nullptr;
    for (const auto& f : fields_)
      if (f.first == it.key()) {
        hit = &f;
        break;
      }
    // Searched only after the exact pass has failed. Name and name in one record can thus both
    // reach the same field, and the later one overwrites the earlier.
    if (!hit)
      for (const auto& f : fields_)
        if (iequals(f.first, it.key())) {
          hit = &f;
          break;
        }
    if (!hit) {
      if (unknown == Unknown::refuse) throw Error("json: unknown field " + quote(it.key()));
      continue;
    }
    const Json& v = it.value();
    // Passes the registered key rather than the one in the input, so error messages name the field
    // as it was declared.
    hit->second(v, hit->first);
  }
}

// Falls back when obj is not an object, the key is missing or the value is not a string. An empty
// string that is present counts as a value and is returned.
std::string json_string_or(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Never throws for a number that is too large; it clamps to the 64-bit limits. Fractions are cut
// towards zero, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t json_int_trunc_or(const Json& obj, std::string_view key, std::int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number()) return fallback;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double d = std::trunc(it->get<double>());
  // The constant is 2^63 as a double, one above the largest int64_t. Clamping comes before the
  // cast because converting an out-of-range double to an integer is undefined behaviour.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The empty result covers a missing key and a value of another type, so the caller can tell both
// from an explicit false.
std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace qx
