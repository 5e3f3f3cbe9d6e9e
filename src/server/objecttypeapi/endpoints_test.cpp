// The object type endpoints from outside: a real listener asked by curl.
#include "server/objecttypeapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "api/datamodel/commit.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::objecttypeapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

// Runs the endpoints against a server whose database holds a committed data model and two users,
// one without rights and one with the object type manager's right.
class ObjecttypeEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterObjecttypeRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The example data model, committed: book (1) with pool management
    // and tags, person (3), place (4), review (5).
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx.Ctx());
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx.Ctx());
    });
    // A second transaction loads the saved head afresh and commits it; the query on current_mask
    // below has to come after this commit.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx.Ctx())->Commit(tx.Ctx(), opts);
    });
    // User 2 is also the one the posted _acl names; user 3 is given nothing but the right that
    // saving requires.
    AddUser("plain", 2);
    AddUser("manager", 3, R"({"system.objecttypemanager": {}})");
    // The lowest mask id of book, asked from the database so the test does not depend on a fixed
    // id.
    standard_ = db_->Count("SELECT MIN(mask_api_id) FROM current_mask WHERE objecttype_id = 1");
  }

  // "<id>:<name>:v<version>" per record of a list answer.
  static std::string Listed(const CurlAnswer& a) {
    // An answer that is not a list comes back with its body, so the failed comparison shows it.
    // Each record ends with a space, hence the trailing one in the expected strings.
    const boost::json::value& v = a.Json();
    if (!v.is_array()) return "not a list: " + a.body;
    std::string out;
    for (const auto& r : v.as_array()) {
      const auto& d = r.at("objecttype");
      out += json::Write(d.at("_id")) + ":" + std::string(d.at("name").as_string()) + ":v" +
             json::Write(d.at("_version")) + " ";
    }
    return out;
  }

  int64_t standard_ = 0;
};

// The steps build on each other: refused saves first, then a check that versions are still 1, then
// one save that later reads must show.
TEST_P(ObjecttypeEndpoints, ReadAndSaveWithRefusals) {
  EXPECT_EQ(Curl("GET", "/api/v1/objecttype").Code(), "AuthSessRequired");
  CurlAnswer all = Curl("GET", "/api/v1/objecttype", "plain");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Listed(all), "1:book:v1 3:person:v1 4:place:v1 5:review:v1 ");

  const std::string acl =
      R"("_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}}, "rights": {"read": {}}}])";
  // Book is stored at version 1, and a save must carry the next version: 2 here, while the row
  // posting version 1 gets VersionMismatch.
  const std::string body = R"([{"_basetype": "objecttype", "objecttype": {"_id": 1, "_version": 2,
      "show_in_collections": true}, "_standard_masks": [)" +
                           std::to_string(standard_) + "], " + acl + "}]";
  struct Refusal {
    const char* name;
    const char* token;
    std::string body;
    int status;
    const char* code;
  } refusals[] = {
      {"no session", "", body, 401, "AuthSessRequired"},
      {"no object type manager", "plain", body, 403, "SystemRightRequired"},
      {"a right object types do not have", "manager",
       R"([{"objecttype": {"_id": 1, "_version": 2}, "_acl": [{"who": {"_basetype": "user",
         "user": {"_id": 2}}, "rights": {"bag_read": {}}}]}])",
       400, "UnknownRight"},
      {"the stored version", "manager", R"([{"objecttype": {"_id": 1, "_version": 1}}])", 400,
       "VersionMismatch"},
      {"own transitions with pool management", "manager",
       R"([{"objecttype": {"_id": 1, "_version": 2}, "_private_transitions": true}])", 400,
       "ServerGeneric"},
      {"not JSON", "manager", "[{", 400, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CurlAnswer a = Curl("POST", "/api/v1/objecttype", r.token, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    // A row with an empty code is compared by status alone.
    if (*r.code != 0) {
      EXPECT_EQ(a.Code(), r.code) << a.body;
    }
  }
  EXPECT_EQ(Listed(Curl("GET", "/api/v1/objecttype", "plain")),
            "1:book:v1 3:person:v1 4:place:v1 5:review:v1 ")
      << "nothing was stored by the refused saves";

  // The very body that was refused without a session and without the right now passes, and the
  // answer lists just the posted type.
  CurlAnswer saved = Curl("POST", "/api/v1/objecttype", "manager", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.Has("X-Vyro-Cache-Id: ")) << saved.headers;
  EXPECT_EQ(Listed(saved), "1:book:v2 ");
  // The item comes back in its normal form.
  EXPECT_EQ(json::Write(saved.Json().at(0).at("_acl").at(0).at("rights")),
            R"({"read":{"_grantable":false}})");

  // Asked again by another user in a new request, so the values come from the database and not
  // from the posted body.
  CurlAnswer one = Curl("GET", "/api/v1/objecttype/1", "plain");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Listed(one), "1:book:v2 ");
  const boost::json::value& book = one.Json().at(0);
  EXPECT_EQ(json::Write(book.at("_standard_masks")), "[" + std::to_string(standard_) + "]");
  EXPECT_EQ(book.at("objecttype").at("show_in_collections"), true);
  EXPECT_EQ(json::Write(book.at("_acl").at(0).at("rights")), R"({"read":{"_grantable":false}})");
  EXPECT_TRUE(book.at("_compiled_tags").is_array());

  // The model has no type with id 2; an unknown id is answered with 400, not 404.
  CurlAnswer none = Curl("GET", "/api/v1/objecttype/2", "plain");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_TRUE(none.BodyHas("Not all objecttypes found in DB")) << none.body;
  EXPECT_EQ(Curl("GET", "/api/v1/objecttype/1").status, 401);

  // An empty list is a valid save; the body compared next includes the newline that ends the
  // answer.
  CurlAnswer empty = Curl("POST", "/api/v1/objecttype", "manager", "[]");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]\n");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ObjecttypeEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::objecttypeapi
