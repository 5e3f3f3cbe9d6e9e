#include "base/times.h"

#include <gtest/gtest.h>

namespace base {
namespace {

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

}  // namespace
}  // namespace base
