// setup: brings the database, the storage locations, the plugins and the
// search indexes of an instance into working order before the server
// answers requests.
//
// Contract: the callers (server start-up with set-up, the init command, the
// instance purge and the backup restore) run these functions on one task
// while holding the database lock "global", with the process-wide database
// handles closed; they return with those handles closed again.
// InitIndexDatabaseStorage decides from the database's instance record
// whether the schema is created (new or purged database), migrated to
// SchemaVersion, or used as it is. A database without an instance record
// that holds tables this system did not create is refused and left
// untouched. Failures are exceptions (base::Error and the typed errors of
// scripts.h).
//
// Upward calls into subsystems that build on this one go through Hooks():
// each is set once at program start by the package that provides it, before
// any set-up runs; an unset hook is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/global/context_fwd.h"
#include "db/setup/scripts.h"

namespace vyro::database {
class Tx;
}
namespace vyro::global {
struct Global;
}

namespace vyro::setup {

// The schema version that the creation script makes.
inline constexpr int64_t SchemaVersion = 73;

// The SQLite library the program is built with; start-up logs it.
extern const std::string_view SqliteBuild;

// The result of a migration that found no downgrade script for a database
// newer than the program: "no downgrade script found".
class NoDowngradeScriptError : public base::ErrorBase<NoDowngradeScriptError> {
 public:
  NoDowngradeScriptError() : ErrorBase("no downgrade script found") {}
};

// Loads the backup into the emptied database; carries its own context.
using RestoreFunc = std::function<void()>;

struct Hooks {
  // Fills a newly created database with the base data of a new instance,
  // on the freshly connected process-wide handles.
  std::function<void(const global::Context& ctx, global::Global& g)> InsertBaseData;

  // Run in the start-up write transaction tx, in this order, after the
  // instance record is loaded.
  std::function<void(database::Tx& tx, global::Global& g)> ConnectStorage;
  std::function<void(database::Tx& tx, global::Global& g)> SyncPlugins;
  // Load their record through tx and return `into` with it added, for the
  // context that InitIndexDatabaseStorage returns.
  std::function<global::Context(database::Tx& tx, const global::Context& into)> LoadBaseConfig;
  std::function<global::Context(database::Tx& tx, const global::Context& into)> LoadDataModel;

  // Whether a search index is configured; without one (or this hook) the
  // two that follow are not called.
  std::function<bool(const global::Global& g)> IndexConfigured;
  // With a search index configured: creates the search client in the
  // process state, then creates the indexes that do not exist yet (base
  // read, base write, object read, object write names, in this order).
  std::function<void(const global::Context& ctx, global::Global& g)> ConnectIndexer;
  std::function<void(const global::Context& ctx, global::Global& g, const std::string& baseRead,
                     const std::string& baseWrite, const std::string& objectRead,
                     const std::string& objectWrite)>
      SetupIndex;
};
Hooks& SetupHooks();

// Creates, migrates or keeps the schema (a restore function, when given,
// first loads a backup into the purged database, which is then migrated),
// loads what every server process needs once, resets the global status and
// sets up the search indexes. Returns ctx with the instance record, the base
// configuration and the CURRENT data model added.
global::Context InitIndexDatabaseStorage(const global::Context& ctx, global::Global& g,
                                         const RestoreFunc& restore);

// Renders an embedded script for the driver, with the configuration and
// the context's instance record (if any) as data.
std::string ParseSQL(const global::Context& ctx, std::string_view driver, std::string_view path);

// Empties the configured database: deletes the SQLite file (with its -wal
// and -shm files), or runs the purge script on PostgreSQL, which keeps the
// instance record table.
void PurgeDatabase(const global::Context& ctx, global::Global& g);

}  // namespace vyro::setup
