/*
 * Checks the integer readers on parsed values, on raw text and through the record codec. The codec
 * part decodes a small record to show that a missing key and a null one can be told apart
 * afterwards.
 */
#include "json/numbers.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/test_support.h"
#include "json/codec.h"
#include "json/json.h"

namespace json {
namespace {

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
    boost::json::value v = json::ParseStrict(c.json);
    // A case with an error text must throw exactly that message; the others compare both halves of
    // the result.
    if (!c.error.empty()) {
      EXPECT_EQ(base::test::ErrorText([&] { Int64OrString(v, accepted); }), c.error) << c.json;
      continue;
    }
    auto r = Int64OrString(v, accepted);
    EXPECT_EQ(r.Int, c.id) << c.json;
    EXPECT_EQ(r.Text, c.text) << c.json;
  }
}

// A record with one described field, so that Decode reaches NullInt64 through its conversion hook.
struct Patch {
  NullInt64 parent;
  static constexpr auto Fields() {
    return record::Describe(record::Field("parent", &Patch::parent));
  }
};

TEST(NullInt64, TellsPresentNullFromAbsent) {
  // Starts from 7 rather than 0, since a null that reset the value would otherwise go unnoticed.
  NullInt64 n{7, false};
  n.UnmarshalJSON("null");
  EXPECT_TRUE(n.Valid);
  EXPECT_EQ(n.Value, 7);  // null leaves the value unchanged
  n.UnmarshalJSON("12");
  EXPECT_EQ(n.Value, 12);

  NullInt64 bad;
  EXPECT_THROW(bad.UnmarshalJSON("1.5"), base::Error);
  // The key was present although its value was unusable, so Valid stays true after the throw.
  EXPECT_TRUE(bad.Valid);
  EXPECT_THROW(bad.UnmarshalJSON(R"("5")"), base::Error);

  Patch absent, null, value;
  json::Decode(json::ParseStrict("{}"), absent);
  json::Decode(json::ParseStrict(R"({"parent":null})"), null);
  json::Decode(json::ParseStrict(R"({"parent":4})"), value);
  // Without the key the hook does not run and Valid keeps its default.
  EXPECT_FALSE(absent.parent.Valid);
  EXPECT_TRUE(null.parent.Valid);
  EXPECT_TRUE(value.parent.Valid);
  EXPECT_EQ(value.parent.Value, 4);
}

}  // namespace
}  // namespace json
