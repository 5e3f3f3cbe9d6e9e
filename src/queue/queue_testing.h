// Test support: the table "index_queue" as the schema creates it, for the
// tests of packages that queue rows. For tests only.
#pragma once

namespace vyro::queue::testing {

// Returns the statements for PostgreSQL when pg is true, otherwise for SQLite. The string holds a
// CREATE TABLE and two CREATE INDEX statements, so it must be run by a call that accepts several
// at once. Column names, defaults and the check must stay alike in both branches. Both time
// defaults are in UTC: SQLite's CURRENT_TIMESTAMP already is, PostgreSQL's NOW() has to be
// converted.
inline const char* IndexQueueTable(bool pg) {
  return pg ? R"(CREATE TABLE "index_queue" (
  "id" SERIAL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL DEFAULT (NOW() AT TIME ZONE 'utc'),
  "action" TEXT NOT NULL DEFAULT 'index',
  "type" TEXT NOT NULL,
  "object_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0,
  "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL DEFAULT (NOW() AT TIME ZONE 'utc'),
  CONSTRAINT "index_queue_c1" CHECK ("action" <> '' AND "type" <> '')
);
CREATE INDEX "index_queue_i1" ON "index_queue" ("type", "object_id", "id");
CREATE INDEX "index_queue_i2" ON "index_queue" ("status");)"
            : R"(CREATE TABLE "index_queue" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "created_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "action" TEXT NOT NULL DEFAULT 'index',
  "type" TEXT NOT NULL,
  "object_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0,
  "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "index_queue_c1" CHECK ("action" <> '' AND "type" <> '')
);
CREATE INDEX "index_queue_i1" ON "index_queue" ("type", "object_id", "id");
CREATE INDEX "index_queue_i2" ON "index_queue" ("status");)";
}

}  // namespace vyro::queue::testing
