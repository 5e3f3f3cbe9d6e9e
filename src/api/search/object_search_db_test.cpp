// The object search end to end on both databases: stored objects indexed
// with their index documents into the embedded engine, searched through
// the dispatch, reloaded and rendered: formats, include and exclude
// patterns, collected fields with their modes, the owner, a document built
// from an older version, paging through a point in time while the index
// changes, and hits whose mask or object is gone.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/datamodel/types/types.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/object/codec_testing.h"
#include "api/object/index_document.h"
#include "api/object/load_context.h"
#include "api/object/object.h"
#include "api/object/object_load.h"
#include "api/object/object_rights.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/search/dispatch.h"
#include "api/search/object_search.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"

namespace vyro::search {
namespace objectsearchtest {
namespace {

using database::testing::TestDB;
using datamodel::types::ValueType;
using global::Context;
using namespace datamodel::testing;
namespace bj = boost::json;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

// book (1, no pools): title text (11), n number (12); mask "book" (101).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  const datamodel::Mask* book = nullptr;

  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "n", "number", 12);
    datamodel::Mask& m = AddMask(t, "book", 101, true);
    m.OwnerOutputMode = "show";
    datamodel::Field& title = AddField(m, *t.ColumnByApiId(11));
    title.StandardOrder = 1;
    title.SearchExpert = title.SearchFulltext = true;
    AddField(m, *t.ColumnByApiId(12)).SearchExpert = true;
    book = &m;
    dm->Enrich(Context());
  }
};

const Model& M() {
  static const Model m;
  return m;
}

constexpr int64_t kBooks = 7;

class ObjectSearchDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    InstallObjectSearch();
    global::G().Config.Vyro.Name = "vyro";
    resources_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = kResources;
    db_ = std::make_unique<TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-7");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    systemconfig::Config sc;
    database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    names_ = sc.IndexNames;
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse("de-DE");
    bc->DatabaseLanguages.push_back(l);
    ctx_ = sc.Context(datamodel::ContextCurrent(Context(), M().dm))
               .With(baseconfig::kBaseConfigKey, bc);

    // Books 1 to 7, one version each but book 7: versions 7 ("Old") and
    // 8 ("New", the latest); user 100 owns them.
    std::string sql = setup::testing::UserRows({100, 101});
    sql += "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP);";
    for (int64_t sid = 1; sid <= kBooks; ++sid) {
      sql += setup::testing::ObjectRows({{sid, sid, 1, sid != kBooks}});
      AddValues(sql, sid, "Book " + std::to_string(sid), sid * 10);
    }
    sql += setup::testing::ObjectRows({{8, kBooks, 1}});
    sql +=
        "UPDATE object SET version = 1 WHERE id = 7; UPDATE object SET version = 2 WHERE id = 8;";
    sql += "UPDATE object SET owner_user_id = 100;";
    AddValues(sql, 7, "Old", 70, true);
    AddValues(sql, 8, "New", 70);
    db_->Exec(sql);

    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(tag::kTagListKey, std::make_shared<tag::TagList>(tag::LoadTags(tx)));
    });
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(objecttype::kObjecttypeListKey,
                       std::make_shared<objecttype::ObjecttypeList>(objecttype::LoadAll(tx)));
    });
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
    });
    root_ =
        ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(1)));

    indexer::IndexSettings s;
    std::ifstream in(kResources + "/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = datamodel::readFieldMapping(ctx_, "base_mapping");
    es_->SetupIndex(ctx_, names_.BaseRead, s);
    s.Mappings = datamodel::ObjectMappings(ctx_);
    es_->SetupIndex(ctx_, names_.ObjectRead, s);

    // Book 7's document is built from its older version 7.
    std::vector<std::string> lines;
    for (int64_t sid = 1; sid < kBooks; ++sid) lines.push_back(IndexLine(sid, 0, "book"));
    lines.push_back(IndexLine(0, 7, "book"));
    Bulk(lines);
  }
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    global::G().Config.Vyro.Resources = resources_;
    db_.reset();
  }

  // The value rows of one object version: title and n.
  void AddValues(std::string& sql, int64_t row, const std::string& title, int64_t n,
                 bool reset = false) {
    if (reset) sql += "DELETE FROM value WHERE object_id = " + std::to_string(row) + ";";
    for (int col : {11, 12}) {
      sql +=
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text) "
          "VALUES (" +
          std::to_string(++valueId_) + ", " + std::to_string(row) + ", 900001, " +
          std::to_string(col) + ", " +
          std::to_string(static_cast<int>(col == 11 ? ValueType::kText : ValueType::kNumber)) +
          ", " + (col == 12 ? std::to_string(n) : "NULL") + ", " +
          (col == 11 ? "'" + title + "'" : "NULL") + ");";
    }
  }

  // The bulk line pair that indexes the latest version of sid, or with
  // row the version of that row id as "__object_id_maskfilter", under the
  // document id of the mask name given.
  std::string IndexLine(int64_t sid, int64_t row, const std::string& mask) {
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = sid;
    o->Id = row;
    object::ObjectList one{o};
    database::ExecReadTX(root_, [&](database::Tx& tx) {
      object::LoadContext lc;
      lc.MaxDepth = 1;
      lc.Values = true;
      lc.Mask = M().book;
      object::Load(tx.Ctx(), one, lc);
    });
    o->CompiledRightList = object::CompileRightList(root_, *o);
    vcontext::Output out = vcontext::OutputIndex(root_);
    out.Mask = o->Mask();
    out.StandardLangs = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Data = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Search = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
    out.ObjectIdMaskfilter = row;
    const bj::object doc = object::IndexDocument(root_, *o, out);
    const std::string id =
        "object:book:" + mask + ":" + std::to_string(sid > 0 ? sid : o->SystemObjectId);
    return json::Write(
               bj::object{{"index", bj::object{{"_index", names_.ObjectRead}, {"_id", id}}}}) +
           "\n" + json::Write(doc) + "\n";
  }
  std::string DeleteLine(const std::string& id) {
    return json::Write(
               bj::object{{"delete", bj::object{{"_index", names_.ObjectRead}, {"_id", id}}}}) +
           "\n";
  }
  void Bulk(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += l;
    const elastic::Reply r = es_->Request(ctx_, "POST", "/_bulk?refresh=true", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body.substr(0, 2000);
  }

  // The answer of the request (JSON text) as the user, in a read
  // transaction, with the timers it left.
  bj::object Run(const Context& as, const std::string& request,
                 std::map<std::string, std::string>* timers = nullptr) {
    SearchRequest req;
    json::Decode(json::ParseStrict(request), req);
    const Context ctx = global::WithTimers(as);
    bj::value out;
    database::ExecReadTX(ctx, [&](database::Tx& tx) { out = Search(tx.Ctx(), req)->ToJson(); });
    if (timers != nullptr) *timers = ctx.Get(global::kTimersKey).Dump();
    return out.as_object();
  }
  std::string Failure(const Context& as, const std::string& request) {
    try {
      Run(as, request);
    } catch (const base::Panic& p) {
      return std::string("panic: ") + p.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  static std::vector<int64_t> Sids(const bj::object& answer) {
    std::vector<int64_t> out;
    for (const auto& o : answer.at("objects").as_array()) {
      out.push_back(o.at("_system_object_id").to_number<int64_t>());
    }
    return out;
  }

  std::unique_ptr<TestDB> db_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  systemconfig::IndexNames names_;
  std::string resources_;
  Context ctx_, root_;
  int64_t valueId_ = 0;
};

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
  sql += "UPDATE object SET owner_user_id = 100 WHERE id = 20;";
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
        as, [&](database::Tx& tx) { q = ElasticSearchSource(tx.Ctx(), req).Source().at("query"); });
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
      ctx_, [&](database::Tx& tx) { q = ElasticSearchSource(tx.Ctx(), req).Source().at("query"); });
  EXPECT_EQ(json::Write(q), R"({"bool":{"filter":{"term":{"_basetype":"object"}}}})");
}

INSTANTIATE_TEST_SUITE_P(Databases, ObjectSearchDbTest, ::testing::Values("sqlite3", "postgres"));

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
