// Facets end to end on both databases: books indexed into the embedded
// engine, searched by a plain user who may read some of them, and the
// facets of the answer compared with what the database holds for the
// books that user reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/search/object_search_testing.h"

namespace vyro::search::objectsearchtest {
namespace {

// The plain user and the book rows (= books) they may read.
constexpr int64_t kReader = 102;
const std::vector<int64_t> kReadable = {1, 2, 3, 5, 6};

class FacetsDbTest : public ObjectSearchDbTest {
 protected:
  void SetUp() override {
    ObjectSearchDbTest::SetUp();
    std::string sql = setup::testing::UserRows({kReader});
    for (int64_t row : kReadable) {
      sql += "INSERT INTO \"right\" (id, created_at, position, object_id, sticky, active, rights, "
             "who_user_id) VALUES (" +
             std::to_string(row) + ", CURRENT_TIMESTAMP, " + std::to_string(row) + ", " +
             std::to_string(row) + ", FALSE, TRUE, '{\"read\":{}}', " + std::to_string(kReader) +
             ");";
    }
    // And may see books through the mask "book".
    sql += "INSERT INTO \"right\" (id, created_at, position, objecttype_id, sticky, active, "
           "rights, who_user_id) VALUES (100, CURRENT_TIMESTAMP, 100, 1, FALSE, TRUE, "
           "'{\"mask\":{\"mask_ids\":{\"1\":[101]}}}', " +
           std::to_string(kReader) + ");";
    db_->Exec(sql);
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(objecttype::kObjecttypeListKey,
                       std::make_shared<objecttype::ObjecttypeList>(objecttype::LoadAll(tx)));
    });
    root_ = ctx_.WithValue(user::kSessionKey,
                           *user::SessionFromContext(pool::testing::SessionOf(1)));
    // Indexed again, now with the reader in their documents.
    std::vector<std::string> lines;
    for (int64_t sid = 1; sid < kBooks; ++sid) lines.push_back(IndexLine(sid, 0, "book"));
    lines.push_back(IndexLine(0, 7, "book"));
    Bulk(lines);
    reader_ = ctx_.WithValue(user::kSessionKey,
                             *user::SessionFromContext(pool::testing::SessionOf(kReader)));
  }

  // The int values of a column over the rows the reader may read.
  std::vector<int64_t> ReadableInts(int64_t column) {
    std::vector<int64_t> out;
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      tx.Query(out,
               "SELECT v.\"int\" FROM value v WHERE v.column_api_id = " + std::to_string(column) +
                   " AND v.object_id IN (SELECT object_id FROM \"right\" WHERE who_user_id = " +
                   std::to_string(kReader) + ") ORDER BY v.object_id");
    });
    return out;
  }

  Context reader_;
};

TEST_P(FacetsDbTest, TermsAndStatisticsEqualTheDatabaseOverTheReadableBooks) {
  // Per shelf: the count and the statistics of n, from the database.
  const std::vector<int64_t> shelves = ReadableInts(14), ns = ReadableInts(12);
  ASSERT_EQ(shelves.size(), kReadable.size());
  struct Stats {
    int64_t count = 0, min = 0, max = 0, sum = 0;
  };
  std::map<int64_t, Stats> want;
  for (size_t i = 0; i < shelves.size(); ++i) {
    Stats& s = want[shelves[i]];
    s.min = s.count == 0 ? ns[i] : std::min(s.min, ns[i]);
    s.max = std::max(s.max, ns[i]);
    s.sum += ns[i];
    ++s.count;
  }
  ASSERT_EQ(want.size(), 3u) << "three shelves among the readable books";

  const bj::object a = Run(reader_, R"({"limit": 0, "aggregations": {
      "first": {"type": "term", "field": "book.shelf", "sort": "term", "limit": 2},
      "rest": {"type": "term", "field": "book.shelf", "sort": "term", "limit": 2, "offset": 2},
      "stats": {"type": "term_stats", "field": "book.shelf", "value_field": "book.n",
                "sort": "term"}}})");
  EXPECT_EQ(a.at("count"), static_cast<int64_t>(kReadable.size())) << json::Write(a);
  const bj::value& aggs = a.at("aggregations");

  // Terms in key order, paged by limit and offset.
  std::vector<std::pair<int64_t, int64_t>> wantTerms;
  for (const auto& [shelf, s] : want) wantTerms.emplace_back(shelf, s.count);
  auto terms = [](const bj::value& agg) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& t : agg.at("terms").as_array()) {
      out.emplace_back(t.at("term").to_number<int64_t>(), t.at("count").to_number<int64_t>());
    }
    return out;
  };
  const bj::value& first = aggs.at("first");
  EXPECT_EQ(terms(first), (std::vector(wantTerms.begin(), wantTerms.begin() + 2)))
      << json::Write(first);
  EXPECT_EQ(first.at("has_more"), true);
  EXPECT_EQ(first.at("limit"), 2);
  EXPECT_EQ(first.at("field"), "book.shelf");
  const bj::value& rest = aggs.at("rest");
  EXPECT_EQ(terms(rest), (std::vector(wantTerms.begin() + 2, wantTerms.end())))
      << json::Write(rest);
  EXPECT_FALSE(rest.as_object().contains("has_more") && rest.at("has_more") == true);

  const bj::value& stats = aggs.at("stats");
  const bj::array& rows = stats.at("terms").as_array();
  ASSERT_EQ(rows.size(), want.size()) << json::Write(stats);
  for (const auto& row : rows) {
    const int64_t shelf = row.at("term").to_number<int64_t>();
    SCOPED_TRACE(shelf);
    const Stats& s = want.at(shelf);
    EXPECT_EQ(row.at("count"), s.count);
    EXPECT_EQ(row.at("total_count"), s.count);
    EXPECT_EQ(row.at("min").to_number<double>(), s.min);
    EXPECT_EQ(row.at("max").to_number<double>(), s.max);
    EXPECT_EQ(row.at("sum").to_number<double>(), s.sum);
    EXPECT_DOUBLE_EQ(row.at("avg").to_number<double>(), static_cast<double>(s.sum) / s.count);
  }
}

TEST_P(FacetsDbTest, DateRangesPerYearSpanAndOpenSides) {
  // The readable books' years, from their n.
  std::map<int64_t, int64_t> years;
  for (int64_t n : ReadableInts(12)) ++years[Year(n)];
  auto between = [&](int64_t from, int64_t to) {
    int64_t c = 0;
    for (const auto& [y, n] : years) c += y >= from && y <= to ? n : 0;
    return c;
  };
  const bj::object a = Run(reader_, R"({"limit": 0, "aggregations": {"years": {
      "type": "date_range", "field": "book.published", "ranges": [
        {"from": "2020", "to": "2020"}, {"from": "2019"}, {"to": "2018-12-31"},
        {"from": "2016", "to": "2016"}]}}})");
  const bj::value& years_ = a.at("aggregations").at("years");
  const bj::array& buckets = years_.at("buckets").as_array();
  ASSERT_EQ(buckets.size(), 4u) << json::Write(years_);
  struct Want {
    std::string key;
    int64_t count;
  };
  const Want wants[] = {{"2020-2020", between(2020, 2020)},
                        {"2019-", between(2019, 9999)},
                        {"-2018-12-31", between(0, 2018)},
                        {"2016-2016", 0}};
  EXPECT_GT(wants[0].count, 0);
  EXPECT_GT(wants[1].count, wants[0].count);
  EXPECT_GT(wants[2].count, 0);
  std::map<std::string, int64_t> got;
  for (const auto& b : buckets) got[std::string(b.at("key").as_string())] = b.at("doc_count").to_number<int64_t>();
  for (const Want& w : wants) {
    EXPECT_EQ(got.contains(w.key) ? got.at(w.key) : -1, w.count) << w.key << json::Write(years_);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, FacetsDbTest, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace vyro::search::objectsearchtest
