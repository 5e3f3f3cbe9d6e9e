// Loading objects: 100, 1,000 and 10,000 books of 50 value rows each (a
// title, a link to one of 1,000 persons, and eight chapters of a name and
// two pages each: two nested levels, sorted by chapter name) loaded by
// system object id with their linked persons, against reading the same
// rows with the same kinds of statements over the bare driver (libpq,
// sqlite3), every column copied out as text.
//
// Also prints the statements each load issues per level (they must not
// grow with the number of objects) and the heap the loaded list holds.
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without
// it only SQLite runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "bare_read.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "statement_trace.h"

namespace object_load_bench {

using vyro::global::Context;
using vyro::global::G;

constexpr int kBooks = 10000;
constexpr int kPersons = 1000;
constexpr int kChapters = 8;  // 1 + 1 + 8 * 6 = 50 value rows per book

struct Model {
  std::shared_ptr<vyro::datamodel::Datamodel> dm = std::make_shared<vyro::datamodel::Datamodel>();
  vyro::datamodel::Mask* book = nullptr;
  Context ctx;

  Model() {
    using namespace vyro::datamodel::testing;
    dm->Id = 9;
    auto& bookT = AddTable(*dm, "book", 1);
    auto& personT = AddTable(*dm, "person", 2);
    AddColumn(bookT, "title", "text", 11);
    AddLink(bookT, "author", personT, 12);
    auto& chaptersT = AddNested(bookT, "chapters", 13, 5);
    AddColumn(chaptersT, "name", "text", 41);
    auto& pagesT = AddNested(chaptersT, "pages", 42, 6);
    AddColumn(pagesT, "number", "number", 51);
    AddColumn(personT, "name", "text", 21);
    book = &AddMask(bookT, "book", 101, true);
    AddField(*book, *bookT.ColumnByApiId(11)).StandardOrder = 1;
    auto& author = AddField(*book, *bookT.ColumnByApiId(12));
    auto& ch = AddField(*book, *bookT.ColumnByApiId(13));
    auto& chMask = AddSubMask(ch);
    AddField(chMask, *chaptersT.ColumnByApiId(41));
    auto& pages = AddField(chMask, *chaptersT.ColumnByApiId(42));
    AddField(AddSubMask(pages), *pagesT.ColumnByApiId(51));
    ch.NestedSort.push_back({41, "", "desc", chaptersT.ColumnByApiId(41)});
    auto& person = AddMask(personT, "person", 201, true);
    AddField(person, *personT.ColumnByApiId(21)).StandardOrder = 1;
    author.LinkMask = &person;
    dm->Enrich(Context());
    bookT.HasNestedSort = true;
    vyro::objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2}) {
      auto ot = std::make_shared<vyro::objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = dm->TableByApiId(api);
      ots.push_back(ot);
    }
    ctx = ots.Context(vyro::datamodel::ContextCurrent(Context(), dm));
  }
};

// Persons have system ids 1..kPersons, books kPersons+1..; row id = system id.
std::string Fill() {
  auto numbers = [](int from, int to) {
    return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
           " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) + ") ";
  };
  std::string sql = vyro::setup::testing::ObjectRows({{1, 1, 2}, {kPersons + 1, kPersons + 1, 1}});
  sql += "UPDATE object SET version = 1;";
  auto objects = [&](int from, int to, int table) {
    return numbers(from, to) +
           "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
           "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
           "comment_deleted, uuid) SELECT i, o.datamodel_id, " +
           std::to_string(table) +
           ", i, 1, FALSE, TRUE, i, o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, "
           "object o WHERE o.id = " +
           (table == 1 ? std::to_string(kPersons + 1) : "1") + ";";
  };
  sql += objects(2, kPersons, 2) + objects(kPersons + 2, kPersons + kBooks, 1);
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT id * "
      "100, id, 9, 21, 1, 'person ' || id FROM object WHERE table_api_id = 2;";
  // Per book: k = 0 title, 1 author, then per chapter c = (k - 2) / 6 the
  // rows RECORD, name, RECORD, number, RECORD, number.
  sql += "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < " +
         std::to_string(1 + kChapters * 6) +
         ") INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", "
         "text, linked_system_object_id, linked_version) SELECT o.id * 100 + c.k, o.id, 9, "
         "CASE WHEN c.k = 0 THEN 11 WHEN c.k = 1 THEN 12 WHEN (c.k - 2) % 6 = 0 THEN 13 WHEN "
         "(c.k - 2) % 6 = 1 THEN 41 WHEN (c.k - 2) % 6 IN (2, 4) THEN 42 ELSE 51 END, CASE WHEN "
         "c.k = 0 THEN 1 WHEN c.k = 1 THEN 3 WHEN (c.k - 2) % 6 IN (0, 2, 4) THEN 17 WHEN "
         "(c.k - 2) % 6 = 1 THEN 1 ELSE 15 END, CASE WHEN c.k < 2 THEN NULL WHEN (c.k - 2) % 6 = "
         "0 THEN (c.k - 2) / 6 WHEN (c.k - 2) % 6 = 2 THEN 0 WHEN (c.k - 2) % 6 = 4 THEN 1 WHEN "
         "(c.k - 2) % 6 = 1 THEN NULL ELSE o.id + c.k END, CASE WHEN c.k = 0 THEN 'title of ' "
         "|| o.id WHEN c.k > 1 AND (c.k - 2) % 6 = 1 THEN 'chapter ' || ((c.k - 2) / 6) ELSE "
         "NULL END, CASE WHEN c.k = 1 THEN 1 + o.id % " +
         std::to_string(kPersons) +
         " ELSE NULL END, CASE WHEN c.k = 1 THEN 1 ELSE NULL END FROM "
         "object o, c WHERE o.table_api_id = 1;";
  return sql;
}

std::string IdList(int from, int count) {
  std::string s = "(";
  for (int i = 0; i < count; ++i) s += (i > 0 ? "," : "") + std::to_string(from + i);
  return s + ")";
}

// The statements the bare baseline runs for n books: per level the object
// rows, ACL rows, tags, system tags, publications and values.
std::vector<std::string> BareStatements(int n) {
  std::vector<std::string> out;
  auto level = [&out](const std::string& ids, const std::string& objectCondition) {
    out.push_back("SELECT * FROM \"object\" WHERE " + objectCondition);
    out.push_back("SELECT * FROM \"right\" WHERE object_id IN " + ids);
    out.push_back("SELECT * FROM object_tag WHERE object_id IN " + ids);
    out.push_back("SELECT * FROM object_system_tag WHERE system_object_id IN " + ids);
    out.push_back("SELECT * FROM object_publish WHERE system_object_id IN " + ids);
    out.push_back("SELECT * FROM \"value\" WHERE object_id IN " + ids + " ORDER BY id ASC");
  };
  const std::string books = IdList(kPersons + 1, n);
  level(books, "system_object_id IN " + books + " AND latest_version = TRUE");
  // The persons the books link, as the load finds them.
  std::vector<int> persons;
  std::vector<bool> seen(kPersons + 1);
  for (int b = kPersons + 1; b <= kPersons + n; ++b) {
    const int p = 1 + b % kPersons;
    if (!seen[p]) persons.push_back(p), seen[p] = true;
  }
  std::string pl = "(";
  for (size_t i = 0; i < persons.size(); ++i) pl += (i ? "," : "") + std::to_string(persons[i]);
  pl += ")";
  level(pl, "system_object_id IN " + pl + " AND latest_version = TRUE");
  return out;
}

using vyro::bench::BarePg;
using vyro::bench::BareSqlite;

struct Env : vyro::bench::DbEnv {
  Model model;
  Env()
      : DbEnv(
            "vyro_ol_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};
Env* env = nullptr;

// Ours: n books by system object id, their values and linked persons.
vyro::object::ObjectList OursLoad(int n) {
  vyro::object::ObjectList list;
  for (int i = 0; i < n; ++i) {
    auto o = std::make_shared<vyro::object::Object>();
    o->SystemObjectId = kPersons + 1 + i;
    list.push_back(std::move(o));
  }
  vyro::object::LoadContext lc;
  lc.MaxDepth = 2;
  lc.Values = true;
  lc.Mask = env->model.book;
  vyro::database::ExecReadTX(env->model.ctx,
                             [&](vyro::database::Tx& tx) { vyro::object::Load(tx, list, lc); });
  return list;
}

// Value rows and object rows that a loaded list holds (books and persons).
size_t Counted(const vyro::object::ObjectList& list) {
  size_t n = 0;
  std::map<int64_t, bool> persons;
  for (const auto& o : list) {
    n += 1;
    for (const auto& v : *o->Record) {
      n += 1;
      if (v->LinkedObject != nullptr) persons[v->LinkedObject->SystemObjectId] = true;
      for (const auto& r : v->Nested) {
        n += 1 + r->size();
        for (const auto& w : *r) n += 2 * w->Nested.size();
      }
    }
  }
  return n;
}

// The statements of one load by level: the kinds the debug log names.
std::string StatementsPerLevel(int n) {
  return vyro::bench::TracedStatements(
      *G().DB, [n] { OursLoad(n); }, " WHERE", 48);
}

// The heap the loaded list holds, in MB.
double HeapOfList(int n) {
  const size_t before = mallinfo2().uordblks;
  auto list = OursLoad(n);
  const size_t after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / 1e6;
}

}  // namespace object_load_bench

int main(int argc, char** argv) {
  using namespace object_load_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  std::unique_ptr<BarePg> barePg;
  BareSqlite bareSqlite(e.sqliteDsn);
  if (!e.pgDsn.empty()) barePg = std::make_unique<BarePg>(e.pgDsn);
  for (const int n : {100, 1000, 10000}) {
    auto stmts = std::make_shared<std::vector<std::string>>(BareStatements(n));
    const std::string what = std::to_string(n) + " books x 50 values";
    for (const bool pg : {false, true}) {
      if (pg && barePg == nullptr) continue;
      pg ? e.UsePg() : e.UseSqlite();
      auto bare = [pg, &barePg, &bareSqlite, stmts] {
        return pg ? barePg->Read(*stmts) : bareSqlite.Read(*stmts);
      };
      const size_t ours = Counted(OursLoad(n)), base = bare();
      std::printf(
          "%s %s: ours holds %zu rows' worth, the baseline read %zu rows; %s; heap "
          "of the list %.1f MB\n",
          pg ? "pg" : "sqlite", what.c_str(), ours, base, StatementsPerLevel(n).c_str(),
          HeapOfList(n));
      paired.Add(
          std::string("object_load/") + (pg ? "pg/" : "sqlite/") + what, double(n), "obj", 1.0 / 3,
          [&e, pg, n] {
            pg ? e.UsePg() : e.UseSqlite();
            OursLoad(n);
          },
          [bare] { bare(); });
    }
  }
  paired.Run();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the process: %.1f MB\n",
              static_cast<double>(ru.ru_maxrss) / 1024);
  benchmark::Shutdown();
  return 0;
}
