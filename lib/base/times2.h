// thlib times: reading date-time texts and a short duration display.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// A point in time together with the zone offset its text gave.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Time;  // the instant
  std::chrono::minutes Offset{0};                        // east of UTC
};

// Reads "2006-01-02T15:04:05-0700" or RFC 3339 ("...05Z", "...05+07:00"),
// both with an optional fraction of the seconds. Throws "Unable to ParseTime
// \"<text>\" to any known format." when neither fits.
ZonedTime ParseTime(std::string_view text);

// A short display of a span, truncated to whole units: "1h2m3s", "1m30s",
// "59s", "500ms"; the empty text for 0.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
