// Test support: the tables of a new database, as the schema set-up creates
// them (the certificate tables among them).
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "setup/scripts.h"

namespace vyro::testschema {

inline std::string VaultTables(bool pg) {
  return setup::RenderScript(setup::ScriptSet::Embedded(), "resources/initdb.sql",
                             setup::ScriptData(pg ? "postgres" : "sqlite3", boost::json::object(),
                                               nullptr));
}

}  // namespace vyro::testschema
