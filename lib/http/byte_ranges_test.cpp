#include "http/byte_ranges.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace http {
namespace {

std::string Repeat(std::string_view part, size_t n) {
  std::string h = "bytes=";
  for (size_t i = 0; i < n; i++) h += std::string(i ? "," : "") + std::string(part);
  return h;
}

TEST(ByteRanges, TooManyRangesRefused) {
  EXPECT_EQ(ParseRange(Repeat("0-", kMaxRanges), 1000).size(), kMaxRanges);
  try {
    ParseRange(Repeat("0-", 10000), 30000);
    ADD_FAILURE() << "10000 ranges accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "invalid range: too many ranges");
  }
}

TEST(ByteRanges, CoalescedRangesNeverExceedTheContent) {
  struct Case {
    const char* header;
    std::vector<HttpRange> want;
  } cases[] = {
      {"bytes=0-,0-,0-", {{0, 1000}}},
      {"bytes=500-599,0-99,100-199", {{0, 200}, {500, 100}}},  // adjacent merge, sorted
      {"bytes=0-499,-600", {{0, 1000}}},                       // suffix overlaps
      {"bytes=10-20,15-30,40-50", {{10, 21}, {40, 11}}},
      {"bytes=0-0,2-2", {{0, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    auto ranges = ParseRange(c.header, 1000);
    auto merged = CoalesceRanges(ranges);
    EXPECT_EQ(merged, c.want) << c.header;
    EXPECT_LE(RangesSize(merged), 1000) << c.header;
  }
  auto full = ParseRange(Repeat("0-", kMaxRanges), 1000);
  EXPECT_EQ(RangesSize(full), 1000 * static_cast<int64_t>(kMaxRanges));
  EXPECT_EQ(RangesSize(CoalesceRanges(full)), 1000);
}

}  // namespace
}  // namespace http
