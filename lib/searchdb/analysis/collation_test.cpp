/*
 * Exercises the collation only through FromMapping and SortKey, comparing the keys as plain byte
 * strings. The cases cover word order in several locales, the effect of strength and numeric
 * ordering, and the refusal of unknown option values.
 */
#include "searchdb/analysis/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

namespace searchdb::analysis {
namespace {

namespace json = boost::json;

// Keys are computed anew in each comparison, which is fine for short lists. Words with equal keys
// would keep their given order.
std::vector<std::string> Sorted(const json::object& params, std::vector<std::string> words) {
  auto c = Collation::FromMapping(params);
  std::stable_sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
    return c->SortKey(a) < c->SortKey(b);
  });
  return words;
}

TEST(CollationTest, OrdersWordListsByLanguage) {
  struct Case {
    const char* label;
    json::object params;
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> german = {"Zebra", "Müller",  "Äpfel", "Muller",
                                           "Bär",   "Mueller", "Apfel", "Baer"};
  // Both German cases share one word list, so the variant alone explains the difference. In phone
  // book order "Äpfel" counts as "Aepfel" and precedes "Apfel", because e sorts before p.
  const Case cases[] = {
      {"German: umlauts sort with their base letter",
       {{"language", "de"}, {"country", "DE"}},
       german,
       {"Apfel", "Äpfel", "Baer", "Bär", "Mueller", "Muller", "Müller", "Zebra"}},
      {"German phone book: umlauts sort as the letter and e",
       {{"language", "de"}, {"country", "DE"}, {"variant", "@collation=phonebook"}},
       german,
       {"Äpfel", "Apfel", "Baer", "Bär", "Mueller", "Müller", "Muller", "Zebra"}},
      {"Swedish: å, ä, ö follow z",
       {{"language", "sv"}},
       {"Östersund", "Åre", "Zinkgruvan", "Arvika", "Örebro", "Ängelholm", "Umeå", "Västerås",
        "Ystad"},
       {"Arvika", "Umeå", "Västerås", "Ystad", "Zinkgruvan", "Åre", "Ängelholm", "Örebro",
        "Östersund"}},
      {"root collation: ä sorts with a, not after z",
       {},
       {"zoo", "äb", "ab", "ac"},
       {"ab", "äb", "ac", "zoo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.params, c.words), c.expected) << c.label;
}

TEST(CollationTest, StrengthDecidesWhichDifferencesCount) {
  // The two words differ in case and in umlaut; primary strength ignores both.
  auto primary = Collation::FromMapping({{"language", "de"}, {"strength", "primary"}});
  EXPECT_EQ(primary->SortKey("Ärger"), primary->SortKey("arger"));
  // With no strength given the locale's default holds, and there the umlaut counts.
  auto tertiary = Collation::FromMapping({{"language", "de"}});
  EXPECT_NE(tertiary->SortKey("Ärger"), tertiary->SortKey("arger"));
  EXPECT_LT(tertiary->SortKey("arger"), tertiary->SortKey("Ärger"));
  // Numeric ordering compares 9 with 10 as numbers; digit by digit, "item 10" would come first.
  auto numeric = Collation::FromMapping({{"numeric", true}});
  EXPECT_LT(numeric->SortKey("item 9"), numeric->SortKey("item 10"));
}

// Each object holds one known option with a value outside its list.
TEST(CollationTest, RefusesBadOptions) {
  for (const auto& p :
       {json::object{{"strength", "strongest"}}, json::object{{"case_first", "middle"}},
        json::object{{"alternate", "sometimes"}}, json::object{{"decomposition", "full"}}})
    EXPECT_THROW(Collation::FromMapping(p), std::exception) << json::serialize(p);
}

}  // namespace
}  // namespace searchdb::analysis
