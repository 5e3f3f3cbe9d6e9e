// One object search of a plain user, end to end inside the server: N
// stored objects (default 100,000; OBJECTS=n) of a pool-managed type in
// 200 pools, indexed with their index documents into the embedded engine;
// the user is in 20 groups that read and may use the mask in 100 of the
// pools, and reads 2,000 of 4,000 collections in the base index. The
// search: a match element on the full text (a word of a Zipf vocabulary),
// a range element on a number, a sort on it, 100 hits in "long".
//   ours      Search of the dispatch in a read transaction: the read
//             filter and best-mask filter compiled, the body built, the
//             engine asked, the hits loaded and rendered
//   body      of ours, the engine body with its filters alone (read
//             filter with the collection read-back, best-mask filter),
//             printed beside
//   baseline  the engine's own time for the identical body (captured from
//             ours) on the object index that ours asks, then the list load
//             and the rendering of its 100 hits (checked to be ours) with
//             the same load settings, masks and output options
// Both run alternately on each of 1 and 8 threads; the figures are p50
// and p95 per search in milliseconds, and ours over the baseline at p50
// (target at most 1.3). Run under taskset on the cores you were given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "elastic/search_result.h"
#include "json/codec.h"
#include "json/json.h"
#include "object_search_fixture.h"
#include "paired.h"

namespace objectsearch_bench {

using namespace vyro;
using namespace vyro::bench::objectsearch;
using global::Context;
namespace bj = boost::json;

constexpr int kRounds = 30;  // per thread and side

struct Sample {
  std::vector<double> ours, base, body;
  size_t hits = 0;
};

// One search of ours and one of the baseline, alternately first.
void Pair(const World& w, const indexer::ESClient& es, const std::string& index, int word,
          bool oursFirst, Sample& out) {
  search::SearchRequest req;
  json::Decode(json::ParseStrict(Request(word)), req);
  indexer::SearchSource body;
  std::vector<int64_t> sids, baseSids;
  auto ours = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const search::SearchResponsePtr res = search::Search(tx, req);
      sids.clear();
      const bj::value answer = res->ToJson();
      for (const auto& o : answer.at("objects").as_array()) {
        sids.push_back(o.at("_system_object_id").to_number<int64_t>());
      }
    });
  };
  auto capture = [&] { body = EngineBody(w.user, Request(word)); };
  auto base = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const elastic::SearchResult r = es.Search(tx.Ctx(), index, body);
      // The hits to objects as ours makes them: table and mask of the
      // document id, none of these documents being built from an older
      // version.
      const auto dm = tx.Ctx().FindShared(datamodel::kCurrentKey);
      object::ObjectList list;
      baseSids.clear();
      for (const elastic::SearchHit& h : r.Hits->Hits) {
        const search::ObjectDocID id = search::parseObjectElasticDocID(h.Id);
        list.push_back(object::NewObject(dm, id.SystemObjectId, id.Table, id.Mask));
        baseSids.push_back(id.SystemObjectId);
      }
      object::LoadContext lc = object::LoadContextByFormat("long");
      object::Load(tx, list, lc);
      vcontext::Output out = vcontext::OutputByFormat(tx.Ctx(), "long");
      out.User = user::SessionFromContext(tx.Ctx())->User;
      out.StandardLangs = tx.Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
      out.PrefLang = user::PrefLangOf(tx.Ctx(), user::SessionFromContext(tx.Ctx()));
      auto cache = object::NewRenderCache();
      bj::array all;
      for (auto& o : list)
        all.push_back(object::ObjectToApi(tx.Ctx(), *o, out, cache)->MarshalJSONValue());
    });
  };
  out.body.push_back(bench::SecondsOfCall(capture) * 1e3);
  ours();  // untimed: warms both sides alike
  double a = 0, b = 0;
  // The sort is not total: ties go by segment and document, and a merge of
  // the engine's segments between the two searches may let other tied
  // documents fill the page's end. Such a pair is run again.
  for (int attempt = 1;; ++attempt) {
    if (oursFirst) {
      a = bench::SecondsOfCall(ours);
      b = bench::SecondsOfCall(base);
    } else {
      b = bench::SecondsOfCall(base);
      a = bench::SecondsOfCall(ours);
    }
    std::vector<int64_t> a1 = sids, b1 = baseSids;
    std::sort(a1.begin(), a1.end());
    std::sort(b1.begin(), b1.end());
    if (a1 == b1) break;
    if (attempt == 5) {
      std::fprintf(stderr, "the baseline's body found other hits than ours (%zu against %zu)\n",
                   baseSids.size(), sids.size());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  out.ours.push_back(a * 1e3);
  out.base.push_back(b * 1e3);
  out.hits += sids.size();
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
      for (int i = 0; i < kRounds; ++i) {
        // Common words of the vocabulary, so that each search has its 100 hits.
        Pair(w, es, index, 1 + (t + i) % 5, (i + t) % 2 == 0, samples[t]);
      }
    });
  }
  for (auto& th : pool) th.join();
  Sample all;
  for (auto& s : samples) {
    all.ours.insert(all.ours.end(), s.ours.begin(), s.ours.end());
    all.base.insert(all.base.end(), s.base.begin(), s.base.end());
    all.body.insert(all.body.end(), s.body.begin(), s.body.end());
    all.hits += s.hits;
  }
  const Stat o = Of(all.ours), b = Of(all.base), f = Of(all.body);
  std::printf(
      "  %d thread(s): ours p50 %7.2f ms p95 %7.2f ms | baseline p50 %7.2f ms p95 %7.2f ms | "
      "ours/baseline p50 %.2f (target <= 1.3) | %.1f hits per search\n"
      "               of ours, the body with its filters (read filter, best mask) p50 %7.2f ms "
      "p95 %7.2f ms\n",
      threads, o.p50, o.p95, b.p50, b.p95, o.p50 / b.p50,
      static_cast<double>(all.hits) / static_cast<double>(all.ours.size()), f.p50, f.p95);
}

}  // namespace objectsearch_bench

int main() {
  using namespace objectsearch_bench;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  const Fixture fx(Options{});
  std::printf(
      "sqlite3: %d objects in %d pools (%d readable), %d of %d collections readable; "
      "filled in %.0f s\n",
      fx.Objects(), kPools, kReadablePools, kCollections / 2, kCollections, fx.FillSeconds());
  Measure(fx.W(), fx.Es(), fx.Names().ObjectRead, 1);
  Measure(fx.W(), fx.Es(), fx.Names().ObjectRead, 8);
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
