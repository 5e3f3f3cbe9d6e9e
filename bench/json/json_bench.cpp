// Parsing and writing a 1 MB document of typical API records with the
// JSON module, against Boost.JSON's own parse and serializer of the
// same document in the same run (both writers fill one reused buffer).
// Reports MB/s of each and their ratio (time ours / time Boost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "json/json.h"

namespace {

namespace bjson = boost::json;

// Records shaped like the API's objects: ids, names, localized texts, tags,
// dates, numbers, flags, nulls and a little markup.
std::string MakeDocument(size_t target) {
  bjson::array objects;
  size_t size = 0;
  for (int64_t i = 1; size < target; ++i) {
    bjson::object o;
    o["_system_object_id"] = 9007199254740993 + i;
    o["_objecttype"] = "asset";
    o["_mask"] = "asset__all_fields";
    o["_version"] = i % 7 + 1;
    o["_created"] = "2024-05-17T10:11:12.123456789Z";
    o["_tags"] = bjson::array{{{"_id", i % 13}}, {{"_id", i % 5 + 100}}};
    bjson::object asset;
    asset["_id"] = i;
    asset["title"] = {{"de-DE", "Bild Nr. " + std::to_string(i) + " \xc3\xa4\xc3\xb6\xc3\xbc"},
                      {"en-US", "Picture <" + std::to_string(i) + "> & more"}};
    asset["description"] = "A longer description with \"quotes\", a tab\tand a line\nbreak.";
    asset["rating"] = 3.25 + static_cast<double>(i % 4);
    asset["published"] = i % 2 == 0;
    asset["parent"] = nullptr;
    asset["keywords"] = bjson::array{"landscape", "summer", "archive"};
    o["asset"] = std::move(asset);
    size += bjson::serialize(o).size() + 1;
    objects.push_back(std::move(o));
  }
  return bjson::serialize(
      bjson::object{{"count", objects.size()}, {"objects", std::move(objects)}});
}

template <class F>
double SecondsPerCall(F&& f) {
  using Clock = std::chrono::steady_clock;
  int64_t n = 0;
  auto start = Clock::now();
  auto end = start;
  while (end - start < std::chrono::milliseconds(500)) {
    f();
    ++n;
    end = Clock::now();
  }
  return std::chrono::duration<double>(end - start).count() / static_cast<double>(n);
}

const std::string& Document() {
  static const std::string doc = MakeDocument(1 << 20);
  return doc;
}

void Report(benchmark::State& state, double ours, double base) {
  double mb = static_cast<double>(Document().size()) / 1e6;
  state.counters["bytes"] = static_cast<double>(Document().size());
  state.counters["MB_per_s"] = mb / ours;
  state.counters["boost_MB_per_s"] = mb / base;
  state.counters["ratio"] = ours / base;  // time ours / time Boost: 1 is no cost
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Document();
  double base = SecondsPerCall([&] { benchmark::DoNotOptimize(bjson::parse(text)); });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseStrict(text));
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  Report(state, ours, base);
}
BENCHMARK(BM_Parse)->MinTime(1.0);

void Write(benchmark::State& state, bool escapeHtml) {
  const bjson::value doc = bjson::parse(Document());
  json::WriteOptions opts;
  opts.EscapeHtml = escapeHtml;
  std::string out;
  // The baseline's buffer keeps its size between calls, so that it is not
  // zeroed again; len is what the last call wrote.
  std::string buf;
  bjson::serializer sr;
  double base = SecondsPerCall([&] {
    sr.reset(&doc);
    size_t len = 0;
    while (!sr.done()) {
      if (buf.size() - len < 4096) buf.resize(buf.size() * 2 + 4096);
      len += sr.read(buf.data() + len, buf.size() - len).size();
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(len);
  });
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out.clear();
    json::WriteTo(out, doc, opts);
    benchmark::DoNotOptimize(out.data());
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  Report(state, ours, base);
}

void BM_WriteCompactHtmlEscaped(benchmark::State& state) { Write(state, true); }
void BM_WriteCompactRaw(benchmark::State& state) { Write(state, false); }
BENCHMARK(BM_WriteCompactHtmlEscaped)->MinTime(1.0);
BENCHMARK(BM_WriteCompactRaw)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
