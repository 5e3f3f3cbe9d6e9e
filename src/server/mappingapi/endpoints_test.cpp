// The mapping profile endpoints from outside: a real listener asked by
// curl, on both databases, with two configured profiles.
#include "server/mappingapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "api/baseconfig/base_config.h"
#include "core/global/context.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::mappingapi {
namespace {

using apiserver::testing::CurlAnswer;

constexpr const char* kProfiles = R"({"profiles": [
    {"profile": "dc", "displayname": {"en-US": "Dublin Core"},
     "profile_type": {"dc_export": true}, "xml_base": "dc",
     "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Output"}]}]},
    {"profile": "unused", "tabs": []}]})";

class MappingEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    ApiBlackBox::AddRoutes(s, v1);
    RegisterMappingRoutes(v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The profiles of the base configuration.
    server_->CacheLoads.push_back(
        {.name = "profiles", .failureMessage = "", .load = [](const global::Context& work, database::Tx&) {
           auto bc = std::make_shared<baseconfig::BaseConfig>(work.Get(baseconfig::kBaseConfigKey));
           json::Decode(json::ParseStrict(kProfiles), bc->XMLMapping);
           return work.With(baseconfig::kBaseConfigKey, bc);
         }});
    AddUser("root", 1, R"({"system.root": {}})");
    AddUser("profiler", 2, R"({"system.profile": {}})");
    AddUser("plain", 3);
  }

  static std::string Mapping(const std::string& name, int64_t id = 0,
                             const std::string& profile = "dc") {
    return R"({"id": )" + std::to_string(id) + R"(, "displayname": {"en-US": ")" + name +
           R"("}, "profile": ")" + profile +
           R"(", "profile_type": {"dc_export": true}, "xml_base": "x",
               "fields": [{"_id": "title", "type": "Output", "xml_export": [{"path": "dc:title"}]}]})";
  }
  // "<id>:<displayname>" of the stored mappings, in id order.
  std::string Stored() {
    std::string out;
    for (int64_t id = 1; id <= 5; ++id) {
      CurlAnswer a = Curl("GET", "/api/v1/xmlmapping/mapping/" + std::to_string(id), "profiler");
      if (a.status != 200) continue;
      out += (out.empty() ? "" : " ") + std::to_string(id) + ":" +
             std::string(a.Json().at("displayname").at("en-US").as_string());
    }
    return out;
  }
  static int64_t CacheID() { return systemconfig::GetCacheID(global::Context()); }
};

TEST_P(MappingEndpoints, Rights) {
  struct Case {
    const char* method;
    const char* path;
    const char* token;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/xmlmapping/list", "", 401, "AuthSessRequired"},
      {"GET", "/xmlmapping/list", "plain", 200, ""},
      {"GET", "/xmlmapping/profile/dc", "", 401, "AuthSessRequired"},
      {"GET", "/xmlmapping/profile/dc", "plain", 200, ""},
      {"PUT", "/xmlmapping/mapping", "", 401, "AuthSessRequired"},
      {"PUT", "/xmlmapping/mapping", "plain", 403, "SystemRightRequired"},
      {"POST", "/xmlmapping/mapping/1", "plain", 403, "SystemRightRequired"},
      {"GET", "/xmlmapping/mapping/1", "plain", 403, "SystemRightRequired"},
      {"DELETE", "/xmlmapping/mapping/1", "plain", 403, "SystemRightRequired"},
      {"DELETE", "/xmlmapping/mapping/1", "", 401, "AuthSessRequired"},
      {"GET", "/xmlmapping/tags", "", 401, "AuthSessRequired"},
      {"GET", "/xmlmapping/tags", "plain", 403, "SystemRightRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.token);
    CurlAnswer a = Curl(c.method, std::string("/api/v1") + c.path, c.token,
                        std::string(c.method) == "GET" ? "" : Mapping("m"));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Code(), c.code) << a.body;
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping"), 0);
}

TEST_P(MappingEndpoints, SaveReadAndDeleteMappings) {
  int64_t cache = CacheID();
  CurlAnswer first = Curl("PUT", "/api/v1/xmlmapping/mapping", "profiler", Mapping("first"));
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t id1 = first.Json().at("id").as_int64();
  EXPECT_GT(id1, 0);
  EXPECT_EQ(json::Write(first.Json().at("fields").at(0).at("xml_export")),
            R"([{"path":"dc:title"}])");
  EXPECT_GT(CacheID(), cache);
  CurlAnswer second = Curl("PUT", "/api/v1/xmlmapping/mapping", "root", Mapping("second"));
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t id2 = second.Json().at("id").as_int64();
  const std::string s1 = std::to_string(id1), s2 = std::to_string(id2);
  EXPECT_EQ(Stored(), s1 + ":first " + s2 + ":second");

  // The path's id wins over the body's.
  CurlAnswer moved =
      Curl("POST", "/api/v1/xmlmapping/mapping/" + s1, "profiler", Mapping("first again", id2));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.Json().at("id"), id1);
  EXPECT_EQ(Stored(), s1 + ":first again " + s2 + ":second");

  // Refused before the database is asked: nothing changes, no cache id.
  cache = CacheID();
  for (const char* path : {"abc", "0", "-3"}) {
    SCOPED_TRACE(path);
    CurlAnswer a = Curl("POST", std::string("/api/v1/xmlmapping/mapping/") + path, "profiler",
                        Mapping("nope", id1));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.BodyHas("Mapping needs to be > 0")) << a.body;
  }
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string text;
  } refusals[] = {
      {"GET", "/mapping/abc", 400, "LoadById: mapping.LoadById: Error loading"},
      {"GET", "/mapping/4711", 400, "LoadById: mapping.LoadById: Error loading"},
      {"DELETE", "/mapping/4711", 400, "LoadById: mapping.LoadById: Error loading"},
      {"DELETE", "/mapping/0", 400, "LoadById: "},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    CurlAnswer a = Curl(c.method, "/api/v1/xmlmapping" + c.path, "profiler");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(c.text)) << a.body;
  }
  // A body naming a mapping that does not exist creates nothing.
  CurlAnswer unknown =
      Curl("PUT", "/api/v1/xmlmapping/mapping", "profiler", Mapping("ghost", 4711));
  EXPECT_GE(unknown.status, 400) << unknown.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping_field WHERE mapping_id = 4711"), 0);
  EXPECT_EQ(CacheID(), cache);
  EXPECT_EQ(Stored(), s1 + ":first again " + s2 + ":second");

  CurlAnswer del = Curl("DELETE", "/api/v1/xmlmapping/mapping/" + s2, "profiler");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"acknowledged":true})"
                      "\n");
  EXPECT_GT(CacheID(), cache);
  EXPECT_EQ(Stored(), s1 + ":first again");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM mapping_field"), 1);
}

TEST_P(MappingEndpoints, ProfilesWithTheirMappings) {
  CurlAnswer m = Curl("PUT", "/api/v1/xmlmapping/mapping", "root", Mapping("mine"));
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string id = json::Write(m.Json().at("id"));

  CurlAnswer list = Curl("GET", "/api/v1/xmlmapping/list", "plain");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Json().as_array().size(), 2u) << list.body;
  EXPECT_EQ(list.Json().at(0).at("profile"), "dc");
  EXPECT_EQ(json::Write(list.Json().at(0).at("mappings")),
            R"([{"id":)" + id + R"(,"displayname":{"en-US":"mine"}}])");
  EXPECT_EQ(json::Write(list.Json().at(1).at("mappings")), "[]");
  // The grid places are laid out.
  EXPECT_EQ(list.Json().at(0).at("tabs").at(0).at("fields").at(0).at("x"), 0);

  CurlAnswer one = Curl("GET", "/api/v1/xmlmapping/profile/dc", "plain");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json().at("profile"), "dc");
  EXPECT_FALSE(one.Json().as_object().contains("mappings")) << one.body;

  for (const char* name : {"DC", "nothing"}) {
    CurlAnswer a = Curl("GET", std::string("/api/v1/xmlmapping/profile/") + name, "plain");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Code(), "ServerGeneric") << a.body;
    EXPECT_TRUE(a.BodyHas(std::string("Unknown profile: ") + name)) << a.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, MappingEndpoints, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::mappingapi
