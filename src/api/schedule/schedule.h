// schedule: the minutes at which something recurring is due (days of the
// month or weekdays, hours, minutes, one time zone), checked with their
// defaults, and the next due minute after a time. A user's mail schedule is
// one Schedule, an export's a Schedules list.
//
// Contract: Check fills the defaults and the derived fields in place and
// throws ErrScheduleEmpty or ErrScheduleIncorrectData (naming the first
// wrong field in the order days of month, weekdays, hours, minutes, time
// zone); it logs nothing. A checked schedule is only read afterwards, so
// any number of threads may ask it. Zones come from the system's time-zone
// database (Debian's tzdata).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/list.h"
#include "core/verrors/typed.h"
#include "record/record.h"

namespace vyro::schedule {

// clang-format off
VYRO_ERR(ScheduleEmpty, 400, "\"Schedule cannot be empty\"")
VYRO_ERR(ScheduleIncorrectData, 400, "\"Schedule {{ .Field }} has incorrect data\"", (Field, Text))
// clang-format on

using Time = std::chrono::system_clock::time_point;

struct Zone;  // a loaded time zone

struct Schedule {
  std::vector<int64_t> DaysOfMonth;
  std::vector<std::string> Weekdays;
  std::vector<int64_t> Hours;
  std::vector<int64_t> Minutes;
  std::string Timezone;

  // derived by Check
  std::vector<int> weekdays;  // Sunday 0 … Saturday 6
  std::shared_ptr<const Zone> location;

  void Check();
  // True when all four lists are empty.
  bool Empty() const;
  // Check, then the next due minute strictly after the minute holding t, in
  // UTC.
  Time NextAfter(Time t);

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("DaysOfMonth", &Schedule::DaysOfMonth).Json("days_of_month"),
                            Field("Weekdays", &Schedule::Weekdays).Json("weekdays"),
                            Field("Hours", &Schedule::Hours).Json("hours"),
                            Field("Minutes", &Schedule::Minutes).Json("minutes"),
                            Field("Timezone", &Schedule::Timezone).Json("timezone"));
  }
};

// The forms of a missing schedule: Check throws ErrScheduleEmpty, Empty is
// true.
void Check(Schedule* s);
bool Empty(const Schedule* s);

class Schedules : public base::List<Schedule> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // Checks each in order, keeping the defaults; the first failure is thrown.
  void Check();
  // The earliest next due minute over copies of the schedules (the earlier
  // schedule on a tie); none for an empty list. The first failure is thrown.
  std::optional<Time> NextAfter(Time t) const;
};

}  // namespace vyro::schedule
