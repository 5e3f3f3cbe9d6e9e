/*
 * Validates recurring schedules and finds their next due minute. Check rejects bad lists, fills in
 * defaults, and derives the weekday numbers and the loaded zone; NextAfter runs it first and then
 * searches forward in UTC, comparing the local time in the schedule's zone. The list form asks a
 * copy of each schedule and takes the earliest answer.
 */
#include "api/schedule/schedule.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vyro::schedule {

// Defined here so that the header needs only the forward declaration and no cctz include.
struct Zone {
  cctz::time_zone tz;
};

namespace {

constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// Throws on the first value that is out of range or repeated: in [5, 5] the second 5 fails.
template <class T, class Ok>
void CheckList(const std::vector<T>& list, Ok ok, const char* field) {
  std::vector<T> seen;
  for (const T& v : list) {
    if (!ok(v) || std::find(seen.begin(), seen.end(), v) != seen.end()) {
      throw ErrScheduleIncorrectData().Field(field);
    }
    seen.push_back(v);
  }
}

bool Contains(const std::vector<int64_t>& list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Must agree with the positions in kWeekdayNames, from which Check derives its numbers; cctz's own
// enumeration starts with Monday.
int WeekdayNumber(cctz::weekday w) {
  switch (w) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

}  // namespace

void Check(Schedule* s) {
  if (s == nullptr) throw ErrScheduleEmpty();
  s->Check();
}

bool Empty(const Schedule* s) { return s == nullptr || s->Empty(); }

bool Schedule::Empty() const {
  return DaysOfMonth.empty() && Weekdays.empty() && Hours.empty() && Minutes.empty();
}

void Schedule::Check() {
  if (Empty()) throw ErrScheduleEmpty();
  if (!DaysOfMonth.empty() && !Weekdays.empty()) {
    throw ErrScheduleIncorrectData().Field("days_of_month / weekdays");
  }
  CheckList(DaysOfMonth, [](int64_t d) { return d >= 1 && d <= 31; }, "days_of_month");
  CheckList(Weekdays,
            [](const std::string& w) {
              return std::find(kWeekdayNames.begin(), kWeekdayNames.end(), w) != kWeekdayNames.end();
            },
            "weekdays");
  // Check runs again on each NextAfter, so without this the numbers would pile up.
  weekdays.clear();
  for (const std::string& w : Weekdays) {
    weekdays.push_back(static_cast<int>(
        std::find(kWeekdayNames.begin(), kWeekdayNames.end(), w) - kWeekdayNames.begin()));
  }
  CheckList(Hours, [](int64_t h) { return h >= 0 && h <= 23; }, "hours");
  CheckList(Minutes, [](int64_t m) { return m >= 0 && m <= 59; }, "minutes");
  // A day without a time means 01:00, and hours alone mean the full hour. Minutes alone leave
  // Hours empty, which stands for every hour.
  if (!DaysOfMonth.empty() || !Weekdays.empty()) {
    if (Hours.empty()) Hours = {1};
    if (Minutes.empty()) Minutes = {0};
  } else if (!Hours.empty() && Minutes.empty()) {
    Minutes = {0};
  }
  // Must come before the name test below, since front() needs a non-empty string.
  if (Timezone.empty()) Timezone = "UTC";
  auto zone = std::make_shared<Zone>();
  // "localtime" and paths are no zone names of the database.
  const bool name = Timezone.find("..") == std::string::npos && Timezone.front() != '/' &&
                    Timezone != "localtime";
  if (!name || !cctz::load_time_zone(Timezone, &zone->tz)) {
    throw ErrScheduleIncorrectData().Field("timezone");
  }
  location = std::move(zone);
}

Time Schedule::NextAfter(Time t) {
  Check();
  using std::chrono::hours;
  using std::chrono::minutes;
  const cctz::time_zone& tz = location->tz;
  // Starts at the next full minute, so a due minute never returns itself: 10:45:00 starts at
  // 10:46.
  Time cur = std::chrono::floor<minutes>(t) + minutes(1);
  auto civil = [&tz](Time at) {
    return cctz::convert(std::chrono::time_point_cast<cctz::seconds>(at), tz);
  };
  if (!Minutes.empty()) {
    while (!Contains(Minutes, civil(cur).minute())) cur += minutes(1);
  }
  // For hour 9 in Berlin in July, a start at 13:00 UTC is 15:00 local, and 18 steps lead to 07:00
  // UTC the next day.
  if (!Hours.empty()) {
    while (!Contains(Hours, civil(cur).hour())) cur += hours(1);
  }
  // Check forbids days of the month together with weekdays, so at most one of the two tests is
  // active.
  while (true) {
    const cctz::civil_second c = civil(cur);
    if (!DaysOfMonth.empty() && !Contains(DaysOfMonth, c.day())) {
      cur += hours(24);
    } else if (!weekdays.empty() &&
               std::find(weekdays.begin(), weekdays.end(),
                         WeekdayNumber(cctz::get_weekday(cctz::civil_day(c)))) == weekdays.end()) {
      cur += hours(24);
    } else {
      break;
    }
  }
  return cur;
}

void Schedules::Check() {
  for (Schedule& s : MutableItems()) s.Check();
}

std::optional<Time> Schedules::NextAfter(Time t) const {
  std::optional<Time> best;
  for (const Schedule& s : Items()) {
    // NextAfter fills in defaults, which must not reach the stored schedule from this const
    // method.
    Schedule copy = s;
    const Time next = copy.NextAfter(t);
    if (!best || next < *best) best = next;
  }
  return best;
}

}  // namespace vyro::schedule
