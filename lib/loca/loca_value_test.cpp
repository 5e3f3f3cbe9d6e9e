/*
 * Checks language tags, code lists and localized values against fixed expectations. Tables of
 * cases drive the tag parsing and Fill tests, with SCOPED_TRACE naming the case that fails.
 * Comparisons of whole LocaValues include the present flag, so they also tell an absent value from
 * an empty one. Strings stated in English or German depend on the display names the language
 * functions return.
 */
#include "loca/loca_value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "loca/language.h"

namespace loca {
namespace {

LanguageTag T(std::string_view code) { return LanguageTag::Parse(code); }

TEST(LanguageTag, CanonicalCodes) {
  const struct {
    std::string code;
    std::string canonical;  // "" when the code is not a tag
  } cases[] = {
      {"de-DE", "de-DE"}, {"en-us", "en-US"},  {"EN", "en"},
      {"iw", "he"},       {"und", "und"},      {"zh-hant-tw", "zh-Hant-TW"},
      {"", ""},           {"xx-invalid!", ""}, {"en_US", ""},
  };
  // An empty canonical text marks a code that Parse must reject; the same code then has to give
  // the undetermined tag through Make.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.canonical.empty()) {
      EXPECT_THROW(LanguageTag::Parse(c.code), base::Error);
      EXPECT_TRUE(LanguageTag::Make(c.code).IsUndetermined());
    } else {
      EXPECT_EQ(LanguageTag::Parse(c.code).String(), c.canonical);
      EXPECT_EQ(Language(c.code).Tag().String(), c.canonical);
    }
  }
  EXPECT_EQ(LanguageTag().String(), "und");
}

TEST(Languages, DisplayNamesAndSorting) {
  EXPECT_EQ(LanguageDisplay(T("de-DE"), T("en-US")), "German");
  EXPECT_EQ(LanguageDisplay(T("de-DE"), T("de-DE")), "Deutsch");

  Languages langs{"de-DE", "fr-FR", "en-US"};
  EXPECT_EQ(langs.SortByDisplayOfLang(T("en")).Strings(),
            (std::vector<std::string>{"en-US", "fr-FR", "de-DE"}));
  // The expected order follows the names, not the codes: English, French, German in English, but
  // Deutsch, Englisch, Französisch in German. The list was already sorted by the call before,
  // which shows that sorting works in place.
  EXPECT_EQ(langs.SortByDisplayOfLang(T("de")).Strings(),
            (std::vector<std::string>{"de-DE", "en-US", "fr-FR"}));

  EXPECT_TRUE(langs.Contains("fr-FR"));
  EXPECT_FALSE(langs.Contains("fr"));
  // A code that does not parse keeps its position as "und", so tags and codes still match by
  // index.
  const std::vector<LanguageTag> tags = Languages{"en-us", "bogus!"}.Tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].String(), "en-US");
  EXPECT_TRUE(tags[1].IsUndetermined());
  EXPECT_EQ(NewLanguages(tags).Strings(), (std::vector<std::string>{"en-US", "und"}));

  EXPECT_EQ(LangShort("de-DE"), "de");
  EXPECT_EQ(LangShort("de"), "de");
  EXPECT_EQ(LangShort(""), "");
}

TEST(LocaValue, Best) {
  const LocaValue v{{"de-DE", "Hallo"}, {"en-US", "Hello"}, {"fr-FR", ""}};
  EXPECT_EQ(v.Best({T("en-US"), T("de-DE")}), "Hello");
  EXPECT_EQ(v.Best({T("fr-FR"), T("de-DE")}), "Hallo");  // empty text skipped
  EXPECT_EQ(v.Best({T("it-IT")}), "Hallo");              // any non-empty text
  // Without tags the search goes straight to the fallback, where "de-DE" sorts before "en-US".
  EXPECT_EQ(v.Best({}), "Hallo");
  EXPECT_EQ((LocaValue{{"fr-FR", ""}}.Best({T("fr-FR")})), "");
  EXPECT_EQ(LocaValue().Best({T("en-US")}), "");
}

TEST(LocaValue, Fill) {
  const struct {
    std::string name;
    LocaValue value;
    std::vector<std::string> tags;
    LocaValue want;
  } cases[] = {
      {"later tag only", {{"en-US", "Hi"}}, {"de-DE", "en-US"}, {{"de-DE", ""}, {"en-US", "Hi"}}},
      {"earlier tag given",
       {{"en-US", "Hi"}},
       {"en-US", "de-DE"},
       {{"de-DE", "Hi"}, {"en-US", "Hi"}}},
      {"first filled tag wins",
       {{"en-US", "Hi"}, {"de-DE", "Hallo"}},
       {"en-US", "fr-FR", "de-DE", "it-IT"},
       {{"en-US", "Hi"}, {"fr-FR", "Hi"}, {"de-DE", "Hallo"}, {"it-IT", "Hi"}}},
      {"absent value", LocaValue(), {"en-US"}, {{"en-US", ""}}},
      {"no tags", {{"en-US", "Hi"}}, {}, LocaValue::Empty()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LanguageTag> tags;
    for (const auto& code : c.tags) tags.push_back(T(code));
    // In "first filled tag wins", "it-IT" gets "Hi" from "en-US" and not the nearer "Hallo", since
    // the fallback is fixed at the first text found. An absent value or an empty tag list must
    // still give a present result.
    EXPECT_EQ(c.value.Fill(tags), c.want);
  }
}

TEST(LocaValue, TrimAbsentAndCopy) {
  // U+00A0, the no-break space, counts as Unicode white space, so the "en-US" text trims to
  // nothing and its entry is dropped.
  const LocaValue v{{"de-DE", "  Hallo\t"}, {"en-US", " \u00a0\n"}};
  EXPECT_EQ(v.TrimSpace(), (LocaValue{{"de-DE", "Hallo"}}));
  EXPECT_FALSE(v.IsEmpty());
  EXPECT_TRUE((LocaValue{{"en-US", " \u00a0 "}}.IsEmpty()));
  EXPECT_TRUE(LocaValue().IsEmpty());
  EXPECT_TRUE(LocaValue().Copy().IsAbsent());
  EXPECT_FALSE(LocaValue::Empty().Copy().IsAbsent());
  EXPECT_EQ(v.Copy(), v);
}

TEST(LocaValue, DatabaseAndJsonForms) {
  LocaValue v{{"en-US", "a<b"}};
  // The database form escapes "<", unlike Localization::MarshalJSON, which turns HTML escaping
  // off.
  EXPECT_EQ(v.Value(), R"({"en-US":"a\u003cb"})");
  EXPECT_EQ(LocaValue().Value(), "null");

  // Scan merges into the value: "en-US" is replaced and "de-DE" is added.
  v.Scan(R"({"de-DE":"x","en-US":"y"})");
  EXPECT_EQ(v, (LocaValue{{"de-DE", "x"}, {"en-US", "y"}}));
  v.Scan(std::nullopt);  // an absent source changes nothing
  EXPECT_EQ(v.Entries().size(), 2u);
  LocaValue scanned;
  scanned.Scan("{}");
  EXPECT_FALSE(scanned.IsAbsent());
  // JSON null resets a present value to absent, whereas nullopt above left it alone.
  scanned.Scan("null");
  EXPECT_TRUE(scanned.IsAbsent());
  EXPECT_THROW(scanned.Scan("[1]"), base::Error);
  EXPECT_THROW(scanned.Scan(R"({"de-DE":1})"), base::Error);

  EXPECT_EQ(boost::json::serialize(boost::json::value_from(LocaValue())), "null");
  EXPECT_TRUE(boost::json::value_to<LocaValue>(boost::json::value(nullptr)).IsAbsent());
  const auto back = boost::json::value_to<LocaValue>(boost::json::parse(R"({"en-US":"Hello"})"));
  EXPECT_EQ(back, (LocaValue{{"en-US", "Hello"}}));
}

}  // namespace
}  // namespace loca
