// Id-list set operations and placeholder replacement on 10,000 ids or
// texts, each reported as ns per element and as a ratio against a baseline
// measured in the same run:
//   IntArr Diff, Int64Intersect
//                    against sorting both lists and running std::set_difference
//                    both ways and std::set_intersection on them
//   IntArr AddUnique against copying the list and appending each new value
//                    found through a std::unordered_set
//   IntArr Remove    against copying the list and erasing the values found in a
//                    std::unordered_set of the removed ones
//   Replacer.Replace against copying each text and scanning it for "%"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/intarr.h"
#include "base/replacer.h"
#include "ratio_report.h"

namespace kit_bench {

constexpr int kN = 10000;

// Two lists of 10,000 distinct ids in random order that share half of them.
struct Lists {
  base::IntArr a, b;
  Lists() {
    std::mt19937_64 rng(42);
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < kN * 3 / 2; ++i) ids.push_back(1000000 + i * 37);
    std::shuffle(ids.begin(), ids.end(), rng);
    a = base::IntArr(ids.begin(), ids.begin() + kN);
    b = base::IntArr(ids.begin() + kN / 2, ids.end());
    std::shuffle(b.begin(), b.end(), rng);
  }
};
const Lists& L() {
  static const Lists lists;
  return lists;
}

void BM_IntArrDiff(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(L().a.Diff(L().b));
}
BENCHMARK(BM_IntArrDiff);

void BM_IntArrAddUnique(benchmark::State& state) {
  for (auto _ : state) {
    base::IntArr a = L().a;
    a.AddUnique(L().b);
    benchmark::DoNotOptimize(a.Items().data());
  }
}
BENCHMARK(BM_IntArrAddUnique);

void BM_IntArrRemove(benchmark::State& state) {
  for (auto _ : state) {
    base::IntArr a = L().a;
    a.Remove(L().b);
    benchmark::DoNotOptimize(a.Items().data());
  }
}
BENCHMARK(BM_IntArrRemove);

void BM_Int64Intersect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Int64Intersect(L().a, L().b));
}
BENCHMARK(BM_Int64Intersect);

void BM_BaselineSortedSetOps(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> a(L().a.begin(), L().a.end()), b(L().b.begin(), L().b.end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<int64_t> onlyA, onlyB, both;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    benchmark::DoNotOptimize(onlyA.data());
    benchmark::DoNotOptimize(onlyB.data());
    benchmark::DoNotOptimize(both.data());
  }
}
BENCHMARK(BM_BaselineSortedSetOps);

void BM_BaselineAddUnique(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> a(L().a.begin(), L().a.end());
    std::unordered_set<int64_t> seen(a.begin(), a.end());
    a.reserve(a.size() + L().b.size());
    for (int64_t v : L().b) {
      if (seen.insert(v).second) a.push_back(v);
    }
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_BaselineAddUnique);

void BM_BaselineRemove(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> a(L().a.begin(), L().a.end());
    std::unordered_set<int64_t> gone(L().b.begin(), L().b.end());
    std::erase_if(a, [&](int64_t v) { return gone.count(v) != 0; });
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_BaselineRemove);

// 10,000 command lines of a recipe, each with its own ids.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kN; ++i) {
      out.push_back(
          "convert %_source.url% -resize %_width%x%_height% -quality %_quality% "
          "-set comment obj" +
          std::to_string(100000 + i) + " %_source.extra% %_target.url%");
    }
    return out;
  }();
  return texts;
}

base::Replacer MakeReplacer(bool patterns) {
  base::Replacer r;
  r.Set("%_source.url%", "file:///data/in/0f/3a/original.tiff");
  r.Set("%_target.url%", "file:///data/out/0f/3a/preview.jpg");
  r.SetInt("%_width%", 1024);
  r.SetInt("%_height%", 768);
  r.SetInt("%_quality%", 85);
  r.SetInt64("%_object_id%", 123456789);
  if (patterns) r.AddEmptyKeyReplacer(R"(%_source\..*?%)");
  return r;
}

void BM_ReplaceKeys(benchmark::State& state) {
  const base::Replacer r = MakeReplacer(false);
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(r.Replace(t));
  }
}
BENCHMARK(BM_ReplaceKeys);

void BM_ReplaceKeysAndPattern(benchmark::State& state) {
  const base::Replacer r = MakeReplacer(true);
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(r.Replace(t));
  }
}
BENCHMARK(BM_ReplaceKeysAndPattern);

void BM_BaselineCopyScan(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : Texts()) {
      std::string copy(t);
      benchmark::DoNotOptimize(std::memchr(copy.data(), '%', copy.size()));
      benchmark::DoNotOptimize(copy.data());
    }
  }
}
BENCHMARK(BM_BaselineCopyScan);

}  // namespace kit_bench

int main(int argc, char** argv) {
  using namespace kit_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("IntArr Diff", "BM_IntArrDiff", "BM_BaselineSortedSetOps", kN, "element");
  reporter.Ratio("IntArr AddUnique", "BM_IntArrAddUnique", "BM_BaselineAddUnique", kN, "element");
  reporter.Ratio("IntArr Remove", "BM_IntArrRemove", "BM_BaselineRemove", kN, "element");
  reporter.Ratio("Int64Intersect", "BM_Int64Intersect", "BM_BaselineSortedSetOps", kN, "element");
  reporter.Ratio("Replace (keys)", "BM_ReplaceKeys", "BM_BaselineCopyScan", kN, "element");
  reporter.Ratio("Replace (keys and pattern)", "BM_ReplaceKeysAndPattern", "BM_BaselineCopyScan",
                 kN, "element");
  benchmark::Shutdown();
  return 0;
}
