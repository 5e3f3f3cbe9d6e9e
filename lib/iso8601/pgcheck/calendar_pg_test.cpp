// Cross-checks the calendar arithmetic of iso8601 against PostgreSQL's own
// date arithmetic. PostgreSQL counts years before the common era from 1 (1 BC
// is the astronomical year 0), so the queries convert.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso8601/iso8601.h"
#include "rowsmith/rowsmith.h"

namespace iso8601 {
namespace {

// The test server's database; fails the test when the server is not there.
std::shared_ptr<rowsmith::DB> Connect() {
  const char* dsn = std::getenv("VYRO_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << "VYRO_TEST_PG_DSN is not set (start scripts/test-servers)";
    return nullptr;
  }
  try {
    return rowsmith::Open("postgres", dsn);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot connect: " << e.what();
    return nullptr;
  }
}

TEST(Iso8601CalendarPg, SpansAgreeWithPostgres) {
  auto db = Connect();
  ASSERT_TRUE(db);
  // The date text, PostgreSQL's literal of its first second, and the unit of
  // the span from which PostgreSQL computes the last second.
  const struct {
    std::string text;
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
  const std::string sql =
      "SELECT extract(epoch FROM ?::timestamp)::bigint, "
      "extract(epoch FROM date_trunc(?, ?::timestamp) + ('1 ' || ?)::interval - "
      "interval '1 second')::bigint";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::vector<int64_t>> rows;
    db->Query(rowsmith::Context{}, rows, sql, {c.pgFrom, c.unit, c.pgFrom, c.unit});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 2u);
    const Time t = Parse(c.text);
    EXPECT_EQ(t.From.Unix, rows[0][0]);
    EXPECT_EQ(t.To.Unix, rows[0][1]);
  }
}

TEST(Iso8601CalendarPg, EveryFebruaryAgreesWithPostgres) {
  auto db = Connect();
  ASSERT_TRUE(db);
  // The first second of February and of March of every year from the oldest
  // one PostgreSQL knows to 20000.
  std::vector<std::vector<int64_t>> rows;
  db->Query(rowsmith::Context{}, rows,
            "SELECT y, extract(epoch FROM make_timestamp(CASE WHEN y <= 0 THEN y - 1 ELSE y "
            "END, 2, 1, 0, 0, 0))::bigint, extract(epoch FROM make_timestamp(CASE WHEN y <= "
            "0 THEN y - 1 ELSE y END, 3, 1, 0, 0, 0))::bigint FROM generate_series(-4712, "
            "20000) AS y");
  ASSERT_EQ(rows.size(), 4712u + 20000u + 1u);
  int failures = 0;
  for (size_t i = 0; i < rows.size() && failures < 10; ++i) {
    ASSERT_EQ(rows[i].size(), 3u);
    const int64_t year = rows[i][0];
    std::string text = std::to_string(year < 0 ? -year : year);
    text.insert(0, text.size() < 4 ? 4 - text.size() : 0, '0');
    if (year < 0) text.insert(0, "-");
    const Time feb = Parse(text + "-02");
    const int64_t pgFeb = rows[i][1];
    const int64_t pgMar = rows[i][2];
    if (feb.From.Unix != pgFeb || feb.To.Unix != pgMar - 1) {
      ++failures;
      ADD_FAILURE() << text << "-02: " << feb.From.Unix << ".." << feb.To.Unix << ", PostgreSQL "
                    << pgFeb << ".." << pgMar - 1;
    }
  }
}

}  // namespace
}  // namespace iso8601
