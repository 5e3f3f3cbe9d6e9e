#include "base/times.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

using namespace std::chrono;

TEST(DurationString, UnitsAndFractions) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1us, "1µs"},
      {12500ns, "12.5µs"},
      {1ms, "1ms"},
      {153200us, "153.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2040ms, "2.04s"},
      {60500ms, "1m0.5s"},
      {3603s, "1h0m3s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(FormatRfc3339, FractionOnlyAsNeeded) {
  const sys_days day = sys_days(year(2024) / March / 5);
  struct Case {
    TimeNs t;
    const char* want;
  } cases[] = {
      {day + 10h + 20min + 30s, "2024-03-05T10:20:30Z"},
      {day + 10h + 20min + 30s + 250ms, "2024-03-05T10:20:30.25Z"},
      {day + 1ns, "2024-03-05T00:00:00.000000001Z"},
      {sys_days(year(1969) / December / 31) + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t), c.want);
    EXPECT_EQ(ParseStoredTime(c.want), c.t) << c.want;  // reads back
  }
}

TEST(ParseStoredTime, StoredForms) {
  const sys_days day = sys_days(year(2024) / March / 5);
  struct Case {
    const char* in;
    std::optional<TimeNs> want;
  } cases[] = {
      {"2024-03-05", day},
      {"2024-03-05 10:20:30", day + 10h + 20min + 30s},
      {"2024-03-05t10:20:30z", day + 10h + 20min + 30s},
      {"2024-03-05T10:20:30,5+02", day + 8h + 20min + 30s + 500ms},
      {"2024-03-05T10:20:30+0530", day + 4h + 50min + 30s},
      {"2024-03-05T10:20:30-01:00:30", day + 11h + 21min},
      {"2024-03-05T23:59:60Z", day + 24h},  // a leap second rolls over
      {"2024-03-05T", std::nullopt},
      {"2024-03-05T10:20:30.", std::nullopt},
      {"2024-03-05T10:20:30Zx", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"05.03.2024", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStoredTime(c.in), c.want) << c.in;
}

TEST(ParseTime, BothLayoutsKeepTheOffset) {
  const sys_days day = sys_days(year(2024) / March / 5);
  struct Case {
    const char* in;
    sys_time<nanoseconds> utc;
    minutes offset;
  } cases[] = {
      {"2024-03-05T10:20:30+0200", day + 8h + 20min + 30s, 120min},
      {"2024-03-05T10:20:30-0130", day + 11h + 50min + 30s, -90min},
      {"2024-03-05T10:20:30.25+0000", day + 10h + 20min + 30s + 250ms, 0min},
      {"2024-03-05T10:20:30Z", day + 10h + 20min + 30s, 0min},
      {"2024-03-05T10:20:30.123456789Z", day + 10h + 20min + 30s + 123456789ns, 0min},
      {"2024-03-05T10:20:30+05:30", day + 4h + 50min + 30s, 330min},
  };
  for (const auto& c : cases) {
    ZonedTime t = ParseTime(c.in);
    EXPECT_EQ(t.Time, c.utc) << c.in;
    EXPECT_EQ(t.Offset, c.offset) << c.in;
  }
}

TEST(ParseTime, Failures) {
  for (const char* bad : {"", "2024-03-05", "2024-03-05 10:20:30Z", "2024-03-05T10:20:30",
                          "2024-02-30T10:20:30Z", "2024-03-05T24:00:00Z", "2024-03-05T10:20:30+2",
                          "2024-03-05T10:20:30Zjunk", "2024-13-05T10:20:30Z"}) {
    try {
      ParseTime(bad);
      ADD_FAILURE() << bad << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(),
                std::string("Unable to ParseTime \"") + bad + "\" to any known format.");
    }
  }
}

TEST(FormatDuration, TruncatedUnits) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, ""},          {3723500ms, "1h2m3s"}, {90s, "1m30s"}, {500ms, "500ms"},
      {3600s, "1h0m0s"}, {59s, "59s"},          {1ms, "1ms"},   {999us, "0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, GoSyntax) {
  struct {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {{"0", 0ns},         {"1h30m", 90min}, {"2.5h", 150min},
              {"-1.5s", -1500ms}, {"+3ms", 3ms},    {"1us", 1us},
              {"1\u00b5s", 1us},  {".5s", 500ms},   {"1h1m1s1ms", 1h + 1min + 1s + 1ms}};
  for (const auto& c : good) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  for (const char* bad : {"", "90", "1d", "-", ".s", "h", "1.h2"}) {
    EXPECT_ANY_THROW(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
