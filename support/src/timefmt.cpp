/*
 * Turns SysTime values into RFC 3339 or log text, reads RFC 3339 text back, and writes durations
 * as hours, minutes and seconds or in one smaller unit. Output goes through local_parts(), which
 * splits an instant into calendar fields, zone offset and nanoseconds. Parsing goes the other way
 * with digits() and days_from_civil(), without the C library's calendar or zone. The one piece of
 * shared state is the flag that loads the zone once.
 */
#include "qx/timefmt.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qx {

namespace {

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  // 0 to 999999999, also for instants before 1970.
  long nanos = 0;
};

LocalParts local_parts(SysTime t, bool utc) {
  using namespace std::chrono;
  static std::once_flag tz_once;
  // localtime_r() need not load the zone itself, so it is loaded before the first conversion.
  std::call_once(tz_once, [] { tzset(); });
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ns gives secs 0 and
  // rem -1, which becomes secs -1 and rem 999999999.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  LocalParts p;
  if (utc) {
    gmtime_r(&tt, &p.tm);
  } else {
    localtime_r(&tt, &p.tm);
    p.offset = p.tm.tm_gmtoff;
  }
  p.nanos = static_cast<long>(rem);
  return p;
}

std::string format(SysTime t, bool utc, bool nano) {
  LocalParts p = local_parts(t, utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  // A nonzero fraction guarantees the trimming loop stops at a digit: 120000000 prints
  // ".120000000" and ends as ".12".
  if (nano && p.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", p.nanos);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // A local zone that is level with UTC also prints Z.
  if (p.offset == 0) {
    out += 'Z';
  } else {
    long off = p.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign comes off before dividing: -12600 prints as -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Leaves `out` untouched unless all n characters are digits.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Splits v at `prec` decimal digits and drops trailing zeros: 1500 with prec 3 gives whole 1 and
// ".5"; 2000 gives whole 2 and no fraction.
std::string frac_string(unsigned long long v, int prec, unsigned long long& whole) {
  std::string digits_out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned d = static_cast<unsigned>(v % 10);
    print = print || d != 0;
    if (print) digits_out.insert(digits_out.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  whole = v;
  return print ? "." + digits_out : std::string();
}

}  // namespace

std::string format_rfc3339(SysTime t) { return format(t, false, false); }
std::string format_rfc3339_nano(SysTime t) { return format(t, false, true); }
std::string format_rfc3339_utc(SysTime t) { return format(t, true, false); }

std::string format_log_time(SysTime t) {
  LocalParts p = local_parts(t, false);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The length test must come before the indexing; 20 characters is the shortest form, with Z and
  // no fraction.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (D > mdays[M - 1] + ((M == 2 && leap) ? 1 : 0)) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but add nothing.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  long long days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // Local time minus its offset is UTC: 01:00+02:00 lands on 23:00 of the day before.
  long long secs = days * 86400 + h * 3600LL + m * 60LL + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string format_duration(std::chrono::nanoseconds d) {
  long long v = d.count();
  bool neg = v < 0;
  // Negated as unsigned because the lowest value has no positive counterpart in long long.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string out;
  unsigned long long whole = 0;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      std::string f = frac_string(u, 3, whole);
      out = std::to_string(whole) + f + "\xC2\xB5s";
    } else {
      std::string f = frac_string(u, 6, whole);
      out = std::to_string(whole) + f + "ms";
    }
  } else {
    std::string f = frac_string(u, 9, whole);
    // 3661.5 s gives "1h1m1.5s"; a full hour keeps its zeros, "1h0m0s".
    unsigned long long secs = whole % 60, mins = (whole / 60) % 60, hours = whole / 3600;
    out = std::to_string(secs) + f + "s";
    if (whole >= 60) {
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qx
