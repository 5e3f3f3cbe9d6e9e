// The tag endpoints from outside: a real listener asked by curl.
#include "server/tagapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tag/tag.h"
#include "api/user/user_store.h"
#include "core/database/tx.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::tagapi {
namespace {

using apiserver::testing::CurlAnswer;

// Server fixture with the tag routes and two callers: "plain" has a session but no rights,
// "tagmanager" may also replace the tree. Tree shortens an answer to one line, so that a whole
// tree can be compared as a string.
class TagEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterTagRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The ACL in kTree names user 1, who gets a row here without being a caller.
    db_->Exec(setup::testing::UserRows({1}));
    AddUser("plain", 2);
    AddUser("tagmanager", 3, R"({"system.tagmanager": {}})");
  }

  // "group-ref: tag-ref[rights of the first row] ..." of a tree answer.
  static std::string Tree(const CurlAnswer& a) {
    std::string out;
    const boost::json::value v = a.Json();
    // An error answer comes back with its body, so a failed comparison shows what the server said.
    if (!v.is_array()) return "not a list: " + a.body;
    for (const auto& g : v.as_array()) {
      out += std::string(g.at("taggroup").at("reference").as_string()) + ":";
      for (const auto& t : g.at("_tags").as_array()) {
        out += " " + std::string(t.at("tag").at("reference").as_string());
        const auto& acl = t.at("_acl").as_array();
        // A tag without ACL rows adds its reference alone. The tree of kTree, once saved, gives
        // "g1: a{...} b;g2: c;", with the rights of "a" in the braces.
        if (!acl.empty()) out += json::Write(acl[0].at("rights"));
      }
      out += ";";
    }
    return out;
  }
};

// Covers the optional parts of the input: "b" and "c" have no ACL, the second group has no
// _basetype, and the read right is an empty object that comes back with _grantable filled in.
const std::string kTree = R"([
  {"_basetype": "taggroup", "taggroup": {"type": "checkbox", "reference": "g1"},
   "_tags": [
     {"_basetype": "tag", "tag": {"reference": "a", "enabled": true},
      "_acl": [{"who": {"_basetype": "user", "user": {"_id": 1}}, "rights": {"read": {}}}]},
     {"tag": {"reference": "b"}}]},
  {"taggroup": {"type": "choice", "reference": "g2"}, "_tags": [{"tag": {"reference": "c"}}]}
])";

// Refusals come first, while the tree is still empty, so that the read after them can prove that
// none of them stored anything. The saves then create the tree, shrink it and clear it.
TEST_P(TagEndpoints, ReadAndReplaceWithRefusals) {
  struct Refusal {
    const char* name;
    const char* token;
    std::string body;
    int status;
    const char* code;
  } refusals[] = {
      {"no session", "", kTree, 401, "AuthSessRequired"},
      {"no tag manager", "plain", kTree, 403, "SystemRightRequired"},
      {"a right tags do not have", "tagmanager",
       R"([{"taggroup": {"type": "checkbox", "reference": "g1"}, "_tags": [{"tag":
         {"reference": "a"}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 1}},
         "rights": {"bag_read": {}}}]}]}])",
       400, "UnknownRight"},
      {"not JSON", "tagmanager", "[{", 400, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CurlAnswer a = Curl("POST", "/api/v1/tags", r.token, r.body);
    EXPECT_EQ(a.status, r.status) << a.body;
    // An empty code in the table skips this check, as for the body that is not JSON, where only
    // the status counts.
    if (*r.code != 0) {
      EXPECT_EQ(a.Code(), r.code) << a.body;
    }
  }
  EXPECT_EQ(Curl("GET", "/api/v1/tags").Code(), "AuthSessRequired");
  CurlAnswer empty = Curl("GET", "/api/v1/tags", "plain");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n") << "nothing was stored by the refused saves";

  CurlAnswer saved = Curl("POST", "/api/v1/tags", "tagmanager", kTree);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.Has("X-Vyro-Cache-Id: ")) << saved.headers;
  // The items come back in their normal form.
  EXPECT_EQ(Tree(saved), R"(g1: a{"read":{"_grantable":false}} b;g2: c;)");
  // Read by the user who was refused the save: reading takes no more than a session.
  CurlAnswer read = Curl("GET", "/api/v1/tags", "plain");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Tree(read), Tree(saved));

  // Resending g1 without tag "b" and without g2 deletes both; ids are kept.
  boost::json::value tree = saved.Json();
  // A reference into the tree, so the edits made through it are part of the body sent below. Tag
  // "a" keeps the _id from the first answer.
  boost::json::array& g1Tags = tree.as_array()[0].at("_tags").as_array();
  g1Tags.erase(g1Tags.begin() + 1);
  g1Tags[0].at("tag").as_object()["_version"] = 2;
  tree.as_array().erase(tree.as_array().begin() + 1);
  CurlAnswer less = Curl("POST", "/api/v1/tags", "tagmanager", json::Write(tree));
  ASSERT_EQ(less.status, 200) << less.body;
  EXPECT_EQ(Tree(less), R"(g1: a{"read":{"_grantable":false}};)");
  // The same _id shows that tag "a" was updated in place, not deleted and inserted again.
  EXPECT_EQ(less.Json().at(0).at("_tags").at(0).at("tag").at("_id"),
            saved.Json().at(0).at("_tags").at(0).at("tag").at("_id"));

  // A JSON null is taken as an empty list and so clears the tree; the answer is still a list, not
  // null.
  CurlAnswer none = Curl("POST", "/api/v1/tags", "tagmanager", "null");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]\n");
}

// The tree is kept between reads, and the next read shows every change of
// the stored tree: a save through the store, a user deleted with the ACL
// rows that name them, and rows changed by another process that shares the
// database, once this process has read the cache id that the other one
// raised (as its refresher does every few seconds).
TEST_P(TagEndpoints, NextReadShowsEveryChange) {
  // Saves in a transaction of its own without going through the POST handler, so a fresh answer
  // cannot depend on that handler having run.
  auto storeSave = [](const std::string& text) {
    tag::TagGroupApiList posted;
    json::Decode(json::ParseStrict(text), posted, json::kStrict);
    database::ExecWriteTX(global::Context(),
                          [&](database::Tx& tx) { tag::ApiToObject(tx, posted).Update(tx); });
  };
  auto read = [this] { return Tree(Curl("GET", "/api/v1/tags", "plain")); };

  ASSERT_EQ(Curl("POST", "/api/v1/tags", "tagmanager", kTree).status, 200);
  const std::string first = R"(g1: a{"read":{"_grantable":false}} b;g2: c;)";
  EXPECT_EQ(read(), first);
  // The second read in the same generation can be served from the kept answer and must not differ
  // from the first.
  EXPECT_EQ(read(), first);

  // The user has to exist before the ACL row below can name id 4.
  AddUser("gone", 4);
  storeSave(R"([{"taggroup": {"type": "checkbox", "reference": "s"}, "_tags": [
    {"tag": {"reference": "u"}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 4}},
     "rights": {"read": {}}}]}]}])");
  EXPECT_EQ(read(), R"(s: u{"read":{"_grantable":false}};)") << "saved through the store";

  AddUser("placeholder", 5);
  db_->Exec(R"(UPDATE "user" SET reference = 'system:deleted_user' WHERE id = 5)");
  // No tag is saved here, yet the answer has to change, because the deleted user's ACL row was
  // part of it.
  database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
    const std::vector<int64_t> ids{4};
    user::LoadUsersByIds(tx, ids).Delete(tx, "delete");
  });
  EXPECT_EQ(read(), "s: u;") << "the deleted user's ACL row went with them";

  // The id this process knows before the change, compared below to show that plain SQL leaves it
  // alone.
  const int64_t seen = systemconfig::CurrentCacheID();
  db_->Exec("UPDATE tag SET reference = 'v' WHERE reference = 'u'");
  // The id is stored as text: PostgreSQL needs the casts to bigint and back, while SQLite converts
  // the value when it adds.
  db_->Exec(db_->pg() ? "UPDATE systemconfig SET value = (value::bigint + 1)::text WHERE key = "
                        "'DB_CACHE_ID'"
                      : "UPDATE systemconfig SET value = value + 1 WHERE key = 'DB_CACHE_ID'");
  ASSERT_EQ(systemconfig::CurrentCacheID(), seen);
  // This call makes the process learn the raised id. Without it the next read could still be
  // answered with the kept "s: u;".
  EXPECT_GT(systemconfig::GetCacheID(global::Context()), seen);
  EXPECT_EQ(read(), "s: v;") << "changed by another process";
  EXPECT_EQ(read(), "s: v;");
}

// Runs each test once per database, with the driver name as part of the test name.
INSTANTIATE_TEST_SUITE_P(Drivers, TagEndpoints, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::tagapi
