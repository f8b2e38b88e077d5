// Time and duration texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in the process's local time zone (TZ honoured), whole seconds:
// "2025-03-14T06:00:00+08:00"; a zero offset is written "Z".
std::string format_rfc3339(SysTime t);
// Same with the fraction of the second, trailing zeros removed (Go RFC3339Nano).
std::string format_rfc3339_nano(SysTime t);
// RFC 3339 in UTC, whole seconds, "Z".
std::string format_rfc3339_utc(SysTime t);

// Parses RFC 3339 with any offset ("Z", "z", "+08:00") and an optional
// fraction; nullopt on anything else.
std::optional<SysTime> parse_rfc3339(std::string_view s);

// Go's time.Duration.String(): "0s", "1s", "200ms", "1.5s", "2m30s", "1h0m0s",
// "1.2µs", "-5s".
std::string format_duration(std::chrono::nanoseconds d);

// Local date and time "2006/01/02 15:04:05" (the log prefix without the space).
std::string format_log_time(SysTime t);

}  // namespace qx
