// The publication endpoints from outside: a real listener asked by curl, on
// both databases, with objects of the example data model.
#include "server/publishapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/acl/right_list.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object_api.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::publishapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

// Prepares a committed data model with the person type, which NewObject needs, and three users:
// root with system.root, reader with just the "get" parameter of system.api.publish, and plain
// without rights.
class PublishEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterPublishRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    // A second transaction: the schema and masks saved as head above are loaded again and
    // committed, which makes them usable for objects.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    AddUser("reader", 2, R"({"system.api.publish": {"get": true}})");
    AddUser("plain", 3);
  }

  // A new person object; its system object id.
  int64_t NewObject(const std::string& name) {
    // The object is saved in a session of root, who also becomes its owner below.
    const global::Context c =
        server_->cacheContext(user::SessionWithUser(global::Context(), root_));
    return database::ExecWriteTX(c, [&](database::Tx& tx) {
      object::ObjectApiList posted{object::ObjectApi{}};
      // The name is put into the JSON as it stands, so it must need no escaping.
      posted[0].UnmarshalJSON(R"({"_objecttype":"person","_mask":"person","person":{"_version":1,)"
                              R"("name":")" +
                              name + R"("}})");
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = root_->Id;
      list[0]->Owner = owner;
      object::Save(tx, list, {});
      // Publication records refer to this id, so it is what the tests pass to Record and put into
      // the path.
      return list[0]->SystemObjectId;
    });
  }
  static std::string Record(int64_t systemObjectId, const std::string& collector,
                            int64_t version = 0) {
    // The collector's name also ends the publish address, which keeps the addresses of different
    // collectors apart. Version 0 leaves the "version" key out altogether.
    return R"({"_basetype": "publish", "publish": {"system_object_id": )" +
           std::to_string(systemObjectId) + R"(, "collector": ")" + collector +
           R"(", "publish_uri": "https://collector.example/)" + collector +
           R"(", "ambrel_uri": "")" +
           (version > 0 ? R"(, "version": )" + std::to_string(version) : std::string()) + "}}";
  }
  // "<id>:<system object id>:<collector>" of a list answer.
  static std::string Listed(const CurlAnswer& a) {
    // An error answer is an object; its body is returned so that the failed comparison shows it.
    if (!a.Json().is_array()) return "not a list: " + a.body;
    std::string out;
    for (const auto& r : a.Json().as_array()) {
      const auto& p = r.at("publish");
      out += (out.empty() ? "" : " ") + json::Write(p.at("_id")) + ":" +
             json::Write(p.at("system_object_id")) + ":" +
             std::string(p.at("collector").as_string());
    }
    return out;
  }
  int64_t QueueRows() const {
    // Saving an object may queue rows as well, so a test compares this count before and after a
    // step instead of expecting a fixed number.
    return db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object'");
  }

  std::shared_ptr<user::User> root_;
};

// Checks each action without a session (401), without the right (403) and, for reading, with it
// (200). The reader's "get" parameter opens both reads but neither POST nor DELETE.
TEST_P(PublishEndpoints, RightsPerAction) {
  const int64_t sid = NewObject("a");
  // A record that could be stored, so that the refused posts fail for the missing right and not
  // for their content.
  const std::string body = "[" + Record(sid, "c") + "]";
  // No publication 1 exists, yet its delete answers 403 and not 404: the right is checked before
  // the record is looked for.
  struct Case {
    const char* method;
    std::string path;
    const char* token;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/publish", "", 401, "AuthSessRequired"},
      {"GET", "/publish", "plain", 403, "SystemRightRequired"},
      {"GET", "/publish", "reader", 200, ""},
      {"GET", "/publish/" + std::to_string(sid), "reader", 200, ""},
      {"POST", "/publish", "reader", 403, "SystemRightRequired"},
      {"POST", "/publish", "", 401, "AuthSessRequired"},
      {"DELETE", "/publish/1", "reader", 403, "SystemRightRequired"},
      {"DELETE", "/publish/1", "plain", 403, "SystemRightRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.token);
    CurlAnswer a =
        Curl(c.method, "/api/v1" + c.path, c.token, std::string(c.method) == "POST" ? body : "");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code) << a.body;
  }
  // The refused posts stored nothing, and the empty table is answered as an empty list, not as
  // null.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_publish"), 0);
  CurlAnswer empty = Curl("GET", "/api/v1/publish", "reader");
  EXPECT_EQ(empty.body, "[]\n");
}

// Gives object a two records and object b one, so that the list of one object differs from the
// full list and from that of the other.
TEST_P(PublishEndpoints, SaveListAndDeleteQueueTheirObjects) {
  const int64_t a = NewObject("a"), b = NewObject("b");
  const std::string sa = std::to_string(a), sb = std::to_string(b);
  // Taken after the objects were made, so that what their own saves queued does not count.
  int64_t queued = QueueRows();

  CurlAnswer saved =
      Curl("POST", "/api/v1/publish", "root",
           "[" + Record(a, "one") + ", " + Record(b, "two", 1) + ", " + Record(a, "three") + "]");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto& first = saved.Json().at(0);
  // The ids come from the answer to the post, which keeps the posted order; the later lists must
  // show the same ids.
  const std::string p1 = json::Write(first.at("publish").at("_id"));
  const std::string p2 = json::Write(saved.Json().at(1).at("publish").at("_id"));
  const std::string p3 = json::Write(saved.Json().at(2).at("publish").at("_id"));
  EXPECT_EQ(Listed(saved),
            p1 + ":" + sa + ":one " + p2 + ":" + sb + ":two " + p3 + ":" + sa + ":three");
  EXPECT_EQ(first.at("_basetype"), "publish");
  EXPECT_FALSE(first.at("_timestamp_created").as_string().empty());
  // The first record was posted without a version and comes back without the key, not with 0; the
  // second keeps its 1.
  EXPECT_FALSE(first.at("publish").as_object().contains("version")) << saved.body;
  EXPECT_EQ(saved.Json().at(1).at("publish").at("version"), 1) << saved.body;
  EXPECT_GT(QueueRows(), queued);
  // The new base for the deletes: the one that fails must leave the count alone, the one that
  // succeeds must raise it.
  queued = QueueRows();

  EXPECT_EQ(Listed(Curl("GET", "/api/v1/publish", "reader")),
            p1 + ":" + sa + ":one " + p2 + ":" + sb + ":two " + p3 + ":" + sa + ":three");
  // By the system object id that the path names, not the publication id.
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/publish/" + sa, "reader")),
            p1 + ":" + sa + ":one " + p3 + ":" + sa + ":three");
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/publish/" + sb, "reader")), p2 + ":" + sb + ":two");
  // An object id without publications is no error when reading, but deleting an unknown
  // publication is a 404.
  EXPECT_EQ(Curl("GET", "/api/v1/publish/999999", "reader").body, "[]\n");

  CurlAnswer missing = Curl("DELETE", "/api/v1/publish/999999", "root");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.Code(), "ResourceNotFound");
  EXPECT_EQ(QueueRows(), queued);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_publish"), 3);

  CurlAnswer del = Curl("DELETE", "/api/v1/publish/" + p1, "root");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"status":{"acknowledged":"ok"}})"
                      "\n");
  EXPECT_GT(QueueRows(), queued);
  // Just p1 is gone; the other record of the same object stays.
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/publish/" + sa, "reader")), p3 + ":" + sa + ":three");

  // A record of an object that does not exist saves nothing.
  CurlAnswer bad = Curl("POST", "/api/v1/publish", "root",
                        "[" + Record(b, "ok") + ", " + Record(777777, "x") + "]");
  EXPECT_GE(bad.status, 400) << bad.body;
  // Three stored less the deleted p1 makes 2: the record "ok", which could be stored by itself,
  // was given up together with the one for the missing object.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object_publish"), 2);
}

// Runs every TEST_P above once per database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, PublishEndpoints, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::publishapi
