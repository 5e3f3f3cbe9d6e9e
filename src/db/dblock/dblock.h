// dblock: named locks that every server process sharing one PostgreSQL
// database honours, so that critical work ("global" set-up, "config",
// "plugin_update", "reindex", "webdav") runs in one task at a time.
//
// Contract: Lock waits, without time-out, until no other task of any
// process holds the name, and returns the release function, which the
// caller calls once its critical work is done (a second call only logs).
// The lock is a row of table "lock" selected FOR UPDATE in a transaction
// that the release commits; a process that dies loses its connection and
// so its locks. Names are fixed identifiers of the calling code, never
// outside input. Different names never block each other; a task never
// takes a name it already holds. On SQLite, and without a configured
// database, Lock returns at once with a release function that does nothing.
//
// Connections: a held or awaited lock never occupies a connection of the
// caller's pool. Each lock runs on a connection of its own, opened to the
// database of the given handle (or, without one, to the configured
// database) and closed on release. Within one process the tasks waiting for
// the same name queue up in the process without any connection; only the
// first of them waits at the database. So a process holds at most one
// connection per lock name, and no number of waiters can exhaust the pool
// that the holder needs for its work.
//
// Threads: Lock and the release function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace rowsmith {
class DB;
}
namespace vyro::global {
class Context;
}

namespace vyro::dblock {

using ReleaseFunc = std::function<void()>;

// The context supplies only the logger; every statement runs without
// deadline. Failures: "Unable to connect to database: ...", "Unable to start
// transaction: ...", "Unable to create table \"lock\": ...", "Unable to
// insert rows 1 into table \"lock\": ...".
ReleaseFunc Lock(const global::Context& ctx, const rowsmith::DB* db, std::string_view name);

// Lock without waiting: none when a task of this or another process holds
// the name. On SQLite (and without a configured database) the name is held
// within this process only. The failures of Lock.
std::optional<ReleaseFunc> TryLock(const global::Context& ctx, const rowsmith::DB* db,
                                   std::string_view name);

}  // namespace vyro::dblock
