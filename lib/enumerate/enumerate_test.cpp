#include "enumerate/enumerate.h"

#include <set>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"

namespace enumerate {
namespace {

constexpr Style I = Style::kInherit, N = Style::kNone, D = Style::kDecimal, L = Style::kLetters;

TEST(Enumerate, PathRestartsOnStyleChange) {
  struct Case {
    const char* name;
    Enum levels;
    std::string want;
  } cases[] = {
      {"inherit continues", {{2, D}, {1, I}, {3, I}}, "2.1.3"},
      {"switch to letters restarts", {{2, D}, {1, L}, {2, I}}, "a.b"},
      {"none adds nothing", {{0, N}, {4, D}}, "4"},
      {"none below a number clears it", {{4, D}, {1, N}, {2, I}}, ""},
      {"back to an earlier style restarts", {{1, D}, {2, L}, {3, D}}, "3"},
      {"same style named again continues", {{1, D}, {2, D}}, "1.2"},
      {"only inherit is unnumbered", {{1, I}, {2, I}}, ""},
      {"empty path", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.levels.String(), c.want) << c.name;
  EXPECT_EQ((Enum{{2, D}, {1, L}, {2, I}}.Path()), (std::vector<std::string>{"a", "b"}));
}

TEST(Enumerate, LetterAndDecimalTexts) {
  struct Case {
    int64_t pos;
    const char* want;
  } letters[] = {{0, "?"},    {1, "a"},    {26, "z"},    {27, "za"}, {52, "zz"},
                 {53, "zza"}, {78, "zzz"}, {79, "zzaa"}, {-3, "?"}};
  for (const Case& c : letters) EXPECT_EQ(String(L, c.pos), c.want) << c.pos;
  EXPECT_EQ(String(D, 0), "0");
  EXPECT_EQ(String(D, 12), "12");

  // Beyond 52 positions keep distinct texts.
  std::set<std::string> seen;
  for (int64_t p = 1; p <= 2000; ++p) EXPECT_TRUE(seen.insert(String(L, p)).second) << p;
}

TEST(Enumerate, JoinUsesEveryLevel) {
  EXPECT_EQ((Enum{{1, D}, {12, I}}.Join("%d", "/")), "1/12");
  EXPECT_EQ((Enum{{3, N}, {4, L}}.Join("%03d", "-")), "003-004");
  EXPECT_EQ(Enum{}.Join("%d", "."), "");
}

TEST(Enumerate, StyleNames) {
  for (Style s : {I, N, D, L}) EXPECT_EQ(ParseStyle(Name(s)), s);
  EXPECT_EQ(ParseStyle(""), I);
  EXPECT_EQ(base::test::ErrorText([] { ParseStyle("ABC"); }), "Unknown Enum \"ABC\"");
  EXPECT_EQ(base::test::WhatOf([] { String(N, 1); }), "Unknown enum \"none\"");
  EXPECT_THROW(String(I, 1), base::Panic);
}

}  // namespace
}  // namespace enumerate
