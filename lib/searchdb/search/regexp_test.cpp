/*
 * Checks the regular expressions against std::regex and against a table of known answers.
 * RandomPattern builds patterns that both engines read alike, and the first test compares the two
 * on random short terms. The table covers the operators std::regex lacks, and matching by code
 * point.
 */
#include "searchdb/search/regexp.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace searchdb::search {
namespace {

// Patterns of the syntax both dialects share, matched as a whole, against
// the standard library's ECMAScript engine: random patterns over a small
// alphabet, random terms.
std::string RandomPattern(std::mt19937& rng, int depth) {
  // At depth 0 the draw stops at 3, leaving the cases that do not recurse, so the recursion ends.
  const int pick = std::uniform_int_distribution<int>(0, depth > 0 ? 9 : 3)(rng);
  switch (pick) {
    case 0:
      return std::string(1, "abc"[rng() % 3]);
    case 1:
      return ".";
    case 2:
      return rng() % 2 ? "[ab]" : "[^a]";
    case 3:
      return "[a-b]";
    case 4:
    case 5:
      return RandomPattern(rng, depth - 1) + RandomPattern(rng, depth - 1);
    case 6:
      return "(" + RandomPattern(rng, depth - 1) + "|" + RandomPattern(rng, depth - 1) + ")";
    case 7: {
      static const char* const kOps[] = {"*", "+", "?", "{2}", "{1,}", "{0,2}", "{1,3}"};
      // The parentheses make the operator apply to the whole inner pattern, and keep two operators
      // from standing side by side.
      return "(" + RandomPattern(rng, depth - 1) + ")" + kOps[rng() % 7];
    }
    case 8:
      return "(" + RandomPattern(rng, depth - 1) + ")";
    default:
      return ".*" + RandomPattern(rng, depth - 1);
  }
}

TEST(Regexp, AgreesWithECMAScriptOnTheSharedSyntax) {
  // The fixed seed makes a failure repeatable with the same build; the standard leaves the
  // distribution's algorithm to the library.
  std::mt19937 rng(20261219);
  for (int p = 0; p < 400; ++p) {
    const std::string pattern = RandomPattern(rng, 4);
    const Regexp ours = Regexp::Compile(pattern);
    const std::regex theirs(pattern, std::regex::ECMAScript);
    for (int t = 0; t < 40; ++t) {
      std::string text;
      // Lengths run from 0 to 8, so the empty term is tested too.
      const int len = static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) text.push_back("abc"[rng() % 3]);
      // regex_match also wants the whole text to match, where regex_search would accept a part.
      ASSERT_EQ(ours.Matches(text), std::regex_match(text, theirs))
          << "pattern " << pattern << " text \"" << text << "\"";
    }
  }
}

TEST(Regexp, OperatorsOfItsOwn) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // In the linked-object patterns ".*?" is not a lazy repetition as in ECMAScript: it parses as an
  // optional ".*", which takes the same texts.
  const Case cases[] = {
      {"@", "anything at all", true},
      {"#", "", false},
      {"ab&a.", "ab", true},
      {"ab&a.", "ac", false},
      {"~(ab)", "ab", false},
      {"~(ab)", "abc", true},
      {"~(ab)", "", true},
      {"<10-20>", "15", true},
      {"<10-20>", "21", false},
      // Bounds of one width want that many digits; of two widths, any.
      {"<10-20>", "015", false},
      {"<1-20>", "015", true},
      {"x<1-3>y", "x2y", true},
      {"\"a.b\"", "a.b", true},
      {"\"a.b\"", "axb", false},
      {".*&~(.*foo.*)", "barbaz", true},
      {".*&~(.*foo.*)", "barfoobaz", false},
      // The include pattern of a linked-object facet below a parent.
      {".* \\[([0-9]+,)*12,[0-9]+\\] \\[.*?\\]", "Rome [3,12,40] [Roma]", true},
      {".* \\[([0-9]+,)*12,[0-9]+\\] \\[.*?\\]", "Rome [3,13,40] [Roma]", false},
      {".*", "Äöü 漢字", true},
      {"..", "漢字", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regexp::Compile(c.pattern).Matches(c.text), c.matches)
        << c.pattern << " on \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace searchdb::search
