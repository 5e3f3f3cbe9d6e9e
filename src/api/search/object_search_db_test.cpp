// The object search end to end on both databases: stored objects indexed
// with their index documents into the embedded engine, searched through
// the dispatch, reloaded and rendered: formats, include and exclude
// patterns, collected fields with their modes, the owner, a document built
// from an older version, paging through a point in time while the index
// changes, and hits whose mask or object is gone.
#include "api/search/object_search_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "core/verrors/verrors.h"
#include "metrics/metrics.h"

namespace vyro::search {
namespace objectsearchtest {
namespace {

constexpr const char* kSorted = R"("sort": [{"field": "book.n"}])";

TEST_P(ObjectSearchDbTest, HitsRenderedInOrderWithTheirSortAndTheIndexedVersion) {
  std::map<std::string, std::string> timers;
  const bj::object a = Run(root_, std::string("{") + kSorted + "}", &timers);
  EXPECT_EQ(a.at("count"), kBooks);
  EXPECT_EQ(a.at("limit"), 100);
  EXPECT_EQ(a.at("offset"), 0);
  EXPECT_EQ(a.at("format"), "long");
  EXPECT_EQ(Sids(a), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  const bj::array& objects = a.at("objects").as_array();
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json::Write(objects[i].at("_sort")), "[" + std::to_string((i + 1) * 10) + "]");
    EXPECT_TRUE(objects[i].as_object().contains("_score"));
  }
  // The document of book 7 was built from version 1; the answer shows it.
  const bj::value& seven = objects[6].at("book");
  EXPECT_EQ(seven.at("title"), "Old");
  EXPECT_EQ(seven.at("_version"), 1);
  EXPECT_EQ(objects[1].at("book").at("title"), "Book 2");
  for (const char* t : {"load-hits", "load-elastic", "search-elastic", "load-elastic-aggs",
                        "load-hits-db", "load-hits-api"}) {
    EXPECT_TRUE(timers.contains(t)) << t;
  }

  // Paging by offset and limit, and a limit of 0 that only counts.
  const bj::object page = Run(root_, std::string("{") + kSorted + R"(, "offset": 2, "limit": 2})");
  EXPECT_EQ(Sids(page), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(page.at("count"), kBooks);
  const bj::object none = Run(
      root_,
      R"({"limit": 0, "aggregations": {"ns": {"type": "term", "field": "book.n", "limit": 3}}})");
  EXPECT_EQ(none.at("count"), kBooks);
  EXPECT_TRUE(none.at("objects").as_array().empty());
  // The facets of the engine's answer are read into "aggregations".
  ASSERT_TRUE(none.contains("aggregations")) << json::Write(none);
  const bj::value& ns = none.at("aggregations").at("ns");
  EXPECT_EQ(ns.at("terms").as_array().size(), 3u) << json::Write(ns);
  EXPECT_EQ(ns.at("has_more"), true) << json::Write(ns);
}

TEST_P(ObjectSearchDbTest, FormatsAndFieldPatterns) {
  struct Case {
    std::string request;
    std::set<std::string> top;    // keys the first object must carry
    std::set<std::string> noTop;  // and must not
    std::set<std::string> level;  // keys of its "book" level
    std::set<std::string> noLevel;
  };
  const std::vector<Case> cases = {
      {R"("format": "short")", {"_system_object_id"}, {"_standard", "_owner"}, {"_id"}, {"title"}},
      {R"("format": "standard")", {"_standard"}, {"_owner"}, {"_id"}, {"title"}},
      {R"("format": "long")", {"_standard", "_owner"}, {"_changelog"}, {"title", "n"}, {}},
      {R"("format": "full")", {"_changelog"}, {}, {"title", "n"}, {}},
      {R"("include_fields": ["book.title", "nothing.like.it"])", {}, {}, {"title"}, {"n"}},
      {R"("include_fields": ["book.t*"])", {}, {}, {"title"}, {"n"}},
      {R"("exclude_fields": ["book.n"])", {}, {}, {"title"}, {"n"}},
      {R"("include_fields": ["_owner"])", {"_owner"}, {}, {}, {}},
      {R"("format": "short", "include_fields": ["_owner"])", {"_owner"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const bj::object a = Run(root_, "{" + c.request + ", " + kSorted + "}");
    ASSERT_EQ(a.at("objects").as_array().size(), static_cast<size_t>(kBooks));
    const bj::object& first = a.at("objects").as_array()[0].as_object();
    for (const auto& k : c.top) EXPECT_TRUE(first.contains(k)) << k << " " << json::Write(first);
    for (const auto& k : c.noTop) EXPECT_FALSE(first.contains(k)) << k;
    const bj::object& level = first.at("book").as_object();
    for (const auto& k : c.level) EXPECT_TRUE(level.contains(k)) << k << " " << json::Write(level);
    for (const auto& k : c.noLevel) EXPECT_FALSE(level.contains(k)) << k;
  }
  EXPECT_EQ(Failure(root_, R"({"format": "tiny"})"),
            R"(Search error for type "object": Unknown format: "tiny")");
}

TEST_P(ObjectSearchDbTest, CollectedFieldsWithTheirModes) {
  const bj::object a = Run(root_, std::string(R"({"fields": [
      {"field": "book.n", "key": "sum", "mode": "sum"},
      {"field": "book.n", "key": "max", "mode": "max"},
      {"field": "book.n", "key": "min", "mode": "min"},
      {"field": "book.n", "key": "avg", "mode": "avg"},
      {"field": "book.title"}], "format": "short", )") +
                                      kSorted + "}");
  const bj::array& objects = a.at("objects").as_array();
  ASSERT_EQ(objects.size(), static_cast<size_t>(kBooks));
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    const bj::object& f = objects[i].at("_fields").as_object();
    const int64_t n = static_cast<int64_t>(i + 1) * 10;
    for (const char* k : {"sum", "max", "min", "avg"}) {
      EXPECT_EQ(json::Write(f.at(k)), "[" + std::to_string(n) + "]") << k;
    }
    EXPECT_EQ(json::Write(f.at("book.title")),
              i == 6 ? std::string(R"(["Old"])") : R"(["Book )" + std::to_string(i + 1) + "\"]");
  }

  EXPECT_EQ(Failure(root_, R"({"fields": [{"field": "book.n", "mode": "median"}]})"),
            R"(Search error for type "object": Unknown search field mode "median")");
  EXPECT_EQ(Failure(root_, R"({"fields": [{"field": "book.n", "key": "k", "mode": "min"},
                                          {"field": "book.n", "key": "k", "mode": "max"}]})"),
            R"(Search error for type "object": Mode "min" for key "k" is different from "max".)");
  EXPECT_NE(Failure(root_, R"({"fields": [{"field": "book.nope"}]})")
                .find(R"(Field "book.nope" not allowed in _fields)"),
            std::string::npos);
}

TEST_P(ObjectSearchDbTest, PagesThroughAPointInTimeWhileTheIndexChanges) {
  const std::string page = std::string(kSorted) + R"(, "limit": 2)";
  bj::object a = Run(root_, "{" + page + R"(, "point_in_time": {"id": "new"}})");
  ASSERT_TRUE(a.contains("point_in_time")) << json::Write(a);
  std::string pit = std::string(a.at("point_in_time").at("id").as_string());
  EXPECT_NE(pit, "new");
  EXPECT_FALSE(pit.empty());
  EXPECT_FALSE(a.at("point_in_time").as_object().contains("keep_alive"));

  // Book 2 gets a new version and book 3 leaves the index.
  std::string sql = "UPDATE object SET latest_version = FALSE WHERE id = 2;";
  sql += setup::testing::ObjectRows({{20, 2, 1}});
  sql += "UPDATE object SET owner_user_id = 100, pool_id = 1 WHERE id = 20;";
  AddValues(sql, 20, "Book 2 again", 20);
  db_->Exec(sql);
  Bulk({IndexLine(2, 0, "book"), DeleteLine("object:book:book:3")});

  std::vector<int64_t> seen = Sids(a);
  for (int pages = 0; pages < 10; ++pages) {
    const bj::array& objects = a.at("objects").as_array();
    if (objects.empty()) break;
    const std::string after = json::Write(objects.back().at("_sort"));
    a = Run(root_, "{" + page + R"(, "point_in_time": {"id": ")" + pit +
                       R"(", "keep_alive": "1m"}, "search_after": )" + after + "}");
    pit = std::string(a.at("point_in_time").at("id").as_string());
    for (int64_t sid : Sids(a)) seen.push_back(sid);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7})) << "each once, in order";

  // Without the point in time the change shows.
  const bj::object now = Run(root_, std::string("{") + kSorted + "}");
  EXPECT_EQ(Sids(now), (std::vector<int64_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(now.at("objects").as_array()[1].at("book").at("title"), "Book 2 again");

  EXPECT_EQ(Failure(root_, R"({"point_in_time": {}})"),
            R"(Search error for type "object": point_in_time.id must be set)");
}

TEST_P(ObjectSearchDbTest, StaleHitsAreLeftOutAndQueuedForReindexing) {
  // Book 5's document under a mask that does not exist, and a document of
  // an object that was never stored.
  std::string gone = IndexLine(5, 0, "gone");
  std::string never = IndexLine(6, 0, "book");
  const std::string from = "object:book:book:6";
  never.replace(never.find(from), from.size(), "object:book:book:99");
  Bulk({gone, never});

  const bj::object a = Run(root_, std::string("{") + kSorted + "}");
  EXPECT_EQ(a.at("count"), kBooks + 2) << "the engine's count";
  const bj::array& objects = a.at("objects").as_array();
  ASSERT_EQ(objects.size(), static_cast<size_t>(kBooks));
  // "_sort" stays with its own hit once others are left out.
  for (const auto& o : objects) {
    const int64_t sid = o.at("_system_object_id").to_number<int64_t>();
    EXPECT_EQ(json::Write(o.at("_sort")), "[" + std::to_string(sid * 10) + "]") << sid;
  }

  std::vector<int64_t> queued;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    tx.Query(queued,
             "SELECT object_id FROM index_queue WHERE type = 'object' AND action = 'index' "
             "ORDER BY object_id");
  });
  EXPECT_EQ(queued, (std::vector<int64_t>{5})) << "book 5's latest version; 99 has none";
}

TEST_P(ObjectSearchDbTest, FilterClausesInOrder) {
  // Root gets no read filter; user 101 (no rights) gets it and finds
  // nothing through it.
  auto clauses = [&](const Context& as) {
    SearchRequest req;
    json::Decode(json::ParseStrict(R"({"objecttypes": ["book"]})"), req);
    bj::value q;
    database::ExecReadTX(
        as, [&](database::Tx& tx) { q = ElasticSearchSource(tx, req).Source().at("query"); });
    return q.at("bool").at("filter").as_array();
  };
  const bj::array asRoot = clauses(root_);
  ASSERT_EQ(asRoot.size(), 3u) << json::Write(asRoot);
  EXPECT_EQ(json::Write(asRoot[0]), R"({"term":{"_basetype":"object"}})");
  EXPECT_TRUE(asRoot[1].at("bool").as_object().contains("should")) << json::Write(asRoot[1]);
  EXPECT_EQ(json::Write(asRoot[2]), R"({"terms":{"_objecttype":["book"]}})");

  const Context plain =
      ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(101)));
  const bj::array asUser = clauses(plain);
  ASSERT_EQ(asUser.size(), 4u) << json::Write(asUser);
  EXPECT_TRUE(json::Write(asUser[2]).find("__who_read") != std::string::npos)
      << json::Write(asUser[2]);
  const bj::object a = Run(plain, "{}");
  EXPECT_EQ(a.at("count"), 0);
  EXPECT_TRUE(a.at("objects").as_array().empty());

  // Without a session user neither filter applies.
  SearchRequest req;
  bj::value q;
  database::ExecReadTX(
      ctx_, [&](database::Tx& tx) { q = ElasticSearchSource(tx, req).Source().at("query"); });
  EXPECT_EQ(json::Write(q), R"({"bool":{"filter":{"term":{"_basetype":"object"}}}})");
}

TEST_P(ObjectSearchDbTest, AMaskRightWithoutMaskIdsGrantsNoMask) {
  // User 101 reads the books of the library through a row whose "mask"
  // item names no masks: the search answers, through no mask; a second
  // row naming the book mask lets the books through it.
  auto searchAs101 = [&](const std::string& rows) {
    db_->Exec(rows);
    Context as = ctx_;
    database::ExecReadTX(as, [&](database::Tx& tx) {
      as = as.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
    });
    as = as.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(101)));
    return Run(as, "{}");
  };
  const std::string row =
      "INSERT INTO \"right\" (id, created_at, position, pool_id, sticky, active, rights, "
      "who_user_id) VALUES ";
  bj::object a = searchAs101(
      row +
      R"((901, CURRENT_TIMESTAMP, 1, 1, FALSE, TRUE, '{"read":{"objecttype_ids":[1]},"mask":{}}', 101))");
  EXPECT_EQ(a.at("count"), 0) << json::Write(a);
  a = searchAs101(
      row +
      R"((902, CURRENT_TIMESTAMP, 2, 1, FALSE, TRUE, '{"mask":{"mask_ids":{"1":[101]}}}', 101))");
  EXPECT_EQ(a.at("count"), kBooks) << json::Write(a);
}

// The engine searches answered so far, from the client's histogram.
int64_t EngineSearches() {
  std::string text;
  indexer::SearchHistogram().WriteText(text);
  const std::string key = "vyro_elastic_search_count{code=\"200\"} ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

TEST_P(ObjectSearchDbTest, SubSearchesShareTheFiltersOfTheirSearch) {
  // User 101 reads the library's books through the book mask. A search
  // with a sub-search reads the collections back once: one engine search
  // for them, one for the sub-search, one for the search; both searches
  // filtered alike.
  db_->Exec(
      "INSERT INTO \"right\" (id, created_at, position, pool_id, sticky, active, rights, "
      "who_user_id) VALUES (901, CURRENT_TIMESTAMP, 1, 1, FALSE, TRUE, "
      R"('{"read":{"objecttype_ids":[1]},"mask":{"mask_ids":{"1":[101]}}}', 101))");
  Context as = ctx_;
  database::ExecReadTX(as, [&](database::Tx& tx) {
    as = as.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
  });
  as = as.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(101)));
  const int64_t before = EngineSearches();
  const bj::object a = Run(as, R"({"search": [{"type": "in", "fields": ["_system_object_id"],
      "subsearch": {"field": "_system_object_id",
                    "search": [{"type": "range", "field": "_system_object_id", "from": 3}]}}]})");
  EXPECT_EQ(EngineSearches() - before, 3);
  EXPECT_EQ(a.at("count"), kBooks - 2) << json::Write(a);
  // Another search of the same user reads them back again.
  EXPECT_EQ(Run(as, "{}").at("count"), kBooks);
  EXPECT_EQ(EngineSearches() - before, 5);
}

TEST_P(ObjectSearchDbTest, ASharedCollectionLetsItsReaderFindAndReadItsBooks) {
  // Collection 1 holds books 1 to 3 and grants user 101 "read" and
  // "bag_read"; users 101 and 102 may see books through the book mask and
  // read no pool. 101 finds and reads exactly the members, 102 none.
  std::string sql = setup::testing::UserRows({102});
  sql +=
      "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
      "objects_allowed, is_system_collection, displayname, owner_user_id, private_acl, pin_code, "
      "uuid) VALUES (1, NULL, CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, '{}', 100, FALSE, '', "
      "'c1');";
  for (int64_t sid : {1, 2, 3}) {
    const std::string s = std::to_string(sid);
    sql +=
        "INSERT INTO collection_object (id, collection_id, system_object_id, position, version) "
        "SELECT " +
        s + ", 1, system_object_id, " + s + ", version FROM object WHERE system_object_id = " + s +
        " AND latest_version = TRUE;";
  }
  sql +=
      "INSERT INTO \"right\" (id, created_at, position, pool_id, collection_id, sticky, active, "
      "rights, who_user_id) VALUES "
      R"((901, CURRENT_TIMESTAMP, 1, 1, NULL, FALSE, TRUE, '{"mask":{"mask_ids":{"1":[101]}}}', 101),)"
      R"((902, CURRENT_TIMESTAMP, 2, 1, NULL, FALSE, TRUE, '{"mask":{"mask_ids":{"1":[101]}}}', 102),)"
      R"((903, CURRENT_TIMESTAMP, 1, NULL, 1, FALSE, TRUE, '{"read":{},"bag_read":{}}', 101);)";
  db_->Exec(sql);
  Context ctx = ctx_;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    ctx = ctx.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
  });

  // The collection's document, and the members indexed again as the
  // indexer loads them: with the collection among their "_collections".
  collection::CollectionList cols;
  database::ExecReadTX(root_, [&](database::Tx& tx) {
    auto c = std::make_shared<collection::Collection>();
    c->Id = 1;
    cols.push_back(c);
    cols.Load(tx);
  });
  const std::string colLine =
      json::Write(
          bj::object{{"index", bj::object{{"_index", names_.BaseRead}, {"_id", "collection:1"}}}}) +
      "\n" + json::Write(collection::IndexDocument(*cols[0])) + "\n";
  Bulk({colLine, IndexLine(1, 0, "book"), IndexLine(2, 0, "book"), IndexLine(3, 0, "book")});

  auto as = [&](int64_t user) {
    return ctx.WithValue(user::kSessionKey,
                         *user::SessionFromContext(pool::testing::SessionOf(user)));
  };
  // The books that the user reads one by one, loaded as the object
  // endpoints load them.
  auto readable = [&](const Context& who) {
    std::vector<int64_t> out;
    for (int64_t sid = 1; sid <= kBooks; ++sid) {
      auto o = std::make_shared<object::Object>();
      o->SystemObjectId = sid;
      object::ObjectList one{o};
      database::ExecReadTX(who, [&](database::Tx& tx) {
        object::LoadContext lc;
        lc.MaxDepth = 1;
        lc.Values = true;
        lc.Collection = true;
        lc.GenerateRights = true;
        lc.Mask = M().book;
        object::Load(tx, one, lc);
        try {
          object::CheckLoadRights(tx.Ctx(), one, M().book);
          out.push_back(sid);
        } catch (const verrors::HTTPError& e) {
          EXPECT_EQ(e.ErrorCode(), "ObjectInsufficientRights") << sid;
        }
      });
    }
    return out;
  };
  const std::vector<int64_t> members{1, 2, 3};
  EXPECT_EQ(readable(as(101)), members);
  std::vector<int64_t> found = Sids(Run(as(101), R"({"sort": [{"field": "_system_object_id"}]})"));
  EXPECT_EQ(found, members);
  EXPECT_TRUE(readable(as(102)).empty());
  EXPECT_TRUE(Sids(Run(as(102), "{}")).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, ObjectSearchDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

TEST(ObjectSearch, DocumentIds) {
  struct Case {
    std::string id;
    std::string table, mask;
    int64_t sid;
  };
  for (const Case& c : std::vector<Case>{
           {"object:book:standard:12", "book", "standard", 12},
           {"object:a:b:c:7", "a", "b:c", 7},
           {"object::x:y:7", ":x", "y", 7},
           {"object:book:standard:", "", "", 0},
           {"object:book:12", "", "", 0},
           {"object:book::12", "", "", 0},
           {"object:book:m:12a", "", "", 0},
           {"collection:12", "", "", 0},
           {"object:book:m:99999999999999999999", "", "", 0},
       }) {
    SCOPED_TRACE(c.id);
    const ObjectDocID got = parseObjectElasticDocID(c.id);
    EXPECT_EQ(got.Table, c.table);
    EXPECT_EQ(got.Mask, c.mask);
    EXPECT_EQ(got.SystemObjectId, c.sid);
  }
}

}  // namespace
}  // namespace objectsearchtest
}  // namespace vyro::search
