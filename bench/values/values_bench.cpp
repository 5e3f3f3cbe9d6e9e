// Per-value costs of partial dates and tag filters, each reported as ns per
// value and as a ratio against a baseline measured in the same run:
//   date parse       against the C library's strptime (seconds form) or sscanf
//                    with the form's own pattern (all forms) + timegm of the
//                    same texts
//   sort key         against snprintf("%022lld") of the same number
//   filter Matches   against finding each of the filter's ids in the tag list
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "api/tagfilter/tagfilter.h"
#include "iso8601/iso8601.h"
#include "ratio_report.h"

namespace values_bench {

using iso8601::Parse;

const std::vector<std::string> kDates = {
    "2020-01-02T10:11:12",
    "1999-12-31T23:59:59",
    "2021-06-15T08:30:00",
    "1970-01-01T00:00:00",
};
// The same dates in every form the parser reads, each with the sscanf
// pattern that reads its fields (year, month, day, hour, minute, second,
// offset hours and minutes) for the baseline.
struct MixedDate {
  std::string text;
  const char* pattern;
};
const std::vector<MixedDate> kMixedDates = {
    {"2020", "%d"},
    {"2020-02", "%d-%d"},
    {"2020-01-02", "%d-%d-%d"},
    {"2020:01:02", "%d:%d:%d"},
    {"2020-01-02T10:11", "%d-%d-%dT%d:%d"},
    {"2020-01-02T10:11:12Z", "%d-%d-%dT%d:%d:%dZ"},
    {"2020-01-02T10:11:12+01:00", "%d-%d-%dT%d:%d:%d%d:%d"},
    {"-0044-03-15", "%d-%d-%d"},
    {"+12020-06", "%d-%d"},
    {"2020:01:02 10:11:12+02:00", "%d:%d:%d %d:%d:%d%d:%d"},
};

void BM_DateParseSeconds(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto t = Parse(kDates[i++ % kDates.size()]);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DateParseSeconds);

void BM_DateParseMixed(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto t = Parse(kMixedDates[i++ % kMixedDates.size()].text);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DateParseMixed);

void BM_BaselineStrptime(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    std::tm tm{};
    strptime(kDates[i++ % kDates.size()].c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    benchmark::DoNotOptimize(timegm(&tm));
  }
}
BENCHMARK(BM_BaselineStrptime);

void BM_BaselineScanMixed(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const MixedDate& d = kMixedDates[i++ % kMixedDates.size()];
    int f[8] = {0, 1, 1, 0, 0, 0, 0, 0};
    std::sscanf(d.text.c_str(), d.pattern, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]);
    std::tm tm{};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3] - f[6];
    tm.tm_min = f[4] - (f[6] < 0 ? -f[7] : f[7]);
    tm.tm_sec = f[5];
    benchmark::DoNotOptimize(timegm(&tm));
  }
}
BENCHMARK(BM_BaselineScanMixed);

void BM_SortKeys(benchmark::State& state) {
  std::vector<iso8601::Time> times;
  for (const auto& s : kMixedDates) times.push_back(Parse(s.text));
  size_t i = 0;
  for (auto _ : state) {
    auto key = times[i++ % times.size()].Sort(true);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SortKeys);

void BM_BaselineSnprintf(benchmark::State& state) {
  std::vector<long long> values;
  for (const auto& s : kMixedDates)
    values.push_back(Parse(s.text).From.Unix + 4611686018427387903LL);
  size_t i = 0;
  char buf[32];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%022lld", values[i++ % values.size()]);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_BaselineSnprintf);

// An object's tags and a filter of the usual size.
const std::vector<int64_t> kTags = {12, 40, 7, 93, 15, 61, 3, 28};
vyro::tagfilter::TagfilterList Filter() {
  vyro::tagfilter::TagfilterApi api;
  api.Any = base::IntArr{5, 15};
  api.All = base::IntArr{3, 7};
  api.Not = base::IntArr{99, 100};
  return api.TagfilterList();
}

void BM_TagfilterMatches(benchmark::State& state) {
  const auto filter = Filter();
  for (auto _ : state) benchmark::DoNotOptimize(filter.Matches(kTags));
}
BENCHMARK(BM_TagfilterMatches);

void BM_BaselineFindIds(benchmark::State& state) {
  const std::vector<int64_t> ids = {5, 15, 3, 7, 99, 100};
  for (auto _ : state) {
    int found = 0;
    for (int64_t id : ids) found += std::find(kTags.begin(), kTags.end(), id) != kTags.end();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BaselineFindIds);

}  // namespace values_bench

int main(int argc, char** argv) {
  using namespace values_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("date parse (seconds form)", "BM_DateParseSeconds", "BM_BaselineStrptime", 1,
                 "value");
  reporter.Ratio("date parse (all forms)", "BM_DateParseMixed", "BM_BaselineScanMixed", 1, "value");
  reporter.Ratio("sort key (middle)", "BM_SortKeys", "BM_BaselineSnprintf", 1, "value");
  reporter.Ratio("tag filter Matches", "BM_TagfilterMatches", "BM_BaselineFindIds", 1, "value");
  benchmark::Shutdown();
  return 0;
}
