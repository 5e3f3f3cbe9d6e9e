// The group endpoints from outside: a real listener asked by curl.
#include "server/groupapi/endpoints.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::groupapi {
// The handlers speak the group package's own types.
using namespace group;
namespace {

using apiserver::testing::CurlAnswer;

// Each test runs once per database driver listed at the end. The users differ in rights: root
// holds system.root, manager holds system.group with create, and plain and reader hold no system
// right, so reader sees only the groups whose ACL rows name it.
class GroupEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterGroupRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The numbers are user ids that the tests repeat in their JSON: the owner check expects 3 for
    // manager, and the ACL rows name 2 for plain and 4 for reader.
    AddUser("root", 1, R"({"system.root": {}})");
    AddUser("plain", 2);
    AddUser("manager", 3, R"({"system.group": {"create": true}})");
    AddUser("reader", 4);
  }

  // Posts the records as the token's user; the saved groups' ids.
  std::vector<int64_t> Save(const std::string& token, const std::string& body) {
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed save is
    // recorded with EXPECT and yields an empty list.
    CurlAnswer a = Curl("POST", "/api/v1/group", token, body);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<int64_t> ids;
    if (a.status == 200) {
      for (const auto& g : a.Json().as_array())
        ids.push_back(g.at("group").at("_id").to_number<int64_t>());
    }
    return ids;
  }
};

TEST_P(GroupEndpoints, SaveWithVersionsChecksAndRights) {
  // Each row is one request that must be refused. An empty code means that only the status is
  // compared.
  struct Refusal {
    const char* name;
    const char* token;
    const char* body;
    int status;
    const char* code;
  } refusals[] = {
      {"no session", "", R"([{"group": {"_version": 1}}])", 401, "AuthSessRequired"},
      {"no group manager", "plain", R"([{"group": {"_version": 1}}])", 403, "SystemRightRequired"},
      {"an ACL for a new group without create_acl", "manager",
       R"([{"group": {"_version": 1}, "_acl": []}])", 403, "SystemRightRequired"},
      {"an own id from a non-root", "manager", R"([{"group": {"_id": 50, "_version": 1}}])", 403,
       "SystemRightRequired"},
      {"a right groups do not have", "root",
       R"([{"group": {"_version": 1}, "_acl": [{"who": {"_basetype": "user", "user":
         {"_id": 2}}, "rights": {"asset_show": {}}}]}])",
       400, "UnknownRight"},
      {"a subnet beyond 255", "root",
       R"([{"group": {"_version": 1}, "_ip_subnet_filter": ["10.0.0.256/8"]}])", 400,
       "InvalidSubnetFilter"},
      {"an update without id", "root", R"([{"group": {"_version": 2}}])", 400, ""},
  };
  for (const Refusal& r : refusals) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(r.name);
    CurlAnswer a = Curl("POST", "/api/v1/group", r.token, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    if (*r.code != 0) {
      EXPECT_EQ(a.Code(), r.code) << a.body;
    }
  }
  // No refusal may leave a group behind, not even the UnknownRight row, where it is the ACL that
  // is wrong and not the group itself.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"group\""), 0);

  // PUT saves as POST does. The input is untidy on purpose: blanks around the reference and the
  // subnet, and an empty filter entry.
  CurlAnswer made = Curl("PUT", "/api/v1/group", "manager",
                         R"([{"group": {"_version": 1, "name": "A", "reference": " a ",
                             "comment": "c"}, "_ip_subnet_filter": [" 10.0.0.0/8 ", ""]}])");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.Has("X-Vyro-Cache-Id: ")) << made.headers;
  // A copy of the record, so the checks below do not depend on how long the parsed answer lives.
  const boost::json::value g = made.Json().at(0);
  const std::string id = json::Write(g.at("group").at("_id"));
  // The request named no type, so this is the default one.
  EXPECT_EQ(g.at("group").at("type"), "ambrel");
  EXPECT_EQ(g.at("group").at("reference"), "a");
  // The creator becomes the owner: manager has the id 3.
  EXPECT_EQ(json::Write(g.at("_owner")), R"({"_basetype":"user","user":{"_id":3}})");
  // The blanks are cut off and the empty entry is dropped, which leaves one subnet of the two
  // entries sent.
  EXPECT_EQ(json::Write(g.at("_ip_subnet_filter")), R"(["10.0.0.0/8"])");
  // Both methods are listed with null although the request did not mention the section.
  EXPECT_EQ(json::Write(g.at("_auth_method_group_maps")), R"({"sso":null,"ldap":null})");

  // Even root cannot overwrite a stored group this way, because version 1 asks for a new one.
  CurlAnswer same = Curl("POST", "/api/v1/group", "root",
                         R"([{"group": {"_id": )" + id + R"(, "_version": 1, "name": "B"}}])");
  EXPECT_NE(same.status, 200) << "version 1 with a stored id is a new group: " << same.body;
  // The stored version is 1, so an update must send 2; sending 3 skips a version and is refused.
  CurlAnswer mismatch = Curl("POST", "/api/v1/group", "root",
                             R"([{"group": {"_id": )" + id + R"(, "_version": 3}}])");
  EXPECT_EQ(mismatch.Code(), "VersionMismatch") << mismatch.body;
  // The owner updates without "bag_write"; unsent sections stay, a blank
  // reference removes the stored one.
  CurlAnswer next = Curl("POST", "/api/v1/group", "manager",
                         R"([{"group": {"_id": )" + id + R"(, "_version": 2, "reference": " "}}])");
  ASSERT_EQ(next.status, 200) << next.body;
  const boost::json::value n = next.Json().at(0).at("group");
  EXPECT_EQ(n.at("name"), "A");
  EXPECT_EQ(n.at("comment"), "c");
  EXPECT_FALSE(n.as_object().contains("reference")) << next.body;
  EXPECT_EQ(json::Write(next.Json().at(0).at("_ip_subnet_filter")), R"(["10.0.0.0/8"])");
  // A record may name its group by reference; without "_version" it gets
  // the stored one + 1.
  ASSERT_EQ(Save("root", R"([{"group": {"_version": 1, "reference": "named"}}])").size(), 1u);
  CurlAnswer byRef = Curl("POST", "/api/v1/group", "root",
                          R"([{"group": {"lookup:_id": {"reference": "named"}, "name": "N"}}])");
  ASSERT_EQ(byRef.status, 200) << byRef.body;
  // The stored version was 1 and the request sent none, so the saved one is 2.
  EXPECT_EQ(byRef.Json().at(0).at("group").at("_version"), 2);
  EXPECT_EQ(byRef.Json().at(0).at("group").at("reference"), "named");
  // A lookup that finds nothing is an error; it does not create a group with that reference.
  EXPECT_EQ(Curl("POST", "/api/v1/group", "root",
                 R"([{"group": {"lookup:_id": {"reference": "nobody"}}}])")
                .status,
            400);
  // Someone else's group needs "bag_write".
  const std::string other = std::to_string(Save("root", R"([{"group": {"_version": 1}}])")[0]);
  // The version is the right one, 1 + 1, so only the missing right on root's group can cause the
  // refusal.
  CurlAnswer foreign = Curl("POST", "/api/v1/group", "manager",
                            R"([{"group": {"_id": )" + other + R"(, "_version": 2}}])");
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  // Not SystemRightRequired: manager passes the system.group check and fails on the rights of this
  // one group.
  EXPECT_EQ(foreign.Code(), "RightRequired");
}

// One set of six groups serves the listing, the single reads and the deletes. The deletes come
// last because they change the set.
TEST_P(GroupEndpoints, ReadListAndDelete) {
  // Six groups; "reader" may read every third by an ACL row, one by
  // "bag_delete" (which reads through the ladder).
  std::string body = "[";
  // k = 0 gives reader bag_read on g0, k = 3 gives it bag_delete on g3, and k = 5 makes g5 the
  // only system group. The others carry no ACL.
  for (int k = 0; k < 6; ++k) {
    std::string acl;
    if (k % 3 == 0) {
      acl = std::string(R"(, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}},
            "rights": {")") +
            (k == 0 ? "bag_read" : "bag_delete") + R"(": {}}}])";
    }
    body += std::string(k ? "," : "") + R"({"group": {"_version": 1, "type": ")" +
            (k == 5 ? "system" : "ambrel") + R"(", "name": "g)" + std::to_string(k) + R"("})" +
            acl + "}";
  }
  // The answer keeps the order of the request, so ids[k] is the id of group "gk"; the reads and
  // deletes below rely on that.
  const std::vector<int64_t> ids = Save("root", body + "]");
  ASSERT_EQ(ids.size(), 6u);
  // Joins the names in answer order, each followed by a blank, so that one string comparison
  // checks both the selection and the order.
  auto names = [&](const std::string& token, const std::string& query) {
    CurlAnswer a = Curl("GET", "/api/v1/group" + query, token);
    EXPECT_EQ(a.status, 200) << query << a.body;
    std::string out;
    if (a.Json().is_array()) {
      for (const auto& g : a.Json().as_array())
        out += std::string(g.at("group").at("name").as_string()) + " ";
    }
    return out;
  };
  // The limit counts readable groups only: g1 and g2 lie between the two results and do not use it
  // up.
  EXPECT_EQ(names("reader", "?limit=2"), "g0 g3 ");
  // The offset counts the same way: it skips g0 and lands on g3, not on g1.
  EXPECT_EQ(names("reader", "?limit=1&offset=1"), "g3 ");
  EXPECT_EQ(names("reader", ""), "g0 g3 ");
  // A caller without any readable group gets status 200 and an empty list, not a refusal.
  EXPECT_EQ(names("plain", ""), "");
  EXPECT_EQ(names("root", "?type=system"), "g5 ");
  // An empty type does not filter and a limit of 0 does not cut the list.
  EXPECT_EQ(names("root", "?type=&limit=0"), "g0 g1 g2 g3 g4 g5 ");
  EXPECT_EQ(Curl("GET", "/api/v1/group").Code(), "AuthSessRequired");

  const std::string g0 = "/api/v1/group/" + std::to_string(ids[0]);
  const std::string g1 = "/api/v1/group/" + std::to_string(ids[1]);
  CurlAnswer one = Curl("GET", g0, "reader");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json().as_array().size(), 1u);
  // The record shows the rights of the caller on this group, here the single one from the ACL row
  // of g0.
  EXPECT_EQ(json::Write(one.Json().at(0).at("_generated_rights")), R"({"bag_read":{}})");
  // Without "bag_read" the group answers as one that does not exist.
  CurlAnswer refused = Curl("GET", g1, "reader");
  EXPECT_EQ(refused.status, 404) << refused.body;
  CurlAnswer missing = Curl("GET", "/api/v1/group/99999", "root");
  EXPECT_EQ(missing.status, 404) << missing.body;
  // Status and code are both equal, so a caller cannot find out which ids exist.
  EXPECT_EQ(missing.Code(), refused.Code());

  // The first row shows that an ACL right is not enough: reader has bag_delete on ids[3] but lacks
  // the system right. The last row is the reverse: manager has the system right, but root owns
  // ids[1].
  struct Refusal {
    const char* name;
    const char* token;
    int64_t id;
    int status;
    const char* code;
  } refusals[] = {
      {"no group manager", "reader", ids[3], 403, "SystemRightRequired"},
      {"a system group, also for root", "root", ids[5], 400, "DeleteSystemGroup"},
      {"the manager lacks delete", "manager", ids[1], 403, "RightRequired"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CurlAnswer a = Curl("DELETE", "/api/v1/group/" + std::to_string(r.id), r.token);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.Code(), r.code) << a.body;
  }
  // The answer to a delete is the record of the group that was removed.
  CurlAnswer gone = Curl("DELETE", g1, "root");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Json().at(0).at("group").at("name"), "g1");
  // Six groups less g1, so the three refused deletes removed nothing.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"group\""), 5);
}

// DriverName turns the parameter into the readable end of each test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, GroupEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::groupapi
