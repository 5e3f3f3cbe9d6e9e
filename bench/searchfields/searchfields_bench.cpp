// The search fields on a version of 50 object types with 40 columns each
// (5 file columns, 10 links to other object types, 25 value columns; every
// fifth type hierarchical, every other with pool and tags):
//   first compile of every table's fields   time and memory per table, on a
//                                            fresh version each round (no
//                                            baseline: it runs once per version)
//   request merge over all 50 object types  (no "objecttypes": every type in
//                                            list order, names written back,
//                                            aliases looked up) against
//                                            inserting the same name-to-field
//                                            pairs (views of the cached names,
//                                            field pointers) into a hash map
//                                            reserved the same way; "of bare" is the
//                                            baseline's time over ours, target
//                                            >= 0.5 (at most twice its time)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/objecttype/objecttype.h"
#include "api/search/search_field.h"
#include "core/global/context.h"
#include "paired.h"

namespace searchfields_bench {

using namespace vyro::datamodel;
using namespace vyro::datamodel::testing;
namespace search = vyro::search;

constexpr int kTables = 50;

std::shared_ptr<Datamodel> Model() {
  static const char* const kValueTypes[] = {"text",      "string",  "number",       "date",
                                            "text_l10n", "boolean", "text_oneline", "datetime"};
  auto dm = std::make_shared<Datamodel>();
  int64_t id = 1;
  for (int t = 0; t < kTables; ++t) {
    Table& table = AddTable(*dm, "type" + std::to_string(t), id++);
    table.Hierarchical = t % 5 == 0;
    table.Pool = table.Tags = t % 2 == 0;
  }
  for (int t = 0; t < kTables; ++t) {
    Table& table = *dm->Tables[t];
    for (int c = 0; c < 25; ++c)
      AddColumn(table, "col" + std::to_string(c), kValueTypes[c % 8], id++);
    for (int c = 0; c < 5; ++c) AddColumn(table, "file" + std::to_string(c), "files", id++);
    for (int c = 0; c < 10; ++c) {
      AddLink(table, "link" + std::to_string(c), *dm->Tables[(t + 1 + c * 3) % kTables], id++);
    }
    Mask& m = AddMask(table, "standard", id++, true);
    for (const auto& col : table.Columns) AddField(m, *col);
  }
  for (int t = 0; t < kTables; ++t) {
    for (const auto& f : dm->Tables[t]->Masks[0]->Fields) {
      if (f->Column->Type == "link") f->LinkMask = f->Column->OtherTable->Masks[0].get();
    }
  }
  dm->Enrich(vyro::global::Context());
  return dm;
}

// withMasks: the tables' generated all-fields masks are built inside the
// measured compile (as on a fresh version); else they are built ahead.
void FirstCompile(bool withMasks) {
  std::vector<double> seconds, bytes;
  size_t fields = 0;
  for (int round = 0; round < 7; ++round) {
    auto dm = Model();
    if (!withMasks) {
      for (const auto& t : dm->Tables) t->AllFieldsMaskWithSystemColumns();
    }
    const size_t before = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    fields = 0;
    for (const auto& t : dm->Tables) fields += search::CompileSearchFields(*t).size();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    bytes.push_back(static_cast<double>(mallinfo2().uordblks - before));
  }
  std::printf("first compile%s: %.3f ms/table, %.0f KiB/table (medians of 7, %zu fields/table)\n",
              withMasks ? "" : " (all-fields masks built ahead)",
              vyro::bench::Median(seconds) * 1e3 / kTables,
              vyro::bench::Median(bytes) / 1024 / kTables, fields / kTables);
}

}  // namespace searchfields_bench

int main(int argc, char** argv) {
  using namespace searchfields_bench;
  benchmark::Initialize(&argc, argv);
  std::printf("load: %s\n", vyro::bench::LoadAverage().c_str());
  FirstCompile(true);
  FirstCompile(false);

  auto dm = Model();
  auto list = std::make_shared<vyro::objecttype::ObjecttypeList>();
  for (const auto& t : dm->Tables) {
    auto ot = std::make_shared<vyro::objecttype::Objecttype>();
    ot->ApiId = t->ApiId;
    ot->Table = t.get();
    list->push_back(ot);
  }
  const auto ctx =
      ContextCurrent(vyro::global::Context(), dm).With(vyro::objecttype::kObjecttypeListKey, list);
  // The pairs the merge inserts, in its order; the caches filled first. The
  // merge refers to the cached tables' names and fields, so the pairs do
  // too.
  std::vector<std::pair<std::string_view, const search::SearchField*>> pairs;
  std::vector<std::vector<std::string>> names;
  for (const auto& t : dm->Tables) {
    const search::SearchFields& f = search::CompileSearchFields(*t);
    names.push_back(f.Names());
    for (const auto& n : names.back()) pairs.emplace_back(n, f.Find(n));
  }
  {
    std::vector<std::string> none;
    const auto r = search::CompileRequestSearchFields(ctx, none);
    std::printf("request merge: %zu pairs into %zu fields\n", pairs.size(), r.Fields.size());
  }

  constexpr int kRequests = 20;
  vyro::bench::Paired paired;
  paired.Add(
      "request merge, 50 object types", kRequests, "rq", 0.5,
      [&] {
        for (int i = 0; i < kRequests; ++i) {
          std::vector<std::string> none;
          benchmark::DoNotOptimize(search::CompileRequestSearchFields(ctx, none));
        }
      },
      [&] {
        for (int i = 0; i < kRequests; ++i) {
          std::unordered_map<std::string_view, const search::SearchField*> m;
          m.reserve(pairs.size());
          for (const auto& [n, f] : pairs) m.try_emplace(n, f);
          benchmark::DoNotOptimize(m);
        }
      });
  paired.Run();
  return 0;
}
