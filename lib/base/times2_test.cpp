#include "base/times2.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

using namespace std::chrono;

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

}  // namespace
}  // namespace base
