// The grant-rights validity check of 100 collections holding 100,000
// members in all (1,000 each), every member a distinct object that the
// collections' owner may grant the collections' rights on (so every member
// is examined: the worst case of a valid tree). Each collection's ACL asks
// three grantable rights (read and write for a group, asset_show for a
// user); each object carries its own ACL row for the owner.
//
// Ours: CheckCollectionObjectsGrantRights over the 100 ids in a write
// transaction, as a request or the indexer runs it (collections, members
// in pages of 1,000 with their objects' rights columns, ACL rows and tags,
// one object load per distinct rights signature, the flags). The members'
// objects here all carry rights of one signature (their own rows differ
// only in id and target): the check's best case, where it asks its
// questions once; with every member's rights distinct it loads and asks
// every object, as a plain object load would.
// Baseline: the same right questions asked in a plain loop over the same
// objects' compiled ACLs and owners, preloaded untimed. The figure is
// members per second of ours as a share of the baseline's (the limit is
// at most twice the baseline's time: a share of 0.5). The baseline reads
// nothing: the member rows and their objects' rights, which the check must
// read from the database, are not part of its time. Two further figures,
// for diagnosis only, compare ours with those reads alone (the member
// pages with their objects' rights columns, the objects' ACL rows and
// tags, into plain rows) followed by the same loop, and with the object
// loads of the same members (one per 1,000) followed by the same loop.
//
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/collection/contents/validity.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "paired.h"
#include "record/record.h"
#include "rowsmith/rowsmith.h"

namespace collection_validity_bench {

using vyro::global::Context;
namespace contents = vyro::collection::contents;

constexpr int kCollections = 100;
constexpr int kPerCollection = 1000;
constexpr int kMembers = kCollections * kPerCollection;
constexpr int kFirstCollection = 10;

std::shared_ptr<vyro::datamodel::Datamodel> Model() {
  using namespace vyro::datamodel::testing;
  auto dm = std::make_shared<vyro::datamodel::Datamodel>();
  dm->Id = 1;
  dm->Version = 1;
  auto& note = AddTable(*dm, "note", 4);
  AddColumn(note, "text", "text", 41);
  auto& mask = AddMask(note, "note", 401, true);
  AddField(mask, *note.ColumnByName("text"));
  dm->Enrich(Context());
  return dm;
}

void Exec(rowsmith::DB& db, const std::string& sql) { db.Exec(rowsmith::Context{}, sql); }

// Users root (1), ada (3, the owner) and bob (4, in group 30); 100
// collections of ada below the root collection; objects 1..100,000 owned
// by root, each granting ada read, write and asset_show grantable; member
// rows in collection order.
void Fill(rowsmith::DB& db, bool pg) {
  Exec(db, vyro::setup::testing::SchemaScript(pg));
  for (int id : {1, 3, 4}) {
    const std::string n = std::to_string(id);
    Exec(db,
         "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
         "displayname, owner_user_id, system_rights) VALUES (" +
             n + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'ambrel', 'u" + n + "', 'l" + n +
             "', 'User " + n + "', 1, '" + (id == 1 ? R"({"system.root":{}})" : "{}") + "')");
  }
  Exec(db, R"(INSERT INTO "group" (id, version, type, name, owner_user_id, created_at)
              VALUES (30, 1, 'ambrel', 'g30', 1, CURRENT_TIMESTAMP);
              INSERT INTO "user_group" (created_at, user_id, group_id, type)
              VALUES (CURRENT_TIMESTAMP, 4, 30, 'api'))");
  Exec(db, "CREATE TABLE bench_n (i INTEGER NOT NULL PRIMARY KEY)");
  for (int from = 1; from <= kMembers; from += 1000) {
    std::string sql = "INSERT INTO bench_n (i) VALUES ";
    for (int i = from; i < from + 1000; ++i) {
      if (i > from) sql += ",";
      sql += "(" + std::to_string(i) + ")";
    }
    Exec(db, sql);
  }
  // The table of the objects (and the first object), then the others.
  Exec(db, vyro::setup::testing::ObjectRows({{1, 1, 4}}));
  Exec(db,
       "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
       "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
       "comment_deleted, uuid) SELECT i, 900001, 4, i, 1, FALSE, TRUE, i, 1, CURRENT_TIMESTAMP, "
       "'', '', 'uuid-' || i FROM bench_n WHERE i > 1");
  Exec(db, "UPDATE object SET version = 1, owner_user_id = 1 WHERE id = 1");
  Exec(
      db,
      "INSERT INTO \"right\" (id, created_at, position, object_id, sticky, active, rights, "
      "who_user_id) SELECT i, CURRENT_TIMESTAMP, 1, i, FALSE, TRUE, "
      R"('{"read":{"_grantable":true},"write":{"_grantable":true},"asset_show":{"_grantable":true}}')"
      ", 3 FROM bench_n");
  Exec(db,
       "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
       "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
       "displayname, description, webfrontend_props, type, object_count) VALUES (1, NULL, "
       "CURRENT_TIMESTAMP, 1, TRUE, TRUE, TRUE, FALSE, '', 'col-root', 1, '{}', '{}', '{}', '', "
       "0)");
  Exec(db,
       "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
       "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
       "displayname, description, webfrontend_props, type, object_count) SELECT i + " +
           std::to_string(kFirstCollection - 1) +
           ", 1, CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', 'col-' || i, 3, "
           R"('{"en-US":"c"}', '{}', '{}', '', )" +
           std::to_string(kPerCollection) +
           " FROM bench_n WHERE i <= " + std::to_string(kCollections));
  const std::string firstRight = std::to_string(kMembers);
  Exec(db,
       "INSERT INTO \"right\" (id, created_at, position, collection_id, sticky, active, "
       "rights, who_group_id) SELECT " +
           firstRight + " + i, CURRENT_TIMESTAMP, 1, i + " + std::to_string(kFirstCollection - 1) +
           R"(, FALSE, TRUE, '{"read":{},"write":{}}', 30 FROM bench_n WHERE i <= )" +
           std::to_string(kCollections));
  Exec(db,
       "INSERT INTO \"right\" (id, created_at, position, collection_id, sticky, active, "
       "rights, who_user_id) SELECT " +
           firstRight + " + 1000 + i, CURRENT_TIMESTAMP, 2, i + " +
           std::to_string(kFirstCollection - 1) +
           R"(, FALSE, TRUE, '{"asset_show":{}}', 4 FROM bench_n WHERE i <= )" +
           std::to_string(kCollections));
  Exec(db,
       "INSERT INTO collection_object (id, collection_id, system_object_id, position, "
       "version) SELECT i, " +
           std::to_string(kFirstCollection) + " + (i - 1) / " + std::to_string(kPerCollection) +
           ", i, i, 1 FROM bench_n");
  Exec(db, "ANALYZE");
}

struct World {
  std::shared_ptr<vyro::datamodel::Datamodel> dm = Model();
  Context ctx;
  std::vector<int64_t> ids;

  World() {
    auto ot = std::make_shared<vyro::objecttype::Objecttype>();
    ot->ApiId = 4;
    ot->Table = dm->TableByApiId(4);
    vyro::objecttype::ObjecttypeList ots{ot};
    auto bc = std::make_shared<vyro::baseconfig::BaseConfig>();
    bc->FrontendLanguages = {loca::LanguageTag::Parse("en-US")};
    vyro::systemconfig::Config sc;
    sc.UUID = "bench-uuid";
    ctx = sc.Context(ots.Context(vyro::datamodel::ContextCurrent(Context(), dm))
                         .With(vyro::baseconfig::kBaseConfigKey, bc)
                         .With(vyro::acl::kRightsKey,
                               std::make_shared<vyro::acl::Rights>(vyro::acl::LoadRights({}))));
    for (int i = 0; i < kCollections; ++i) ids.push_back(kFirstCollection + i);
  }

  // The session of ada, the owner.
  Context Session() const {
    return vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
      vyro::user::UserList l = vyro::user::LoadUsersByIds(tx, std::vector<int64_t>{3});
      return vyro::user::SessionWithUser(ctx, l.front());
    });
  }
};

// What the baseline asks, preloaded: per collection its owner and the
// requested items; per member the object's compiled ACL and owner.
struct Preloaded {
  vyro::acl::Who owner;
  std::vector<std::vector<vyro::acl::RightItemApi>> requested;  // per collection
  std::vector<std::vector<std::shared_ptr<vyro::object::Object>>> members;
};

Preloaded Preload(const World& w, const Context& session) {
  Preloaded p;
  vyro::database::ExecReadTX(session, [&](vyro::database::Tx& tx) {
    vyro::user::UserList owners = vyro::user::LoadUsersByIds(tx, std::vector<int64_t>{3});
    owners.front()->CompiledGroupList = owners.front()->compileGroupListInContext(tx.Ctx(), true);
    p.owner = owners.front()->Who();
    vyro::collection::CollectionList cols;
    vyro::collection::LoadContext lc;
    lc.Where = "a.id IN ?";
    lc.WhereArgs = {w.ids};
    cols.Load(tx, lc);
    for (const auto& c : cols) {
      std::vector<vyro::acl::RightItemApi> req;
      for (const auto& row : c->CompiledRightList) {
        for (std::string_view name : contents::kGrantRights) {
          const vyro::acl::RightItemApi* item = row->GetRights().Find(name);
          if (item == nullptr) continue;
          vyro::acl::RightItemApi r = *item;
          r.Grantable = true;
          r.RightName = std::string(name);
          req.push_back(std::move(r));
        }
      }
      p.requested.push_back(std::move(req));
      std::vector<int64_t> sysIds;
      tx.Query(sysIds,
               "SELECT system_object_id FROM collection_object WHERE collection_id = ? ORDER BY id",
               {c->Id});
      vyro::object::ObjectList list;
      for (int64_t id : sysIds) {
        auto o = std::make_shared<vyro::object::Object>();
        o->SystemObjectId = id;
        list.push_back(o);
      }
      vyro::object::LoadContext olc;
      olc.MaxDepth = 1;
      vyro::object::Load(tx, list, olc);
      p.members.emplace_back(list.begin(), list.end());
    }
  });
  return p;
}

size_t Baseline(const Preloaded& p) {
  size_t failed = 0;
  for (size_t c = 0; c < p.members.size(); ++c) {
    for (const auto& x : p.members[c]) {
      if (x->Owner != nullptr && x->Owner->MatchesWho(p.owner)) continue;
      const vyro::acl::RightList held = x->CompiledRightList.ReduceForWho(p.owner);
      for (const auto& req : p.requested[c]) {
        if (!held.Matches(req)) {
          ++failed;
          break;
        }
      }
    }
  }
  return failed;
}

// The object loads that ours pays for, one per 1,000 members, then the
// same loop: what the check costs beyond loading the objects the one way.
size_t LoadsAndLoop(const Preloaded& p, const Context& session) {
  size_t failed = 0;
  vyro::database::ExecReadTX(session, [&](vyro::database::Tx& tx) {
    for (size_t c = 0; c < p.members.size(); ++c) {
      vyro::object::ObjectList list;
      for (const auto& m : p.members[c]) {
        auto o = std::make_shared<vyro::object::Object>();
        o->SystemObjectId = m->SystemObjectId;
        list.push_back(o);
      }
      vyro::object::LoadContext olc;
      olc.MaxDepth = 1;
      vyro::object::Load(tx, list, olc);
      for (const auto& x : list) {
        if (x->Owner != nullptr && x->Owner->MatchesWho(p.owner)) continue;
        const vyro::acl::RightList held = x->CompiledRightList.ReduceForWho(p.owner);
        for (const auto& req : p.requested[c]) {
          if (!held.Matches(req)) {
            ++failed;
            break;
          }
        }
      }
    }
  });
  return failed;
}

// The rows any check of these rights must read, read alone: each page of
// 1,000 members with its objects' rights columns, then those objects' own
// ACL rows and tags, into plain rows that nothing looks at; then the same
// loop. What ours costs beyond the reads themselves.
struct PageRow {
  int64_t Id = 0;
  std::optional<int64_t> ObjectRowId, OwnerUserId, PoolId;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &PageRow::Id).Column("id"),
                            Field("ObjectRowId", &PageRow::ObjectRowId).Column("object_row_id"),
                            Field("OwnerUserId", &PageRow::OwnerUserId).Column("owner_user_id"),
                            Field("PoolId", &PageRow::PoolId).Column("pool_id"));
  }
};
struct AclRow {
  int64_t ObjectId = 0;
  std::optional<int64_t> WhoUserId, WhoGroupId;
  std::optional<std::string> Rights;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ObjectId", &AclRow::ObjectId).Column("object_id"),
                            Field("WhoUserId", &AclRow::WhoUserId).Column("who_user_id"),
                            Field("WhoGroupId", &AclRow::WhoGroupId).Column("who_group_id"),
                            Field("Rights", &AclRow::Rights).Column("rights"));
  }
};

size_t ReadsAndLoop(const World& w, const Preloaded& p, const Context& session) {
  size_t rows = 0;
  vyro::database::ExecReadTX(session, [&](vyro::database::Tx& tx) {
    const bool pg = tx.Dialect() == vyro::database::Dialect::kPostgres;
    const vyro::database::IdsParam cols = vyro::database::IdsParamOf(tx.Dialect(), w.ids);
    int64_t after = 0;
    while (true) {
      std::vector<PageRow> page;
      tx.Query(page,
               std::string("SELECT co.id, o.id AS object_row_id, o.owner_user_id, o.pool_id FROM "
                           "collection_object co LEFT JOIN object o ON o.system_object_id = "
                           "co.system_object_id AND o.latest_version = TRUE WHERE ") +
                   (pg ? "co.collection_id " : "+co.collection_id ") + std::string(cols.In) +
                   " AND co.id > ? ORDER BY co.id LIMIT 1000",
               {cols.Arg, after});
      if (page.empty()) break;
      after = page.back().Id;
      std::vector<int64_t> objectIds;
      for (const PageRow& r : page) {
        if (r.ObjectRowId) objectIds.push_back(*r.ObjectRowId);
      }
      const vyro::database::IdsParam ids = vyro::database::IdsParamOf(tx.Dialect(), objectIds);
      std::vector<AclRow> acl;
      tx.Query(acl,
               "SELECT object_id, who_user_id, who_group_id, rights FROM \"right\" WHERE "
               "object_id IS NOT NULL AND object_id " +
                   std::string(ids.In),
               {ids.Arg});
      std::vector<int64_t> tags;
      tx.Query(tags, "SELECT tag_id FROM object_tag WHERE object_id " + std::string(ids.In),
               {ids.Arg});
      rows += page.size() + acl.size() + tags.size();
    }
  });
  return rows + Baseline(p);
}

void Ours(const World& w, const Context& session) {
  vyro::database::ExecWriteTX(session, [&](vyro::database::Tx& tx) {
    contents::CheckCollectionObjectsGrantRights(tx, w.ids, false);
  });
}

}  // namespace collection_validity_bench

int main(int argc, char** argv) {
  using namespace collection_validity_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::DbEnv env(
      "collection_validity", [](vyro::database::ConfigDB&, bool) {}, Fill);
  World w;
  vyro::bench::Paired paired;
  std::vector<std::unique_ptr<Preloaded>> keep;
  for (const bool pg : {false, true}) {
    if (pg && env.pgDB == nullptr) continue;
    pg ? env.UsePg() : env.UseSqlite();
    const Context session = w.Session();
    keep.push_back(std::make_unique<Preloaded>(Preload(w, session)));
    const Preloaded* p = keep.back().get();
    size_t members = 0;
    for (const auto& m : p->members) members += m.size();
    const double start = vyro::bench::SecondsOfCall([&] { Ours(w, session); });
    std::printf(
        "%s: %zu members preloaded, %zu failing in the baseline; one check %.2f s "
        "(limit 30 s), invalid collections after it: %lld\n",
        pg ? "pg" : "sqlite", members, Baseline(*p), start,
        static_cast<long long>(vyro::database::ExecReadTX(session, [](vyro::database::Tx& tx) {
          return tx.Get<int64_t>("SELECT COUNT(*) FROM collection WHERE invalid_acl").value_or(-1);
        })));
    paired.Add(
        std::string("collection_validity/") + (pg ? "pg" : "sqlite") + "/100 x 1000 members",
        double(kMembers), "mb", 0.5,
        [&env, &w, pg, session] {
          pg ? env.UsePg() : env.UseSqlite();
          Ours(w, session);
        },
        [p] { benchmark::DoNotOptimize(Baseline(*p)); });
    // For diagnosis, no limit: where the time goes.
    paired.Add(
        std::string("collection_validity/") + (pg ? "pg" : "sqlite") + "/vs rows read + loop",
        double(kMembers), "mb", 0,
        [&env, &w, pg, session] {
          pg ? env.UsePg() : env.UseSqlite();
          Ours(w, session);
        },
        [&env, &w, p, pg, session] {
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(ReadsAndLoop(w, *p, session));
        });
    paired.Add(
        std::string("collection_validity/") + (pg ? "pg" : "sqlite") + "/vs object loads + loop",
        double(kMembers), "mb", 0,
        [&env, &w, pg, session] {
          pg ? env.UsePg() : env.UseSqlite();
          Ours(w, session);
        },
        [&env, p, pg, session] {
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(LoadsAndLoop(*p, session));
        });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
