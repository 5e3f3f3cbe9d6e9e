/*
 * Tests the schedule check and the search for the next due minute, with schedules decoded from
 * JSON as a request would carry them. Check results are compared as text, either the error or the
 * completed JSON form, so one table covers refusals and defaults. Cases across clock changes come
 * from a data file, and the last test covers lists of schedules.
 */
#include "api/schedule/schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/times.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::schedule {
namespace {

// Decodes without checking, so defaults and derived fields are still unset in the result.
Schedule FromJson(std::string_view text) {
  Schedule s;
  json::Decode(json::ParseStrict(text), s);
  return s;
}

// "" when the check passes (then the checked JSON form), else the error.
std::string Checked(std::string_view text) {
  Schedule s = FromJson(text);
  try {
    s.Check();
  } catch (const base::Error& e) {
    return e.ErrorCode() + " " + e.what();
  }
  return json::Write(json::Encode(s));
}

// The refusals come first, then the accepted forms with their defaults. Weekday names are
// case-sensitive, so "Monday" is refused while "monday" passes.
TEST(Schedule, Check) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"{}", R"(ScheduleEmpty "Schedule cannot be empty")"},
      {R"({"timezone": "Europe/Berlin"})", R"(ScheduleEmpty "Schedule cannot be empty")"},
      {R"({"days_of_month": [1], "weekdays": ["monday"]})",
       R"(ScheduleIncorrectData "Schedule days_of_month / weekdays has incorrect data")"},
      {R"({"days_of_month": [0]})", R"(ScheduleIncorrectData "Schedule days_of_month has incorrect data")"},
      {R"({"days_of_month": [32]})", R"(ScheduleIncorrectData "Schedule days_of_month has incorrect data")"},
      {R"({"days_of_month": [5, 5]})", R"(ScheduleIncorrectData "Schedule days_of_month has incorrect data")"},
      {R"({"weekdays": ["Monday"]})", R"(ScheduleIncorrectData "Schedule weekdays has incorrect data")"},
      {R"({"weekdays": ["monday", "monday"]})", R"(ScheduleIncorrectData "Schedule weekdays has incorrect data")"},
      {R"({"hours": [24]})", R"(ScheduleIncorrectData "Schedule hours has incorrect data")"},
      {R"({"minutes": [60]})", R"(ScheduleIncorrectData "Schedule minutes has incorrect data")"},
      {R"({"hours": [1], "timezone": "Mars/Olympus"})", R"(ScheduleIncorrectData "Schedule timezone has incorrect data")"},
      {R"({"hours": [1], "timezone": "../../../etc/passwd"})", R"(ScheduleIncorrectData "Schedule timezone has incorrect data")"},
      // the first wrong field in the order of the check is named
      {R"({"weekdays": ["x"], "hours": [99], "minutes": [99], "timezone": "x"})",
       R"(ScheduleIncorrectData "Schedule weekdays has incorrect data")"},
      {R"({"hours": [99], "minutes": [99]})", R"(ScheduleIncorrectData "Schedule hours has incorrect data")"},
      {R"({"days_of_month": [31]})",
       R"({"days_of_month":[31],"weekdays":[],"hours":[1],"minutes":[0],"timezone":"UTC"})"},
      {R"({"weekdays": ["monday"]})",
       R"({"days_of_month":[],"weekdays":["monday"],"hours":[1],"minutes":[0],"timezone":"UTC"})"},
      {R"({"hours": [6]})", R"({"days_of_month":[],"weekdays":[],"hours":[6],"minutes":[0],"timezone":"UTC"})"},
      {R"({"minutes": [15, 45], "timezone": "Europe/Berlin"})",
       R"({"days_of_month":[],"weekdays":[],"hours":[],"minutes":[15,45],"timezone":"Europe/Berlin"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Checked(c.in), c.want) << c.in;
  // The free functions accept a missing schedule: the check reports it as empty and does not
  // dereference it.
  EXPECT_THROW(Check(nullptr), ErrScheduleEmptyError);
  EXPECT_TRUE(Empty(nullptr));
}

// Converts the parsed time to the clock's own duration, which NextAfter takes.
Time At(std::string_view text) {
  return std::chrono::time_point_cast<Time::duration>(base::ParseTime(text).Time);
}

std::string Text(Time t) {
  return base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// 2024-05-06 is a Monday. Asked at 00:30, the Monday schedule is due at 01:00 the same day; asked
// at exactly 01:00, it moves on a week, because the result lies strictly after the given minute.
// Day 31 skips February and lands on 31 March. Hour 9 in Berlin is 07:00 UTC in July and 08:00 UTC
// in December.
TEST(Schedule, NextAfter) {
  struct Case {
    const char* schedule;
    const char* after;
    const char* next;
  };
  const Case cases[] = {
      {R"({"minutes": [15, 45]})", "2024-05-06T10:20:30Z", "2024-05-06T10:45:00Z"},
      {R"({"minutes": [15, 45]})", "2024-05-06T10:45:00Z", "2024-05-06T11:15:00Z"},
      {R"({"weekdays": ["monday"]})", "2024-05-06T00:30:00Z", "2024-05-06T01:00:00Z"},
      {R"({"weekdays": ["monday"]})", "2024-05-06T01:00:00Z", "2024-05-13T01:00:00Z"},
      {R"({"days_of_month": [31]})", "2024-02-01T12:00:00Z", "2024-03-31T01:00:00Z"},
      {R"({"hours": [9], "timezone": "Europe/Berlin"})", "2024-07-01T12:00:00Z", "2024-07-02T07:00:00Z"},
      {R"({"hours": [9], "timezone": "Europe/Berlin"})", "2024-12-01T12:00:00Z", "2024-12-02T08:00:00Z"},
  };
  for (const Case& c : cases) {
    // A fresh schedule for each case, since NextAfter writes defaults into the one it is called
    // on.
    Schedule s = FromJson(c.schedule);
    EXPECT_EQ(Text(s.NextAfter(At(c.after))), c.next) << c.schedule << " after " << c.after;
  }
}

// The cases across daylight-saving changes, computed with Python's zoneinfo
// (testdata/make_next_after.py).
TEST(Schedule, NextAfterAcrossDaylightSavingChanges) {
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/src/api/schedule/testdata/next_after.json");
  // Stops the test here when the data file cannot be opened, before an empty text reaches the
  // parser.
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const boost::json::value cases = json::ParseStrict(ss.str());
  for (const auto& c : cases.as_array()) {
    Schedule s;
    json::Decode(c.at("schedule"), s);
    const std::string after(c.at("after").as_string());
    EXPECT_EQ(Text(s.NextAfter(At(after))), c.at("next").as_string())
        << json::Write(c.at("schedule")) << " after " << after;
  }
}

// From 10:00 the three schedules are due at 12:00, 10:30 and 10:30, so the result is 10:30.
TEST(Schedules, EarliestWinsAndEmptyYieldsNone) {
  Schedules list;
  // An empty list gives no time at all and is not an error, unlike an empty schedule.
  EXPECT_FALSE(list.NextAfter(At("2024-05-06T10:00:00Z")));
  list.push_back(FromJson(R"({"hours": [12]})"));
  list.push_back(FromJson(R"({"minutes": [30]})"));
  list.push_back(FromJson(R"({"hours": [10], "minutes": [30]})"));
  EXPECT_EQ(Text(*list.NextAfter(At("2024-05-06T10:00:00Z"))), "2024-05-06T10:30:00Z");
  EXPECT_TRUE(list[1].Minutes == std::vector<int64_t>{30} && list[0].Minutes.empty())
      << "NextAfter works on copies";
  list.Check();
  // Check on the list does work in place, so the default minute now shows in the stored schedule.
  EXPECT_EQ(list[0].Minutes, std::vector<int64_t>{0});
  list.push_back(FromJson(R"({"hours": [25]})"));
  EXPECT_THROW(list.Check(), ErrScheduleIncorrectDataError);
  // One bad schedule makes the whole call throw, although the three before it have a next due
  // minute.
  EXPECT_THROW(list.NextAfter(At("2024-05-06T10:00:00Z")), ErrScheduleIncorrectDataError);
}

}  // namespace
}  // namespace vyro::schedule
