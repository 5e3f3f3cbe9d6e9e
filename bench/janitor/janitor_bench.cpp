// The janitor's selection of unreferenced files (findFilesToDelete, limit
// 100) over SIZE file rows (1,000,000 unless SIZE is set) on SQLite and,
// with VYRO_TEST_PG_DSN set (scripts/test-servers), on PostgreSQL. The files
// form version trees of five (an original, two versions of it, a version of
// the first version and one of that), all created long ago; a tenth of the
// trees is referenced nowhere, each other tree by one of its files through
// one of the seven referencing columns in turn (system files, values, pool
// watermarks, export stylesheets, user pictures, export files, plugins).
//   ours      findFilesToDelete in a write transaction that is rolled back:
//             the temporary table filled by the union and the two walks,
//             the selection, and the load of the 100 files with their
//             parent chains, locked on PostgreSQL
//   baseline  the same union, walks and selection as one plain SQL
//             statement, run by psql and by sqlite3 on the same database
// Each side runs ROUNDS (5) times, alternating which goes first; printed:
// the medians and ours over the baseline (target at most 1.5), then the
// time of one whole hourly pass of the five runs (limit 100) and of each
// run in it; the pass deletes 100 files (no events or users are due). Run under taskset on the cores you were given.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/janitor/janitor.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "rowsmith/rowsmith.h"

namespace vyro::bench {
namespace janitor_bench {

using Clock = std::chrono::steady_clock;

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

double Seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rows: SIZE files in trees of five, the referencing rows, one object
// for the values, one export for the export files.
void Fill(rowsmith::DB& db, bool pg, int64_t size) {
  const rowsmith::Context c{};
  db.Exec(c, setup::testing::SchemaScript(pg));
  db.Exec(c, setup::testing::ObjectRows({{.Id = 1, .SystemObjectId = 1, .TableApiId = 1}}));
  db.Exec(c, "CREATE TABLE nums (n INTEGER PRIMARY KEY)");
  db.Exec(c, "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
                 std::to_string(size) + ") INSERT INTO nums (n) SELECT n FROM s");
  // id n: tree g = (n - 1) / 5, place p = (n - 1) % 5; the root is 5g + 1.
  const std::string g = "((n - 1) / 5)", p = "((n - 1) % 5)", root = "(5 * ((n - 1) / 5) + 1)";
  db.Exec(c,
          "INSERT INTO file (id, id_parent, created_at, extension, mimetype, version_name, "
          "produce_hash, status, status_message, object_ids, is_original) SELECT n, CASE " +
              p + " WHEN 0 THEN NULL WHEN 1 THEN " + root + " WHEN 2 THEN " + root +
              " WHEN 3 THEN " + root + " + 1 ELSE " + root +
              " + 3 END, '2020-01-01 00:00:00', 'png', 'image/png', CASE " + p +
              " WHEN 0 THEN '' ELSE 'v' || " + p + " END, '', 'done', '', '[]', " + p +
              " = 0 FROM nums");
  // Referenced trees: those with g % 10 != 0, through column g % 7, on the
  // tree's file g % 5.
  const std::string ref = "(5 * g + 1 + g % 5)";
  const std::string trees =
      " FROM (SELECT " + g + " AS g FROM nums WHERE " + p + " = 0) t WHERE g % 10 <> 0 AND g % 7 = ";
  db.Exec(c, "INSERT INTO system_file (file_id, user_id) SELECT " + ref + ", 1" + trees + "0");
  db.Exec(c,
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, file_id) SELECT "
          "g + 1, 1, 900001, 1, 6, " + ref + trees + "1");
  db.Exec(c,
          "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
          "private_transitions, private_tags, private_acl, owner_user_id, watermark_image) SELECT "
          "g + 1, 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, FALSE, FALSE, FALSE, 900001, " +
              ref + trees + "2");
  db.Exec(c,
          "INSERT INTO export (id, datamodel_id, version, user_id, created_at, updated_at, status, "
          "type, search, classes, assets, xml, xml_one_file_per_object, xml_format, json, "
          "json_one_file_per_object, filename_original, flat, name, xslt_file_id) SELECT g + 1, "
          "900001, 1, 900001, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'done', 'export', '{}', '{}', "
          "'{}', FALSE, FALSE, '', FALSE, FALSE, FALSE, FALSE, 'e' || g, " +
              ref + trees + "3");
  db.Exec(c,
          "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
          "owner_user_id, picture_file_id) SELECT g + 1000000, CURRENT_TIMESTAMP, "
          "CURRENT_TIMESTAMP, 1, 'email', 'u' || g, 'l' || g, 900001, " +
              ref + trees + "4");
  db.Exec(c,
          "INSERT INTO export (id, datamodel_id, version, user_id, created_at, updated_at, status, "
          "type, search, classes, assets, xml, xml_one_file_per_object, xml_format, json, "
          "json_one_file_per_object, filename_original, flat, name) VALUES (0, 900001, 1, 900001, "
          "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'done', 'export', '{}', '{}', '{}', FALSE, FALSE, "
          "'', FALSE, FALSE, FALSE, FALSE, 'files')");
  db.Exec(c,
          "INSERT INTO export_file (export_id, date_created, path, content_type, first_idx, "
          "last_idx, file_size, producer, export_info, file_id) SELECT 0, CURRENT_TIMESTAMP, "
          "'p' || g, 'text/xml', 0, 0, 0, '', '{}', " + ref + trees + "5");
  db.Exec(c,
          "INSERT INTO plugin (name, type, update_policy, created_at, updated_at, manifest, "
          "build_info, chksum, file_id) SELECT 'p' || g, 'zip', 'never', CURRENT_TIMESTAMP, "
          "CURRENT_TIMESTAMP, '{}', '{}', '', " + ref + trees + "6");
  db.Exec(c, "DROP TABLE nums");
  db.Exec(c, pg ? "ANALYZE" : "ANALYZE");
}

// The baseline's statement: the union, the walks and the selection.
const char* kPlain = R"(WITH RECURSIVE
  refs (id) AS (
    SELECT file_id FROM system_file WHERE file_id IS NOT NULL
    UNION SELECT file_id FROM value WHERE file_id IS NOT NULL
    UNION SELECT watermark_image FROM pool WHERE watermark_image IS NOT NULL
    UNION SELECT xslt_file_id FROM export WHERE xslt_file_id IS NOT NULL
    UNION SELECT picture_file_id FROM "user" WHERE picture_file_id IS NOT NULL
    UNION SELECT file_id FROM export_file WHERE file_id IS NOT NULL
    UNION SELECT file_id FROM plugin WHERE file_id IS NOT NULL),
  up (id, id_parent) AS (
    SELECT f.id, f.id_parent FROM file f JOIN refs r ON f.id = r.id
    UNION SELECT p.id, p.id_parent FROM file p JOIN up ON p.id = up.id_parent),
  down (id) AS (
    SELECT id FROM up WHERE id_parent IS NULL
    UNION SELECT c.id FROM file c JOIN down ON c.id_parent = down.id)
SELECT f.id FROM file f WHERE NOT EXISTS (SELECT 1 FROM down d WHERE d.id = f.id)
  AND f.created_at <= '2021-01-01T00:00:00Z' LIMIT 100;)";

std::string Shell(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

void Run(const std::string& cmd) {
  if (std::system((cmd + " > /dev/null").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

global::Context RunContext() {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->Janitor.FileExpireDays = 365;
  event::EventSettings s;
  s.Events = event::TypesByName();
  return s.Context(global::Context().With(baseconfig::kBaseConfigKey, bc));
}

class Rollback : public base::ErrorBase<Rollback> {
 public:
  using ErrorBase::ErrorBase;
};

size_t Ours(const global::Context& ctx) {
  size_t n = 0;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      n = janitor::findFilesToDelete(tx, janitor::kWorkerLimit).size();
      throw Rollback("rollback");
    });
  } catch (const Rollback&) {
  }
  return n;
}

void Compare(const char* name, const std::function<void()>& use, const std::string& baseCmd,
             int rounds) {
  use();
  const global::Context ctx = RunContext();
  std::vector<double> ours, base, ratio;
  size_t selected = 0;
  for (int i = 0; i < rounds; ++i) {
    double o, b;
    if (i % 2 == 0) {
      o = Seconds([&] { selected = Ours(ctx); });
      b = Seconds([&] { Run(baseCmd); });
    } else {
      b = Seconds([&] { Run(baseCmd); });
      o = Seconds([&] { selected = Ours(ctx); });
    }
    ours.push_back(o), base.push_back(b), ratio.push_back(o / b);
  }
  std::printf("%-10s findFilesToDelete(100): ours %8.3f s, baseline %8.3f s, ours/baseline %.2fx "
              "(median of pairs %.2fx; target <= 1.5x); selected %zu\n",
              name, Median(ours), Median(base), Median(ours) / Median(base), Median(ratio),
              selected);
  // One hourly pass, each run timed.
  double pass = 0;
  std::string runs;
  for (auto [run, f] : {std::pair{"files_delete", &janitor::RunFilesDelete},
                        std::pair{"events_delete", &janitor::RunEventsDelete},
                        std::pair{"events_delete_remote_addr", &janitor::RunEventsDeleteRemoteAddr},
                        std::pair{"users_archive", &janitor::RunUsersArchive},
                        std::pair{"users_delete", &janitor::RunUsersDelete}}) {
    const double t = Seconds([&] { (void)f(ctx, janitor::kWorkerLimit); });
    pass += t;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s %.3f s", run, t);
    runs += buf;
  }
  std::printf("%-10s hourly pass of the five runs (limit 100): %.3f s;%s\n", name, pass,
              runs.c_str());
  std::fflush(stdout);
}

}  // namespace janitor_bench
}  // namespace vyro::bench

int main() {
  using namespace vyro::bench::janitor_bench;
  using namespace vyro::bench;
  const int64_t size = EnvInt("SIZE", 1000000);
  const int rounds = static_cast<int>(EnvInt("ROUNDS", 5));
  std::printf("janitor: %lld file rows, %d rounds\n", static_cast<long long>(size), rounds);
  const auto t0 = Clock::now();
  DbEnv env("janitor_bench", [](vyro::database::ConfigDB&, bool) {},
            [size](rowsmith::DB& db, bool pg) { Fill(db, pg, size); });
  std::printf("filled in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  if (env.pgDB) {
    Compare("postgres", [&] { env.UsePg(); },
            "psql -X -q " + Shell(env.pgDsn) + " -c " + Shell(kPlain), rounds);
  }
  Compare("sqlite3", [&] { env.UseSqlite(); }, "sqlite3 " + Shell(env.sqliteDsn) + " " + Shell(kPlain),
          rounds);
  return 0;
}
