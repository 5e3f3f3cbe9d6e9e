/*
 * Runs LoggableDSN over a table of data sources in key=value and URL form and compares the masked
 * text exactly, so that anything changed besides the password fails too.
 */
#include "core/database/db_config.h"

#include <gtest/gtest.h>

namespace vyro::database {
namespace {

TEST(LoggableDSN, HidesEveryPassword) {
  struct Case {
    const char* driver;
    const char* dsn;
    const char* want;
  };
  // The harder rows: a quoted value with an escaped quote goes as a whole, spaces around "=" are
  // dropped, and in "u:p@w@h" the password runs to the last "@". An empty driver is masked as
  // well; only sqlite3 is exempt.
  const Case cases[] = {
      {"postgres", "host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "password=pw host=h", "password=*** host=h"},
      {"postgres", "host=h password=pw", "host=h password=***"},
      {"postgres", "host=h password='a b\\' c' dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "host=h password = pw dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "postgres://u@h/d?password=pw&sslmode=disable",
       "postgres://u@h/d?password=***&sslmode=disable"},
      {"postgres", "postgres://u@h/d?sslmode=disable&password=pw",
       "postgres://u@h/d?sslmode=disable&password=***"},
      {"postgres", "postgres://u:pw@h:5432/d", "postgres://u:***@h:5432/d"},
      {"postgres", "postgresql://u:p@w@h/d?password=x&a=1",
       "postgresql://u:***@h/d?password=***&a=1"},
      {"postgres", "host=h dbname=d", "host=h dbname=d"},
      {"sqlite3", "/data/x.db?_busy_timeout=1", "/data/x.db?_busy_timeout=1"},
      {"", "host=h password=pw", "host=h password=***"},
  };
  for (const Case& c : cases) {
    ConfigDB db;
    db.Driver = c.driver;
    db.DSN = c.dsn;
    EXPECT_EQ(db.LoggableDSN(), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace vyro::database
