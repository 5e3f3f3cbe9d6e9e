// Sessions, group rights and tokens from outside: the real API listener
// with the server's own OAuth2 server, group and user endpoints, asked by
// curl on both databases. Each test is a table of what a user, a manager
// or an attacker does and what the server must answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/shutdown/shutdown.h"
#include "crypto/base64.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/groupapi/endpoints.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/throttle.h"
#include "server/userapi/userapi.h"

namespace vyro {
namespace {

using apiserver::testing::BoolParams;
using apiserver::testing::CurlAnswer;

// The claims of a JWT, unverified.
boost::json::object Claims(const std::string& jwt) {
  // The claims stand between the first and the second dot. They are in the URL alphabet without
  // padding, so "-" and "_" are mapped back and "=" is added up to a multiple of four: a part of 6
  // characters gets two.
  const size_t a = jwt.find('.');
  const size_t b = jwt.find('.', a + 1);
  std::string part = jwt.substr(a + 1, b - a - 1);
  for (char& c : part) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (part.size() % 4 != 0) part += '=';
  return json::ParseStrict(crypto::Base64StdDecode(part)).as_object();
}

// Root (1), the placeholder of deleted users (2), ada (3, no rights), the
// group manager gm (4) and the user manager um (5); every password is
// "<login> pw".
class Sessions : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The throttle is shared by the whole process, so failed logins of an earlier test would count
    // in this one.
    oauth::LoginThrottle::Logins().Clear();
    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    Add(1, "system", "root", "system:root", {{"system.root", {}}});
    // Stands in for deleted users; ManagersHandOutOnlyWhatTheyHold checks that even root cannot
    // delete it.
    Add(2, "system", "deleted", "system:deleted_user", {});
    Add(3, "ambrel", "ada", "", {});
    Add(4, "ambrel", "gm", "",
        {{"system.group", BoolParams({"create", "create_system_rights", "edit_system_rights"})}});
    Add(5, "ambrel", "um", "",
        {{"system.user", BoolParams({"create", "edit_system_rights", "create_system_rights"})},
         {"system.group", BoolParams({"create"})}});
    db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed,
                 objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
                 pin_code, uuid) VALUES (1, '2021-01-01 00:00:00', 1, FALSE, FALSE, TRUE,
                 'system:root', 1, FALSE, '', 'root-uuid'))");
    // The collection above was inserted with a fixed id, so the sequence has to record that 1 is
    // taken.
    db_->Exec(R"(INSERT INTO "sequence" ("key", "value") VALUES ('collection.id', '1'))");
    systemconfig::IncCacheID();
    oldExternal_ = global::G().Config.Vyro.ExternalURL;
    oldKey_ = global::G().Config.Vyro.EncryptionKey;
    // Differs on purpose from the loopback address that curl talks to: the cookie test sends this
    // value as the same-origin Origin header.
    global::G().Config.Vyro.ExternalURL = "https://vyro.example.org";
    // Thirty-two characters. SubjectIsTheUserUUID checks that the stored signing key is not
    // readable as plain text.
    global::G().Config.Vyro.EncryptionKey = std::string(32, 'k');
    // Comes last, so that the server is created with the users, the external URL and the key in
    // place.
    Start();
  }
  // The server stops before its configuration and its database are taken away.
  void TearDown() override {
    Stop();
    global::G().Config.Vyro.ExternalURL = oldExternal_;
    global::G().Config.Vyro.EncryptionKey = oldKey_;
    db_.reset();
    oauth::LoginThrottle::Logins().Clear();
  }
  // Builds a new server from the global configuration. Called again after Stop(), it acts as a
  // restart: the database stays, and so do the tokens kept in tokens_.
  void Start() {
    server_ = apiserver::Server::NewServer(global::G(), sh_);
    server_->SetLocalStatus("");
    // Adds just the group, settings and user endpoints. The /api/oauth2 paths that the tests call
    // are not registered here.
    server_->APIRoutes = [](apiserver::Server& s, http::Router& v1) {
      groupapi::RegisterGroupRoutes(v1);
      apiserver::RegisterSettingsRoutes(s, v1);
      userapi::RegisterUserRoutes(v1);
    };
    // Made after the routes are set, since it serves the server it is given.
    listener_ = std::make_unique<apiserver::testing::ApiListener>(*server_);
  }
  // The listener refers to the server and therefore goes first.
  void Stop() {
    listener_.reset();
    server_.reset();
  }

  // Derives the password from the login, so "ada" gets "ada pw". Token() and PasswordGrant() build
  // their passwords by the same rule.
  static void Add(int64_t id, const std::string& type, const std::string& login,
                  const std::string& ref, acl::SystemRights rights) {
    apiserver::testing::AddLoginUser(id, login, login + " pw", std::move(rights), type, ref);
  }

  CurlAnswer Curl(const std::string& args, const std::string& path) {
    return listener_->Curl(args, path);
  }
  // The answer of the token endpoint to the form (client "web").
  CurlAnswer Grant(const std::string& form) {
    return Curl("-u 'web:web secret' " + form, "/api/oauth2/token");
  }
  // The password contains a space and the scope may contain several, so curl has to encode both. A
  // failed grant is reported here; an answer that is no object comes back as an empty one, on
  // which the caller's at() throws.
  boost::json::object PasswordGrant(const std::string& login, const std::string& scope) {
    CurlAnswer a = Grant("-d grant_type=password -d username=" + login +
                         " --data-urlencode 'password=" + login +
                         " pw' --data-urlencode 'scope=" + scope + "'");
    EXPECT_EQ(a.status, 200) << login << ": " << a.body;
    return a.Json().is_object() ? a.Json().as_object() : boost::json::object{};
  }
  // A token with "read" and "write" for the login, one per login.
  const std::string& Token(const std::string& login) {
    // Later calls for a login reuse its first token, which lets a test change the user and see
    // what becomes of a token already in use. A test that wants a new login has to erase the
    // entry. The returned reference survives the insertion of other logins, but not that erasure.
    if (!tokens_.contains(login)) {
      tokens_[login] = apiserver::testing::PasswordToken(*listener_, login, login + " pw");
    }
    return tokens_[login];
  }
  CurlAnswer As(const std::string& login, const std::string& method, const std::string& path,
                const std::string& body = "") {
    // An empty login passes an empty token instead of looking one up.
    return listener_->As(login.empty() ? "" : Token(login), method, path, body);
  }
  CurlAnswer Session(const std::string& login) { return As(login, "GET", "/api/v1/user/session"); }
  // An answer that is no object, or whose "groups" is no array, counts as no membership. A missing
  // "groups" key makes at() throw.
  static bool HasGroup(const CurlAnswer& session, int64_t id) {
    const boost::json::value& v = session.Json();
    if (!v.is_object() || !v.as_object().at("groups").is_array()) return false;
    for (const auto& g : v.at("groups").as_array()) {
      if (g.at("group").at("_id").to_number<int64_t>() == id) return true;
    }
    return false;
  }
  // Looks only for the name of the right and not at its parameters.
  static bool HasRight(const CurlAnswer& session, const std::string& right) {
    const boost::json::value& v = session.Json();
    return v.is_object() && v.at("system_rights").as_object().contains(right);
  }

  // The record of an answer, the first of a list.
  static const boost::json::value& First(const CurlAnswer& a) {
    // Accepts both a list and a bare record. An empty list makes at(0) throw.
    return a.Json().is_array() ? a.Json().as_array().at(0) : a.Json();
  }

  // Root saves a group; its id.
  int64_t MakeGroup(const std::string& group) {
    // The endpoint takes a list, so the single group is wrapped in one. A failed save gives 0,
    // which the callers can tell from a real id.
    CurlAnswer a = As("root", "POST", "/api/v1/group", "[" + group + "]");
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return 0;
    return a.Json().as_array().at(0).at("group").at("_id").to_number<int64_t>();
  }
  // Asks as root, so the version is known even when the login that saves may not read the record.
  int64_t Version(int64_t user) {
    CurlAnswer a = As("root", "GET", "/api/v1/user/" + std::to_string(user));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? First(a).at("user").at("_version").to_number<int64_t>() : 0;
  }
  // The login saves the user record with the fields (JSON members of
  // "user") and, when given, the keys beside it.
  CurlAnswer SaveUser(const std::string& login, int64_t user, const std::string& fields,
                      const std::string& beside = "") {
    // A save has to carry the next version. With version 1 stored for user 3 and no fields, the
    // body begins [{"user": {"_id": 3, "_version": 2}. As the number is right for every login, a
    // refusal in the tests is not due to an outdated version.
    std::string body = R"([{"user": {"_id": )" + std::to_string(user) + R"(, "_version": )" +
                       std::to_string(Version(user) + 1);
    if (!fields.empty()) body += ", " + fields;
    body += "}";
    if (!beside.empty()) body += ", " + beside;
    body += "}]";
    return As(login, "POST", "/api/v1/user", body);
  }
  // Gives the list of memberships to save. The ids 3 and 4 become two entries with a comma between
  // them; no ids give "_groups": [], which RightsThroughGroupsApplyOnTheNextRequest uses to take
  // ada out of her group.
  static std::string Groups(std::initializer_list<int64_t> ids) {
    std::string out = R"("_groups": [)";
    bool first = true;
    for (int64_t id : ids) {
      if (!first) out += ", ";
      first = false;
      out += R"({"_basetype": "group", "group": {"_id": )" + std::to_string(id) + "}}";
    }
    return out + "]";
  }

  apiserver::testing::SourceResources resources_;
  std::unique_ptr<database::testing::TestDB> db_;
  apiserver::testing::WebClientScope webClient_;
  // Declared before the server that is created with it, so that it outlives the server.
  shutdown::Handler sh_;
  std::shared_ptr<apiserver::Server> server_;
  std::unique_ptr<apiserver::testing::ApiListener> listener_;
  std::map<std::string, std::string> tokens_;
  std::string oldExternal_;
  std::string oldKey_;
};

// Serves as a probe for the right to create groups. It has no id, so each accepted post makes
// another group.
constexpr const char* kNewGroup = R"([{"group": {"_version": 1}}])";

TEST_P(Sessions, RightsThroughGroupsApplyOnTheNextRequest) {
  const int64_t admins = MakeGroup(R"({"group": {"_version": 1, "name": "admins"},
                                      "_system_rights": {"system.root": {}}})");
  const int64_t makers = MakeGroup(R"({"group": {"_version": 1, "name": "makers"},
                                      "_system_rights": {"system.group": {"create": true}}})");
  // Two groups that differ in their address filter: curl comes from the loopback address, which
  // lies outside this one and inside the next. Each carries a right of its own, so the session
  // shows which of them took effect.
  const int64_t far = MakeGroup(R"({"group": {"_version": 1, "name": "far"},
                                   "_ip_subnet_filter": ["10.0.0.0/8"],
                                   "_system_rights": {"system.user": {}}})");
  const int64_t near = MakeGroup(R"({"group": {"_version": 1, "name": "near"},
                                    "_ip_subnet_filter": ["127.0.0.0/8"],
                                    "_system_rights": {"system.docs": {}}})");
  ASSERT_GT(near, 0);

  // The state before any membership. It also fetches ada's token, the one whose rights have to
  // change further down without a new login.
  EXPECT_FALSE(HasRight(Session("ada"), "system.root"));
  EXPECT_EQ(As("ada", "POST", "/api/v1/group", kNewGroup).status, 403);

  // A plain membership, given by root: on ada's next request, with the
  // token she already used.
  ASSERT_EQ(SaveUser("root", 3, "", Groups({admins})).status, 200);
  CurlAnswer joined = Session("ada");
  EXPECT_TRUE(HasGroup(joined, admins)) << joined.body;
  EXPECT_TRUE(HasRight(joined, "system.root")) << joined.body;
  EXPECT_EQ(As("ada", "POST", "/api/v1/group", kNewGroup).status, 200);

  // Withdrawn by leaving the group.
  ASSERT_EQ(SaveUser("root", 3, "", Groups({})).status, 200);
  // Still the same token: the right has to vanish as promptly as it came.
  CurlAnswer left = Session("ada");
  EXPECT_FALSE(HasGroup(left, admins)) << left.body;
  EXPECT_FALSE(HasRight(left, "system.root")) << left.body;
  EXPECT_EQ(As("ada", "POST", "/api/v1/group", kNewGroup).status, 403);

  // A membership that a directory login mapped, and groups bound to
  // client addresses (curl comes from 127.0.0.1).
  db_->Exec(
      "INSERT INTO user_group (created_at, user_id, group_id, type) VALUES "
      "('2021-01-01 00:00:00', 3, " +
      std::to_string(makers) +
      ", 'ldap'), "
      "('2021-01-01 00:00:00', 3, " +
      std::to_string(far) +
      ", 'api'), "
      "('2021-01-01 00:00:00', 3, " +
      std::to_string(near) + ", 'api')");
  // The rows above went straight into the database, past the server, so ada logs in anew instead
  // of continuing with the token used before.
  tokens_.erase("ada");
  CurlAnswer mapped = Session("ada");
  EXPECT_TRUE(HasGroup(mapped, makers)) << mapped.body;
  EXPECT_TRUE(HasRight(mapped, "system.group")) << mapped.body;
  EXPECT_TRUE(HasGroup(mapped, near)) << mapped.body;
  EXPECT_TRUE(HasRight(mapped, "system.docs")) << mapped.body;
  // The membership row exists, yet the request comes from outside the group's subnet, so neither
  // the group nor its right may show.
  EXPECT_FALSE(HasGroup(mapped, far)) << mapped.body;
  EXPECT_FALSE(HasRight(mapped, "system.user")) << mapped.body;
  // The permission to create comes from the group marked 'ldap', whose right has "create" set.
  EXPECT_EQ(As("ada", "POST", "/api/v1/group", kNewGroup).status, 200);

  // An ACL row on a record that names the group applies to its members:
  // the group may read gm's user record.
  ASSERT_EQ(SaveUser("root", 4, "",
                     R"("_acl": [{"who": {"_basetype": "group", "group": {"_id": )" +
                         std::to_string(makers) + R"(}}, "rights": {"read": {}}}])")
                .status,
            200);
  // User 5 has no such row and serves as the counter-check: ada reads gm's record through the
  // group's ACL and not through a general right to read users.
  EXPECT_EQ(As("ada", "GET", "/api/v1/user/4").status, 200);
  EXPECT_NE(As("ada", "GET", "/api/v1/user/5").status, 200);
}

TEST_P(Sessions, ManagersHandOutOnlyWhatTheyHold) {
  const int64_t admins = MakeGroup(R"({"group": {"_version": 1, "name": "admins"},
                                      "_system_rights": {"system.root": {}}})");
  const int64_t open = MakeGroup(R"({"group": {"_version": 1, "name": "open"}})");
  // um owns ada's record and may link anybody into the open and the admins
  // group.
  db_->Exec(R"(UPDATE "user" SET owner_user_id = 5 WHERE id = 3)");
  // Lets user 5 link people into both groups. Without this, the refusals below could stem from the
  // missing link right rather than from the rights the group carries.
  for (int64_t g : {admins, open}) {
    CurlAnswer a = As("root", "GET", "/api/v1/group/" + std::to_string(g));
    ASSERT_EQ(a.status, 200) << a.body;
    // Saving needs the next version, so a group read at version 1 is sent back as 2.
    const int64_t v = First(a).at("group").at("_version").to_number<int64_t>();
    CurlAnswer acl = As("root", "POST", "/api/v1/group",
                        R"([{"group": {"_id": )" + std::to_string(g) + R"(, "_version": )" +
                            std::to_string(v + 1) +
                            R"(}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 5}},
                               "rights": {"link": {}, "unlink": {}, "bag_read": {}}}]}])");
    ASSERT_EQ(acl.status, 200) << acl.body;
  }
  // The request sits in a function so that it is sent when its row's turn comes; SaveUser() reads
  // the current version at that moment.
  struct Case {
    const char* name;
    std::function<CurlAnswer()> run;
    int status;
  };
  // The rows build on each other. ada is made a system user, demoted, made one again and then
  // deleted, so their order matters. The last two rows together show that the type alone does not
  // keep a user from being deleted: ada goes while she has type "system", and the placeholder user
  // 2 stays.
  const Case cases[] = {
      {"a group manager gives a new group system.root",
       [&] {
         // gm holds system.group but not system.root, and so cannot pass it on through a group it
         // creates.
         return As("gm", "POST", "/api/v1/group",
                   R"([{"group": {"_version": 1}, "_system_rights": {"system.root": {}}}])");
       },
       403},
      {"a group manager gives a new group what it holds",
       [&] {
         // The same request with a right that gm holds, including its "create" parameter, goes
         // through.
         return As(
             "gm", "POST", "/api/v1/group",
             R"([{"group": {"_version": 1}, "_system_rights": {"system.group": {"create": true}}}])");
       },
       200},
      {"a user manager joins itself to a group with system.root",
       [&] { return SaveUser("um", 5, "", Groups({admins})); }, 403},
      {"a user manager joins ada to a group with system.root",
       [&] { return SaveUser("um", 3, "", Groups({admins})); }, 403},
      {"a user manager joins ada to a group without rights",
       [&] { return SaveUser("um", 3, "", Groups({open})); }, 200},
      {"a user manager makes itself a system user",
       [&] { return SaveUser("um", 5, R"("type": "system")"); }, 400},
      {"a user manager makes ada a system user",
       [&] { return SaveUser("um", 3, R"("type": "system")"); }, 400},
      {"root makes ada a system user", [&] { return SaveUser("root", 3, R"("type": "system")"); },
       200},
      {"root demotes ada again", [&] { return SaveUser("root", 3, R"("type": "ambrel")"); }, 200},
      {"root makes ada a system user once more",
       [&] { return SaveUser("root", 3, R"("type": "system")"); }, 200},
      {"root deletes the system user ada",
       [&] { return As("root", "DELETE", "/api/v1/user/3?delete_policy=delete"); }, 200},
      {"the system's own users stay",
       [&] { return As("root", "DELETE", "/api/v1/user/2?delete_policy=delete"); }, 400},
  };
  for (const Case& c : cases) {
    CurlAnswer a = c.run();
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // The refused attempt of um to join the admins must not have left a membership row behind.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM user_group WHERE user_id = 5)"), 0);
}

TEST_P(Sessions, SubjectIsTheUserUUID) {
  // "openid" brings the ID token and "offline" the refresh token. Both are used again after the
  // renaming, and the ID token also after the restart.
  const boost::json::object first = PasswordGrant("ada", "openid read write offline");
  ASSERT_TRUE(first.contains("id_token")) << json::Write(first);
  // The subject is neither the login nor the numeric id, since both would be wrong in a lasting
  // identifier if they were reused.
  EXPECT_EQ(Claims(std::string(first.at("id_token").as_string())).at("sub"), "uuid-ada");

  // ada renames herself "bob"; the subject stays, the name follows.
  db_->Exec(R"(UPDATE "user" SET displayname = 'gm' WHERE id = 4)");
  // The save is sent with root's token. gm has just been given its login as display name, and ada
  // now gets one that differs from hers, so a subject taken from either name would show.
  ASSERT_EQ(SaveUser("root", 3, R"("displayname": "bob")").status, 200);
  const boost::json::object renamed = PasswordGrant("ada", "openid read");
  const boost::json::object claims = Claims(std::string(renamed.at("id_token").as_string()));
  EXPECT_EQ(claims.at("sub"), "uuid-ada");
  EXPECT_EQ(claims.at("name"), "bob");

  // The userinfo endpoint has to agree with the ID token of the same grant on both subject and
  // name.
  CurlAnswer info =
      Curl("-H 'Authorization: Bearer " + std::string(renamed.at("access_token").as_string()) + "'",
           "/api/oauth2/userinfo");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.Json().at("sub"), "uuid-ada");
  EXPECT_EQ(info.Json().at("name"), "bob");

  // Uses the refresh token from before the renaming, so the new ID token is made for a grant older
  // than the name change.
  CurlAnswer refreshed = Grant("-d grant_type=refresh_token --data-urlencode 'refresh_token=" +
                               std::string(first.at("refresh_token").as_string()) + "'");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Claims(std::string(refreshed.Json().at("id_token").as_string())).at("sub"), "uuid-ada");

  // The ID token of before a restart verifies against the key set after it.
  const std::string kid = [&] {
    // The header is the part before the first dot, encoded like the claims. Its "kid" names the
    // key that signed the token.
    const std::string t(first.at("id_token").as_string());
    std::string head = t.substr(0, t.find('.'));
    for (char& c : head) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (head.size() % 4 != 0) head += '=';
    return std::string(json::ParseStrict(crypto::Base64StdDecode(head)).at("kid").as_string());
  }();
  // The new server works on the same database, so a signing key that lived only in memory would be
  // gone now.
  Stop();
  Start();
  CurlAnswer keys = Curl("", "/api/oauth2/jwks");
  ASSERT_EQ(keys.status, 200) << keys.body;
  // The key set must still list the id that the old token names; otherwise a client could not find
  // the key to verify it with.
  EXPECT_TRUE(keys.BodyHas("\"kid\":\"" + kid + "\"")) << keys.body;
  tokens_.clear();
  const boost::json::object after = PasswordGrant("ada", "openid read");
  EXPECT_EQ(Claims(std::string(after.at("id_token").as_string())).at("sub"), "uuid-ada");
  // Exactly one row has to match, which shows both that the key was stored and that its value
  // lacks the plain PEM marker.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM systemconfig WHERE "key" = 'OAUTH2_SIGNING_KEYS'
                          AND "value" NOT LIKE '%PRIVATE KEY%')"),
            1)
      << "the stored key is encrypted";
}

TEST_P(Sessions, TokensEndWithTheirUserAndGrant) {
  // Each case gets a user of its own, with an id above the five that SetUp creates, because its
  // change leaves that user unusable for the next case.
  struct Case {
    const char* name;
    int64_t id;
    std::function<CurlAnswer(int64_t id)> change;  // what ends the user's token
  };
  const Case cases[] = {
      {"disabled", 6,
       [&](int64_t id) { return SaveUser("root", id, R"("login_disabled": true)"); }},
      {"password set by root", 7,
       [&](int64_t id) { return SaveUser("root", id, "", R"("_password": "new secret 1")"); }},
      {"deleted", 8,
       [&](int64_t id) {
         return As("root", "DELETE",
                   "/api/v1/user/" + std::to_string(id) + "?delete_policy=delete");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string login = "t" + std::to_string(c.id);
    Add(c.id, "ambrel", login, "", {});
    // Fetches the token through Token() and uses it once, so the change has to reach a session the
    // server has already seen.
    ASSERT_EQ(Session(login).status, 200);  // cached from now on
    ASSERT_EQ(c.change(c.id).status, 200);
    // Session() sends the same token again, as tokens_ still holds it.
    EXPECT_NE(Session(login).status, 200) << "the next request";
    // Refusing the token is not enough: its rows must be gone from the database as well.
    EXPECT_EQ(
        db_->Count("SELECT COUNT(*) FROM oauth2_token WHERE user_id = " + std::to_string(c.id)), 0);
  }

  // A refresh token used a second time ends every token of its grant.
  const boost::json::object first = PasswordGrant("ada", "read write offline");
  // Kept aside because the refresh below replaces it, and the test then presents it a second time.
  const std::string refresh(first.at("refresh_token").as_string());
  CurlAnswer rotated =
      Grant("-d grant_type=refresh_token --data-urlencode 'refresh_token=" + refresh + "'");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newest(rotated.Json().at("access_token").as_string());
  const std::string newestRefresh(rotated.Json().at("refresh_token").as_string());
  // Takes the token itself, whereas Session() would use the one kept for the login.
  auto who = [&](const std::string& token) {
    return listener_->As(token, "GET", "/api/v1/user/session").status;
  };
  // Shows that the new token works before the reuse, so that its later refusal can be put down to
  // the reuse.
  EXPECT_EQ(who(newest), 200);
  // The same refresh token again. The error alone would not be enough; the tokens issued from it
  // in the meantime have to end too, as the next checks show.
  CurlAnswer reused =
      Grant("-d grant_type=refresh_token --data-urlencode 'refresh_token=" + refresh + "'");
  EXPECT_EQ(reused.status, 400) << reused.body;
  EXPECT_EQ(reused.Json().at("error"), "invalid_grant");
  EXPECT_NE(who(newest), 200) << "the newest access token of the grant";
  EXPECT_EQ(
      Grant("-d grant_type=refresh_token --data-urlencode 'refresh_token=" + newestRefresh + "'")
          .status,
      400)
      << "the newest refresh token of the grant";

  // A token granted only "read" reads and cannot write.
  const std::string reader(PasswordGrant("ada", "read").at("access_token").as_string());
  EXPECT_EQ(listener_->As(reader, "GET", "/api/v1/user/session").status, 200);
  // ada could also be refused for lack of rights on the record, so the status alone proves little;
  // "insufficient_scope" in the body and in the header shows that the token's scope was the
  // reason.
  CurlAnswer write = listener_->As(reader, "POST", "/api/v1/user/3", "[]");
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_TRUE(write.BodyHas("insufficient_scope")) << write.body;
  EXPECT_TRUE(write.Header("WWW-Authenticate").find("insufficient_scope") != std::string::npos);
}

TEST_P(Sessions, CookiesAndQueryTokensCannotBeTurnedAgainstTheirOwner) {
  const std::string root = Token("root");
  const std::string ada = Token("ada");
  const std::string jar = ::testing::TempDir() + "/sessions_jar_" + std::to_string(getpid());
  // A jar left over from an earlier run would already hold a cookie, and the first request has to
  // start without one.
  std::remove(jar.c_str());

  // The browser's own header writes the cookie, once.
  CurlAnswer first =
      Curl("-c " + jar + " -H 'Authorization: Bearer " + root + "'", "/api/v1/user/session");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.Has("vyro-access-token-api=")) << first.headers;
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  // The jar now holds root's cookie and the header carries the same token, so there is nothing new
  // to write.
  CurlAnswer again =
      Curl("-b " + jar + " -H 'Authorization: Bearer " + root + "'", "/api/v1/user/session");
  EXPECT_FALSE(again.Has("vyro-access-token-api=")) << again.headers;

  // The arguments carry the credentials, and the path may carry a token of its own. A row with a
  // login also checks whom the server took the caller for.
  struct Case {
    const char* name;
    std::string args;
    std::string path;
    int status;
    std::string login;  // "" when the answer names no user
  };
  const std::string cookie = "-b " + jar + " ";
  // The jar holds root's token throughout. A 401 on a POST therefore cannot come from missing
  // rights, and in the row with both credentials the answer has to name ada, whose token is in the
  // header. The accepted POST sends the configured external URL as its origin, not the address
  // curl connects to.
  const Case cases[] = {
      {"cookie on GET", cookie, "/api/v1/user/session", 200, "root"},
      {"cookie on a cross-origin POST", cookie + "-H 'Origin: http://127.0.0.1:1' -X POST",
       "/api/v1/group", 401, ""},
      {"cookie on a POST without origin", cookie + "-X POST", "/api/v1/group", 401, ""},
      {"cookie on a same-origin POST",
       cookie + "-H 'Origin: https://vyro.example.org' -H 'Content-Type: application/json' "
                "-X POST --data-binary '[{\"group\": {\"_version\": 1}}]'",
       "/api/v1/group", 200, ""},
      {"the header wins over the cookie", cookie + "-H 'Authorization: Bearer " + ada + "'",
       "/api/v1/user/session", 200, "ada"},
      {"a query token on GET", "", "/api/v1/user/session?access_token=" + ada, 200, "ada"},
      {"a query token on POST", "-X POST", "/api/v1/group?access_token=" + root, 401, ""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl(c.args, c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.login.empty()) {
      EXPECT_TRUE(a.BodyHas("\"login\":\"" + c.login + "\"")) << c.name;
    }
  }
  // ada's token works in the query, as the table showed, but the answer must not turn it into a
  // cookie.
  CurlAnswer linked = Curl("", "/api/v1/user/session?access_token=" + ada);
  EXPECT_FALSE(linked.Has("vyro-access-token-api=")) << "a link's token is never planted";

  // The lifetime asked for in the query ends up as max-age. "private" keeps shared caches from
  // storing the answer, and Vary keeps a cache from giving it to a caller with other credentials.
  CurlAnswer cached =
      Curl("-H 'Authorization: Bearer " + ada + "'", "/api/v1/user/3?cache_seconds=60");
  EXPECT_EQ(cached.Header("Cache-Control"), "max-age=60, private") << cached.headers;
  EXPECT_TRUE(cached.Has("Vary: Authorization, Cookie")) << cached.headers;
  std::remove(jar.c_str());
}

TEST_P(Sessions, LoginsAreUniformAndThrottled) {
  // One login exists and the other does not, with the same wrong password for both.
  CurlAnswer wrong = Grant("-d grant_type=password -d username=ada -d password=nope -d scope=read");
  CurlAnswer ghost =
      Grant("-d grant_type=password -d username=ghost -d password=nope -d scope=read");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, ghost.body) << "the same answer whether the login exists";

  // Six wrong passwords in a row are enough to lock gm's login.
  for (int i = 0; i < 6; ++i) {
    Grant("-d grant_type=password -d username=gm -d password=guess" + std::to_string(i) +
          " -d scope=read");
  }
  CurlAnswer locked = Grant(
      "-d grant_type=password -d username=gm --data-urlencode 'password=gm pw' -d scope=read");
  EXPECT_EQ(locked.status, 400) << "the right password while the login is locked";
  // The locked answer equals that for an unknown login, so it does not reveal that a lock is in
  // place.
  EXPECT_EQ(locked.body, ghost.body);
  // With the lock cleared the same request succeeds, which shows that the password was right and
  // the lock alone stood in its way.
  oauth::LoginThrottle::Logins().Clear();
  EXPECT_EQ(
      Grant("-d grant_type=password -d username=gm --data-urlencode 'password=gm pw' -d scope=read")
          .status,
      200);
}

// A guesser at one address, behind a proxy whose "X-Forwarded-For" names
// the client (trusted) or is ignored (not trusted): what each client gets
// for the right secret afterwards.
TEST_P(Sessions, AGuesserSlowsOnlyItself) {
  // References into the global configuration: writing through them changes what the server sees,
  // so the copies below are put back at the end.
  auto& limits = global::G().Config.Section(oauth::kLoginThrottleSection);
  auto& api = global::G().Config.Section(httpserver::kAPISection);
  const oauth::ConfigLoginThrottle oldLimits = limits;
  const std::vector<std::string> oldProxies = api.TrustedProxies;
  // Locks long enough to outlast the guesses of a loaded machine.
  limits.FreeAddressFailures = 20;
  limits.FirstLockMs = 3000;
  limits.LongestAddressDelayMs = 3000;
  // A new server starts with the changed limits in place.
  Stop();
  Start();
  // Sets the client address that the proxy would report. The connection itself comes from the
  // loopback address in every case.
  auto from = [](const std::string& address) { return "-H 'X-Forwarded-For: " + address + "' "; };
  // Varies address, login and password while the client secret stays right, so a failure here
  // counts against the login. It answers with 400.
  auto password = [&](const std::string& address, const std::string& login, const std::string& pw) {
    return Grant(from(address) + "-d grant_type=password -d username=" + login +
                 " --data-urlencode 'password=" + pw + "' -d scope=read")
        .status;
  };
  // The reverse: ada's password is right and the client secret varies, so a failure counts against
  // the client and answers with 401.
  auto client = [&](const std::string& address, const std::string& secret) {
    return Curl(from(address) + "-u 'web:" + secret +
                    "' -d grant_type=password -d username=ada --data-urlencode 'password=ada pw' "
                    "-d scope=read",
                "/api/oauth2/token")
        .status;
  };
  // Taken from ranges reserved for documentation. They appear only in the header, and nothing
  // connects to them.
  const std::string attacker = "203.0.113.7", other = "198.51.100.2";

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "untrusted proxy");
    // Without this the locks of the first pass would still hold in the second.
    oauth::LoginThrottle::Logins().Clear();
    // Changed under the running server, without a restart; the checks below expect it to apply to
    // the next request.
    api.TrustedProxies =
        trusted ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    // Enough to lock the login at this address. The refusals of a whole pass stay below the twenty
    // free failures, so the address as such is not slowed yet.
    for (int i = 0; i < 6; ++i) password(attacker, "gm", "guess" + std::to_string(i));
    EXPECT_EQ(password(attacker, "gm", "gm pw"), 400) << "the guessed login at its address";
    // The lock holds for the pair of login and address, so someone else at the same address still
    // gets in.
    EXPECT_EQ(password(attacker, "ada", "ada pw"), 200) << "another login at the address";
    // Without trust every request comes from the proxy: a forged header
    // does not get the guesser out of its lock.
    EXPECT_EQ(password(other, "gm", "gm pw"), trusted ? 200 : 400);
    // The client's secret guessed at the address: every grant of that
    // client from there waits for the lock, elsewhere none.
    for (int i = 0; i < 6; ++i) client(attacker, "guess" + std::to_string(i));
    EXPECT_EQ(client(attacker, "web secret"), 401) << "the guessed client at its address";
    // As with the login, the lock follows the address: a trusted proxy tells the two clients
    // apart, while without trust both share the proxy's address and its lock.
    EXPECT_EQ(client(other, "web secret"), trusted ? 200 : 401);
  }

  // Past its free failures an address is slowed, not refused; the right
  // secret retried during a lock gets in when the lock ends.
  api.TrustedProxies = {"127.0.0.1"};
  oauth::LoginThrottle::Logins().Clear();
  // Twenty-one different logins with one failure each: no single login collects enough for a lock,
  // but the address passes its twenty free failures.
  for (int i = 0; i < 21; ++i) password(attacker, "nobody" + std::to_string(i), "x");
  const auto slowed = std::chrono::steady_clock::now();
  EXPECT_EQ(password(attacker, "ada", "ada pw"), 200);
  // The delay is set to 3000 ms. Asking for 2500 allows for the time that passed between the last
  // failure and the start of the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - slowed, std::chrono::milliseconds(2500));
  // The slowing belongs to the guesser's address; another one gets in.
  EXPECT_EQ(password(other, "ada", "ada pw"), 200);
  for (int i = 0; i < 6; ++i) client(other, "guess" + std::to_string(i));
  const auto locked = std::chrono::steady_clock::now();
  int status = 0;
  // Retries about ten times a second until the right secret is accepted, and gives up after twelve
  // seconds so that a lasting lock fails the test instead of hanging it.
  while ((status = client(other, "web secret")) != 200 &&
         std::chrono::steady_clock::now() - locked < std::chrono::seconds(12)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200) << "retrying with the right secret kept the client locked";
  // Counted retries would have doubled the lock to 6 s and beyond.
  EXPECT_LT(std::chrono::steady_clock::now() - locked, std::chrono::milliseconds(5500));

  // The configuration outlives this test, so the changed proxies and limits have to go.
  api.TrustedProxies = oldProxies;
  limits = oldLimits;
}

TEST_P(Sessions, UnreadableRecordsAnswerAsMissingOnes) {
  const int64_t g = MakeGroup(R"({"group": {"_version": 1, "name": "closed"}})");
  // User 5 exists but is closed to ada, and 999 does not exist. The two answers are compared with
  // each other rather than with a fixed status, because what matters is that ada cannot tell them
  // apart.
  CurlAnswer user = As("ada", "GET", "/api/v1/user/5");
  CurlAnswer noUser = As("ada", "GET", "/api/v1/user/999");
  EXPECT_EQ(user.status, noUser.status);
  EXPECT_EQ(user.body, noUser.body);
  CurlAnswer group = As("ada", "GET", "/api/v1/group/" + std::to_string(g));
  CurlAnswer noGroup = As("ada", "GET", "/api/v1/group/999");
  EXPECT_EQ(group.status, noGroup.status) << group.body << noGroup.body;
  // For groups the status and the error code are compared, not the whole body.
  EXPECT_EQ(group.Code(), noGroup.Code());
  // Root can read the group, so ada's answer was given for a record that does exist.
  EXPECT_EQ(As("root", "GET", "/api/v1/group/" + std::to_string(g)).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Sessions, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro
