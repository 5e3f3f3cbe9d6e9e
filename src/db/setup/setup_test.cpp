// Schema set-up, purge and migration on both databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/setup.h"
#include "db/setup/setup_internal.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"
#include "rowsmith/test_support.h"

namespace vyro::setup {
namespace {

using database::testing::ScopedLogCapture;
using global::Context;
using global::G;

namespace fs = std::filesystem;

// The embedded scripts plus the files below testdata/<dir>, by their path
// relative to that folder.
ScriptSet TestScripts(const std::string& dir) {
  // A copy, so that the files added below do not change the shared embedded set. A file with the
  // path of an embedded script replaces it.
  ScriptSet set = ScriptSet::Embedded();
  const fs::path root = fs::path(VYRO_SOURCE_DIR) / "src/db/setup/testdata" / dir;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The key must look like an embedded path, with forward slashes on every platform:
    // testdata/steps/resources/a.sql becomes "resources/a.sql".
    set.Add(fs::relative(entry.path(), root).generic_string(), text.str());
  }
  return set;
}

// Turns the outcome into text, so that a test can compare success ("no error") and failure in the
// same way.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A fresh, empty database configured as the process's database, with its
// handles closed as set-up expects them; the base data is stood in for by
// the instance record rows that set-up relies on.
class SetupTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    oldConfig_ = G().Config;
    G().Config.Vyro.Name = "test";
    FreshDatabase();
    // Set-up calls this after creating the schema, with the process-wide handles connected. The
    // version written here is what makes the next start take the database as current, and the
    // migration test finds the bucket name again in its step log.
    SetupHooks().InsertBaseData = [](const Context& ctx, global::Global&) {
      database::ExecWriteTX(ctx, [](database::Tx& tx) {
        systemconfig::UpdateBucketName(tx, "test-bucket");
        systemconfig::UpdateSchemaVersion(tx, SchemaVersion);
      });
    };
  }
  // The hooks go first, since a test's hooks may hold references to locals that no longer exist.
  // The handles are closed and released before the test database they are connected to, and the
  // configuration is put back last for the tests that follow.
  void TearDown() override {
    SetupHooks() = Hooks{};
    database::CloseDatabase(G(), Context());
    G().DB.reset();
    G().DB2.reset();
    tdb_.reset();
    G().Config = oldConfig_;
  }

  // Replaces the database with a new empty one.
  void FreshDatabase() {
    // The new database is made before the assignment destroys the old one, and the DSN is read
    // only afterwards. The process handles must be closed when this is called, as they would stay
    // on the old database.
    tdb_ = std::make_unique<rowsmith::testing::TestDatabase>(GetParam());
    G().Config.Section(database::kDBSection).Driver = GetParam();
    G().Config.Section(database::kDBSection).DSN = tdb_->dsn();
  }

  bool pg() const { return database::DialectOf(GetParam()) == database::Dialect::kPostgres; }
  const std::string& dsn() const { return tdb_->dsn(); }
  // Cuts the options off the DSN: "a.db?x=1" gives "a.db". Without a question mark, find returns
  // npos and substr keeps the whole text.
  std::string sqlitePath() const { return dsn().substr(0, dsn().find('?')); }

  // Statements and reads on a connection of their own, closed at once, so
  // that no handle outlives a deleted SQLite file.
  void Exec(const std::string& sql, const rowsmith::Args& args = {}) {
    auto db = rowsmith::Open(GetParam(), dsn());
    db->Exec(rowsmith::Context{}, sql, args);
    db->Close();
  }
  // The type chooses the shape of the result: a number or string takes one value, a vector takes
  // one element for each row.
  template <class T>
  T Query(const std::string& sql) {
    T out{};
    auto db = rowsmith::Open(GetParam(), dsn());
    db->Query(rowsmith::Context{}, out, sql);
    db->Close();
    return out;
  }
  int64_t Count(const std::string& sql) { return Query<int64_t>(sql); }
  std::vector<std::string> Relations() {
    auto db = rowsmith::Open(GetParam(), dsn());
    auto names = internal::DatabaseRelations(*db);
    db->Close();
    return names;
  }
  std::string StoredValue(const std::string& key) {
    std::vector<std::string> v;
    auto db = rowsmith::Open(GetParam(), dsn());
    db->Query(rowsmith::Context{}, v, "SELECT value FROM systemconfig WHERE key = ?", {key});
    db->Close();
    return v.empty() ? "<none>" : v[0];
  }
  // Deleting first makes this work whether or not the key has a row, and leaves exactly one row
  // for it.
  void StoreValue(const std::string& key, const std::string& value) {
    Exec("DELETE FROM systemconfig WHERE key = ?", {key});
    Exec("INSERT INTO systemconfig (created_at, updated_at, key, value) VALUES (?, ?, ?, ?)",
         {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", key, value});
  }
  // What the lock "global" leaves in a new PostgreSQL database before
  // set-up runs.
  void CreateLockTable() {
    // Set-up must accept a database that holds this table and nothing else as empty. SQLite gets
    // no such table here.
    if (pg())
      Exec(
          "CREATE TABLE \"lock\" (\"name\" TEXT NOT NULL); INSERT INTO \"lock\" VALUES ('global')");
  }
  void Create() {
    CreateLockTable();
    InitIndexDatabaseStorage(Context(), G(), nullptr);
  }

  std::unique_ptr<rowsmith::testing::TestDatabase> tdb_;
  config::Config oldConfig_;
};

TEST_P(SetupTest, CreatesAnEmptyDatabaseAndThenUsesItAsItIs) {
  CreateLockTable();
  {
    // The capture ends with this block, so the second start below is judged by its own messages
    // alone.
    ScopedLogCapture logs;
    const Context ctx = InitIndexDatabaseStorage(Context(), G(), nullptr);
    const std::vector<std::string> messages = logs->Messages();
    for (const char* line : {"Database set up", "Init: No Elastic configured..."}) {
      EXPECT_TRUE(Contains(messages, line)) << line;
    }
    // A database that never held a schema is created, not purged: the
    // first start says so without a warning.
    for (const char* line : {"No systemconfig table found, purging database...",
                             "Purging Database...", "Database purged"}) {
      EXPECT_FALSE(Contains(messages, line)) << line;
    }
    // Counted rather than searched for, so that a repeated message fails too, and the level is
    // checked on the same line.
    int created = 0;
    for (const auto& l : logs->Lines()) {
      if (l.message != "The database holds no schema yet: creating a new database.") continue;
      EXPECT_EQ(l.level, logging::Level::kInfo);
      ++created;
    }
    EXPECT_EQ(created, 1);
    const auto* sc = ctx.Find(systemconfig::kSystemConfigKey);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->SchemaVersion, SchemaVersion);
    EXPECT_TRUE(G().DB->IsClosed());
  }
  // The database holds exactly what the creation script makes.
  std::vector<std::string> created =
      internal::CreatedRelations(ParseSQL(Context(), GetParam(), "resources/initdb.sql"));
  // DatabaseRelations leaves out the activity view and sorts by name, while CreatedRelations
  // follows the script, so the list is brought to the same form. On SQLite the erase removes
  // nothing.
  created.erase(std::remove(created.begin(), created.end(), "pg_act"), created.end());
  std::sort(created.begin(), created.end());
  EXPECT_EQ(Relations(), created);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM datatype"), 14);
  EXPECT_EQ(Query<std::string>("SELECT name FROM datatype WHERE id = 16"), "TYPE_INTEGER_2");
  EXPECT_EQ(StoredValue("GLOBAL_STATUS"), "");
  if (pg()) {
    // The database must still resolve the view and its columns, but the false condition keeps
    // current server activity out of the result.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_act WHERE 1 = 0"), 0);
  }

  // A database at the current version is used as it is.
  Exec("INSERT INTO sequence (key, value) VALUES ('marker', '7')");
  ScopedLogCapture logs;
  InitIndexDatabaseStorage(Context(), G(), nullptr);
  EXPECT_TRUE(Contains(logs->Messages(), "Database at version 73."));
  EXPECT_FALSE(Contains(logs->Messages(), "Purging Database..."));
  // The marker row would be gone if the second start had created the tables again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sequence WHERE key = 'marker'"), 1);
}

// The index is set up only when the program says one is configured, with
// the index names of the instance record.
TEST_P(SetupTest, SetsUpTheIndexOnlyWhenConfigured) {
  CreateLockTable();
  std::vector<std::string> calls;
  SetupHooks().ConnectIndexer = [&](const Context&, global::Global&) {
    calls.push_back("connect");
  };
  SetupHooks().SetupIndex = [&](const Context&, global::Global&, const std::string& baseRead,
                                const std::string& baseWrite, const std::string& objectRead,
                                const std::string& objectWrite) {
    // The names go into the same list as "connect", so one comparison checks the order of the two
    // hooks, the order of the names and that each hook ran once.
    calls.insert(calls.end(), {baseRead, baseWrite, objectRead, objectWrite});
  };
  // Both index hooks are set but IndexConfigured is not, which must count as no index. The second
  // start runs on the database made here.
  InitIndexDatabaseStorage(Context(), G(), nullptr);
  EXPECT_TRUE(calls.empty());

  SetupHooks().IndexConfigured = [](const global::Global&) { return true; };
  const Context ctx = InitIndexDatabaseStorage(Context(), G(), nullptr);
  const auto* sc = ctx.Find(systemconfig::kSystemConfigKey);
  ASSERT_NE(sc, nullptr);
  const systemconfig::IndexNames& n = sc->IndexNames;
  // With empty names the comparison below could pass although no name had been loaded.
  EXPECT_FALSE(n.BaseRead.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"connect", n.BaseRead, n.BaseWrite, n.ObjectRead,
                                             n.ObjectWrite}));
}

TEST_P(SetupTest, PurgeStatusRecreatesTheSchema) {
  Create();
  Exec("INSERT INTO sequence (key, value) VALUES ('marker', '7')");
  StoreValue("GLOBAL_STATUS", "purge");
  StoreValue("DB_UUID", "old-instance");
  InitIndexDatabaseStorage(Context(), G(), nullptr);
  // The marker is gone, so the tables were made anew. The status must be cleared as well, or the
  // next start would purge again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sequence"), 0);
  EXPECT_EQ(StoredValue("GLOBAL_STATUS"), "");
  EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "73");
  // PostgreSQL keeps the instance record table through the purge; SQLite
  // starts from a new file.
  EXPECT_EQ(StoredValue("DB_UUID"), pg() ? "old-instance" : "<none>");
}

TEST_P(SetupTest, PurgeLeavesOnlyTheInstanceRecordOrNoFile) {
  Create();
  if (!pg()) {
    // Journal files of the old database go with it.
    std::ofstream(sqlitePath() + "-wal") << "stale";
    std::ofstream(sqlitePath() + "-shm") << "stale";
  }
  PurgeDatabase(Context(), G());
  if (pg()) {
    // Reads the catalogue directly because DatabaseRelations hides the lock table and the view.
    // Kind 'r' is an ordinary table and 'v' a view.
    EXPECT_EQ(Query<std::vector<std::string>>(
                  "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v') ORDER BY 1"),
              (std::vector<std::string>{"lock", "pg_act", "systemconfig"}));
  } else {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(sqlitePath() + suffix)) << suffix;
    }
    // The file is already gone, and a second purge must report that instead of passing silently.
    EXPECT_EQ(ErrorText([] { PurgeDatabase(Context(), G()); }),
              "Unable to remove sqlite database \"" + sqlitePath() + "\": remove " + sqlitePath() +
                  ": No such file or directory");
  }
}

TEST_P(SetupTest, DatabaseWithoutInstanceRecord) {
  struct Case {
    const char* name;
    const char* sql;
    // This field also chooses the branch in the loop: an empty name means that set-up must
    // succeed.
    const char* table;   // refused: the table that must survive; "": created
    const char* reason;  // in the refusal
  };
  // The first two are refused for different reasons: an unknown table name, and a known name
  // without the record table beside it. In the third, the record table exists but has no rows and
  // the only other table has a known name, so it counts as a creation that stopped halfway and is
  // started over, which drops the row in sequence.
  const Case cases[] = {
      {"foreign table", "CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES ('a')",
       "customers", "Tables not of this system: \"customers\"."},
      {"table of our name without the record table",
       "CREATE TABLE event (name TEXT); INSERT INTO event VALUES ('a')", "event",
       "The table \"systemconfig\" is missing."},
      {"interrupted creation",
       "CREATE TABLE systemconfig (id INTEGER, created_at TIMESTAMP, updated_at TIMESTAMP, key "
       "TEXT UNIQUE, value TEXT); CREATE TABLE sequence (id INTEGER, key TEXT, value TEXT); "
       "INSERT INTO sequence VALUES (1, 'a', 'b')",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database, as the tables of the one before would change the decision.
    FreshDatabase();
    CreateLockTable();
    Exec(c.sql);
    const std::string err = ErrorText([] { InitIndexDatabaseStorage(Context(), G(), nullptr); });
    if (*c.table == 0) {
      EXPECT_EQ(err, "no error");
      EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "73");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM sequence"), 0);
      continue;
    }
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(
        err.rfind("Refusing to set up a database that holds tables but no instance record", 0), 0u)
        << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The case inserted one row. That row and the lone table name together show that the refusal
    // came before anything was created or dropped.
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + c.table), 1);
    EXPECT_EQ(Relations(), std::vector<std::string>{c.table});
  }
}

// A database of the current version made before the creation script held
// the file queue's claim index gets it at set-up, as a new one has it.
TEST_P(SetupTest, DatabaseOfTheCurrentVersionGainsTheClaimIndex) {
  Create();
  const std::string definition =
      pg() ? "SELECT indexdef FROM pg_indexes WHERE indexname = 'file_queue_i2'"
           : "SELECT sql FROM sqlite_master WHERE name = 'file_queue_i2'";
  // The definition is the text that the database itself reports, so comparing it later covers the
  // columns and their order, not just the index name.
  const std::string created = Query<std::string>(definition);
  EXPECT_NE(created.find("priority"), std::string::npos) << created;
  // The stored version stays at 73, so no migration step runs; the index can return only through
  // what set-up does for a database that is already current.
  Exec("DROP INDEX \"file_queue_i2\"");
  internal::setupDatabase(Context(), G(), nullptr, ScriptSet::Embedded());
  EXPECT_EQ(Query<std::string>(definition), created);
  EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "73");
  // Set-up again leaves it as it is.
  internal::setupDatabase(Context(), G(), nullptr, ScriptSet::Embedded());
  EXPECT_EQ(Query<std::string>(definition), created);
  // So does the WebDAV lock table with its unique index on "url".
  Exec("DROP TABLE \"webdav_lock\"");
  internal::setupDatabase(Context(), G(), nullptr, ScriptSet::Embedded());
  Exec(
      "INSERT INTO \"webdav_lock\" (\"url\", \"token\", \"created_at\", \"expires_at\") "
      "VALUES ('/a', 't', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  // The insert above shows that the table is back. This one repeats the url with another token, so
  // it can fail only if the unique index came back too.
  EXPECT_ANY_THROW(
      Exec("INSERT INTO \"webdav_lock\" (\"url\", \"token\", \"created_at\", "
           "\"expires_at\") VALUES ('/a', 'u', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
}

TEST_P(SetupTest, MigratesByTheLongestStepsAndWritesTheVersionOnce) {
  Create();
  // From 70 the steps folder leads to 71 first. From 71 the script 71_73 reaches the target at
  // once and is preferred to going by way of 72, so two scripts run for three versions.
  StoreValue("DB_SCHEMA_VERSION", "70");
  ScopedLogCapture logs;
  internal::setupDatabase(Context(), G(), nullptr, TestScripts("steps"));
  // Each script logs the version it finds stored. The second still sees 70, which shows that the
  // version is not written between steps. COALESCE is needed because joining a null bucket would
  // make the whole text null.
  EXPECT_EQ(
      Query<std::vector<std::string>>(
          "SELECT step || ':' || stored_version || ':' || COALESCE(bucket, '') FROM step_log"),
      (std::vector<std::string>{"70_71:70:test-bucket", "71_73:70:"}));
  EXPECT_EQ(Query<std::string>("SELECT driver FROM step_log WHERE step = '71_73'"), GetParam());
  EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "73");
  const std::vector<std::string> messages = logs->Messages();
  for (const char* line : {"Database at version 70. Expected 73", "Upgrading database from 70",
                           "Upgrading database from 71", "Migration successful. New schema: 73."}) {
    EXPECT_TRUE(Contains(messages, line)) << line;
  }

  // From 72 only the last step runs.
  StoreValue("DB_SCHEMA_VERSION", "72");
  internal::setupDatabase(Context(), G(), nullptr, TestScripts("steps"));
  // A longer step covering this version would have to start at 72, so the single row for 72_73
  // shows that the search begins at the stored version.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM step_log WHERE step = '72_73'"), 1);
  EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "73");
}

TEST_P(SetupTest, FailedStepLeavesTheDatabaseUnchanged) {
  Create();
  StoreValue("DB_SCHEMA_VERSION", "70");
  // Only the second step is broken. The first one runs and succeeds, which gives the rollback
  // something to undo.
  ScriptSet scripts = TestScripts("steps");
  scripts.Add("resources/migrate/upgrade/migrate_71_73.sql", "SELECT * FROM no_such_table;");
  const std::string err =
      ErrorText([&] { internal::setupDatabase(Context(), G(), nullptr, scripts); });
  EXPECT_EQ(err.rfind("database migration failed: Unable to read migration sql file: "
                      "Instance.Setup: Init sql \"resources/migrate/upgrade/migrate_71_73.sql\" "
                      "failed: ",
                      0),
            0u)
      << err;
  // The first step's log table must vanish with the failed transaction. If each step were
  // committed alone, the table would remain while the version still said 70.
  EXPECT_FALSE(Contains(Relations(), "step_log"));
  EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), "70");
}

TEST_P(SetupTest, VersionsWithoutAPath) {
  Create();
  struct Case {
    const char* name;
    const char* status;
    const char* version;
    const char* scripts;  // testdata folder, or "" for the program's own
    std::string error;    // start of the failure; "" for success
    const char* stored;   // the version afterwards
  };
  // At 5 the step scripts begin too late, and the error names the shortest step tried, 5 to 6. At
  // 80 a plain start goes on with the newer schema, unlike the restore in the next test. With
  // "reindex" the version stays at 70 although steps from 70 exist.
  const Case cases[] = {
      {"older than the oldest step", "", "5", "steps",
       "database migration failed: Unable to migrate from 5 to 73 (schema version 5 is older than "
       "the oldest this program can upgrade, 70): Unable to read file "
       "resources/migrate/upgrade/migrate_5_6.sql: ",
       "5"},
      {"no upgrade scripts at all", "", "40", "",
       "database migration failed: Unable to migrate from 40 to 73 (schema version 40 is older "
       "than this program can upgrade: it carries no upgrade scripts)",
       "40"},
      {"newer than the program", "", "80", "steps", "", "80"},
      {"reindex skips the migration", "reindex", "70", "steps", "", "70"},
      {"unexpected status", "busy", "73", "steps",
       "Unexpected global status \"busy\" during database setup. Unable to start instance.", "73"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each sets both values anew. This works only while no case
    // changes the schema, which the check for step_log after the loop confirms.
    StoreValue("GLOBAL_STATUS", c.status);
    StoreValue("DB_SCHEMA_VERSION", c.version);
    const ScriptSet scripts = *c.scripts ? TestScripts(c.scripts) : ScriptSet::Embedded();
    const std::string err =
        ErrorText([&] { internal::setupDatabase(Context(), G(), nullptr, scripts); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "no error");
    } else {
      EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(StoredValue("DB_SCHEMA_VERSION"), c.stored);
  }
  EXPECT_FALSE(Contains(Relations(), "step_log"));
}

TEST_P(SetupTest, RestoreOfANewerSchemaFails) {
  Create();
  StoreValue("DB_SCHEMA_VERSION", "80");
  // The restore function loads nothing and just sets this flag, so set-up finds the version 80
  // stored above once it has run.
  bool restored = false;
  ScopedLogCapture logs;
  try {
    internal::setupDatabase(
        Context(), G(), [&] { restored = true; }, TestScripts("steps"));
    ADD_FAILURE() << "restore succeeded";
  } catch (const NoDowngradeScriptError& e) {
    // The exact text shows that the error arrives without the "database migration failed" context
    // of other failures, and its type lets a restore recognise it.
    EXPECT_STREQ(e.what(), "no downgrade script found");
  }
  EXPECT_TRUE(restored);
  EXPECT_TRUE(Contains(logs->Messages(), "Downgrading database from 80"));
  EXPECT_TRUE(Contains(logs->Messages(),
                       "Unable to migrate from 80 to 73. No downgrade script found. This problem "
                       "will be ignored."));
}

// Runs each test of the fixture once per driver. GetParam gives this name, which selects the
// database, the configuration and the dialect branches.
INSTANTIATE_TEST_SUITE_P(Drivers, SetupTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::setup
