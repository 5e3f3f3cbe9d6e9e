// The right catalogue and preset endpoints from outside: a real listener
// asked by curl.
#include "server/aclapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::aclapi {
// The handlers speak the acl package's own types.
using namespace acl;
namespace {

using apiserver::testing::CurlAnswer;

class RightEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterRightRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    AddUser("plain", 2);
    AddUser("manager", 3, R"({"system.rightpresetmanager": {}})");
  }
};

TEST_P(RightEndpoints, CatalogueWithPresets) {
  EXPECT_EQ(Curl("GET", "/api/v1/right").Code(), "AuthSessRequired");
  CurlAnswer empty = Curl("GET", "/api/v1/right", "plain");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const boost::json::object& cat = empty.Json().as_object();
  std::string keys;
  for (const auto& kv : cat) {
    keys += std::string(kv.key()) + (kv.value().as_object().contains("presets") ? "+" : "") + " ";
  }
  EXPECT_EQ(keys, "system pool object+ collection+ tag user group objecttype-without-pool ");
  EXPECT_TRUE(cat.at("object").at("presets").as_array().empty());

  // A saved preset shows in its context's section at once: the save raised
  // the cache id.
  CurlAnswer saved = Curl("POST", "/api/v1/right/collection/presets", "manager",
                          R"([{"right_preset": {"_version": 1, "displayname": {"en-US": "C"},
                              "preset": {"rights": {"read": {}}}}}])");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = json::Write(saved.Json().at(0).at("right_preset").at("_id"));
  EXPECT_TRUE(saved.Has("X-Vyro-Cache-Id: ")) << saved.headers;
  CurlAnswer withPreset = Curl("GET", "/api/v1/right", "plain");
  const auto& presets = withPreset.Json().at("collection").at("presets").as_array();
  ASSERT_EQ(presets.size(), 1u) << withPreset.body;
  EXPECT_EQ(json::Write(presets[0].at("right_preset").at("_id")), id);
  EXPECT_TRUE(withPreset.Json().at("object").at("presets").as_array().empty());
}

TEST_P(RightEndpoints, PresetLifeCycle) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const char* token;
    std::string body;
    int status;
    const char* code;
  } refusals[] = {
      {"list without session", "GET", "/api/v1/right/object/presets", "", "", 401,
       "AuthSessRequired"},
      {"list of a context without presets", "GET", "/api/v1/right/pool/presets", "plain", "", 400,
       "UnknownEndpointMethod"},
      {"save without the right", "POST", "/api/v1/right/object/presets", "plain",
       R"([{"right_preset": {"_version": 1}}])", 403, "SystemRightRequired"},
      {"save in a context without presets", "POST", "/api/v1/right/pool/presets", "manager",
       R"([{"right_preset": {"_version": 1}}])", 400, ""},
      {"a right the context lacks", "POST", "/api/v1/right/object/presets", "manager",
       R"([{"right_preset": {"_version": 1, "preset": {"rights": {"bag_read": {}}}}}])", 400,
       "UnknownRight"},
      {"a given id from a non-root", "POST", "/api/v1/right/object/presets", "manager",
       R"([{"right_preset": {"_id": 77, "_version": 1}}])", 403, "SystemRightRequired"},
      {"delete without the right", "DELETE", "/api/v1/right/object/presets/1", "plain", "", 403,
       "SystemRightRequired"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = Curl(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.code != 0) {
      EXPECT_EQ(a.Code(), c.code) << a.body;
    }
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 0);

  CurlAnswer saved = Curl("POST", "/api/v1/right/object/presets", "manager",
                          R"([{"right_preset": {"_version": 1, "preset": {"rights": {"read": {}},
                              "tagfilter": {"any": [], "all": [], "not": []}}}}])");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = json::Write(saved.Json().at(0).at("right_preset").at("_id"));
  EXPECT_EQ(saved.Json().at(0).at("right_preset").at("_version"), 1);
  auto ids = [&](const std::string& path) {
    CurlAnswer a = Curl("GET", path, "plain");
    EXPECT_EQ(a.status, 200) << path << a.body;
    std::string out;
    if (!a.Json().is_array()) return a.body;
    for (const auto& p : a.Json().as_array()) out += json::Write(p.at("right_preset").at("_id"));
    return out;
  };
  EXPECT_EQ(ids("/api/v1/right/object/presets"), id);
  EXPECT_EQ(ids("/api/v1/right/object/presets/" + id), id);
  EXPECT_EQ(ids("/api/v1/right/collection/presets"), "");
  EXPECT_EQ(ids("/api/v1/right/collection/presets/" + id), "");
  EXPECT_EQ(ids("/api/v1/right/object/presets/999"), "");

  // An update carries the stored version + 1.
  const std::string update = R"([{"right_preset": {"_id": )" + id + R"(, "_version": 2}}])";
  CurlAnswer next = Curl("POST", "/api/v1/right/object/presets", "manager", update);
  EXPECT_EQ(next.status, 200) << next.body;
  CurlAnswer stale = Curl("POST", "/api/v1/right/object/presets", "manager", update);
  EXPECT_EQ(stale.Code(), "VersionMismatch") << stale.body;

  // Deleting a preset that an ACL row uses asks first.
  db_->Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u', 'l', 1)");
  db_->Exec(
      "INSERT INTO \"right\" (id, created_at, position, sticky, active, pool_id, who_user_id, "
      "preset_id) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, 1, " +
      id + ")");
  const std::string path = "/api/v1/right/object/presets/" + id;
  CurlAnswer ask = Curl("DELETE", path, "manager");
  EXPECT_EQ(ask.status, 202) << ask.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 1);
  const std::string ack = R"({"status":{"acknowledged":"ok"}})";
  CurlAnswer done = Curl("DELETE", path + "?confirm=delete", "manager");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, ack + "\n");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 0);
  EXPECT_EQ(Curl("DELETE", path, "manager").body, ack + "\n") << "no such preset";
}

INSTANTIATE_TEST_SUITE_P(Drivers, RightEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::aclapi
