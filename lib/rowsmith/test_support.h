// Test support: a fresh database per test on both drivers, and the records
// the tests store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rowsmith/rowsmith.h"

namespace rowsmith::testing {

struct Item {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  int64_t amount = 0;
  double ratio = 0;
  bool flag = false;
  Time at{};
  std::map<std::string, std::string> config;
  std::optional<std::vector<int64_t>> tags;
  std::string created;
  int transient = 0;

  static constexpr auto Fields() {
    return record::Describe(record::Field("id", &Item::id).Column("id,pk,omitempty"),
                            record::Field("name", &Item::name).Column("name"),
                            record::Field("note", &Item::note).Column("note"),
                            record::Field("amount", &Item::amount).Column("amount,null"),
                            record::Field("ratio", &Item::ratio).Column("ratio"),
                            record::Field("flag", &Item::flag).Column("flag"),
                            record::Field("at", &Item::at).Column("at,omitempty"),
                            record::Field("config", &Item::config).Column("config,json"),
                            record::Field("tags", &Item::tags).Column("tags,json"),
                            record::Field("created", &Item::created).Column("created,readonly"),
                            record::Field("transient", &Item::transient).Column("-"));
  }
};

inline const char* kItemTablePg = R"(CREATE TABLE item (
  id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL DEFAULT '', note TEXT, amount BIGINT,
  ratio DOUBLE PRECISION, flag BOOLEAN, at TIMESTAMPTZ, config TEXT, tags TEXT,
  created TEXT NOT NULL DEFAULT 'db-default'))";
inline const char* kItemTableSqlite = R"(CREATE TABLE item (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', note TEXT,
  amount INTEGER, ratio REAL, flag BOOLEAN, at TEXT, config TEXT, tags TEXT,
  created TEXT NOT NULL DEFAULT 'db-default'))";

// A fresh database: on PostgreSQL a uniquely named database on the test
// server (VYRO_TEST_PG_DSN must be set), on SQLite a file in a fresh
// directory. Dropped again by the destructor.
//
// A non-empty set-up script is what the database holds when the test
// starts. The script runs once, into a template named by a hash of the
// script, and every test database is a copy of it: on PostgreSQL a template
// database on the server, on SQLite a file in the temporary directory.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& driver, const std::string& setupScript = "")
      : driver_(driver) {
    static std::atomic<int> counter{0};
    std::string unique =
        std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    if (driver == "postgres") {
      const char* dsn = std::getenv("VYRO_TEST_PG_DSN");
      if (dsn == nullptr || *dsn == 0) {
        throw std::runtime_error("VYRO_TEST_PG_DSN is not set (run scripts/test-servers)");
      }
      baseDsn_ = dsn;
      name_ = "rowsmith_" + unique;
      admin_ = Open("postgres", baseDsn_);
      std::string create = "CREATE DATABASE " + DB::Esc(name_);
      if (!setupScript.empty()) create += " TEMPLATE " + DB::Esc(Template(setupScript, unique));
      admin_->Exec(Context{}, create);
      dsn_ = baseDsn_ + " dbname=" + name_;
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("rowsmith_" + unique);
      std::filesystem::create_directories(dir_);
      if (!setupScript.empty()) {
        std::filesystem::copy_file(TemplateFile(setupScript, unique), dir_ / "test.db");
      }
      dsn_ = (dir_ / "test.db").string() + "?_journal=wal&_foreign_keys=1&_busy_timeout=10000";
    }
    db_ = Open(driver, dsn_);
  }
  // The name of the template database that holds the set-up script.
  static std::string TemplateName(const std::string& setupScript) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a: the same in every test program
    for (unsigned char c : setupScript) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("rowsmith_tmpl_") + hex;
  }
  ~TestDatabase() {
    try {
      if (db_ && !db_->IsClosed()) db_->Close();
      db_.reset();
      if (admin_) {
        admin_->Exec(Context{}, "DROP DATABASE IF EXISTS " + DB::Esc(name_) + " WITH (FORCE)");
        admin_->Close();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping the test database: " << e.what();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<DB>& db() const { return db_; }
  const std::string& dsn() const { return dsn_; }
  bool pg() const { return driver_ == "postgres"; }

 private:
  // The template database of the script, built first when the server lacks
  // it. It is built under a name of its own and renamed when complete, so
  // no copy is ever taken of a half-built template; a builder that loses
  // the race to another drops its own copy and uses the winner's.
  std::string Template(const std::string& setupScript, const std::string& unique) {
    const std::string name = TemplateName(setupScript);
    int64_t n = 0;
    admin_->Query(Context{}, n, "SELECT COUNT(*) FROM pg_database WHERE datname = ?", {name});
    if (n > 0) return name;
    const std::string building = name + "_" + unique;
    admin_->Exec(Context{}, "CREATE DATABASE " + DB::Esc(building));
    try {
      std::shared_ptr<DB> b = Open("postgres", baseDsn_ + " dbname=" + building);
      b->Exec(Context{}, setupScript);
      b->Close();
      // Nobody connects to the template: a copy needs it unused.
      admin_->Exec(Context{}, "ALTER DATABASE " + DB::Esc(building) + " ALLOW_CONNECTIONS false");
      admin_->Exec(Context{},
                   "ALTER DATABASE " + DB::Esc(building) + " RENAME TO " + DB::Esc(name));
    } catch (const std::exception& e) {
      admin_->Exec(Context{}, "DROP DATABASE IF EXISTS " + DB::Esc(building) + " WITH (FORCE)");
      // Another builder won: duplicate_database, or, when both renames
      // meet in the catalogue, the unique index's violation.
      const std::string state = SqlStateOf(e);
      if (state != "42P04" && state != "23505") throw;
      admin_->Query(Context{}, n, "SELECT COUNT(*) FROM pg_database WHERE datname = ?", {name});
      if (n == 0) throw;
    }
    return name;
  }

  // The SQLite file of the script, built first when missing: in a directory
  // of its own, then renamed into place once complete.
  static std::filesystem::path TemplateFile(const std::string& setupScript,
                                            const std::string& unique) {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    const std::filesystem::path file = tmp / (TemplateName(setupScript) + ".db");
    if (std::filesystem::exists(file)) return file;
    const std::filesystem::path dir = tmp / (TemplateName(setupScript) + "_" + unique);
    std::filesystem::create_directories(dir);
    try {
      const std::filesystem::path building = dir / "template.db";
      std::shared_ptr<DB> b = Open("sqlite3", building.string() + "?_journal=wal&_synchronous=OFF");
      b->Exec(Context{}, setupScript);
      b->Close();  // the last connection moves the log into the file
      if (std::filesystem::exists(building.string() + "-wal")) {
        throw std::runtime_error("the template file kept its log: " + building.string());
      }
      std::filesystem::rename(building, file);
    } catch (...) {
      std::filesystem::remove_all(dir);
      throw;
    }
    std::filesystem::remove_all(dir);
    return file;
  }

  std::string driver_;
  std::string baseDsn_, name_, dsn_;
  std::filesystem::path dir_;
  std::shared_ptr<DB> admin_;
  std::shared_ptr<DB> db_;
};

// The fixture of every test: parameterised over both drivers.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = std::make_unique<TestDatabase>(GetParam());
    db = tdb_->db();
  }
  void TearDown() override {
    db.reset();
    tdb_.reset();
  }
  bool pg() const { return tdb_->pg(); }
  void CreateItems() { db->Exec(Context{}, pg() ? kItemTablePg : kItemTableSqlite); }
  int64_t Count(const std::string& sql, const Args& args = {}) {
    int64_t n = -1;
    db->Query(Context{}, n, sql, args);
    return n;
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<DB> db;
};

// The text of the exception fn throws (fails when it throws nothing).
inline std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception thrown";
  return {};
}

// The SQLSTATE of the exception fn throws.
inline std::string StateOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return SqlStateOf(e);
  }
  ADD_FAILURE() << "no exception thrown";
  return {};
}

inline std::string DriverName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "postgres" ? "Postgres" : "Sqlite";
}

}  // namespace rowsmith::testing
