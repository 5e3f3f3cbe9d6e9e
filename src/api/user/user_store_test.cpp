/*
 * Runs the user store against a test database once per driver, and checks both the loaded objects
 * and the raw rows left behind. The fixture writes a small set of users and groups straight into
 * the tables; the tests then load, save, post or delete through the store and count what changed.
 * Posted JSON takes the longest path: a session is loaded for the acting user, the list is
 * converted, and conversion and save share one write transaction. Refusals come back as text, so
 * one comparison covers success and failure. The three tests at the end need neither fixture nor
 * database.
 */
#include "api/user/user_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/schedule/schedule.h"
#include "api/user/action_code.h"
#include "api/user/password.h"
#include "api/user/register.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::user {
namespace {

using database::testing::TestDB;
using global::Context;

// Cut to whole seconds, so the seeded rows carry no fraction of a second.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The failure of fn as "<code or text>", "" when it passes.
std::string StoreFault(const std::function<void()>& fn) {
  // Exceptions of other types are not caught here and fail the test. A 202 is reduced to its code,
  // so a test that needs the offered policies has to catch Response202 itself, as ask in
  // DeletePolicies does.
  try {
    fn();
    return "";
  } catch (const verrors::Response202&) {
    return "202";
  } catch (const base::Error& e) {
    return e.Message();
  }
}

// An instance with root (1), the placeholder of deleted users (2), a
// manager-free plain user ada (3, member of group 10, owned by root) and
// an anonymous user (4); group 10 disguises first names randomly and
// clears last names and logins; group 11 has no policy.
class UserStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: root is written first because the other rows name it as owner, and users
  // and groups exist before the memberships that refer to them.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // The contexts share this object with the fixture, so a test may still change the
    // configuration after base_ was built, as the registration test does.
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->FrontendLanguages = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
    bc_->UserDefaultDeletePolicy = "archive";
    // base_ carries configuration and rights but no session user. What depends on the acting user
    // has to run on a context from As.
    base_ = Context()
                .With(baseconfig::kBaseConfigKey, bc_)
                .With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
    Row(1, "system", "root", "system:root");
    Row(2, "system", "deleted", "system:deleted_user");
    Row(3, "ambrel", "ada", "");
    Row(4, "anonymous", "anon", "");
    Group(10, "random", "clear", "clear");
    Group(11, "", "", "");
    // The two memberships differ in type on purpose: a posted group list replaces the "api" ones
    // and leaves the "ldap" one alone, which UpdateKeepsWhatWasNotSent relies on.
    db_->Exec(R"(INSERT INTO "user_group" (created_at, user_id, group_id, type) VALUES
                 ('2021-05-01 10:00:00', 3, 10, 'api'), ('2021-05-01 10:00:00', 3, 11, 'ldap'))");
    db_->Exec(R"(UPDATE "user" SET first_name = 'Ada', last_name = 'Lovelace',
                 email = 'ada@example.org', department = 'R&D' WHERE id = 3)");
  }
  void TearDown() override { db_.reset(); }

  // Inserts the row directly instead of through UserList::Save, so no event is recorded, no index
  // job is queued and the id sequence does not move. The stored version is 1, so a posted update
  // of such a user must carry _version 2. Only id 1 gets the system.root right.
  void Row(int64_t id, const std::string& type, const std::string& login, const std::string& ref) {
    UserRow u;
    u.Id = id;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = type;
    u.UUID = "uuid-" + login;
    u.Login = login;
    if (!ref.empty()) u.Reference = ref;
    if (id == 1) u.SystemRights = acl::SystemRights{{"system.root", {}}};
    u.CreatedAt = u.UpdatedAt = Now();
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
  }
  void Group(int64_t id, const std::string& first, const std::string& last,
             const std::string& login) {
    group::Group g;
    g.Id = id;
    g.Version = 1;
    g.Type = "ambrel";
    g.Name = "g" + std::to_string(id);
    g.OwnerUserId = 1;
    g.CreatedAt = Now();
    // The policies are positional and start with the login, while the parameters of Group end with
    // it. Group(10, "random", "clear", "clear") therefore gives login clear, first name random,
    // last name clear, and keeps the remaining two.
    g.Pseudonymization.User = {login, first, last, "keep", "keep"};
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { tx.Insert("group", g); });
  }

  // A context whose session user is the stored user of that id.
  Context As(int64_t id) {
    // The session holds the user as stored at this moment. Later saves do not reach it, so the
    // helpers build a new context for each request.
    return database::ExecReadTX(base_, [&](database::Tx& tx) {
      const std::vector<int64_t> ids{id};
      UserList l = LoadUsersByIds(tx, ids);
      return SessionWithUser(base_, l.front());
    });
  }
  template <class Fn>
  auto Write(const Context& ctx, Fn&& fn) {
    // Passes on what fn returns, so a test can hand a value out of the transaction; an exception
    // from fn reaches the caller.
    return database::ExecWriteTX(ctx, [&](database::Tx& tx) { return fn(tx); });
  }
  std::shared_ptr<User> Load(int64_t id) {
    // Builds new objects from the rows on each call, so a check made on the result sees what was
    // stored and not what the test still holds in memory.
    return Write(base_, [&](database::Tx& c) {
      const std::vector<int64_t> ids{id};
      return LoadUsersByIds(c, ids).front();
    });
  }
  // Converts and saves the posted JSON list as the session user of the id.
  std::string Post(int64_t as, const std::string& body) {
    // The session is loaded before StoreFault starts, so a missing acting user fails the test
    // instead of looking like a refusal. Parsing, conversion and saving all run inside it, and an
    // error from any of them becomes the returned text.
    const Context ctx = As(as);
    return StoreFault([&] {
      Write(ctx, [&](database::Tx& c) {
        UserList l = ApiToObjectList(c, UserApiListFromJson(json::ParseStrict(body)));
        l.Save(c);
      });
    });
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  Context base_;
};

TEST_P(UserStoreTest, SaveAndLoadRoundTrip) {
  auto u = std::make_shared<User>();
  // Version 1 without an id makes this an insert that takes the next id of the sequence.
  u->Version = 1;
  u->Type = "email";
  u->Login = "grace";
  u->Email = "grace@example.org";
  u->OwnerUserId = -1;  // owns itself
  // A pin code has to name an existing collection, so one is written first, with the same code
  // that the user gets below.
  db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed,
               objects_allowed, is_system_collection, owner_user_id, private_acl, pin_code, uuid)
               VALUES (77, '2021-05-01 10:00:00', 1, TRUE, TRUE, FALSE, 1, FALSE, '1234', 'c77'))");
  u->PinCodes = {{0, 77, "1234"}};
  // The same membership named twice is one membership.
  u->Groups = {UserGroup{{}, 0, 10, "", nullptr}, UserGroup{{}, 0, 10, "api", nullptr}};
  auto row = std::make_shared<acl::Right>();
  row->Active = true;
  row->Who = acl::Who::NewWhoFromId(3, std::nullopt);
  row->WhoUserId = 3;
  row->Rights = acl::AclItemRights{{"read", std::make_shared<acl::RightItemApi>()}};
  u->RightList = {row};
  Write(base_, [&](database::Tx& c) { UserList{u}.Save(c); });
  ASSERT_GT(u->Id, 4);  // past the rows written without the sequence
  // The test set no UUID, so the save must have made one.
  EXPECT_FALSE(u->UUID.empty());

  auto back = Load(u->Id);
  EXPECT_EQ(back->Login, "grace");
  EXPECT_EQ(back->OwnerUserId, u->Id);
  ASSERT_EQ(back->Groups.size(), 1u);
  EXPECT_EQ(back->Groups[0].Type, "api");
  EXPECT_EQ(back->Groups[0].Group->Name, "g10");
  ASSERT_EQ(back->PinCodes.size(), 1u);
  EXPECT_EQ(back->PinCodes[0].PinCode, "1234");
  ASSERT_EQ(back->RightList.size(), 1u);
  // The count is not narrowed to the new user: the seeded rows went around Save and left no event,
  // so exactly one is expected.
  EXPECT_EQ(
      db_->Count(
          R"(SELECT COUNT(*) FROM "event" WHERE type = 'OBJECT_INSERT' AND basetype = 'user')"),
      1);
  EXPECT_EQ(
      db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'user' AND object_id = ?", {u->Id}),
      1);

  // An update replaces memberships, pin codes and ACL; a loaded user of
  // version 1 is updated, not inserted again.
  back->Groups.clear();
  back->PinCodes.clear();
  back->RightList.clear();
  back->FirstName = "Grace";
  Write(base_, [&](database::Tx& c) { UserList{back}.Save(c); });
  auto again = Load(u->Id);
  EXPECT_EQ(again->FirstName, "Grace");
  EXPECT_TRUE(again->Groups.empty());
  EXPECT_TRUE(again->PinCodes.empty());
  EXPECT_TRUE(again->RightList.empty());

  // A new user that brings its id (a restore) is inserted with it.
  auto restored = std::make_shared<User>();
  // Id 500 lies far beyond the sequence, which has only just passed the four seeded rows.
  restored->Id = 500;
  restored->Version = 1;
  restored->Type = "email";
  restored->Email = "r@example.org";
  restored->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
  Write(base_, [&](database::Tx& c) { UserList{restored}.Save(c); });
  EXPECT_EQ(Load(500)->Email, "r@example.org");
  auto next = std::make_shared<User>();
  next->Version = 1;
  next->Type = "email";
  next->Email = "n@example.org";
  next->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
  Write(base_, [&](database::Tx& c) { UserList{next}.Save(c); });
  // Shows that inserting id 500 also raised the sequence. Without that, new users would go on from
  // the low ids and one day collide with 500.
  EXPECT_GT(next->Id, 500);
}

TEST_P(UserStoreTest, LoadAndSaveFailures) {
  EXPECT_EQ(StoreFault([&] {
              Write(base_, [&](database::Tx& c) {
                // Both records ask for id 3, so one row has to fill two list entries. A load that
                // compared the number of rows with the number of records would wrongly report a
                // missing user.
                UserList l{std::make_shared<User>(), std::make_shared<User>()};
                l[0]->Id = 3;
                l[1]->Id = 3;
                l.Load(c, {});
                EXPECT_EQ(l[1]->Login, "ada");
              });
            }),
            "");
  EXPECT_EQ(StoreFault([&] {
              Write(base_, [&](database::Tx& c) {
                // One unknown id fails the whole load, even though user 3 exists.
                const std::vector<int64_t> ids{3, 999};
                LoadUsersByIds(c, ids);
              });
            }),
            "User not found.");
  EXPECT_EQ(StoreFault([&] {
              Write(base_, [&](database::Tx& c) {
                // Searching by condition or column treats no match as a normal result, an empty
                // list or null, unlike loading by id, which throws.
                EXPECT_TRUE(FindUsers(c, "login = ?", {std::string("nobody")}).empty());
                EXPECT_EQ(loadUserByCol(c, "login", std::string("nobody")), nullptr);
              });
            }),
            "");
  auto noId = std::make_shared<User>();
  // Version 2 means an update, and an update needs an id to find its row, so the save refuses
  // before it could guess.
  noId->Version = 2;
  EXPECT_EQ(StoreFault([&] { Write(base_, [&](database::Tx& c) { UserList{noId}.Save(c); }); }),
            "UserList.Save: Unable to save user with version 2 and no id.");
  // Neither Owner nor OwnerUserId is set, and the insert fails. Only the text naming the failed
  // step is compared, not the cause that follows it.
  auto noOwner = std::make_shared<User>();
  noOwner->Version = 1;
  noOwner->Type = "email";
  noOwner->Email = "x@example.org";
  EXPECT_NE(StoreFault([&] {
              Write(base_, [&](database::Tx& c) { UserList{noOwner}.Save(c); });
            }).find("UserList.InsertBulk[Users]"),
            std::string::npos);
}

// Each posted list, saved by root unless noted, and what refuses it.
TEST_P(UserStoreTest, ListChecksRefuse) {
  // Archives user 4 for the "archived" case. The raw update leaves its version at 1, so that case
  // gets past the version check with _version 2.
  db_->Exec(R"(UPDATE "user" SET archived_at = '2022-01-01 00:00:00' WHERE id = 4)");
  // The session user, the posted list and a part of the expected error text.
  struct Case {
    const char* name;
    int64_t as;
    const char* body;
    const char* want;
  } cases[] = {
      {"email twice in the list", 1,
       R"([{"user":{"_version":1,"type":"email","email":"a@x.org"}},
           {"user":{"_version":1,"type":"email","email":"a@x.org","first_name":"B"}}])",
       R"(Email "a@x.org" already exists. User: B)"},
      {"stored login", 1, R"([{"user":{"_version":1,"type":"ambrel","login":"ada"}}])",
       "Login \"ada\" already exists. User: Ada Lovelace"},
      {"no version", 1, R"([{"user":{"_id":3}}])", "User not found."},
      {"unknown id", 1, R"([{"user":{"_id":99,"_version":2}}])", "User not found."},
      {"stale version", 1, R"([{"user":{"_id":3,"_version":3}}])",
       "Version mismatch, got 3 but expected 2"},
      {"root limited", 1, R"([{"user":{"_id":1,"_version":2,"login_valid_to":"2030"}}])",
       "Unable to limit user. This can happen with system users or if a user tried to lock out "
       "himself"},
      {"self disabled", 3, R"([{"user":{"_id":3,"_version":2,"login_disabled":true}}])",
       "Unable to limit user. This can happen with system users or if a user tried to lock out "
       "himself"},
      {"archived", 1, R"([{"user":{"_id":4,"_version":2}}])", "Unable to save archived user"},
      {"pin code", 1,
       R"([{"user":{"_version":1,"type":"email","email":"p@x.org"},
            "_collection_pin_codes":[{"collection_id":5,"pin_code":"1"}]}])",
       "Pin code for not existing collection was provided"},
      {"picture", 1,
       R"([{"user":{"_version":1,"type":"email","email":"p@x.org","picture":{"_id":5}}}])",
       "The user picture was not uploaded by the current user"},
      {"ldap without reference", 1,
       R"([{"user":{"_version":1,"type":"ldap","login":"l","reference":"  "}}])",
       R"(The user type "ldap" requires user.reference to be set)"},
      {"new system user", 1, R"([{"user":{"_version":1,"type":"system","login":"s"}}])",
       R"(The user type "system" is not allowed)"},
      {"hash without root", 3, R"([{"user":{"_id":3,"_version":2},"_password_hash":"md5:00"}])",
       R"(To set _password_hash the user must have the "system.root" system right)"},
      {"language", 1, R"([{"user":{"_id":3,"_version":2,"frontend_language":"fr-FR"}}])",
       R"(Language "fr-FR" not configured)"},
  };
  // Each case is refused and its transaction leaves nothing behind, so the cases do not depend on
  // each other and user 3 stays at version 1 throughout. That is why posting _version 3 reads "got
  // 3 but expected 2". In the first case the two entries clash with each other, not with a stored
  // user, and the text names the second, B.
  for (const Case& c : cases) {
    const std::string got = Post(c.as, c.body);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  // Just the four seeded users: no refused list left a part of itself behind.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user")"), 4);
}

TEST_P(UserStoreTest, UpdateKeepsWhatWasNotSent) {
  // Phone and password are left out of the post below, while login_valid_to is sent as null.
  // Giving all three a value first shows which of them survive.
  db_->Exec(R"(UPDATE "user" SET login_valid_to = '2030-01-01 00:00:00', phone = '123',
               password = 'md5:x' WHERE id = 3)");
  ASSERT_EQ(Post(1, R"([{"user":{"_id":3,"_version":2,"first_name":"Augusta","last_name":null,
                                 "login_valid_to":null,"email":" "},
                         "_groups":[{"_basetype":"group","group":{"_id":11}}]}])"),
            "");
  auto u = Load(3);
  EXPECT_EQ(u->FirstName, "Augusta");
  EXPECT_EQ(u->LastName, "Lovelace");  // null counts as not sent
  EXPECT_EQ(u->Phone, "123");
  EXPECT_EQ(u->Password, "md5:x");
  EXPECT_FALSE(u->LoginValidTo);  // null is a value here
  EXPECT_FALSE(u->Email);         // a blank address removes it
  EXPECT_EQ(u->UUID, "uuid-ada");
  // The posted version becomes the stored one, so the next post for this user has to carry 3.
  EXPECT_EQ(u->Version, 2);
  // The posted api membership of 11 and the stored ldap one of 11 are both
  // kept; the api membership of 10 that was not posted is gone.
  std::vector<std::string> got;
  // Group id and type are joined into one text because the same group may be held once per type.
  // Sorting makes the check independent of the load order.
  for (const UserGroup& ug : u->Groups) got.push_back(std::to_string(ug.GroupId) + ug.Type);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"11api", "11ldap"}));

  // A type change away from anonymous is refused, between others passes.
  EXPECT_NE(Post(1, R"([{"user":{"_id":4,"_version":2,"type":"ambrel"}}])")
                .find(R"(The user type "ambrel" is not allowed)"),
            std::string::npos);
  // Carries _version 3 because the first post already moved ada from 1 to 2.
  EXPECT_EQ(Post(1, R"([{"user":{"_id":3,"_version":3,"type":"email"}}])"), "");
}

TEST_P(UserStoreTest, TopLevelCollectionFollowsTheUser) {
  // The collection is tied to its user by a reference that contains the login, so a changed login
  // has to change the reference too.
  db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed,
               objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
               pin_code, uuid) VALUES (7, '2021-05-01 10:00:00', 1, TRUE, TRUE, TRUE,
               'user:login:ada', 3, FALSE, '', 'c7'))");
  std::pair<base::IntArr, bool> changed;
  auto post = [&](const std::string& body) {
    // Not wrapped in StoreFault: a refused post throws and ends the test.
    Write(As(1), [&](database::Tx& c) {
      UserList l = ApiToObjectList(c, UserApiListFromJson(json::ParseStrict(body)));
      l.Save(c);
      // Asked after the save and still able to see a difference, because the memberships are
      // compared with the user as it was before the save and not with the rows just written.
      changed = l.ChangedCollectionIDs(c, nullptr);
    });
  };
  // The same groups: nothing to re-check; the login moves the reference
  // along.
  post(R"([{"user":{"_id":3,"_version":2,"login":"augusta"}}])");
  EXPECT_FALSE(changed.second);
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "collection" WHERE reference =
                          'user:login:augusta')"),
            1);
  post(R"([{"user":{"_id":3,"_version":3},
            "_groups":[{"_basetype":"group","group":{"_id":11}}]}])");
  EXPECT_TRUE(changed.second);
  // Collection 7 is found although its reference now ends in "augusta". The group list changed
  // from 10 and 11 to the posted 11 beside the stored ldap one, which is enough to ask for a new
  // check.
  EXPECT_EQ(changed.first, (base::IntArr{7}));
}

TEST_P(UserStoreTest, DeletePolicies) {
  // Loads the users in the same transaction that deletes them, with their memberships, which
  // archiving needs to find the policies of their groups.
  auto run = [&](int64_t as, std::vector<int64_t> ids, const std::string& policy) {
    const Context ctx = As(as);
    return StoreFault(
        [&] { Write(ctx, [&](database::Tx& c) { LoadUsersByIds(c, ids).Delete(c, policy); }); });
  };
  // Returns the values offered by the 202 answer in their order, and an empty list if no 202 is
  // thrown. Other errors are not caught.
  auto ask = [&](std::vector<int64_t> ids) {
    std::vector<std::string> values;
    const Context ctx = As(1);
    try {
      Write(ctx, [&](database::Tx& c) { LoadUsersByIds(c, ids).Delete(c, "ask"); });
    } catch (const verrors::Response202& r) {
      for (const auto& o : r.Tasks.at(0).Form.at(0).Options) values.push_back(o.Value);
    }
    return values;
  };
  Row(5, "email", "eve", "");
  // An archived user is offered "unarchive" where an active one is offered "archive".
  db_->Exec(R"(UPDATE "user" SET archived_at = '2022-01-01 00:00:00' WHERE id = 5)");
  EXPECT_EQ(ask({3}), (std::vector<std::string>{"delete", "archive"}));
  EXPECT_EQ(ask({5}), (std::vector<std::string>{"delete", "unarchive"}));
  // Only policies that fit all the users are offered. User 3 cannot be unarchived and user 5
  // cannot be archived, which leaves "delete".
  EXPECT_EQ(ask({3, 5}), (std::vector<std::string>{"delete"}));
  // The check for the session's own user comes before the question, so no choice is offered here.
  EXPECT_EQ(run(3, {3}, "ask"), "Unable to delete yourself");
  EXPECT_EQ(run(1, {2}, "delete"), "Unable to delete system user.");
  EXPECT_EQ(run(1, {3}, "unarchive"), "Unable to use delete_policy on users");
  // Policy names are case-sensitive.
  EXPECT_EQ(run(1, {3}, "Archive"), "Unknown delete policy Archive.");

  // The configured default archives: group 10 disguises the first name,
  // clears the last name and the login (stored as NULL), group 11 keeps.
  EXPECT_EQ(run(1, {3}, ""), "");
  auto ada = Load(3);
  EXPECT_TRUE(ada->ArchivedAt);
  // A random disguise has six characters here, whatever the length of the name; "Ada" has three.
  EXPECT_EQ(ada->FirstName.size(), 6u);
  EXPECT_NE(ada->FirstName, "Ada");
  EXPECT_EQ(ada->LastName, "");
  EXPECT_EQ(ada->Department, "R&D");
  EXPECT_FALSE(ada->Login);
  // Looks at the column itself, so a cleared login stored as an empty text instead of NULL would
  // be noticed.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE id = 3 AND login IS NULL)"), 1);
  EXPECT_EQ(run(1, {3}, "archive"), "Unable to use delete_policy on users");
  EXPECT_EQ(run(1, {3}, "unarchive"), "");
  EXPECT_FALSE(Load(3)->ArchivedAt);

  // Deleting needs the placeholder user; without it nothing is deleted.
  db_->Exec(R"(UPDATE "user" SET reference = NULL WHERE id = 2)");
  EXPECT_NE(run(1, {5}, "delete").find("Deleting user failed"), std::string::npos);
  db_->Exec(R"(UPDATE "user" SET reference = 'system:deleted_user' WHERE id = 2)");
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE id = 5)"), 1);
  // A database backup the user asked for stays, without its creator.
  db_->Exec(R"(INSERT INTO "backup" (created_at, create_user_id, status, location_key, opts, stats) )"
            R"(VALUES ('2024-01-01 00:00:00', 5, 'done', 'k', '{}', '{}'))");
  EXPECT_EQ(run(1, {5}, "delete"), "");
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE id = 5)"), 0);
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "backup" WHERE create_user_id IS NULL)"), 1);
  // The index has to drop the user as well, so the delete must leave one job with the action
  // "delete".
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'user' AND object_id = 5 "
                       "AND action = 'delete'"),
            1);
}

TEST_P(UserStoreTest, PendingMailsAreQueued) {
  auto ada = Load(3);
  ada->Email = "ada@example.org";
  ada->ConfirmEmail = true;
  ada->WelcomeEmail = true;
  auto anon = Load(4);
  anon->ConfirmEmail = true;  // no address: stays pending
  // A reference into the process-wide configuration. The secret of an action code is encrypted
  // before it is queued, which needs a key, and the old value is put back afterwards because later
  // tests share it.
  std::string& key = global::G().Config.Vyro.EncryptionKey;
  const std::string oldKey = key;
  key = "0123456789abcdef0123456789abcdef";
  Write(base_, [&](database::Tx& c) { UserList{ada, anon}.SendEmailsAndSave(c); });
  key = oldKey;
  // The action code's secret waits in the queue encrypted only.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification WHERE notifier LIKE '%SecretEncrypted%' "
                       "AND notifier NOT LIKE '%\"Secret\"%'"),
            1);
  EXPECT_FALSE(Load(3)->ConfirmEmail);
  EXPECT_TRUE(Load(3)->ConfirmEmailSentAt);
  EXPECT_TRUE(Load(4)->ConfirmEmail);
  // One row for the confirmation mail and one for the welcome mail.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user WHERE user_id = 3"), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code WHERE user_id = 3 AND action = "
                       "'email_confirm'"),
            1);
}

TEST_P(UserStoreTest, MailScheduleIsCheckedAndMovesWaitingMails) {
  // A mail to ada that is already waiting, with a run time in the past, so that a move by the new
  // schedule can be seen.
  db_->Exec(R"(INSERT INTO "notification" (id, created_at, type, notifier)
               VALUES (5, '2021-05-01 10:00:00', 'email', '{}'))");
  db_->Exec(R"(INSERT INTO "notification_user" (notification_id, user_id, run_at)
               VALUES (5, 3, '2021-05-01 10:00:00'))");
  const std::string bad =
      Post(1, R"([{"user":{"_id":3,"_version":2,"mail_schedule":{"hours":[25]}}}])");
  EXPECT_NE(bad.find("user mail_schedule: \"Schedule hours has incorrect data\""), std::string::npos)
      << bad;
  // The refused post stored nothing and left the version at 1, so the next post carries _version 2
  // again.
  EXPECT_FALSE(Load(3)->NotificationSchedule);

  // Taken before the post, so that the expected time is worked out from a moment no later than the
  // save itself.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(Post(1, R"([{"user":{"_id":3,"_version":2,
                 "mail_schedule":{"weekdays":["monday"],"timezone":"Europe/Berlin"}}}])"),
            "");
  const auto stored = Load(3)->NotificationSchedule;
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::Write(stored->at("hours")), "[1]") << "stored with its defaults";
  schedule::Schedule s;
  json::Decode(boost::json::value(*stored), s);
  // The expected time comes from the stored schedule with its defaults filled in: weekday monday,
  // hour 1 and minute 0 give the next Monday at 01:00 in Berlin. It is cut to seconds to compare
  // with the stored column.
  const auto due = std::chrono::floor<std::chrono::seconds>(s.NextAfter(before));
  const auto runAt = Write(base_, [](database::Tx& c) {
    return *c.Get<rowsmith::Time>("SELECT run_at FROM notification_user WHERE user_id = 3");
  });
  EXPECT_EQ(runAt, due) << "the waiting mail moved to the next due minute";

  // A schedule stored without its defaults reads with them; a broken one
  // reads as stored.
  for (const auto& [stored, read] : std::vector<std::pair<std::string, std::string>>{
           {R"({"weekdays":["friday"]})",
            R"({"days_of_month":[],"weekdays":["friday"],"hours":[1],"minutes":[0],"timezone":"UTC"})"},
           {R"({"hours":[99]})", R"({"hours":[99]})"}}) {
    // Writes past the check made on posted schedules, which would refuse hour 99. The texts are
    // joined into the SQL as they are, so they must not contain a single quote.
    db_->Exec("UPDATE \"user\" SET notification_schedule = '" + stored + "' WHERE id = 3");
    const auto loaded = Load(3)->NotificationSchedule;
    ASSERT_TRUE(loaded);
    // Compares the written JSON, so the order of the keys counts too.
    EXPECT_EQ(json::Write(*loaded), read);
  }
}

TEST_P(UserStoreTest, ForgotPasswordAnswersEveryMissAlike) {
  // Each added user gives one reason for a miss: an address equal to another user's login, a type
  // without a password of its own, a disabled login, and no address.
  Row(5, "ambrel", "grace", "");
  Row(6, "ldap", "lin", "ldap:lin");
  Row(7, "email", "dis", "");
  Row(8, "email", "noaddr", "");
  db_->Exec(R"(UPDATE "user" SET email = 'ada' WHERE id = 5)");  // ada's login as an address
  db_->Exec(R"(UPDATE "user" SET email = 'lin@example.org' WHERE id = 6)");
  db_->Exec(R"(UPDATE "user" SET email = 'dis@example.org', login_disabled = TRUE WHERE id = 7)");
  std::string& key = global::G().Config.Vyro.EncryptionKey;
  const std::string oldKey = key;
  key = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* text;
    bool sent;
  };
  const Case cases[] = {
      {"", false},                 // empty
      {"nobody", false},           // no user
      {"ada", false},              // one user's login, another's address
      {"lin@example.org", false},  // a directory user
      {"dis", false},              // may not log in
      {"noaddr", false},           // no address
      {"ada@example.org", true},
  };
  // A miss has to return an empty result; an exception would fail the test. The text "ada" matches
  // user 3 by login and user 5 by address, so no single user is found.
  for (const Case& c : cases) {
    const auto code = Write(base_, [&](database::Tx& tx) { return NotificationEmailForgot(tx, c.text); });
    EXPECT_EQ(code.has_value(), c.sent) << c.text;
  }
  key = oldKey;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code WHERE action = 'set_password'"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user WHERE user_id = 3"), 1);
  // Counted over all users, so it also shows that none of the misses queued a mail to somebody
  // else.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user"), 1);
}

TEST_P(UserStoreTest, RegistrationCheckIsNeutral) {
  // The single entry "address" covers the seven address fields filled in below. "require" makes
  // them compulsory, while "show" asks for the phone number but accepts a form without it.
  bc_->UserRegister.Form = {{"address", "require"}, {"phone", "show"}};
  // Takes the form by value and returns the result together with the checked input, so one map can
  // be altered from check to check.
  auto check = [&](std::map<std::string, std::vector<std::string>> form) {
    UserRegisterInput in = NewUserRegisterInputFromForm(base_, form);
    const bool ok = database::ExecReadTX(base_, [&](database::Tx& tx) { return in.Check(tx); });
    return std::make_pair(ok, in);
  };
  std::map<std::string, std::vector<std::string>> full{{"email", {"new@example.org"}}};
  for (const char* f : {"address_supplement", "street", "house_number", "postal_code", "town",
                        "state", "country"}) {
    full[f] = {"x"};
  }
  auto [ok, in] = check(full);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(in.Get("phone").Request);
  EXPECT_FALSE(in.Get("phone").Require);
  EXPECT_FALSE(in.Get("first_name").Request);
  // One missing part of the address is enough to refuse the form, and the fault is marked on that
  // field alone.
  full.erase("town");
  EXPECT_FALSE(check(full).first);
  EXPECT_TRUE(check(full).second.Get("town").Invalid);
  full["town"] = {"x"};
  // An address that some user has passes like a new one: only the caller
  // learns of it, through AddressInUse.
  full["email"] = {"ada@example.org"};
  auto [inUse, form] = check(full);
  EXPECT_TRUE(inUse);
  EXPECT_TRUE(form.AddressInUse);
  EXPECT_FALSE(form.Get("email").Invalid);
  full["email"] = {"no-at-sign"};
  EXPECT_TRUE(check(full).second.Get("email").Invalid);
  // Converts the form that used ada's address. Version 1 marks the result as a new user, not as a
  // change to ada.
  UserApi api = form.ToUserApi();
  EXPECT_EQ(api.User.Version, 1);
  EXPECT_EQ(api.User.Email, "ada@example.org");
  EXPECT_EQ(api.User.FirstName, "");
}

// Runs each TEST_P above once per driver. The parameter reaches SetUp through GetParam and picks
// both the database and its schema.
INSTANTIATE_TEST_SUITE_P(Drivers, UserStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

TEST(MailAddress, Rfc5322Forms) {
  // A display name may stand before an address in angle brackets. A space is accepted in the part
  // before the @ only when that part is quoted, and dots may neither lead nor follow each other.
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"ada@example.org", true},
      {"Ada Lovelace <ada@example.org>", true},
      {"\"Ada L.\" <ada@example.org>", true},
      {"a.b+c@sub.example.org", true},
      {"\"a b\"@example.org", true},
      {"no-at-sign", false},
      {"a..b@example.org", false},
      {".a@example.org", false},
      {"a@", false},
      {"<ada@example.org", false},
      {"a b@example.org", false},
      {"ada@[192.0.2.1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMailAddress(c.text), c.ok) << c.text;
}

TEST(UserInfo, ConfiguredClaims) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->OpenIdUserInfo = {"email", "phone"};
  const Context ctx = Context().With(baseconfig::kBaseConfigKey, bc);
  // "sub" and "name" are there without being configured, and "email" brings "email_verified" with
  // it.
  EXPECT_EQ(ClaimsSupported(ctx),
            (std::vector<std::string>{"sub", "name", "email", "email_verified", "phone"}));
  User u;
  u.Id = 7;
  u.Phone = "1";
  boost::json::object info = OAuth2UserInfo(ctx, u);
  // Without a UUID the id serves as "sub", and without any name the display name falls back to the
  // id. An unset address is written as an empty text, and "email_verified" is left out until the
  // address is confirmed.
  EXPECT_EQ(json::Write(info), R"({"sub":"7","name":"User: 7","email":"","phone":"1"})");
  u.UUID = "u-7";
  EXPECT_EQ(OAuth2UserInfo(ctx, u).at("sub"), "u-7") << "the UUID, which edits leave alone";
  u.Email = "a@x.org";
  u.EmailConfirmedAt = Now();
  EXPECT_EQ(OAuth2UserInfo(ctx, u).at("email_verified"), true);
}

TEST(UserJson, OutputForm) {
  User u;
  u.Id = 7;
  u.Version = 3;
  u.Type = "email";
  u.Password = "crypt:$6$x";
  u.LoginValidTo = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  // Asks for the password on purpose, to show that the option does not bring the stored hash into
  // the output.
  boost::json::object o = ObjectToApiJson(u, UserOutput{.IncludePassword = true}).as_object();
  EXPECT_FALSE(o.contains("_password_hash"));  // never, whatever was asked
  const boost::json::object& d = o.at("user").as_object();
  EXPECT_EQ(d.at("_generated_displayname"), "User: 7");
  // Unset times and a missing picture are written as null, while unset texts become empty strings;
  // callers have to expect both forms.
  EXPECT_EQ(d.at("login_valid_from"), nullptr);
  EXPECT_EQ(d.at("login_valid_to"), "2030-01-01T00:00:00Z");
  EXPECT_EQ(d.at("picture"), nullptr);
  EXPECT_EQ(d.at("email"), "");
  EXPECT_EQ(d.at("first_name"), "");
  EXPECT_TRUE(o.at("_groups").as_array().empty());
  // Output by reference does not fall back to the id: a user without a reference is an error that
  // names the user.
  EXPECT_EQ(StoreFault([&] { ObjectToApi(u, UserOutput{.LookupByReference = true}); }),
            "user 7 needs a reference for LookupById");
}

}  // namespace
}  // namespace vyro::user
