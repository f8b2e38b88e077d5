// Small text helpers: trimming, ASCII case, UTF-8 repair, quoting, settings.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Unicode white space (Go's unicode.IsSpace): \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trim_space(std::string_view s);
// ASCII only: " \t\n\v\f\r".
std::string_view trim_ascii_space(std::string_view s);
bool is_blank(std::string_view s);  // trim_space(s).empty()

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool icontains(std::string_view haystack, std::string_view needle);

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

std::vector<std::string> split(std::string_view s, std::string_view sep);  // keeps empty parts
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lexical clean-up of a slash path as Go's path.Clean does it ("" -> ".",
// "/a//b/../c" -> "/a/c", "/.." -> "/", "a/../.." -> "..", no trailing "/").
std::string clean_path(std::string_view p);

// UTF-8
bool is_valid_utf8(std::string_view s);
// Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Decodes one code point at s[i]; returns the rune and its length, or
// (0xFFFD, 1) for an invalid byte. s must not be empty at i.
std::pair<char32_t, std::size_t> decode_rune(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t r);

// Go's %q / strconv.Quote: double-quoted, \" \\ \a \b \f \n \r \t \v escaped,
// other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string quote(std::string_view s);

// One POSIX shell word that reads back exactly: 'text' with each ' as '"'"'.
std::string shell_quote(std::string_view s);

// Escapes & < > ' " for HTML text and attribute values.
std::string html_escape(std::string_view s);

// Environment. env() is the value trimmed of Unicode white space ("" when unset).
std::optional<std::string> env_raw(const char* name);
std::string env(const char* name);
// A switch is on only when its trimmed value is exactly "1".
bool env_switch(const char* name);

// Parses a decimal integer (optional leading + or -) that fills the whole text;
// nullopt on anything else or on overflow.
std::optional<std::int64_t> parse_int(std::string_view s);

}  // namespace qx
