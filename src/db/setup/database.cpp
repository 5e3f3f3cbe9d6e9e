// Schema creation, purge and migration.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/setup_internal.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"

namespace vyro::setup {

// Brings the configured database to the schema version this program expects, then prepares the
// storage, data model and indexer that build on it. InitIndexDatabaseStorage is the entry: it lets
// setupDatabase choose between restoring, creating, purging and migrating, and then runs the
// registered hooks inside one write transaction. Set-up works on its own short-lived connection,
// and the process-wide handles are opened only once that work is done, or after a purge when the
// new schema is written. SQL is rendered from a ScriptSet with the configuration and, where the
// context has one, the instance record. The context returned at the end carries that record and
// whatever the hooks added.
const std::string_view SqliteBuild = rowsmith::SqliteBuild();

// One shared instance for the process, built on the first call. Members have to be filled before
// InitIndexDatabaseStorage runs; an empty one is skipped there without an error.
Hooks& SetupHooks() {
  static Hooks hooks;
  return hooks;
}

namespace internal {
namespace {

using global::Context;
using global::Global;

// Read for two purposes: createDatabase runs it, and checkOnlyOurs extracts from it the table
// names that count as the system's own.
constexpr std::string_view kInitScript = "resources/initdb.sql";
constexpr std::string_view kPurgeScript = "resources/purge.sql";

// Indexes that the creation script gained after databases of the current
// schema version were made: created where they are missing, so that such a
// database is read as a new one is. Each statement can run again.
constexpr const char* kLaterIndexes =
    "CREATE INDEX IF NOT EXISTS \"file_queue_i2\" ON \"file_queue\" "
    "(\"status\", \"priority\" DESC, \"id\")";
// Likewise the tables, in the form of each database.
constexpr const char* kLaterTables =
    "CREATE TABLE IF NOT EXISTS \"webdav_lock\" (\"id\" %s, \"url\" TEXT NOT NULL, "
    "\"token\" TEXT NOT NULL, \"created_at\" TIMESTAMP NOT NULL, "
    "\"expires_at\" TIMESTAMP NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS \"webdav_lock_u1\" ON \"webdav_lock\" (\"url\")";

// Called for databases that already exist, after a migration or when the version already matches.
// A newly created database doesn't pass through here, so anything added to these constants must be
// in the creation script too.
void addLaterIndexes(rowsmith::DB& db) {
  base::WithContext("Instance.Setup: Unable to add the file queue's claim index",
                    [&] { db.Exec(rowsmith::Context{}, kLaterIndexes); });
  // The two databases declare an auto-numbered key differently; this text fills the single %s in
  // kLaterTables.
  const char* serial = database::DialectOf(db) == database::Dialect::kPostgres
                           ? "SERIAL PRIMARY KEY"
                           : "INTEGER PRIMARY KEY AUTOINCREMENT";
  base::WithContext("Instance.Setup: Unable to add the WebDAV lock table",
                    [&] { db.Exec(rowsmith::Context{}, base::Sprintf(kLaterTables, serial)); });
}

std::shared_ptr<rowsmith::DB> connectSetup(const Context& ctx, Global& g) {
  // Set-up keeps its own connections small: at most 2 open, none idle.
  return database::ConnectDatabase(g.Config, g.Log(ctx), 0, 2);
}

// Logs a failure and still rethrows it, so the "Closed database" line appears only after a
// successful close. Callers that must not throw, destructors above all, go through closeQuietly.
void closeDB(const Context& ctx, Global& g, rowsmith::DB& db) {
  try {
    db.Close();
  } catch (const std::exception& e) {
    g.Log(ctx).Error().Err(e).Msg("Closing database failed");
    throw;
  }
  g.Log(ctx).Info().Msg("Closed database");
}

// Closing is a clean-up here: its failure is logged by closeDB and must not
// hide the outcome of the work before it.
void closeQuietly(const Context& ctx, Global& g, rowsmith::DB& db) {
  try {
    closeDB(ctx, g, db);
  } catch (const std::exception&) {
  }
}

void rollbackQuietly(rowsmith::DB& tx) {
  try {
    // After a commit no transaction is active, so the guard in migrateDatabase can call this on
    // every exit without undoing committed work.
    if (tx.ActiveTX()) tx.Rollback();
  } catch (const std::exception&) {
  }
}

// A set-up connection, closed quietly on every way out of its scope unless
// closed before.
class SetupConnection {
 public:
  // Connects at once. If that throws, the object never came into being and its destructor doesn't
  // run, so nothing is left to close.
  SetupConnection(const Context& ctx, Global& g)
      : ctx_(ctx),
        g_(g),
        db_(base::WithContext("connect database", [&] { return connectSetup(ctx, g); })) {}
  // A copy would share the handle and close it a second time, or while the other object still uses
  // it.
  SetupConnection(const SetupConnection&) = delete;
  SetupConnection& operator=(const SetupConnection&) = delete;
  ~SetupConnection() { Close(); }

  // Valid only until Close(), which leaves the pointer null.
  rowsmith::DB& operator*() const { return *db_; }
  const std::shared_ptr<rowsmith::DB>& Shared() const { return db_; }
  void Close() {
    if (db_) closeQuietly(ctx_, g_, *db_);
    // The reset makes a second call harmless: setupDatabase closes early before a purge, and the
    // destructor then finds nothing to do.
    db_.reset();
  }

 private:
  // Held by reference, so the context and the globals must outlive this object.
  const Context& ctx_;
  Global& g_;
  std::shared_ptr<rowsmith::DB> db_;
};

// Closes the process-wide handles on every way out of a scope.
struct ProcessHandles {
  const Context& ctx;
  Global& g;
  ~ProcessHandles() { database::CloseDatabase(g, ctx); }
};

// The instance record as template data, by member names.
boost::json::value instanceData(const global::Context& ctx) {
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  // A context without an instance record gives JSON null rather than an object of empty fields.
  // This is the case while a new database is being created.
  if (!sc) return nullptr;
  // IndexVersions and IndexNames have the same four members, so one generic lambda serves both.
  auto pair = [](const auto& r) {
    return boost::json::object{{"BaseRead", r.BaseRead},
                               {"BaseWrite", r.BaseWrite},
                               {"ObjectRead", r.ObjectRead},
                               {"ObjectWrite", r.ObjectWrite}};
  };
  // The keys are what scripts refer to, so renaming one here changes what the templates find.
  return boost::json::object{
      {"SchemaVersion", sc->SchemaVersion},
      {"UUID", sc->UUID},
      {"CacheID", sc->CacheID},
      {"IndexVersions", pair(sc->IndexVersions)},
      {"IndexNames", pair(sc->IndexNames)},
      {"BucketName", sc->BucketName},
      {"GlobalStatus", sc->GlobalStatus},
  };
}

// The lowest version that an upgrade script of the set starts at.
std::optional<int64_t> oldestUpgrade(const ScriptSet& scripts) {
  // Both numbers must be present, but only the first is captured. With migrate_10_11.sql and
  // migrate_12_14.sql in the set the result is 10; with no upgrade script it is empty. Downgrade
  // scripts don't match the path.
  static const RE2 pattern(R"(resources/migrate/upgrade/migrate_(\d+)_\d+\.sql)");
  std::optional<int64_t> oldest;
  for (const auto& [path, text] : scripts) {
    int64_t from = 0;
    if (RE2::FullMatch(path, pattern, &from) && (!oldest || from < *oldest)) oldest = from;
  }
  return oldest;
}

// Refuses to purge a database that has no instance record but holds tables
// that the creation script does not make: they belong to something else.
// An empty database passes, and so does what an interrupted creation left
// behind (only tables of the schema, with the empty instance record table).
// True when the database holds no relation at all: it never held a schema.
bool checkOnlyOurs(rowsmith::DB& db, const ScriptSet& scripts) {
  // The caller has already found no instance record, so what is left to decide is whether these
  // relations may be deleted.
  const std::vector<std::string> present = DatabaseRelations(db);
  if (present.empty()) return true;
  // The script is rendered for the driver in use before it is searched, so the names are those
  // this database would really get. The instance data is null because there is no record to offer.
  const std::vector<std::string> created = CreatedRelations(
      RenderScript(scripts, kInitScript,
                   ScriptData(db.Driver, config::ConfigToJson(global::G().Config), nullptr)));
  const std::set<std::string> ours(created.begin(), created.end());
  std::string foreign;
  for (const std::string& name : present) {
    if (ours.contains(name)) continue;
    if (!foreign.empty()) foreign += ", ";
    foreign += base::Sprintf("%q", name);
  }
  // Own tables alone aren't enough. A database holding just "file" is refused because
  // "systemconfig" is missing; "file" with an empty "systemconfig" passes and is purged; adding an
  // unknown "orders" makes it refused again, with that name in the message.
  const bool hasRecordTable =
      std::find(present.begin(), present.end(), "systemconfig") != present.end();
  if (foreign.empty() && hasRecordTable) return false;
  throw base::Error(base::Sprintf(
      "Refusing to set up a database that holds tables but no instance record (table "
      "\"systemconfig\" missing or empty); nothing was changed. %s Use an empty database.",
      foreign.empty() ? std::string("The table \"systemconfig\" is missing.")
                      : "Tables not of this system: " + foreign + "."));
}

// A database that never held a schema has nothing to purge.
void createDatabase(const Context& ctx, Global& g, const ScriptSet& scripts, bool empty) {
  // Skipping this for an empty database also matters because purgeDatabase treats an absent SQLite
  // file as an error.
  if (!empty) base::WithContext("purge database", [&] { purgeDatabase(ctx, g, scripts); });
  // Must follow the purge: a handle opened earlier would still refer to the removed SQLite file.
  base::WithContext("connect database", [&] { database::ConnectDatabase(g, ctx); });
  // Declared after the connect, so it closes the handles even if the script or the hook throws.
  // InitIndexDatabaseStorage opens them again for its own work.
  ProcessHandles handles{ctx, g};
  execSql(ctx, *g.DB, kInitScript, scripts);
  // Runs once the tables exist and while g.DB is still open.
  if (const auto& insert = SetupHooks().InsertBaseData) insert(ctx, g);
  g.Log(ctx).Info().Msg("Database set up");
}

void setupWithRestore(const Context& ctx, Global& g, const RestoreFunc& restore,
                      const ScriptSet& scripts) {
  // Runs before the connection is opened, so that the version loaded below is that of the restored
  // data.
  restore();
  SetupConnection db(ctx, g);
  systemconfig::Config sc;
  systemconfig::Load(database::Tx(ctx, db.Shared()), sc);
  // A backup of a newer schema cannot be restored without downgrade
  // scripts: NoDowngradeScriptError is passed on as a failure here.
  migrateDatabase(ctx, g, *db, sc.SchemaVersion, SchemaVersion, scripts);
  addLaterIndexes(*db);
  g.Log(ctx).Info().Msg("Database set up");
}

}  // namespace

void execSql(const Context& ctx, rowsmith::DB& db, std::string_view path,
             const ScriptSet& scripts) {
  // Rendering is complete before anything is sent to the database, so an error in a template
  // leaves the database as it was.
  const std::string sql = RenderScript(
      scripts, path,
      ScriptData(db.Driver, config::ConfigToJson(global::G().Config), instanceData(ctx)));
  // The rendered text is not logged: it can carry configuration secrets.
  global::G().Log(ctx).Trace().Msgf("execSql: %s", path);
  base::WithContext(base::Sprintf("Instance.Setup: Init sql \"%s\" failed", path),
                    [&] { db.Exec(rowsmith::Context{}, sql); });
}

// Precedence is: a restore function, then a missing instance record, then the stored global
// status, and last the schema version. A purge request therefore wins even when the version
// already matches.
void setupDatabase(const Context& ctx, Global& g, const RestoreFunc& restore,
                   const ScriptSet& scripts) {
  if (restore) {
    setupWithRestore(ctx, g, restore, scripts);
    return;
  }
  SetupConnection db(ctx, g);
  const logging::Logger& log = g.Log(ctx);
  bool create = false;
  bool empty = false;
  systemconfig::Config sc;
  if (!systemconfig::HasSystemConfig(database::Tx(ctx, db.Shared()))) {
    // Throws for a database that holds foreign tables, before anything is changed. Otherwise the
    // result tells createDatabase whether a purge is needed first.
    empty = checkOnlyOurs(*db, scripts);
    if (empty) {
      log.Info().Msg("The database holds no schema yet: creating a new database.");
    } else {
      log.Warn().Msg("No systemconfig table found, purging database...");
    }
    create = true;
  } else {
    systemconfig::Load(database::Tx(ctx, db.Shared()), sc);
  }
  if (!create) {
    // An empty status is the normal state and falls through to the version comparison. A value
    // that isn't known here stops the start rather than being ignored.
    const std::string& status = sc.GlobalStatus;
    if (status == systemconfig::kStatusPurge) {
      create = true;
    } else if (status == systemconfig::kStatusReindex) {
      log.Info().Msgf("Database at version %d", sc.SchemaVersion);
      return;
    } else if (!status.empty()) {
      throw base::Error(base::Sprintf(
          "Unexpected global status %q during database setup. Unable to start instance.", status));
    } else if (sc.SchemaVersion == SchemaVersion) {
      log.Info().Msgf("Database at version %d.", sc.SchemaVersion);
      addLaterIndexes(*db);
      return;
    }
  }
  if (create) {
    // The purge removes a SQLite file: nothing may hold it open.
    db.Close();
    // Reached with empty still false when the stored status asked for the purge, so the old
    // contents are removed first.
    createDatabase(ctx, g, scripts, empty);
    return;
  }
  log.Info().Msgf("Database at version %d. Expected %d", sc.SchemaVersion, SchemaVersion);
  base::WithContext("database migration failed", [&] {
    // Only the missing downgrade script is tolerated; other errors leave with the "database
    // migration failed" prefix. The return leaves just the lambda, and it skips addLaterIndexes so
    // that a newer schema stays untouched.
    try {
      // The loaded record is put into the context so that the migration scripts can use it as
      // template data.
      migrateDatabase(sc.Context(ctx), g, *db, sc.SchemaVersion, SchemaVersion, scripts);
    } catch (const NoDowngradeScriptError&) {
      // The database is newer than the program: it starts on its own schema.
      return;
    }
    addLaterIndexes(*db);
  });
}

// Applies a chain of scripts in one transaction, so the database ends at the target or stays where
// it was. From 5 to 8 with scripts 5_7 and 7_8: 5_8 is not found, 5_7 runs, then 7_8 runs, version
// 8 is written and the transaction commits.
void migrateDatabase(const Context& ctx, Global& g, rowsmith::DB& db, int64_t from, int64_t to,
                     const ScriptSet& scripts) {
  const logging::Logger& log = g.Log(ctx);
  std::shared_ptr<rowsmith::DB> tx = base::WithContext(
      "Unable to start transaction", [&] { return db.Begin(database::DbContext(ctx)); });
  // Rolled back on every way out but the commit.
  struct RollBack {
    // The guard is declared after tx and so destroyed before it, which keeps this reference valid
    // during the rollback.
    rowsmith::DB& tx;
    ~RollBack() { rollbackQuietly(tx); }
  } rollBack{*tx};
  int64_t current = from;
  while (true) {
    // True only when the start version is already the target; a chain that arrives there returns
    // after its commit below.
    if (current == to) {
      log.Info().Msgf("Database is at version %d.", current);
      return;
    }
    const bool up = to > current;
    const char* direction = up ? "upgrade" : "downgrade";
    if (up) {
      log.Info().Msgf("Upgrading database from %d", current);
    } else {
      log.Warn().Msgf("Downgrading database from %d", current);
    }
    // The longest step the set has a script for, from the whole way down
    // to a single version.
    int64_t stepTo = to;
    std::string path;
    while (true) {
      path = base::Sprintf("resources/migrate/%s/migrate_%d_%d.sql", direction, current, stepTo);
      if (scripts.Find(path) != nullptr) break;
      // Moves the candidate end one version closer to current: down for an upgrade, up for a
      // downgrade. Once it equals current, no script starts at this version.
      stepTo += up ? -1 : 1;
      if (stepTo != current) continue;
      if (!up) {
        log.Warn().Msgf(
            "Unable to migrate from %d to %d. No downgrade script found. This problem will be "
            "ignored.",
            current, to);
        // Downgrade steps that already ran in this call are rolled back too. Going from 9 to 7
        // with only 9_8 present runs that script, finds nothing from 8, and leaves the database at
        // 9.
        throw NoDowngradeScriptError();
      }
      std::string message = base::Sprintf("Unable to migrate from %d to %d", current, to);
      // Tells a database that is too old from a gap in the chain. If the oldest script starts at
      // 10, version 7 gets the extra explanation, while a gap at 12 gets just the plain message.
      const std::optional<int64_t> oldest = oldestUpgrade(scripts);
      if (!oldest) {
        message += base::Sprintf(
            " (schema version %d is older than this program can upgrade: it carries no upgrade "
            "scripts)",
            current);
      } else if (current < *oldest) {
        message += base::Sprintf(
            " (schema version %d is older than the oldest this program can upgrade, %d)", current,
            *oldest);
      }
      // Here path is the last one tried, the step of a single version, such as 12_13 for an
      // upgrade stuck at 12.
      throw base::Wrap(MissingScript(path), message);
    }
    base::WithContext("Unable to read migration sql file",
                      [&] { execSql(ctx, *tx, path, scripts); });
    // The version is written once, at the end of the chain. Intermediate versions are not
    // recorded, and none can be seen outside the transaction.
    if (stepTo == to) {
      base::WithContext(
          base::Sprintf(
              "Unable to write new schema version %d to database. Rolling back migration.", to),
          [&] {
            // Wraps the transaction the scripts ran in, so that the new version number and the
            // changed tables are committed together.
            database::Tx stepTx(ctx, tx);
            systemconfig::UpdateSchemaVersion(stepTx, to);
          });
      tx->Commit();
      log.Info().Msgf("Migration successful. New schema: %d.", to);
      return;
    }
    current = stepTo;
  }
}

// Deletes all data of the configured database without asking or checking whose it is;
// checkOnlyOurs belongs to the caller. For SQLite, connections to the file must be closed
// beforehand.
void purgeDatabase(const Context& ctx, Global& g, const ScriptSet& scripts) {
  const logging::Logger& log = g.Log(ctx);
  log.Warn().Msg("Purging Database...");
  const database::ConfigDB& cfg = g.Config.Section(database::kDBSection);
  const std::optional<database::Dialect> dialect = database::DialectOf(cfg.Driver);
  if (dialect == database::Dialect::kSqlite) {
    // Drops the connection options: "data/app.db?mode=rw" gives "data/app.db". Without a question
    // mark find returns npos and substr keeps the whole DSN.
    const std::string path = cfg.DSN.substr(0, cfg.DSN.find('?'));
    std::error_code ec;
    if (!std::filesystem::remove(path, ec)) {
      // The remove call returns false with no error code when the file doesn't exist. A code is
      // set so that this case is reported with a readable reason.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      throw base::Error(base::Sprintf("Unable to remove sqlite database %q: remove %s: %s", path,
                                      path, ec.message()));
    }
    // A journal left behind would be replayed into the next file of that
    // name.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string side = path + suffix;
      // Unlike the main file, these may be absent: false without an error code is accepted, and
      // only a real failure throws.
      if (!std::filesystem::remove(side, ec) && ec) {
        throw base::Error(base::Sprintf("Unable to remove sqlite database %q: remove %s: %s", side,
                                        side, ec.message()));
      }
    }
  } else if (dialect == database::Dialect::kPostgres) {
    const std::shared_ptr<rowsmith::DB> db = connectSetup(ctx, g);
    // Closes the connection even when the purge script fails, and its own failure doesn't replace
    // that error.
    struct Close {
      const Context& ctx;
      Global& g;
      rowsmith::DB& db;
      ~Close() { closeQuietly(ctx, g, db); }
    } close{ctx, g, *db};
    log.Warn().Msg("Running purge script for postgres database.");
    base::WithContext("Error during purge", [&] { execSql(ctx, *db, kPurgeScript, scripts); });
  } else {
    throw base::Error(base::Sprintf("purgeDatabase: Unknown driver %q", cfg.Driver));
  }
  log.Warn().Msg("Database purged");
}

// Finds names only when they stand in double quotes; keywords match in either case. From CREATE
// TABLE "file" (...) and create view if not exists "v" it returns file and v. Indexes are not
// matched, and a name created twice appears twice.
std::vector<std::string> CreatedRelations(std::string_view sql) {
  static const RE2 pattern(
      R"re((?i)CREATE\s+(?:TABLE|VIEW)\s+(?:IF\s+NOT\s+EXISTS\s+)?"([^"]+)")re");
  std::vector<std::string> names;
  // Each match moves this view past the text it consumed, which is what ends the loop. The SQL
  // itself isn't copied, so it must stay alive during the call.
  re2::StringPiece input(sql.data(), sql.size());
  std::string name;
  while (RE2::FindAndConsume(&input, pattern, &name)) names.push_back(name);
  return names;
}

std::vector<std::string> DatabaseRelations(rowsmith::DB& db) {
  std::vector<std::string> names;
  if (database::DialectOf(db) == database::Dialect::kPostgres) {
    // Looks only in schemas on the search path, without the implicit system ones. The kinds are
    // ordinary and partitioned tables, views, materialized views and foreign tables. A database
    // whose only relation is named lock or pg_act counts as empty.
    db.Query(rowsmith::Context{}, names,
             "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
             "n.oid = c.relnamespace WHERE n.nspname = ANY (current_schemas(false)) AND c.relkind "
             "IN ('r', 'p', 'v', 'm', 'f') AND c.relname NOT IN ('lock', 'pg_act') ORDER BY 1");
  } else {
    // The escape makes the underscore literal. Internal tables such as sqlite_sequence are left
    // out, while a table called sqlitedata is still listed; a bare underscore would match any
    // character and hide it.
    db.Query(rowsmith::Context{}, names,
             "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
             "'sqlite!_%' ESCAPE '!' ORDER BY 1");
  }
  return names;
}

}  // namespace internal

global::Context InitIndexDatabaseStorage(const global::Context& ctx, global::Global& g,
                                         const RestoreFunc& restore) {
  const logging::Logger& log = g.Log(ctx);
  // Starts as the caller's context and is replaced step by step, so without a database or hooks
  // the caller gets its own context back.
  global::Context out = ctx;
  if (!database::HasDatabase(g.Config)) {
    log.Warn().Msg("no database configured...");
  } else {
    internal::setupDatabase(ctx, g, restore, ScriptSet::Embedded());
    database::ConnectDatabase(g, ctx);
    // Lives until the end of this block, so the process-wide handles are closed before the indexer
    // part below begins.
    internal::ProcessHandles handles{ctx, g};
    systemconfig::Config sc;
    const Hooks& hooks = SetupHooks();
    // The steps share one write transaction and run in this order; LoadDataModel receives the
    // context that LoadBaseConfig returned.
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      base::WithContext("Load systemconfig", [&] { systemconfig::Load(tx, sc); });
      base::WithContext("setupStorage error", [&] {
        if (hooks.ConnectStorage) hooks.ConnectStorage(tx, g);
      });
      base::WithContext("Plugin sync failed", [&] {
        if (hooks.SyncPlugins) hooks.SyncPlugins(tx, g);
      });
      base::WithContext("Load base config", [&] {
        if (hooks.LoadBaseConfig) out = hooks.LoadBaseConfig(tx, out);
      });
      base::WithContext("Load data model", [&] {
        if (hooks.LoadDataModel) out = hooks.LoadDataModel(tx, out);
      });
      // Comes last, so a hook that throws keeps this from being reached. The copy in sc was loaded
      // earlier and still has the status found at start, which the returned context passes on.
      base::WithContext("Reset global status", [&] { systemconfig::UpdateGlobalStatus(tx, ""); });
      tx.AfterCommit(systemconfig::IncCacheID);
    });
    out = sc.Context(out);
  }
  const Hooks& hooks = SetupHooks();
  if (hooks.IndexConfigured && hooks.IndexConfigured(g)) {
    log.Info().Msg("Setup indexer...");
    base::WithContext("NewCache connect indexer error", [&] {
      if (hooks.ConnectIndexer) hooks.ConnectIndexer(out, g);
    });
    base::WithContext("SetupIndexer", [&] {
      // The index names come from the instance record, so without one in the context the index
      // set-up is skipped although the indexer was connected.
      const auto* sc = out.Find(systemconfig::kSystemConfigKey);
      if (hooks.SetupIndex && sc != nullptr) {
        const global::Context ictx = g.LogContext(out, "indexer");
        hooks.SetupIndex(ictx, g, sc->IndexNames.BaseRead, sc->IndexNames.BaseWrite,
                         sc->IndexNames.ObjectRead, sc->IndexNames.ObjectWrite);
      }
    });
  } else {
    log.Warn().Msg("Init: No Elastic configured...");
  }
  return out;
}

// Gives the text that execSql would run for the same script, driver and context, but executes
// nothing. The result can contain configuration secrets, so it shouldn't be logged.
std::string ParseSQL(const global::Context& ctx, std::string_view driver, std::string_view path) {
  return RenderScript(
      ScriptSet::Embedded(), path,
      ScriptData(driver, config::ConfigToJson(global::G().Config), internal::instanceData(ctx)));
}

void PurgeDatabase(const global::Context& ctx, global::Global& g) {
  internal::purgeDatabase(ctx, g, ScriptSet::Embedded());
}

}  // namespace vyro::setup
