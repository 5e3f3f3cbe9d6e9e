// Loading file records: 10,000 originals with 5 versions each and 2 events
// per file, loaded by id with their children and parents (baseconfig
// LoadRows), against reading the same rows with the same statements over
// the bare driver (libpq, sqlite3), every column copied out as text: the
// originals by id list, the versions by parent id list, the events of each.
//
// Also prints the statements one load issues (they must not grow with the
// number of files: one per level). The records carry the technical
// metadata that the metadata job writes and are classed by the system's
// produce configuration, as in a server. PostgreSQL comes from
// VYRO_TEST_PG_DSN (scripts/test-servers); without it only SQLite runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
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

namespace fileload_bench {

using vyro::global::Context;
using vyro::global::G;

constexpr int kOriginals = 10000;
constexpr int kVersions = 5;
constexpr const char* kVersionNames[kVersions] = {"small", "preview", "big", "huge", "full"};

// Originals have ids 1..kOriginals, version v of original o the id
// kOriginals + (o - 1) * kVersions + v + 1; two events per file.
std::string Fill() {
  auto numbers = [](int to) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(to) + ") ";
  };
  const std::string meta =
      R"('{"_technical_metadata":{"width":4000,"height":3000,"mime_type":"image/jpeg",)"
      R"("filesize":4194304,"hash":"9f2c","colorspace":"sRGB","duration":"0"},)"
      R"("File":{"ImageWidth":4000,"ImageHeight":3000,"MIMEType":"image/jpeg"}}')";
  std::string sql = numbers(kOriginals) +
                    "INSERT INTO file (id, created_at, location_id, location_key, filename, "
                    "filesize, extension, mimetype, hash, version_name, produce_hash, status, "
                    "status_message, object_ids, metadata, is_original, produce_versions) SELECT "
                    "i, CURRENT_TIMESTAMP, NULL, NULL, 'upload/photo-' || i || '.jpg', 4194304, "
                    "'jpg', 'image/jpeg', 'h' || i, '', '', 'done', '', '[' || i || ']', " +
                    meta + ", TRUE, TRUE FROM n;";
  for (int v = 0; v < kVersions; ++v) {
    sql += numbers(kOriginals) +
           "INSERT INTO file (id, id_parent, id_source, created_at, filename, filesize, "
           "extension, mimetype, hash, version_name, version_auto_generated, produce_hash, "
           "status, status_message, object_ids, metadata, is_original) SELECT " +
           std::to_string(kOriginals) + " + (i - 1) * " + std::to_string(kVersions) + " + " +
           std::to_string(v + 1) + ", i, i, CURRENT_TIMESTAMP, 'photo-' || i || '-" +
           kVersionNames[v] + ".jpg', 100000, 'jpg', 'image/jpeg', 'v' || i || '" +
           kVersionNames[v] + "', '" + kVersionNames[v] + "', TRUE, 'p' || i || '" +
           kVersionNames[v] + "', 'done', '', '[' || i || ']', " + meta + ", FALSE FROM n;";
  }
  for (const char* type : {"FILE_UPLOAD", "FILE_PRODUCE"}) {
    sql += std::string(
               "INSERT INTO event (type, basetype, schema, timestamp, pollable, "
               "object_id, info) SELECT '") +
           type +
           "', 'file', 'base', CURRENT_TIMESTAMP, FALSE, id, '{\"log\":[\"done\"]}' FROM "
           "file;";
  }
  return sql;
}

std::string IdList(int from, int count) {
  std::string s = "(";
  for (int i = 0; i < count; ++i) s += (i > 0 ? "," : "") + std::to_string(from + i);
  return s + ")";
}

// What the bare baseline reads: the same rows by the same kind of
// statement, per level.
std::vector<std::string> BareStatements() {
  const std::string originals = IdList(1, kOriginals);
  const std::string versions = IdList(kOriginals + 1, kOriginals * kVersions);
  return {
      "SELECT * FROM file WHERE id IN " + originals,
      "SELECT * FROM file WHERE id_parent IN " + originals,
      "SELECT * FROM event WHERE basetype='file' AND object_id IN " + versions + " ORDER BY id",
      "SELECT * FROM event WHERE basetype='file' AND object_id IN " + originals + " ORDER BY id"};
}

using vyro::bench::BarePg;
using vyro::bench::BareSqlite;

struct Env : vyro::bench::DbEnv {
  Context ctx;
  Env()
      : DbEnv(
            "vyro_fl_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {
    G().Config.Vyro.ExternalURL = "https://vyro.example.org/";
    G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    auto bc = std::make_shared<vyro::baseconfig::BaseConfig>();
    bc->ProduceConfigCompiled = std::make_shared<const vyro::baseconfig::ProduceConfig>(
        vyro::baseconfig::ReadSystemProduceConfig(Context()));
    ctx = bc->Context(Context());
  }
};
Env* env = nullptr;

// Ours: the originals by id with their children and parents.
vyro::baseconfig::FileList OursLoad() {
  vyro::baseconfig::FileList list;
  list.reserve(kOriginals);
  for (int i = 1; i <= kOriginals; ++i) {
    auto f = std::make_shared<vyro::baseconfig::File>();
    f->Id = i;
    list.push_back(std::move(f));
  }
  vyro::database::ExecReadTX(env->ctx, [&](vyro::database::Tx& tx) {
    vyro::baseconfig::LoadRows(tx, list, {.Children = true, .Parent = true});
  });
  return list;
}

// Records and events the loaded list holds.
size_t Counted(const vyro::baseconfig::FileList& list) {
  size_t n = 0;
  for (const auto& f : list) {
    n += 1 + f->Events.size();
    for (const auto& v : f->Versions) n += 1 + v->Events.size();
  }
  return n;
}

// The statements of one load: the kinds the debug log names.
std::string Statements() {
  return vyro::bench::TracedStatements(*G().DB, [] { OursLoad(); }, " IN", 60);
}

}  // namespace fileload_bench

int main(int argc, char** argv) {
  using namespace fileload_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  std::unique_ptr<BarePg> barePg;
  BareSqlite bareSqlite(e.sqliteDsn);
  if (!e.pgDsn.empty()) barePg = std::make_unique<BarePg>(e.pgDsn);
  auto stmts = std::make_shared<std::vector<std::string>>(BareStatements());
  const std::string what = std::to_string(kOriginals) + " originals x " +
                           std::to_string(kVersions) + " versions, 2 events each";
  for (const bool pg : {false, true}) {
    if (pg && barePg == nullptr) continue;
    pg ? e.UsePg() : e.UseSqlite();
    auto bare = [pg, &barePg, &bareSqlite, stmts] {
      return pg ? barePg->Read(*stmts) : bareSqlite.Read(*stmts);
    };
    const size_t ours = Counted(OursLoad()), base = bare();
    std::printf("%s %s: ours holds %zu records and events, the baseline read %zu rows; %s\n",
                pg ? "pg" : "sqlite", what.c_str(), ours, base, Statements().c_str());
    paired.Add(
        std::string("fileload/") + (pg ? "pg/" : "sqlite/") + what,
        double(kOriginals * (1 + kVersions)), "file", 1.0 / 3,
        [&e, pg] {
          pg ? e.UsePg() : e.UseSqlite();
          OursLoad();
        },
        [bare] { bare(); });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
