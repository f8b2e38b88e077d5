/*
 * Checks the text, time and error helpers of qx, mostly by running small tables of inputs against
 * the exact output wanted. The environment switch and the local time zone are process-wide state,
 * so the tests that change them put them back. The LocalZone fixture does this for TZ, and the
 * time parser is checked against the formatter's own output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qx/error.hpp"
#include "qx/text.hpp"
#include "qx/timefmt.hpp"

using namespace std::chrono_literals;

TEST(Text, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n x\r\n", "x"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},  // NBSP and ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},    // U+2028 / U+2029
      {"\xFFx\xFF", "\xFFx\xFF"},            // invalid bytes are not space
      {"   ", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(qx::trim_space(c.in), c.want) << c.in;
}

// The value is trimmed and then compared as text, not as a number: " 1\n" becomes "1" and is on,
// while "01" and "1 1" stay off.
TEST(Text, EnvSwitchOnlyExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {" 1\n", true}, {"true", false}, {"01", false}, {"", false}, {"1 1", false}};
  for (auto& c : cases) {
    // The last argument lets each row overwrite the one before; with 0 the first row's "1" would
    // stay for the whole loop.
    setenv("QX_TEST_SWITCH", c.value, 1);
    EXPECT_EQ(qx::env_switch("QX_TEST_SWITCH"), c.on) << c.value;
  }
  unsetenv("QX_TEST_SWITCH");
  EXPECT_FALSE(qx::env_switch("QX_TEST_SWITCH"));
  setenv("QX_TEST_SWITCH", "\xC2\xA0/path \t", 1);
  EXPECT_EQ(qx::env("QX_TEST_SWITCH"), "/path");
  unsetenv("QX_TEST_SWITCH");
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xC2\x85", "\"\\u0085\""},  // C1 control
  };
  for (auto& c : cases) EXPECT_EQ(qx::quote(c.in), c.want);
}

TEST(Text, ShellQuoteReadsBackThroughShell) {
  EXPECT_EQ(qx::shell_quote(""), "''");
  // A single quote cannot be escaped inside single quotes, so the word is closed, the quote is
  // added in double quotes, and the word is reopened.
  EXPECT_EQ(qx::shell_quote("it's"), "'it'\"'\"'s'");
  // A real shell reads the word back byte for byte, with no expansion.
  std::string tricky = "a'b $HOME `id` \\ \"q\"\nline2 *";
  std::string cmd = "printf %s " + qx::shell_quote(tricky);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, tricky);
}

TEST(Text, ToValidUtf8ReplacesEachBadByte) {
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // \xFE.
  EXPECT_EQ(qx::to_valid_utf8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(qx::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(qx::is_valid_utf8("h\xC3\xA9"));
}

TEST(Text, ParseInt) {
  EXPECT_EQ(qx::parse_int("+53444"), 53444);
  EXPECT_EQ(qx::parse_int("-7"), -7);
  EXPECT_EQ(qx::parse_int("9223372036854775807"), INT64_MAX);
  // One above INT64_MAX must be refused, not wrapped or clamped.
  EXPECT_FALSE(qx::parse_int("9223372036854775808"));
  EXPECT_FALSE(qx::parse_int("12a"));
  EXPECT_FALSE(qx::parse_int(""));
  EXPECT_FALSE(qx::parse_int("+"));
}

class LocalZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ reliably only after tzset.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// POSIX zone strings count hours west of UTC, so CST-8 lies east: 06:00Z reads as 14:00+08:00.
TEST_F(LocalZone, Rfc3339Offsets) {
  // 2025-03-14T06:00:00Z
  qx::SysTime t{std::chrono::seconds(1741932000)};
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2025-03-14T06:00:00Z"},
      {"CST-8", "2025-03-14T14:00:00+08:00"},
      {"NPT-5:45", "2025-03-14T11:45:00+05:45"},
      {"EST5", "2025-03-14T01:00:00-05:00"},
  };
  for (auto& c : cases) {
    use(c.tz);
    EXPECT_EQ(qx::format_rfc3339(t), c.want) << c.tz;
    auto back = qx::parse_rfc3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(qx::format_rfc3339_utc(t), "2025-03-14T06:00:00Z");
  use("UTC0");
  EXPECT_EQ(qx::format_rfc3339_nano(t + 1500ms), "2025-03-14T06:00:01.5Z");
  EXPECT_EQ(qx::format_log_time(t), "2025/03/14 06:00:00");
}

TEST(Time, ParseRfc3339Refusals) {
  for (const char* bad : {"", "2025-03-14", "2025-03-14 06:00:00Z", "2025-02-30T00:00:00Z",
                          "2025-03-14T06:00:00", "2025-03-14T06:00:00+0800", "2025-03-14T06:00:00.Z",
                          "2025-03-14T06:00:00Zjunk"})
    EXPECT_FALSE(qx::parse_rfc3339(bad)) << bad;
  auto t = qx::parse_rfc3339("2025-03-14T06:00:00.123456789Z");
  ASSERT_TRUE(t);
  // Whole seconds are multiples of 1000000000 ns, so the remainder is just the fraction.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count() % 1000000000,
            123456789);
}

// Below one second a smaller unit is used, and from an hour up the zero minutes and seconds are
// still printed, as in 1h0m0s.
TEST(Time, DurationLikeGo) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1s, "1s"},           {200ms, "200ms"},      {1500ms, "1.5s"},
      {150s, "2m30s"},      {1h, "1h0m0s"},       {5s + 1ms, "5.001s"},  {1200ns, "1.2\xC2\xB5s"},
      {999ns, "999ns"},     {-5s, "-5s"},         {90min, "1h30m0s"},    {100ms + 500us, "100.5ms"},
  };
  for (auto& c : cases) EXPECT_EQ(qx::format_duration(c.d), c.want) << c.d.count();
}

TEST(Error, WrapKeepsCauseReachable) {
  // The tag is matched by its address, so both checks below must use this one object.
  static const qx::ErrorTag kUnsupported{"core capabilities unsupported"};
  qx::Error inner(kUnsupported);
  auto outer = qx::Error::wrap("init stream protocol capabilities: ", inner);
  EXPECT_STREQ(outer.what(), "init stream protocol capabilities: core capabilities unsupported");
  EXPECT_TRUE(outer.is(kUnsupported));
  EXPECT_FALSE(qx::Error("core capabilities unsupported").is(kUnsupported));  // identity, not text
  EXPECT_EQ(qx::errno_text(ECONNREFUSED), "connection refused");
  EXPECT_EQ(qx::errno_text(EADDRINUSE), "address already in use");
}
