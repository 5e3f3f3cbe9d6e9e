// Benchmark support: the indexed fixture of the object search benchmarks.
// N stored objects of a pool-managed type "item" in 200 pools, indexed
// with their index documents into the embedded engine on a SQLite
// database; a plain user in 20 groups that read and may use the mask in
// 100 of the pools, and reads 2,000 of 4,000 collections in the base
// index. An item has a title of three words of a Zipf vocabulary and a
// number n = id % 10,000.
//
// With Options::LinkedObjects > 0 an item also has a "shelf" number (one
// of 50, Zipf) and a link "place" to one of that many objects of the table
// "place" (Zipf), the pools have names and the base configuration a
// frontend language: the fields a facet search groups by. Without it the model and the rows are
// exactly the plain ones.
//
// One Fixture at a time: it installs the object search and puts its
// database and its engine client into G() for its lifetime.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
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
#include "api/object/codec/index_document.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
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
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"
#include "paired.h"
#include "sessions.h"

namespace vyro::bench::objectsearch {

using global::Context;
namespace bj = boost::json;

constexpr int kPools = 200;
constexpr int kReadablePools = 100;
constexpr int kGroups = 20;
constexpr int kCollections = 4000;
constexpr int kWords = 2000;
constexpr int kShelves = 50;
// Object ids of the places start above every item.
constexpr int64_t kPlaceBase = 1000000;
// Value ids of the places' names start above every item's.
constexpr int64_t kPlaceValueBase = 1000000000;
inline const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

struct Options {
  int LinkedObjects = 0;  // places; 0: the plain model
};

// The row of a readable pool: "read" on items, the use of the item mask.
inline std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who) {
  return bench::ReadAndMaskRow(std::move(who), 1, {101});
}

inline std::string Word(int i) { return "w" + std::to_string(i); }

struct World {
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  const datamodel::Mask* mask = nullptr;
  Context root, user;
};

inline World Build(const Context& base, const Options& opt) {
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
  datamodel::Mask* place = nullptr;
  datamodel::Table* placeT = nullptr;
  if (opt.LinkedObjects > 0) {
    datamodel::testing::AddField(m, datamodel::testing::AddColumn(t, "shelf", "number", 13))
        .SearchExpert = true;
    placeT = &datamodel::testing::AddTable(*w.model, "place", 2);
    datamodel::testing::AddColumn(*placeT, "name", "string", 21);
    place = &datamodel::testing::AddMask(*placeT, "place", 102, true);
    datamodel::testing::AddField(*place, *placeT->ColumnByApiId(21)).StandardOrder = 1;
    datamodel::Field& where =
        datamodel::testing::AddField(m, datamodel::testing::AddLink(t, "place", *placeT, 14));
    where.LinkMask = place;
    where.SearchExpert = true;
  }
  w.model->Enrich(Context());
  w.mask = &m;
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = 1;
  ot->Table = &t;
  objecttype::ObjecttypeList types{ot};
  if (placeT != nullptr) {
    auto pt = std::make_shared<objecttype::Objecttype>();
    pt->ApiId = 2;
    pt->Table = placeT;
    // The plain user reads the places: a facet shows only the texts of
    // linked objects its user may read.
    pt->CompiledRightList.push_back(
        bench::ReadAndMaskRow(acl::Who::NewWhoFromId({}, 101), 2, {102}));
    types.push_back(pt);
  }
  pool::PoolList pools;
  for (int i = 1; i <= kPools; ++i) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = i;
    if (opt.LinkedObjects > 0) p->Name = loca::LocaValue{{"de-DE", "Pool " + std::to_string(i)}};
    p->CompiledRightList.push_back(
        Row(acl::Who::NewWhoFromId({}, i <= kReadablePools ? 101 + i % kGroups : 900)));
    pools.push_back(p);
  }
  const Context ctx = types.Context(datamodel::ContextCurrent(base, w.model))
                          .WithValue(pool::kPoolListKey, pools)
                          .WithValue(tag::kTagListKey, tag::TagList{});
  w.user = ctx.WithValue(user::kSessionKey, bench::GroupMemberSession(kGroups));
  w.root = ctx.WithValue(user::kSessionKey, bench::RootSession());
  return w;
}

inline void Bulk(const indexer::ESClient& es, const Context& ctx, const std::string& body) {
  const auto reply = es.Request(ctx, "POST", "/_bulk", body);
  if (reply.status != 200 || reply.body.find("\"errors\":true") != std::string::npos) {
    std::fprintf(stderr, "bulk failed: %s\n", reply.body.substr(0, 500).c_str());
    std::exit(1);
  }
}

// Word k (from 1) of n with weight 1/k.
inline std::discrete_distribution<int> Zipf(int n) {
  std::vector<double> weights;
  for (int k = 1; k <= n; ++k) weights.push_back(1.0 / k);
  return std::discrete_distribution<int>(weights.begin(), weights.end());
}

// The places: object rows of the table "place" with their names.
inline void FillPlaces(database::testing::TestDB& db, int places) {
  // The first with its table row. A place's version is its id, which
  // the links name.
  db.Exec(setup::testing::ObjectRows({{kPlaceBase + 1, kPlaceBase + 1, 2}}));
  for (int from = 1; from <= places; from += 500) {
    std::string objects, values;
    for (int k = from; k < std::min(places + 1, from + 500); ++k) {
      const std::string s = std::to_string(kPlaceBase + k);
      if (k > 1)
        objects += std::string(objects.empty() ? "" : ",") + "(" + s + ", 900001, 2, " + s + ", " +
                   s + ", FALSE, TRUE, " + s + ", 900001, CURRENT_TIMESTAMP, '', '', 'p" + s +
                   "', NULL)";
      values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(kPlaceValueBase + k) +
                ", " + s + ", 900001, 21, " +
                std::to_string(static_cast<int>(datamodel::types::ValueType::kString)) +
                ", NULL, 'Place " + std::to_string(k) + "')";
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
}

// Rows, values and index documents of n objects.
inline void Fill(database::testing::TestDB& db, const indexer::ESClient& es, const World& w,
                 const systemconfig::IndexNames& names, int n, const Options& opt) {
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
  if (opt.LinkedObjects > 0) FillPlaces(db, opt.LinkedObjects);
  std::mt19937 rng(7);
  std::discrete_distribution<int> zipf = Zipf(kWords);
  // Drawn from their own generator, so that the titles stay the plain ones.
  std::mt19937 linkRng(11);
  std::discrete_distribution<int> shelf = Zipf(kShelves);
  std::discrete_distribution<int> place = Zipf(std::max(1, opt.LinkedObjects));
  int64_t valueId = 0;
  for (int from = 1; from <= n; from += 500) {
    std::string objects, values, links;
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
      if (opt.LinkedObjects > 0) {
        values += ",(" + std::to_string(++valueId) + ", " + s + ", 900001, 13, " +
                  std::to_string(static_cast<int>(datamodel::types::ValueType::kNumber)) + ", " +
                  std::to_string(shelf(linkRng) + 1) + ", NULL)";
        const std::string target = std::to_string(kPlaceBase + place(linkRng) + 1);
        links += std::string(links.empty() ? "" : ",") + "(" + std::to_string(++valueId) + ", " +
                 s + ", 900001, 14, " +
                 std::to_string(static_cast<int>(datamodel::types::ValueType::kLinked)) + ", " +
                 target + ", " + target + ")";
      }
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
    if (!links.empty()) {
      db.Exec(
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
          "linked_system_object_id, linked_version) VALUES " +
          links);
    }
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
      object::Load(tx, list, lc);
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

// The search of the benchmarks: a match element on the full text, a range
// element on n, a sort on it, 100 hits in "long"; `more` adds members
// (",\"aggregations\": ...").
inline std::string Request(int word, const std::string& more = "") {
  return R"({"search": [{"type": "match", "mode": "fulltext", "string": ")" + Word(word) +
         R"("}, {"type": "range", "field": "item.n", "from": 1000, "to": 9000}],
    "sort": [{"field": "item.n", "order": "desc"}], "limit": 100, "format": "long")" +
         more + "}";
}

// The engine body that Search sends for the request text, built as it
// builds it (the not-deleted element and the source fields added).
inline indexer::SearchSource EngineBody(const Context& user, const std::string& request) {
  search::SearchRequest again;
  json::Decode(json::ParseStrict(request), again);
  again.IncludeDeleted = false;
  search::SearchObject notDeleted;
  notDeleted.Type = "in";
  notDeleted.Fields = {"_latest_version_deleted_at"};
  notDeleted.In = {nullptr};
  again.AddSearchObject(notDeleted);
  again.DocvalueFields = {"__object_id_maskfilter"};
  indexer::SearchSource body;
  database::ExecReadTX(user,
                       [&](database::Tx& tx) { body = search::ElasticSearchSource(tx, again); });
  return body;
}

// The engine, the database and the world, filled with OBJECTS (default
// 100,000) objects; the database a throwaway one of the driver ("sqlite3",
// or "postgres" with VYRO_TEST_PG_DSN set).
class Fixture {
 public:
  explicit Fixture(const Options& opt, const std::string& driver = "sqlite3") {
    global::G().Logger = logging::Logger();  // quiet
    global::G().Config.Vyro.Name = "vyro";
    global::G().Config.Vyro.Resources = kResources;
    const char* env = std::getenv("OBJECTS");
    n_ = env != nullptr ? std::atoi(env) : 100000;
    db_ = std::make_unique<database::testing::TestDB>(driver);
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    systemconfig::Config sc;
    sc.UUID = "bench";
    sc.IndexVersions = {1, 1, 1, 1};
    sc.CompileIndexNames();
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse("de-DE");
    bc->DatabaseLanguages.push_back(l);
    // The pools' facet terms are written in the frontend languages.
    if (opt.LinkedObjects > 0) bc->FrontendLanguages = {l.Language};
    const Context base = sc.Context(Context()).With(baseconfig::kBaseConfigKey, bc);
    w_ = Build(base, opt);
    indexer::IndexSettings s;
    std::ifstream in(kResources + "/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = datamodel::readFieldMapping(w_.root, "base_mapping");
    es_->SetupIndex(w_.root, sc.IndexNames.BaseRead, s);
    s.Mappings = datamodel::ObjectMappings(w_.root);
    es_->SetupIndex(w_.root, sc.IndexNames.ObjectRead, s);
    names_ = sc.IndexNames;
    fillSeconds_ = SecondsOfCall([&] { Fill(*db_, *es_, w_, names_, n_, opt); });
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() { global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>()); }

  const World& W() const { return w_; }
  const indexer::ESClient& Es() const { return *es_; }
  const systemconfig::IndexNames& Names() const { return names_; }
  int Objects() const { return n_; }
  double FillSeconds() const { return fillSeconds_; }

 private:
  int n_ = 0;
  std::unique_ptr<database::testing::TestDB> db_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  World w_;
  systemconfig::IndexNames names_;
  double fillSeconds_ = 0;
};

}  // namespace vyro::bench::objectsearch
