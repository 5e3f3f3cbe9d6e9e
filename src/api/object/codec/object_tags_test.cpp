/*
 * Checks the object tag model from in-memory lists through JSON and XML to database rows. The
 * first two tests build tags by hand, resolve them against a tag list carried in a context, and
 * convert them to the API form and back, where a posted lookup supplies its id later. The
 * remaining tests cover system tags, which record violations: first their JSON and helper
 * functions, then a save and load inside transactions. That last test runs once per database
 * driver, with its own test database each time.
 */
#include "api/object/model/object_tags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/object/codec/codec.h"
#include "api/tag/tag.h"
#include "base/xml_attr.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::object_tags_test {
namespace {

using database::testing::TestDB;

// Keep is called with this local type, so it needs no particular settings class, only elements
// that offer Id and Set.
struct Setting {
  int64_t Id;
  bool Set;
};

// The tag pointer stays unset, which lets the tests cover entries that know only their id.
std::shared_ptr<ObjectTag> Entry(int64_t tagId) {
  auto e = std::make_shared<ObjectTag>();
  e->TagId = tagId;
  return e;
}

TEST(ObjectTags, ListOperations) {
  ObjectTag five;
  five.TagId = 5;
  // The first setting with a matching id decides: here {5, true} wins over the later {5, false}.
  // In the next call 4 is passed over and {5, false} drops the tag. A tag that no setting mentions
  // is kept.
  EXPECT_TRUE(five.Keep(std::vector<Setting>{{5, true}, {5, false}}));
  EXPECT_FALSE(five.Keep(std::vector<Setting>{{4, true}, {5, false}, {5, true}}));
  EXPECT_TRUE(five.Keep(std::vector<Setting>{{7, false}}));

  EXPECT_TRUE(TagIds({}).empty());
  ObjectTagList tags{Entry(3), Entry(1), Entry(2)};
  EXPECT_EQ(TagIds(tags), (std::vector<int64_t>{3, 1, 2}));
  SetObjectId(tags, 40);
  for (const auto& t : tags) EXPECT_EQ(t->ObjectId, 40);
  EXPECT_EQ(TagIds(Filter(tags, [](const ObjectTag& t) { return t.TagId != 1; })),
            (std::vector<int64_t>{3, 2}));

  tag::TagList cached;
  for (int64_t id : {1, 2}) {
    auto t = std::make_shared<tag::Tag>();
    t->Id = id;
    cached.push_back(t);
  }
  const global::Context ctx = cached.Context(global::Context());
  // Ids are resolved from the tags carried by the context, and the result follows the order of the
  // request, not of the cached list.
  const ObjectTagList made = NewObjectTagListFromTagIDs(ctx, {2, 1});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->tag->Id, 2);
  // The unknown id must stand last in each list, because the expected message is built from
  // bad.back().
  for (const std::vector<int64_t>& bad : {std::vector<int64_t>{1, 2, 0}, {9}}) {
    try {
      NewObjectTagListFromTagIDs(ctx, bad);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Tag " + std::to_string(bad.back()) + " not found");
    }
  }
}

TEST(ObjectTags, ApiForm) {
  auto known = std::make_shared<tag::Tag>();
  known->Id = 4;
  known->Reference = "ref-4";
  known->Displayname.Set("en-US", "Four");
  auto withTag = Entry(4);
  withTag->tag = known;
  const ObjectTagApiList api = ObjectToApi({withTag, Entry(5)});
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0]->MarshalJSON(),
            "{\"_id\":4,\"displayname\":{\"en-US\":\"Four\"},\"reference\":\"ref-4\","
            "\"shortname\":null}");
  // Without a loaded tag the id is still written, and the other keys appear as null rather than
  // being left out.
  EXPECT_EQ(api[1]->MarshalJSON(),
            "{\"_id\":5,\"displayname\":null,\"reference\":null,\"shortname\":null}");

  // A posted lookup joins the lookups and names the tag once it is found.
  auto posted = std::make_shared<ObjectTagApi>();
  posted->LookupId = std::make_shared<tag::TagLookup>();
  posted->LookupId->Reference = "ref-4";
  EXPECT_EQ(posted->MarshalJSON(),
            "{\"lookup:_id\":{\"reference\":\"ref-4\"},\"displayname\":null,\"reference\":null,"
            "\"shortname\":null}");
  tag::TagLookups lookups;
  // Only the posted entry adds a lookup, since api[1] already carries its id. Hence one lookup for
  // two entries, and AfterLoad on it fills in back[1].
  const ObjectTagList back = ApiToObject({api[1], posted}, &lookups);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->TagId, 5);
  ASSERT_EQ(lookups.size(), 1u);
  lookups[0]->AfterLoad(*known);
  EXPECT_EQ(back[1]->TagId, 4);
  EXPECT_TRUE(ApiToObject({}, nullptr).empty());

  // XML: no shortname elements for entries without one; text escaped.
  known->Displayname.Set("de-DE", "Vier & mehr");
  XmlEncoder enc;
  const base::XmlStartElement start{base::XmlName{{}, "_tags"}, {}};
  // The encoder gathers both lists into one text. The tag is shared with withTag, so the new de-DE
  // name shows up here, placed before en-US although it was set later. The posted entry still
  // prints without an id, as AfterLoad changed the converted object and not the API one.
  MarshalXML(ObjectToApi({withTag, Entry(5)}), enc, start);
  MarshalXML({posted}, enc, start);
  EXPECT_EQ(enc.Text(),
            "<_tags><tag id=\"4\"><displayname><de-DE>Vier &amp; mehr</de-DE><en-US>Four</en-US>"
            "</displayname><reference>ref-4</reference></tag><tag id=\"5\"><displayname>"
            "</displayname></tag></_tags><_tags><tag><lookup_id><reference>ref-4</reference>"
            "</lookup_id><displayname></displayname></tag></_tags>");
}

TEST(SystemTags, JsonForm) {
  SystemTag u;
  u.CreatedAt = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12) +
                std::chrono::minutes(30) + std::chrono::milliseconds(250);
  auto info = std::make_shared<SystemTagUniqueKeyViolation>();
  // Value must not appear in the JSON below, although the store test shows that it is kept in the
  // database.
  info->Value = "secret key";
  info->OtherSystemObjectIds = {12, 13};
  u.Info = info;
  // Kind was never set, so this also pins the default, UNIQUE_KEY_VIOLATION. The 250 milliseconds
  // are dropped from the time.
  EXPECT_EQ(u.MarshalJSON(),
            "{\"created_at\":\"2024-05-01T12:30:00Z\",\"info\":{\"other_system_object_ids\":[12,"
            "13]},\"system_tag\":\"UNIQUE_KEY_VIOLATION\"}");
  SystemTag c = u;
  c.Kind = SystemTagType::kCheckViolation;
  // Clears only the copy's pointer; u keeps its info. With no info the key is omitted instead of
  // being written as null.
  c.Info = nullptr;
  EXPECT_EQ(c.MarshalJSON(),
            "{\"created_at\":\"2024-05-01T12:30:00Z\",\"system_tag\":\"CHECK_VIOLATION\"}");
  EXPECT_EQ(String(SystemTagType::kNestedUniqueKeyViolation), "NESTED_UNIQUE_KEY_VIOLATION");
  EXPECT_THROW(String(static_cast<SystemTagType>(4)), base::Panic);
  // Ids are joined in list order and duplicates stay: u, c, u gives 12, 13, 12, 13, with nothing
  // from c.
  EXPECT_EQ(OtherUniqueKeyViolatingSystemIds({std::make_shared<SystemTag>(u),
                                              std::make_shared<SystemTag>(c),
                                              std::make_shared<SystemTag>(u)}),
            (std::vector<int64_t>{12, 13, 12, 13}));
}

class SystemTagStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  std::unique_ptr<TestDB> db_;
};

TEST_P(SystemTagStoreTest, SavedAndLoadedWithOneTime) {
  auto u = std::make_shared<SystemTag>();
  u->SystemObjectID = 10;
  auto info = std::make_shared<SystemTagUniqueKeyViolation>();
  info->Value = "k";
  info->OtherSystemObjectIds = {11};
  u->Info = info;
  auto c = std::make_shared<SystemTag>();
  c->SystemObjectID = 10;
  c->Kind = SystemTagType::kCheckViolation;
  auto other = std::make_shared<SystemTag>(*c);
  other->SystemObjectID = 20;
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    // Saving an empty list must be accepted without an error.
    Save(tx, {});
    Save(tx, {u, c, other});
  });
  EXPECT_EQ(u->CreatedAt, c->CreatedAt);
  // The two tags without info, c and other, are stored as the JSON text null, not as SQL NULL. The
  // count covers the whole table, so it relies on no other rows being there.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_system_tag WHERE info = 'null'"), 2);
  SystemTags back;
  database::ExecReadTX(global::Context(),
                       [&](database::Tx& tx) { back = LoadSystemTags(tx, {10}); });
  // Three tags were saved, but the one for object 20 must not come back when only object 10 is
  // asked for.
  ASSERT_EQ(back.size(), 2u);
  for (const auto& t : back) {
    EXPECT_EQ(t->SystemObjectID, 10);
    EXPECT_EQ(t->CreatedAt, u->CreatedAt);
    // Telling the tags apart by kind keeps the test independent of the order in which rows are
    // returned.
    if (t->Kind == SystemTagType::kUniqueKeyViolation) {
      EXPECT_EQ(t->OtherUniqueKeyViolatingSystemIds(), (std::vector<int64_t>{11}));
      const auto* i = dynamic_cast<const SystemTagUniqueKeyViolation*>(t->Info.get());
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(i->Value, "k");
    } else {
      EXPECT_EQ(t->Info, nullptr);
    }
  }
  // The kinds are 1 to 3.
  EXPECT_THROW(db_->Exec("INSERT INTO object_system_tag VALUES (1, 4, CURRENT_TIMESTAMP, 'null')"),
               std::exception);
}

// The parameter is the driver name, which SetUp uses both to open the database and to pick the
// matching schema.
INSTANTIATE_TEST_SUITE_P(Drivers, SystemTagStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::object_tags_test
