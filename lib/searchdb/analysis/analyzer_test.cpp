#include "searchdb/analysis/analyzer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "searchdb/analysis/registry.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis {
namespace {

namespace json = boost::json;

std::vector<std::string> Terms(const Analyzer& a, const std::string& text) {
  std::u16string t = base::Utf8ToUtf16(text);
  std::vector<std::string> out;
  for (const auto& tok : a.Analyze(std::span<const std::u16string>(&t, 1)))
    out.push_back(base::Utf16ToUtf8(tok.term));
  return out;
}

TEST(AnalyzerTest, GermanLightStemmingMeetsBothSpellings) {
  auto german = Registry::Builtin().FindAnalyzer("german");
  ASSERT_TRUE(german);
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {{"Häuser", "Haeuser"},
               {"Straße", "Strasse"},
               {"Bücher", "Buecher"},
               {"schönsten", "schoensten"}};
  for (const auto& c : cases) EXPECT_EQ(Terms(*german, c.a), Terms(*german, c.b)) << c.a;
  EXPECT_EQ(Terms(*german, "Häuser"), std::vector<std::string>{"haus"});
}

// Every language analyzer exists with its own stop words: the function
// word of each sample goes, the content word stays (stemmed to stem).
TEST(AnalyzerTest, EveryLanguageAnalyzerDropsStopWordsAndStems) {
  struct Case {
    const char* language;
    const char* text;
    std::vector<std::string> terms;
  } cases[] = {
      {"arabic", "الكتاب و", {"كتاب"}},
      {"armenian", "և գրքեր", {"գրքեր"}},
      {"basque", "eta etxeak", {"etxe"}},
      {"bengali", "এবং বইগুলো", {"বই"}},
      {"brazilian", "para livros", {"livr"}},
      {"bulgarian", "и книгите", {"книг"}},
      {"catalan", "l'home i els llibres", {"hom", "llibr"}},
      {"cjk", "the 東京都", {"東京", "京都"}},
      {"czech", "a knihami", {"knih"}},
      {"danish", "og bøgerne", {"bøg"}},
      {"dutch", "de fietsen en het kind", {"fiets", "kinder"}},
      {"english", "the running dogs", {"run", "dog"}},
      {"estonian", "ja raamatutega", {"raamatu"}},
      {"finnish", "ja kirjoissa", {"kirj"}},
      {"french", "les chevaux de l'avion", {"cheval", "avion"}},
      {"galician", "e os camións", {"camion"}},
      {"german", "die Häuser", {"haus"}},
      {"greek", "και βιβλία", {"βιβλ"}},
      {"hindi", "और किताबें", {"किताब"}},
      {"hungarian", "és könyvek", {"könyv"}},
      {"indonesian", "dan bukunya", {"buku"}},
      {"irish", "agus nAthair", {"athair"}},
      {"italian", "della casa e le amiche", {"casa", "amic"}},
      {"latvian", "un grāmatas", {"grāmat"}},
      {"lithuanian", "ir knygos", {"knyg"}},
      {"norwegian", "og bøkene", {"bøk"}},
      {"persian", "و کتاب\u200Cها", {"کتاب"}},
      {"portuguese", "de livros", {"livr"}},
      {"romanian", "și cărțile", {"cărț"}},
      {"russian", "и книгами", {"книг"}},
      {"sorani", "و کتێبەکان", {"کتێب"}},
      {"spanish", "de los papeles", {"papel"}},
      {"swedish", "och böckerna", {"böck"}},
      {"thai", "และ", {}},
      {"turkish", "ve İstanbul'da", {"istanbul"}},
  };
  for (const auto& c : cases) {
    auto a = Registry::Builtin().FindAnalyzer(c.language);
    ASSERT_TRUE(a) << c.language;
    EXPECT_EQ(Terms(*a, c.text), c.terms) << c.language;
  }
}

TEST(AnalyzerTest, NamedStopListsInCustomFilters) {
  json::value settings = json::parse(R"({
      "filter": {"fr_stop": {"type": "stop", "stopwords": "_french_"},
                 "mixed": {"type": "stop", "stopwords": ["_spanish_", "zzz"]}},
      "analyzer": {"fr": {"tokenizer": "standard", "filter": ["lowercase", "fr_stop"]},
                   "mixed": {"tokenizer": "standard", "filter": ["lowercase", "mixed"]},
                   "da": {"type": "danish", "stopwords": ["bøgerne"]}}})");
  auto reg = Registry::Build(&settings, Limits{});
  EXPECT_EQ(Terms(*reg->FindAnalyzer("fr"), "le chat et la souris"),
            (std::vector<std::string>{"chat", "souris"}));
  EXPECT_EQ(Terms(*reg->FindAnalyzer("mixed"), "los gatos zzz"), std::vector<std::string>{"gatos"});
  // A given list replaces the language's own.
  EXPECT_EQ(Terms(*reg->FindAnalyzer("da"), "og bøgerne"), std::vector<std::string>{"og"});
}

// The tokenizers and stemmers keep ICU and libstemmer state per thread;
// concurrent use must give the same tokens as serial use.
TEST(AnalyzerTest, SameTokensFromManyThreads) {
  json::value settings = json::parse(R"({"analyzer": {
      "icu_text": {"type": "custom", "tokenizer": "icu_tokenizer", "filter": ["icu_folding", "porter_stem"]}}})");
  auto reg = Registry::Build(&settings, Limits{});
  auto a = reg->FindAnalyzer("icu_text");
  const std::string text = "Die Häuser 東京 running jumped Ελληνικά 🎉 naïve façades";
  const auto expected = Terms(*a, text);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k)
        if (Terms(*a, text) != expected) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace searchdb::analysis
