/*
 * Tests the query builder from its text functions up to real searches. The splitting, classifying,
 * grouping and token placing tests are tables of cases that need no engine. EngineTest puts an
 * embedded engine into the global registry and creates the object read index, which the
 * normalising and searching tests depend on. The TextQuery tests compile the search fields of a
 * shop model and compare the generated JSON mode by mode. Queries are compared as JSON through
 * SameJson, failures by their message.
 */
#include "api/search/text_query.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/search/fields.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/golden_test.h"
#include "elastic/interval_query.h"
#include "elastic/search_source.h"
#include "elastic/transport.h"
#include "json/json.h"

namespace vyro::search {
namespace {

using elastic::SameJson;
using global::Context;
using Words = std::vector<std::string>;

// The rows with doubled, trailing or nothing but white space guard against empty words in the
// result. In "ab东京cd" the ideographs close "ab", become two words of their own, and "cd" then
// starts afresh.
TEST(SplitWords, CutsAtWhiteSpaceAndAroundIdeographs) {
  const struct {
    const char* text;
    Words want;
  } cases[] = {
      {"abc def", {"abc", "def"}},
      {"abc  def ", {"abc", "def"}},
      {"", {}},
      {" \t\n ", {}},
      {"abc-def abc.def", {"abc-def", "abc.def"}},
      {"(abc)", {"(abc)"}},
      {"\"Foo*Bar?\" 12,5 ~fuz", {"\"Foo*Bar?\"", "12,5", "~fuz"}},
      {"ab\\* c", {"ab\\*", "c"}},
      {"东京都", {"东", "京", "都"}},
      {"ab东京cd", {"ab", "东", "京", "cd"}},
      {"カタカナ x", {"カタカナ", "x"}},
      {"ひらがな", {"ひ", "ら", "が", "な"}},
      {"Straße\u00a0groß", {"Straße", "groß"}},  // no-break space is white space
      {"* a *", {"*", "a", "*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.want) << c.text;
}

TEST(WildcardPos, ClassifiesByTheWildcards) {
  // kPlain has no flag of its own: such a row demands that all four flags are false.
  enum Class { kPlain, kPrefix, kWildcard, kAllStar, kFuzzy };
  const struct {
    const char* word;
    Class cls;
    int count;
  } cases[] = {
      {"abc*", kPrefix, 1},     {"abc**", kPrefix, 2},  {"a?c", kWildcard, 1},
      {"*abc", kWildcard, 1},   {"ab*c", kWildcard, 1}, {"abc*?", kWildcard, 2},
      {"abc\\*", kPlain, 0},    {"~abc*", kFuzzy, 0},   {"**", kAllStar, 2},
      {"", kPlain, 0},          {"abc", kPlain, 0},     {"ab\\**", kPrefix, 1},
      {"a\\?b?", kWildcard, 1}, {"abc\\", kPlain, 0},   {"?", kWildcard, 1},
      {"ä*", kPrefix, 1},       {"~", kFuzzy, 0},       {"*?*", kWildcard, 3},
  };
  for (const auto& c : cases) {
    const WPos p = wildcardPos(c.word);
    EXPECT_EQ(p.input, c.word);
    // Comparing all four flags in each row also proves that no word gets two of them. "*?*" has
    // count 3 but just one trailing star, so it is a wildcard word and no prefix.
    EXPECT_EQ(p.isPrefix, c.cls == kPrefix) << c.word;
    EXPECT_EQ(p.hasWildcard, c.cls == kWildcard) << c.word;
    EXPECT_EQ(p.allStar, c.cls == kAllStar) << c.word;
    EXPECT_EQ(p.isFuzzy, c.cls == kFuzzy) << c.word;
    EXPECT_EQ(p.count, c.count) << c.word;
  }
}

// Writes the result as "first,last:" followed by the groups, a single index bare and a joined run
// in brackets. For a b * c d that is "0,4: 0 [1;3;] 4", where the star's own index 2 does not
// appear.
std::string GroupsText(const Words& words) {
  const WordPositions pos = wordPos(words);
  std::string out = std::to_string(pos.first) + "," + std::to_string(pos.last) + ":";
  for (const Group& g : spanGroups(pos.words, pos.first, pos.last)) {
    if (const int* i = std::get_if<int>(&g)) {
      out += " " + std::to_string(*i);
    } else {
      out += " [";
      for (int i : std::get<std::vector<int>>(g)) out += std::to_string(i) + ";";
      out += "]";
    }
  }
  return out;
}

// All-star words at the ends lie outside first and last and join nothing: * a b ** gives the range
// 1 to 2 and two separate groups. Lists without any other word give -1 twice and no groups.
TEST(SpanGroups, AllStarWordsJoinTheirNeighbours) {
  const struct {
    Words words;
    const char* want;
  } cases[] = {
      {{"a", "b", "*", "c", "d"}, "0,4: 0 [1;3;] 4"},
      {{"*", "a", "b", "**"}, "1,2: 1 2"},
      {{"a", "*", "**", "b", "*", "c"}, "0,5: [0;3;5;]"},
      {{"*", "**"}, "-1,-1:"},
      {{}, "-1,-1:"},
      {{"a"}, "0,0: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupsText(c.words), c.want) << c.want;
}

// The rows with a star in the middle show the nesting: the inner rule has max_gaps -1 even when
// ordered, while the outer one keeps 0. In the last row the star at the end leaves no trace, and
// the escaped star and the fuzzy word both become match rules.
TEST(IntervalQuery, RulesPerGroup) {
  const struct {
    Words words;
    bool ordered;
    const char* want;
  } cases[] = {
      {{"a", "b"},
       true,
       R"({"all_of":{"intervals":[{"match":{"query":"a"}},{"match":{"query":"b"}}],
           "ordered":true,"max_gaps":0}})"},
      {{"a", "b"},
       false,
       R"({"all_of":{"intervals":[{"match":{"query":"a"}},{"match":{"query":"b"}}],
           "ordered":false,"max_gaps":-1}})"},
      {{"a", "*", "b"},
       true,
       R"({"all_of":{"intervals":[{"all_of":{"intervals":[{"match":{"query":"a"}},
           {"match":{"query":"b"}}],"ordered":true,"max_gaps":-1}}],"ordered":true,"max_gaps":0}})"},
      {{"a", "*", "b"},
       false,
       R"({"all_of":{"intervals":[{"all_of":{"intervals":[{"match":{"query":"a"}},
           {"match":{"query":"b"}}],"ordered":false,"max_gaps":-1}}],"ordered":false,
           "max_gaps":-1}})"},
      // Typed words are sent as they are: the engine analyses them.
      {{"Abc**", "D?f", "G\\*h", "~Fuz", "*"},
       true,
       R"({"all_of":{"intervals":[{"prefix":{"prefix":"Abc"}},{"wildcard":{"pattern":"D?f"}},
           {"match":{"query":"G\\*h"}},{"match":{"query":"~Fuz"}}],"ordered":true,
           "max_gaps":0}})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SameJson(intervalQuery(c.words, c.ordered)->Source(), c.want)) << c.want;
  }
  // Lists with nothing to search for are refused, the empty one included, so a caller never gets a
  // rule without intervals.
  for (const Words& w : {Words{}, Words{"*"}, Words{"**", "*"}}) {
    EXPECT_EQ(base::test::ErrorText([&] { intervalQuery(w, false); }),
              "Unable to search wildcard only");
  }
}

// One character outside the Basic Multilingual Plane: two UTF-16 code
// units, four bytes.
const std::string kEmoji = "\U0001F600";

// In "Ärger?" the first letter takes two bytes but one code unit, so end offset 5 is byte 6 and
// the "?" survives. In the last row offset 1 lies inside the surrogate pair and moves to byte 4:
// the emoji stays and "y" replaces just the "x". The row without tokens gives back the word
// unchanged.
TEST(PlaceTokens, OffsetsAreUtf16CodeUnits) {
  const struct {
    std::string word;
    std::vector<AnalysedToken> tokens;
    std::string want;
  } cases[] = {
      {"Foo*Bar?", {{"foo", 0, 3}, {"bar", 4, 7}}, "foo*bar?"},
      {"Foo*Bar?", {}, "Foo*Bar?"},
      {kEmoji + "Foo*", {{"foo", 2, 5}}, kEmoji + "foo*"},
      {kEmoji + "Foo*", {{kEmoji, 0, 2}, {"foo", 2, 5}}, kEmoji + "foo*"},
      {"Ärger?", {{"ärger", 0, 5}}, "ärger?"},
      // Offsets past the end, or inside a character, stop at its end.
      {"ab", {{"ab", 0, 9}}, "ab"},
      {kEmoji + "x", {{"y", 1, 3}}, kEmoji + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(placeTokens(c.word, c.tokens), c.want) << c.word;
}

// An embedded engine as the process's client, with an object read index
// whose "title.text" lower-cases and folds.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer::ElasticClientSettings s;
    s.Addresses = {"embedded:" + dir_.path().string()};
    es_ = indexer::NewClient(Context(), s);
    // normalize takes its client from the global registry and not from an argument, so setting es_
    // alone would not be enough.
    global::G().Set(indexer::kElasticKey, es_);
    systemconfig::Config sc;
    sc.IndexNames.ObjectRead = "vyro-textq-object-1";
    // The context carries the index name that normalize reads. It has to be the index created
    // below, or analysis would be asked of a different one.
    ctx_ = sc.Context(Context());
    std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
    boost::json::object body;
    body["settings"] = json::ParseStrict(base::test::ReadAll(in));
    // The plain fields are keywords, which hold the whole value for the "exact" mode; their "text"
    // subfields are analysed for the other modes. With "strict" the engine refuses documents that
    // have fields not listed here.
    body["mappings"] = json::ParseStrict(R"({"dynamic": "strict", "properties": {
        "title": {"type": "keyword", "fields": {"text": {"type": "text", "analyzer": "icu_text"}}},
        "names": {"properties": {
          "de-DE": {"type": "keyword", "fields": {"text": {"type": "text", "analyzer": "icu_text"}}},
          "en-US": {"type": "keyword", "fields": {"text": {"type": "text", "analyzer": "icu_text"}}}
        }}}})");
    // A failed ASSERT inside Send leaves Send alone, not its caller. As the last step of SetUp it
    // still keeps the test body from running, because googletest skips the body after a fatal
    // failure in SetUp.
    Send("PUT", "/" + sc.IndexNames.ObjectRead, json::Write(body));
  }
  void TearDown() override {
    // The registry outlives the fixture. Without this a later test would still find the client of
    // an engine whose directory belongs to a finished test.
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  }

  void Send(std::string_view method, const std::string& target, const std::string& body) {
    const elastic::Reply r = es_->Request(Context(), method, target, body);
    ASSERT_LT(r.status, 300) << method << " " << target << ": " << r.body;
  }

  // Declared before es_ on purpose of order: members are destroyed in reverse, so the fixture lets
  // go of the client before the directory object goes.
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  Context ctx_;
};

// Prefix and wildcard words come out folded and in lower case, as the engine does not analyse
// those queries for "Foo*Bar?" the way it does a match. Plain, fuzzy and escaped words keep their
// typed form, as "Def" and "~Fuzzy" show. The emoji rows check that the offsets are turned into
// bytes correctly with a real analyser. The wanted JSON writes a lone clause as an object and
// several as an array.
TEST_F(EngineTest, NormalisesPrefixAndWildcardWordsWithTheFieldsAnalyser) {
  const struct {
    Words words;
    const char* want;
  } cases[] = {
      {{"Foo*Bar?"}, R"({"bool":{"should":{"wildcard":{"title.text":{"value":"foo*bar?"}}},
                          "minimum_should_match":"1"}})"},
      {{"Abc*", "Def"}, R"({"bool":{"should":[{"prefix":{"title.text":"abc"}},
                              {"match":{"title.text":{"query":"Def","operator":"AND"}}}],
                              "minimum_should_match":"1"}})"},
      {{kEmoji + "Foo*"}, R"({"bool":{"should":{"prefix":{"title.text":"\ud83d\ude00foo"}},
                                     "minimum_should_match":"1"}})"},
      {{kEmoji + "Fo?O"}, R"({"bool":{"should":{"wildcard":{"title.text":
                                     {"value":"\ud83d\ude00fo?o"}}},"minimum_should_match":"1"}})"},
      {{"Ärger*", "~Fuzzy", "a\\*b"},
       R"({"bool":{"should":[{"prefix":{"title.text":"arger"}},
           {"match":{"title.text":{"query":"~Fuzzy","operator":"AND"}}},
           {"match":{"title.text":{"query":"a\\*b","operator":"AND"}}}],"minimum_should_match":"1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SameJson(termQuery(ctx_, "title.text", c.words)->Source(), c.want)) << c.want;
  }
  // Unlike the interval form, one all-star word beside a plain one is enough for a refusal here.
  for (const Words& w : {Words{}, Words{"*"}, Words{"abc", "*"}}) {
    EXPECT_EQ(base::test::ErrorText([&] { termQuery(ctx_, "title.text", w); }),
              "Unable to search wildcard only");
  }
  // An index the engine lacks: its refusal, wrapped.
  systemconfig::Config missing;
  missing.IndexNames.ObjectRead = "vyro-textq-missing";
  const std::string err =
      base::test::ErrorText([&] { termQuery(missing.Context(ctx_), "title.text", {"a*"}); });
  // rfind from position 0 tests for a prefix. The rest of the message is the engine's own wording
  // and is left open.
  EXPECT_EQ(err.rfind("Unable to normalize word: Error from Elastic: ", 0), 0u) << err;
  // The client is registered at this point, so the message must come from the configuration check,
  // which normalize makes first.
  EXPECT_EQ(base::test::ErrorText([&] { termQuery(Context(), "title.text", {"a*"}); }),
            "Unable to normalize word: no system configuration in the context");
}

const SearchFields& ShopFields(const char* name) {
  // The model is built on the first call and then kept for the whole process, so the tests share
  // it.
  static const auto dm = testing::ShopModel();
  return CompileSearchFields(*dm->TableByName(name));
}
const SearchOpts kDeEn{{"de-DE", "en-US"}, {}};

// Each field type sends its words to its word fields and the whole text to
// its phrase fields.
TEST(TextQuery, FieldsOfEachFieldType) {
  // The field names are the point of these rows: book.names is the one that spreads over the
  // languages of kDeEn and so needs a bool, while the others give a single query without one.
  const struct {
    const char* table;
    const char* field;
    const char* want;
  } cases[] = {
      {"place", "place.name",
       R"({"match":{"place.name.text":{"query":"Abc Def","operator":"AND"}}})"},
      {"book", "book.title",
       R"({"match":{"book.title.text":{"query":"Abc Def","operator":"AND"}}})"},
      {"book", "book.names",
       R"({"bool":{"should":[{"match":{"book.names.de-DE.text":{"query":"Abc Def","operator":"AND"}}},
           {"match":{"book.names.en-US.text":{"query":"Abc Def","operator":"AND"}}}],
           "minimum_should_match":"1"}})"},
      {"book", "_changelog.comment",
       R"({"match":{"_changelog.comment.text":{"query":"Abc Def","operator":"AND"}}})"},
  };
  const SearchObject e{.Query = "match", .String = "Abc Def"};
  for (const auto& c : cases) {
    const SearchField& f = ShopFields(c.table).Get(c.field, QueryType::QUERY_MATCH);
    EXPECT_TRUE(SameJson(f.TextQuery(Context(), kDeEn, e)->Source(), c.want)) << c.field;
  }
  // Words and the phrase differ in the word modes: the string field's one
  // phrase field takes the text as one word.
  const SearchObject text{.Query = "text", .String = "Abc Def"};
  // One match clause with the whole text proves that it was not split; two words would have given
  // two clauses. The bool remains because termQuery builds one even for a single word.
  EXPECT_TRUE(SameJson(
      ShopFields("place")
          .Get("place.name", QueryType::QUERY_MATCH)
          .TextQuery(Context(), {}, text)
          ->Source(),
      R"({"bool":{"should":{"match":{"place.name.text":{"query":"Abc Def","operator":"AND"}}},
          "minimum_should_match":"1"}})"));
}

// The full-text field has word fields per language and a phrase field: the
// six modes over it.
TEST(TextQuery, EveryModeOverTheFullText) {
  const SearchField& f = ShopFields("book").Get("_fulltext", QueryType::QUERY_MATCH);
  // One language keeps the result at three fields: two word fields, _fulltext.text and
  // _fulltext.l10ntext.de-DE, followed by the phrase field _fulltext.string.
  const SearchOpts oneLang{{"de-DE"}, {}};
  const char* msm = R"("minimum_should_match":"1")";
  auto match = [](const char* field, const char* q) {
    return std::string(R"({"match":{")") + field + R"(":{"query":")" + q +
           R"(","operator":"AND"}}})";
  };
  // inner is pasted in as it is, so the caller passes either one query object or an array with its
  // brackets.
  auto terms = [&](const std::string& inner) {
    return R"({"bool":{"should":)" + inner + "," + msm + "}}";
  };
  auto twoWords = [&](const char* field) {
    return terms("[" + match(field, "Abc") + "," + match(field, "Def") + "]");
  };
  const struct {
    const char* mode;
    std::string want;
  } cases[] = {
      {"text", R"({"bool":{"should":[)" + twoWords("_fulltext.text.text") + "," +
                   twoWords("_fulltext.l10ntext.de-DE.text") + "," +
                   terms(match("_fulltext.string.text", "Abc Def")) + "]," + msm + "}}"},
      {"exact", R"({"bool":{"should":[{"wildcard":{"_fulltext.text":{"value":"Abc Def"}}},
                   {"wildcard":{"_fulltext.l10ntext.de-DE":{"value":"Abc Def"}}},
                   {"wildcard":{"_fulltext.string":{"value":"Abc Def"}}}],)" +
                    std::string(msm) + "}}"},
      {"match", R"({"bool":{"should":[)" + match("_fulltext.text.text", "Abc Def") + "," +
                    match("_fulltext.l10ntext.de-DE.text", "Abc Def") + "," +
                    match("_fulltext.string.text", "Abc Def") + "]," + msm + "}}"},
      {"match_phrase",
       R"({"bool":{"should":[{"match_phrase":{"_fulltext.text.text":{"query":"Abc Def"}}},
                   {"match_phrase":{"_fulltext.l10ntext.de-DE.text":{"query":"Abc Def"}}},
                   {"match_phrase":{"_fulltext.string.text":{"query":"Abc Def"}}}],)" +
           std::string(msm) + "}}"},
      {"intervals", R"({"bool":{"should":[
          {"intervals":{"_fulltext.text.text":{"all_of":{"intervals":[{"match":{"query":"Abc"}},
            {"match":{"query":"Def"}}],"ordered":false,"max_gaps":-1}}}},
          {"intervals":{"_fulltext.l10ntext.de-DE.text":{"all_of":{"intervals":[{"match":{"query":"Abc"}},
            {"match":{"query":"Def"}}],"ordered":false,"max_gaps":-1}}}},
          {"intervals":{"_fulltext.string.text":{"all_of":{"intervals":[{"match":{"query":"Abc Def"}}],
            "ordered":false,"max_gaps":-1}}}}],)" +
                        std::string(msm) + "}}"},
      {"intervals_ordered", R"({"bool":{"should":[
          {"intervals":{"_fulltext.text.text":{"all_of":{"intervals":[{"match":{"query":"Abc"}},
            {"match":{"query":"Def"}}],"ordered":true,"max_gaps":0}}}},
          {"intervals":{"_fulltext.l10ntext.de-DE.text":{"all_of":{"intervals":[{"match":{"query":"Abc"}},
            {"match":{"query":"Def"}}],"ordered":true,"max_gaps":0}}}},
          {"intervals":{"_fulltext.string.text":{"all_of":{"intervals":[{"match":{"query":"Abc Def"}}],
            "ordered":true,"max_gaps":0}}}}],)" +
                                std::string(msm) + "}}"},
  };
  // In "text" and both interval modes the two word fields show "Abc" and "Def" apart and the
  // phrase field shows "Abc Def" in one piece. The other modes send the whole text to all three
  // fields, and "exact" addresses them without the ".text" ending.
  for (const auto& c : cases) {
    const SearchObject e{.Query = c.mode, .String = "Abc Def"};
    EXPECT_TRUE(SameJson(f.TextQuery(Context(), oneLang, e)->Source(), c.want)) << c.mode;
  }
  // The mode name appears quoted in the message, and the refusal does not depend on the fields.
  EXPECT_EQ(base::test::ErrorText([&] {
              f.TextQuery(Context(), oneLang, SearchObject{.Query = "fuzzy", .String = "x"});
            }),
            R"(Unsupported query "fuzzy")");
  // No field: an empty alternative.
  EXPECT_TRUE(SameJson(textQuery(Context(), {.Query = "match", .String = "x"}, {}, {})->Source(),
                       R"({"bool":{"minimum_should_match":"1"}})"));
  // "text" refuses a lone star, the interval modes build the rule of the rest.
  EXPECT_EQ(base::test::ErrorText(
                [&] { textQuery(Context(), {.Query = "text", .String = "abc *"}, {"t"}, {}); }),
            "Unable to search wildcard only");
  // The star follows the last real word, so it opens no nested group and "abc" stands alone in the
  // rule. With a single field there is no bool around the query.
  EXPECT_TRUE(
      SameJson(textQuery(Context(), {.Query = "intervals", .String = "abc *"}, {"t"}, {})->Source(),
               R"({"intervals":{"t.text":{"all_of":{"intervals":[{"match":{"query":"abc"}}],
          "ordered":false,"max_gaps":-1}}}})"));
}

// The compiled queries of each mode find the objects they should among
// German and English texts.
TEST_F(EngineTest, EachModeFindsItsObjects) {
  const char* docs[] = {
      R"({"title": "Der rote Baum", "names": {"de-DE": "Baumhaus im Wald", "en-US": "Tree house in the forest"}})",
      R"({"title": "The red tree", "names": {"de-DE": "Rotes Haus", "en-US": "Red house"}})",
      R"({"title": "Baum rot", "names": {"de-DE": "Straße", "en-US": "Street"}})",
  };
  for (int i = 0; i < 3; ++i) {
    // The ids follow the order of docs, from 1 to 3. refresh=true makes a document visible to the
    // searches straight away; without it they could miss it.
    Send("PUT", "/vyro-textq-object-1/_doc/" + std::to_string(i + 1) + "?refresh=true", docs[i]);
  }
  const Words fields{"title", "names.de-DE", "names.en-US"};
  // Runs one mode over the three fields as word fields, with no phrase fields. Returning the ids
  // as a set leaves order and score out of the comparison.
  auto found = [&](const char* mode, const char* text) {
    const auto q = textQuery(ctx_, {.Query = mode, .String = text}, fields, {});
    boost::json::object body{{"query", q->Source()}};
    const elastic::Reply r =
        es_->Request(Context(), "POST", "/vyro-textq-object-1/_search", json::Write(body));
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns a set.
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> ids;
    const boost::json::value answer = json::ParseStrict(r.body);
    for (const auto& h : answer.at("hits").at("hits").as_array())
      ids.insert(std::string(h.at("_id").as_string()));
    return ids;
  };
  using Ids = std::set<std::string>;
  // The prefix is normalised to "baum", which begins a word in objects 1 and 3. Sent as typed it
  // would meet no lower-cased term.
  EXPECT_EQ(found("text", "BAUM*"), (Ids{"1", "3"}));
  // "STRE?T" becomes "stre?t" with its wildcard still in place and finds "Street".
  EXPECT_EQ(found("text", "STRE?T"), (Ids{"3"}));
  // "wald" finds object 1 and "rot" object 3; "Rotes" in object 2 is a different term.
  EXPECT_EQ(found("text", "rot wald"), (Ids{"1", "3"}));  // one word suffices
  // The keyword is compared as a whole, so the text has to be the full title in the same case.
  EXPECT_EQ(found("exact", "The red tree"), (Ids{"2"}));
  // The star covers the rest of the value "Rotes Haus", blank included.
  EXPECT_EQ(found("exact", "Rotes*"), (Ids{"2"}));
  EXPECT_EQ(found("match", "red tree"), (Ids{"2"}));
  EXPECT_EQ(found("match_phrase", "red house"), (Ids{"2"}));
  // The same two words as above in the wrong order find nothing in a phrase.
  EXPECT_EQ(found("match_phrase", "house red"), Ids{});
  // Without order "house tree" finds "Tree house in the forest"; the ordered mode needs the words
  // as they stand in the text, next to each other.
  EXPECT_EQ(found("intervals", "house tree"), (Ids{"1"}));
  EXPECT_EQ(found("intervals_ordered", "house tree"), Ids{});
  EXPECT_EQ(found("intervals_ordered", "tree house"), (Ids{"1"}));
  // "Der rote Baum" has one word between the two, more than max_gaps 0 allows. The star in the
  // next search moves both words into a nested rule without a gap limit, and the object is found.
  EXPECT_EQ(found("intervals_ordered", "der baum"), Ids{});
  EXPECT_EQ(found("intervals_ordered", "der * baum"), (Ids{"1"}));
  EXPECT_EQ(found("intervals", "baum*"), (Ids{"1", "3"}));
}

}  // namespace
}  // namespace vyro::search
