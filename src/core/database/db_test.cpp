/*
 * Checks how the handles are opened: the rewritten SQLite data source, the pool limits of both
 * drivers, what is logged and what a failure leaves behind. Tests that connect successfully do so
 * through TestDB, which sets and later clears the process-wide handles, so they cannot run in
 * parallel within one process. The two failure tests use a Global of their own and leave the
 * shared handles alone.
 */
#include "core/database/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/db_config.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {
namespace {

using testing::ScopedLogCapture;
using testing::TestDB;

TEST(SqliteDSN, RewritesParameters) {
  struct Case {
    const char* in;
    // An empty value counts as unset and gets the default, while a given _busy_timeout is kept.
    // _foreign_keys=0 is overruled silently, but a wrong _journal is refused, and the comparison
    // is case-sensitive: "WAL" fails.
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/d/v.db", "/d/v.db?_busy_timeout=10000&_foreign_keys=1&_journal=wal"},
      {"/d/v.db?_foreign_keys=0&_busy_timeout=500",
       "/d/v.db?_busy_timeout=500&_foreign_keys=1&_journal=wal"},
      {"/d/v.db?_journal=wal&mode=rwc&_busy_timeout=",
       "/d/v.db?_busy_timeout=10000&_foreign_keys=1&_journal=wal&mode=rwc"},
      {"/d/v.db?_journal=", "/d/v.db?_busy_timeout=10000&_foreign_keys=1&_journal=wal"},
      {"/d/v.db?_journal=delete", nullptr},
      {"/d/v.db?_journal=WAL", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.out == nullptr) {
      try {
        SqliteDSN(c.in);
        // ADD_FAILURE records the failure without throwing, so the catch below does not swallow
        // it.
        ADD_FAILURE() << "not refused";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "sqlite needs to use _journal=wal to work with VYRO");
      }
    } else {
      EXPECT_EQ(SqliteDSN(c.in), c.out);
    }
  }
}

// The sqlite3 row has "password=" inside a file name: masking it would log a path that does not
// exist.
TEST(LoggableDSN, HidesPasswordsInEveryForm) {
  struct Case {
    const char* driver;
    const char* dsn;
    const char* out;
  } cases[] = {
      {"postgres", "host=db password=s3cret user=vyro", "host=db password=*** user=vyro"},
      {"postgres", "host=db password='a b\\' c' user=vyro", "host=db password=*** user=vyro"},
      {"postgres", "postgres://vyro@db/x?password=s3cret&sslmode=disable",
       "postgres://vyro@db/x?password=***&sslmode=disable"},
      {"postgres", "postgres://vyro:s3cret@db/x?sslmode=disable",
       "postgres://vyro:***@db/x?sslmode=disable"},
      {"sqlite3", "/data/password=x.db", "/data/password=x.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    database::ConfigDB db;
    db.Driver = c.driver;
    db.DSN = c.dsn;
    EXPECT_EQ(db.LoggableDSN(), c.out);
  }
}

TEST(ConnectDatabase, RefusedJournalOpensNothing) {
  rowsmith::testing::TestDatabase scratch("sqlite3");  // only for a fresh directory
  // Cuts the parameters off the scratch data source, then takes its directory, so the new file
  // name lies in a directory that exists.
  const std::filesystem::path file =
      std::filesystem::path(scratch.dsn().substr(0, scratch.dsn().find('?'))).parent_path() /
      "refused.db";
  global::Global g;
  g.Config.Section(database::kDBSection).Driver = "sqlite3";
  g.Config.Section(database::kDBSection).DSN = file.string() + "?_journal=delete";
  try {
    ConnectDatabase(g, global::Context());
    ADD_FAILURE() << "connected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(
        e.what(),
        "Server.init connect db failed: sqlite needs to use _journal=wal to work with VYRO");
  }
  // The data source is refused before the driver sees it; SQLite would otherwise have created the
  // file on opening.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(g.DB, nullptr);
}

TEST(ConnectDatabase, UnreachableServerLogsNoPassword) {
  ScopedLogCapture log;
  global::Global g;
  // Copied after ScopedLogCapture has replaced the process logger; the other way round, the lines
  // would go to the old logger and the search below would find nothing.
  g.Logger = global::G().Logger;
  g.Config.Section(database::kDBSection).Driver = "postgres";
  g.Config.Section(database::kDBSection).DSN =
      "host=127.0.0.1 port=1 user=vyro password=s3cret connect_timeout=2";
  EXPECT_THROW(ConnectDatabase(g, global::Context()), std::exception);
  // Requires the error line to be there, since a run that logged nothing would pass the password
  // check as well.
  bool logged = false;
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
    if (line.message.find("unable to connect") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(ConnectDatabase, PostgresPoolLimits) {
  struct Case {
    // A limit of 20 gives the main pool 18, which with the 2 of DB2 makes 20 again. A limit of 0
    // means unlimited and must stay 0, not become -2.
    int maxOpen, maxIdle, dbOpen;
  } cases[] = {{20, 5, 18}, {0, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxOpen);
    TestDB db("postgres", c.maxOpen, c.maxIdle);
    EXPECT_EQ(global::G().DB->Pool().MaxOpenConns(), c.dbOpen);
    EXPECT_EQ(global::G().DB->Pool().MaxIdleConns(), c.maxIdle);
    // ASSERT ends the test here, because the lines below dereference DB2.
    ASSERT_NE(global::G().DB2, nullptr);
    EXPECT_EQ(global::G().DB2->Pool().MaxOpenConns(), 2);
    EXPECT_EQ(global::G().DB2->Pool().MaxIdleConns(), 2);
    // The second pool keeps its connections open between uses.
    int64_t one = 0;
    global::G().DB2->Query(rowsmith::Context{}, one, "SELECT 1");
    // One query opens one connection; finding it idle afterwards shows that it was returned and
    // not closed.
    EXPECT_EQ(global::G().DB2->Pool().IdleConnections(), 1);
  }
}

TEST(ConnectDatabase, DebugOutputReachesTheLogger) {
  ScopedLogCapture log;
  TestDB db("sqlite3");
  // The statements must run through the handle that Log() returns, as that is the one with debug
  // output.
  auto logged = global::G().DB->Log();
  logged->Exec(rowsmith::Context{}, "CREATE TABLE dbg (n INTEGER)");
  int64_t n = 0;
  logged->Query(rowsmith::Context{}, n, "SELECT 7 AS seven");
  EXPECT_EQ(n, 7);
  bool exec = false, table = false;
  for (const auto& line : log->Lines()) {
    if (line.message.find(" SQL: CREATE TABLE dbg") != std::string::npos) {
      exec = true;
      EXPECT_EQ(line.level, logging::Level::kInfo);
    }
    if (line.message.find("| seven |") != std::string::npos) {
      table = true;
      // The result table spans several lines; its last newline must be gone before it reaches the
      // logger.
      EXPECT_FALSE(line.message.ends_with('\n')) << line.message;
    }
  }
  EXPECT_TRUE(exec);
  EXPECT_TRUE(table);
}

TEST(ConnectDatabase, SqliteHasNoSecondPool) {
  // Declared outside the inner block so that it outlives TestDB, whose destructor writes the
  // "closed" line counted at the end.
  ScopedLogCapture log;
  {
    TestDB db("sqlite3", 7, 3);
    EXPECT_EQ(global::G().DB2, nullptr);
    // SQLite gets the full limit of 7: without a second pool nothing is set aside.
    EXPECT_EQ(global::G().DB->Pool().MaxOpenConns(), 7);
    EXPECT_EQ(global::G().DB->Pool().MaxIdleConns(), 3);
    // Foreign keys are on whatever the configuration said.
    int64_t fk = 0;
    // Asks the live connection, which proves that SQLite took the settings and not just that the
    // data source names them.
    global::G().DB->Query(rowsmith::Context{}, fk, "PRAGMA foreign_keys");
    EXPECT_EQ(fk, 1);
    std::string journal;
    global::G().DB->Query(rowsmith::Context{}, journal, "PRAGMA journal_mode");
    EXPECT_EQ(journal, "wal");
  }
  EXPECT_EQ(log->Count("Database g.DB closed"), 1);
  EXPECT_EQ(log->Count("Database g.DB2 closed"), 0);
}

}  // namespace
}  // namespace vyro::database
