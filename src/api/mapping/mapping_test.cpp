/*
 * Checks the grid layout on profiles built in memory, and the storage of mappings on a test
 * database for each driver. The store tests post JSON through ApiToObject and Save, read it back
 * through LoadById and ObjectToApi, and compare the text, so one comparison covers both
 * conversions and all three tables. The steps of the store test build on each other's rows and
 * must keep their order.
 */
#include "api/mapping/mapping.h"

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::mapping {
namespace {

using database::testing::TestDB;

// Builds a profile of one tab whose fields carry nothing but a type, the only input SetXY looks
// at.
xmlmapping::Profile ProfileOfTypes(std::vector<std::string> types) {
  xmlmapping::Profile p;
  p.Name = "grid";
  p.Tabs.emplace_back();
  for (std::string& t : types) {
    xmlmapping::Field f;
    f.Type = std::move(t);
    p.Tabs[0].TabFields.push_back(std::move(f));
  }
  return p;
}

TEST(MappingGridTest, PlacesFieldsOnTheGrid) {
  // The second case has fields before any row was opened, hence row -1. The third shows that only
  // the exact spelling "Hidden" is skipped: "hidden" takes column 1.
  struct Case {
    std::vector<std::string> types;
    // "x,y" per field, "-" for none.
    std::vector<std::string> places;
  } cases[] = {
      {{"Output", "Text", "Date", "Hidden", "Splitter", "Text"},
       {"0,0", "1,0", "2,0", "-", "0,1", "1,1"}},
      {{"Text", "Text", "Output"}, {"1,-1", "2,-1", "0,0"}},
      {{"Hidden", "hidden", "Splitter"}, {"-", "1,-1", "0,0"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.types));
    xmlmapping::Profile p = ProfileOfTypes(c.types);
    // In the first case the first tab ends on row 1, so with counters carried over the copy's
    // "Output" would land on 0,2 instead of 0,0.
    p.Tabs.push_back(p.Tabs[0]);  // each tab counts on its own
    SetXY(p);
    for (const xmlmapping::Tabs& tab : p.Tabs) {
      std::vector<std::string> got;
      for (const xmlmapping::Field& f : tab.TabFields) {
        // X alone decides between a place and "-"; the next check holds that X and Y are set
        // together.
        got.push_back(f.X ? std::to_string(*f.X) + "," + std::to_string(*f.Y) : "-");
        EXPECT_EQ(f.X.has_value(), f.Y.has_value());
      }
      EXPECT_EQ(got, c.places);
    }
  }
}

// The parameter is the driver name. Each test run gets its own database and a context that carries
// the base configuration.
class MappingStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    // Profile "dc" has the xml_base "dc" while the test posts "metadata" for the mapping, so the
    // two values cannot be mistaken for each other. "unused" is there to be listed without
    // mappings.
    json::Decode(json::ParseStrict(R"({"profiles": [
        {"profile": "dc", "displayname": {"en-US": "Dublin Core"},
         "profile_type": {"dc_export": true}, "xml_base": "dc",
         "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Output"},
                                            {"_id": "creator", "type": "Text"}]}]},
        {"profile": "unused", "tabs": []}]})"),
                 bc->XMLMapping);
    ctx_ = global::Context().With(baseconfig::kBaseConfigKey, bc);
  }

  // Saves one record in its own write transaction and returns its id. For a record without "id"
  // this is the one Save wrote into the mapping, so it must be read after Save.
  int64_t Post(std::string_view text) {
    MappingApi api;
    json::Decode(json::ParseStrict(text), api, json::kStrict);
    return database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      MappingList list{api.ApiToObject()};
      list.Save(tx);
      return list[0]->Id;
    });
  }
  // Runs in a read transaction of its own, so it sees what earlier posts have committed.
  std::shared_ptr<Mapping> LoadOne(int64_t id) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) { return LoadById(tx, id); });
  }
  std::string LoadedJson(int64_t id) {
    return json::Write(json::Encode(ObjectToApi(*LoadOne(id))));
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(MappingStoreTest, SavesLoadsAndLists) {
  EXPECT_TRUE(database::ExecReadTX(ctx_, [](database::Tx& tx) { return LoadAll(tx); }).empty());
  const int64_t cacheBefore = systemconfig::GetCacheID(ctx_);
  // The x, y, xml, attributes and fixed_text_id values are posted on purpose: the conversion
  // leaves them out, and the expected text below lacks them.
  const int64_t id = Post(R"({"displayname": {"en-US": "DC"}, "profile": "dc",
    "profile_type": {"dc_export": true}, "xml_base": "metadata", "idTable": null,
    "fields": [
      {"_id": "title", "type": "Output", "strategy_import": "first", "x": 4, "y": 5,
       "xml": {"a": 1}, "attributes": [1],
       "xml_export": [{"path": "dc:title"}], "xml_import": [{"search": "//title"}],
       "ambrel": [{"type": "column", "field": "book.title", "fixed_text_id": 3},
                  {"type": "text", "text": "x"}]},
      {"_id": "creator", "type": "Text", "strategy_import": "all", "custom": true,
       "text": {"en-US": "Creator"}}]})");
  // The increment is registered for after the commit, so it shows only once Post has returned.
  EXPECT_GT(systemconfig::GetCacheID(ctx_), cacheBefore);
  // Unset values come back in full: a missing text as null, missing lists as empty ones, a missing
  // custom as false.
  const std::string first =
      R"({"id":)" + std::to_string(id) +
      R"(,"idTable":null,"displayname":{"en-US":"DC"},"profile":"dc",)"
      R"("profile_type":{"exiftool_export":false,"exiftool_import":false,"xml_export":false,)"
      R"("dc_export":true},"xml_base":"metadata","fields":[)"
      R"({"_id":"title","strategy_import":"first","type":"Output",)"
      R"("ambrel":[{"type":"column","field":"book.title"},{"text":"x","type":"text"}],)"
      R"("xml_export":[{"path":"dc:title"}],"xml_import":[{"search":"//title"}],"text":null,)"
      R"("custom":false},)"
      R"({"_id":"creator","strategy_import":"all","type":"Text","ambrel":[],"xml_export":[],)"
      R"("xml_import":[],"text":{"en-US":"Creator"},"custom":true}]})";
  EXPECT_EQ(LoadedJson(id), first);
  ASSERT_NE(LoadOne(id)->Profile, nullptr);
  // Reads the linked profile's value, not the "metadata" stored with the mapping.
  EXPECT_EQ(LoadOne(id)->Profile->XMLBase, "dc");

  // Fewer fields: the dropped one's rows go, the rest renumber from 0.
  Post(R"({"id": )" + std::to_string(id) + R"(, "profile": "gone",
    "fields": [{"_id": "creator", "type": "Text", "strategy_import": "all"}]})");
  // The counts span the whole table, which works because this is the only mapping stored so far.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping_field"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping_field_ambrel"), 0);
  EXPECT_EQ(db_->Count("SELECT field_pos FROM mapping_field"), 0);
  // A mapping whose profile is not configured still loads.
  EXPECT_EQ(LoadOne(id)->Profile, nullptr) << "the profile is not configured";

  // The first mapping now names "gone", so this one must be the only entry under "dc".
  const int64_t other = Post(R"({"displayname": {"en-US": "B"}, "profile": "dc"})");
  const std::vector<ListedProfile> listed =
      database::ExecReadTX(ctx_, [](database::Tx& tx) { return List(tx); });
  // The fields of "dc" carry their grid places, 0,0 and 1,0. "unused" has an empty mappings list
  // rather than none.
  EXPECT_EQ(json::Write(json::Encode(listed)),
            R"([{"profile":"dc","displayname":{"en-US":"Dublin Core"},)"
            R"("profile_type":{"exiftool_export":false,"exiftool_import":false,)"
            R"("xml_export":false,"dc_export":true},"tabs":[{"fields":[)"
            R"({"_id":"title","strategy_import":"","type":"Output","ambrel":[],"xml_export":[],)"
            R"("xml_import":[],"text":null,"custom":false,"x":0,"y":0},)"
            R"({"_id":"creator","strategy_import":"","type":"Text","ambrel":[],"xml_export":[],)"
            R"("xml_import":[],"text":null,"custom":false,"x":1,"y":0}],"tab":"main",)"
            R"("text":null,"custom":false}],"xml_base":"dc","mappings":[{"id":)" +
                std::to_string(other) +
                R"(,"displayname":{"en-US":"B"}}]},)"
                R"({"profile":"unused","displayname":null,"profile_type":{"exiftool_export":false,)"
                R"("exiftool_import":false,"xml_export":false,"dc_export":false},"tabs":[],)"
                R"("xml_base":"","mappings":[]}])");
  // The configured profile itself keeps no grid places.
  EXPECT_FALSE(ctx_.Find(baseconfig::kBaseConfigKey)
                   ->XMLMapping.Profiles[0]
                   .Tabs[0]
                   .TabFields[0]
                   .X.has_value());

  // LoadOne reads in its own transaction inside the write transaction, before anything is written
  // there.
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { LoadOne(id)->Delete(tx); });
  // Delete names only the mapping table, so this shows that the field rows went too. The mapping
  // that remains never had fields.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping_field"), 0);
  // A default mapping has id 0 and is refused before any statement runs.
  EXPECT_EQ(base::test::WhatOf([&] {
              database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Mapping{}.Delete(tx); });
            }),
            "Unable to delete Mapping with no ID.");
  // The text of Load follows the prefix that LoadById puts before it.
  EXPECT_EQ(base::test::WhatOf([&] { LoadOne(id); }),
            "mapping.LoadById: Error loading: MappingList.Load: Not all Mappings found in DB.");
}

// Each name reaches SetUp as the parameter and selects both the database and its schema.
INSTANTIATE_TEST_SUITE_P(Drivers, MappingStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::mapping
