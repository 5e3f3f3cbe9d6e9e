// iso8601: dates and times of partial precision as spans of whole seconds.
//
// Parse reads a year, month, day, minute or second (with or without a UTC
// offset, years before the common era and beyond 9999 included) into a Time:
// the first and the last second of what the text names, together with the
// precision (Width) of the text, so that the value writes back in its own
// form. Sort keys are fixed-width decimal texts whose text order is time
// order. Points in time are on the proleptic Gregorian calendar with
// astronomical years (the year 0 precedes the year 1).
//
// Everything here is a plain value or a pure function, safe on any thread.
// Parse failures throw plain base::Error values that callers wrap. An
// absent span is a null pointer where a function accepts one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "iso8601/calendar.h"

namespace iso8601 {

// Precision of a date text.
enum class Width : int {
  Year = 0,               // YYYY
  Month = 1,              // YYYY-MM
  Day = 2,                // YYYY-MM-DD
  Minute = 3,             // YYYY-MM-DDThh:mm
  Second = 4,             // YYYY-MM-DDThh:mm:ss
  SecondOffset = 5,       // ... followed by Z or +hh:mm
  SecondOffsetSecond = 6  // ... followed by Z or +hh:mm:ss
};

// A point in time in whole seconds with the UTC offset of its wall clock.
struct Instant {
  int64_t Unix = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t Offset = 0;  // seconds east of UTC

  // The wall-clock fields at Offset.
  Civil Local() const { return CivilFromSeconds(Unix + Offset); }
  std::chrono::sys_seconds Sys() const {
    return std::chrono::sys_seconds{std::chrono::seconds{Unix}};
  }
  bool operator==(const Instant&) const = default;
};

// A 22-digit sort key.
struct SortKey {
  std::array<char, 22> Digits{};
  std::string_view View() const { return {Digits.data(), Digits.size()}; }
  std::string String() const { return std::string(View()); }
};

// A span of time of partial precision. From and To are in UTC for the widths
// Year to Second and keep the text's offset for the two widths with offset.
struct Time {
  Instant From;
  Instant To;
  iso8601::Width Width = iso8601::Width::Year;

  // From (FromString) or To (ToString) written in the output pattern of Width.
  std::string FromString() const;
  std::string ToString() const;
  // FromString, or "<from>-<to>" when the two differ.
  std::string String() const;
  // The output pattern of Width ("YYYY-MM-DD", ...).
  std::string_view Format() const;
  // Whether the span carries a time of day (Width above Day).
  bool HasTime() const { return Width > iso8601::Width::Day; }

  // Sort keys of From, of To and of the middle of the span.
  SortKey SortFrom(bool missingFirst) const;
  SortKey SortTo(bool missingFirst) const;
  SortKey Sort(bool missingFirst) const;

  bool operator==(const Time&) const = default;
};

// Reads a date text; throws base::Error with the reason.
Time Parse(std::string_view text);

// Writes an instant in the output pattern of a width.
std::string FormatInstant(const Instant& at, Width width);

// Sort keys of a span that may be absent (nullptr). An absent span sorts
// first (22 zeros) or last, as missingFirst says.
SortKey SortFrom(const Time* t, bool missingFirst);
SortKey SortTo(const Time* t, bool missingFirst);
SortKey Sort(const Time* t, bool missingFirst);

// A Time for JSON fields that tell absent, null and a value apart.
struct NullTime : Time {
  bool Valid = false;  // a JSON value (a date text or null) was read
  bool Null = false;   // the value read was null

  // Reads null or a date text; throws base::Error on anything else or on
  // a text that does not parse (the parse error unchanged).
  void UnmarshalJSON(const boost::json::value& v);
  // From as an RFC 3339 text, or null unless a date was read; throws for a
  // year outside 0 to 9999.
  boost::json::value MarshalJSON() const;
};

// The same JSON form through Boost.JSON conversions (and so
// json/codec.h, which leaves the member untouched, and so not Valid, for an absent
// key).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const NullTime& t);
NullTime tag_invoke(const boost::json::value_to_tag<NullTime>&, const boost::json::value& jv);

}  // namespace iso8601
