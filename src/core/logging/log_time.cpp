// Time stamps in the reference-time layout notation used by logger.timeFormat.
#include <ctime>

#include <fmt/format.h>

#include "base/times.h"
#include "core/logging/log.h"

namespace vyro::logging {

namespace {

// Indexed by tm_mon, which counts from 0, so the order must stay. The short form is cut from these
// names: "September" gives "Sep".
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Sunday comes first because tm_wday counts from 0 for Sunday.
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Near the end of s, substr returns fewer characters and the comparison fails, so no bounds check
// is needed. An i beyond s.size() would throw; the caller's loop keeps i inside the layout.
bool StartsWith(std::string_view s, size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

}  // namespace

// Scans the layout once, left to right, replacing each token it knows with a part of the local
// time and copying everything else. Within a branch a longer token is tried before its own prefix.
// For 9 March 2024, 14:05, "2006-01-02 15:04" gives "2024-03-09 14:05".
std::string FormatTimeLayout(std::chrono::system_clock::time_point t, std::string_view layout) {
  // floor rounds towards the past, so nanos stays within 0 to 999999999 even before 1970: a time
  // of -0.25 s gives secs -1 and nanos 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Hours 0 and 12 both read 12 on a 12-hour clock; 13 becomes 1.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;

  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    const char c = layout[i];
    // Moves i only on a match, so a failed attempt leaves the position unchanged for the next
    // token.
    auto take = [&](std::string_view token) {
      if (!StartsWith(layout, i, token)) return false;
      i += token.size();
      return true;
    };
    if (c == 'J') {
      // Tested before "Jan", which would also match here and leave "uary" in the output.
      if (take("January")) {
        out += kMonths[tm.tm_mon];
        continue;
      }
      if (take("Jan")) {
        out += std::string_view(kMonths[tm.tm_mon]).substr(0, 3);
        continue;
      }
    } else if (c == 'M') {
      if (take("Monday")) {
        out += kDays[tm.tm_wday];
        continue;
      }
      if (take("Mon")) {
        out += std::string_view(kDays[tm.tm_wday]).substr(0, 3);
        continue;
      }
      if (take("MST")) {
        out += tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
        continue;
      }
    } else if (c == '0') {
      if (take("01")) {
        out += fmt::format("{:02d}", tm.tm_mon + 1);
        continue;
      }
      if (take("02")) {
        out += fmt::format("{:02d}", tm.tm_mday);
        continue;
      }
      if (take("03")) {
        out += fmt::format("{:02d}", hour12);
        continue;
      }
      if (take("04")) {
        out += fmt::format("{:02d}", tm.tm_min);
        continue;
      }
      if (take("05")) {
        out += fmt::format("{:02d}", tm.tm_sec);
        continue;
      }
      if (take("06")) {
        out += fmt::format("{:02d}", (tm.tm_year + 1900) % 100);
        continue;
      }
    } else if (c == '1') {
      // Tested before "1", which always matches in this branch: "15" would otherwise print the
      // month and then, through the 5, the seconds.
      if (take("15")) {
        out += fmt::format("{:02d}", tm.tm_hour);
        continue;
      }
      if (take("1")) {
        out += fmt::format("{}", tm.tm_mon + 1);
        continue;
      }
    } else if (c == '2') {
      if (take("2006")) {
        out += fmt::format("{:04d}", tm.tm_year + 1900);
        continue;
      }
      if (take("2")) {
        out += fmt::format("{}", tm.tm_mday);
        continue;
      }
    } else if (c == '_') {
      if (take("_2")) {
        out += fmt::format("{:>2}", tm.tm_mday);
        continue;
      }
    } else if (c == '3' || c == '4' || c == '5') {
      // A single digit is a whole token here, so no take is needed; the value is printed without
      // padding.
      ++i;
      out += fmt::format("{}", c == '3' ? hour12 : c == '4' ? tm.tm_min : tm.tm_sec);
      continue;
    } else if (c == 'P' || c == 'p') {
      if (take(c == 'P' ? "PM" : "pm")) {
        const bool pm = tm.tm_hour >= 12;
        out += c == 'P' ? (pm ? "PM" : "AM") : (pm ? "pm" : "am");
        continue;
      }
    } else if (c == '-' || c == 'Z') {
      const bool zulu = c == 'Z';
      const std::string z(1, c);
      // "-07" is a prefix of the other four forms, so it has to come last, and the forms with
      // seconds precede those without. The flags mirror the token: colons, seconds, hour only.
      if (take(z + "070000")) {
        base::AppendZoneOffset(out, tm.tm_gmtoff, zulu, false, true, false);
        continue;
      }
      if (take(z + "07:00:00")) {
        base::AppendZoneOffset(out, tm.tm_gmtoff, zulu, true, true, false);
        continue;
      }
      if (take(z + "0700")) {
        base::AppendZoneOffset(out, tm.tm_gmtoff, zulu, false, false, false);
        continue;
      }
      if (take(z + "07:00")) {
        base::AppendZoneOffset(out, tm.tm_gmtoff, zulu, true, false, false);
        continue;
      }
      if (take(z + "07")) {
        base::AppendZoneOffset(out, tm.tm_gmtoff, zulu, false, false, true);
        continue;
      }
    } else if ((c == '.' || c == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      const char d = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == d) ++j;
      // A run of digits followed by another digit is no fraction.
      if (j >= layout.size() || layout[j] < '0' || layout[j] > '9') {
        // The run's length is the number of digits asked for: in ".000" j ends at i + 4, which
        // gives 3. In "04.05" the run of zeros stops at a 5, so the dot is copied and "05" then
        // prints the seconds.
        base::AppendFraction(out, nanos, static_cast<int>(j - i - 1), d == '9', c);
        i = j;
        continue;
      }
    }
    // Reached when no token matched. Only one byte is copied, so the next one is examined afresh
    // as a possible token start.
    out += c;
    ++i;
  }
  return out;
}

}  // namespace vyro::logging
