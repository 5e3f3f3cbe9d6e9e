#include "base/times.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"

namespace base {

namespace {

// Writes the fraction of v / 10^prec (".125", no trailing zeros, no point
// when it is zero) in front of `w` and returns v / 10^prec.
uint64_t PutFraction(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

using namespace std::chrono;

void Put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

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

// kLayouts: the two layouts of ParseTime, zone required ("Z", "+hhmm",
// "+hh:mm"); kStored: the looser forms of ParseStoredTime.
enum class Forms { kLayouts, kStored };

bool ReadTime(std::string_view s, Forms forms, ZonedTime& out) {
  const bool stored = forms == Forms::kStored;
  std::size_t p = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(s, p, 4, year) || !Lit(s, p, '-') || !Digits(s, p, 2, month) || !Lit(s, p, '-') ||
      !Digits(s, p, 2, day)) {
    return false;
  }
  int64_t nanos = 0;
  long offset = 0;  // seconds east of UTC
  if (p < s.size() || !stored) {
    const char sep = p < s.size() ? s[p] : '\0';
    if (sep != 'T' && !(stored && (sep == 't' || sep == ' '))) return false;
    ++p;
    if (!Digits(s, p, 2, hour) || !Lit(s, p, ':') || !Digits(s, p, 2, minute) || !Lit(s, p, ':') ||
        !Digits(s, p, 2, second)) {
      return false;
    }
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      const std::size_t start = ++p;
      int64_t scale = 100'000'000;
      for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
      }
      if (p == start) return false;
    }
    if (p == s.size()) {
      if (!stored) return false;
    } else if (s[p] == 'Z' || (stored && s[p] == 'z')) {
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      const int sign = s[p] == '-' ? -1 : 1;
      ++p;
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, p, 2, oh)) return false;
      if (stored) {
        Lit(s, p, ':');
        if (p < s.size()) {
          if (!Digits(s, p, 2, om)) return false;
          if (Lit(s, p, ':') && !Digits(s, p, 2, os)) return false;
        }
      } else {
        Lit(s, p, ':');
        if (!Digits(s, p, 2, om) || oh > 23 || om > 59) return false;
      }
      offset = sign * (oh * 3600L + om * 60L + os);
    } else {
      return false;
    }
    if (p != s.size()) return false;
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > (stored ? 60 : 59)) return false;
  out.Offset = duration_cast<minutes>(std::chrono::seconds(offset));
  out.Time = sys_days(ymd) + hours(hour) + minutes(minute) + std::chrono::seconds(second) +
             nanoseconds(nanos) - std::chrono::seconds(offset);
  return true;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool negative = n < 0;
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = PutFraction(buf, w, u, 9);
    PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatRfc3339(TimeNs t) {
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const hh_mm_ss<nanoseconds> tod(t - days);
  std::string out;
  out.reserve(32);
  const int y = static_cast<int>(ymd.year());
  Put2(out, static_cast<unsigned>(y / 100));
  Put2(out, static_cast<unsigned>(y % 100));
  out += '-';
  Put2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  Put2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  Put2(out, static_cast<unsigned>(tod.hours().count()));
  out += ':';
  Put2(out, static_cast<unsigned>(tod.minutes().count()));
  out += ':';
  Put2(out, static_cast<unsigned>(tod.seconds().count()));
  AppendFraction(out, tod.subseconds().count(), 9, true);
  out += 'Z';
  return out;
}

std::string FormatRecordTime(TimeNs t) {
  if (t == TimeNs{}) return std::string(kZeroTimeText);
  return FormatRfc3339(t);
}

std::optional<TimeNs> ParseRecordTime(std::string_view text) {
  if (text.empty() || text == kZeroTimeText) return TimeNs{};
  ZonedTime t;
  if (!ReadTime(text, Forms::kLayouts, t)) return std::nullopt;
  return t.Time;
}

void AppendFraction(std::string& out, int64_t nanos, int digits, bool trim, char point) {
  char buf[9];
  for (int i = 8; i >= 0; --i, nanos /= 10) buf[i] = static_cast<char>('0' + nanos % 10);
  int n = digits < 0 ? 0 : digits > 9 ? 9 : digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out += point;
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendZoneOffset(std::string& out, long offsetSeconds, bool zulu, bool colon, bool withSeconds,
                      bool hoursOnly) {
  if (zulu && offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  out += offsetSeconds < 0 ? '-' : '+';
  const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  Put2(out, static_cast<unsigned>(a / 3600));
  if (hoursOnly) return;
  if (colon) out += ':';
  Put2(out, static_cast<unsigned>(a / 60 % 60));
  if (withSeconds) {
    if (colon) out += ':';
    Put2(out, static_cast<unsigned>(a % 60));
  }
}

ZonedTime ParseTime(std::string_view text) {
  ZonedTime t;
  if (ReadTime(text, Forms::kLayouts, t)) return t;
  throw Error(Sprintf("Unable to ParseTime %q to any known format.", text));
}

std::optional<TimeNs> ParseStoredTime(std::string_view text) {
  ZonedTime t;
  if (!ReadTime(text, Forms::kStored, t)) return std::nullopt;
  return t.Time;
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

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return base::Error(Sprintf("time: invalid duration %q", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  static const std::vector<std::pair<std::string_view, double>> units = {
      {"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view whole = s.substr(0, i);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      frac = s.substr(start, i - start);
    }
    if (whole.empty() && frac.empty()) throw invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    const std::string_view unit = s.substr(0, u);
    if (unit.empty()) throw base::Error(Sprintf("time: missing unit in duration %q", orig));
    auto it =
        std::find_if(units.begin(), units.end(), [&](const auto& p) { return p.first == unit; });
    if (it == units.end()) {
      throw base::Error(Sprintf("time: unknown unit %q in duration %q", std::string(unit), orig));
    }
    long double value = 0;
    for (char c : whole) value = value * 10 + (c - '0');
    long double scale = 0.1L;
    for (char c : frac) {
      value += (c - '0') * scale;
      scale /= 10;
    }
    total += value * it->second;
    if (total > 9223372036854775807.0L) throw invalid();
    s.remove_prefix(u);
  }
  const auto ns = static_cast<int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace base
