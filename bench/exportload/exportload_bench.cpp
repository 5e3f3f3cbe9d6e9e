// Loading exports: 1,000 exports with 10 fields, 3 transports, 1,000 file
// rows and 100 events each, loaded by id in the long format (ExportList
// Load), against reading the same rows over the bare driver (libpq,
// sqlite3), every column copied out as text: the exports, their fields,
// transports and files by export id list, their events, and the owner.
//
// Also prints the statements one load issues. PostgreSQL comes from
// VYRO_TEST_PG_DSN (scripts/test-servers); without it only SQLite runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/exports/export.h"
#include "core/config/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "bare_read.h"
#include "db_env.h"
#include "paired.h"
#include "statement_trace.h"
#include "rowsmith/rowsmith.h"

namespace exportload_bench {

using vyro::global::Context;
using vyro::global::G;

// The last four counts are per export, so the tables hold 10,000 fields, 3,000 transports,
// 1,000,000 files and 100,000 events. The label in main takes only the export count from here and
// spells the others out, so a changed count needs its text changed too.
constexpr int kExports = 1000;
constexpr int kFields = 10;
constexpr int kTransports = 3;
constexpr int kFiles = 1000;
constexpr int kEvents = 100;

// Returns only the head of a statement: an INSERT ... SELECT ... FROM n has to follow, and the
// trailing space keeps the two apart. Numbers(3) yields i = 1, 2, 3. The first row is
// unconditional, so even 0 yields one row.
std::string Numbers(int to) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") ";
}

// Exports 1..kExports of user 1; every row as a saved export holds it.
std::string Fill() {
  // The user and data model 1 go in first because the export rows name both.
  std::string sql = vyro::setup::testing::UserRows({1});
  sql +=
      "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
      "max_column_id, created_at, committed_at) VALUES (1, 1, 0, 0, 0, 0, CURRENT_TIMESTAMP, "
      "CURRENT_TIMESTAMP);";
  // The raw literals carry JSON into single-quoted SQL strings. A backslash is an ordinary
  // character there, so the escaped quote in the csv settings arrives as valid JSON.
  sql += Numbers(kExports) +
         "INSERT INTO export (id, datamodel_id, version, user_id, name, created_at, updated_at, "
         "last_run_at, last_relevant_object_count, status, type, search, classes, assets, "
         "merge_linked_objects, merge_max_depth, xml, xml_one_file_per_object, xml_format, json, "
         "json_one_file_per_object, batch_size, filename_original, filename_template, csv, "
         "produce_options, schedules, flat) SELECT i, 1, 3, 1, 'export ' || i, CURRENT_TIMESTAMP, "
         "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 500, 'done', 'export', "
         R"('{"objecttypes":["book"],"search":[{"type":"in","fields":["book._pool"],"in":[1]}]}', )"
         R"('{"image":[{"type":"version","version":"small","metadata_format":"standard"}]}', )"
         R"('{"7":{"export_type":"export_versions","versions":[{"type":"original"}]}}', )"
         "'', 0, TRUE, FALSE, 'ambrel', TRUE, FALSE, 100, FALSE, '%_id%.%_extension%', "
         R"('{"delimiter":";","quote":"\"","escape":"","use_bom":false,"localized_column_names":false,"hierarchy":null}', )"
         R"('{"mode":"full"}', '[{"days_of_month":[],"weekdays":[],"hours":[3],"minutes":[0],"timezone":"UTC"}]', )"
         "FALSE FROM n;";
  // Integer division deals the numbers out in blocks: i = 1 to 10 go to export 1, i = 11 starts
  // export 2. Within a block i % 10 takes each value once, so an export has book.field0 to
  // book.field9 without duplicates.
  sql += Numbers(kExports * kFields) +
         "INSERT INTO export_field (export_id, type, column_api_name, files, uxo_data) SELECT "
         "(i - 1) / " + std::to_string(kFields) + " + 1, 'field', 'book.field' || (i % " +
         std::to_string(kFields) + "), FALSE, NULL FROM n;";
  // The uuid uses the running number over all exports, so it stays unique: export 2 holds uuid-4
  // to uuid-6.
  sql += Numbers(kExports * kTransports) +
         "INSERT INTO export_transport (export_id, plugin, options, email, uuid) SELECT "
         "(i - 1) / " + std::to_string(kTransports) + " + 1, '', '{}', "
         R"('{"Message":"Your export","Recipient":[{"_basetype":"user","user":{"_id":1}}]}', )"
         "'uuid-' || i FROM n;";
  // Paths are numbered across exports too: export 2 starts at data/part-1001.csv. file_id is NULL
  // in each row, which decides what the bare file statement returns for export_info.
  sql += Numbers(kExports * kFiles) +
         "INSERT INTO export_file (export_id, date_created, path, content_type, first_idx, "
         "last_idx, file_id, file_size, hidden, producer, plugin_action, export_info) SELECT "
         "(i - 1) / " + std::to_string(kFiles) + " + 1, CURRENT_TIMESTAMP, 'data/part-' || i || "
         "'.csv', 'text/csv; charset=utf-8', i, i + 99, NULL, 4096, FALSE, 'csv', NULL, "
         R"('{"object_info":[[1,2],[3,4]],"csv_columns":["a","b"],"exiftool_args":[],"export_version":null}' )"
         "FROM n;";
  // The bare event statement finds these rows by basetype 'export' and object_id, so both must
  // keep matching it.
  sql += Numbers(kExports * kEvents) +
         "INSERT INTO event (type, schema, basetype, timestamp, pollable, object_id, "
         "object_version, info) SELECT 'EXPORT_FILE_DOWNLOAD', 'BASE', 'export', "
         "CURRENT_TIMESTAMP, FALSE, (i - 1) / " + std::to_string(kEvents) + " + 1, 3, "
         R"('{"path":"data/part-1.csv"}' FROM n;)";
  return sql;
}

std::string IdList() {
  std::string s = "(";
  for (int i = 1; i <= kExports; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s + ")";
}

// What the bare baseline reads: the same rows by the same kind of
// statement, per table.
std::vector<std::string> BareStatements() {
  const std::string ids = IdList();
  // With the filled rows the CASE takes its ELSE branch, so export_info comes back null and its
  // JSON is not part of the baseline's copying.
  return {"SELECT * FROM export WHERE id IN " + ids,
          "SELECT * FROM export_field WHERE export_id IN " + ids,
          "SELECT * FROM export_transport WHERE export_id IN " + ids,
          "SELECT export_id, path, file_id, date_created, file_size, hidden, plugin_action, "
          "producer, content_type, CASE WHEN file_id IS NOT NULL THEN export_info ELSE null END "
          "AS export_info FROM export_file WHERE export_id IN " +
              ids + " ORDER BY id",
          "SELECT * FROM event WHERE basetype = 'export' AND object_id IN " + ids + " ORDER BY id",
          "SELECT * FROM \"user\" WHERE id IN (1)"};
}

using vyro::bench::BarePg;
using vyro::bench::BareSqlite;

struct Env : vyro::bench::DbEnv {
  Env()
      : DbEnv(
            "vyro_el_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              // The schema has to exist before Fill's inserts run.
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              // Gives the PostgreSQL planner statistics on the rows just inserted, so its plans
              // don't rest on defaults for a new table.
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {
    G().Config.Vyro.ExternalURL = "https://vyro.example.org/";
  }
};

// Ours: the exports by id in the long format.
vyro::exports::ExportList OursLoad() {
  vyro::exports::ExportList list;
  list.reserve(kExports);
  for (int i = 1; i <= kExports; ++i) {
    // Each entry starts as a stub with nothing but its id set; Load fills the same objects in
    // place.
    auto e = std::make_shared<vyro::exports::Export>();
    e->Id = i;
    list.push_back(std::move(e));
  }
  vyro::database::ExecReadTX(Context(), [&](vyro::database::Tx& tx) {
    list.Load(tx, vyro::exports::LoadContext{.Format = "long"});
  });
  return list;
}

// Records the loaded list holds.
size_t Counted(const vyro::exports::ExportList& list) {
  size_t n = 0;
  for (const auto& e : list) {
    n += 1 + e->FieldList.size() + e->Transports.size() + e->Files.size() + e->Events.size();
  }
  // Added as a constant, not looked up: all exports belong to user 1, whom the baseline reads as
  // one row. A full load gives 1,000 + 10,000 + 3,000 + 1,000,000 + 100,000 + 1 = 1,114,001.
  return n + 1;  // the owner
}

// The statements of one load: the kinds the debug log names.
std::string Statements() {
  // Runs a further complete load, so it belongs outside the timed calls, after main has selected
  // the database.
  return vyro::bench::TracedStatements(*G().DB, [] { OursLoad(); }, " IN", 60);
}

}  // namespace exportload_bench

int main(int argc, char** argv) {
  using namespace exportload_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  vyro::bench::Paired paired;
  // Stays null without a PostgreSQL DSN, and the loop then skips that side. The callbacks refer to
  // this, bareSqlite and e by reference, so all three must live until Run has returned.
  std::unique_ptr<BarePg> barePg;
  BareSqlite bareSqlite(e.sqliteDsn);
  if (!e.pgDsn.empty()) barePg = std::make_unique<BarePg>(e.pgDsn);
  // Shared, so that copies of the bare callback don't each copy the long id lists.
  auto stmts = std::make_shared<std::vector<std::string>>(BareStatements());
  const std::string what = std::to_string(kExports) + " exports x (10 fields, 3 transports, " +
                           "1000 files, 100 events), long";
  for (const bool pg : {false, true}) {
    if (pg && barePg == nullptr) continue;
    pg ? e.UsePg() : e.UseSqlite();
    auto bare = [pg, &barePg, &bareSqlite, stmts] {
      return pg ? barePg->Read(*stmts) : bareSqlite.Read(*stmts);
    };
    // One untimed pass of each side, so the printed counts show whether both cover the same amount
    // of data. They are not compared in code.
    const size_t ours = Counted(OursLoad()), base = bare();
    std::printf("%s %s: ours holds %zu records, the baseline read %zu rows; %s\n",
                pg ? "pg" : "sqlite", what.c_str(), ours, base, Statements().c_str());
    paired.Add(
        std::string("exportload/") + (pg ? "pg/" : "sqlite/") + what, double(kExports), "export",
        1.0 / 3,
        [&e, pg] {
          // Selected again in each call: the callbacks run after the loop, when the last database
          // chosen there would still be in use.
          pg ? e.UsePg() : e.UseSqlite();
          OursLoad();
        },
        [bare] { bare(); });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
