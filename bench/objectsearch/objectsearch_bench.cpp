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
//             ours), then the list load and the rendering of its 100 hits
//             (checked to be ours) with the same load settings, masks and
//             output options
// Both run alternately on each of 1 and 8 threads; the figures are p50
// and p95 per search in milliseconds, and ours over the baseline at p50
// (target at most 1.3). Run under taskset on the cores you were given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/group/group.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/object/index_document.h"
#include "api/object/load_context.h"
#include "api/object/object.h"
#include "api/object/object_load.h"
#include "api/object/object_rights.h"
#include "api/object/object_to_api.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/search/dispatch.h"
#include "api/search/object_search.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/search_result.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"
#include "paired.h"

namespace {

using namespace vyro;
using global::Context;
namespace bj = boost::json;

constexpr int kPools = 200;
constexpr int kReadablePools = 100;
constexpr int kGroups = 20;
constexpr int kCollections = 4000;
constexpr int kWords = 2000;
constexpr int kRounds = 30;  // per thread and side
const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who) {
  auto r = std::make_shared<acl::Right>();
  r->Who = std::move(who);
  r->Active = true;
  auto read = std::make_shared<acl::RightItemApi>();
  read->ObjecttypeApiIds = base::IntArr{1};
  auto mask = std::make_shared<acl::RightItemApi>();
  mask->CompiledMaskIds = base::IntArr{101};
  r->Rights = acl::AclItemRights{{"read", read}, {"mask", mask}};
  return r;
}

std::string Word(int i) { return "w" + std::to_string(i); }

struct World {
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  const datamodel::Mask* mask = nullptr;
  Context root, user;
};

World Build(const Context& base) {
  World w;
  w.model->Id = 9;
  datamodel::Table& t = datamodel::testing::AddTable(*w.model, "item", 1);
  t.Pool = true;
  datamodel::testing::AddColumn(t, "title", "text", 11);
  datamodel::testing::AddColumn(t, "n", "number", 12);
  datamodel::Mask& m = datamodel::testing::AddMask(t, "item", 101, true);
  datamodel::Field& title = datamodel::testing::AddField(m, *t.ColumnByApiId(11));
  title.StandardOrder = 1;
  title.SearchExpert = title.SearchFulltext = true;
  datamodel::testing::AddField(m, *t.ColumnByApiId(12)).SearchExpert = true;
  w.model->Enrich(Context());
  w.mask = &m;
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = 1;
  ot->Table = &t;
  objecttype::ObjecttypeList types{ot};
  pool::PoolList pools;
  for (int i = 1; i <= kPools; ++i) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = i;
    p->CompiledRightList.push_back(
        Row(acl::Who::NewWhoFromId({}, i <= kReadablePools ? 101 + i % kGroups : 900)));
    pools.push_back(p);
  }
  auto u = std::make_shared<user::User>();
  u->Id = 2;
  user::GroupList groups;
  for (int g = 0; g < kGroups; ++g) {
    auto grp = std::make_shared<group::Group>();
    grp->Id = 101 + g;
    groups.push_back(grp);
  }
  u->CompiledGroupList = groups;
  user::Session s;
  s.UserId = 2;
  s.User = u;
  auto r = std::make_shared<user::User>();
  r->Id = 1;
  r->SystemRights["system.root"] = {};
  user::Session rs;
  rs.UserId = 1;
  rs.User = r;
  const Context ctx = types.Context(datamodel::ContextCurrent(base, w.model))
                          .WithValue(pool::kPoolListKey, pools)
                          .WithValue(tag::kTagListKey, tag::TagList{});
  w.user = ctx.WithValue(user::kSessionKey, std::move(s));
  w.root = ctx.WithValue(user::kSessionKey, std::move(rs));
  return w;
}

void Bulk(const indexer::ESClient& es, const Context& ctx, const std::string& body) {
  const auto reply = es.Request(ctx, "POST", "/_bulk", body);
  if (reply.status != 200 || reply.body.find("\"errors\":true") != std::string::npos) {
    std::fprintf(stderr, "bulk failed: %s\n", reply.body.substr(0, 500).c_str());
    std::exit(1);
  }
}

// Rows, values and index documents of n objects.
void Fill(database::testing::TestDB& db, const indexer::ESClient& es, const World& w,
          const systemconfig::IndexNames& names, int n) {
  std::string sql;
  for (int p = 1; p <= kPools; ++p) {
    sql +=
        "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
        "owner_user_id, private_transitions, private_tags, private_acl) VALUES (" +
        std::to_string(p) +
        ", 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 900001, FALSE, FALSE, FALSE);";
  }
  db.Exec(setup::testing::ObjectRows({{1, 1, 1}}) + sql);
  db.Exec("UPDATE object SET pool_id = 2 WHERE id = 1");
  std::mt19937 rng(7);
  // Zipf over the vocabulary: word k with weight 1/k.
  std::vector<double> weights;
  for (int k = 1; k <= kWords; ++k) weights.push_back(1.0 / k);
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  int64_t valueId = 0;
  for (int from = 1; from <= n; from += 500) {
    std::string objects, values;
    for (int sid = from; sid < std::min(n + 1, from + 500); ++sid) {
      const std::string s = std::to_string(sid);
      if (sid > 1) {
        objects += std::string(objects.empty() ? "" : ",") + "(" + s + ", 900001, 1, " + s +
                   ", 1, FALSE, TRUE, " + s + ", 900001, CURRENT_TIMESTAMP, '', '', 'u" + s +
                   "', " + std::to_string(sid % kPools + 1) + ")";
      }
      const std::string title =
          Word(zipf(rng) + 1) + " " + Word(zipf(rng) + 1) + " " + Word(zipf(rng) + 1);
      const int64_t titleId = ++valueId, numberId = ++valueId;
      values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(titleId) + ", " + s +
                ", 900001, 11, 1, NULL, '" + title + "'),(" + std::to_string(numberId) + ", " + s +
                ", 900001, 12, " +
                std::to_string(static_cast<int>(datamodel::types::ValueType::kNumber)) + ", " +
                std::to_string(sid % 10000) + ", NULL)";
    }
    if (!objects.empty()) {
      db.Exec(
          "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
          "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
          "comment_deleted, uuid, pool_id) VALUES " +
          objects);
    }
    db.Exec(
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text) "
        "VALUES " +
        values);
  }
  vcontext::Output out = vcontext::OutputIndex(w.root);
  out.Mask = w.mask;
  out.StandardLangs = w.root.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  for (int from = 1; from <= n; from += 1000) {
    object::ObjectList list;
    for (int sid = from; sid < std::min(n + 1, from + 1000); ++sid) {
      auto o = std::make_shared<object::Object>();
      o->SystemObjectId = sid;
      list.push_back(o);
    }
    std::string body;
    database::ExecReadTX(w.root, [&](database::Tx& tx) {
      object::LoadContext lc = object::LoadContextByFormat("index");
      lc.Mask = w.mask;
      object::Load(tx.Ctx(), list, lc);
      auto cache = object::NewRenderCache();
      for (auto& o : list) {
        o->CompiledRightList = object::CompileRightList(tx.Ctx(), *o);
        body +=
            json::Write(bj::object{
                {"index",
                 bj::object{{"_index", names.ObjectRead},
                            {"_id", "object:item:item:" + std::to_string(o->SystemObjectId)}}}}) +
            "\n" + json::Write(object::IndexDocument(tx.Ctx(), *o, out, cache)) + "\n";
      }
    });
    Bulk(es, w.root, body);
  }
  std::string body;
  for (int id = 1; id <= kCollections; ++id) {
    const bool readable = id % 2 == 0;
    bj::object doc{{"_basetype", "collection"},
                   {"collection", bj::object{{"_id", id}}},
                   {"__who_read", bj::array{readable ? "group:" + std::to_string(101 + id % kGroups)
                                                     : std::string("user:99")}}};
    body += json::Write(
                bj::object{{"index", bj::object{{"_index", names.BaseRead},
                                                {"_id", "collection:" + std::to_string(id)}}}}) +
            "\n" + json::Write(doc) + "\n";
  }
  Bulk(es, w.root, body);
  if (es.Request(w.root, "POST", "/_refresh", "").status != 200) std::exit(1);
}

std::string Request(int word) {
  return R"({"search": [{"type": "match", "mode": "fulltext", "string": ")" + Word(word) +
         R"("}, {"type": "range", "field": "item.n", "from": 1000, "to": 9000}],
    "sort": [{"field": "item.n", "order": "desc"}], "limit": 100, "format": "long"})";
}

struct Sample {
  std::vector<double> ours, base, body;
  size_t hits = 0;
};

// One search of ours and one of the baseline, alternately first.
void Pair(const World& w, const indexer::ESClient& es, int word, bool oursFirst, Sample& out) {
  search::SearchRequest req;
  json::Decode(json::ParseStrict(Request(word)), req);
  indexer::SearchSource body;
  std::vector<int64_t> sids, baseSids;
  auto ours = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const search::SearchResponsePtr res = search::Search(tx.Ctx(), req);
      sids.clear();
      const bj::value answer = res->ToJson();
      for (const auto& o : answer.at("objects").as_array()) {
        sids.push_back(o.at("_system_object_id").to_number<int64_t>());
      }
    });
  };
  auto capture = [&] {
    search::SearchRequest again;
    json::Decode(json::ParseStrict(Request(word)), again);
    again.IncludeDeleted = false;
    search::SearchObject notDeleted;
    notDeleted.Type = "in";
    notDeleted.Fields = {"_latest_version_deleted_at"};
    notDeleted.In = {nullptr};
    again.AddSearchObject(notDeleted);
    again.SourceFields = {"__object_id_maskfilter"};
    database::ExecReadTX(
        w.user, [&](database::Tx& tx) { body = search::ElasticSearchSource(tx.Ctx(), again); });
  };
  auto base = [&] {
    const Context ctx = global::WithTimers(w.user);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const elastic::SearchResult r = es.Search(tx.Ctx(), "", body);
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
      object::Load(tx.Ctx(), list, lc);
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
  if (oursFirst) {
    a = bench::SecondsOfCall(ours);
    b = bench::SecondsOfCall(base);
  } else {
    b = bench::SecondsOfCall(base);
    a = bench::SecondsOfCall(ours);
  }
  if (baseSids != sids) {
    std::fprintf(stderr, "the baseline's body found other hits than ours (%zu against %zu)\n",
                 baseSids.size(), sids.size());
    std::exit(1);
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

void Measure(const World& w, const indexer::ESClient& es, int threads) {
  std::vector<Sample> samples(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Common words of the vocabulary, so that each search has its 100 hits.
        Pair(w, es, 1 + (t + i) % 5, (i + t) % 2 == 0, samples[t]);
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

}  // namespace

int main() {
  global::G().Logger = logging::Logger();  // quiet
  global::G().Config.Vyro.Name = "vyro";
  global::G().Config.Vyro.Resources = kResources;
  const char* env = std::getenv("OBJECTS");
  const int n = env != nullptr ? std::atoi(env) : 100000;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  search::InstallObjectSearch();
  database::testing::TestDB db("sqlite3");
  db.Exec(setup::testing::SchemaScript(db.pg()));
  base::test::TempDir dir;
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.path().string()};
  auto es = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
  global::G().Set(indexer::kElasticKey, es);
  systemconfig::Config sc;
  sc.UUID = "bench";
  sc.IndexVersions = {1, 1, 1, 1};
  sc.CompileIndexNames();
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  baseconfig::LanguageConfig l;
  l.Language = loca::LanguageTag::Parse("de-DE");
  bc->DatabaseLanguages.push_back(l);
  const Context base = sc.Context(Context()).With(baseconfig::kBaseConfigKey, bc);
  const World w = Build(base);
  indexer::IndexSettings s;
  std::ifstream in(kResources + "/indexer/index_settings.json");
  json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
  s.Mappings = datamodel::readFieldMapping(w.root, "base_mapping");
  es->SetupIndex(w.root, sc.IndexNames.BaseRead, s);
  s.Mappings = datamodel::ObjectMappings(w.root);
  es->SetupIndex(w.root, sc.IndexNames.ObjectRead, s);
  const double fill = bench::SecondsOfCall([&] { Fill(db, *es, w, sc.IndexNames, n); });
  std::printf(
      "sqlite3: %d objects in %d pools (%d readable), %d of %d collections readable; "
      "filled in %.0f s\n",
      n, kPools, kReadablePools, kCollections / 2, kCollections, fill);
  Measure(w, *es, 1);
  Measure(w, *es, 8);
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  return 0;
}
