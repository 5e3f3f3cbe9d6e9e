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

TEST(AnalyzerTest, LanguagesWithoutStopWordsFailLoudly) {
  EXPECT_THROW(Registry::Builtin().FindAnalyzer("french"), std::exception);
  // With its stop words given, a Snowball language works.
  json::value settings =
      json::parse(R"({"analyzer": {"da": {"type": "danish", "stopwords": ["og"]}}})");
  auto reg = Registry::Build(&settings, Limits{});
  EXPECT_EQ(Terms(*reg->FindAnalyzer("da"), "og bøgerne"), std::vector<std::string>{"bøg"});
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
