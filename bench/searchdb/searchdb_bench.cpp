// Analysis throughput of the icu_text analyzer (icu_tokenizer + icu_folding)
// over 100 MB of generated mixed-language text, on one core, reported in
// MB/s of UTF-8 input and as a ratio against the limit that matters: a bare
// ICU word-break pass over the same UTF-16 text (the iteration and the rule
// status of each segment, nothing kept), measured in the same run. The ratio
// reads as "times the time of the bare word-break pass"; 1.0 would mean the
// analyzer costs nothing beyond finding the word boundaries.
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ratio_report.h"
#include "searchdb/analysis/registry.h"
#include "searchdb/base/utf.h"

namespace searchdb_bench {

constexpr size_t kTotalBytes = 100u << 20;

// Words of the scripts the system meets, with accents, ligatures, CJK
// without spaces, right-to-left text, numbers and emoji.
const char* const kWords[] = {
    "the",        "Quick",      "brown",    "foxes",      "jumped",          "over",
    "lazy",       "dog's",      "Häuser",   "Straße",     "Bücher",          "schönsten",
    "Müller",     "naïve",      "façade",   "crème",      "brûlée",          "Élysée",
    "Ærøskøbing", "Räksmörgås", "Västerås", "Москва",     "библиотека",      "Ελληνικά",
    "φιλοσοφία",  "東京都",     "図書館",   "北京大学",   "ひらがな",        "カタカナ",
    "مكتبة",      "الكتاب",     "42",       "3.14159",    "2026-12-17",      "ﬁne",
    "ＡＢＣ",     "🎉",          "❤️",   "🐈‍⬛", "e\u0301te\u0301", "naïveté"};

struct Corpus {
  std::vector<std::u16string> docs;
  size_t utf8Bytes = 0;
  Corpus() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    std::string doc;
    while (utf8Bytes < kTotalBytes) {
      doc.clear();
      while (doc.size() < 1024) {
        doc += kWords[pick(rng)];
        doc += (rng() % 9 == 0) ? ", " : " ";
      }
      utf8Bytes += doc.size();
      docs.push_back(searchdb::base::Utf8ToUtf16(doc));
    }
  }
};

const Corpus& C() {
  static const Corpus corpus;
  return corpus;
}

std::shared_ptr<const searchdb::analysis::Analyzer> IcuText() {
  static const auto registry = [] {
    boost::json::value settings = boost::json::parse(R"({"analyzer": {"icu_text":
        {"type": "custom", "tokenizer": "icu_tokenizer", "filter": ["icu_folding"]}}})");
    return searchdb::analysis::Registry::Build(&settings, {});
  }();
  return registry->FindAnalyzer("icu_text");
}

void BM_IcuText(benchmark::State& state) {
  auto analyzer = IcuText();
  for (auto _ : state) {
    size_t tokens = 0;
    for (const auto& d : C().docs)
      tokens += analyzer->Analyze(std::span<const std::u16string>(&d, 1)).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * C().utf8Bytes));
}
BENCHMARK(BM_IcuText);

void BM_IcuWordBreak(benchmark::State& state) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), st));
  for (auto _ : state) {
    int64_t words = 0;
    for (const auto& d : C().docs) {
      UText* ut = utext_openUChars(nullptr, reinterpret_cast<const UChar*>(d.data()),
                                   static_cast<int64_t>(d.size()), &st);
      it->setText(ut, st);
      it->first();
      for (int32_t e = it->next(); e != icu::BreakIterator::DONE; e = it->next())
        words += it->getRuleStatus() != 0;
      utext_close(ut);
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * C().utf8Bytes));
}
BENCHMARK(BM_IcuWordBreak);

// Also keeps the per-iteration times to print MB/s.
class Reporter : public vyro::bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    RatioReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace searchdb_bench

int main(int argc, char** argv) {
  using namespace searchdb_bench;
  benchmark::Initialize(&argc, argv);
  C();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double mb = static_cast<double>(C().utf8Bytes) / 1e6;
  std::printf("\ninput: %.1f MB of UTF-8 in %zu documents, one thread\n", mb, C().docs.size());
  for (const char* name : {"BM_IcuText", "BM_IcuWordBreak"})
    if (reporter.ns.count(name))
      std::printf("%-30s %8.1f MB/s per core\n", name + 3, mb / (reporter.ns[name] / 1e9));
  reporter.Ratio("icu_text analysis", "BM_IcuText", "BM_IcuWordBreak", mb, "MB");
  std::printf("(ratio: icu_text time over the bare ICU word-break pass; lower is better)\n");
  benchmark::Shutdown();
  return 0;
}
