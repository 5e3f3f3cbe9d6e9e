// Term documents on both databases: counts and contexts per mask, pool,
// column and language, words without uses and columns gone from the data
// model.
#include "api/object/index/term_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object::term_index_test {
namespace {

using database::testing::TestDB;
using namespace datamodel::testing;

// book (1): title (11), note (12), rows nested (13) of line (51).
// Mask "standard" (101) shows the title and nothing else; mask "search"
// (102) searches the title and the note in full text and the line in the
// expert search.
std::shared_ptr<datamodel::Datamodel> Model() {
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 9;
  datamodel::Table& book = AddTable(*dm, "book", 1);
  AddColumn(book, "title", "text", 11);
  AddColumn(book, "note", "text", 12);
  datamodel::Table& rows = AddNested(book, "rows", 13, 5);
  AddColumn(rows, "line", "text", 51);
  datamodel::Mask& standard = AddMask(book, "standard", 101, true);
  AddField(standard, *book.ColumnByApiId(11)).StandardOrder = 1;
  AddField(standard, *book.ColumnByApiId(12));
  AddField(AddSubMask(AddField(standard, *book.ColumnByApiId(13))), *rows.ColumnByApiId(51));
  datamodel::Mask& search = AddMask(book, "search", 102, false);
  AddField(search, *book.ColumnByApiId(11)).SearchFulltext = true;
  AddField(search, *book.ColumnByApiId(12)).SearchFulltext = true;
  AddField(AddSubMask(AddField(search, *book.ColumnByApiId(13))), *rows.ColumnByApiId(51))
      .SearchExpert = true;
  dm->Enrich(global::Context());
  return dm;
}

class TermIndexTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(
        "INSERT INTO term (id, term) VALUES (1, 'dune'), (2, 'gone'), (3, 'unused'), (4, "
        "'note'), (5, 'line'), (6, 'sand');"
        "INSERT INTO object_term (system_object_id, column_api_id, term_id, pool_id, lang) VALUES "
        "(10, 11, 1, 0, ''), (11, 11, 1, 0, ''), (10, 11, 1, 7, 'de-DE'), (10, 999, 2, 0, ''), "
        "(10, 12, 4, 0, ''), (10, 51, 5, 0, ''), (12, 11, 6, 0, '')");
    ctx_ = datamodel::ContextCurrent(global::Context(), Model());
  }

  std::vector<DumpTerm> Load(std::vector<int64_t> ids, bool counts, bool uses) {
    std::vector<DumpTerm> out;
    database::ExecReadTX(ctx_,
                         [&](database::Tx& tx) { out = loadTermsByIds(tx, ids, counts, uses); });
    return out;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(TermIndexTest, DocumentsCarryCountsAndContextsPerShowingMask) {
  const std::vector<DumpTerm> terms = Load({6, 5, 4, 3, 2, 1, 77}, true, true);
  std::vector<std::string> docs;
  for (const DumpTerm& t : terms) docs.push_back(json::Write(json::Encode(ObjectToApiIndex(t))));
  const std::vector<std::string> want{
      R"({"_basetype":"term","term":{"_id":1,"term":"dune","count":3,"context":[)"
      R"("101:0","101:0:11","102:0","102:0:11",)"
      R"("101:7:de-DE","101:7:11:de-DE","102:7:de-DE","102:7:11:de-DE"]}})",
      // Used only in a column the data model no longer has.
      R"({"_basetype":"term","term":{"_id":2,"term":"gone","count":0,"context":null}})",
      // The nested table's column: the masks of the object type, where shown or searched.
      R"({"_basetype":"term","term":{"_id":5,"term":"line","count":1,"context":["102:0","102:0:51"]}})",
      R"({"_basetype":"term","term":{"_id":4,"term":"note","count":1,"context":["102:0","102:0:12"]}})",
      // Sharing the title's group without a language with "dune".
      R"({"_basetype":"term","term":{"_id":6,"term":"sand","count":1,"context":[)"
      R"("101:0","101:0:11","102:0","102:0:11"]}})",
      R"({"_basetype":"term","term":{"_id":3,"term":"unused","count":0,"context":null}})",
  };
  EXPECT_EQ(docs, want);
  ASSERT_EQ(terms[0].ObjectTerms.size(), 2u);
  EXPECT_EQ(terms[0].ObjectTerms[0].CountObj, 2);
  EXPECT_EQ(terms[0].ObjectTerms[1].Use.Lang, "de-DE");
  EXPECT_TRUE(terms[1].ObjectTerms.empty());

  // Without counts: the words alone; no ids: nothing.
  const std::vector<DumpTerm> plain = Load({1, 4}, false, false);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].CountObj, 0);
  EXPECT_TRUE(plain[0].Context.empty());
  EXPECT_TRUE(Load({}, true, true).empty());
  EXPECT_EQ(DebugApi(plain[1]),
            "{\n   \"_basetype\": \"term\",\n   \"term\": {\n      \"_id\": 4,\n"
            "      \"term\": \"note\",\n      \"count\": 0,\n"
            "      \"context\": null\n   }\n}");
}

TEST_P(TermIndexTest, AMaskWithoutTheColumnAddsNoContext) {
  auto dm = Model();
  datamodel::Table& book = *dm->TableByName("book");
  AddMask(book, "bare", 103, false);  // holds no field of the note
  dm->Enrich(global::Context());
  ctx_ = datamodel::ContextCurrent(global::Context(), dm);
  const std::vector<DumpTerm> terms = Load({4}, true, false);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].Context, (std::vector<std::string>{"102:0", "102:0:12"}));
  ObjectTerm use;
  use.ColumnApiID = 999;
  EXPECT_EQ(base::test::WhatOf([&] { contexts(ctx_, use); }), "ColumnApiID 999 not found");
}

INSTANTIATE_TEST_SUITE_P(Databases, TermIndexTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::term_index_test
