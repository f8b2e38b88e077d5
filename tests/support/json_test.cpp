/*
 * Pins a JSON layer to exact results: the bytes its encoders write, the error texts and values its
 * decoders give, the binding of object keys to typed members, the lenient readers of single keys,
 * and a re-indenter that keeps tokens as spelled. Much of it is tables of input and wanted text
 * compared as whole strings, so a changed space, escape or word fails a case. Parse and binding
 * failures arrive as qx::Error, and its what() text is compared. The tests share no state; each
 * builds its own values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "qx/json.hpp"

using qx::HtmlEscape;
using qx::Json;

TEST(JsonEncode, ExactBytes) {
  Json rec = Json::object();
  rec["name"] = "a<b>&c";
  rec["ls"] = "x\xE2\x80\xA8y\xE2\x80\xA9z";
  rec["bad"] = std::string("ok\xFFok");
  // The length 5 counts the bytes 0x01, tab, newline, quote and backslash.
  rec["ctl"] = std::string("\x01\t\n\"\\", 5);
  rec["n"] = 22.5;
  rec["i"] = -3;
  // Number spelling is part of the contract: 1e21 gets a signed exponent (1e+21), 1e-7 is not
  // padded to 1e-07, and 100.0 loses its fraction and becomes 100.
  rec["big"] = 1e21;
  rec["small"] = 1e-7;
  rec["whole"] = 100.0;
  rec["empty_list"] = Json::array();
  rec["empty_obj"] = Json::object();
  rec["list"] = Json::array({1, true, nullptr});

  // Besides the escapes, the cases fix the layout: two spaces per level, empty containers on one
  // line, and a final newline from json_indent but not from json_indent_nonl or json_compact. Json
  // writes keys in the order they were inserted; SortedJson turns b, a into a, b.
  struct Case {
    std::string got, want;
  } cases[] = {
      {qx::json_indent(rec, HtmlEscape::keep),
       "{\n"
       "  \"name\": \"a<b>&c\",\n"
       "  \"ls\": \"x\\u2028y\\u2029z\",\n"
       "  \"bad\": \"ok\\ufffdok\",\n"
       "  \"ctl\": \"\\u0001\\t\\n\\\"\\\\\",\n"
       "  \"n\": 22.5,\n"
       "  \"i\": -3,\n"
       "  \"big\": 1e+21,\n"
       "  \"small\": 1e-7,\n"
       "  \"whole\": 100,\n"
       "  \"empty_list\": [],\n"
       "  \"empty_obj\": {},\n"
       "  \"list\": [\n"
       "    1,\n"
       "    true,\n"
       "    null\n"
       "  ]\n"
       "}\n"},
      {qx::json_compact(rec, HtmlEscape::escape),
       "{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"ls\":\"x\\u2028y\\u2029z\",\"bad\":\"ok\\ufffdok\","
       "\"ctl\":\"\\u0001\\t\\n\\\"\\\\\",\"n\":22.5,\"i\":-3,\"big\":1e+21,\"small\":1e-7,\"whole\":100,"
       "\"empty_list\":[],\"empty_obj\":{},\"list\":[1,true,null]}"},
      {qx::json_indent(Json{{"error", "invalid origin"}}, HtmlEscape::keep), "{\n  \"error\": \"invalid origin\"\n}\n"},
      {qx::json_indent(Json{{"t", "<"}}, HtmlEscape::escape), "{\n  \"t\": \"\\u003c\"\n}\n"},
      {qx::json_indent_nonl(Json{{"a", 1}}, HtmlEscape::escape), "{\n  \"a\": 1\n}"},
      {qx::json_indent(qx::SortedJson{{"b", 1}, {"a", 2}}, HtmlEscape::keep), "{\n  \"a\": 2,\n  \"b\": 1\n}\n"},
      {qx::json_compact(Json(nullptr)), "null"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonDecode, ErrorTexts) {
  // Non-strict cases use parse_json_first, which stops after one value, so "{\"a\":1} trailing"
  // parses; the strict parser refuses the same text at 't'. Input that merely ends too early, such
  // as "tru", has its own message, apart from a wrong character as in "trux".
  struct Case {
    std::string in;
    bool strict;
    std::string want;  // "" = parses
  } cases[] = {
      {"", false, "unexpected end of JSON input"},
      {"   \n", false, "unexpected end of JSON input"},
      {"{\"a\":", false, "unexpected end of JSON input"},
      {"x", false, "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", false, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", false, "invalid character '\"' after object key:value pair"},
      {"[1 2]", false, "invalid character '2' after array element"},
      {"{'a':1}", false, "invalid character '\\'' looking for beginning of object key string"},
      {std::string("\"a\x01\"", 4), false, "invalid character '\\x01' in string literal"},
      {"\"\\q\"", false, "invalid character 'q' in string escape code"},
      {"tru", false, "unexpected end of JSON input"},
      {"trux", false, "invalid character 'x' in literal true (expecting 'e')"},
      {"-a", false, "invalid character 'a' in numeric literal"},
      {"1.e", false, "invalid character 'e' after decimal point in numeric literal"},
      {"{\"a\":1} trailing", false, ""},
      {"{\"a\":1} trailing", true, "invalid character 't' after top-level value"},
      {"[1] [2]", true, "invalid character '[' after top-level value"},
      {std::string(2000, '['), false, "exceeded max depth"},
  };
  for (auto& c : cases) {
    // Stays empty when nothing is thrown, which is how a successful parse matches an empty want.
    std::string got;
    try {
      if (c.strict)
        qx::parse_json_strict(c.in);
      else
        qx::parse_json_first(c.in);
    } catch (const qx::Error& e) {
      got = e.what();
    }
    // Cutting the input to 40 characters keeps the case of 2000 brackets from flooding a failure
    // message.
    EXPECT_EQ(got, c.want) << "input: " << c.in.substr(0, 40);
  }
}

TEST(JsonDecode, StringsAndNumbers) {
  auto v = qx::parse_json_first(R"({"s":"\u00e9\ud83d\ude00\ud800x","u":18446744073709551615,"m":-1,"f":2.5})");
  EXPECT_EQ(v["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  // An unsigned integer keeps every digit; as a double this value would round to 2^64.
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["m"].get<std::int64_t>(), -1);
  // Key order is kept.
  EXPECT_EQ(qx::json_compact(v), R"({"s":"é😀�x","u":18446744073709551615,"m":-1,"f":2.5})");
  // Invalid UTF-8 inside a string decodes to U+FFFD.
  EXPECT_EQ(qx::parse_json_first("\"\xFF\"").get<std::string>(), "\xEF\xBF\xBD");
}

TEST(JsonDecode, TypedFields) {
  struct Rec {
    std::string name;
    // A default other than zero lets the test tell a port left alone from one that was cleared.
    std::int64_t port = 7;
    int small = 0;
    bool ssh = false;
    std::vector<std::string> tags;
    std::optional<std::int64_t> limit;
  };
  // Binds each key to a member of the caller's record, so decoding writes straight into r. The
  // members must outlive the decode call.
  auto decode = [](const std::string& text, Rec& r, qx::Unknown u = qx::Unknown::refuse) {
    qx::JsonFields f;
    f.add("name", r.name).add("port", r.port).add("small", r.small).add("enable_ssh", r.ssh).add("tags", r.tags);
    f.add("limit", r.limit);
    f.decode(qx::parse_json_first(text), u);
  };
  // Keys are judged in document order and the first problem is reported: with "extra" ahead of a
  // bad "port" the unknown field wins, the other way round the type error does. Numbers in
  // messages are reformatted, so 1e2 is shown as 100, and it is refused for an integer field
  // although its value is whole. 4294967296 is 2^32, one past what 32 bits hold.
  struct Case {
    std::string in, want_err;
  } cases[] = {
      {R"({"name":"a","port":22})", ""},
      {R"({"port":22.5})", "json: cannot unmarshal number 22.5 into field \"port\" of type int64"},
      {R"({"port":1e2})", "json: cannot unmarshal number 100 into field \"port\" of type int64"},
      {R"({"port":99999999999999999999})", "json: cannot unmarshal number 100000000000000000000 into field \"port\" of type int64"},
      {R"({"small":4294967296})", "json: cannot unmarshal number 4294967296 into field \"small\" of type int"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field \"name\" of type string"},
      {R"({"enable_ssh":"yes"})", "json: cannot unmarshal string into field \"enable_ssh\" of type bool"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into field \"tags\" of type string"},
      {R"({"name":"a","extra":1,"port":"x"})", "json: unknown field \"extra\""},
      {R"({"port":"x","extra":1})", "json: cannot unmarshal string into field \"port\" of type int64"},
      {R"([1])", "json: cannot unmarshal array into object"},
      {R"(null)", ""},
      {R"({"port":null,"limit":5})", ""},
  };
  for (auto& c : cases) {
    // A fresh record per case keeps values bound by one case out of the next.
    Rec r;
    std::string got;
    try {
      decode(c.in, r);
    } catch (const qx::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want_err) << c.in;
  }
  Rec r;
  // With Unknown::ignore the key "extra" is skipped, yet "NAME" still has to reach the name field
  // and not be dropped as unknown.
  decode(R"({"port":null,"limit":5,"NAME":"x","extra":true})", r, qx::Unknown::ignore);
  EXPECT_EQ(r.port, 7);  // null leaves the field alone
  EXPECT_EQ(r.limit, 5);
  EXPECT_EQ(r.name, "x");  // case-insensitive fallback as in the usual decoder
}

TEST(JsonDecode, LooseReaders) {
  auto row = qx::parse_json_first(R"({"pid":12.9,"neg":-3.7,"s":" x ","b":true,"bs":"true","huge":1e300})");
  // Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3, not -4. A string yields the
  // fallback, and 1e300 is clamped to INT64_MAX, since converting it directly would be undefined.
  EXPECT_EQ(qx::json_int_trunc_or(row, "pid"), 12);
  EXPECT_EQ(qx::json_int_trunc_or(row, "neg"), -3);
  EXPECT_EQ(qx::json_int_trunc_or(row, "s", -1), -1);
  EXPECT_EQ(qx::json_int_trunc_or(row, "huge"), INT64_MAX);
  EXPECT_EQ(qx::json_string_or(row, "s"), " x ");
  EXPECT_EQ(qx::json_bool(row, "b"), true);
  // The text "true" is not taken for a boolean; nullopt keeps "no boolean here" apart from false.
  EXPECT_EQ(qx::json_bool(row, "bs"), std::nullopt);
}

TEST(JsonReindent, KeepsTokensExactly) {
  // A round trip through Json would lose these spellings: 1.50 would become 1.5, 1E+400 overflows
  // a double, and the 23-digit integer exceeds 64 bits. Brackets and commas inside strings must
  // not cause line breaks, and in "C:\\" the second backslash is itself escaped, so the quote
  // after it does end the string.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1.50,"b":[ ],"c":{},"d":"x\u003c\/y","e":1E+400,"f":[1,2]})",
       "{\n  \"a\": 1.50,\n  \"b\": [],\n  \"c\": {},\n  \"d\": \"x\\u003c\\/y\",\n  \"e\": 1E+400,\n  \"f\": [\n    1,\n"
       "    2\n  ]\n}"},
      {"  \n 12345678901234567890123 \n", "12345678901234567890123"},
      {R"("a \"quoted\" { [ , : text")", R"("a \"quoted\" { [ , : text")"},
      {R"({"p":"C:\\","q":[]})", "{\n  \"p\": \"C:\\\\\",\n  \"q\": []\n}"},
      {"{\"a\":1", std::nullopt},
      {"{} {}", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  // nullopt stands for text that is not exactly one JSON value: cut short, two values, empty or no
  // JSON. Success carries no final newline, unlike json_indent.
  for (auto& c : cases) EXPECT_EQ(qx::reindent_json(c.in), c.want) << c.in;
}
