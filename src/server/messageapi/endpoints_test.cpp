// The system message endpoints from outside: a real listener asked by curl,
// on both databases.
#include "server/messageapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "server/apiserver/blackbox_testing.h"

namespace vyro::messageapi {
namespace {

class MessageEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterMessageRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    AddUser("editor", 2, R"({"system.message": {}})");
    AddUser("plain", 3);
    db_->Exec(
        "INSERT INTO \"group\" (id, version, reference, type, created_at, owner_user_id) "
        "VALUES (50, 1, 'staff', 'custom', CURRENT_TIMESTAMP, 2)");
  }
};

TEST_P(MessageEndpoints, SaveListReadAndDelete) {
  const std::string one =
      R"([{"_groups": [{"group": {"lookup:_id": {"reference": "staff"}}}],)"
      R"( "message": {"_version": 1, "title": {"en-US": "Maintenance"},)"
      R"( "webfrontend_type": "login_page", "end_time": {"value": "2030-01-01"}}}])";
  EXPECT_EQ(Curl("POST", "/api/v1/message", "plain", one).status, 403);
  auto a = Curl("POST", "/api/v1/message", "editor", one);
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t id = a.Json().at(0).at("message").at("_id").as_int64();
  EXPECT_EQ(a.Json().at(0).at("_groups").at(0).at("group").at("_id"), 50);
  EXPECT_EQ(a.Json().at(0).at("_groups").at(0).at("group").at("reference"), "staff");
  // PUT saves like POST.
  a = Curl("PUT", "/api/v1/message", "editor",
           R"([{"message": {"_version": 1, "message": {"de-DE": "Hallo"}}}])");
  ASSERT_EQ(a.status, 200) << a.body;

  a = Curl("GET", "/api/v1/message", "editor");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.Json().as_array().size(), 2u);
  EXPECT_EQ(a.Json().at(0).at("message").at("_id"), id);
  for (const char* q : {"?limit=1", "?limit=1&offset=0"}) {
    EXPECT_EQ(Curl("GET", std::string("/api/v1/message") + q, "editor").Json().as_array().size(),
              1u)
        << q;
  }
  a = Curl("GET", "/api/v1/message?limit=0&offset=1", "editor");
  ASSERT_EQ(a.Json().as_array().size(), 1u);
  EXPECT_NE(a.Json().at(0).at("message").at("_id"), id);

  const std::string path = "/api/v1/message/" + std::to_string(id);
  a = Curl("GET", path, "editor");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.Json().is_array());
  EXPECT_EQ(a.Json().at(0).at("message").at("end_time").at("value"), "2030-01-01");

  a = Curl("POST", "/api/v1/message", "editor",
           R"([{"message": {"_id": )" + std::to_string(id) + R"(, "_version": 5}}])");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Code(), "VersionMismatch");

  a = Curl("DELETE", path, "editor");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.Header("X-Vyro-Cache-Id"), "");
  for (const char* method : {"GET", "DELETE"}) {
    a = Curl(method, path, "editor");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.Code(), "MessageNotFound") << method;
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message_group"), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MessageEndpoints, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::messageapi
