// Cross-checks the calendar arithmetic of iso8601 against PostgreSQL's own
// date arithmetic. PostgreSQL counts years before the common era from 1 (1 BC
// is the astronomical year 0), so the queries convert.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "iso8601/iso8601.h"

namespace vyro::iso8601 {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Opens the test database, or records a test failure and returns a null connection; callers must
// assert on it before use. An unset or empty variable fails the test instead of skipping it.
Conn Connect() {
  const char* dsn = std::getenv("VYRO_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << "VYRO_TEST_PG_DSN is not set (start scripts/test-servers)";
    return Conn(nullptr, &PQfinish);
  }
  Conn c(PQconnectdb(dsn), &PQfinish);
  // libpq returns a connection object even when connecting fails, and the error text lives in it.
  // The text is therefore read before c goes out of scope and frees it.
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(c.get());
    return Conn(nullptr, &PQfinish);
  }
  return c;
}

Result Query(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
  // Borrows the strings' buffers, so params must outlive the call, as it does here. Parameters and
  // results travel as text, and the server infers the parameter types.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  Result r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0),
           &PQclear);
  // Does not stop the test. A failed query has no rows, so the callers' check of the row count
  // does.
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
  return r;
}

TEST(Iso8601CalendarPg, SpansAgreeWithPostgres) {
  Conn conn = Connect();
  ASSERT_TRUE(conn);
  // The date text, PostgreSQL's literal of its first second, and the unit of
  // the span from which PostgreSQL computes the last second.
  const struct {
    std::string text;
    // BC years are one more than the negated astronomical year: -4712 becomes 4713 BC. The year
    // -500 is no leap year, as it divides by 100 but not by 400, so its February 29 is expected to
    // roll over to March 1.
    std::string pgFrom;
    std::string unit;
  } cases[] = {
      {"-4712", "4713-01-01 00:00:00 BC", "year"},
      {"-4712-02", "4713-02-01 00:00:00 BC", "month"},
      {"-0500-02", "0501-02-01 00:00:00 BC", "month"},
      {"-0500-02-29", "0501-03-01 00:00:00 BC", "day"},
      {"-0044-03-15", "0045-03-15 00:00:00 BC", "day"},
      {"-0001-12-31T23:59", "0002-12-31 23:59:00 BC", "minute"},
      {"0000-02", "0001-02-01 00:00:00 BC", "month"},
      {"0000-02-29T12:00:01", "0001-02-29 12:00:01 BC", "second"},
      {"0001", "0001-01-01 00:00:00", "year"},
      {"0800-02-29", "0800-02-29 00:00:00", "day"},
      {"1582-10-10", "1582-10-10 00:00:00", "day"},
      {"1900-02", "1900-02-01 00:00:00", "month"},
      {"2020-02", "2020-02-01 00:00:00", "month"},
      {"9999-12-31T23:59:59", "9999-12-31 23:59:59", "second"},
      {"10000", "10000-01-01 00:00:00", "year"},
      {"+12020-06", "12020-06-01 00:00:00", "month"},
      {"100000-02", "100000-02-01 00:00:00", "month"},
      {"200100-02", "200100-02-01 00:00:00", "month"},
      {"294276-11", "294276-11-01 00:00:00", "month"},
  };
  // Cuts the time to its unit, adds one unit and takes off a second. For 2020-02 that is February
  // 1, then March 1, then February 29 at 23:59:59.
  const std::string sql =
      "SELECT extract(epoch FROM $1::timestamp)::bigint, "
      "extract(epoch FROM date_trunc($2, $1::timestamp) + ('1 ' || $2)::interval - "
      "interval '1 second')::bigint";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result r = Query(conn.get(), sql, {c.pgFrom, c.unit});
    ASSERT_EQ(PQntuples(r.get()), 1);
    const Time t = Parse(c.text);
    EXPECT_EQ(t.From.Unix, std::stoll(PQgetvalue(r.get(), 0, 0)));
    EXPECT_EQ(t.To.Unix, std::stoll(PQgetvalue(r.get(), 0, 1)));
  }
}

// make_timestamp has no year 0 and takes BC years as negative numbers, hence y - 1: year 0 is
// passed as -1 and -4712 as -4713.
TEST(Iso8601CalendarPg, EveryFebruaryAgreesWithPostgres) {
  Conn conn = Connect();
  ASSERT_TRUE(conn);
  // The first second of February and of March of every year from the oldest
  // one PostgreSQL knows to 20000.
  Result r = Query(conn.get(),
                   "SELECT y, extract(epoch FROM make_timestamp(CASE WHEN y <= 0 THEN y - 1 ELSE y "
                   "END, 2, 1, 0, 0, 0))::bigint, extract(epoch FROM make_timestamp(CASE WHEN y <= "
                   "0 THEN y - 1 ELSE y END, 3, 1, 0, 0, 0))::bigint FROM generate_series(-4712, "
                   "20000) AS y");
  // The extra one is the year 0.
  ASSERT_EQ(PQntuples(r.get()), 4712 + 20000 + 1);
  int failures = 0;
  // Stops after ten mismatches, as one calendar error could otherwise report thousands of years.
  for (int i = 0; i < PQntuples(r.get()) && failures < 10; ++i) {
    const int64_t year = std::stoll(PQgetvalue(r.get(), i, 0));
    std::string text = std::to_string(year < 0 ? -year : year);
    // Pads the digits before the sign goes on: -44 becomes "44", "0044", then "-0044". The size
    // test keeps the unsigned subtraction from wrapping for years of five digits.
    text.insert(0, text.size() < 4 ? 4 - text.size() : 0, '0');
    if (year < 0) text.insert(0, "-");
    const Time feb = Parse(text + "-02");
    const int64_t pgFeb = std::stoll(PQgetvalue(r.get(), i, 1));
    const int64_t pgMar = std::stoll(PQgetvalue(r.get(), i, 2));
    // February must end one second before March begins, which checks the leap day of each year.
    if (feb.From.Unix != pgFeb || feb.To.Unix != pgMar - 1) {
      ++failures;
      ADD_FAILURE() << text << "-02: " << feb.From.Unix << ".." << feb.To.Unix << ", PostgreSQL "
                    << pgFeb << ".." << pgMar - 1;
    }
  }
}

}  // namespace
}  // namespace vyro::iso8601
