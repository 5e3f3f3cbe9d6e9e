#include "api/facet/facet.h"

#include <gtest/gtest.h>

namespace vyro::facet {
namespace {

FacetTerms Path(std::initializer_list<FacetTerm> terms) { return FacetTerms(terms); }

TEST(FacetTermsTest, TextFormPadsAndCutsCodePoints) {
  struct Case {
    const char* name;
    FacetTerms path;
    int width;
    std::string want;
  } cases[] = {
      {"unpadded", Path({{"Root", 1, 3}, {"Child", 5, 3}}), 0, "Root > Child  [1,5] [3,3]"},
      {"empty path", Path({}), 50, "  [] []"},
      {"one empty term", Path({{"", 1, 3}}), 0, "  [1] [3]"},
      {"padded", Path({{"ab", 1, 2}}), 4, "ab    [1] [2]"},
      // Three code points of two bytes each: padding counts characters.
      {"multi-byte padded", Path({{"äöü", 1, 2}}), 5, "äöü    [1] [2]"},
      {"multi-byte cut", Path({{"日本語テキスト", 7, 8}}), 3, "日本語  [7] [8]"},
      {"negative width", Path({{"Root", 1, 3}}), -1, "Root  [1] [3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path.StringPadded(c.width), c.want) << c.name;
  EXPECT_EQ(Path({{"a\"b", 1, 2}}).MarshalJSON(), R"("a\"b  [1] [2]")");
}

TEST(FacetTermsTest, ParsesItsOwnTextBack) {
  const FacetTerms path = Path({{"Wurzel", 1, 3}, {"Ästhetik und Kunst", 5, 4}});
  FacetTerms parsed;
  parsed.UnmarshalJSON(path.StringPadded(50));
  EXPECT_EQ(parsed, path);

  // Cut at the width: only the first characters come back.
  const std::string longTerm(60, 'x');
  FacetTerms cut;
  cut.UnmarshalJSON(Path({{longTerm, 9, 1}}).StringPadded(50));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Term, std::string(50, 'x'));

  FacetTerms emptyTerm;
  emptyTerm.UnmarshalJSON("  [1] [3]");
  EXPECT_EQ(emptyTerm, Path({{"", 1, 3}}));

  FacetTerms none;
  none.UnmarshalJSON("  [] []");
  EXPECT_TRUE(none.empty());

  // A separator inside a term splits it; pieces go to the ids by place.
  FacetTerms split;
  split.UnmarshalJSON("a > b > c  [1,2] [3,4]");
  EXPECT_EQ(split, Path({{"a", 1, 3}, {"b", 2, 4}}));

  FacetTerms appended = Path({{"x", 1, 1}});
  appended.UnmarshalJSON("y  [2] [2]");
  EXPECT_EQ(appended, Path({{"x", 1, 1}, {"y", 2, 2}}));
}

TEST(FacetTermsTest, RefusesMalformedTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"no brackets", R"(Unable to unmarshal FacetTerm: "no brackets". Missing "[")"},
      {"a  [1,x]", R"(Unable to unmarshal FacetTerm: "[1,x]")"},
      {"a [1]", R"(Unable to unmarshal FacetTerm: "a". Missing "[")"},
      {"a  [1,2.5] [3]", R"(Unable to unmarshal FacetTerm: "[1,2.5]")"},
      {"[1]", R"(Unable to unmarshal FacetTerm: "". Missing "[")"},
      {"[1] [3]", R"(Unable to unmarshal FacetTerm: "[1] [3]")"},
      {"a  [1,2] [3,4]", R"(Unable to unmarshal FacetTerm: "a  [1,2] [3,4]")"},
      {"a > b  [1,2] [3]", R"(Unable to unmarshal FacetTerm: "a > b  [1,2] [3]")"},
  };
  for (const Case& c : cases) {
    FacetTerms t = Path({{"kept", 1, 1}});
    try {
      t.UnmarshalJSON(c.text);
      ADD_FAILURE() << c.text << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.want).size()), c.want) << c.text;
    }
    EXPECT_EQ(t.size(), 1u) << c.text;
  }
}

TEST(FacetTermsMapTest, BuildsOnePathPerLanguageAndInputPath) {
  const std::vector<loca::LanguageTag> langs{loca::LanguageTag::Parse("de-DE"),
                                             loca::LanguageTag::Parse("en-US")};
  const std::vector<FacetLocaTerms> paths{
      {{loca::LocaValue{{"de-DE", "Wurzel"}, {"en-US", "Root"}}, 1, 3},
       {loca::LocaValue{{"de-DE", "Kind"}}, 5, 3}},
      {},
      {{loca::LocaValue{{"en-US", "Other"}}, 7, 4}},
  };
  const FacetTermsMap m = NewFacetTermsMap(langs, paths);
  ASSERT_EQ(m.size(), 2u);
  // A language without a text of its own takes the text of an earlier
  // language, else the empty text.
  EXPECT_EQ(m.at("de-DE").StringsPadded(0),
            (std::vector<std::string>{"Wurzel > Kind  [1,5] [3,3]", "  [] []", "  [7] [4]"}));
  EXPECT_EQ(m.at("en-US").StringsPadded(0),
            (std::vector<std::string>{"Root > Kind  [1,5] [3,3]", "  [] []", "Other  [7] [4]"}));
  EXPECT_TRUE(NewFacetTermsMap({}, paths).empty());
  EXPECT_TRUE(NewFacetTermsMap(langs, {}).empty());
}

TEST(FacetTermsMapTest, DeDuplicateAndSingleEntries) {
  FacetTermsMap m{
      {"de-DE",
       {Path({{"A", 1, 0}, {"B", 5, 0}}), Path({{"X", 1, 0}, {"Y", 5, 0}}), Path({{"C", 15, 0}}),
        Path({{"D", 1, 0}, {"E", 5, 0}})}},
      {"en-US", {}},
  };
  const FacetTermsMap d = m.DeDuplicate();
  // "1.5" and "15" differ: the key separates the ids.
  EXPECT_EQ(d.at("de-DE").StringsPadded(0),
            (std::vector<std::string>{"A > B  [1,5] [0,0]", "C  [15] [0]"}));
  ASSERT_TRUE(d.contains("en-US"));
  EXPECT_TRUE(d.at("en-US").empty());

  const FacetTermsMap first = m.FirstEntryOnly();
  EXPECT_FALSE(first.contains("en-US"));
  EXPECT_EQ(first.at("de-DE").StringsPadded(0), std::vector<std::string>{"A > B  [1,5] [0,0]"});
  EXPECT_EQ(m.LastEntryOnly().at("de-DE").StringsPadded(0),
            std::vector<std::string>{"D > E  [1,5] [0,0]"});
  EXPECT_EQ(m.StringsPaddedMap(1).at("de-DE").front(), "A > B  [1,5] [0,0]");
}

}  // namespace
}  // namespace vyro::facet
