/*
 * Converts between calendar fields and seconds since 1970 with integer arithmetic alone, without
 * tables of years or loops. Both directions count days from 1 March of the year 0 and then move
 * the origin to 1970, so their constants must stay in step. Floor division keeps dates before the
 * origin correct.
 */
#include "iso8601/calendar.h"

namespace iso8601 {

namespace {
constexpr int64_t kSecondsPerDay = 86400;

// Floor division for a positive divisor.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
}  // namespace

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[(month - 1) % 12];
}

// Counts in eras of 400 years (146097 days), which repeat exactly; March is
// taken as the first month so that the leap day ends the year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  // Days before month mp, counted from March: April (mp 1) gives 155 / 5 = 31, May (mp 2) gives
  // 308 / 5 = 61.
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01. For 2000-03-01, era is 5 and doe 0, giving
  // 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468 + (day - 1);
}

int64_t SecondsFromCivil(const Civil& c) {
  return DaysFromCivil(c.Year, c.Month, c.Day) * kSecondsPerDay + c.Hour * 3600 + c.Minute * 60 +
         c.Second;
}

Civil CivilFromSeconds(int64_t seconds) {
  // Rounding down keeps rest within 0 to 86399: -1 second is day -1 with rest 86399, hence
  // 23:59:59 on 31 December 1969.
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t rest = seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; the last term keeps the era's final day,
  // 146096, in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.Year = yoe + era * 400 + (c.Month <= 2 ? 1 : 0);
  c.Hour = static_cast<int>(rest / 3600);
  c.Minute = static_cast<int>(rest / 60 % 60);
  c.Second = static_cast<int>(rest % 60);
  return c;
}

}  // namespace iso8601
