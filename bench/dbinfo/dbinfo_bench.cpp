// Two reads of the collection and create-information endpoints, each
// against the plain database work it cannot avoid, on SQLite and, with
// VYRO_TEST_PG_DSN (scripts/test-servers), on PostgreSQL:
//
//   update info   CompileUpdate for 1,000 books (pool-bound, with tags)
//                 spread over the leaves of a tree of 1,000 pools, for a
//                 user who is not root, in one read transaction.
//                 Baseline: the load of the same 1,000 objects with the
//                 same load settings (parent, collections, depth 1,
//                 generated rights) alone. Target: at most 3 times the
//                 baseline's time (a share of 0.33).
//                 Two cases of the user's rights: "link" in 10 pools
//                 (a user who may move objects to a few pools), and
//                 "link" in every pool (the worst case: every pool is a
//                 candidate of every object).
//   contents page the page at offset 90,000 (100 rows) of a collection of
//                 100,000 members as the endpoint builds it: the
//                 collection loaded with its rights, the read check, the
//                 page with its global ids, the JSON text. Baseline: the
//                 raw SELECT of the same rows into their records. Target:
//                 at most twice the baseline's time (a share of 0.5).
//
// Both sides run in a read transaction of their own per call, alternating;
// the medians count (paired.h). One thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/collection/collection.h"
#include "api/collection/collection_rights.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/contents.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/dbinfo/dbinfo.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "json/codec.h"
#include "json/json.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace dbinfo_bench {

using vyro::global::Context;
namespace dmt = vyro::datamodel::testing;

constexpr int kPools = 1000;
constexpr int kFirstLeaf = 365;  // the leaves of the ternary tree of 1,000 pools
constexpr int kObjects = 1000;
constexpr int kMembers = 100000;
constexpr int kPageOffset = 90000;
constexpr int kPageLimit = 100;
constexpr int kCollection = 10;

void Exec(rowsmith::DB& db, const std::string& sql) { db.Exec(rowsmith::Context{}, sql); }

std::string Numbers(int from, int to) {
  std::string sql = "INSERT INTO bench_n (i) VALUES ";
  for (int i = from; i <= to; ++i) sql += (i > from ? ",(" : "(") + std::to_string(i) + ")";
  return sql;
}

// Users root (1) and plain (2); the example data model committed (book:
// pool-bound, with tags); tags 1 and 2; pools 1 (top) to 1,000, pool i
// below pool (i - 2) / 3 + 1; books 1 to 1,000 owned by root, book i in
// leaf pool 365 + i % 636 with tag 1 on every second; one ACL row on
// pool 1 for plain (inherited everywhere): read, write, unlink and both
// book masks; "link" rows for plain in the leaf pools 991 to 1,000 (case
// "few") or on pool 1 (case "all"), added per case; collection 10 of plain with 100,000
// members, those at positions 90,001 to 91,000 the books, the others
// foreign.
void Fill(rowsmith::DB& db, bool pg) {
  using namespace vyro;
  Exec(db, setup::testing::SchemaScript(pg));
  Exec(db, "CREATE TABLE bench_n (i INTEGER NOT NULL PRIMARY KEY)");
  for (int from = 1; from <= kMembers; from += 1000) Exec(db, Numbers(from, from + 999));
  for (int id : {1, 2}) {
    const std::string n = std::to_string(id);
    Exec(db,
         "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
         "displayname, owner_user_id, system_rights) VALUES (" +
             n + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'ambrel', 'u" + n + "', 'l" + n +
             "', 'User " + n + "', 1, '" + (id == 1 ? R"({"system.root":{}})" : "{}") + "')");
  }
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    auto head = datamodel::LoadDatamodelHead(tx);
    dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
    dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
    head->Save(tx);
  });
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    datamodel::CommitOpts opts;
    opts.Confirm = true;
    datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
  });
  Exec(db, setup::testing::TagRows({1, 2}));
  Exec(db, "UPDATE tag SET enabled = TRUE, is_default = FALSE, sticky = FALSE");
  Exec(db,
       "INSERT INTO pool (id, id_parent, version, created_at, name, comment, custom_data, "
       "is_system_pool, owner_user_id, private_transitions, private_tags, private_acl) SELECT i, "
       "CASE WHEN i = 1 THEN NULL ELSE (i - 2) / 3 + 1 END, 1, CURRENT_TIMESTAMP, "
       "'{\"en-US\":\"p\"}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE FROM bench_n WHERE i <= " +
           std::to_string(kPools));
  const std::string book =
      "(SELECT datamodel_id FROM \"table\" WHERE api_id = 1 ORDER BY datamodel_id DESC LIMIT 1)";
  Exec(db,
       "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
       "private_acl, latest_version, object_id, owner_user_id, pool_id, created_at, comment, "
       "comment_deleted, uuid) SELECT i, " +
           book + ", 1, i, 1, FALSE, TRUE, i, 1, " + std::to_string(kFirstLeaf) + " + i % " +
           std::to_string(kPools - kFirstLeaf + 1) +
           ", CURRENT_TIMESTAMP, '', '', 'uuid-' || i FROM bench_n WHERE i <= " +
           std::to_string(kObjects));
  Exec(db, "INSERT INTO object_tag (object_id, tag_id) SELECT i, 1 FROM bench_n WHERE i <= " +
               std::to_string(kObjects) + " AND i % 2 = 0");
  Exec(db,
       "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
       "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
       "displayname, description, webfrontend_props, type, object_count) VALUES (1, NULL, "
       "CURRENT_TIMESTAMP, 1, TRUE, TRUE, TRUE, FALSE, '', 'col-root', 1, '{}', '{}', '{}', '', "
       "0), (" +
           std::to_string(kCollection) +
           ", 1, CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', 'col-b', 2, "
           "'{\"en-US\":\"c\"}', '{}', '{}', '', " +
           std::to_string(kMembers) + ")");
  const std::string first = std::to_string(kPageOffset + 1),
                    last = std::to_string(kPageOffset + kObjects);
  Exec(db,
       "INSERT INTO collection_object (id, collection_id, system_object_id, version, "
       "foreign_global_object_id, position) SELECT i, " +
           std::to_string(kCollection) + ", CASE WHEN i BETWEEN " + first + " AND " + last +
           " THEN i - " + std::to_string(kPageOffset) + " ELSE NULL END, CASE WHEN i BETWEEN " +
           first + " AND " + last + " THEN 1 ELSE NULL END, CASE WHEN i BETWEEN " + first +
           " AND " + last + " THEN NULL ELSE 'f' || i || '@far' END, i FROM bench_n");
  Exec(db, "ANALYZE");
}

void AddRight(int64_t id, int64_t pool, const std::string& rights) {
  vyro::global::G().DB->Exec(rowsmith::Context{},
                             "INSERT INTO \"right\" (id, created_at, position, pool_id, sticky, "
                             "active, rights, who_user_id) VALUES (?, CURRENT_TIMESTAMP, 1, ?, "
                             "FALSE, TRUE, ?, 2)",
                             {id, pool, rights});
}

// The rights of plain (see Fill); the "link" rows of the case.
void Rights(const Context& cache, bool linkEverywhere) {
  const vyro::datamodel::Datamodel& dm = cache.Get(vyro::datamodel::kCurrentKey);
  const std::string masks = std::to_string(dm.MaskByName("book", "standard")->ApiId) + "," +
                            std::to_string(dm.MaskByName("book", "short")->ApiId);
  vyro::global::G().DB->Exec(rowsmith::Context{}, "DELETE FROM \"right\"");
  AddRight(1, 1,
           R"({"read":{"objecttype_ids":[1]},"write":{"objecttype_ids":[1]},)"
           R"("unlink":{"objecttype_ids":[1]},"mask":{"mask_ids":{"1":[)" +
               masks + "]}}}");
  const std::string link = R"({"link":{"objecttype_ids":[1]}})";
  if (linkEverywhere) {
    AddRight(2, 1, link);
  } else {
    // Leaves, so that no other pool inherits the row.
    for (int p = kPools - 9; p <= kPools; ++p) AddRight(p, p, link);
  }
  vyro::systemconfig::IncCacheID();
}

Context Session(vyro::apiserver::Server& server) {
  using namespace vyro;
  const Context plain = database::ExecReadTX(Context(), [](database::Tx& tx) {
    user::UserList l = user::LoadUsersByIds(tx, std::vector<int64_t>{2});
    return user::SessionWithUser(Context(), l.front());
  });
  return server.cacheContext(plain);
}

vyro::object::LoadContext UpdateLoad() {
  vyro::object::LoadContext lc;
  lc.Parent = true;
  lc.Collection = true;
  lc.MaxDepth = 1;
  lc.GenerateRights = true;
  return lc;
}

size_t UpdateInfo(const Context& ctx, const vyro::dbinfo::Request& req) {
  return vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    return json::Write(vyro::dbinfo::CompileUpdate(tx, req).ToJson()).size();
  });
}

size_t LoadOnly(const Context& ctx) {
  return vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    vyro::object::ObjectList list;
    for (int64_t id = 1; id <= kObjects; ++id) {
      auto o = std::make_shared<vyro::object::Object>();
      o->ObjectId = id;
      o->TableApiId = 1;
      list.push_back(std::move(o));
    }
    vyro::object::Load(tx, list, UpdateLoad());
    return list.size();
  });
}

size_t ContentsPage(const Context& ctx) {
  namespace contents = vyro::collection::contents;
  return vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    std::shared_ptr<vyro::collection::Collection> c = vyro::collection::LoadById(tx, kCollection);
    vyro::collection::CheckCollectionBagReadRight(tx.Ctx(), vyro::collection::CollectionList{c});
    return json::Write(json::Encode(contents::ObjectToApi(
                           contents::LoadCollectionObjects(tx, c, kPageOffset, kPageLimit))))
        .size();
  });
}

size_t RawPage(const Context& ctx) {
  return vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    std::vector<vyro::collection::contents::CollectionObject> rows;
    tx.Query(rows,
             "SELECT * FROM \"collection_object\" WHERE \"collection_id\" = ? ORDER BY "
             "\"position\" LIMIT ? OFFSET ?",
             {kCollection, kPageLimit, kPageOffset});
    return rows.size();
  });
}

}  // namespace dbinfo_bench

int main(int argc, char** argv) {
  using namespace dbinfo_bench;
  benchmark::Initialize(&argc, argv);
  vyro::apiserver::testing::SourceResources resources;
  vyro::bench::DbEnv env(
      "dbinfo", [](vyro::database::ConfigDB&, bool) {}, Fill);
  vyro::shutdown::Handler sh;
  std::shared_ptr<vyro::apiserver::Server> server =
      vyro::apiserver::Server::NewServer(vyro::global::G(), sh);
  vyro::dbinfo::Request req;
  req.Objecttype = "book";
  for (int64_t id = 1; id <= kObjects; ++id) req.ObjectIds.push_back(id);

  vyro::bench::Paired paired;
  std::vector<Context> keep;
  for (const bool pg : {false, true}) {
    if (pg && env.pgDB == nullptr) continue;
    pg ? env.UsePg() : env.UseSqlite();
    const std::string db = pg ? "pg" : "sqlite";
    for (const bool all : {false, true}) {
      Rights(Session(*server), all);
      keep.push_back(Session(*server));
      const Context ctx = keep.back();
      std::printf("%s, link in %s: answer of %zu bytes, %zu objects loaded\n", db.c_str(),
                  all ? "every pool" : "10 pools", UpdateInfo(ctx, req), LoadOnly(ctx));
      paired.Add(
          "dbinfo/" + db + "/update info, link in " + (all ? "all pools" : "10 pools"),
          double(kObjects), "ob", 1.0 / 3,
          [&env, pg, ctx, &req] {
            pg ? env.UsePg() : env.UseSqlite();
            benchmark::DoNotOptimize(UpdateInfo(ctx, req));
          },
          [&env, pg, ctx] {
            pg ? env.UsePg() : env.UseSqlite();
            benchmark::DoNotOptimize(LoadOnly(ctx));
          });
    }
    const Context ctx = keep.back();
    paired.Add(
        "dbinfo/" + db + "/contents page at 90,000", double(kPageLimit), "ro", 0.5,
        [&env, pg, ctx] {
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(ContentsPage(ctx));
        },
        [&env, pg, ctx] {
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(RawPage(ctx));
        });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
