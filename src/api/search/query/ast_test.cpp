// The elements each comparison, join and value becomes.
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/search/query/query.h"

namespace vyro::search::query {
namespace {

// The one element of the parsed request.
std::string Element(std::string_view text) {
  return boost::json::serialize(ParseText(text).as_object().at("search").as_array().at(0));
}

TEST(Translation, EveryOperator) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"("ab")", R"({"type":"text","bool":"must","string":"ab","query":"intervals_ordered"})"},
      {"42", R"({"type":"text","bool":"must","string":"42","query":"intervals_ordered"})"},
      {"f == 42", R"({"type":"in","fields":["f"],"bool":"must","in":[42]})"},
      {R"(f == "ab")", R"({"type":"in","fields":["f"],"bool":"must","in":["ab"]})"},
      {"f == null", R"({"type":"in","fields":["f"],"bool":"must","in":[null]})"},
      {"f != null", R"({"type":"in","fields":["f"],"bool":"must_not","in":[null]})"},
      {"f != -5", R"({"type":"in","fields":["f"],"bool":"must_not","in":[-5]})"},
      {R"(f =@ "ab")",
       R"({"type":"text","fields":["f"],"bool":"must","string":"ab","query":"intervals_ordered"})"},
      {"f !@ 7",
       R"({"type":"text","fields":["f"],"bool":"must_not","string":"7","query":"intervals_ordered"})"},
      {R"(f =* "ab")",
       R"({"type":"text","fields":["f"],"bool":"must","string":"*ab*","query":"exact"})"},
      {R"(f !* "ab")",
       R"({"type":"text","fields":["f"],"bool":"must_not","string":"*ab*","query":"exact"})"},
      {R"(f =^ "ab")",
       R"({"type":"text","fields":["f"],"bool":"must","string":"ab*","query":"exact"})"},
      {R"(f !^ "ab")",
       R"({"type":"text","fields":["f"],"bool":"must_not","string":"ab*","query":"exact"})"},
      {"f >= 5", R"({"type":"range","from":5,"from_equals":true,"field":"f"})"},
      {"f > 5", R"({"type":"range","from":5,"from_equals":false,"field":"f"})"},
      {"f <= 5", R"({"type":"range","to":5,"to_equals":true,"field":"f"})"},
      {R"(f < "b")", R"({"type":"range","to":"b","to_equals":false,"field":"f"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Element(c.text), c.want) << c.text;
}

TEST(Translation, NullOnlyWithEqualityOperators) {
  for (std::string_view op : {"=@", "!@", "=*", "!*", "=^", "!^", ">=", "<=", ">", "<"}) {
    const std::string text = "f " + std::string(op) + " null";
    EXPECT_THROW(ParseText(text), std::exception) << text;
  }
}

TEST(Translation, StringUnescaping) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {R"(f == "\n")", R"(["n"])"},
      {R"(f == "a\"b")", R"(["a\"b"])"},
      {R"(f == "\\\\")", R"(["\\\\"])"},  // two pairs give two backslashes
      {R"(f == "\\")", R"(["\\"])"},
      {"f == \"a\\\nb\"", R"(["a\\\nb"])"},  // a backslash before a line feed stays
      {R"(f == """)", R"(["\""])"},
      {R"(f == "\x\\")", R"(["x\\"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(ParseText(c.text).at("search").at(0).at("in")), c.want)
        << c.text;
  }
}

TEST(Translation, JoinsAndSubSearch) {
  EXPECT_EQ(Element("a == 1 && b == 2"),
            R"({"type":"complex","bool":"must","search":[)"
            R"({"type":"in","fields":["a"],"bool":"must","in":[1]},)"
            R"({"type":"in","fields":["b"],"bool":"must","in":[2]}]})");
  EXPECT_EQ(
      Element("a == 1 || b == 2"),
      R"({"type":"complex","bool":"must","search":[)"
      R"({"type":"complex","bool":"should","search":[{"type":"in","fields":["a"],"bool":"must","in":[1]}]},)"
      R"({"type":"complex","bool":"should","search":[{"type":"in","fields":["b"],"bool":"must","in":[2]}]}]})");
  EXPECT_EQ(
      Element("!a != 1"),
      R"({"type":"complex","bool":"must","search":[{"type":"complex","bool":"must_not","search":[)"
      R"({"type":"in","fields":["a"],"bool":"must_not","in":[1]}]}]})");
  EXPECT_EQ(Element("(a == 1)"), R"({"type":"in","fields":["a"],"bool":"must","in":[1]})");
  EXPECT_EQ(
      boost::json::serialize(ParseText("link == ?(b =@ \"x\")")),
      R"({"search":[{"type":"in","fields":["link"],"subsearch":{"search":[)"
      R"({"type":"text","fields":["b"],"bool":"must","string":"x","query":"intervals_ordered"}],)"
      R"("field":"_system_object_id"}}]})");
}

}  // namespace
}  // namespace vyro::search::query
