// Facets: the engine aggregations a request's entries add to the body, the
// results read back from engine answers, and the linked objects' texts
// loaded from stored objects on both databases.
#include "api/search/aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "elastic/aggregation_result.h"
#include "elastic/search_source.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::search {
namespace {

using base::test::ErrorText;
using object::codec_testing::Langs;

global::Context WithLanguages(global::Context ctx) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
  return ctx.With(baseconfig::kBaseConfigKey, bc);
}

const SearchOpts kOpts{{"de-DE"}, {"de-DE"}};

SearchReqAggs Decode(std::string_view text) {
  SearchReqAggs aggs;
  json::Decode(json::ParseStrict(text), aggs, json::kStrict);
  return aggs;
}

class AggregationBody : public ::testing::Test {
 protected:
  std::shared_ptr<datamodel::Datamodel> dm = testing::ShopModel();
  const SearchFields& book = CompileSearchFields(*dm->TableByName("book"));
  global::Context ctx = WithLanguages(global::Context());

  // The "aggregations" object of the body the entries build.
  std::string Body(std::string_view entries) {
    SearchReqAggs aggs = Decode(entries);
    elastic::SearchSource body;
    AddAggregation(ctx, body, book, kOpts, aggs);
    return boost::json::serialize(body.Source().as_object().at("aggregations"));
  }
  std::string Error(std::string_view entries) {
    return ErrorText([&] { Body(entries); });
  }
};

TEST_F(AggregationBody, TermsAskForOneMoreThanLimitAndOffset) {
  const struct {
    const char* entry;
    const char* want;
  } cases[] = {
      {R"({"type":"term","field":"book.title"})", R"({"terms":{"field":"book.title","size":11}})"},
      {R"({"type":"term","field":"book.title","limit":5,"offset":10,"sort":"count"})",
       R"({"terms":{"field":"book.title","size":16}})"},
      {R"({"type":"term","field":"book.title","sort":"term"})",
       R"({"terms":{"field":"book.title","size":11,"order":[{"_key":"asc"}]}})"},
      {R"({"type":"term_stats","field":"book.title","value_field":"_pool.pool._id","limit":2})",
       R"({"terms":{"field":"book.title","size":3},)"
       R"("aggregations":{"stats":{"stats":{"field":"_pool.pool._id"}}}})"},
      // An entry's language replaces the search languages.
      {R"({"type":"term","field":"book.names","language":"en-US"})",
       R"({"terms":{"field":"book.names.en-US","size":11}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(std::string(R"({"a":)") + c.entry + "}"), std::string(R"({"a":)") + c.want + "}")
        << c.entry;
  }
}

TEST_F(AggregationBody, LinkedObjectIncludePatterns) {
  const struct {
    const char* entry;
    const char* include;
  } cases[] = {
      {R"({"type":"linked_object","field":"book.place"})", ".*"},
      {R"({"type":"linked_object","field":"book.place","include":"E.*"})", "E.*"},
      {R"({"type":"linked_object","field":"book.place","filter_parent":null})",
       R"(.* \\[[0-9]+\\] \\[.*?\\])"},
      {R"({"type":"linked_object","field":"book.place","filter_parent":0})",
       R"(.* \\[[0-9]+\\] \\[.*?\\])"},
      {R"({"type":"linked_object","field":"book.place","filter_parent":12})",
       R"(.* \\[([0-9]+,)*12,[0-9]+\\] \\[.*?\\])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(std::string(R"({"a":)") + c.entry + "}"),
              std::string(R"({"a":{"terms":{"field":"book.place._facet_term.de-DE","size":11,)") +
                  R"("include":")" + c.include + R"("}}})")
        << c.entry;
  }
  EXPECT_EQ(
      Body(R"({"a":{"type":"linked_object","objecttype":"place"}})"),
      R"({"a":{"terms":{"field":"_linked.place._facet_term.de-DE","size":11,"include":".*"}}})");
}

TEST_F(AggregationBody, DateRangesSendWholeSpansAndKeepTheirSeconds) {
  SearchReqAggs aggs = Decode(
      R"({"d":{"type":"date_range","field":"book.when.to",
               "ranges":[{"from":"2020","to":"2020"},{"from":"2021-02","to":""}]}})");
  elastic::SearchSource body;
  AddAggregation(ctx, body, book, kOpts, aggs);
  EXPECT_EQ(boost::json::serialize(body.Source().as_object().at("aggregations")),
            R"({"d":{"range":{"field":"book.when.date.to","ranges":[)"
            R"({"from":1577836800,"to":1609459200},{"from":1612137600,"to":null}]}}})");
  EXPECT_EQ(aggs["d"].Ranges[0].toUnix, 1609459200);
  EXPECT_FALSE(aggs["d"].Ranges[1].toUnix.has_value());
}

TEST_F(AggregationBody, Errors) {
  const struct {
    const char* entry;
    const char* want;
  } cases[] = {
      {R"({"type":"term","field":"book.title","sort":"TERM"})",
       R"(Unsupported sort "TERM" in aggregation "a")"},
      {R"({"type":"term","field":"nope"})",
       R"(agg: term "field" is not valid: Field "nope" not found)"},
      {R"({"type":"date_range","field":"book.title"})",
       R"(agg: date_range "field" is not valid: Field "book.title" not allowed in context "AGG_DATE_RANGE")"},
      {R"({"type":"term_stats","field":"book.title","value_field":"nope"})",
       R"(agg: term_stats "value_field" is not valid: Field "nope" not found)"},
      {R"({"type":"linked_object","field":"book.place","objecttype":"place"})",
       "agg linked_object: only field or objecttype can be set."},
      {R"({"type":"date_range","field":"book.when.to","ranges":[{"from":"20x"}]})",
       "date range invalid: "},
      {R"({"type":"term","field":"book.title","language":"fr-FR"})",
       R"(Search.Language "fr-FR" not in database languages)"},
      {R"({"type":"term","field":"book.title","limit":-1})",
       R"(Aggregation "a": "limit" and "offset" must not be negative)"},
      {R"({"type":"pie"})", R"(AddAggregation: Unsupported type "pie")"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Error(std::string(R"({"a":)") + c.entry + "}").starts_with(c.want))
        << c.entry << ": " << Error(std::string(R"({"a":)") + c.entry + "}");
  }
  EXPECT_TRUE(ErrorText([] { Decode(R"({"a":{"type":"term","sise":3}})"); }).find("sise") !=
              std::string::npos);
}

// ---- reading --------------------------------------------------------------------

std::string Buckets(int n, int first = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += R"({"key":"t)" + std::to_string(first + i) + R"(","doc_count":)" +
         std::to_string(100 - i) + "}";
  }
  return s + "]";
}

std::string Read(database::Tx& tx, const SearchFields& fields, std::string_view entries,
                 const std::string& answer) {
  SearchReqAggs aggs = Decode(entries);
  elastic::SearchSource body;
  AddAggregation(tx.Ctx(), body, fields, kOpts, aggs);
  const ResAggs res =
      ReadAggregation(tx, elastic::Aggregations::FromJson(answer), fields, kOpts, aggs);
  return boost::json::serialize(json::Encode(res));
}

// Without a database: a handle without a connection, for answers that name
// no object to load.
std::string Read(const global::Context& ctx, const SearchFields& fields, std::string_view entries,
                 const std::string& answer) {
  database::Tx none(ctx, nullptr);
  return Read(none, fields, entries, answer);
}

class AggregationRead : public AggregationBody {};

TEST_F(AggregationRead, TermsSkipTheOffsetAndTellWhetherMoreExist) {
  const std::string entry = R"({"a":{"type":"term","field":"book.title"}})";
  std::string out = Read(ctx, book, entry, R"({"a":{"buckets":)" + Buckets(11) + "}}");
  auto o = json::ParseStrict(out).as_object().at("a").as_object();
  EXPECT_EQ(o.at("has_more"), true);
  EXPECT_EQ(o.at("terms").as_array().size(), 10u);
  EXPECT_EQ(o.at("limit"), 10);
  EXPECT_EQ(o.at("field"), "book.title");

  out = Read(ctx, book, entry, R"({"a":{"buckets":)" + Buckets(10) + "}}");
  EXPECT_EQ(json::ParseStrict(out).at("a").at("has_more"), false);

  out = Read(ctx, book, R"({"a":{"type":"term","field":"book.title","limit":2,"offset":3}})",
             R"({"a":{"buckets":)" + Buckets(6) + "}}");
  EXPECT_EQ(out, R"({"a":{"has_more":true,"limit":2,"field":"book.title","terms":[)"
                 R"({"count":97,"term":"t4"},{"count":96,"term":"t5"}]}})");

  // No aggregation of that name in the answer: an empty list.
  out = Read(ctx, book, entry, "{}");
  EXPECT_EQ(out, R"({"a":{"has_more":false,"limit":10,"field":"book.title","terms":[]}})");
}

TEST_F(AggregationRead, TermStatsReadNullStatisticsAsZeroAndKeepIntegerKeys) {
  const std::string out =
      Read(ctx, book,
           R"({"a":{"type":"term_stats","field":"book.title","value_field":"_pool.pool._id"}})",
           R"({"a":{"buckets":[{"key":9007199254740993,"doc_count":2,)"
           R"("stats":{"count":2,"min":null,"max":4.5,"avg":3,"sum":6}}]}})");
  EXPECT_EQ(out, R"({"a":{"has_more":false,"limit":10,"field":"book.title","terms":[)"
                 R"({"count":2,"term":9007199254740993,"min":0E0,"max":4.5E0,"avg":3E0,"sum":6E0,)"
                 R"("total_count":2}]}})");
}

TEST_F(AggregationRead, DateBucketsMatchTheirRequestedRange) {
  const std::string entry =
      R"({"d":{"type":"date_range","field":"book.when.to",
               "ranges":[{"from":"2020","to":"2020"},{"from":"2021","to":""}]}})";
  const std::string out =
      Read(ctx, book, entry,
           R"({"d":{"buckets":[{"key":"x","from":1.5778368E9,"to":1609459200,"doc_count":4},)"
           R"({"key":"y","from":1609459200,"doc_count":1},)"
           R"({"key":"z","from":5,"to":6,"doc_count":9}]}})");
  EXPECT_EQ(out, R"({"d":{"buckets":[{"doc_count":4,"from":"2020","to":"2020","key":"2020-2020"},)"
                 R"({"doc_count":1,"from":"2021","to":"","key":"2021-"}]}})");
  EXPECT_EQ(Read(ctx, book, entry, "{}"), R"({"d":{}})");
}

TEST_F(AggregationRead, PoolFacetsTakeThePathFromTheCurrentPools) {
  pool::PoolList pools;
  auto top = std::make_shared<pool::Pool>();
  top->Id = 5;
  top->Name = loca::LocaValue({{"de-DE", "Oben"}, {"en-US", "Top"}});
  auto sub = std::make_shared<pool::Pool>();
  sub->Id = 6;
  sub->Name = loca::LocaValue({{"de-DE", "Unten"}});
  sub->Parent = top;
  pools.push_back(top);
  pools.push_back(sub);
  const global::Context c = pools.Context(datamodel::ContextCurrent(ctx, dm));
  const std::string out = Read(
      c, book, R"({"p":{"type":"linked_object","field":"_pool"}})",
      R"({"p":{"buckets":[{"key":"Oben > Unten  [5,6] [0,0]","doc_count":3},)"
      R"({"key":"Weg  [77] [0]","doc_count":1},{"key":"Alt > Oben  [4,5] [0,0]","doc_count":2},)"
      R"({"key":"Unten  [6] [0]","doc_count":1}]}})");
  // Pool 77 is gone: skipped. Pool 5 moved to the top since it was indexed:
  // the level it lacks stays null; pool 6 moved down: its extra level is
  // dropped.
  EXPECT_EQ(out, R"({"p":{"has_more":false,"limit":10,"count":6,"linked_objects":[)"
                 R"({"count":3,"_id":6,"_path":[{"_id_parent":null,"_id":5,"text":"Oben"},)"
                 R"({"_id_parent":5,"_id":6,"text":"Unten"}],"_linked_object":null},)"
                 R"({"count":2,"_id":5,"_path":[{"_id_parent":null,"_id":5,"text":"Oben"},null],)"
                 R"("_linked_object":null},)"
                 R"({"count":1,"_id":6,"_path":[{"_id_parent":null,"_id":5,"text":"Oben"}],)"
                 R"("_linked_object":null}]}})");
}

TEST_F(AggregationRead, LinkedObjectErrors) {
  const global::Context c = datamodel::ContextCurrent(ctx, dm);
  EXPECT_EQ(ErrorText([&] {
              Read(c, book, R"({"a":{"type":"linked_object","field":"book.place"}})",
                   R"({"a":{"buckets":[{"key":"no brackets","doc_count":1}]}})");
            }).substr(0, 50),
            std::string("Error unmarshaling facet term: no brackets. Error: ").substr(0, 50));
  // A mask gone from the data model: the term is skipped.
  EXPECT_EQ(Read(c, book, R"({"a":{"type":"linked_object","field":"book.place"}})",
                 R"({"a":{"buckets":[{"key":"X  [1] [999]","doc_count":1}]}})"),
            R"({"a":{"has_more":false,"limit":10,"count":0,"linked_objects":[]}})");
  // No aggregation in the answer: no entry.
  EXPECT_EQ(Read(c, book, R"({"a":{"type":"linked_object","field":"book.place"}})", "{}"), "{}");
}

TEST(ObjTermMapKey, RoundTrip) {
  ObjTermMapKeyParts p;
  ASSERT_TRUE(splitObjTermMapKey(ObjTermMapKey(12, 3, 301, "de-DE"), p));
  EXPECT_EQ(p.ObjectId, 12);
  EXPECT_EQ(p.TableApiId, 3);
  EXPECT_EQ(p.MaskApiId, 301);
  EXPECT_EQ(p.Lang, "de-DE");
  EXPECT_FALSE(splitObjTermMapKey("12:3", p));
}

// ---- linked objects from the database --------------------------------------------

using database::testing::TestDB;
using datamodel::types::ValueType;
using namespace datamodel::testing;

// book (1): place link (12) to place (3, hierarchical): name (31).
struct PlaceModel {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  PlaceModel() {
    dm->Id = 9;
    datamodel::Table& bookT = AddTable(*dm, "book", 1);
    datamodel::Table& placeT = AddTable(*dm, "place", 3);
    placeT.Hierarchical = true;
    AddColumn(placeT, "name", "string", 31);
    auto& link = AddLink(bookT, "place", placeT, 12);
    datamodel::Mask& place = AddMask(placeT, "place", 301, true);
    AddField(place, *placeT.ColumnByApiId(31)).StandardOrder = 1;
    datamodel::Mask& book = AddMask(bookT, "book", 101, true);
    AddField(book, link).LinkMask = &place;
    dm->Enrich(global::Context());
    place.ParentMask = &place;
  }
};

class AggregationDb : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Places 30 (Earth) > 31 (Europe).
    db_->Exec(setup::testing::ObjectRows({{30, 30, 3}, {31, 31, 3}}));
    db_->Exec(
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text, "
        "linked_system_object_id, linked_version) VALUES "
        "(1, 30, 900001, 31, " +
        std::to_string(static_cast<int>(ValueType::kString)) +
        ", 'Earth', NULL, NULL), (2, 31, 900001, NULL, " +
        std::to_string(static_cast<int>(ValueType::kIdParent)) +
        ", NULL, 30, 30), "
        "(3, 31, 900001, 31, " +
        std::to_string(static_cast<int>(ValueType::kString)) + ", 'Europe', NULL, NULL)");
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 3}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = m_.dm->TableByApiId(api);
      ots.push_back(ot);
    }
    ctx_ =
        WithLanguages(ots.Context(datamodel::ContextCurrent(pool::testing::SessionOf(1), m_.dm)));
  }

  PlaceModel m_;
  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(AggregationDb, LinkedObjectsGetTheirTextsAndPathsFromOneLoad) {
  const SearchFields& book = CompileSearchFields(*m_.dm->TableByName("book"));
  const std::string answer =
      R"({"a":{"buckets":[{"key":"Earth > Europe  [30,31] [301,301]","doc_count":3},)"
      R"({"key":"Earth  [30] [301]","doc_count":2},)"
      R"({"key":"Gone  [99] [301]","doc_count":1}]},)"
      R"("b":{"buckets":[{"key":"Europe  [31] [301]","doc_count":3}]}})";
  boost::json::object out;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    out = json::ParseStrict(
              Read(tx, book,
                   R"({"a":{"type":"linked_object","field":"book.place"},)"
                   R"("b":{"type":"linked_object","objecttype":"place","language":"en-US"}})",
                   answer))
              .as_object();
  });
  const auto& a = out.at("a").as_object();
  // Object 99 does not exist: its term is left out and its count with it.
  EXPECT_EQ(a.at("count"), 5);
  const auto& terms = a.at("linked_objects").as_array();
  ASSERT_EQ(terms.size(), 2u);
  const auto& europe = terms[0].as_object();
  EXPECT_EQ(europe.at("_id"), 31);
  EXPECT_EQ(europe.at("text"), "Europe");
  EXPECT_EQ(
      boost::json::serialize(europe.at("_path")),
      R"([{"_id_parent":null,"_id":30,"text":"Earth"},{"_id_parent":30,"_id":31,"text":"Europe"}])");
  EXPECT_EQ(europe.at("_linked_object").at("_system_object_id"), 31);
  EXPECT_EQ(europe.at("_linked_object").at("_mask"), "place");
  EXPECT_EQ(terms[1].at("text"), "Earth");
  EXPECT_EQ(out.at("b").at("linked_objects").at(0).at("text"), "Europe");
}

// The statements, with their arguments, that the process's handle runs
// while fn runs.
std::vector<std::string> Statements(const std::function<void()>& fn) {
  std::vector<std::string> out;
  auto& db = *global::G().DB;
  db.DebugExec = db.DebugQuery = true;
  db.DebugLog = [&out](std::string_view line) {
    // The text and the arguments, without the handle, the rows and the
    // time taken.
    const auto at = line.find(" SQL:\n ");
    if (at == std::string_view::npos) return;
    std::string_view stmt = line.substr(at + 7);
    stmt = stmt.substr(0, std::min(stmt.find("\n\n"), stmt.find("\nTook:")));
    out.emplace_back(stmt);
  };
  struct Reset {
    rowsmith::DB& db;
    ~Reset() {
      db.DebugExec = db.DebugQuery = false;
      db.DebugLog = nullptr;
    }
  } reset{db};
  fn();
  return out;
}

TEST_P(AggregationDb, TwoFacetsOnOneLinkedObjectLoadItOnce) {
  const SearchFields& book = CompileSearchFields(*m_.dm->TableByName("book"));
  const std::string europe = R"({"buckets":[{"key":"Europe  [31] [301]","doc_count":3}]})";
  auto statements = [&](const std::string& entries, const std::string& answer) {
    std::string read;
    const std::vector<std::string> out = Statements([&] {
      database::ExecReadTX(ctx_, [&](database::Tx& tx) { read = Read(tx, book, entries, answer); });
    });
    return std::pair(read, out);
  };
  const auto [oneRead, one] = statements(R"({"a":{"type":"linked_object","field":"book.place"}})",
                                         R"({"a":)" + europe + "}");
  const auto [twoRead, two] =
      statements(R"({"a":{"type":"linked_object","field":"book.place"},)"
                 R"("b":{"type":"linked_object","objecttype":"place","language":"en-US"}})",
                 R"({"a":)" + europe + R"(,"b":)" + europe + "}");
  ASSERT_FALSE(one.empty()) << "the load of Europe runs statements";
  // Both facets carry the loaded object...
  const boost::json::object both = json::ParseStrict(twoRead).as_object();
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(both.at(name).at("linked_objects").at(0).at("_linked_object").at("_system_object_id"),
              31)
        << name << ": " << twoRead;
  }
  // ...from the statements of one facet, argument for argument: no second
  // load, and Europe not asked for twice although the facets want its text
  // in two languages.
  EXPECT_EQ(two, one);
}

INSTANTIATE_TEST_SUITE_P(Databases, AggregationDb, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::search
