// Benchmark support: a benchmark of the real server run once per database
// the command line names ("--db=sqlite3,postgres"): SQLite in a folder of
// its own, PostgreSQL in a throwaway database of VYRO_TEST_PG_DSN
// (scripts/test-servers), dropped again afterwards.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "rowsmith/rowsmith.h"

namespace vyro::bench {

// Runs run(driver, dsn, folder) for each database dbs names; name (with
// the process id) names the PostgreSQL database. A run that throws, or a
// PostgreSQL run without VYRO_TEST_PG_DSN, prints "<driver>: <why>:
// MISSES". Gives the number of runs that missed (false or a failure).
inline int EachDatabase(const std::string& name, const std::string& dbs,
                        const std::filesystem::path& dir,
                        const std::function<bool(const std::string& driver, const std::string& dsn,
                                                 const std::filesystem::path& folder)>& run) {
  int missed = 0;
  auto attempt = [&](const std::string& driver, const std::string& dsn) {
    try {
      missed += run(driver, dsn, dir / driver) ? 0 : 1;
    } catch (const std::exception& e) {
      std::printf("%s: %s: MISSES\n", driver.c_str(), e.what());
      ++missed;
    }
  };
  if (dbs.find("sqlite3") != std::string::npos) attempt("sqlite3", "");
  if (dbs.find("postgres") == std::string::npos) return missed;
  const char* pg = std::getenv("VYRO_TEST_PG_DSN");
  if (pg == nullptr || *pg == '\0') {
    std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers): MISSES\n");
    return missed + 1;
  }
  const std::string db = name + "_" + std::to_string(getpid());
  auto admin = rowsmith::Open("postgres", pg);
  admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(db));
  attempt("postgres", std::string(pg) + " dbname=" + db);
  admin->Exec(rowsmith::Context{},
              "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(db) + " WITH (FORCE)");
  admin->Close();
  return missed;
}

}  // namespace vyro::bench
