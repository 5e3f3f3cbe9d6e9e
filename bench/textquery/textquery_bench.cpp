// The "text" mode of a text element: a text of 10 words, 3 of them prefix
// words, over 5 analysed fields of an object read index in the embedded
// engine, compiled into its query (split, classify, one analyse request per
// prefix word and field, the bool queries, their JSON) against the same 15
// analyse requests sent to the client directly. "of bare" is the
// baseline's time over ours; target >= 0.77 (ours at most 1.3 times the
// requests' time). A second figure adds writing the query as JSON, which
// the search body does later; it has no target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/search/fields.h"
#include "api/search/text_query.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "paired.h"

namespace textquery_bench {

namespace search = vyro::search;
namespace indexer = vyro::indexer;

constexpr const char* kIndex = "vyro-bench-object-1";
constexpr const char* kText = "Haus* der alten Brücke* über dem Fluss Wald* bei Nacht";
constexpr int kQueries = 20;

}  // namespace textquery_bench

int main(int argc, char** argv) {
  using namespace textquery_bench;
  benchmark::Initialize(&argc, argv);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("textquery-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  indexer::ElasticClientSettings s;
  s.Addresses = {"embedded:" + dir.string()};
  auto es = indexer::NewClient(vyro::global::Context(), s);
  vyro::global::G().Set(indexer::kElasticKey, es);
  vyro::systemconfig::Config sc;
  sc.IndexNames.ObjectRead = kIndex;
  const vyro::global::Context ctx = sc.Context(vyro::global::Context());

  std::vector<std::string> fields;
  boost::json::object props;
  for (int i = 0; i < 5; ++i) {
    fields.push_back("type.f" + std::to_string(i));
    props["f" + std::to_string(i)] = boost::json::parse(
        R"({"type": "keyword", "fields": {"text": {"type": "text", "analyzer": "icu_text"}}})");
  }
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
  const std::string settings((std::istreambuf_iterator<char>(in)), {});
  boost::json::object body;
  body["settings"] = boost::json::parse(settings);
  body["mappings"] = {{"properties", {{"type", {{"properties", props}}}}}};
  const auto created =
      es->Request(vyro::global::Context(), "PUT", std::string("/") + kIndex, json::Write(body));
  if (created.status != 200) {
    std::fprintf(stderr, "index creation failed: %s\n", created.body.c_str());
    return 1;
  }

  const search::SearchObject element{.Query = "text", .String = kText};
  // The requests the compile sends: every prefix word without its stars on
  // every field's ".text".
  std::vector<indexer::AnalyzeRequest> requests;
  for (const auto& f : fields) {
    for (const char* w : {"Haus", "Brücke", "Wald"}) {
      indexer::AnalyzeRequest r;
      r.Text = {w};
      r.Field = f + ".text";
      requests.push_back(r);
    }
  }
  std::printf(
      "query: %s\n",
      json::Write(search::textQuery(ctx, element, fields, {})->Source()).substr(0, 200).c_str());

  {
    // The part that asks the engine nothing: the same text without stars.
    const search::SearchObject plain{
        .Query = "text", .String = "Haus der alten Brücke über dem Fluss Wald bei Nacht"};
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 2000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(search::splitWords(plain.String));
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      benchmark::DoNotOptimize(search::textQuery(ctx, plain, fields, {}));
    const auto t2 = Clock::now();
    auto us = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::micro>(b - a).count() / kRounds;
    };
    std::printf("without prefix words: split %.2f us, compile over 5 fields %.2f us\n", us(t0, t1),
                us(t1, t2));
  }
  vyro::bench::Paired paired;
  auto direct = [&] {
    for (int i = 0; i < kQueries; ++i) {
      for (const auto& r : requests) benchmark::DoNotOptimize(es->Analyze(ctx, kIndex, r));
    }
  };
  paired.Add(
      "text mode compile, 10 words, 3 prefix, 5 fields", kQueries, "q", 1 / 1.3,
      [&] {
        for (int i = 0; i < kQueries; ++i)
          benchmark::DoNotOptimize(search::textQuery(ctx, element, fields, {}));
      },
      direct);
  // The same with the query written as JSON (the search body's work).
  paired.Add(
      "text mode compile + JSON", kQueries, "q", 0,
      [&] {
        for (int i = 0; i < kQueries; ++i)
          benchmark::DoNotOptimize(search::textQuery(ctx, element, fields, {})->Source());
      },
      direct);
  paired.Run();
  vyro::global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  es.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
