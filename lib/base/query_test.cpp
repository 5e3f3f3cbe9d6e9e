/*
 * Runs tables of inputs through the percent decoder and the path escaper, covering the plus, slash
 * and broken-escape rules.
 */
#include "base/query.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PercentDecode, PathsKeepPlusQueriesDoNot) {
  struct Case {
    const char* in;
    bool plusAsBlank;
    const char* want;
    size_t bad;  // npos: decodes
  } cases[] = {
      {"/a%20b+c", false, "/a b+c", std::string_view::npos},
      {"a%2Fb+c", true, "a/b c", std::string_view::npos},
      {"%41%4a%4A", false, "AJJ", std::string_view::npos},
      {"ab%", false, "", 2},
      {"a%4", true, "", 1},
      {"x%zz", true, "", 1},
  };
  for (const auto& c : cases) {
    std::string out;
    size_t bad = PercentDecode(c.in, c.plusAsBlank, out);
    EXPECT_EQ(bad, c.bad) << c.in;
    // The text is compared only on success, because a failed decode leaves a partial result: "ab%"
    // stops with "ab" in out.
    if (c.bad == std::string_view::npos) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(AppendPathEscaped, SegmentsAndPaths) {
  struct Case {
    const char* in;
    bool keepSlash;
    const char* want;
  } cases[] = {
      {"/a b/c", true, "/a%20b/c"},
      {"/a b/c", false, "%2Fa%20b%2Fc"},
      {"x-1_2.3~!$&'()*+,;=:@", false, "x-1_2.3~!$&'()*+,;=:@"},
      {"?#%\r\n\xc3\xa4", true, "%3F%23%25%0D%0A%C3%A4"},
  };
  for (const Case& c : cases) {
    // Starting from "pre" shows that the function appends and does not overwrite.
    std::string out = "pre";
    AppendPathEscaped(out, c.in, c.keepSlash);
    EXPECT_EQ(out, std::string("pre") + c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
