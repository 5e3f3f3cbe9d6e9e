// Id reservation and event writing, ours against bare driver loops doing
// the same statements on connections kept open.
//
// Ids: GetNewIds reserving 10 ids per step on PostgreSQL through Global.DB2
// as the server runs it, by 1 and by 8 savers; the baseline sends the same
// step (BEGIN, LOCK TABLE, the prepared SELECT and UPDATE, COMMIT) over bare
// libpq on two open connections that the savers share, as DB2's two.
//
// Events: one transaction saving 1,000 events (the 14 columns with their
// generated ids back, and their index-queue rows) on PostgreSQL and SQLite.
// The PostgreSQL baseline sends the same prepared INSERT ... RETURNING per
// event and the queue rows as one COPY through bare libpq; the SQLite one
// steps a prepared INSERT per event and per queue row through bare sqlite3.
// Before timing, a row of each is compared: both write the same values.
//
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs. Prints the medians and the shares of the baselines.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/times.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/sequence/sequence.h"
#include "db_env.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace database_bench {

using vyro::global::Context;
using vyro::global::G;

// Compares the server's own id reservation and event saving with hand-written driver calls that do
// the same work. main builds one Env and publishes it through the global pointer env, which the
// workloads and the baselines' constructors read, so it has to be set before any of them is used.
// The baselines connect and prepare their statements once, then reuse them in every call. For
// events our save goes first, because TextsOf takes the texts the baseline sends from a row that
// save wrote. SameRows then checks that both sides store the same values before paired.Run is
// called.
constexpr int kIdsPerStep = 10;
// Counted per saver, so the work grows with the threads: one saver reserves 50 * 10 = 500 ids,
// eight reserve 4,000.
constexpr int kStepsPerSaver = 50;
constexpr int kEvents = 1000;

// "user" is created before "event", whose user_id refers to it. The sequence value is TEXT, so the
// baseline converts it to a number and back.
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

// There is no "sequence" table here because the id workload runs on PostgreSQL only.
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

// The statements our save sends, as the baselines prepare them.
const char* kEventInsertPg =
    "INSERT INTO \"event\" (\"type\",\"global_object_id\",\"object_db_id\",\"object_id\","
    "\"object_version\",\"schema\",\"basetype\",\"objecttype\",\"timestamp\",\"pollable\","
    "\"user_id\",\"group_ids\",\"info\",\"remote_addr\") "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14) RETURNING \"id\"";
// The column order must match the tab-separated fields that BareEventsPg::Save builds. The id and
// created_at are left to their defaults.
const char* kQueueCopy =
    "COPY \"index_queue\" (\"type\",\"action\",\"object_id\",\"priority\",\"status\","
    "\"last_status_at\") FROM STDIN";
const char* kSeqSelect = "SELECT value FROM \"sequence\" WHERE key = $1";
// The value comes first and the key second, and the params array in Step follows that order.
const char* kSeqUpdate = "UPDATE \"sequence\" SET \"value\"=$1 WHERE \"key\"=$2";

// Hands the base class a name and two callbacks, one adjusting the configuration and one creating
// the tables. The pool limits are set for PostgreSQL only.
struct Env : vyro::bench::DbEnv {
  Env()
      : DbEnv(
            "vyro_db_bench",
            [](vyro::database::ConfigDB& sec, bool pg) {
              if (!pg) return;
              sec.MaxOpenConns = 20;
              sec.MaxIdleConns = 10;
            },
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, pg ? kSchemaPg : kSchemaSqlite);
            }) {}
};

// Points to the Env on main's stack without owning it. It is dereferenced unchecked, so nothing
// here may run before main sets it.
Env* env = nullptr;

// Takes ownership of the result: on success it is freed, so the caller must not read it
// afterwards. Any status other than the two accepted ones ends the program, so a result whose rows
// are still needed can't go through here first.
void Check(PGresult* r, PGconn* c) {
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
    std::abort();
  }
  PQclear(r);
}

// The caller owns the connection and must end it with PQfinish. A failed connection ends the
// program, so the returned one is connected.
PGconn* BareConnect() {
  PGconn* c = PQconnectdb(env->pgDsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
    std::abort();
  }
  return c;
}

// Runs fn(saver) on `savers` threads at once.
void OnThreads(int savers, const std::function<void(int)>& fn) {
  // A single saver runs on the calling thread, which keeps the cost of starting a thread out of
  // its time.
  if (savers == 1) return fn(0);
  // A jthread joins when destroyed, so the function returns only after every saver has finished.
  std::vector<std::jthread> threads;
  for (int t = 0; t < savers; ++t) threads.emplace_back(fn, t);
}

// --- ids ------------------------------------------------------------------

void OurIdSteps(int savers) {
  env->UsePg();
  OnThreads(savers, [](int) {
    // Each saver has a Tx of its own for all its steps, so no Tx is shared between threads.
    vyro::database::Tx tx(Context(), vyro::global::G().DB);
    for (int i = 0; i < kStepsPerSaver; ++i) {
      auto ids = vyro::sequence::GetNewIds(tx, "bench.id", kIdsPerStep, 0);
      // Keeps the compiler from dropping the otherwise unused result.
      benchmark::DoNotOptimize(ids);
    }
  });
}

// Two open connections with the step's statements prepared, shared by the
// savers as Global.DB2's two are.
struct BareSavers {
  // conns holds both connections for their whole life and is what the destructor closes. idle
  // lists those not in use, and the savers change it only under mu.
  std::vector<PGconn*> conns, idle;
  std::mutex mu;
  std::condition_variable freed;
  BareSavers() {
    for (int i = 0; i < 2; ++i) {
      PGconn* c = BareConnect();
      // A prepared statement belongs to its connection, so both connections need their own.
      Check(PQprepare(c, "sel", kSeqSelect, 1, nullptr), c);
      Check(PQprepare(c, "upd", kSeqUpdate, 2, nullptr), c);
      conns.push_back(c);
    }
    idle = conns;
    const char* key = "bare.id";
    // Step reads row 0 without checking that there is one, so the row must exist beforehand. An
    // existing row keeps its value.
    Check(PQexecParams(conns[0],
                       "INSERT INTO \"sequence\" (\"key\", \"value\") VALUES ($1, '') ON CONFLICT "
                       "(\"key\") DO NOTHING",
                       1, nullptr, &key, nullptr, nullptr, 0),
          conns[0]);
  }
  ~BareSavers() {
    for (PGconn* c : conns) PQfinish(c);
  }

  // Reserves one block of ids. The table lock is held until COMMIT, so the other connection can't
  // read the old value between this one's SELECT and UPDATE and hand out the same ids.
  void Step(PGconn* c) {
    const char* key = "bare.id";
    Check(PQexec(c, "BEGIN"), c);
    Check(PQexec(c, "LOCK TABLE sequence"), c);
    PGresult* r = PQexecPrepared(c, "sel", 1, &key, nullptr, nullptr, 0);
    // PQgetvalue points into the result, so the text is copied before PQclear frees it.
    const std::string text = PQgetvalue(r, 0, 0);
    PQclear(r);
    // An empty value counts as 0, so the first step on a new row stores "10" and the next "20".
    const std::string next = std::to_string((text.empty() ? 0 : std::stoll(text)) + kIdsPerStep);
    const char* params[] = {next.c_str(), key};
    Check(PQexecPrepared(c, "upd", 2, params, nullptr, nullptr, 0), c);
    Check(PQexec(c, "COMMIT"), c);
  }

  // With eight savers and two connections, up to six savers wait at a time. The mutex guards only
  // the taking and returning of a connection and is not held during Step, so both connections can
  // be busy at once.
  void Steps(int savers) {
    OnThreads(savers, [&](int) {
      for (int i = 0; i < kStepsPerSaver; ++i) {
        PGconn* c;
        {
          std::unique_lock lock(mu);
          // The condition is checked again on each wake-up, since another saver may have taken the
          // connection first.
          freed.wait(lock, [&] { return !idle.empty(); });
          c = idle.back();
          idle.pop_back();
        }
        Step(c);
        {
          std::lock_guard lock(mu);
          idle.push_back(c);
        }
        // One connection came back, so waking one waiter is enough.
        freed.notify_one();
      }
    });
  }
};

// --- events ---------------------------------------------------------------

void OurEvents(bool pg) {
  pg ? env->UsePg() : env->UseSqlite();
  vyro::event::EventList list;
  list.Reserve(kEvents);
  // Object ids run from 1 to 1000 and n from 0 to 999. The baselines' loops use the same numbers,
  // so the last rows can be compared.
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<vyro::event::Event>();
    e->Type = vyro::event::OBJECT_UPDATE;
    e->ObjectId = i + 1;
    e->Info = vyro::event::Info{{"n", i}};
    list.Add(std::move(e));
  }
  // The whole list is saved inside one transaction, as the baselines do with their BEGIN and
  // COMMIT.
  vyro::database::ExecWriteTX(Context(), [&](vyro::database::Tx& tx) { list.Save(tx); });
}

// The texts our save writes besides the per-event ones, as read back from
// a row it wrote: the baselines send the same.
struct EventTexts {
  std::string type, groupIds;
};

// Cut to whole seconds. Each baseline Save calls it once, so all rows of a batch carry the same
// time.
std::string Now() {
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now()));
}

// Replaces the content of out instead of adding to it, which lets the loops reuse one string's
// memory. For i = 7 the result is {"n":7}.
void AppendInfo(std::string& out, int i) {
  out = "{\"n\":";
  out += std::to_string(i);
  out += '}';
}

struct BareEventsPg {
  PGconn* c;
  EventTexts texts;
  BareEventsPg(EventTexts t) : c(BareConnect()), texts(std::move(t)) {
    Check(PQprepare(c, "ins", kEventInsertPg, 14, nullptr), c);
  }
  ~BareEventsPg() { PQfinish(c); }

  // Inserts the events one by one and collects their generated ids, then sends all queue rows in a
  // single COPY. The ids have to be known first, because each queue row refers to its event by id.
  void Save() {
    const std::string now = Now();
    std::vector<int64_t> ids;
    ids.reserve(kEvents);
    std::string objectId, info;
    Check(PQexec(c, "BEGIN"), c);
    for (int i = 0; i < kEvents; ++i) {
      objectId = std::to_string(i + 1);
      AppendInfo(info, i);
      // The order follows the columns of kEventInsertPg. The nullptr is sent as SQL NULL for
      // user_id, while "" is stored as an empty text.
      const char* p[14] = {
          texts.type.c_str(), "",      "0",     objectId.c_str(),       "0",          "", "", "",
          now.c_str(),        "false", nullptr, texts.groupIds.c_str(), info.c_str(), ""};
      PGresult* r = PQexecPrepared(c, "ins", 14, p, nullptr, nullptr, 0);
      // Check is called only on failure, because on success it would free the result before the id
      // is read.
      if (PQresultStatus(r) != PGRES_TUPLES_OK) Check(r, c);
      ids.push_back(std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10));
      PQclear(r);
    }
    PGresult* r = PQexec(c, kQueueCopy);
    if (PQresultStatus(r) != PGRES_COPY_IN) Check(r, c);
    PQclear(r);
    std::string buf;
    // A row takes roughly 45 bytes, so 1,000 rows fit into these 131,072 bytes without the buffer
    // growing.
    buf.reserve(1 << 17);
    for (int64_t id : ids) {
      // COPY's text format separates columns by tabs and ends rows with a newline. None of these
      // fields contains a tab, newline or backslash, so nothing needs escaping.
      buf += "event\tindex\t";
      buf += std::to_string(id);
      buf += "\t-2\t0\t";
      buf += now;
      buf += '\n';
    }
    if (PQputCopyData(c, buf.data(), static_cast<int>(buf.size())) != 1 ||
        PQputCopyEnd(c, nullptr) != 1) {
      std::abort();
    }
    // The outcome of the COPY arrives only after its end was sent. The loop below then reads until
    // null, libpq's sign that the command is complete.
    Check(PQgetResult(c), c);
    while (PGresult* more = PQgetResult(c)) PQclear(more);
    Check(PQexec(c, "COMMIT"), c);
  }
};

struct BareEventsSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* queue = nullptr;
  EventTexts texts;
  BareEventsSqlite(EventTexts t) : texts(std::move(t)) {
    sqlite3_open(env->sqliteDsn.c_str(), &db);
    // Another connection may hold the database's lock, so SQLite retries for up to 10 seconds
    // before it reports busy.
    sqlite3_busy_timeout(db, 10000);
    // As the server's connections run.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // SQLite takes $1 to $14 as named parameters numbered by first appearance. They appear in
    // ascending order, so $n is bind index n. The RETURNING clause is cut off because Save gets
    // the id from sqlite3_last_insert_rowid.
    std::string sql = kEventInsertPg;
    sql.erase(sql.find(" RETURNING"));
    sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"index_queue\" (\"type\",\"action\",\"object_id\","
                       "\"priority\",\"status\",\"last_status_at\") VALUES (?,?,?,?,?,?)",
                       -1, &queue, nullptr);
    // A failed open or prepare leaves a statement null, so this one check covers both.
    if (ins == nullptr || queue == nullptr) std::abort();
  }
  ~BareEventsSqlite() {
    // The statements go first, since sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(ins);
    sqlite3_finalize(queue);
    sqlite3_close(db);
  }

  void Save() {
    const std::string now = Now();
    std::vector<int64_t> ids;
    ids.reserve(kEvents);
    std::string info;
    // IMMEDIATE takes the write lock at once, so any waiting for another writer happens here and
    // not at the first INSERT.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      AppendInfo(info, i);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because texts and
      // now stay unchanged until the statement has run.
      sqlite3_bind_text(ins, 1, texts.type.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 3, 0);
      sqlite3_bind_int64(ins, 4, i + 1);
      sqlite3_bind_int64(ins, 5, 0);
      for (int col : {6, 7, 8}) sqlite3_bind_text(ins, col, "", 0, SQLITE_STATIC);
      sqlite3_bind_text(ins, 9, now.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 10, 0);
      sqlite3_bind_null(ins, 11);
      sqlite3_bind_text(ins, 12, texts.groupIds.c_str(), -1, SQLITE_STATIC);
      // info is rewritten for the next event while still bound, so SQLite is told to make its own
      // copy.
      sqlite3_bind_text(ins, 13, info.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 14, "", 0, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      // A statement must be reset before its parameters can be bound again.
      sqlite3_reset(ins);
      // Read right after each event, because the queue inserts below change the connection's last
      // row id.
      ids.push_back(sqlite3_last_insert_rowid(db));
    }
    for (int64_t id : ids) {
      sqlite3_bind_text(queue, 1, "event", -1, SQLITE_STATIC);
      sqlite3_bind_text(queue, 2, "index", -1, SQLITE_STATIC);
      sqlite3_bind_int64(queue, 3, id);
      sqlite3_bind_int64(queue, 4, -2);
      sqlite3_bind_int64(queue, 5, 0);
      sqlite3_bind_text(queue, 6, now.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(queue) != SQLITE_DONE) std::abort();
      sqlite3_reset(queue);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// The last event and queue row as text, without ids and times.
std::string LastRow(rowsmith::DB& db) {
  // Builds one SQL expression that joins the columns with '|'. A NULL operand would make the whole
  // concatenation NULL, so coalesce turns it into the word NULL; this also keeps it distinct from
  // an empty text.
  auto joined = [](std::initializer_list<const char*> cols) {
    std::string sql;
    for (const char* c : cols) {
      if (!sql.empty()) sql += " || '|' || ";
      sql += "coalesce(CAST(" + std::string(c) + " AS TEXT), 'NULL')";
    }
    return sql;
  };
  std::vector<std::string> event, queue;
  db.Query(rowsmith::Context{}, event,
           "SELECT " +
               joined({"type", "global_object_id", "object_db_id", "object_id", "object_version",
                       "schema", "basetype", "objecttype", "pollable", "user_id", "group_ids",
                       "info", "remote_addr"}) +
               " FROM event ORDER BY id DESC LIMIT 1");
  // object_id is left out as well, because it holds the event's id, which differs between the two
  // writers.
  db.Query(rowsmith::Context{}, queue,
           "SELECT " + joined({"type", "action", "priority", "status"}) +
               " FROM index_queue ORDER BY id DESC LIMIT 1");
  return event.at(0) + " / " + queue.at(0);
}

// Needs at least one event in the table and throws on an empty one, so main calls OurEvents first.
EventTexts TextsOf(rowsmith::DB& db) {
  std::vector<std::string> type, groups;
  db.Query(rowsmith::Context{}, type, "SELECT type FROM event ORDER BY id DESC LIMIT 1");
  db.Query(rowsmith::Context{}, groups, "SELECT group_ids FROM event ORDER BY id DESC LIMIT 1");
  return EventTexts{type.at(0), groups.at(0)};
}

// Runs ours and the baseline once each and stops when their rows differ.
template <class Bare>
void SameRows(rowsmith::DB& db, bool pg, Bare& bare, const char* what) {
  // Our row is read before the baseline writes, since LastRow sees only the newest row.
  OurEvents(pg);
  const std::string ours = LastRow(db);
  bare.Save();
  const std::string theirs = LastRow(db);
  if (ours != theirs) {
    std::fprintf(stderr, "%s: the baseline writes other rows:\n  ours %s\n  bare %s\n", what,
                 ours.c_str(), theirs.c_str());
    std::exit(1);
  }
}

}  // namespace database_bench

int main(int argc, char** argv) {
  using namespace database_bench;
  benchmark::Initialize(&argc, argv);
  // Declared before the baselines, so it is destroyed after them and their connections close while
  // the Env still exists.
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  std::unique_ptr<BareSavers> savers;
  std::unique_ptr<BareEventsPg> barePg;
  if (!e.pgDsn.empty()) {
    e.UsePg();
    savers = std::make_unique<BareSavers>();
    for (int n : {1, 8}) {
      // The lambdas hold savers and the baselines by reference, so these objects must stay alive
      // until paired.Run returns.
      paired.Add(
          "ids/pg/GetNewIds/" + std::to_string(n) + " saver" + (n > 1 ? "s" : ""),
          n * kStepsPerSaver * kIdsPerStep, "id", 0.9, [n] { OurIdSteps(n); },
          [n, &savers] { savers->Steps(n); });
    }
    OurEvents(true);
    barePg = std::make_unique<BareEventsPg>(TextsOf(*e.pgDB));
    SameRows(*e.pgDB, true, *barePg, "events/pg");
    paired.Add(
        "events/pg/1000 in one transaction", kEvents, "event", 0.8, [] { OurEvents(true); },
        [&barePg] { barePg->Save(); });
  }
  // Runs with or without PostgreSQL, and leaves the row from which TextsOf reads the SQLite
  // baseline's texts.
  OurEvents(false);
  BareEventsSqlite bareSqlite(TextsOf(*e.sqliteDB));
  SameRows(*e.sqliteDB, false, bareSqlite, "events/sqlite");
  paired.Add(
      "events/sqlite/1000 in one transaction", kEvents, "event", 0, [] { OurEvents(false); },
      [&bareSqlite] { bareSqlite.Save(); });
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
