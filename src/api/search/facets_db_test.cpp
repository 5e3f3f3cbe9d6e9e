// Facets end to end on both databases: books indexed into the embedded
// engine, searched by a plain user who may read some of them, and the
// facets of the answer compared with what the database holds for the
// books that user reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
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
      sql +=
          "INSERT INTO \"right\" (id, created_at, position, object_id, sticky, active, rights, "
          "who_user_id) VALUES (" +
          std::to_string(row) + ", CURRENT_TIMESTAMP, " + std::to_string(row) + ", " +
          std::to_string(row) + ", FALSE, TRUE, '{\"read\":{}}', " + std::to_string(kReader) + ");";
    }
    // Places Europe (30) > Germany (31) > Berlin (33), Europe > France (32);
    // books 1, 4, 5 and 7 lie in Berlin, 2 in Germany, 3 in France.
    sql += setup::testing::ObjectRows({{30, 30, 2}, {31, 31, 2}, {32, 32, 2}, {33, 33, 2}});
    for (const auto& [row, parent, name] : std::vector<std::tuple<int64_t, int64_t, std::string>>{
             {30, 0, "Europe"}, {31, 30, "Germany"}, {32, 30, "France"}, {33, 31, "Berlin"}}) {
      sql += Value(row, 21, ValueType::kString, "'" + name + "'");
      if (parent != 0) sql += Value(row, 0, ValueType::kIdParent, "", parent);
    }
    // The reader reads Germany and, below it, Berlin; not Europe, nor France
    // which takes its rights from Europe.
    for (int64_t place : {31}) {
      sql +=
          "INSERT INTO \"right\" (id, created_at, position, object_id, sticky, active, rights, "
          "who_user_id) VALUES (" +
          std::to_string(100 + place) + ", CURRENT_TIMESTAMP, 1, " + std::to_string(place) +
          ", FALSE, TRUE, '{\"read\":{}}', " + std::to_string(kReader) + ");";
    }
    for (const auto& [row, place] : std::vector<std::pair<int64_t, int64_t>>{
             {1, 33}, {2, 31}, {3, 32}, {4, 33}, {5, 33}, {7, 33}, {8, 33}}) {
      sql += Value(row, 15, ValueType::kLinked, "", place);
    }
    // The pool Archive (2) below the Library (1) holds books 3, 4 and 5.
    sql +=
        "INSERT INTO pool (id, id_parent, version, created_at, name, comment, custom_data, "
        "is_system_pool, owner_user_id, private_transitions, private_tags, private_acl) VALUES "
        "(2, 1, 1, CURRENT_TIMESTAMP, '{\"de-DE\":\"Archive\"}', '', '{}', FALSE, 100, "
        "FALSE, FALSE, FALSE); UPDATE object SET pool_id = 2 WHERE id IN (3, 4, 5);";
    // The reader sees books through the mask "book" in the Library and,
    // inherited, in the Archive.
    sql +=
        "INSERT INTO \"right\" (id, created_at, position, pool_id, sticky, active, rights, "
        "who_user_id) VALUES (101, CURRENT_TIMESTAMP, 101, 1, FALSE, TRUE, "
        "'{\"mask\":{\"mask_ids\":{\"1\":[101]}}}', " +
        std::to_string(kReader) + ");";
    db_->Exec(sql);
    ReloadPools();
    // Indexed again, now with the reader in their documents.
    std::vector<std::string> lines;
    for (int64_t sid = 1; sid < kBooks; ++sid) lines.push_back(IndexLine(sid, 0, "book"));
    lines.push_back(IndexLine(0, 7, "book"));
    Bulk(lines);
  }

  // The pool list read again, and the sessions on it.
  void ReloadPools() {
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
    });
    root_ =
        ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(1)));
    reader_ = ctx_.WithValue(user::kSessionKey,
                             *user::SessionFromContext(pool::testing::SessionOf(kReader)));
  }

  // One value row: a text literal or a link to the object row given.
  std::string Value(int64_t row, int64_t column, ValueType type, const std::string& text,
                    int64_t link = 0) {
    const std::string l = link != 0 ? std::to_string(link) : "NULL";
    return "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text, "
           "linked_system_object_id, linked_version) VALUES (" +
           std::to_string(++valueId_) + ", " + std::to_string(row) + ", 900001, " +
           (column != 0 ? std::to_string(column) : "NULL") + ", " +
           std::to_string(static_cast<int>(type)) + ", " + (text.empty() ? "NULL" : text) + ", " +
           l + ", " + l + ");";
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
  for (const auto& b : buckets)
    got[std::string(b.at("key").as_string())] = b.at("doc_count").to_number<int64_t>();
  for (const Want& w : wants) {
    EXPECT_EQ(got.contains(w.key) ? got.at(w.key) : -1, w.count) << w.key << json::Write(years_);
  }
}

// The facet terms of a linked-object facet as "id:count:text" and the
// path of each as "id<parent:text" entries.
std::vector<std::string> Linked(const bj::value& agg) {
  std::vector<std::string> out;
  for (const auto& t : agg.at("linked_objects").as_array()) {
    std::string s = json::Write(t.at("_id")) + ":" + json::Write(t.at("count")) + ":" +
                    (t.as_object().contains("text") ? std::string(t.at("text").as_string()) : "-");
    if (t.as_object().contains("_path")) {
      s += " [";
      for (const auto& p : t.at("_path").as_array()) {
        s += json::Write(p.at("_id")) + "<" + json::Write(p.at("_id_parent")) + ":" +
             (p.at("text").is_string() ? std::string(p.at("text").as_string()) : "-") + " ";
      }
      s += "]";
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(FacetsDbTest, HierarchicalLinkedObjectsWithTheirPathsAndTexts) {
  const std::string request = R"({"limit": 0, "aggregations": {
      "all": {"type": "linked_object", "field": "book.place"},
      "top": {"type": "linked_object", "field": "book.place", "filter_parent": 0},
      "topNull": {"type": "linked_object", "field": "book.place", "filter_parent": null},
      "europe": {"type": "linked_object", "field": "book.place", "filter_parent": 30},
      "germany": {"type": "linked_object", "field": "book.place", "filter_parent": 31}}})";
  const bj::object a = Run(reader_, request);
  const bj::value& aggs = a.at("aggregations");
  SCOPED_TRACE(json::Write(aggs));
  // Only the readable books 1, 2, 3 and 5 count, every level of their
  // place's path once. Europe and France, which the reader may not read,
  // keep their ids and counts but show no text, also in the paths.
  const std::string europe = "30<null:- ", germany = "31<30:Germany ";
  EXPECT_EQ(Linked(aggs.at("all")),
            (std::vector<std::string>{"30:4:- [" + europe + "]",
                                      "31:3:Germany [" + europe + germany + "]",
                                      "32:1:- [" + europe + "32<30:- ]",
                                      "33:2:Berlin [" + europe + germany + "33<31:Berlin ]"}));
  EXPECT_EQ(aggs.at("all").at("count"), 10);
  for (const char* top : {"top", "topNull"}) {
    EXPECT_EQ(Linked(aggs.at(top)), (std::vector<std::string>{"30:4:- [" + europe + "]"}))
        << top;
  }
  EXPECT_EQ(Linked(aggs.at("europe")),
            (std::vector<std::string>{"31:3:Germany [" + europe + germany + "]",
                                      "32:1:- [" + europe + "32<30:- ]"}));
  EXPECT_EQ(Linked(aggs.at("germany")),
            (std::vector<std::string>{"33:2:Berlin [" + europe + germany + "33<31:Berlin ]"}));
  // Both facets that name Germany carry the same loaded object.
  for (const char* name : {"all", "europe"}) {
    bool found = false;
    for (const auto& t : aggs.at(name).at("linked_objects").as_array()) {
      if (t.at("_id") != 31) continue;
      found = true;
      EXPECT_EQ(t.at("_linked_object").at("_system_object_id"), 31) << name;
      EXPECT_EQ(t.at("_linked_object").at("_standard").at("1").at("text").at("de-DE"), "Germany")
          << name;
    }
    EXPECT_TRUE(found) << name;
    for (const auto& t : aggs.at(name).at("linked_objects").as_array()) {
      if (t.at("_id") == 30 || t.at("_id") == 32) {
        EXPECT_TRUE(t.at("_linked_object").is_null()) << name;
      }
    }
  }

  // France deleted after indexing: its term is left out, the rest stays.
  db_->Exec(
      "DELETE FROM value WHERE object_id = 3 AND column_api_id = 15; DELETE FROM value WHERE "
      "object_id = 32; DELETE FROM object WHERE id = 32;");
  const bj::object after = Run(reader_, request);
  const bj::value& europeAfter = after.at("aggregations").at("europe");
  EXPECT_EQ(Linked(europeAfter),
            (std::vector<std::string>{"31:3:Germany [" + europe + germany + "]"}));
  EXPECT_EQ(europeAfter.at("count"), 3);
}

TEST_P(FacetsDbTest, PoolsWithTheirPathsFromTheCurrentPoolNames) {
  const std::string request = R"({"limit": 0, "aggregations": {
      "pools": {"type": "linked_object", "field": "_pool"},
      "sub": {"type": "linked_object", "field": "_pool", "filter_parent": 1}}})";
  const bj::object a = Run(reader_, request);
  const bj::value& aggs = a.at("aggregations");
  SCOPED_TRACE(json::Write(aggs));
  // Readable books 1, 2 and 6 in the Library, 3 and 5 in its Archive.
  EXPECT_EQ(
      Linked(aggs.at("pools")),
      (std::vector<std::string>{"1:5:- [1<null:Library ]", "2:2:- [1<null:Library 2<1:Archive ]"}));
  EXPECT_EQ(Linked(aggs.at("sub")),
            (std::vector<std::string>{"2:2:- [1<null:Library 2<1:Archive ]"}));
  for (const auto& t : aggs.at("pools").at("linked_objects").as_array()) {
    EXPECT_TRUE(t.at("_linked_object").is_null());
  }

  // Renamed after indexing: the path shows the name the pool has now.
  db_->Exec(R"(UPDATE pool SET name = '{"de-DE":"Stacks"}' WHERE id = 2;)");
  ReloadPools();
  const bj::object renamed = Run(reader_, request);
  EXPECT_EQ(Linked(renamed.at("aggregations").at("sub")),
            (std::vector<std::string>{"2:2:- [1<null:Library 2<1:Stacks ]"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, FacetsDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::search::objectsearchtest
