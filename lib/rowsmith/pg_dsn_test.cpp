/*
 * Runs a table of data sources through WithConnectTimeout and compares the whole returned text,
 * for both syntaxes, the empty text, a time-out already present and a text libpq rejects.
 */
#include "rowsmith/pg_dsn.h"

#include <gtest/gtest.h>

namespace rowsmith {
namespace {

// The expected 10 is kPgConnectTimeoutSeconds written out, so a change of the constant needs these
// rows changed too.
TEST(PgDsn, ConnectTimeoutAddedUnlessSet) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"host=db dbname=x", "host=db dbname=x connect_timeout=10"},
      {"", "connect_timeout=10"},
      {"host=db connect_timeout=3", "host=db connect_timeout=3"},
      {"host=db connect_timeout = 0", "host=db connect_timeout = 0"},
      {"postgres://u@db/x", "postgres://u@db/x?connect_timeout=10"},
      {"postgresql://u@db/x?sslmode=disable",
       "postgresql://u@db/x?sslmode=disable&connect_timeout=10"},
      {"postgresql://db/x?connect_timeout=5", "postgresql://db/x?connect_timeout=5"},
      {"host='unterminated", "host='unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithConnectTimeout(c.dsn), c.want) << c.dsn;
}

}  // namespace
}  // namespace rowsmith
