// global database connection: opening database pools from the start-up
// configuration, and the process-wide handles Global.DB and Global.DB2.
//
// Contract: ConnectDatabase(config, ...) is the only way a handle is opened
// from the configuration; it forces the SQLite settings the system depends
// on (foreign keys, write-ahead journal, busy time-out), sets the pool
// limits and logs the server version. ConnectDatabase(global, ctx) runs on
// the start-up thread (or during a purge) and sets Global.DB and, on
// PostgreSQL only, Global.DB2: the small pool used by nothing but the id
// sequences, so that a sequence step never waits for a connection of the
// main pool. On PostgreSQL the two pools together stay within
// db.maxOpenConns. CloseDatabase closes both at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rowsmith/context.h"

namespace rowsmith {
class DB;
}

namespace vyro::config {
class Config;
}
namespace vyro::logging {
class Logger;
}
namespace vyro::global {
class Context;
struct Global;
}  // namespace vyro::global

namespace vyro::database {

// The SQL dialect a statement is written for: the one place that knows
// which driver speaks which.
enum class Dialect { kSqlite, kPostgres };

// The dialect of a driver name ("sqlite3", "postgres"); empty for any other.
std::optional<Dialect> DialectOf(std::string_view driver);
// The dialect of an open handle.
Dialect DialectOf(const rowsmith::DB& db);

// A list of row ids passed as one statement parameter, so that a prepared
// statement stays the same for any number of ids: `In` follows the column
// ("id" + In) and holds the one placeholder, `Arg` is its value. PostgreSQL
// reads a bigint array ("= ANY (?::bigint[])" with "{1,2}"), SQLite a JSON
// array ("IN (SELECT value FROM json_each(?))" with "[1,2]").
struct IdsParam {
  std::string_view In;
  std::string Arg;
};
IdsParam IdsParamOf(Dialect dialect, std::span<const int64_t> ids);

// The rowsmith context of a context: its cancellation and its deadline.
rowsmith::Context DbContext(const global::Context& ctx);

// The SQLite data source as it is opened: the path, "?" and the parameters
// in form encoding sorted by name, with "_foreign_keys" forced to "1",
// "_journal" set to "wal" and "_busy_timeout" defaulted to "10000". A
// "_journal" other than "wal" throws "sqlite needs to use _journal=wal to
// work with VYRO".
std::string SqliteDSN(std::string_view dsn);

// Opens a pool for the configured driver and data source with at most
// `idle` idle and `open` open connections (0: no limit) and logs the
// database version. The handle's debug output (rowsmith's Debug settings)
// goes to the logger at info level. Throws the open failure unchanged (after an error log
// line naming the loggable data source) or "reading database version
// failed: ...".
std::shared_ptr<rowsmith::DB> ConnectDatabase(const config::Config& config,
                                              const logging::Logger& log, int idle, int open);

// Opens Global.DB (on PostgreSQL with db.maxOpenConns - 2 open connections
// when the limit is set, keeping IdleConns of them idle) and, on
// PostgreSQL, Global.DB2 (2 open, both kept idle between sequence steps).
// PostgreSQL connections live at most db.connMaxLifetimeSec.
// Failures are wrapped with "Server.init connect db failed".
void ConnectDatabase(global::Global& g, const global::Context& ctx);

// Closes Global.DB and Global.DB2; failures are logged, never thrown.
void CloseDatabase(global::Global& g, const global::Context& ctx);

}  // namespace vyro::database
