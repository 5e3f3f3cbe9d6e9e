// The cost of facets on an object search of a plain user, end to end
// inside the server, on the fixture of the object search benchmark (N
// items, default 100,000, OBJECTS=n) with a "shelf" number of 50 values
// and a link "place" to 10,000 places. The search is the object search
// benchmark's one (a full-text word, a range on n, a sort, 100 hits in
// "long"); the facets are a "term" facet on the shelf and two
// "linked_object" facets, on "_pool" and on the place link (default limit
// 10 each).
//   plain     Search of the dispatch in a read transaction, no facets
//   facets    the same with the three facets: the aggregations added to
//             the body, the engine's buckets read, the places of the
//             terms loaded and rendered in one batch
//   added     facets minus plain, at p50
//   baseline  the engine's own time for the same body with size 0 (the
//             facets' aggregations alone; the body captured as Search
//             builds it, on the object index that Search asks), then the
//             one batch load of the places that the answer names, with the
//             "standard" load settings, rendered with the standard output
//             options (API form and text)
// The four calls of a round (plain, facets, baseline, and the size-0 body
// without aggregations, which is the matching that both include) run in
// a rotating order. Printed: p50 and p95 of each in milliseconds, and
// added over the baseline at p50 (target at most 1.3; above reads
// slower). Because the size-0 body still matches the documents, which
// "added" does not pay again, a stricter ratio is printed beside it:
// added over (baseline minus the matching alone), and the median of the
// rounds' own ratios. On SQLite and, with VYRO_TEST_PG_DSN set
// (scripts/test-servers), on PostgreSQL. Run under taskset on the cores
// you were given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/standard.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "api/vcontext/output.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"
#include "object_search_fixture.h"
#include "paired.h"

namespace facet_bench {

using namespace vyro;
using namespace vyro::bench::objectsearch;
using global::Context;
namespace bj = boost::json;

constexpr int kPlaces = 10000;
constexpr int kRounds = 40;  // per thread and side

const std::string kFacets = R"(, "aggregations": {
    "shelf": {"type": "term", "field": "item.shelf"},
    "pools": {"type": "linked_object", "field": "_pool"},
    "places": {"type": "linked_object", "field": "item.place"}})";

struct Sample {
  std::vector<double> plain, facets, base, match;
  std::vector<double> baseEngine, baseLoad;          // the baseline's two parts
  std::vector<double> engineFacets, engineAggsRead;  // timers of ours with facets
  std::vector<double> enginePlain;
  size_t terms = 0, places = 0;
};

double TimerMs(const Context& ctx, std::string_view name) {
  const auto t = ctx.Get(global::kTimersKey).Get(name);
  return t != nullptr ? std::chrono::duration<double, std::milli>(t->Elapsed()).count() : 0;
}

// The ids of the places that the facet answer names, and the number of
// terms of all three facets.
std::vector<int64_t> PlacesOf(const bj::value& answer, size_t& terms) {
  std::vector<int64_t> ids;
  const bj::object& aggs = answer.at("aggregations").as_object();
  terms += aggs.at("shelf").at("terms").as_array().size();
  terms += aggs.at("pools").at("linked_objects").as_array().size();
  for (const auto& t : aggs.at("places").at("linked_objects").as_array()) {
    ids.push_back(t.at("_id").to_number<int64_t>());
    if (!t.as_object().contains("text") || t.at("_linked_object").is_null()) {
      std::fprintf(stderr, "place term without its loaded object: %s\n", json::Write(t).c_str());
      std::exit(1);
    }
  }
  terms += ids.size();
  return ids;
}

// One round: the four calls in the order that `first` rotates.
void Round(const World& w, const indexer::ESClient& es, const std::string& index, int word,
           int first, Sample& out) {
  search::SearchRequest plainReq, facetReq;
  json::Decode(json::ParseStrict(Request(word)), plainReq);
  json::Decode(json::ParseStrict(Request(word, kFacets)), facetReq);
  indexer::SearchSource aggsBody = EngineBody(w.user, Request(word, kFacets));
  aggsBody.Body.Size(0);
  indexer::SearchSource matchBody = EngineBody(w.user, Request(word));
  matchBody.Body.Size(0);
  const datamodel::Mask* placeMask = w.model->MaskByApiId(102);
  std::vector<int64_t> places;
  size_t terms = 0;

  auto run = [&](search::SearchRequest& req, bool facets) {
    search::SearchRequest copy = req;
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const search::SearchResponsePtr res = search::Search(tx, copy);
      const bj::value answer = res->ToJson();
      if (answer.at("objects").as_array().size() != 100) {
        std::fprintf(stderr, "fewer than 100 hits for %s\n", Word(word).c_str());
        std::exit(1);
      }
      if (facets) {
        terms = 0;
        places = PlacesOf(answer, terms);
      }
    });
    if (facets) {
      out.engineFacets.push_back(TimerMs(ctx, "search-elastic"));
      out.engineAggsRead.push_back(TimerMs(ctx, "load-elastic-aggs"));
    } else {
      out.enginePlain.push_back(TimerMs(ctx, "search-elastic"));
    }
  };
  auto plain = [&] { run(plainReq, false); };
  auto facets = [&] { run(facetReq, true); };
  double engine = 0, load = 0;
  auto base = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      engine = bench::SecondsOfCall([&] {
        const elastic::SearchResult r = es.Search(tx.Ctx(), index, aggsBody);
        (void)r;
      });
      load = bench::SecondsOfCall([&] {
        object::ObjectList list;
        for (int64_t id : places) {
          auto o = std::make_shared<object::Object>();
          o->ObjectId = id;
          o->TableApiId = 2;
          o->SetMask(placeMask);
          list.push_back(o);
        }
        object::LoadContext lc = object::LoadContextByFormat("standard");
        object::Load(tx, list, lc);
        vcontext::Output opts = vcontext::OutputByFormat(tx.Ctx(), "standard");
        opts.StandardLangs = tx.Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
        const loca::LanguageTag lang = loca::LanguageTag::Make("de-DE");
        auto cache = object::NewRenderCache();
        for (auto& o : list) {
          vcontext::Output each = opts;
          const bj::value api = object::ObjectToApi(tx.Ctx(), *o, each, cache)->MarshalJSONValue();
          const std::string text = object::ObjectStandardApi(tx.Ctx(), *o, o->GetMask(), each)
                                       .String(std::span(&lang, 1));
          if (o->Id == 0 || text.empty() || api.is_null()) {
            std::fprintf(stderr, "place %lld not loaded\n", static_cast<long long>(o->ObjectId));
            std::exit(1);
          }
        }
      });
    });
  };
  auto match = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const elastic::SearchResult r = es.Search(tx.Ctx(), index, matchBody);
      (void)r;
    });
  };
  facets();  // untimed: the places the baseline loads
  const std::function<void()> calls[] = {plain, facets, base, match};
  double t[4];
  for (int k = 0; k < 4; ++k) {
    const int c = (first + k) % 4;
    t[c] = bench::SecondsOfCall(calls[c]) * 1e3;
  }
  out.plain.push_back(t[0]);
  out.facets.push_back(t[1]);
  out.base.push_back(t[2]);
  out.match.push_back(t[3]);
  out.baseEngine.push_back(engine * 1e3);
  out.baseLoad.push_back(load * 1e3);
  out.terms += terms;
  out.places += places.size();
}

struct Stat {
  double p50, p95;
};
Stat Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

void Measure(const World& w, const indexer::ESClient& es, const std::string& index, int threads) {
  std::vector<Sample> samples(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Common words of the vocabulary, so that each search has its 100 hits.
      for (int i = 0; i < kRounds; ++i)
        Round(w, es, index, 1 + (t + i) % 5, (i + t) % 4, samples[t]);
    });
  }
  for (auto& th : pool) th.join();
  Sample all;
  auto join = [](std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (auto& s : samples) {
    join(all.plain, s.plain), join(all.facets, s.facets), join(all.base, s.base);
    join(all.match, s.match), join(all.baseEngine, s.baseEngine), join(all.baseLoad, s.baseLoad);
    join(all.engineFacets, s.engineFacets), join(all.engineAggsRead, s.engineAggsRead);
    join(all.enginePlain, s.enginePlain);
    all.terms += s.terms, all.places += s.places;
  }
  const Stat p = Of(all.plain), f = Of(all.facets), b = Of(all.base), m = Of(all.match);
  const double added = f.p50 - p.p50, rounds = static_cast<double>(all.plain.size());
  // Neighbouring calls share the machine's load: the ratio of each round too.
  std::vector<double> perRound;
  for (size_t i = 0; i < all.plain.size(); ++i) {
    perRound.push_back((all.facets[i] - all.plain[i]) / all.base[i]);
  }
  std::printf(
      "  %d thread(s), %.0f rounds, %.1f facet terms per search (%.1f places loaded):\n"
      "    plain    p50 %7.2f ms p95 %7.2f ms\n"
      "    facets   p50 %7.2f ms p95 %7.2f ms   added p50 %6.2f ms\n"
      "    baseline p50 %7.2f ms p95 %7.2f ms   (engine, size 0 with the aggregations, p50 %.2f "
      "ms; load and render of the places p50 %.2f ms)\n"
      "    matching alone (size 0, no aggregations) p50 %.2f ms\n"
      "    added/baseline p50 %.2f (target <= 1.3: %s)\n"
      "    stricter: added/(baseline - matching alone) p50 %.2f\n"
      "    median over the rounds of (facets - plain)/baseline %.2f\n"
      "    of ours: engine with facets p50 %.2f ms, without %.2f ms; facets read and loaded p50 "
      "%.2f ms\n",
      threads, rounds, static_cast<double>(all.terms) / rounds,
      static_cast<double>(all.places) / rounds, p.p50, p.p95, f.p50, f.p95, added, b.p50, b.p95,
      Of(all.baseEngine).p50, Of(all.baseLoad).p50, m.p50, added / b.p50,
      added / b.p50 <= 1.3 ? "met" : "MISSED", added / (b.p50 - m.p50), bench::Median(perRound),
      Of(all.engineFacets).p50, Of(all.enginePlain).p50, Of(all.engineAggsRead).p50);
}

}  // namespace facet_bench

int main() {
  using namespace facet_bench;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  std::vector<std::string> drivers{"sqlite3"};
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    drivers.push_back("postgres");
  }
  for (const std::string& driver : drivers) {
    const Fixture fx(Options{kPlaces}, driver);
    std::printf(
        "%s: %d objects in %d pools (%d readable), %d places, %d shelves; filled in %.0f s\n",
        driver.c_str(), fx.Objects(), kPools, kReadablePools, kPlaces, kShelves, fx.FillSeconds());
    Measure(fx.W(), fx.Es(), fx.Names().ObjectRead, 1);
    Measure(fx.W(), fx.Es(), fx.Names().ObjectRead, 2);
  }
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
