// Decoding a search answer of the object search: 1,000 hits (source, sort
// values with the point-in-time tiebreaker, a highlight, fields) and 5
// aggregations (two terms, a date range, stats, a date histogram), with
// every aggregation read twice through its accessor, against parsing the
// same text into a generic value with boost::json::parse, alternating
// calls on one core (medians). "of bare" is the parse time over ours: the
// limit is twice the parse time, i.e. at least 0.5.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <random>
#include <string>

#include "elastic/search_result.h"
#include "paired.h"

namespace elastic_decode_bench {

namespace bjson = boost::json;

// Calls of either side repeat the work so that each lasts some ms.
constexpr int kRepeat = 10;

// Builds the text both sides of the comparison read: first the hits, then the bucket arrays, then
// the object that wraps them. The generator has a fixed seed, so the draws repeat from run to run;
// adding, removing or reordering a draw changes everything drawn after it.
std::string Answer() {
  std::mt19937 rng(11);
  const char* types[] = {"bilder", "texte", "audio", "video", "dokumente", "karten", "personen"};
  const char* words[] = {"Fluss", "Ufer",  "Morgen", "river", "bank",  "dawn",   "Winter",
                         "Stadt", "Hafen", "Berg",   "Notiz", "Karte", "Archiv", "Foto"};
  // Zipf-like: a few types and tags hold most objects.
  auto zipf = [&](size_t n) {
    std::uniform_real_distribution<double> u(0, 1);
    // n to the power u lies between 1 and n, so less 1 and cut to an integer it gives an index
    // from 0 to n - 1. With n = 7, index 0 comes up whenever 7^u < 2, which is u < 0.356, or about
    // 36% of draws. The min guards against rounding at the upper end.
    return std::min(n - 1, size_t(std::pow(double(n), u(rng)) - 1));
  };
  bjson::array hits;
  for (int i = 0; i < 1000; ++i) {
    const std::string type = types[zipf(std::size(types))];
    const int64_t id = 100000 + i * 7;
    std::string title;
    for (int w = 0; w < 4; ++w)
      title += std::string(w ? " " : "") + words[rng() % std::size(words)];
    bjson::array tags;
    // n is drawn once, in the loop's initialiser, so a hit has 0 to 3 tags; the same tag id can
    // occur twice in one hit.
    for (int t = 0, n = int(rng() % 4); t < n; ++t) {
      // The 14 is the length of words and has to follow it if words are added or removed.
      tags.push_back(bjson::object{{"_id", int64_t(zipf(50))}, {"name", words[rng() % 14]}});
    }
    const int64_t changed = 1600000000000 + int64_t(rng() % 100000000) * 1000;
    bjson::object source{{"_system_object_id", id},
                         {"_objecttype", type},
                         {"_mask", type + "__all_fields"},
                         {"_pool", bjson::object{{"_id", int64_t(zipf(30))}, {"name", "Sammlung"}}},
                         {"_tags", tags},
                         {"title", title},
                         {"_last_modified", "2021-03-04T10:00:00+00:00"},
                         {"_version", int64_t(rng() % 20 + 1)}};
    // The second sort value starts at 2^53 + 1, the first integer a double cannot hold. It keeps
    // its exact value only if it is decoded as an integer.
    hits.push_back(bjson::object{
        {"_index", "vyro-object-read-3"},
        {"_type", "_doc"},
        {"_id", "object:" + type + ":" + std::to_string(id)},
        {"_score", nullptr},
        {"_source", source},
        {"fields", bjson::object{{"_objecttype", bjson::array{type}},
                                 {"_system_object_id", bjson::array{id}}}},
        {"highlight", bjson::object{{"title", bjson::array{"<em>" + title + "</em>"}}}},
        {"sort", bjson::array{changed, int64_t(9007199254740993) + i}}});
  }
  bjson::array typeBuckets, tagBuckets, dayBuckets, rangeBuckets;
  for (size_t t = 0; t < std::size(types); ++t) {
    // The counts halve by shifting: 5000, 2500, 1250, 625, 312, 156, 78, which add up to 9921.
    typeBuckets.push_back(bjson::object{{"key", types[t]}, {"doc_count", int64_t(5000 >> t)}});
  }
  for (int64_t t = 0; t < 50; ++t) {
    // These keys are numbers above 2^53, unlike the string keys of the type buckets. The counts
    // fall by integer division, from 900, 450, 300 down to 18.
    tagBuckets.push_back(
        bjson::object{{"key", int64_t(9007199254740993) + t}, {"doc_count", 900 / (t + 1)}});
  }
  for (int64_t d = 0; d < 30; ++d) {
    const int64_t key = 1609459200000 + d * 86400000;
    // The day in the text runs from 10 to 29 and starts again at d = 20, so it keeps two digits;
    // it is not derived from key.
    dayBuckets.push_back(bjson::object{
        {"key_as_string", "2021-01-" + std::to_string(10 + d % 20) + "T00:00:00.000Z"},
        {"key", key},
        {"doc_count", int64_t(rng() % 300)}});
  }
  for (int y = 2015; y < 2021; ++y) {
    // Each range ends where the next begins: "to" for y uses y - 2014, which is "from" for y + 1.
    // The bounds are written as floating-point numbers, the counts as integers.
    rangeBuckets.push_back(
        bjson::object{{"key", std::to_string(y) + "-01-01T00:00:00.000Z-" + std::to_string(y + 1)},
                      {"from", 1.4200704e12 + (y - 2015) * 3.1536e10},
                      {"from_as_string", std::to_string(y) + "-01-01T00:00:00.000Z"},
                      {"to", 1.4200704e12 + (y - 2014) * 3.1536e10},
                      {"to_as_string", std::to_string(y + 1) + "-01-01T00:00:00.000Z"},
                      {"doc_count", int64_t(rng() % 2000)}});
  }
  // The names under "aggregations" are the ones ReadAggregations asks for, so a rename has to be
  // made in both places.
  bjson::object answer{
      {"pit_id", "46ToAwMDaWR5BXV1aWQyKwZub2RlXzMAAAAAAAAAACoBYwADaWR4BXV1aWQxAgZub2RlXzEAAAAA"},
      {"took", 12},
      {"timed_out", false},
      {"_shards", bjson::object{{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}},
      {"hits", bjson::object{{"total", bjson::object{{"value", 10000}, {"relation", "gte"}}},
                             {"max_score", nullptr},
                             {"hits", hits}}},
      {"aggregations",
       bjson::object{
           {"objecttypes", bjson::object{{"doc_count_error_upper_bound", 0},
                                         {"sum_other_doc_count", 0},
                                         {"buckets", typeBuckets}}},
           {"tags", bjson::object{{"doc_count_error_upper_bound", 0},
                                  {"sum_other_doc_count", 1234},
                                  {"buckets", tagBuckets}}},
           {"changed_years", bjson::object{{"buckets", rangeBuckets}}},
           {"version_stats",
            bjson::object{
                {"count", 10000}, {"min", 1.0}, {"max", 20.0}, {"avg", 10.5}, {"sum", 105000.0}}},
           {"per_day", bjson::object{{"buckets", dayBuckets}}}}}};
  return bjson::serialize(answer);
}

// Reads every aggregation, as a caller does, and what it holds.
int64_t ReadAggregations(const elastic::Aggregations& aggs) {
  // The sum depends on every bucket's count, so the reads have a result that can be printed and
  // handed to DoNotOptimize.
  int64_t sum = 0;
  // The accessor's result is dereferenced untested here and below, so each name must be present in
  // the answer with the matching kind.
  for (auto& b : aggs.Terms("objecttypes")->Buckets) sum += b.DocCount;
  // Adding the size of KeyNumber makes the numeric keys part of the work, not just the counts.
  for (auto& b : aggs.Terms("tags")->Buckets) sum += b.DocCount + int64_t(b.KeyNumber.size());
  for (auto& b : aggs.DateRange("changed_years")->Buckets) sum += b.DocCount;
  sum += aggs.Stats("version_stats")->Count;
  for (auto& b : aggs.DateHistogram("per_day")->Buckets) sum += b.DocCount;
  return sum;
}

}  // namespace elastic_decode_bench

int main(int argc, char** argv) {
  using namespace elastic_decode_bench;
  // The library supplies flag handling and DoNotOptimize here; no benchmark is registered with it,
  // as the timing goes through Paired.
  benchmark::Initialize(&argc, argv);
  const std::string text = Answer();
  {
    // An untimed decode that shows what is being measured; its block frees the result before the
    // timed runs start.
    auto r = elastic::SearchResult::FromJson(text);
    std::printf("answer: %.2f kB, %zu hits, %zu aggregations; check %lld\n", text.size() / 1e3,
                r.Hits->Hits.size(), r.Aggregations.Size(),
                static_cast<long long>(ReadAggregations(r.Aggregations)));
  }
  vyro::bench::Paired paired;
  // Both lambdas loop kRepeat times, matching the count passed here. They capture text by
  // reference, so it must outlive Run.
  paired.Add(
      "decode answer, read aggregations twice", kRepeat, "an", 0.5,
      [&] {
        for (int k = 0; k < kRepeat; ++k) {
          auto r = elastic::SearchResult::FromJson(text);
          // Both reads use the same decoded result, so the cost of repeating the accessors is
          // counted without a second decode.
          benchmark::DoNotOptimize(ReadAggregations(r.Aggregations));
          benchmark::DoNotOptimize(ReadAggregations(r.Aggregations));
          // Keeps the whole result in use, including the hits that ReadAggregations does not
          // touch. It is destroyed at the end of each pass, so freeing it is timed too.
          benchmark::DoNotOptimize(r);
        }
      },
      [&] {
        // The parsed value is a temporary that dies within each pass, so this side also pays for
        // its own cleanup.
        for (int k = 0; k < kRepeat; ++k) benchmark::DoNotOptimize(bjson::parse(text));
      });
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
