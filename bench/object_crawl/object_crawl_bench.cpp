// The crawl of one object with 200 values over two nested levels, as every
// save walks it several times, against a plain recursive loop that hands
// the same values in the same order to the same callback (no markers, no
// contexts, no mask). Reads "of bare" as the loop's time over the crawl's:
// the limit is a crawl at most 3 times the loop, i.e. >= 0.33.
#include <memory>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "paired.h"

namespace object_crawl_bench {

using namespace vyro;
using namespace vyro::datamodel::testing;
using vyro::object::Record;
using vyro::object::Step;
using vyro::object::Value;

constexpr int kTopScalars = 19;   // top-level fields besides the nested one
constexpr int kRows = 12;         // rows of the outer nested field
constexpr int kRowScalars = 5;    // their fields besides the inner nested one
constexpr int kInnerRows = 3;     // rows of the inner nested field
constexpr int kInnerScalars = 3;  // their fields
constexpr int kValues =
    kTopScalars + 1 + kRows * (kRowScalars + 1 + kInnerRows * kInnerScalars);  // 200
constexpr int kCrawlsPerCall = 2000;

struct Fixture {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  std::shared_ptr<object::Object> o = std::make_shared<object::Object>();
  datamodel::Mask* mask = nullptr;

  // Texts, strings and numbers by turns, as an object type's fields are.
  static const char* TypeOf(int i) {
    static const char* types[] = {"text", "string", "number", "text_oneline", "boolean"};
    return types[i % 5];
  }
  static std::shared_ptr<Value> Filled(const datamodel::Mask& m, const datamodel::Field& f, int i) {
    auto v = object::NewValue(&m, f);
    if (v->Type == datamodel::types::ValueType::kNumber) {
      v->ValueInt = i;
    } else if (v->Type == datamodel::types::ValueType::kBoolean) {
      v->ValueBool = i % 2 == 0;
    } else {
      v->ValueText = "value " + std::to_string(i);
    }
    return v;
  }

  Fixture() {
    datamodel::Table& t = AddTable(*dm, "work", 1);
    int64_t api = 100;
    mask = &AddMask(t, "standard", 1, true);
    for (int i = 0; i < kTopScalars; ++i) {
      AddField(*mask, AddColumn(t, "c" + std::to_string(i), TypeOf(i), ++api));
    }
    datamodel::Table& rowsT = AddNested(t, "parts", ++api, 2);
    datamodel::Field& rowsF = AddField(*mask, *t.ColumnByApiId(api));
    datamodel::Mask& rowMask = AddSubMask(rowsF);
    for (int i = 0; i < kRowScalars; ++i) {
      AddField(rowMask, AddColumn(rowsT, "r" + std::to_string(i), TypeOf(i), ++api));
    }
    datamodel::Table& innerT = AddNested(rowsT, "notes", ++api, 3);
    datamodel::Field& innerF = AddField(rowMask, *rowsT.ColumnByApiId(api));
    datamodel::Mask& innerMask = AddSubMask(innerF);
    for (int i = 0; i < kInnerScalars; ++i) {
      AddField(innerMask, AddColumn(innerT, "n" + std::to_string(i), TypeOf(i + 1), ++api));
    }
    dm->Enrich(global::Context());

    o->SetMask(mask);
    o->Record = std::make_shared<Record>();
    int n = 0;
    for (int i = 0; i < kTopScalars; ++i) {
      o->Record->push_back(Filled(*mask, *mask->Fields[i], n++));
    }
    auto rows = object::NewValue(mask, rowsF);
    for (int r = 0; r < kRows; ++r) {
      auto row = std::make_shared<Record>();
      for (int i = 0; i < kRowScalars; ++i)
        row->push_back(Filled(rowMask, *rowMask.Fields[i], n++));
      auto inner = object::NewValue(&rowMask, innerF);
      for (int k = 0; k < kInnerRows; ++k) {
        auto innerRow = std::make_shared<Record>();
        for (int i = 0; i < kInnerScalars; ++i) {
          innerRow->push_back(Filled(innerMask, *innerMask.Fields[i], n++));
        }
        inner->Nested.push_back(innerRow);
      }
      row->push_back(inner);
      rows->Nested.push_back(row);
    }
    o->Record->push_back(rows);
  }
};

// What a walk over values does per value: decide whether it is empty and
// read its content, as the saving and index walks do.
struct Sink {
  int64_t kept = 0, bytes = 0;
  Step operator()(const Value& v) {
    if (v.IsZero()) return Step::kContinue;
    ++kept;
    if (v.ValueText) bytes += static_cast<int64_t>(v.ValueText->size());
    if (v.ValueInt) bytes += *v.ValueInt;
    return Step::kContinue;
  }
};

void PlainLoop(const Record& r, const object::CrawlFn& cb) {
  for (const auto& v : r) {
    cb(*v);
    for (const auto& row : v->Nested) PlainLoop(*row, cb);
  }
}

}  // namespace object_crawl_bench

int main(int argc, char** argv) {
  using namespace object_crawl_bench;
  benchmark::Initialize(&argc, argv);
  static Fixture f;
  static Sink ours, base;
  static const object::CrawlFn oursFn = [](Value& v) { return ours(v); };
  static const object::CrawlFn baseFn = [](Value& v) { return base(v); };
  object::ValueContext state;
  state.Mask = f.mask;
  // Both walks hand out the same values.
  int crawled = 0, looped = 0;
  object::Crawl(
      *f.o,
      [&](Value& v) {
        crawled += v.Type != datamodel::types::ValueType::kRecord &&
                   v.Type != datamodel::types::ValueType::kRecordEnd &&
                   v.Type != datamodel::types::ValueType::kNestedEnd;
        return Step::kContinue;
      },
      state);
  PlainLoop(*f.o->Record, [&](Value&) {
    ++looped;
    return Step::kContinue;
  });
  if (crawled != kValues || looped != kValues) {
    std::fprintf(stderr, "fixture: crawl %d, loop %d, want %d values\n", crawled, looped, kValues);
    return 1;
  }
  vyro::bench::Paired paired;
  // Units of 1000 values: "us/kv" reads as nanoseconds per value.
  paired.Add(
      "crawl, 200 values, 2 nested levels", kValues * double(kCrawlsPerCall) / 1000, "kv", 1.0 / 3,
      [&] {
        for (int i = 0; i < kCrawlsPerCall; ++i) object::Crawl(*f.o, oursFn, state);
      },
      [&] {
        for (int i = 0; i < kCrawlsPerCall; ++i) PlainLoop(*f.o->Record, baseFn);
      });
  paired.Run();
  std::printf("sizeof(Value) %zu, sizeof(Object) %zu; kept %lld / %lld\n", sizeof(Value),
              sizeof(object::Object), static_cast<long long>(ours.kept),
              static_cast<long long>(base.kept));
  return 0;
}
