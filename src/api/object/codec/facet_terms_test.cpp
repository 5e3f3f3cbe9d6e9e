// Facet and sort term paths of objects in plain, hierarchical and
// polyhierarchical tables, written as the padded index strings.
#include "api/object/codec/facet_terms.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/object/codec/standard.h"
#include "base/error.h"

namespace vyro::object {
namespace facet_terms_test {

// The mask API id is fixed at 3, so the second bracket of an expected string shows a 3 for each
// entry made here and a 0 for the sort root.
facet::FacetLocaTerm T(std::string de, int64_t id) {
  return facet::FacetLocaTerm{loca::LocaValue{{"de-DE", std::move(de)}}, id, 3};
}

const std::vector<loca::LanguageTag>& De() {
  static const std::vector<loca::LanguageTag> l{loca::LanguageTag::Make("de-DE")};
  return l;
}

// The padded strings of de-DE.
std::vector<std::string> Paths(const facet::FacetTermsMap& m) {
  // A map without de-DE gives an empty list instead of a throw, so a missing language shows up as
  // a plain mismatch.
  auto it = m.find("de-DE");
  return it == m.end() ? std::vector<std::string>{} : it->second.StringsPadded(50);
}

// The expected strings with each "_" filling its (ASCII) term to 50.
std::vector<std::string> Padded(std::vector<std::string> want) {
  for (std::string& w : want) {
    std::string out;
    size_t termStart = 0;
    for (char ch : w) {
      if (ch == '_') {
        // Fills up from the length the current term already has. In "A_ > B_" the A gets 49
        // spaces, the separator moves termStart to 53, and the B gets 49 spaces again. The lengths
        // are unsigned byte counts, so a term longer than 50 bytes would make the difference wrap.
        out.append(50 - (out.size() - termStart), ' ');
      } else {
        out += ch;
        if (out.ends_with(" > ")) termStart = out.size();
      }
    }
    w = out;
  }
  return want;
}

TEST(FacetTerms, PathsByTable) {
  const auto a = T("A", 1), b = T("B", 2), c = T("C", 3), d = T("D", 4);
  // The plain source carries a parent, yet its expected paths hold C alone: Parents must have no
  // effect in a plain table.
  TermSource plain{TermTable::kPlain, c, {a}, {}};
  TermSource hier{TermTable::kHierarchical, c, {a, b}, {}};
  TermSource poly{TermTable::kPolyhierarchical, c, {}, {{a, b}, {d}}};
  TermSource orphan{TermTable::kPolyhierarchical, c, {}, {}};
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    const TermSource& s;
    V facet, condensed, sortFirst, sortAll;
  } cases[] = {
      {"plain", plain, V{"C_  [3] [3]"}, V{"C_  [3] [3]"}, V{"root_  [0] [0]"},
       V{"root_  [0] [0]"}},
      {"hierarchical depth 3", hier,
       V{"A_  [1] [3]", "A_ > B_  [1,2] [3,3]", "A_ > B_ > C_  [1,2,3] [3,3,3]"},
       V{"A_ > B_ > C_  [1,2,3] [3,3,3]"}, V{"root_ > A_ > B_  [0,1,2] [0,3,3]"},
       V{"root_ > A_ > B_  [0,1,2] [0,3,3]"}},
      {"polyhierarchical", poly,
       V{"A_  [1] [3]", "A_ > B_  [1,2] [3,3]", "A_ > B_ > C_  [1,2,3] [3,3,3]", "D_  [4] [3]",
         "D_ > C_  [4,3] [3,3]"},
       V{"A_ > B_ > C_  [1,2,3] [3,3,3]", "D_ > C_  [4,3] [3,3]"},
       V{"root_ > A_ > B_  [0,1,2] [0,3,3]"},
       V{"root_ > A_ > B_  [0,1,2] [0,3,3]", "root_ > D_  [0,4] [0,3]"}},
      {"polyhierarchical without parents", orphan, V{"C_  [3] [3]"}, V{"C_  [3] [3]"},
       V{"root_  [0] [0]"}, V{"root_  [0] [0]"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Paths(FacetTerms(k.s, De())), Padded(k.facet)) << k.name;
    EXPECT_EQ(Paths(FacetTermsCondensed(k.s, De())), Padded(k.condensed)) << k.name;
    EXPECT_EQ(Paths(SortTermParent(k.s, De(), true)), Padded(k.sortFirst)) << k.name;
    EXPECT_EQ(Paths(SortTermParent(k.s, De(), false)), Padded(k.sortAll)) << k.name;
  }
  try {
    FacetTerms(plain, {});
    ADD_FAILURE() << "no fault";
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "FacetTerms: Unable to build terms with no languages");
  }
  // Only FacetTerms panics without languages; the condensed and the parent paths come back as an
  // empty map.
  EXPECT_TRUE(FacetTermsCondensed(plain, {}).empty());
  EXPECT_TRUE(SortTermParent(plain, {}, false).empty());
}

TEST(FacetTerms, PaddingAndLanguages) {
  // 49 letters and a two-byte 50th character, then one more: cut after it.
  const std::string long51 = std::string(49, 'x') + "é" + "y";
  TermSource s{TermTable::kPlain, T(long51, 5), {}, {}};
  const auto m = FacetTerms(s, De());
  // The text is 51 code points in 52 bytes. Counting code points keeps the two-byte é as number 50
  // and drops the y; a cut at 50 bytes would split the é.
  EXPECT_EQ(m.StringsPaddedMap(50).at("de-DE"),
            (std::vector<std::string>{std::string(49, 'x') + "é  [5] [3]"}));
  // A short text is filled to 50 code points.
  TermSource shortT{TermTable::kPlain, T("Ä", 6), {}, {}};
  // Padded() does not fit here: it counts bytes and would add 48 spaces to the two-byte Ä, not 49.
  EXPECT_EQ(FacetTerms(shortT, De()).StringsPaddedMap(50).at("de-DE")[0],
            "Ä" + std::string(49, ' ') + "  [6] [3]");
  // Two languages, a text in one: both get a path.
  const std::vector<loca::LanguageTag> two{loca::LanguageTag::Make("de-DE"),
                                           loca::LanguageTag::Make("en-US")};
  const auto both = FacetTerms(s, two);
  ASSERT_EQ(both.size(), 2u);
  // en-US takes the text of the earlier language that has one.
  EXPECT_EQ(both.at("en-US")[0][0].Term, long51);
  // The entry keeps the whole text with its last y; cutting and filling happen when the padded
  // strings are made.
  EXPECT_EQ(both.at("de-DE")[0][0].Term, long51);
  // The sort root goes in front in every language.
  EXPECT_EQ(SortTermParent(s, two, true).at("en-US")[0][0].Term, "root");
}

TEST(FacetTerms, EntryFromStandard) {
  StandardApi api;
  // A standard without level 1 and a null standard both give an entry without texts.
  EXPECT_TRUE(TermOf(&api, 4, 9).LocaTerm.Entries().empty());
  EXPECT_TRUE(TermOf(nullptr, 4, 9).LocaTerm.Entries().empty());
  // Levels[0] holds level 1 and is empty until emplace, so it must be filled before the next line
  // dereferences it.
  api.Levels[0].emplace();
  api.Levels[0]->Text = loca::LocaValue{{"de-DE", "Titel"}};
  const auto t = TermOf(&api, 4, 9);
  EXPECT_EQ(*t.LocaTerm.Get("de-DE"), "Titel");
  EXPECT_EQ(t.Id, 4);
  EXPECT_EQ(t.MaskApiID, 9);
}

}  // namespace facet_terms_test
}  // namespace vyro::object
