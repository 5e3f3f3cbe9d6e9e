/*
 * Checks numeric conversions and JSON-aware integer types: floats that must be whole, an id that
 * may also be a keyword, an integer that remembers whether it was present, and an id list without
 * duplicates. Failures are compared by their exact message, so rewording an error breaks these
 * tests. Each test builds its own values and shares no state with the others.
 */
#include "base/numbers2.h"

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json/json.h"
#include "json/codec.h"
#include "base/error.h"

namespace base {
namespace {

// Only base::Error is turned into text; another exception type escapes and fails the test. The "no
// error" result makes a missing throw show up as a plain mismatch.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Message();
  }
  return "no error";
}

TEST(Float64ToInt64, WholeNumbersOnly) {
  EXPECT_EQ(Float64ToInt64(-42.0), -42);
  for (double x : {0.5, -1.25, std::nan(""), double(INFINITY), -double(INFINITY)}) {
    EXPECT_EQ(ErrorText([&] { Float64ToInt64(x); }), "Float has fractional part") << x;
  }
  // 1e19 is whole but lies above the int64 limit of about 9.22e18, so the range message applies
  // and not the fraction one.
  EXPECT_EQ(ErrorText([] { Float64ToInt64(1e19); }), "Float out of range");
}

TEST(Int64OrString, IdOrKeyword) {
  const std::vector<std::string> accepted{"all", "none"};
  struct Case {
    const char* json;
    std::optional<int64_t> id;
    std::string text;
    std::string error;
  } cases[] = {
      {"null", std::nullopt, "", ""},
      {"3", 3, "", ""},
      {"3.0", 3, "", ""},
      {R"("all")", std::nullopt, "all", ""},
      {"3.5", std::nullopt, "", "Int64OrString: 3.5 Accepted: [all none]"},
      {R"("some")", std::nullopt, "", "Int64OrString: some Accepted: [all none]"},
      {"true", std::nullopt, "", "Int64OrString: true Accepted: [all none]"},
  };
  for (const auto& c : cases) {
    boost::json::value v = json::Parse(c.json);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText([&] { Int64OrString(v, accepted); }), c.error) << c.json;
      continue;
    }
    auto r = Int64OrString(v, accepted);
    EXPECT_EQ(r.Int, c.id) << c.json;
    EXPECT_EQ(r.Text, c.text) << c.json;
  }
}

struct Patch {
  NullInt64 parent;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("parent", &Patch::parent)};
  }
};

TEST(NullInt64, TellsPresentNullFromAbsent) {
  // Valid starts false and Value at 7, so the null step shows both effects: the flag flips while
  // the 7 stays.
  NullInt64 n{7, false};
  n.UnmarshalJSON("null");
  EXPECT_TRUE(n.Valid);
  EXPECT_EQ(n.Value, 7);  // null leaves the value unchanged
  n.UnmarshalJSON("12");
  EXPECT_EQ(n.Value, 12);

  NullInt64 bad;
  EXPECT_THROW(bad.UnmarshalJSON("1.5"), base::Error);
  // Valid is set even though the parse threw, so it means "was present" and not "was read".
  EXPECT_TRUE(bad.Valid);
  EXPECT_THROW(bad.UnmarshalJSON(R"("5")"), base::Error);

  Patch absent, null, value;
  json::Decode(json::Parse("{}"), absent);
  json::Decode(json::Parse(R"({"parent":null})"), null);
  json::Decode(json::Parse(R"({"parent":4})"), value);
  EXPECT_FALSE(absent.parent.Valid);
  EXPECT_TRUE(null.parent.Valid);
  EXPECT_TRUE(value.parent.Valid);
  EXPECT_EQ(value.parent.Value, 4);
}

TEST(Int64Unique, KeepsFirstOccurrenceOrder) {
  Int64Unique u;
  u.Add(3, 1, 3, 2, 1);
  // 2 is already held from the first call, so this adds only 5.
  u.Add(std::vector<int64_t>{2, 5});
  EXPECT_EQ(u.Ids, (std::vector<int64_t>{3, 1, 2, 5}));
  EXPECT_EQ(u.Count(), 4u);
  EXPECT_TRUE(u.Contains(5));
  EXPECT_FALSE(u.Contains(4));
  EXPECT_EQ(u.MarshalJSON(), "[3,1,2,5]");
  EXPECT_EQ(Int64Unique().MarshalJSON(), "[]");
}

}  // namespace
}  // namespace base
