// Test support: the schema of a new database, exactly as set-up creates it
// from the embedded creation script, so that tests never keep copies of
// table definitions.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "db/setup/scripts.h"

namespace vyro::setup::testing {

// The rendered creation script for PostgreSQL (pg) or SQLite.
inline std::string SchemaScript(bool pg) {
  return RenderScript(ScriptSet::Embedded(), "resources/initdb.sql",
                      ScriptData(pg ? "postgres" : "sqlite3", boost::json::object(), nullptr));
}

}  // namespace vyro::setup::testing
