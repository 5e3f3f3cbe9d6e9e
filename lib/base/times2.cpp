#include "base/times2.h"

#include <fmt/format.h>

#include "base/sprintf.h"
#include "base/error.h"

namespace base {

namespace {

using namespace std::chrono;

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Lit(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

enum class Zone { kNumeric, kRfc3339 };

// Parses the text with one of the two layouts.
bool Parse(std::string_view s, Zone zone, ZonedTime& out) {
  std::size_t p = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, p, 4, year) || !Lit(s, p, '-') || !Digits(s, p, 2, month) || !Lit(s, p, '-') ||
      !Digits(s, p, 2, day) || !Lit(s, p, 'T') || !Digits(s, p, 2, hour) || !Lit(s, p, ':') ||
      !Digits(s, p, 2, minute) || !Lit(s, p, ':') || !Digits(s, p, 2, second)) {
    return false;
  }
  int64_t nanos = 0;
  if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && s[p + 1] >= '0' && s[p + 1] <= '9') {
    ++p;
    int scale = 100'000'000;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
      nanos += (s[p] - '0') * static_cast<int64_t>(scale);
      scale /= 10;
    }
  }
  int sign = 1, oh = 0, om = 0;
  if (zone == Zone::kRfc3339 && p < s.size() && s[p] == 'Z') {
    ++p;
  } else {
    if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return false;
    sign = s[p] == '-' ? -1 : 1;
    ++p;
    if (!Digits(s, p, 2, oh)) return false;
    if (zone == Zone::kRfc3339 && !Lit(s, p, ':')) return false;
    if (!Digits(s, p, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
  }
  if (p != s.size()) return false;

  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  out.Offset = minutes(sign * (oh * 60 + om));
  out.Time = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) -
             out.Offset;
  return true;
}

}  // namespace

ZonedTime ParseTime(std::string_view text) {
  ZonedTime t;
  if (Parse(text, Zone::kNumeric, t) || Parse(text, Zone::kRfc3339, t)) return t;
  throw base::Error(base::Sprintf("Unable to ParseTime %q to any known format.", text));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  if (d == d.zero()) return {};
  int64_t h = duration_cast<hours>(d).count();
  int64_t m = duration_cast<minutes>(d).count();
  int64_t s = duration_cast<seconds>(d).count();
  if (h > 0) return fmt::format("{}h{}m{}s", h, m - 60 * h, s - 60 * m);
  if (m > 0) return fmt::format("{}m{}s", m, s - 60 * m);
  if (s > 0) return fmt::format("{}s", s);
  return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

}  // namespace base
