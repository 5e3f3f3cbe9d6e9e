/*
 * Exercises filling, deletion of leftovers, integer reading and the sorted listing, each on a
 * replacer built inside the test.
 */
#include "base/replacer.h"

#include <cstdint>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/numbers.h"

namespace base {
namespace {

TEST(Replacer, FillsKeysThenDeletesLeftovers) {
  Replacer r;
  r.Set("%_source.url%", "http://a/x");
  r.Set("%_source.url%", "http://b/y");  // a second Set replaces the value
  r.SetInt("%_width%", 640);
  // 2^40 does not fit a 32-bit int, so this would expose a narrowing on the way to the text.
  r.SetInt64("%_object_id%", int64_t{1} << 40);
  r.AddEmptyKeyReplacer(R"(%_source\..*?%)");

  // "%_source.width%" has no value and falls to the pattern, while "%_other%" matches neither a
  // key nor the pattern and stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"get %_source.url% now", "get http://b/y now"},
      {"%_source.url%%_source.url%", "http://b/yhttp://b/y"},
      {"w=%_source.width%", "w="},
      // The lazy pattern deletes each placeholder on its own.
      {"%_source.w% x %_source.h%", " x "},
      {"%_width%x%_object_id%", "640x1099511627776"},
      {"keep %_other%", "keep %_other%"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Replace(c.in), c.want) << c.in;

  // With a null replacer not even the leftovers are deleted.
  EXPECT_EQ(Replace(nullptr, "a %_source.url%"), "a %_source.url%");
  EXPECT_EQ(Replace(&r, "a %_source.url%"), "a http://b/y");
}

TEST(Replacer, MalformedPatternIsAPanic) {
  Replacer r;
  EXPECT_THROW(r.AddEmptyKeyReplacer("%_(%"), Panic);
}

TEST(Replacer, IntOrReplace) {
  Replacer r;
  r.Set("%_asset.width%", "640");
  EXPECT_EQ(r.IntOrReplace(640), 640);
  EXPECT_EQ(r.IntOrReplace(640.9), 640);
  // Truncation goes toward zero, so the result is -640 and not -641.
  EXPECT_EQ(r.IntOrReplace(-640.9f), -640);
  EXPECT_EQ(r.IntOrReplace(uint64_t{18446744073709551615u}), -1);  // wraps
  EXPECT_EQ(r.IntOrReplace("%_asset.width%"), 640);
  // The key is filled before the number is read, so the parser sees "-640" with its sign.
  EXPECT_EQ(r.IntOrReplace(std::string("-%_asset.width%")), -640);
  EXPECT_EQ(r.IntOrReplace(true), 0);
  EXPECT_EQ(r.IntOrReplace(nullptr), 0);
  EXPECT_THROW(r.IntOrReplace("abc"), NumError);

  EXPECT_EQ(r.IntOrReplace(boost::json::value("%_asset.width%")), 640);
  EXPECT_EQ(r.IntOrReplace(boost::json::value(640.9)), 640);
  EXPECT_EQ(r.IntOrReplace(boost::json::value(7)), 7);
  EXPECT_EQ(r.IntOrReplace(boost::json::value(false)), 0);
  // A default-constructed JSON value is null and counts as 0, like a boolean.
  EXPECT_EQ(r.IntOrReplace(boost::json::value()), 0);
}

TEST(Replacer, DebugIsSortedByKey) {
  Replacer r;
  // The keys are set in reverse order, so the expected lines cannot come from insertion order.
  r.Set("b", "2");
  r.Set("a", "1");
  EXPECT_EQ(r.Debug(), (std::vector<std::string>{"a=1", "b=2"}));
}

}  // namespace
}  // namespace base
