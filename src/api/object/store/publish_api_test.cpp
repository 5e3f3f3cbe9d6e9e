// Publication records in the API: the stand-alone and embedded forms, and
// reading posted lists against the store on both databases (versions,
// missing versions, creation times, foreign ids, the write right).
#include "api/object/store/publish_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/objecttype/objecttype.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object::publish_api_test {
namespace {

using database::testing::TestDB;
using namespace datamodel::testing;

std::shared_ptr<Publish> Stored(int64_t id, int64_t version, bool exact) {
  auto p = std::make_shared<Publish>();
  p->Id = id;
  p->CreatedAt = Time(std::chrono::seconds(1709644029));  // 2024-03-05T13:07:09Z
  p->Collector = "web";
  p->PublishUri = "https://a";
  p->ExactVersion = exact;
  p->Object = std::make_shared<Object>();
  p->Object->SystemObjectId = 10;
  p->Object->Version = version;
  return p;
}

TEST(PublishApi, Forms) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const std::string exact = json::Write(json::Encode(ObjectToApi(*Stored(4, 3, true))));
  EXPECT_EQ(exact, R"({"_basetype":"publish","_timestamp_created":"2024-03-05T14:07:09+0100",)"
                   R"("publish":{"_id":4,"version":3,"system_object_id":10,"collector":"web",)"
                   R"("publish_uri":"https://a","ambrel_uri":""}})");
  // An object's publication has no version; the embedded entry carries
  // the time without underscore.
  const PublishList list{Stored(5, 3, false)};
  const auto embed = ObjectToApiEmbed(list);
  ASSERT_EQ(embed.size(), 1u);
  EXPECT_EQ(json::Write(PublishEmbedJson(embed[0])),
            R"({"_id":5,"system_object_id":10,"collector":"web","publish_uri":"https://a",)"
            R"("ambrel_uri":"","timestamp_created":"2024-03-05T14:07:09+0100"})");
  EXPECT_EQ(ObjectToApiDump(*list[0]).at("_timestamp_created"), "2024-03-05T14:07:09+0100");

  // Back from JSON: the posted time and base type have no effect.
  PublishApi posted;
  json::Decode(
      json::ParseStrict(R"({"_basetype":"x","_timestamp_created":"1999-01-01",)"
                        R"("publish":{"system_object_id":11,"version":2,"collector":"c"}})"),
      posted);
  ObjectList objects;
  const auto p = ApiToObject(posted, &objects);
  EXPECT_EQ(p->Version, 2);
  EXPECT_TRUE(p->ExactVersion);
  EXPECT_EQ(p->CreatedAt, Time{});
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0], p->Object);
  EXPECT_EQ(p->Object->SystemObjectId, 11);
  EXPECT_EQ(p->Object->Version, 2);
  // Without a database the records come back as converted.
  EXPECT_EQ(ApiToObject(PublishApiList{posted}).size(), 1u);
}

class PublishApiTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Object 10 in versions 1 (older) and 2 (latest), object 11 in version 3.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false}, {2, 10, 1}, {3, 11, 1}}));
    dm_ = std::make_shared<datamodel::Datamodel>();
    dm_->Id = 9;
    datamodel::Table& t = AddTable(*dm_, "book", 1);
    AddColumn(t, "title", "text", 11);
    AddField(AddMask(t, "book", 101, true), *t.ColumnByApiId(11)).StandardOrder = 1;
    dm_->Enrich(global::Context());
    objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = dm_->TableByApiId(1);
    ots.push_back(ot);
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), dm_));
  }
  static PublishApi Post(int64_t id, int64_t sid, int64_t version) {
    PublishApi a;
    a.Publish.Id = id;
    a.Publish.SystemObjectId = sid;
    a.Publish.Version = version;
    a.Publish.Collector = "web";
    a.Publish.PublishUri = "https://p";
    return a;
  }
  PublishList Read(const PublishApiList& posted, const global::Context& ctx) {
    PublishList out;
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { out = ApiToObject(tx, posted); });
    return out;
  }
  std::string ReadError(const PublishApiList& posted, const global::Context& ctx) {
    try {
      Read(posted, ctx);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  global::Context As(int64_t userId) {
    auto u = std::make_shared<user::User>();
    u->Id = userId;
    user::Session session;
    session.UserId = userId;
    session.User = u;
    return ctx_.WithValue(user::kSessionKey, std::move(session))
        .WithValue(baseconfig::kBaseConfigKey, baseconfig::BaseConfig{});
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<datamodel::Datamodel> dm_;
  global::Context ctx_;
};

TEST_P(PublishApiTest, VersionsAndCreationTimes) {
  const Time before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const PublishList got = Read({Post(0, 10, 0), Post(0, 10, 1)}, ctx_);
  ASSERT_EQ(got.size(), 2u);
  // Without version: the newest, not exact, no "version" in JSON.
  EXPECT_EQ(got[0]->Version, 2);
  EXPECT_FALSE(got[0]->ExactVersion);
  EXPECT_FALSE(json::Encode(ObjectToApi(*got[0])).at("publish").as_object().contains("version"));
  EXPECT_GE(got[0]->CreatedAt, before);
  EXPECT_EQ(got[1]->Version, 1);
  EXPECT_TRUE(got[1]->ExactVersion);
  EXPECT_EQ(json::Encode(ObjectToApi(*got[1])).at("publish").at("version"), 1);

  const std::string missing = ReadError({Post(0, 10, 9)}, ctx_);
  EXPECT_EQ(missing.rfind("Publish: Not all objects found.: ", 0), 0u) << missing;

  // An update keeps the stored creation time.
  auto stored = got[0];
  stored->CreatedAt = Time(std::chrono::seconds(1600000000));
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Save(tx, {stored}); });
  const PublishList updated = Read({Post(stored->Id, 10, 0)}, ctx_);
  EXPECT_EQ(updated[0]->CreatedAt, Time(std::chrono::seconds(1600000000)));
}

TEST_P(PublishApiTest, PostedIdsMustNameTheObjectsOwnWritableRecord) {
  PublishList saved = Read({Post(0, 10, 0)}, ctx_);
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Save(tx, saved); });
  const int64_t id = saved[0]->Id;
  struct Case {
    std::string name;
    PublishApi post;
    int64_t user;  // 0: no session
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"another object", Post(id, 11, 0), 0,
            "Publish: record " + std::to_string(id) + " does not belong to object 11"},
           {"no such record", Post(id + 100, 10, 0), 0,
            "Publish: record " + std::to_string(id + 100) + " does not belong to object 10"},
           {"not writable", Post(id, 10, 0), 5, "403"},
           {"owner", Post(id, 10, 0), 900001, "no error"},
       }) {
    SCOPED_TRACE(c.name);
    const global::Context ctx = c.user == 0 ? ctx_ : As(c.user);
    if (c.want == "403") {
      try {
        Read({c.post}, ctx);
        ADD_FAILURE() << "no error";
      } catch (const verrors::ObjectInsufficientRightsError&) {
      }
      continue;
    }
    EXPECT_EQ(ReadError({c.post}, ctx), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, PublishApiTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::object::publish_api_test
