// Group-mode merge and lookups at scale.
//
// 1. Appending 1,000 posted nested rows (a unique key column and a text)
//    to a stored object with 20 rows through MergeRecord in group mode
//    "append", against appending the same rows to a plain list of the
//    stored rows. Target: at most 5 times the plain append. The plain
//    append reads no row; as information, a second row compares with an
//    append that matches the rows by their key text by hand (a hash map of
//    the stored rows' keys), which reads what the merge must read.
// 2. Resolving 1,000 lookups by field text (1,000 objects of 5,000 hold a
//    text each), built from their maps and resolved with Find, against one
//    raw query for the same texts over the same handle. Target: at most 2
//    times the raw query. The caller, like the raw query, wants the found
//    ids (IdsOnly); the same lookups with their objects loaded print as
//    information beside it. PostgreSQL comes from VYRO_TEST_PG_DSN
//    (scripts/test-servers); without it only SQLite runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/load_context.h"
#include "api/object/model/merge.h"
#include "api/object/model/object.h"
#include "api/object/store/lookup_find.h"
#include "api/objecttype/objecttype.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"

namespace nested_merge_bench {

using vyro::global::Context;
namespace obj = vyro::object;

constexpr int kRows = 1000;
constexpr int kStoredRows = 20;
constexpr int kObjects = 5000;
constexpr int kLookups = 1000;

struct Model {
  std::shared_ptr<vyro::datamodel::Datamodel> dm = std::make_shared<vyro::datamodel::Datamodel>();
  vyro::datamodel::Mask* book = nullptr;
  vyro::datamodel::Field *rows = nullptr, *k = nullptr, *v = nullptr;
  Context ctx;
  Model() {
    using namespace vyro::datamodel::testing;
    dm->Id = 9;
    auto& t = AddTable(*dm, "book", 1);
    AddColumn(t, "title", "text", 11);
    auto& r = AddNested(t, "lines", 12, 5);
    AddColumn(r, "code", "string", 41);
    AddColumn(r, "note", "text", 42);
    book = &AddMask(t, "book", 101, true);
    AddField(*book, *t.ColumnByApiId(11));
    rows = &AddField(*book, *t.ColumnByApiId(12));
    auto& sub = AddSubMask(*rows);
    k = &AddField(sub, *r.ColumnByApiId(41));
    v = &AddField(sub, *r.ColumnByApiId(42));
    dm->Enrich(Context());
    r.UniqueKeys = {vyro::datamodel::TableUniqueKey{
        false, "a", {{r.ColumnByApiId(41)->Id, r.ColumnByApiId(41)}}}};
    vyro::objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<vyro::objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = dm->TableByApiId(1);
    ots.push_back(ot);
    ctx = ots.Context(vyro::datamodel::ContextCurrent(Context(), dm));
  }
  std::shared_ptr<obj::Record> Row(int i) const {
    auto a = obj::NewValue(k->Mask, *k);
    a->ValueText = "code-" + std::to_string(i);
    auto b = obj::NewValue(v->Mask, *v);
    b->ValueText = "note of line " + std::to_string(i);
    return std::make_shared<obj::Record>(obj::Record{a, b});
  }
};

const Model& M() {
  static const Model m;
  return m;
}

std::string Fill() {
  std::string sql = vyro::setup::testing::ObjectRows({{1, 1, 1}});
  sql +=
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kObjects) +
      ") INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
      "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
      "comment_deleted, uuid) SELECT i, o.datamodel_id, 1, i, 1, FALSE, TRUE, i, o.owner_user_id, "
      "o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = 1;";
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT id, id, "
      "9, "
      "11, 1, 'title ' || id FROM object;";
  return sql;
}

struct Env : vyro::bench::DbEnv {
  Env()
      : DbEnv(
            "vyro_nm_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};

// The texts of every fifth object.
std::vector<std::string> Texts() {
  std::vector<std::string> out;
  for (int i = 0; i < kLookups; ++i) out.push_back("title " + std::to_string(1 + 5 * i));
  return out;
}

struct Found {
  int64_t SystemObjectId = 0;
  int64_t ColumnApiId = 0;
  std::string Text;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SystemObjectId", &Found::SystemObjectId).Column("system_object_id"),
        Field("ColumnApiId", &Found::ColumnApiId).Column("column_api_id"),
        Field("Text", &Found::Text).Column("text"));
  }
};

}  // namespace nested_merge_bench

int main(int argc, char** argv) {
  using namespace nested_merge_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::Paired paired;

  // 1. group-mode append
  auto stored = std::make_shared<obj::Object>();
  auto storedRows = obj::NewValue(M().rows->Mask, *M().rows);
  for (int i = 0; i < kStoredRows; ++i) storedRows->Nested.push_back(M().Row(i));
  stored->Record = std::make_shared<obj::Record>(obj::Record{storedRows});
  obj::Records posted;
  for (int i = 0; i < kRows; ++i) posted.push_back(M().Row(kStoredRows / 2 + i));
  auto mods = std::make_shared<obj::Modifiers>(obj::Modifiers{{"group_mode", {"append"}}});
  std::shared_ptr<obj::Object> target;
  obj::Records plain;
  paired.Add(
      "nested_merge/append 1000 rows", kRows, "row", 0.2,
      [&] { obj::MergeRecord(M().ctx, *target, *stored); },
      [&] {
        // One range insert: its speed does not hang on how the compiler
        // inlines a loop of push_back beside the other figures' code.
        plain = storedRows->Nested;
        plain.insert(plain.end(), posted.begin(), posted.end());
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        target = std::make_shared<obj::Object>();
        auto v = obj::NewValue(M().rows->Mask, *M().rows);
        v->Nested = posted;
        v->modifiers_ = mods;
        target->Record = std::make_shared<obj::Record>(obj::Record{v});
        plain.clear();
      });

  // The same append, rows matched by their key text by hand.
  const auto keyOf = [](const obj::Record& r) -> std::string_view {
    for (const auto& v : r) {
      if (v->ColumnApiId == 41 && v->ValueText) return *v->ValueText;
    }
    return {};
  };
  obj::Records byHand;
  auto handAppend = [&] {
    byHand = storedRows->Nested;
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(byHand.size());
    for (size_t i = 0; i < byHand.size(); ++i) at.emplace(keyOf(*byHand[i]), i);
    for (const auto& r : posted) {
      const auto it = at.find(keyOf(*r));
      if (it != at.end()) {
        byHand[it->second] = r;
      } else {
        byHand.push_back(r);
      }
    }
    benchmark::DoNotOptimize(byHand.data());
  };
  {
    auto check = std::make_shared<obj::Object>();
    auto v = obj::NewValue(M().rows->Mask, *M().rows);
    v->Nested = posted;
    v->modifiers_ = mods;
    check->Record = std::make_shared<obj::Record>(obj::Record{v});
    obj::MergeRecord(M().ctx, *check, *stored);
    handAppend();
    if (v->Nested != byHand) {
      std::fprintf(stderr, "merge and matching by hand differ\n");
      return 1;
    }
    byHand.clear();
  }
  paired.Add(
      "nested_merge/append 1000 rows, against matching by hand", kRows, "row", 0,
      [&] { obj::MergeRecord(M().ctx, *target, *stored); }, handAppend,
      [&] {
        target = std::make_shared<obj::Object>();
        auto v = obj::NewValue(M().rows->Mask, *M().rows);
        v->Nested = posted;
        v->modifiers_ = mods;
        target->Record = std::make_shared<obj::Record>(obj::Record{v});
        byHand.clear();
      });

  // 2. lookups by field text
  Env e;
  const std::vector<std::string> texts = Texts();
  for (const bool pg : {false, true}) {
    if (pg && e.pgDB == nullptr) continue;
    auto ours = [&e, pg, &texts](bool idsOnly) {
      pg ? e.UsePg() : e.UseSqlite();
      obj::Lookups ls;
      for (const auto& t : texts) {
        auto l = obj::NewLookup(*M().dm, M().book, {{"title", "\"" + t + "\""}});
        l->IdsOnly = idsOnly;
        ls.push_back(std::move(l));
      }
      obj::LoadContext lc;
      lc.MaxDepth = 1;
      const auto found = vyro::database::ExecReadTX(
          M().ctx, [&](vyro::database::Tx& tx) { return vyro::object::FindLookups(tx, ls, lc); });
      if (found.size() != texts.size()) std::abort();
    };
    auto raw = [&e, pg, &texts] {
      pg ? e.UsePg() : e.UseSqlite();
      std::vector<Found> rows;
      vyro::database::ExecReadTX(M().ctx, [&](vyro::database::Tx& tx) {
        tx.Query(rows,
                 "SELECT o.system_object_id, a.text, a.column_api_id FROM value a JOIN object o ON "
                 "o.id = a.object_id WHERE o.latest_version = TRUE AND o.deleted_at IS NULL AND "
                 "((a.text IN ? AND a.column_api_id = 11))",
                 {texts});
      });
      if (rows.size() != texts.size()) std::abort();
    };
    const std::string name = std::string("lookups/") + (pg ? "pg" : "sqlite") + "/1000 field texts";
    paired.Add(
        name, kLookups, "lk", 0.5, [&ours] { ours(true); }, raw);
    paired.Add(
        name + ", objects loaded", kLookups, "lk", 0, [&ours] { ours(false); }, raw);
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
