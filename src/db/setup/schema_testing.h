// Test support: the schema of a new database, exactly as set-up creates it
// from the embedded creation script, so that tests never keep copies of
// table definitions.
#pragma once

#include <initializer_list>
#include <string>

#include <boost/json/object.hpp>

#include "db/setup/scripts.h"

namespace vyro::setup::testing {

// The rendered creation script for PostgreSQL (pg) or SQLite.
inline std::string SchemaScript(bool pg) {
  return RenderScript(ScriptSet::Embedded(), "resources/initdb.sql",
                      ScriptData(pg ? "postgres" : "sqlite3", boost::json::object(), nullptr));
}

// Statements that store one tag group (id 1) holding tags of the ids, for
// tests whose rows name tags (tag filters, tag targets).
inline std::string TagRows(std::initializer_list<int64_t> ids) {
  std::string sql =
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'{}', 'checkbox');";
  for (int64_t id : ids) {
    sql +=
        "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
        "displaytype, frontend_prefs) VALUES (" +
        std::to_string(id) + ", CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', 'facet', '{}');";
  }
  return sql;
}

}  // namespace vyro::setup::testing
