// The user endpoints from outside: a real listener with the whole road,
// tokens from the server's own password grant, asked by curl.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/collection/collection_store.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/userapi/userapi.h"

namespace vyro::userapi {
namespace {

using apiserver::testing::CurlAnswer;

using apiserver::testing::BoolParams;

// Root (1), the placeholder of deleted users (2), the user manager mia
// (3, may create users) and sam (4), who may only change its password;
// group 10 grants nobody "link".
class UserEndpoints : public ::testing::Test {
 protected:
  // Each test gets its own database and server. User 1 is added first because the group and the
  // root collection name it as their owner.
  UserEndpoints() {
    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(false));
    Add(1, "system", "root", "system:root", {{"system.root", {}}});
    Add(2, "system", "deleted", "system:deleted_user", {});
    Add(3, "ambrel", "mia", "", {{"system.user", BoolParams({"create"})}});
    Add(4, "ambrel", "sam", "", {{"system.user.change_password", {}}});
    db_->Exec(R"(INSERT INTO "group" (id, version, name, type, created_at, owner_user_id)
                 VALUES (10, 1, 'g10', 'ambrel', '2021-01-01 00:00:00', 1))");
    // The root collection, below which saved users get their own.
    db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed,
                 objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
                 pin_code, uuid) VALUES (1, '2021-01-01 00:00:00', 1, FALSE, FALSE, TRUE,
                 'system:root', 1, FALSE, '', 'root-uuid');
                 INSERT INTO "sequence" ("key", "value") VALUES ('collection.id', '1'))");
    // The group and collection rows went in by plain SQL, past the server's own code, so the cache
    // id is raised by hand before a server is made.
    systemconfig::IncCacheID();
    collection::InstallUserCollectionsDeleter();

    server_ = apiserver::Server::NewServer(global::G(), sh_);
    server_->SetLocalStatus("");
    // Gives the API only the settings and user routes. It is set before the listener is created,
    // so the first request already finds them.
    server_->APIRoutes = [](apiserver::Server& s, http::Router& v1) {
      apiserver::RegisterSettingsRoutes(s, v1);
      RegisterUserRoutes(v1);
    };
    listener_ = std::make_unique<apiserver::testing::ApiListener>(*server_);
  }
  // The listener goes first, so no request can arrive once the database is gone. The other members
  // follow in reverse order of declaration, which means that server_ is destroyed after db_.
  ~UserEndpoints() override {
    listener_.reset();
    db_.reset();
  }

  // A user whose password is "<login> pw".
  void Add(int64_t id, const std::string& type, const std::string& login, const std::string& ref,
           acl::SystemRights rights) {
    // The login doubles as the user's name, and the password is derived from it: "sam" gets "sam
    // pw", which As relies on when it asks for a token.
    apiserver::testing::AddLoginUser(id, login, login + " pw", std::move(rights), type, ref);
  }

  CurlAnswer Curl(const std::string& args, const std::string& path) {
    return listener_->Curl(args, path);
  }
  // curl as the user (its password is "<login> pw").
  CurlAnswer As(const std::string& login, const std::string& args, const std::string& path) {
    // A token is fetched once per login and then reused for the whole test. The first call for a
    // login therefore needs its original password to be still valid; later calls do not.
    if (!tokens_.contains(login)) {
      tokens_[login] = apiserver::testing::PasswordToken(*listener_, login, login + " pw");
    }
    // The arguments are command line text in which values stand between single quotes, so a header
    // or body passed in must not contain a single quote itself.
    return Curl("-H 'Authorization: Bearer " + tokens_[login] + "' " + args, path);
  }

  apiserver::testing::SourceResources resources_;
  std::unique_ptr<database::testing::TestDB> db_;
  apiserver::testing::WebClientScope webClient_;
  shutdown::Handler sh_;
  std::shared_ptr<apiserver::Server> server_;
  std::unique_ptr<apiserver::testing::ApiListener> listener_;
  // Access tokens by login, filled by As.
  std::map<std::string, std::string> tokens_;
};

TEST_F(UserEndpoints, SessionAndReads) {
  CurlAnswer s = As("sam", "", "/api/v1/user/session");
  EXPECT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.BodyHas("\"searchable_events\"")) << s.body;
  // Without a token the two routes differ: the session handler throws its invalid token error,
  // answered with 400, while the list is stopped by RequireUser with 401.
  EXPECT_EQ(Curl("", "/api/v1/user/session").status, 400);
  EXPECT_EQ(Curl("", "/api/v1/user").status, 401);

  // Root may set the password flag, and the read succeeds, yet the answer for sam must not show a
  // "_password_hash".
  CurlAnswer one = As("root", "", "/api/v1/user/4?include_password=1");
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(one.BodyHas("\"login\":\"sam\"")) << one.body;
  EXPECT_FALSE(one.BodyHas("_password_hash")) << one.body;
  EXPECT_EQ(As("root", "", "/api/v1/user/99").status, 400);
  // Comparing the whole bodies proves more than equal statuses would: a refused read of user 3
  // must not differ from a read of the missing user 99 in a single character, the asked id
  // included.
  EXPECT_EQ(As("sam", "", "/api/v1/user/3").body, As("root", "", "/api/v1/user/99").body)
      << "no read on mia: as if she did not exist";
  EXPECT_EQ(As("sam", "", "/api/v1/user/4").status, 200);  // itself

  // The value 1, which the single read accepted above through truthy, ends in 400 on the list.
  // Sam's request uses "true" and is refused with 403.
  EXPECT_EQ(As("root", "", "/api/v1/user?include_password=1").status, 400);
  EXPECT_EQ(As("sam", "", "/api/v1/user?include_password=true").status, 403);
  // The list itself reads the base index: src/cmd/base_search_test.cpp.
}

// The session answer lists the event terms of the base index
// (src/cmd/base_search_test.cpp); without a search engine it still
// answers, with none.
TEST_F(UserEndpoints, SessionAnswersWithoutTheSearchEngine) {
  const CurlAnswer s = As("sam", "", "/api/v1/user/session");
  ASSERT_EQ(s.status, 200) << s.body;
  const boost::json::value answer = json::ParseStrict(s.body);
  // The whole object is compared, so both lists must be present and empty; a missing key, a null
  // or a further key would fail the test.
  EXPECT_EQ(answer.at_pointer("/config/defaults/server/events"), boost::json::parse(R"({"searchable_events": [], "searchable_event_user_types": []})"));
}

TEST_F(UserEndpoints, SavesAndTheirRefusals) {
  const std::string json = "-H 'Content-Type: application/json' -X POST ";
  // The new user has no "_id" and is sent with version 1. It is linked to group 10, which root may
  // do although the group grants nobody "link"; mia is refused for the same link below.
  CurlAnswer made =
      As("root", json + R"(-d '[{"user":{"_version":1,"type":"email","email":"eve@example.org"},
                                       "_groups":[{"_basetype":"group","group":{"_id":10}}]}]')",
         "/api/v1/user");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.BodyHas("\"email\":\"eve@example.org\"")) << made.body;
  // Exactly one row is expected: eve is the only user saved through the endpoint so far, and the
  // users added by the fixture have no such collection.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "collection" WHERE id_parent = 1 AND reference
                          LIKE 'user:id%')"),
            1)
      << "a saved user gets a top-level collection";

  // One row per request: who sends it, its body, the expected status and a text the answer must
  // contain. The order matters: the first row is refused and leaves sam's record unchanged, so the
  // last row can send version 2 again and succeed.
  struct Case {
    const char* name;
    const char* as;
    const char* body;
    int status;
    const char* part;
  } cases[] = {
      {"self-service type change", "sam", R"([{"user":{"_id":4,"_version":2,"type":"email"}}])",
       403, "system.user"},
      {"manager without link", "mia",
       R"([{"user":{"_version":1,"type":"email","email":"x@example.org"},
            "_groups":[{"_basetype":"group","group":{"_id":10}}]}])",
       403, "RightRequired"},
      {"no array", "root", R"({"user":{}})", 400, "ParseError"},
      {"self-service remark", "sam", R"([{"user":{"_id":4,"_version":2,"remarks":"hi"}}])", 200,
       "\"remarks\":\"hi\""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = As(c.as, json + "-d '" + c.body + "'", "/api/v1/user");
    // Non-fatal checks, so one failing row does not hide the others; the name in the message tells
    // which row it was.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_TRUE(a.BodyHas(c.part)) << c.name << ": " << a.body;
  }
}

TEST_F(UserEndpoints, DeleteAndPassword) {
  // mia's top-level collection goes with her.
  db_->Exec(R"(INSERT INTO "collection" (id, id_parent, created_at, version, children_allowed,
               objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
               pin_code, uuid) VALUES (2, 1, '2021-01-01 00:00:00', 1, TRUE, TRUE, TRUE,
               'user:login:mia', 3, FALSE, '', 'mia-uuid'))");
  // The question must leave sam untouched: he still acts as a user below and is archived only
  // after that.
  CurlAnswer ask = As("root", "-X DELETE", "/api/v1/user/4?delete_policy=ask");
  EXPECT_EQ(ask.status, 202) << ask.body;
  EXPECT_TRUE(ask.BodyHas("\"value\":\"archive\"")) << ask.body;
  // Even root, who may delete the others, cannot delete user 1.
  EXPECT_EQ(As("root", "-X DELETE", "/api/v1/user/1?delete_policy=delete").status, 400);
  // Sam has no "system.user" right and is stopped with 403. Mia must survive this attempt, since
  // root deletes her further down.
  EXPECT_EQ(As("sam", "-X DELETE", "/api/v1/user/3?delete_policy=delete").status, 403);
  CurlAnswer archived = As("root", "-X DELETE", "/api/v1/user/4?delete_policy=archive");
  EXPECT_EQ(archived.status, 200) << archived.body;
  EXPECT_TRUE(archived.BodyHas("\"_archived_at\"")) << archived.body;
  CurlAnswer gone = As("root", "-X DELETE", "/api/v1/user/3?delete_policy=delete");
  EXPECT_EQ(gone.status, 200) << gone.body;
  // The tables are read directly because an archived user would still have a row; zero shows a
  // real deletion, and the next count shows that her collection went too.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE id = 3)"), 0);
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "collection" WHERE owner_user_id = 3)"), 0);

  // Sam is archived by now, so a fresh user tries the password route. The row is added while the
  // server is already running.
  Add(5, "ambrel", "kim", "", {{"system.user.change_password", {}}});
  const std::string path = "/api/v1/user/change_password";
  // The current password is sent with blanks around it. It must first be accepted as "kim pw" and
  // then be found equal to the new one, which shows that trimming comes before both checks.
  CurlAnswer same = As(
      "kim", "--data-urlencode 'password= kim pw ' --data-urlencode 'new_password=kim pw'", path);
  EXPECT_EQ(same.status, 400);
  EXPECT_TRUE(same.BodyHas("New password is the same as the current")) << same.body;
  // The wrong password must change nothing, or the next call with the right one would fail.
  EXPECT_EQ(As("kim", "--data-urlencode 'password=wrong' -d new_password=x", path).status, 400);
  // Still uses the token issued at kim's first call, under the old password.
  CurlAnswer ok = As("kim", "--data-urlencode 'password=kim pw' -d new_password=fresh", path);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.BodyHas(R"({"status":"ok"})")) << ok.body;
}

}  // namespace
}  // namespace vyro::userapi
