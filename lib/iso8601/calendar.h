// Calendar arithmetic on the proleptic Gregorian calendar with astronomical
// year numbering (the year 0 exists, -1 precedes it), valid for every year
// whose day count fits in 64 bits. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

namespace iso8601 {

// A date and wall-clock time broken into fields.
struct Civil {
  int64_t Year = 1970;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

bool IsLeapYear(int64_t year);

// Number of days of the month (1-12) in the year.
int DaysIn(int month, int64_t year);

// Days since 1970-01-01 of the date. A day beyond the end of its month rolls
// over into the next month (31 April is 1 May).
int64_t DaysFromCivil(int64_t year, int month, int day);

// Seconds since 1970-01-01T00:00:00 of the fields (read as UTC).
int64_t SecondsFromCivil(const Civil& c);

// The fields of a count of seconds since 1970-01-01T00:00:00 (as UTC).
Civil CivilFromSeconds(int64_t seconds);

}  // namespace iso8601
