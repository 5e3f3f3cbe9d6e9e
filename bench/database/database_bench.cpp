// Id reservation and event writing.
//
// Ids: 8 concurrent savers each reserving 10 ids per step with GetNewIds on
// PostgreSQL, with the second pool as the server runs it (no idle
// connection: a new connection per step) and with 2 idle connections kept;
// the baseline is the same step (BEGIN, LOCK TABLE, SELECT, UPDATE, COMMIT)
// sent by 8 threads over bare libpq connections kept open. The cost of
// opening one connection is measured on its own.
//
// Events: one transaction saving 1,000 events (rows and index-queue rows)
// on PostgreSQL and SQLite, against 1,000 bare prepared INSERTs in one
// transaction through libpq / sqlite3.
//
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs. Prints the time per id and event and the ratios at the
// end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/sequence/sequence.h"
#include "ratio_report.h"
#include "rowsmith/rowsmith.h"

namespace {

using vyro::global::Context;
using vyro::global::G;

constexpr int kIdsPerStep = 10;
constexpr int kEvents = 1000;

const char* kSchemaPg = R"(
CREATE TABLE "sequence" ("id" SERIAL PRIMARY KEY, "key" TEXT NOT NULL UNIQUE, "value" TEXT NOT NULL);
CREATE TABLE "user" ("id" SERIAL PRIMARY KEY);
CREATE TABLE "event" ("id" SERIAL PRIMARY KEY, "type" TEXT NOT NULL CHECK (length("type") > 0),
  "schema" TEXT, "basetype" TEXT, "objecttype" TEXT, "timestamp" TIMESTAMP NOT NULL,
  "pollable" BOOLEAN NOT NULL, "object_db_id" INTEGER, "global_object_id" TEXT,
  "object_id" INTEGER, "object_version" INTEGER,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
  "group_ids" TEXT, "remote_addr" TEXT, "info" TEXT);
CREATE INDEX "event_i1" ON "event" ("type");
CREATE INDEX "event_i2" ON "event" ("basetype", "object_id");
CREATE TABLE "index_queue" ("id" SERIAL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL DEFAULT (NOW() AT TIME ZONE 'utc'),
  "action" TEXT NOT NULL DEFAULT 'index', "type" TEXT NOT NULL, "object_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0, "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL DEFAULT (NOW() AT TIME ZONE 'utc'),
  CONSTRAINT "index_queue_c1" CHECK ("action" <> '' AND "type" <> ''));
CREATE INDEX "index_queue_i1" ON "index_queue" ("type", "object_id", "id");
CREATE INDEX "index_queue_i2" ON "index_queue" ("status");
)";

const char* kSchemaSqlite = R"(
CREATE TABLE "user" ("id" INTEGER PRIMARY KEY AUTOINCREMENT);
CREATE TABLE "event" ("id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "type" TEXT NOT NULL CHECK (length("type") > 0),
  "schema" TEXT, "basetype" TEXT, "objecttype" TEXT, "timestamp" TIMESTAMP NOT NULL,
  "pollable" BOOLEAN NOT NULL, "object_db_id" INTEGER, "global_object_id" TEXT,
  "object_id" INTEGER, "object_version" INTEGER,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
  "group_ids" TEXT, "remote_addr" TEXT, "info" TEXT);
CREATE INDEX "event_i1" ON "event" ("type");
CREATE INDEX "event_i2" ON "event" ("basetype", "object_id");
CREATE TABLE "index_queue" ("id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "created_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "action" TEXT NOT NULL DEFAULT 'index', "type" TEXT NOT NULL, "object_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0, "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "index_queue_c1" CHECK ("action" <> '' AND "type" <> ''));
CREATE INDEX "index_queue_i1" ON "index_queue" ("type", "object_id", "id");
CREATE INDEX "index_queue_i2" ON "index_queue" ("status");
)";

const char* kBareInsert =
    "INSERT INTO \"event\" (\"type\", \"timestamp\", \"pollable\", \"object_id\", "
    "\"remote_addr\", \"info\") VALUES ($1, $2, $3, $4, $5, $6)";

struct Env {
  std::string pgDsn, pgName, sqliteDsn;
  std::filesystem::path dir;
  std::shared_ptr<rowsmith::DB> admin;
  // The process handles of each database, swapped into G() as needed.
  std::shared_ptr<rowsmith::DB> pgDB, pgDB2, sqliteDB;

  Env() {
    G().Logger = vyro::logging::Logger();  // quiet
    dir = std::filesystem::temp_directory_path() / ("vyro_db_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    sqliteDsn = (dir / "bench.db").string();
    G().Config.Section(vyro::database::kDBSection).Driver = "sqlite3";
    G().Config.Section(vyro::database::kDBSection).DSN = sqliteDsn;
    vyro::database::ConnectDatabase(G(), Context());
    sqliteDB = G().DB;
    sqliteDB->Exec(rowsmith::Context{}, kSchemaSqlite);
    if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn && *dsn) {
      admin = rowsmith::Open("postgres", dsn);
      pgName = "vyro_db_bench_" + std::to_string(getpid());
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(pgName));
      pgDsn = std::string(dsn) + " dbname=" + pgName;
      G().Config.Section(vyro::database::kDBSection).Driver = "postgres";
      G().Config.Section(vyro::database::kDBSection).DSN = pgDsn;
      G().Config.Section(vyro::database::kDBSection).MaxOpenConns = 20;
      G().Config.Section(vyro::database::kDBSection).MaxIdleConns = 10;
      vyro::database::ConnectDatabase(G(), Context());
      pgDB = G().DB;
      pgDB2 = G().DB2;
      pgDB->Exec(rowsmith::Context{}, kSchemaPg);
    }
  }
  ~Env() {
    G().DB.reset();
    G().DB2.reset();
    for (auto* db : {&pgDB, &pgDB2, &sqliteDB}) {
      if (*db) (*db)->Close();
      db->reset();
    }
    if (admin) {
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(pgName) + " WITH (FORCE)");
      admin->Close();
    }
    std::filesystem::remove_all(dir);
  }

  void UsePg() {
    G().DB = pgDB;
    G().DB2 = pgDB2;
  }
  void UseSqlite() {
    G().DB = sqliteDB;
    G().DB2.reset();
  }
};

Env* env = nullptr;

void Check(PGresult* r, PGconn* c) {
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
    std::abort();
  }
  PQclear(r);
}

// --- ids ------------------------------------------------------------------

void IdlePolicy(int idle) {
  env->UsePg();
  G().DB2->Pool().SetMaxIdleConns(idle);
}
void SetupNoIdle(const benchmark::State&) { IdlePolicy(0); }
void SetupTwoIdle(const benchmark::State&) { IdlePolicy(2); }
void TeardownIdle(const benchmark::State&) { IdlePolicy(0); }

void GetNewIds(benchmark::State& s) {
  for (auto _ : s) {
    auto ids = vyro::sequence::GetNewIds(Context(), "bench.id", kIdsPerStep, 0);
    benchmark::DoNotOptimize(ids);
  }
  s.SetItemsProcessed(s.iterations() * kIdsPerStep);
}

void BareIdStep(benchmark::State& s) {
  PGconn* c = PQconnectdb(env->pgDsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) std::abort();
  const char* key = "bare.id";
  Check(PQexecParams(c,
                     "INSERT INTO \"sequence\" (\"key\", \"value\") VALUES ($1, '') ON CONFLICT "
                     "(\"key\") DO NOTHING",
                     1, nullptr, &key, nullptr, nullptr, 0),
        c);
  for (auto _ : s) {
    Check(PQexec(c, "BEGIN"), c);
    Check(PQexec(c, "LOCK TABLE sequence"), c);
    PGresult* r = PQexecParams(c, "SELECT value FROM \"sequence\" WHERE key = $1", 1, nullptr, &key,
                               nullptr, nullptr, 0);
    const std::string text = PQgetvalue(r, 0, 0);
    PQclear(r);
    const std::string next = std::to_string((text.empty() ? 0 : std::stoll(text)) + kIdsPerStep);
    const char* params[] = {next.c_str(), key};
    Check(PQexecParams(c, "UPDATE \"sequence\" SET \"value\" = $1 WHERE \"key\" = $2", 2, nullptr,
                       params, nullptr, nullptr, 0),
          c);
    Check(PQexec(c, "COMMIT"), c);
  }
  PQfinish(c);
  s.SetItemsProcessed(s.iterations() * kIdsPerStep);
}

void Connect(benchmark::State& s) {
  for (auto _ : s) {
    PGconn* c = PQconnectdb(env->pgDsn.c_str());
    if (PQstatus(c) != CONNECTION_OK) std::abort();
    PQfinish(c);
  }
  s.SetItemsProcessed(s.iterations());
}

// --- events ---------------------------------------------------------------

void SaveEvents(benchmark::State& s, bool pg) {
  pg ? env->UsePg() : env->UseSqlite();
  for (auto _ : s) {
    vyro::event::EventList list;
    list.Reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      auto e = std::make_shared<vyro::event::Event>();
      e->Type = vyro::event::OBJECT_UPDATE;
      e->ObjectId = i + 1;
      e->Info = vyro::event::Info{{"n", i}};
      list.Add(std::move(e));
    }
    vyro::database::ExecWriteTX(Context(), [&](vyro::database::Tx& tx) { list.Save(tx.Ctx()); });
  }
  s.SetItemsProcessed(s.iterations() * kEvents);
  env->UsePg();
}
void SaveEventsPg(benchmark::State& s) { SaveEvents(s, true); }
void SaveEventsSqlite(benchmark::State& s) { SaveEvents(s, false); }

void BareEventsPg(benchmark::State& s) {
  PGconn* c = PQconnectdb(env->pgDsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) std::abort();
  Check(PQprepare(c, "ins", kBareInsert, 6, nullptr), c);
  for (auto _ : s) {
    Check(PQexec(c, "BEGIN"), c);
    for (int i = 0; i < kEvents; ++i) {
      const std::string id = std::to_string(i + 1), info = "{\"n\":" + std::to_string(i) + "}";
      const char* p[] = {"OBJECT_UPDATE", "2026-01-01T00:00:00Z", "f", id.c_str(), "",
                         info.c_str()};
      Check(PQexecPrepared(c, "ins", 6, p, nullptr, nullptr, 0), c);
    }
    Check(PQexec(c, "COMMIT"), c);
  }
  PQfinish(c);
  s.SetItemsProcessed(s.iterations() * kEvents);
}

void BareEventsSqlite(benchmark::State& s) {
  sqlite3* db = nullptr;
  sqlite3_open(env->sqliteDsn.c_str(), &db);
  sqlite3_busy_timeout(db, 10000);
  std::string sql = kBareInsert;
  for (char& ch : sql) {
    if (ch == '$') ch = '?';
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  for (auto _ : s) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      const std::string info = "{\"n\":" + std::to_string(i) + "}";
      sqlite3_bind_text(st, 1, "OBJECT_UPDATE", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, "2026-01-01T00:00:00Z", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 3, 0);
      sqlite3_bind_int64(st, 4, i + 1);
      sqlite3_bind_text(st, 5, "", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, info.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  s.SetItemsProcessed(s.iterations() * kEvents);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  const bool pg = !e.pgDsn.empty();
  if (pg) {
    benchmark::RegisterBenchmark("ids/pg/bare", BareIdStep)->Threads(8)->UseRealTime()->MinTime(2);
    benchmark::RegisterBenchmark("ids/pg/GetNewIds", GetNewIds)
        ->Setup(SetupNoIdle)
        ->Teardown(TeardownIdle)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(2);
    benchmark::RegisterBenchmark("ids/pg/GetNewIds-idle2", GetNewIds)
        ->Setup(SetupTwoIdle)
        ->Teardown(TeardownIdle)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(2);
    benchmark::RegisterBenchmark("connect/pg", Connect)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark("events/pg/bare", BareEventsPg)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2);
    benchmark::RegisterBenchmark("events/pg/Save", SaveEventsPg)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2);
  }
  benchmark::RegisterBenchmark("events/sqlite/bare", BareEventsSqlite)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2);
  benchmark::RegisterBenchmark("events/sqlite/Save", SaveEventsSqlite)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios are times, ours over the baseline: above 1 reads slower.
  reporter.Ratio("ids, 8 savers, new connection per step", "ids/pg/GetNewIds", "ids/pg/bare",
                 kIdsPerStep, "id");
  reporter.Ratio("ids, 8 savers, 2 idle connections", "ids/pg/GetNewIds-idle2", "ids/pg/bare",
                 kIdsPerStep, "id");
  reporter.Ratio("ids, new connection vs 2 idle", "ids/pg/GetNewIds", "ids/pg/GetNewIds-idle2",
                 kIdsPerStep, "id");
  if (const double ns = reporter.Ns("connect/pg"); ns > 0) {
    std::printf("%-30s %8.2f ms per connection\n", "opening a PostgreSQL connection", ns / 1e6);
  }
  reporter.Ratio("1,000 events, PostgreSQL", "events/pg/Save", "events/pg/bare", kEvents, "event");
  reporter.Ratio("1,000 events, SQLite", "events/sqlite/Save", "events/sqlite/bare", kEvents,
                 "event");
  benchmark::Shutdown();
  return 0;
}
