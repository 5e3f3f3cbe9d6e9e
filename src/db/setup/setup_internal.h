// The steps of set-up, with the script set they read from (the embedded
// one in the program, test sets in tests). For this package and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/global/context_fwd.h"
#include "db/setup/scripts.h"
#include "db/setup/setup.h"

namespace rowsmith {
class DB;
}

namespace vyro::setup::internal {

// Renders the script for the handle's driver and runs it on the handle as
// one statement batch. Rendering failures pass unchanged; a database
// failure is "Instance.Setup: Init sql \"<path>\" failed: <cause>".
void execSql(const global::Context& ctx, rowsmith::DB& db, std::string_view path,
             const ScriptSet& scripts);

// The schema step of InitIndexDatabaseStorage (see setup.h).
void setupDatabase(const global::Context& ctx, global::Global& g, const RestoreFunc& restore,
                   const ScriptSet& scripts);

// Runs the migration steps from `from` to `to` in one transaction on the
// handle, taking the longest step that a script exists for each time, and
// writes the version once at the end. Throws NoDowngradeScriptError when a
// newer database has no way down.
void migrateDatabase(const global::Context& ctx, global::Global& g, rowsmith::DB& db, int64_t from,
                     int64_t to, const ScriptSet& scripts);

void purgeDatabase(const global::Context& ctx, global::Global& g, const ScriptSet& scripts);

// The names of the tables and views that a script creates, in script order.
std::vector<std::string> CreatedRelations(std::string_view sql);

// The tables and views in the database, by name. On PostgreSQL: those in
// the schemas of the search path, without the lock table and the activity
// view, which the purge leaves in place.
std::vector<std::string> DatabaseRelations(rowsmith::DB& db);

}  // namespace vyro::setup::internal
