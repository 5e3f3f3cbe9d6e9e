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
#include <optional>
#include <string>
#include <system_error>

#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace vyro::bench {

// The databases "--db=sqlite3,postgres" names, both without it; nullopt,
// with the usage on standard error, for any other argument.
inline std::optional<std::string> DatabasesArgument(int argc, char** argv) {
  std::string dbs = "sqlite3,postgres";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--db=", 0) != 0) {
      std::fprintf(stderr, "%s: unknown argument %s (--db=sqlite3,postgres)\n", argv[0],
                   arg.c_str());
      return std::nullopt;
    }
    dbs = arg.substr(5);
  }
  return dbs;
}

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

// The whole main of a benchmark that runs once per database: reads
// "--objects=N" (default 100,000) and "--db=sqlite3,postgres", refuses any
// other argument by name, prints the load average before and after, runs
// run(driver, dsn, folder, objects) through EachDatabase in a temporary
// folder named by name and the process id, and gives 0 when every run met
// its figures, 2 otherwise.
inline int EachDatabaseMain(
    int argc, char** argv, const std::string& name,
    const std::function<bool(const std::string& driver, const std::string& dsn,
                             const std::filesystem::path& folder, int objects)>& run) {
  int objects = 100000;
  std::string dbs = "sqlite3,postgres";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--objects=", 0) == 0) {
      objects = std::stoi(a.substr(10));
    } else if (a.rfind("--db=", 0) == 0) {
      dbs = a.substr(5);
    } else {
      std::fprintf(stderr, "%s: unknown argument %s (--objects=N, --db=sqlite3,postgres)\n",
                   argv[0], a.c_str());
      return 2;
    }
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  std::printf("load before: %s\n", LoadAverage().c_str());
  const int missed = EachDatabase(
      name, dbs, dir,
      [&](const std::string& driver, const std::string& dsn, const std::filesystem::path& folder) {
        return run(driver, dsn, folder, objects);
      });
  std::printf("load after: %s\n", LoadAverage().c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}

}  // namespace vyro::bench
