// Reading stored values back into records: 10,000 objects with 50 value
// rows each (25 texts, 25 numbers), read with one statement and rebuilt
// into each object's record, against reading the same rows with the same
// statement over the bare driver (libpq, sqlite3) into plain structs.
//
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs. Prints the medians and the shares of the baselines.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/value_rows.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace value_rows_bench {

using vyro::global::Context;
using vyro::global::G;

// Object ids run from 1 to kObjects in IdList, Fill and OursRead alike. The benchmark names in
// main spell out 10000 and 50 as text, so they have to follow a change here.
constexpr int kObjects = 10000;
constexpr int kColumns = 50;  // one row each

// The model in memory that describes the rows Fill writes. mask points into dm, so it is valid
// only while dm lives.
struct Model {
  std::shared_ptr<vyro::datamodel::Datamodel> dm = std::make_shared<vyro::datamodel::Datamodel>();
  const vyro::datamodel::Mask* mask = nullptr;
  Model() {
    using namespace vyro::datamodel::testing;
    // Fill writes the same 9 as datamodel_id of its value rows.
    dm->Id = 9;
    auto& t = AddTable(*dm, "item", 1);
    auto& m = AddMask(t, "all", 101, true);
    for (int i = 0; i < kColumns; ++i) {
      // Column i gets id 11 + i: c0 is a text with id 11, c49 a number with id 60. Fill repeats
      // both the offset and the even/odd rule, so the two change together.
      AddField(m, AddColumn(t, "c" + std::to_string(i), i % 2 == 0 ? "text" : "number", 11 + i));
    }
    dm->Enrich(Context());
    mask = &m;
  }
};

// The rows as the statement returns them, every column.
struct PlainRow {
  // The fields follow the column positions 0 to 13 that both bare readers use; those that may be
  // NULL are optional.
  int64_t id = 0, objectId = 0, datamodelId = 0;
  std::optional<int64_t> columnApiId;
  int type = 0;
  std::optional<int64_t> i;
  std::optional<bool> b;
  std::optional<std::string> lang, text, json;
  std::optional<int64_t> fileId, customId, linkedSid, linkedVersion;
};

// Gives "(1,2,...,10000)". With kObjects 0 it would be "()", which PostgreSQL rejects as a syntax
// error.
std::string IdList() {
  std::string s = "(";
  for (int i = 1; i <= kObjects; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s + ")";
}

// The order of the statements matters: object 1 comes first, the second insert copies its owner
// and creation time to the other objects, and the last one joins all objects with the column
// numbers.
std::string Fill() {
  // Counting starts at 2 because object 1 exists already, so 10,000 objects need 9,999 rows here.
  const std::string n =
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kObjects) + ") ";
  std::string sql = vyro::setup::testing::ObjectRows({{1, 1, 1}});
  sql += n +
         "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
         "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
         "comment_deleted, uuid) SELECT i, o.datamodel_id, 1, i, 1, FALSE, TRUE, i, "
         "o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = 1;";
  // The value id is object id * 100 + k, unique as long as kColumns is at most 100. Object 3 with
  // k = 7 gets id 307, column 18 and the number 21; with k = 4 it gets id 304, column 15 and a
  // text.
  sql += "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < " +
         std::to_string(kColumns - 1) +
         ") INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text) "
         "SELECT o.id * 100 + c.k, o.id, 9, 11 + c.k, CASE WHEN c.k % 2 = 0 THEN 1 ELSE 15 END, "
         "CASE WHEN c.k % 2 = 0 THEN NULL ELSE o.id * c.k END, CASE WHEN c.k % 2 = 0 THEN "
         "'text of value ' || c.k || ' of object ' || o.id ELSE NULL END FROM object o, c;";
  return sql;
}

struct Env : vyro::bench::DbEnv {
  Model model;
  // SELECT * returns the columns in table order, which the fixed column numbers of the bare
  // readers depend on. Ordering by id also keeps the rows of one object together.
  std::string select =
      "SELECT * FROM \"value\" WHERE object_id IN " + IdList() + " ORDER BY id ASC";

  // The base is constructed before model and select, so the callbacks must not use either; Fill
  // needs only the constants.
  Env()
      : DbEnv(
            "vyro_vr_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              // Gives the planner statistics on the freshly filled tables instead of default
              // estimates.
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};

// Set in main before the first read; OursRead and both bare readers dereference it unchecked.
Env* env = nullptr;

// Ours: the load's value step for all objects.
size_t OursRead() {
  // objects owns the records, while entries holds plain pointers to them and ids their ids, all in
  // the same order. They are built anew on every call, so no values carry over from an earlier
  // run.
  std::vector<std::shared_ptr<vyro::object::Object>> objects;
  std::vector<vyro::object::Object*> entries;
  std::vector<int64_t> ids;
  for (int i = 1; i <= kObjects; ++i) {
    auto o = std::make_shared<vyro::object::Object>();
    o->Id = i;
    o->SetMask(env->model.mask);
    entries.push_back(o.get());
    ids.push_back(i);
    objects.push_back(std::move(o));
  }
  const Context ctx = vyro::datamodel::ContextCurrent(Context(), env->model.dm);
  vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    auto rows = vyro::object::LoadValueRows(tx, ids);
    vyro::object::LoadContext lc;
    lc.MaxDepth = 1;
    vyro::object::ReadValueRows(ctx, lc, rows, entries);
  });
  // Counts the values that reached the records, not the rows fetched: 10,000 * 50 = 500,000 when
  // nothing is lost.
  size_t n = 0;
  for (const auto& o : objects) n += o->Record->size();
  return n;
}

// NULL is tested first because libpq returns an empty string for it, which strtoll would turn into
// 0.
std::optional<int64_t> PgInt(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}
std::optional<std::string> PgText(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

// A failed connection shows up only in Read, where the result status is not PGRES_TUPLES_OK and
// the program exits with libpq's message.
struct BarePg {
  PGconn* conn;
  explicit BarePg(const std::string& dsn) : conn(PQconnectdb(dsn.c_str())) {}
  ~BarePg() { PQfinish(conn); }
  size_t Read() {
    // The last 0 asks for results in text format, which strtoll in PgInt and the comparison with
    // 't' rely on.
    PGresult* r = PQexecParams(conn, env->select.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "bare pg: %s\n", PQerrorMessage(conn));
      std::exit(1);
    }
    std::vector<PlainRow> rows(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      PlainRow& p = rows[i];
      // Columns 0, 1, 2 and 4 are dereferenced without a test, so they must not be NULL.
      p.id = *PgInt(r, i, 0);
      p.objectId = *PgInt(r, i, 1);
      p.datamodelId = *PgInt(r, i, 2);
      p.columnApiId = PgInt(r, i, 3);
      p.type = static_cast<int>(*PgInt(r, i, 4));
      p.i = PgInt(r, i, 5);
      if (!PQgetisnull(r, i, 6)) p.b = PQgetvalue(r, i, 6)[0] == 't';
      p.lang = PgText(r, i, 7);
      p.text = PgText(r, i, 8);
      p.json = PgText(r, i, 9);
      p.fileId = PgInt(r, i, 10);
      p.customId = PgInt(r, i, 11);
      p.linkedSid = PgInt(r, i, 12);
      p.linkedVersion = PgInt(r, i, 13);
    }
    // Frees the result only after every text has been copied into rows.
    PQclear(r);
    return rows.size();
  }
};

struct BareSqlite {
  sqlite3* db = nullptr;
  explicit BareSqlite(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~BareSqlite() { sqlite3_close(db); }
  size_t Read() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, env->select.c_str(), -1, &st, nullptr);
    std::vector<PlainRow> rows;
    auto i64 = [&](int c) -> std::optional<int64_t> {
      if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
      return sqlite3_column_int64(st, c);
    };
    auto text = [&](int c) -> std::optional<std::string> {
      if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                         sqlite3_column_bytes(st, c));
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      PlainRow& p = rows.emplace_back();
      p.id = *i64(0);
      p.objectId = *i64(1);
      p.datamodelId = *i64(2);
      p.columnApiId = i64(3);
      p.type = static_cast<int>(*i64(4));
      p.i = i64(5);
      // SQLite has no boolean storage class, so the value arrives as an integer.
      if (auto b = i64(6)) p.b = *b != 0;
      p.lang = text(7);
      p.text = text(8);
      p.json = text(9);
      p.fileId = i64(10);
      p.customId = i64(11);
      p.linkedSid = i64(12);
      p.linkedVersion = i64(13);
    }
    // The statement has to be finalized before the destructor runs, since sqlite3_close refuses to
    // close a connection with open statements.
    sqlite3_finalize(st);
    return rows.size();
  }
};

// Compares counts only, not contents. Both sides must reach 500,000, so two equally short reads
// fail as well.
void Same(size_t ours, size_t bare, const char* what) {
  if (ours != bare || ours != size_t{kObjects} * kColumns) {
    std::fprintf(stderr, "%s: ours read %zu values, the baseline %zu rows\n", what, ours, bare);
    std::exit(1);
  }
}

}  // namespace value_rows_bench

int main(int argc, char** argv) {
  using namespace value_rows_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  std::unique_ptr<BarePg> barePg;
  if (!e.pgDsn.empty()) {
    barePg = std::make_unique<BarePg>(e.pgDsn);
    e.UsePg();
    Same(OursRead(), barePg->Read(), "pg");
    paired.Add(
        "value_rows/pg/10000 objects x 50 rows", double(kObjects) * kColumns, "row", 1.0 / 3,
        [&e] {
          // Chosen again on each run: e is shared, and main has switched it to SQLite by the time
          // paired.Run starts.
          e.UsePg();
          OursRead();
        },
        [&barePg] { barePg->Read(); });
  }
  BareSqlite bareSqlite(e.sqliteDsn);
  e.UseSqlite();
  Same(OursRead(), bareSqlite.Read(), "sqlite");
  paired.Add(
      "value_rows/sqlite/10000 objects x 50 rows", double(kObjects) * kColumns, "row", 1.0 / 3,
      [&e] {
        e.UseSqlite();
        OursRead();
      },
      [&bareSqlite] { bareSqlite.Read(); });
  // The callbacks hold references to e, barePg and bareSqlite, so this has to run while all three
  // are in scope.
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
