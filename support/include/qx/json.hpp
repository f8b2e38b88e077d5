// JSON layer on nlohmann-json.
//
// Values are qx::Json (nlohmann::ordered_json: members keep insertion order, so
// records come out in field order). Maps that must come out with sorted keys:
// insert in sorted order, or build a nlohmann::json (sorted) and use the
// overloads taking it.
//
// Encoders (never throw; invalid UTF-8 in strings is written as U+FFFD;
// U+2028 and U+2029 are always written as \u2028 and \u2029; control
// characters as \n \r \t or \u00XX; floats in the shortest form that reads
// back, integral floats without ".0", exponent form only below 1e-6 or from 1e21):
//   json_indent(v, HtmlEscape::keep)   two-space indent, final "\n", < > & as they are
//                                       (writeJSONStatus replies)
//   json_indent(v, HtmlEscape::escape) the same with < > & written \u003c \u003e \u0026
//                                       (marshalIndentedJSON: files, list replies)
//   json_indent_nonl(...)              the same without the final "\n" (state files)
//   json_compact(v, mode)              no white space, no final newline
//
// Decoding (exact error texts, shown to users — keep them stable):
//   "empty body"                                        (read_json_body: nothing read)
//   "unexpected end of JSON input"                      (input ends inside a value, or is blank)
//   "invalid character 'x' looking for beginning of value"
//   "invalid character 'x' after object key"
//   "invalid character 'x' after object key:value pair"
//   "invalid character 'x' after array element"
//   "invalid character 'x' looking for beginning of object key string"
//   "invalid character 'x' in string literal"            (raw control character)
//   "invalid character 'x' in string escape code"
//   "invalid character 'x' in \\u hexadecimal character escape"
//   "invalid character 'x' in numeric literal"
//   "invalid character 'x' in literal true (expecting 'r')"   (also false/null)
//   "invalid character 'x' after top-level value"        (parse_json_strict only)
//   "exceeded max depth"                                 (nesting deeper than 1000)
//   "json: unknown field \"name\""                       (strict record decoding)
//   "json: cannot unmarshal string into field \"port\" of type int"
//   "json: cannot unmarshal number 22.5 into field \"port\" of type int"
//   "json: cannot unmarshal number 1e+30 into field \"port\" of type int64"
//   "json: cannot unmarshal array into object"           (record from a non-object)
// 'x' is the offending character quoted as in Go ('\'' for a quote, '"' for
// a double quote, '\x01' for control characters).
//
// Only the declarations of nlohmann-json come with this header: a file that
// builds, reads or copies Json values includes <nlohmann/json.hpp> itself, so
// the many headers naming Json stay cheap to include.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"

namespace qx {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

enum class HtmlEscape { keep, escape };

std::string json_indent(const Json& v, HtmlEscape mode);
std::string json_indent(const SortedJson& v, HtmlEscape mode);
// json_indent appended to out (which the caller may have reserved).
void json_indent_append(std::string& out, const SortedJson& v, HtmlEscape mode);
std::string json_indent_nonl(const Json& v, HtmlEscape mode);
std::string json_compact(const Json& v, HtmlEscape mode = HtmlEscape::escape);
std::string json_compact(const SortedJson& v, HtmlEscape mode = HtmlEscape::escape);
// One JSON string literal with the encoders' escaping.
std::string json_quote(std::string_view s, HtmlEscape mode = HtmlEscape::escape);
// The same appended to out.
void json_quote_append(std::string& out, std::string_view s, HtmlEscape mode);
// json_indent of a value nested depth levels deep, appended to out, without
// the final "\n" (for a caller writing the levels above itself).
void json_indent_append_at(std::string& out, const SortedJson& v, HtmlEscape mode, int depth);

// Parses the first JSON value of the text; anything after it is ignored
// (a "first value" decode). Throws qx::Error with the texts above.
Json parse_json_first(std::string_view text);
// Parses exactly one JSON value; only white space may follow it.
Json parse_json_strict(std::string_view text);
// The same into a SortedJson (objects with sorted keys), for values that are
// written back sorted anyway.
SortedJson parse_json_strict_sorted(std::string_view text);
// True when the text (surrounding white space allowed) is exactly one JSON value.
bool json_valid(std::string_view text);

// Pull reading, for a caller that takes a large document apart itself
// instead of building it whole. It reads the text the way the parsers above
// do (same values, same error texts); the caller checks the punctuation
// between them.
class JsonPull {
 public:
  explicit JsonPull(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}
  // Skips white space; the next character, or '\0' at the end of the text.
  char next();
  // Steps over the character next() gave.
  void take() { ++pos_; }
  // The string literal at the cursor: a view into the text when it holds
  // nothing to decode (printable ASCII, no escapes), else decoded into
  // scratch and a view of that.
  std::string_view string(std::string& scratch);
  // The value at the cursor, nested depth levels deep (objects with sorted keys).
  SortedJson sorted_value(int depth);
  // The value at the cursor when its text is what the encoders write for it
  // (in either escape mode): a string of printable ASCII without escapes or
  // < > &, an integer of at most 18 digits in its shortest form, true, false
  // or null; the cursor moves past it. Else empty, the cursor where it was.
  std::string_view plain_token();
  // The same, or an array or object of such values (nested a few levels at
  // most) whose object keys are plain strings in strictly ascending order:
  // the text the sorted encoders would write for its value, less white
  // space (json_plain_indent_append_at writes it).
  std::string_view plain_value();
  std::size_t pos() const { return pos_; }

 private:
  bool plain_container(int depth);
  std::string_view s_;
  std::size_t pos_ = 0;
};

// json_indent_append_at of the value of a plain_value text, written from the
// text itself.
void json_plain_indent_append_at(std::string& out, std::string_view text, int depth);

// Token-level re-indenter for relayed replies: removes insignificant white
// space and indents with two spaces, keeping string contents, escapes and the
// number texts exactly as they came; empty [] and {} stay on one line.
// Leading and trailing white space of the input is ignored. No final newline.
// nullopt when the text is not exactly one valid JSON value.
std::optional<std::string> reindent_json(std::string_view text);

// ---------------------------------------------------------------------------
// Typed record decoding.
//
//   struct Req { std::string name; std::int64_t port = 0; bool ssh = false; };
//   Req r;
//   qx::JsonFields f;
//   f.add("name", r.name).add("port", r.port).add("enable_ssh", r.ssh);
//   f.decode(json, qx::Unknown::refuse);   // throws qx::Error (texts above)
//
// Like Go's decoder: members are visited in input order and the first error
// wins; JSON null leaves a field unchanged; a null record decodes to nothing;
// an integer field refuses fractions, exponents and out-of-range numbers
// (checked before any cast); later duplicate keys overwrite earlier ones.
enum class Unknown { ignore, refuse };

class JsonFields {
 public:
  // Custom field: called with the member's value and the field name for
  // messages; throw qx::Error (json_type_error helps) to refuse it.
  using Decoder = std::function<void(const Json& value, std::string_view field)>;

  JsonFields& add(std::string key, std::string& out);
  JsonFields& add(std::string key, bool& out);
  JsonFields& add(std::string key, int& out);
  JsonFields& add(std::string key, std::int64_t& out);
  JsonFields& add(std::string key, std::uint64_t& out);
  JsonFields& add(std::string key, double& out);
  JsonFields& add(std::string key, std::vector<std::string>& out);  // null elements -> ""
  JsonFields& add(std::string key, std::map<std::string, std::string>& out);
  JsonFields& add(std::string key, Json& out);  // any value, kept as it came (null included)
  template <class T>
  JsonFields& add(std::string key, std::optional<T>& out) {
    return add(std::move(key), [&out](const Json& v, std::string_view f) {
      if (is_null(v)) {
        out.reset();
        return;
      }
      T tmp{};
      JsonFields one;
      one.add(std::string(f), tmp);
      one.decode_member(f, v);
      out = std::move(tmp);
    });
  }
  JsonFields& add(std::string key, Decoder decoder);

  // Decodes an object (or null) into the registered fields.
  void decode(const Json& record, Unknown unknown) const;
  // Decodes one member by key (used by custom decoders).
  void decode_member(std::string_view key, const Json& value) const;

 private:
  static bool is_null(const Json& v);  // keeps the template free of the full Json type
  std::vector<std::pair<std::string, Decoder>> fields_;
};

// The JSON type word used in messages: "string", "number", "bool", "array",
// "object", "null".
std::string json_type_word(const Json& v);
// qx::Error "json: cannot unmarshal <type> into field \"<field>\" of type <want>"
// (number values are shown: "number 22.5").
Error json_type_error(const Json& v, std::string_view field, std::string_view want);
std::string json_type_word(const SortedJson& v);
Error json_type_error(const SortedJson& v, std::string_view field, std::string_view want);

// Loose readers for generic rows (map of JSON values): a value of another
// type counts as absent.
std::string json_string_or(const Json& obj, std::string_view key, std::string fallback = {});
// Any number, fraction cut toward zero; absent/other type -> fallback.
// Numbers beyond the int64 range clamp to its limits.
std::int64_t json_int_trunc_or(const Json& obj, std::string_view key, std::int64_t fallback = 0);
// Only JSON booleans count.
std::optional<bool> json_bool(const Json& obj, std::string_view key);

}  // namespace qx
