/*
 * Checks the helpers that turn text and floats into integers, and the list helpers that filter,
 * search and append by key. The text readers differ in how they treat bad input: GetInt falls back
 * to a default, ParseInt throws, TryParseInt returns a reason, and ParseInt64 also takes fractions
 * and exponents. The keyed tests work on one list that grows step by step, so their order matters.
 */
#include "base/numbers.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/intarr.h"
#include "base/slices.h"
#include "base/test_support.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(GetInt, DefaultsAndSaturation) {
  // A zero also yields the default: "0" and "00" give 7, so a caller cannot tell zero from
  // unreadable text. Out-of-range digits saturate at the nearest limit and do not fall back to 7.
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"", 7},
      {"0", 7},
      {"00", 7},
      {"abc", 7},
      {" 5", 7},
      {"5 ", 7},
      {"1.5", 7},
      {"-5", -5},
      {"+12", 12},
      {"42", 42},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt(c.in, 7), c.want) << c.in;
}

TEST(ParseInt, ReportsSyntaxAndRange) {
  EXPECT_EQ(ParseInt("-17"), -17);
  try {
    ParseInt("many");
    // FAIL leaves the test body at once, so a ParseInt that throws nothing cannot pass unnoticed.
    FAIL() << "no error";
  } catch (const NumError& e) {
    EXPECT_EQ(e.GetReason(), NumError::Reason::kSyntax);
    EXPECT_EQ(e.Message(), "ParseInt: parsing \"many\": invalid syntax");
  }
  int64_t v = 0;
  // The input is one above kMax. The reason says kRange, yet v still receives the clamped limit,
  // so callers must look at the reason and not at v alone.
  EXPECT_EQ(TryParseInt("9223372036854775808", v), NumError::Reason::kRange);
  EXPECT_EQ(v, kMax);
  EXPECT_EQ(TryParseInt("-", v), NumError::Reason::kSyntax);
}

TEST(ParseInt64, ReadsJsonNumbersTruncated) {
  // The exponent is applied before the fraction is dropped, so "1.5e3" gives 1500 and not 1000.
  // Truncation goes toward zero: "-12.9" gives -12.
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"1.5e3", 1500},
      {"12.9", 12},
      {"-12.9", -12},
      {"-1e3", -1000},
      {"0.5", 0},
      {"42", 42},
      {"9223372036854775807", kMax},
      // Beyond the range: the lowest 64 bits of the magnitude, sign applied.
      {"18446744073709551616", 0},
      {"27670116110564327424", kMin},  // 2^64 + 2^63
      {"18446744073709551617", 0},     // 2^64 + 1 rounds to the 64-bit mantissa
      {"-18446744073709551615", 1},
  };
  // The last case shows the wrap: the magnitude 2^64 - 1 has all 64 bits set, which reads as -1,
  // and the minus sign turns that into 1.
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;

  for (const char* bad : {"abc", "", "1e", "Inf", "-Infinity", "NaN", "0x10", "1 ", "--1", "."}) {
    EXPECT_THROW(ParseInt64(bad), NumError) << bad;
  }
}

TEST(Int64RefFromFloat64, OnlyWholeNumbersInRange) {
  EXPECT_EQ(Int64RefFromFloat64(3.0), 3);
  EXPECT_EQ(Int64RefFromFloat64(-9223372036854775808.0), kMin);
  EXPECT_EQ(Int64RefFromFloat64(3.5), std::nullopt);
  // 2^63 is the first double past the range, while -2^63 is itself a valid int64. The limits are
  // therefore not symmetric.
  EXPECT_EQ(Int64RefFromFloat64(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(Int64RefFromFloat64(std::nan("")), std::nullopt);
  EXPECT_EQ(Int64RefFromFloat64(INFINITY), std::nullopt);
}

TEST(SliceFilter, KeepsOrderAndAbsentPredicateKeepsAll) {
  std::vector<int> in{5, 2, 8, 1};
  EXPECT_EQ(SliceFilter(in, [](int v) { return v > 1; }), (std::vector<int>{5, 2, 8}));
  EXPECT_TRUE(SliceFilter(in, [](int) { return false; }).empty());
  // An empty std::function and a literal nullptr both count as "no predicate" and keep the whole
  // list.
  EXPECT_EQ(SliceFilter(in, std::function<bool(const int&)>()), in);
  EXPECT_EQ(SliceFilter(in, nullptr), in);
}

struct Keyed {
  int64_t Id = 0;
  int64_t Twice() const { return 2 * Id; }
};
using KeyedList = std::vector<std::shared_ptr<Keyed>>;
std::shared_ptr<Keyed> MakeKeyed(int64_t id) { return std::make_shared<Keyed>(Keyed{id}); }

TEST(KeyedLists, KeysFindAndAppendUnique) {
  const auto three = MakeKeyed(3);
  const auto unsaved = MakeKeyed(0);
  // The leading null checks that the lookups and the append step over empty pointers.
  KeyedList list{nullptr, three, unsaved};
  EXPECT_EQ(FindByKey(list, &Keyed::Id, 3), three);
  // The key may be a data member or a const method; Twice gives 6 for the element with Id 3.
  EXPECT_EQ(FindByKey(list, &Keyed::Twice, int64_t{6}), three);
  EXPECT_EQ(FindByKey(list, &Keyed::Id, 4), nullptr);

  // A known positive key gives the element already there; a key of 0 never
  // matches, so unsaved records are all kept.
  EXPECT_EQ(AppendUniqueByKey(list, MakeKeyed(3), &Keyed::Id), three);
  const auto other = MakeKeyed(0);
  EXPECT_EQ(AppendUniqueByKey(list, other, &Keyed::Id), other);
  const auto five = MakeKeyed(5);
  EXPECT_EQ(AppendUniqueByKey(list, five, &Keyed::Id), five);
  // The null entry is removed first, so the expected keys below stand for real elements only.
  list.erase(list.begin());
  EXPECT_EQ(KeysOf(list, &Keyed::Id), (std::vector<int64_t>{3, 0, 0, 5}));
  EXPECT_EQ(KeysOf<IntArr>(list, &Keyed::Twice), (IntArr{6, 0, 0, 10}));
}

TEST(Float64ToInt64, WholeNumbersOnly) {
  auto errorText = [](double x) { return test::ErrorText([x] { Float64ToInt64(x); }); };
  EXPECT_EQ(Float64ToInt64(-42.0), -42);
  for (double x : {0.5, -1.25, std::nan(""), double(INFINITY), -double(INFINITY)}) {
    EXPECT_EQ(errorText(x), "Float has fractional part") << x;
  }
  EXPECT_EQ(errorText(1e19), "Float out of range");
}

}  // namespace
}  // namespace base
