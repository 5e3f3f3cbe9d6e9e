// The data model's hot paths on a version of 50 object types with 40
// columns each (one nested table of 5 columns, two links), from 8 threads,
// each reported per unit and as a ratio against a baseline of the same work
// measured in the same run (above 1 reads slower):
//   field lookup by full API name   against one probe of a hash map holding
//                                   the same names (what a lookup cannot beat)
//   field walk of every mask        against calling the same visitor over a
//                                   flat list of the same fields
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "ratio_report.h"

namespace datamodel_bench {

using namespace vyro::datamodel;
using namespace vyro::datamodel::testing;

constexpr int kTables = 50;
constexpr int kColumns = 40;

struct Fixture {
  std::shared_ptr<Datamodel> dm = std::make_shared<Datamodel>();
  std::vector<std::string> names;     // every field's full API name, shuffled
  std::vector<const Table*> tableOf;  // the table each name is found in
  std::vector<std::pair<const Mask*, const Field*>> walked;
  int64_t fieldsPerWalk = 0;

  Fixture() {
    int64_t id = 1;
    for (int t = 0; t < kTables; ++t) AddTable(*dm, "type" + std::to_string(t), id++);
    for (int t = 0; t < kTables; ++t) {
      Table& table = *dm->Tables[t];
      for (int c = 0; c < kColumns - 3; ++c) {
        AddColumn(table, "col" + std::to_string(c), c % 3 == 0 ? "number" : "text", id++);
      }
      AddLink(table, "link_a", *dm->Tables[(t + 1) % kTables], id++);
      AddLink(table, "link_b", *dm->Tables[(t + 7) % kTables], id++);
      Table& rows = AddNested(table, "rows", id, id + 1);
      id += 2;
      for (int c = 0; c < 5; ++c) AddColumn(rows, "n" + std::to_string(c), "text", id++);
      Mask& m = AddMask(table, "standard", id++, true);
      for (const auto& col : table.Columns) {
        Field& f = AddField(m, *col);
        if (col->IsNested()) {
          Mask& sub = AddSubMask(f);
          for (const auto& nc : rows.Columns) AddField(sub, *nc);
        }
      }
    }
    dm->Enrich(vyro::global::Context());
    for (const auto& t : dm->Tables) {
      t->AllFieldsMaskWithSystemColumns().CrawlFields([&](const Field& f, int64_t) {
        names.push_back(f.FullApiName());
        return Walk::kContinue;
      });
    }
    std::shuffle(names.begin(), names.end(), std::mt19937(42));
    dm->CrawlFields([&](const Mask& m, const Field& f, int64_t) {
      walked.emplace_back(&m, &f);
      return Walk::kContinue;
    });
    fieldsPerWalk = static_cast<int64_t>(walked.size());
    // Fill the caches once, as the first requests of a version do.
    for (const auto& n : names) {
      const Field* f = dm->FieldByFullApiName(n, false);
      if (f == nullptr) std::abort();
      tableOf.push_back(f->Mask->TopMask()->Table);
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FieldByFullApiName(benchmark::State& state) {
  const auto& f = F();
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.dm->FieldByFullApiName(f.names[i++ % f.names.size()], false));
  }
}

// The same lookup when the caller knows the table: the scan over the
// version's tables left out.
void BM_TableFieldByFullApiName(benchmark::State& state) {
  const auto& f = F();
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const size_t k = i++ % f.names.size();
    benchmark::DoNotOptimize(f.tableOf[k]->FieldByFullApiName(f.names[k], false));
  }
}

void BM_BaselineHashMap(benchmark::State& state) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, const Field*, Hash, std::equal_to<>>;
    for (const auto& n : F().names) (*m)[n] = F().dm->FieldByFullApiName(n, false);
    return m;
  }();
  const auto& f = F();
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    auto it = map->find(std::string_view(f.names[i++ % f.names.size()]));
    benchmark::DoNotOptimize(it->second);
  }
}

// The visitor of both walks: a little work per field.
MaskFieldVisitor SummingVisitor(int64_t& sum) {
  return [&sum](const Mask& m, const Field& field, int64_t depth) {
    sum += field.Id + depth + (m.Id & 1);
    return Walk::kContinue;
  };
}

void BM_CrawlFields(benchmark::State& state) {
  const auto& f = F();
  int64_t sum = 0;
  const MaskFieldVisitor visit = SummingVisitor(sum);
  for (auto _ : state) f.dm->CrawlFields(visit);
  benchmark::DoNotOptimize(sum);
}

void BM_BaselineFlatWalk(benchmark::State& state) {
  const auto& f = F();
  int64_t sum = 0;
  const MaskFieldVisitor visit = SummingVisitor(sum);
  for (auto _ : state) {
    for (const auto& [m, field] : f.walked) visit(*m, *field, 0);
  }
  benchmark::DoNotOptimize(sum);
}

}  // namespace datamodel_bench

BENCHMARK(datamodel_bench::BM_FieldByFullApiName)->Threads(8)->UseRealTime();
BENCHMARK(datamodel_bench::BM_TableFieldByFullApiName)->Threads(8)->UseRealTime();
BENCHMARK(datamodel_bench::BM_BaselineHashMap)->Threads(8)->UseRealTime();
BENCHMARK(datamodel_bench::BM_CrawlFields)->Threads(8)->UseRealTime();
BENCHMARK(datamodel_bench::BM_BaselineFlatWalk)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  using namespace datamodel_bench;
  benchmark::Initialize(&argc, argv);
  F();
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "%zu names, %lld fields per walk; 8 threads; times are wall time per unit of all threads "
      "together\n",
      F().names.size(), static_cast<long long>(F().fieldsPerWalk));
  reporter.Ratio("field lookup by full API name", "BM_FieldByFullApiName", "BM_BaselineHashMap", 1,
                 "lookup");
  reporter.Ratio("  the same, table known", "BM_TableFieldByFullApiName", "BM_BaselineHashMap", 1,
                 "lookup");
  reporter.Ratio("field walk", "BM_CrawlFields", "BM_BaselineFlatWalk",
                 static_cast<double>(F().fieldsPerWalk), "field");
  return 0;
}
