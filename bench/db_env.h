// Benchmark support: the two databases of a database benchmark. A SQLite
// file in a temporary folder and, when VYRO_TEST_PG_DSN is set
// (scripts/test-servers), a throwaway PostgreSQL database, each connected
// as the process database; UseSqlite / UsePg put one of them into G().
// Both are dropped again at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::bench {

struct DbEnv {
  std::string pgDsn, pgName, sqliteDsn;
  std::filesystem::path dir;
  std::shared_ptr<rowsmith::DB> admin;
  // The process handles of each database, swapped into G() as needed.
  std::shared_ptr<rowsmith::DB> pgDB, pgDB2, sqliteDB;

  // name names the folder and the PostgreSQL database (with the process
  // id); configure sets the section before each database connects, fill
  // makes its tables and rows once it is connected.
  DbEnv(const std::string& name,
        const std::function<void(database::ConfigDB& section, bool pg)>& configure,
        const std::function<void(rowsmith::DB& db, bool pg)>& fill) {
    auto& G = global::G();
    G.Logger = logging::Logger();  // quiet
    const std::string id = name + "_" + std::to_string(getpid());
    dir = std::filesystem::temp_directory_path() / id;
    std::filesystem::create_directories(dir);
    sqliteDsn = (dir / "bench.db").string();
    database::ConfigDB& sec = G.Config.Section(database::kDBSection);
    sec.Driver = "sqlite3";
    sec.DSN = sqliteDsn;
    configure(sec, false);
    database::ConnectDatabase(G, global::Context());
    sqliteDB = G.DB;
    fill(*sqliteDB, false);
    if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn && *dsn) {
      admin = rowsmith::Open("postgres", dsn);
      pgName = id;
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(pgName));
      pgDsn = std::string(dsn) + " dbname=" + pgName;
      sec.Driver = "postgres";
      sec.DSN = pgDsn;
      configure(sec, true);
      database::ConnectDatabase(G, global::Context());
      pgDB = G.DB;
      pgDB2 = G.DB2;
      fill(*pgDB, true);
    }
  }
  DbEnv(const DbEnv&) = delete;
  DbEnv& operator=(const DbEnv&) = delete;
  ~DbEnv() {
    global::G().DB.reset();
    global::G().DB2.reset();
    for (auto* db : {&pgDB, &pgDB2, &sqliteDB}) {
      if (*db) (*db)->Close();
      db->reset();
    }
    if (admin) {
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(pgName) + " WITH (FORCE)");
      admin->Close();
    }
    std::filesystem::remove_all(dir);
  }

  void UsePg() const {
    global::G().DB = pgDB;
    global::G().DB2 = pgDB2;
  }
  void UseSqlite() const {
    global::G().DB = sqliteDB;
    global::G().DB2.reset();
  }
};

}  // namespace vyro::bench
