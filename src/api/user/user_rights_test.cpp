/*
 * Tests the read, delete and save checks with a small fixed set of users and groups. A table of
 * cases runs one check per row as a given session user and compares the refusal's text, with an
 * empty text for a pass. For that table the right rows are first written to a database and read
 * back, once per driver; a separate test works on the in-memory records alone. The helpers copy a
 * user before they change it or compile its rights, so the cases do not influence one another.
 */
#include "api/user/user_rights.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/acl/right_store.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::user {
namespace {

using global::Context;

// Builds an active row for one holder. Rights has to be given its empty map with emplace() before
// names can be added to it.
std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who,
                                std::vector<std::string> rights) {
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->Who = std::move(who);
  r->Rights.emplace();
  for (const std::string& name : rights)
    r->Rights->emplace(name, std::make_shared<acl::RightItemApi>());
  return r;
}

std::shared_ptr<const acl::Who> UserWho(int64_t id) {
  return acl::Who::NewWhoFromId(id, std::nullopt);
}

// A system right whose bool parameters are all true.
acl::SystemRight BoolRight(std::vector<std::string> params) {
  acl::SystemRight r;
  for (auto& p : params) {
    acl::SystemRightParam v;
    // The name goes in twice, as the key in Params and inside the parameter.
    v.Param = right::Param{.Name = p, .Type = "bool"};
    v.Bool = true;
    r.Params[p] = v;
  }
  return r;
}

// The small instance: root (1), a user manager (2) who may create users,
// edit their ACL and system rights and holds "system.tagmanager", a user
// who may change its own phone (3), a plain user (4), users 5 and 9 to be
// edited (the manager may delete 5, the plain user write it; 9 is owned by
// the manager), a system user (6), group 7 in which the manager may
// link and unlink, and group 8 in which nobody may.
struct Instance {
  // The users as stored, with uncompiled rights. Load and Save copy from here.
  std::map<int64_t, std::shared_ptr<User>> users;
  // Group 8 gets no right rows, so linking and unlinking there is refused to anyone but root.
  std::shared_ptr<Group> g7 = std::make_shared<Group>(), g8 = std::make_shared<Group>();
  // Group 12 grants "system.config", which the manager lacks.
  std::shared_ptr<Group> g12 = std::make_shared<Group>();

  Instance() {
    g7->Id = 7;
    g7->CompiledRightList = {Row(UserWho(2), {"link", "unlink"})};
    // The manager holds this right too, so adding a member to group 7 passes the check on granted
    // system rights.
    g7->SystemRights["system.tagmanager"] = {};
    g8->Id = 8;
    g12->Id = 12;
    // With "link" allowed, a refusal for group 12 can come only from the system right it grants.
    g12->CompiledRightList = {Row(UserWho(2), {"link"})};
    g12->SystemRights["system.config"] = {};
    for (int64_t id : {1, 2, 3, 4, 5, 6, 9}) {
      auto u = std::make_shared<User>();
      u->Id = id;
      u->Type = id == 6 ? "system" : "email";
      u->CompiledGroupList = GroupList{};
      users[id] = u;
    }
    users[1]->SystemRights["system.root"] = {};
    // "create_acl" is left out on purpose for the case that creates a user with "_acl".
    users[2]->SystemRights["system.user"] = BoolRight({"create", "edit_acl", "edit_system_rights"});
    users[2]->SystemRights["system.tagmanager"] = {};
    // With "phone" as the sole parameter, a save that also sends "street" fails on "address".
    users[3]->SystemRights["system.user.write_self"] = BoolRight({"phone"});
    // The manager's row names just "delete", yet saves of user 5 by the manager are expected to
    // pass the "write" check, as the plain user's "write" row is expected to allow reading.
    users[5]->RightList = {Row(UserWho(2), {"delete"}), Row(UserWho(4), {"write"})};
    // This stored membership makes an empty group list an unlink from group 8, and makes posting
    // groups 8 and 7 a link to 7 alone.
    users[5]->Groups = {Member(5, g8)};
    // User 9 has no right rows, so the manager's saves of it pass through ownership.
    users[9]->Owner = UserWho(2);
  }

  static UserGroup Member(int64_t user, std::shared_ptr<const Group> g) {
    UserGroup ug;
    ug.UserId = user;
    ug.GroupId = g->Id;
    ug.Type = "api";
    ug.Group = std::move(g);
    return ug;
  }

  // An id outside the instance throws from at() instead of giving a session without a user.
  Context As(int64_t sessionId) const {
    Session s;
    s.UserId = sessionId;
    s.User = users.at(sessionId);
    return Context().WithValue(kSessionKey, std::move(s));
  }

  // The stored user as loaded for the session.
  std::shared_ptr<User> Load(const Context& ctx, int64_t id) const {
    auto u = std::make_shared<User>(*users.at(id));
    // Rights are compiled for one session, so this must happen on the copy; on the shared record
    // they would carry over to the next case.
    u->CompileRights(ctx);
    return u;
  }

  // A save of stored user `id`: the posted record starts as a copy of it.
  UserSave Save(const Context& ctx, int64_t id, std::set<std::string, std::less<>> sent,
                const std::function<void(User&)>& change = {}) const {
    // The change touches the posted copy alone. Its rights stay uncompiled, because the save check
    // reads the compiled rows of the stored version.
    auto posted = std::make_shared<User>(*users.at(id));
    if (change) change(*posted);
    return UserSave{posted, Load(ctx, id), std::move(sent)};
  }
  UserSave New(std::set<std::string, std::less<>> sent,
               const std::function<void(User&)>& change = {}) const {
    // The null second member of the result marks the user as new. Its id stays 0, which matches no
    // session user here.
    auto posted = std::make_shared<User>();
    posted->Version = 1;
    if (change) change(*posted);
    return UserSave{posted, nullptr, std::move(sent)};
  }
};

// Returns "code: message" of the refusal, or an empty string when nothing is thrown. Other
// exceptions are not caught and fail the test.
std::string Fault(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.ErrorCode() + ": " + e.Message();
  }
  return "";
}

// The instance with the ACL rows of its users stored and loaded back.
class UserRightsOnDatabase : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    acl::RightListMap rows;
    for (const auto& [id, u] : in_.users) {
      // The users go in before their right rows, which refer to them. Each row names the user as
      // its own owner, but the checks use the owner of the in-memory record, and only user 9 has
      // one.
      db_->Exec(
          "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
          "owner_user_id) VALUES (" +
          std::to_string(id) + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, '" + u->Type + "', 'u" +
          std::to_string(id) + "', 'login" + std::to_string(id) + "', " + std::to_string(id) + ")");
      rows[id] = u->RightList;
    }
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { rows.SaveForUser(tx); });
    std::vector<int64_t> ids;
    for (const auto& [id, u] : in_.users) ids.push_back(id);
    const acl::RightListMap loaded =
        database::ExecReadTX(Context(), [&](database::Tx& tx) { return acl::ByUserId(tx, ids); });
    // User 5 has two rows, one for the manager and one for the plain user. Losing them on the way
    // would otherwise show up as puzzling refusals in the cases.
    ASSERT_EQ(loaded.Get(5).size(), 2u);
    // From here on the cases work with the rows as the database returned them.
    for (auto& [id, u] : in_.users) u->RightList = loaded.Get(id);
  }

  std::unique_ptr<database::testing::TestDB> db_;
  Instance in_;
};

// The helpers below turn a check and its input into a function of the context, so records are
// loaded under the session of the case that runs them.
TEST_P(UserRightsOnDatabase, PrincipalThingRight) {
  const Instance& in = in_;
  using Run = std::function<void(const Context&)>;
  auto read = [&](int64_t id) -> Run {
    // The id is captured by value, since the helper's parameter is gone by the time the case runs.
    return [&in, id](const Context& ctx) {
      std::vector<std::shared_ptr<User>> us{in.Load(ctx, id)};
      CheckUserReadRight(ctx, us);
    };
  };
  auto del = [&](int64_t id) -> Run {
    return [&in, id](const Context& ctx) {
      std::vector<std::shared_ptr<User>> us{in.Load(ctx, id)};
      CheckUserDeleteRight(ctx, us);
    };
  };
  auto save = [&](int64_t id, std::set<std::string, std::less<>> sent,
                  std::function<void(User&)> change = {}) -> Run {
    // `sent` and `change` are independent: the check goes by the keys, so a case can change the
    // groups without sending "_groups".
    return [&in, id, sent, change](const Context& ctx) {
      std::vector<UserSave> s{in.Save(ctx, id, sent, change)};
      CheckUserSaveRight(ctx, s);
    };
  };
  auto create = [&](std::set<std::string, std::less<>> sent,
                    std::function<void(User&)> change = {}) -> Run {
    return [&in, sent, change](const Context& ctx) {
      std::vector<UserSave> s{in.New(sent, change)};
      CheckUserSaveRight(ctx, s);
    };
  };
  // Replaces the posted system rights, so a stored right that is not listed counts as taken away.
  auto rights = [](std::vector<std::string> names) {
    return [names](User& u) {
      u.SystemRights.clear();
      for (auto& n : names) u.SystemRights[n] = {};
    };
  };
  auto groups = [&in](std::vector<std::shared_ptr<Group>> gs) {
    return [gs](User& u) {
      u.Groups.clear();
      for (auto& g : gs) u.Groups.push_back(Instance::Member(u.Id, g));
    };
  };
  // These prefixes have to match the form that Fault produces, with the error code before the
  // message.
  const std::string required = "RightRequired: Current user is missing permission ";
  const std::string selfUpdate = "UserSelfUpdate: Self update of ";
  auto sysRight = [](const char* names) {
    return std::string("SystemRightRequired: One of the system rights [\"") + names +
           "\"] is required.";
  };

  // An empty `want` means that the check passes.
  struct Case {
    const char* name;
    int64_t session;
    Run run;
    std::string want;
  } cases[] = {
      {"root reads anyone", 1, read(6), ""},
      {"a write row grants read", 4, read(5), ""},
      {"no row: read refused", 4, read(9), required + R"("read".)"},
      {"everyone reads itself", 3, read(3), ""},
      {"write is not delete", 4, del(5), required + R"("delete".)"},
      {"a delete row", 2, del(5), ""},
      {"root deletes", 1, del(9), ""},

      {"a plain user may not save another", 4, save(5, {"phone"}), sysRight("system.user")},
      {"self-service phone", 3, save(3, {"phone"}), ""},
      {"self-service address needs address", 3, save(3, {"phone", "street"}),
       selfUpdate + R"("address" is not allowed)"},
      {"self-service never the e-mail address", 3, save(3, {"email"}),
       selfUpdate + R"("email" is not allowed)"},
      {"self-service not its ACL", 3, save(3, {"_acl"}), selfUpdate + R"("_acl" is not allowed)"},
      {"a plain user changes its name", 4, save(4, {"first_name"}),
       selfUpdate + R"("first_name" is not allowed)"},
      {"self-service never its type", 3, save(3, {"type"}), sysRight("system.user")},
      {"self-service never its expiry", 3, save(3, {"login_valid_to"}), sysRight("system.user")},
      {"self-service never a password here", 3, save(3, {"_password"}), sysRight("system.user")},

      {"manager grants a right it holds", 2,
       save(5, {"_system_rights"}, rights({"system.tagmanager"})), ""},
      {"manager may not grant what it lacks", 2,
       save(5, {"_system_rights"}, rights({"system.config"})), sysRight("system.config")},
      {"manager edits itself: no system rights", 2, save(2, {"_system_rights"}),
       selfUpdate + R"("_system_rights" is not allowed)"},
      {"manager saves itself without write", 2, save(2, {"phone"}), ""},
      {"no write on another stored user", 2, save(6, {"phone"}), required + R"("write".)"},
      {"the owner needs no write", 2, save(9, {"phone"}), ""},
      {"root: not on a system user", 1, save(6, {"_acl"}), selfUpdate + R"("_acl" is not allowed)"},
      {"root edits another's system rights", 1,
       save(5, {"_system_rights"}, rights({"system.config"})), ""},
      {"manager creates", 2, create({"login"}), ""},
      {"manager creates without create_acl", 2, create({"_acl"}),
       sysRight("system.user[create_acl]")},
      {"the self-service user creates nobody", 3, create({"login"}), sysRight("system.user")},

      {"link in group 7", 2, save(5, {"_groups"}, groups({in.g8, in.g7})), ""},
      {"unlink refused in group 8", 2, save(5, {"_groups"}, groups({})), required + R"("unlink".)"},
      {"link refused in group 8", 2, save(9, {"_groups"}, groups({in.g8})),
       required + R"("link".)"},
      {"memberships unexamined without _groups", 2, save(5, {"phone"}, groups({})), ""},
      {"a new user's groups need link", 2, create({"_groups"}, groups({in.g8})),
       required + R"("link".)"},
      {"root links anywhere", 1, save(9, {"_groups"}, groups({in.g8})), ""},
      {"a new user's groups grant what the manager holds", 2, create({"_groups"}, groups({in.g7})),
       ""},
      {"a new user's groups grant no more", 2, create({"_groups"}, groups({in.g12})),
       sysRight("system.config")},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, as the loop itself gives no hint of the row.
    EXPECT_EQ(Fault([&] { c.run(in.As(c.session)); }), c.want) << c.name;
  }
  // The list is empty too, which shows that the session is checked before the records.
  EXPECT_EQ(Fault([&] { CheckUserReadRight(Context(), {}); }),
            "AuthSessRequired: This call requires an authenticated session");
}

// What a manager takes away must be its own; what the user already had may
// stay.
TEST(UserRights, ManagerGrantsWithinItsOwnAndThePrevious) {
  Instance in;
  // A right the manager lacks, held by the user before the save.
  in.users[5]->SystemRights["system.config"] = {};
  const Context ctx = in.As(2);
  auto run = [&](std::vector<std::string> names) {
    std::vector<UserSave> s{in.Save(ctx, 5, {"_system_rights"}, [&](User& u) {
      u.SystemRights.clear();
      for (auto& n : names) u.SystemRights[n] = {};
    })};
    return Fault([&] { CheckUserSaveRight(ctx, s); });
  };
  // "system.config" stays and "system.tagmanager" is the manager's own, so nothing foreign is
  // added or removed.
  EXPECT_EQ(run({"system.config", "system.tagmanager"}), "");
  // Leaving out "system.config" takes it away, which the manager may not do.
  EXPECT_EQ(run({"system.tagmanager"}),
            R"(SystemRightRequired: One of the system rights ["system.config"] is required.)");
}

// Runs the case table once for each driver; the plain TEST above is not part of it.
INSTANTIATE_TEST_SUITE_P(Drivers, UserRightsOnDatabase, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::user
