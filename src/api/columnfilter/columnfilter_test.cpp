/*
 * Tests the conversion of posted filters against a data model in memory, then saving and loading
 * on a real schema for both database drivers. The store tests go through Save and Load of the
 * fixture, which mirror the calls of an object type save, and mostly compare the JSON of what
 * comes back.
 */
#include "api/columnfilter/columnfilter.h"

#include <gtest/gtest.h>

#include "api/datamodel/test_support.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::columnfilter {
namespace {

using database::testing::TestDB;

// Members may be left out of the text: a filter without "who" or "columns" gets empty lists, which
// several cases below use.
ColumnfilterApiList PostedFilters(std::string_view text) {
  ColumnfilterApiList list;
  json::Decode(json::ParseStrict(text), list, json::kStrict);
  return list;
}

// The ids are posted as 21, 11 and must come back in that order, not sorted.
TEST(ColumnfilterApiTest, ColumnsAreFoundAmongAllFieldsButReverseLinks) {
  const auto dm = datamodel::testing::BookModel();
  const datamodel::Table& book = *dm->TableByName("book");
  ColumnfilterList list =
      ApiToObject(PostedFilters(R"([{"who": [{"_owner": true}], "columns": [21, 11],
        "system_fields": {"owner": true, "parent": false}, "internal_name": "short"}])"),
                  book);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::Write(json::Encode(list.ObjectToApi())),
            R"([{"who":[{"_owner":true}],"columns":[21,11],)"
            R"("system_fields":{"owner":true,"parent":false},"internal_name":"short"}])");
  EXPECT_TRUE(ApiToObject(std::nullopt, book).empty());

  struct Case {
    const char* posted;
    const char* error;
  } cases[] = {
      {R"([{"columns": [14]}])", R"(Column with id 14 not found in table: "book")"},
      {R"([{"columns": [999]}])", R"(Column with id 999 not found in table: "book")"},
      {R"([{"who": [{"_basetype": "x"}]}])", "Who.ApiToObject: _basetype must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted);
    const std::string error =
        base::test::WhatOf([&] { ApiToObject(PostedFilters(c.posted), book); });
    // Looks for a part of the message only, as the last case gives just the start of its text.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Runs once per driver, named by the test parameter.
class ColumnfilterStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // User 1 must exist before the group, which names it as owner, and both before the filters
    // whose principals they are.
    db_->Exec(setup::testing::UserRows({1}));
    db_->Exec(
        "INSERT INTO \"group\" (id, version, created_at, owner_user_id) VALUES (7, 1, "
        "CURRENT_TIMESTAMP, 1)");
    // The same model serves the conversion and the context, so the column ids that Save stores can
    // be resolved by Load.
    model_ = datamodel::testing::BookModel();
    ctx_ = datamodel::ContextCurrent(global::Context(), model_);
  }

  // Replaces the filters of object type 1, as the object type save does.
  void Save(ColumnfilterList list) {
    // The list is a copy but its filters are shared, so the caller's filters also get the object
    // type, position and new ids.
    list.SetObjecttypeId(1);
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { list.Update(tx, {1}); });
  }
  void SavePosted(std::string_view text) {
    Save(ApiToObject(PostedFilters(text), *model_->TableByName("book")));
  }
  ColumnfilterList Load(std::vector<int64_t> ids = {1}) {
    return database::ExecReadTX(ctx_,
                                [&](database::Tx& tx) { return LoadByObjecttypeId(tx, ids); });
  }
  std::string LoadedJson() { return json::Write(json::Encode(Load().ObjectToApi())); }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<datamodel::Datamodel> model_;
  global::Context ctx_;
};

TEST_P(ColumnfilterStoreTest, ReplacesTheFiltersOfTheObjecttypes) {
  // Belongs to object type 2 and is written past Save; it shows at the end that saving type 1
  // leaves other types alone.
  db_->Exec(
      "INSERT INTO columnfilter (id, objecttype_id, position, name, system_field_owner, "
      "system_field_parent) VALUES (500, 2, 0, 'other type', FALSE, FALSE)");
  SavePosted(R"([
    {"who": [{"_basetype": "user", "user": {"_id": 1}}, {"_owner": true}], "columns": [11, 21],
     "internal_name": "a"},
    {"who": [{"_basetype": "group", "group": {"_id": 7}}], "columns": [13],
     "system_fields": {"owner": false, "parent": true}, "internal_name": "b"}])");
  // Filter "a" was posted without "system_fields" and is expected with both flags false.
  const std::string want =
      R"([{"who":[{"_basetype":"user","user":{"_id":1}},{"_owner":true}],"columns":[11,21],)"
      R"("system_fields":{"owner":false,"parent":false},"internal_name":"a"},)"
      R"({"who":[{"_basetype":"group","group":{"_id":7}}],"columns":[13],)"
      R"("system_fields":{"owner":false,"parent":true},"internal_name":"b"}])";
  EXPECT_EQ(LoadedJson(), want);

  // Loaded filters keep their ids when saved again, also in another order.
  ColumnfilterList loaded = Load();
  // Swapping gives "a" position 1 while "b" still holds it in the table, the case that needs the
  // parking step in Update.
  const int64_t idA = loaded[0]->Id;
  std::swap(loaded[0], loaded[1]);
  Save(loaded);
  ColumnfilterList swapped = Load();
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[1]->Id, idA);
  EXPECT_EQ(swapped[1]->Name, "a");
  EXPECT_EQ(swapped[1]->Position, 1);

  // A column that the committed data model lacks is left out.
  db_->Exec("INSERT INTO columnfilter_column (columnfilter_id, column_api_id) VALUES (" +
            std::to_string(idA) + ", 77)");
  // Columns 11 and 21 remain; the row for 77 is in the table but finds no column in the model.
  EXPECT_EQ(Load()[1]->Columns.size(), 2u);

  // Posted filters are new: the stored ones go, with their principal rows.
  SavePosted(R"([{"columns": [11], "internal_name": "c"}])");
  EXPECT_EQ(LoadedJson(),
            R"([{"who":[],"columns":[11],"system_fields":{"owner":false,"parent":false},)"
            R"("internal_name":"c"}])");
  // Counts the whole table: "c" has no principals and the filter of type 2 none either, so the
  // rows of "a" and "b" must be gone.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM columnfilter_who"), 0);
  SavePosted("[]");
  EXPECT_EQ(Load().size(), 0u);
  // Also covers the row for 77, which went with its filter although no load had shown it.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM columnfilter_column"), 0);
  EXPECT_EQ(Load({2}).size(), 1u) << "another object type's filters stay";
  EXPECT_EQ(Load({}).size(), 0u);
}

// The conversion accepts a pool contact; the table refuses it, since such a row has neither the
// owner flag nor a user or group id.
TEST_P(ColumnfilterStoreTest, PoolContactCannotBeStored) {
  const std::string error = base::test::WhatOf(
      [&] { SavePosted(R"([{"who": [{"_pool_contact": true}], "internal_name": "x"}])"); });
  // The prefix shows which step failed: the filter row itself was inserted, and the constraint
  // stopped the principal row.
  EXPECT_EQ(error.rfind("ColumnfilterList.Update Insert who failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("columnfilter_c1"), std::string::npos) << error;
}

// Both drivers are needed because the tests rely on table constraints and on deletes that reach
// the child rows, which each database enforces itself.
INSTANTIATE_TEST_SUITE_P(Drivers, ColumnfilterStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::columnfilter
