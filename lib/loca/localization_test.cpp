/*
 * Checks loading, lookup, placeholder filling, merging and JSON of the text table. The fixture
 * loads a small CSV with "de-DE" as default language, and GoogleTest builds it anew for each test,
 * so changes in one do not reach another. Tests without the fixture start from an empty table.
 * Load failures are compared as message texts through LoadError, and the last test merges two
 * tables from two threads.
 */
#include "loca/localization.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace loca {
namespace {

LanguageTag Tag(std::string_view code) { return LanguageTag::Parse(code); }

size_t LoadText(Localization& l, const std::string& csv) {
  std::istringstream in(csv);
  return l.Load(in);
}

// Turns the outcome of a load into a text to compare. The LocalizationLoadError handler must come
// first, because the base::Error handler would catch it as well and lose the row count. The count
// is written only for that error, so for other outcomes the caller's value stays.
std::string LoadError(Localization& l, const std::string& csv, size_t* rows = nullptr) {
  try {
    LoadText(l, csv);
  } catch (const LocalizationLoadError& e) {
    if (rows != nullptr) *rows = e.Rows();
    return e.Message();
  } catch (const base::Error& e) {
    return e.Message();
  }
  return "(loaded)";
}

class LocalizationTest : public ::testing::Test {
 protected:
  // The header has an unnamed third column, whose fields must be ignored. The last record has
  // quoted line breaks in its key and texts, so it spans several lines but counts as one of the 6
  // rows.
  void SetUp() override {
    loca_.SetDefaultLang(Tag("de-DE"));
    ASSERT_EQ(LoadText(loca_,
                       "key,de-DE,,en-US\n"
                       "greet,Hallo,ignored,Hello\n"
                       "empty,,x,\n"
                       "hello,Hallo %(name)s,,Hello %(name)s\n"
                       "count,%(count)i Objekte,,%(count)i objects\n"
                       "percent,50%% fertig,,50%% done\n"
                       "\"multi\nline\",\"Zeile 1\nZeile 2\",,\"line 1\nline 2\"\n"),
              6u);
  }
  Localization loca_;
};

TEST_F(LocalizationTest, GetPicksLanguagesAndMarksMissingTexts) {
  const struct {
    std::string key;
    std::vector<std::string> tags;
    std::string want;
  } cases[] = {
      {"greet", {"en-US"}, "Hello"},
      {"greet", {"fr-FR", "en-US"}, "Hello"},
      {"greet", {}, "Hallo"},         // the default language
      {"greet", {"fr-FR"}, "Hallo"},  // any text (the first by code)
      {"xyz", {"en-US"}, "[!xyz]"},
      {"empty", {"en-US", "de-DE"}, "[!empty [en-US de-DE]]"},
      {"empty", {}, "[!empty [de-DE]]"},
      {"percent", {"en-US"}, "50% done"},
      {"hello", {"en-US"}, "Hello ![name]"},
      {"multi\nline", {"en-US"}, "line 1\nline 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<LanguageTag> tags;
    for (const auto& code : c.tags) tags.push_back(Tag(code));
    // The marker tells two cases apart: "xyz" is not in the table and gives "[!xyz]", while
    // "empty" has entries without text and gives the list of languages tried. For an empty tag
    // list that list holds the default language.
    EXPECT_EQ(loca_.Get(c.key, tags), c.want);
  }
  EXPECT_EQ(loca_.Count(), 6u);
  // The ignored column (empty header) stored nothing.
  EXPECT_EQ(loca_.GetKey("empty"), (LocaValue{{"de-DE", ""}, {"en-US", ""}}));
  EXPECT_EQ(loca_.GetKey("xyz"), std::nullopt);
}

TEST(LocalizationPlaceholders, Fill) {
  Localization loca;
  const struct {
    std::string text;
    LocaParams params;
    std::string want;
  } cases[] = {
      {"%(count)i objects", {{"count", 3}}, "3 objects"},
      {"Hello %(name)s", {}, "Hello ![name]"},
      {"%(a)s+%(b)i=%(a)s", {{"a", "x"}, {"b", 2}}, "x+2=x"},
      {"%(flag)s %(none)s %(f)s",
       {{"flag", true}, {"none", nullptr}, {"f", 2.5}},
       "true <nil> 2.5"},
      {"%(a)x %(b)s", {{"b", "v"}}, "![a)x %(b]"},   // only ")s" or ")i" ends a name
      {"%(a) b)s", {{"a) b", "v"}}, "v"},            // the shortest run up to ")s"
      {"%(a\n)s %(b)s", {{"b", "v"}}, "%(a\n)s v"},  // no line break inside a name
      {"100%% of %(n)s, 5% left", {{"n", 7}}, "100% of 7, 5% left"},
      {"no placeholders", {{"x", 1}}, "no placeholders"},
  };
  // All cases reuse the key "k", which SetKey replaces each time. In "100%% of %(n)s, 5% left" the
  // doubled sign becomes one, the number 7 is written as text, and the single "%" before " left"
  // stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    loca.SetKey("k", LocaValue{{"en-US", c.text}});
    EXPECT_EQ(loca.GetWithParams("k", std::vector{Tag("en-US")}, c.params), c.want);
  }
}

TEST_F(LocalizationTest, LocaValues) {
  EXPECT_EQ(loca_.GetLocaValue("greet"), (LocaValue{{"de-DE", "Hallo"}, {"en-US", "Hello"}}));
  EXPECT_EQ(loca_.GetLocaValue("xyz"), (LocaValue{{"de-DE", "[!xyz]"}}));
  // Unlike Get, which answers "empty" with a marker, GetLocaValue hands back the stored entries,
  // empty texts included.
  EXPECT_EQ(loca_.GetLocaValue("empty"), (LocaValue{{"de-DE", ""}, {"en-US", ""}}));
  EXPECT_EQ(loca_.GetLocaValueWithParams("hello", {{"name", "Ann"}}),
            (LocaValue{{"de-DE", "Hallo Ann"}, {"en-US", "Hello Ann"}}));
  // A present value without entries counts as untranslated, so both lookups answer as for an
  // unknown key.
  loca_.SetKey("nolang", LocaValue::Empty());
  EXPECT_EQ(loca_.Get("nolang", {}), "[!nolang]");
  EXPECT_EQ(loca_.GetLocaValue("nolang"), (LocaValue{{"de-DE", "[!nolang]"}}));
}

TEST(LocalizationLoad, Failures) {
  Localization loca;
  loca.SetKey("kept", LocaValue{{"en-US", "old"}});
  EXPECT_EQ(LoadError(loca, "id,en-US\na,b\n"),
            "Localization.Load: Column \"key\" found in CSV data.");
  // Empty input has no header row and so fails in the same way as a header without "key".
  EXPECT_EQ(LoadError(loca, ""), "Localization.Load: Column \"key\" found in CSV data.");
  EXPECT_EQ(loca.Count(), 1u);

  // A start value that no load here would give, so the later check shows that the error's count
  // was really written.
  size_t rows = 99;
  EXPECT_EQ(LoadError(loca, "key,en-US\na,1\nb,2\nc,3,extra\nd,4\n", &rows),
            "Localization.Load: failed: line 4: wrong number of fields (3, expected 2)");
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(loca.Count(), 3u);  // kept, a, b
  EXPECT_EQ(loca.Get("b", std::vector{Tag("en-US")}), "2");

  // A later row and a later load replace a key; other keys stay.
  EXPECT_EQ(LoadText(loca, "en-US,key,key\nx,dup,kept\ny,zz,a\n"),
            2u);  // the last "key" column counts
  EXPECT_EQ(loca.Get("kept", std::vector{Tag("en-US")}), "x");
  // The row "y,zz,a" takes its key from the last column, so "a" changes from "1" to "y". The key
  // "b" is not in this CSV and keeps "2".
  EXPECT_EQ(loca.Get("a", std::vector{Tag("en-US")}), "y");
  EXPECT_EQ(loca.Get("b", std::vector{Tag("en-US")}), "2");
}

TEST_F(LocalizationTest, MergeApiAndJson) {
  Localization other;
  other.SetKey("greet", LocaValue{{"fr-FR", "Salut"}});
  // Merge takes over the empty key too, but ToApi leaves it out, which is why one text is expected
  // below.
  other.SetKey("", LocaValue{{"fr-FR", "no key"}});
  loca_.Merge(&other);
  loca_.Merge(nullptr);
  loca_.Merge(&loca_);
  EXPECT_EQ(loca_.GetKey("greet"), (LocaValue{{"fr-FR", "Salut"}}));  // replaced whole

  const auto api = loca_.ToApi("fr-FR");
  // The outer map holds one entry, for the code asked for. Of the keys with a name, only "greet"
  // has a "fr-FR" text after the merge.
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api.at("fr-FR"), (std::map<std::string, std::string>{{"greet", "Salut"}}));

  Localization small;
  // The "<" and "&" must come out unescaped in the JSON, and the absent value of "a" as null.
  small.SetKey("b<", LocaValue{{"en-US", "x&y"}});
  small.SetKey("a", LocaValue());
  small.SetKey("c", LocaValue{{"en-US", "1"}, {"de-DE", "2"}});
  const std::string json = small.MarshalJSON();
  EXPECT_EQ(json, R"({"a":null,"b<":{"en-US":"x&y"},"c":{"de-DE":"2","en-US":"1"}})");

  Localization back;
  back.SetKey("z", LocaValue{{"en-US", "stays"}});
  back.UnmarshalJSON(json);
  // Three keys come from the JSON, and "z", which it does not name, stays.
  EXPECT_EQ(back.Count(), 4u);
  EXPECT_EQ(
      back.MarshalJSON(),
      R"({"a":null,"b<":{"en-US":"x&y"},"c":{"de-DE":"2","en-US":"1"},"z":{"en-US":"stays"}})");
}

// The two threads merge in opposite directions, so holding both tables' locks at once could make
// them wait on each other and the test would hang. The key sets do not overlap, so each table must
// end with 200 + 200 keys.
TEST(LocalizationConcurrency, MergeBothWaysAtOnce) {
  Localization a, b;
  for (int i = 0; i < 200; ++i) {
    a.SetKey("a" + std::to_string(i), LocaValue{{"en-US", "x"}});
    b.SetKey("b" + std::to_string(i), LocaValue{{"en-US", "y"}});
  }
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) a.Merge(&b);
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) b.Merge(&a);
  });
  // Both threads must have finished before the counts are final.
  t1.join();
  t2.join();
  EXPECT_EQ(a.Count(), 400u);
  EXPECT_EQ(b.Count(), 400u);
}

}  // namespace
}  // namespace loca
