// base times: RFC 3339 time text (written and read), the pieces of time
// text the logger's layouts share with it, and two duration texts.
//
// Times are std::chrono::system_clock instants in UTC. All functions are pure
// and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 text of a time in UTC: fraction digits only as needed (up to
// nine) and "Z": "2024-03-05T10:20:30.25Z".
std::string FormatRfc3339(TimeNs t);

// The record forms of a time (JSON, configuration): FormatRfc3339, except
// that the zero instant (a default-constructed time point) is written as
// kZeroTimeText; ParseRecordTime reads what ParseTime reads, and "" and
// kZeroTimeText as the zero instant. Nothing for any other text.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
std::string FormatRecordTime(TimeNs t);
std::optional<TimeNs> ParseRecordTime(std::string_view text);

// Appends the first `digits` (at most nine) of the fraction of a second
// `nanos` after `point`; with `trim` trailing zeros go, and with them the
// point when nothing is left (".250" fixed, ".25" trimmed).
void AppendFraction(std::string& out, int64_t nanos, int digits, bool trim, char point = '.');

// Appends a zone offset east of UTC: "Z" for 0 when `zulu`, else a sign and
// hours, then (unless `hoursOnly`) minutes and (with `withSeconds`) seconds,
// separated by ":" when `colon`: "+05:30", "-0130", "+07".
void AppendZoneOffset(std::string& out, long offsetSeconds, bool zulu, bool colon, bool withSeconds,
                      bool hoursOnly);

// A point in time together with the zone offset its text gave.
struct ZonedTime {
  TimeNs Time;                     // the instant
  std::chrono::minutes Offset{0};  // east of UTC
};

// Reads "2006-01-02T15:04:05-0700" or RFC 3339 ("...05Z", "...05+07:00"),
// both with an optional fraction of the seconds. Throws "Unable to ParseTime
// \"<text>\" to any known format." when neither fits.
ZonedTime ParseTime(std::string_view text);

// Reads the forms databases store times in: "YYYY-MM-DD", then optionally
// "T", "t" or a blank and "HH:MM:SS" with a fraction, and a zone ("Z", "z",
// "+hh", "+hh:mm", "+hhmm", "+hh:mm:ss"; none is UTC). The RFC 3339 texts
// of FormatRfc3339 are among them. Nothing when the text has another form.
std::optional<TimeNs> ParseStoredTime(std::string_view text);

// The duration text of timer headers, progress lines and logs, with
// fractions: "0s" for zero; below a microsecond "850ns", below a millisecond
// "12.5µs", below a second "153.2ms"; from a second on hours "h" and minutes
// "m" where not zero (minutes always once hours are shown) and then seconds:
// "2.04s", "1m0.5s", "1h0m3s". Fractions without trailing zeros; negative
// spans carry a leading "-".
std::string DurationString(std::chrono::nanoseconds d);

// A short display of a span, truncated to whole units (no fractions, unlike
// DurationString): "1h2m3s", "1m30s", "59s", "500ms"; the empty text for 0.
std::string FormatDuration(std::chrono::nanoseconds d);

// A duration text: an optionally signed sequence of decimal numbers, each
// with an optional fraction and a unit ns, us (µs), ms, s, m or h ("1h30m",
// "2.5h"); "0" alone is allowed. Throws "time: invalid duration %q",
// "time: missing unit in duration %q" or "time: unknown unit %q in
// duration %q".
std::chrono::nanoseconds ParseDuration(std::string_view text);

}  // namespace base
