/*
 * Exercises the user record: display names, login checks, group lists filtered by client address,
 * JSON output, language lists and generated rights. Small helpers build groups, memberships, right
 * rows and sessions in memory, and tables of cases feed them to the methods. Request state reaches
 * a user through Context values, the group list under kGroupListKey and the session under
 * kSessionKey. Groups are resolved before rights: the rights tests fill CompiledGroupList ahead of
 * CompileRights, because access depends on the groups that session user and target share.
 */
#include "api/user/user.h"
#include "api/user/session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::user {
namespace {

using global::Context;
using namespace std::chrono_literals;

// Returns a shared pointer so that a test can keep its handle on a group it has placed in
// memberships; a later change through that handle shows in each of them.
std::shared_ptr<Group> MakeGroup(int64_t id, std::string ref, std::string type = "custom",
                                 std::vector<std::string> filter = {}) {
  auto g = std::make_shared<Group>();
  g->Id = id;
  g->Reference = std::move(ref);
  g->Type = std::move(type);
  g->IPSubnetFilter = std::move(filter);
  return g;
}

UserGroup Member(int64_t user, std::shared_ptr<const Group> g, std::string type = "api") {
  UserGroup ug;
  ug.UserId = user;
  // Must run before the move into Group below, which leaves g null. The group passed in must not
  // be null.
  ug.GroupId = g->Id;
  ug.Type = std::move(type);
  ug.Group = std::move(g);
  return ug;
}

// The nine type-granted system groups and one system group that no type
// grants, as the request's group list.
GroupList SystemGroups() {
  GroupList all;
  // Ids follow list order from 100, so index 1 (system::sso) gets 101 and index 3 (system::email)
  // gets 103. PrincipalMatchesThroughSystemGroups picks entries by index, and the expected lists
  // elsewhere follow this order, so reordering the names breaks both.
  int64_t id = 100;
  for (const char* ref : {"system::all", "system::sso", "system::ldap", "system::email",
                          "system::ambrel", "system::anonymous", "system::collection",
                          "system::non_system", "system::ambrel_self_register", "system::other"}) {
    all.push_back(MakeGroup(id++, ref, "system"));
  }
  return all;
}

// Keeps the order of the input, so comparing the result checks the order of groups as well as
// which ones are present.
std::vector<std::string> Refs(const GroupList& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g->Ref());
  return out;
}

// Takes raw address bytes: the cases pass four for IPv4 and sixteen for IPv6.
global::IPAddr Ip(std::initializer_list<uint8_t> bytes) { return global::IPAddr(bytes); }

TEST(User, DisplaynameAndTopLevelCollectionRef) {
  struct Case {
    const char* name;
    UserRow row;
    const char* display;
    const char* ref;
  };
  auto row = [](auto fill) {
    // The fixed id 7 is what the fallbacks print: "User: 7" when no name is set, and "user:id7"
    // when there is neither login nor reference.
    UserRow r;
    r.Id = 7;
    fill(r);
    return r;
  };
  const Case cases[] = {
      {"nothing", row([](UserRow&) {}), "User: 7", "user:id7"},
      {"display name first", row([](UserRow& r) {
         r.Displayname = "Dee";
         r.FirstName = "A";
         r.LastName = "B";
       }),
       "Dee", "user:id7"},
      {"first and last", row([](UserRow& r) {
         r.FirstName = "Ada";
         r.LastName = "Lovelace";
       }),
       "Ada Lovelace", "user:id7"},
      {"last only", row([](UserRow& r) { r.LastName = "Lovelace"; }), "Lovelace", "user:id7"},
      {"first only", row([](UserRow& r) { r.FirstName = "Ada"; }), "Ada", "user:id7"},
      {"login", row([](UserRow& r) { r.Login = "ada"; }), "ada", "user:login:ada"},
      {"empty login, email", row([](UserRow& r) {
         // An empty login is passed over for display, so the email shows, yet it still counts as
         // set for the collection reference, which becomes "user:login:" with nothing after it.
         r.Login = "";
         r.Email = "a@x.org";
       }),
       "a@x.org", "user:login:"},
      {"reference wins", row([](UserRow& r) {
         r.Login = "ada";
         r.Reference = "ext-1";
       }),
       "ada", "user:ref:ext-1"},
  };
  for (const Case& c : cases) {
    User u;
    // Assigns just the row part of the fresh user; the members User adds keep their defaults.
    static_cast<UserRow&>(u) = c.row;
    EXPECT_EQ(u.CompileDisplayname(), c.display) << c.name;
    EXPECT_EQ(u.TopLevelCollectionRef(), c.ref) << c.name;
  }
  User u;
  EXPECT_TRUE(u.Emails().empty());
  // An email that is set but empty must give an empty list, as an unset one does, and not a list
  // holding one empty string.
  u.Email = "";
  EXPECT_TRUE(u.Emails().empty());
  u.Email = "a@x.org";
  EXPECT_EQ(u.Emails(), std::vector<std::string>{"a@x.org"});
}

TEST(User, CheckLogin) {
  // Read once and handed to both fill and CheckLogin. With a second clock reading, the case with
  // bounds equal to now would no longer test equality.
  const Time now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    void (*fill)(User&, Time);
    const char* code;  // empty: passes
  } cases[] = {
      {"plain", [](User&, Time) {}, ""},
      {"disabled beats archived",
       [](User& u, Time n) {
         // Both conditions hold here, so the expected code fixes the precedence: the disabled flag
         // is reported before the archive time.
         u.LoginDisabled = true;
         u.ArchivedAt = n;
       },
       "LoginDisabled"},
      {"archived", [](User& u, Time n) { u.ArchivedAt = n; }, "LoginUserArchived"},
      {"not yet valid", [](User& u, Time n) { u.LoginValidFrom = n + 1s; }, "LoginValidFrom"},
      {"expired a second ago", [](User& u, Time n) { u.LoginValidTo = n - 1s; }, "LoginValidTo"},
      {"bounds equal to now pass",
       [](User& u, Time n) {
         // Both bounds are inclusive: a login at exactly LoginValidFrom or LoginValidTo passes,
         // while one second outside either is refused.
         u.LoginValidFrom = n;
         u.LoginValidTo = n;
       },
       ""},
  };
  for (const Case& c : cases) {
    User u;
    c.fill(u, now);
    if (*c.code == 0) {
      EXPECT_NO_THROW(u.CheckLogin(now)) << c.name;
      continue;
    }
    // Caught by hand because the error code has to be compared, not just the exception type.
    // Reaching the line after the call means nothing was thrown, which is recorded as a failure.
    try {
      u.CheckLogin(now);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
    }
  }
}

TEST(User, EffectiveGroupsWithAddressFilters) {
  auto plain = MakeGroup(1, "plain");
  // The entry that does not parse is dropped without spoiling the valid one, so the group ends up
  // with one network and still matches 10/8.
  auto lan = MakeGroup(2, "lan", "custom", {"not-a-net", "10.0.0.0/8"});
  auto v6 = MakeGroup(3, "v6", "custom", {"fd00::/8"});
  // No entry here is a valid network. The group must not then pass as unfiltered: it is absent
  // from each address case below and appears only when filtering is skipped.
  auto broken = MakeGroup(4, "broken", "custom", {"10.0.0.0/99", "nonsense"});
  User u;
  u.Id = 9;
  u.Type = "ambrel";
  // The group "plain" is joined twice, under types api and ldap, but is expected once in the
  // results.
  u.Groups = {Member(9, plain), Member(9, lan), Member(9, plain, "ldap"), Member(9, v6),
              Member(9, broken)};
  const Context base = Context().WithValue(kGroupListKey, SystemGroups());
  const std::vector<std::string> systemRefs = {"system::all", "system::ambrel",
                                               "system::non_system"};
  auto with = [&](std::vector<std::string> refs) {
    // Direct groups come first in the compiled list and the system groups granted by type follow.
    refs.insert(refs.end(), systemRefs.begin(), systemRefs.end());
    return refs;
  };

  struct Case {
    const char* name;
    std::optional<global::IPAddr> ip;
    std::vector<std::string> want;
  } cases[] = {
      {"no client address", std::nullopt, with({"plain"})},
      {"inside 10/8", Ip({10, 1, 2, 3}), with({"plain", "lan"})},
      {"outside 10/8", Ip({192, 168, 1, 1}), with({"plain"})},
      {"IPv4-mapped inside 10/8", Ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 9, 9}),
       with({"plain", "lan"})},
      {"inside fd00::/8", Ip({0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       with({"plain", "v6"})},
      {"outside fd00::/8", Ip({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       with({"plain"})},
  };
  for (const Case& c : cases) {
    // Without an address the context carries none, and groups with a filter are left out rather
    // than let through.
    const Context ctx = c.ip ? global::WithIPAddr(base, *c.ip) : base;
    EXPECT_EQ(Refs(u.compileGroupListInContext(ctx, false)), c.want) << c.name;
  }
  // Storage loads keep every membership whatever the address.
  EXPECT_EQ(Refs(u.compileGroupListInContext(base, true)), with({"plain", "lan", "v6", "broken"}));
  EXPECT_EQ(lan->Networks().size(), 1u);
  EXPECT_TRUE(broken->Networks().empty());
}

TEST(User, SystemGroupsByType) {
  struct Case {
    const char* type;
    std::vector<std::string> want;
  } cases[] = {
      {"system", {"system::all"}},
      {"ambrel", {"system::all", "system::ambrel", "system::non_system"}},
      {"sso", {"system::all", "system::sso", "system::non_system"}},
      {"ambrel_self_register",
       {"system::all", "system::non_system", "system::ambrel_self_register"}},
  };
  const Context ctx = Context().WithValue(kGroupListKey, SystemGroups());
  for (const Case& c : cases) {
    User u;
    u.Type = c.type;
    EXPECT_EQ(Refs(u.compileGroupListInContext(ctx, false)), c.want) << c.type;
  }
}

TEST(User, PrincipalMatchesThroughSystemGroups) {
  const GroupList all = SystemGroups();
  User u;
  u.Id = 5;
  u.Type = "email";
  u.UpdateRightsInContext(Context().WithValue(kGroupListKey, all));
  // Taken after UpdateRightsInContext, so that the principal reflects the resolved groups. The
  // user has no direct memberships, which leaves its type "email" as the source of the
  // system::email match.
  const acl::Who me = u.Who();
  auto groupWho = [](int64_t id) { return *acl::Who::NewWhoFromId(std::nullopt, id); };
  EXPECT_TRUE(groupWho(all[3]->Id).MatchesWho(me)) << "system::email";
  EXPECT_FALSE(groupWho(all[1]->Id).MatchesWho(me)) << "system::sso";
  EXPECT_TRUE(acl::Who::NewWhoFromId(5, std::nullopt)->MatchesWho(me));
  EXPECT_FALSE(acl::Who::NewWhoFromId(6, std::nullopt)->MatchesWho(me));
}

TEST(User, GroupRecords) {
  auto g = MakeGroup(7, "team");
  g->Version = 2;
  UserGroup ldap = Member(9, g, "ldap");
  // Ten hours past midnight UTC on 1 May 2021, matching the "T10:00:00Z" in the expected JSON.
  ldap.CreatedAt = std::chrono::sys_days(std::chrono::year(2021) / 5 / 1) + 10h;
  EXPECT_EQ(boost::json::serialize(ldap.GroupApiShort(false)),
            R"({"_basetype":"group","group":{"_id":7,"_version":2,"reference":"team",)"
            R"("type":"custom"},"_automatic_auth":{"type":"ldap",)"
            R"("timestamp":"2021-05-01T10:00:00Z"}})");
  // Empty values are omitted, not written as empty strings: the reference is missing, and the
  // empty membership type produces no "_automatic_auth". The id 8 does not appear in this form
  // either.
  UserGroup api = Member(9, MakeGroup(8, ""), "");
  EXPECT_EQ(boost::json::serialize(api.GroupApiShort(true)),
            R"({"_basetype":"group","group":{"type":"custom"}})");

  User u;
  // On a fresh user, whose group list was never compiled, the call panics instead of returning an
  // empty array.
  EXPECT_THROW(u.GroupApiList(), base::Panic);
  u.Groups = {Member(9, g)};
  // The context holds no group list, so only the direct group comes out.
  u.CompiledGroupList = u.compileGroupListInContext(Context(), true);
  EXPECT_EQ(boost::json::serialize(u.GroupApiList()),
            R"([{"_basetype":"group","group":{"_id":7,"_version":2,"reference":"team",)"
            R"("type":"custom"}}])");
}

TEST(User, MembershipLists) {
  auto a = MakeGroup(1, "a"), b = MakeGroup(3, "b");
  // The same two groups in opposite order, which must compare equal.
  UserGroups x = {Member(9, b), Member(9, a)}, y = {Member(9, a), Member(9, b)};
  // Both lists name only group 1, but two entries against one must differ: the comparison counts
  // duplicates.
  UserGroups twice = {Member(9, a), Member(9, a)}, once = {Member(9, a)};
  EXPECT_TRUE(x.EqualGroupIds(y));
  EXPECT_FALSE(twice.EqualGroupIds(once));
  EXPECT_EQ(x.ById(1), a);
  EXPECT_EQ(x.ById(2), nullptr);
  EXPECT_NE(once.Find(Member(9, a, "")), nullptr) << "an empty type counts as api";
  EXPECT_EQ(once.Find(Member(9, a, "ldap")), nullptr);
  // The user id is part of the match, so the same group and type under user 8 is not found.
  EXPECT_EQ(once.Find(Member(8, a)), nullptr);
}

// A row on group `groupId` granting `rights` to the principal `who`.
std::shared_ptr<acl::Right> Row(int64_t groupId, std::shared_ptr<const acl::Who> who,
                                std::vector<std::string> rights) {
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->GroupId = groupId;
  r->Who = std::move(who);
  // Rights is optional and has to be given a value before names can be added; an empty rights
  // argument therefore leaves an empty set, not an unset one.
  r->Rights.emplace();
  for (const std::string& name : rights)
    r->Rights->emplace(name, std::make_shared<acl::RightItemApi>());
  return r;
}

// Unset and empty rights both give an empty list, so where the difference matters a test checks
// has_value itself.
std::vector<std::string> Names(const std::optional<acl::AclItemRights>& rights) {
  std::vector<std::string> out;
  if (rights) {
    for (const auto& [name, item] : *rights) out.push_back(name);
  }
  return out;
}

// A session of the user; a root session's user holds "system.root".
Session SessionOf(const std::shared_ptr<User>& u, bool root) {
  Session s;
  // Works on a copy, so granting system.root for one session does not leak into the caller's user
  // and the cases that follow. The groups behind the memberships remain shared.
  auto user = std::make_shared<User>(*u);
  if (root) user->SystemRights["system.root"] = acl::SystemRight{};
  s.User = user;
  s.UserId = u->Id;
  return s;
}

TEST(User, GeneratedRights) {
  auto shared = MakeGroup(7, "shared");
  auto editors = MakeGroup(8, "editors");
  auto all = MakeGroup(100, "system::all", "system");

  auto session = std::make_shared<User>();
  session->Id = 1;
  session->Type = "email";
  session->Groups = {Member(1, shared), Member(1, editors)};
  session->CompiledGroupList = GroupList{shared, editors, all};
  const auto sessionWho = std::make_shared<const acl::Who>(session->Who());
  // Editors may write the records of the editors' members.
  editors->CompiledRightList = {Row(8, acl::Who::NewWhoFromId(std::nullopt, 8), {"write"})};

  auto target = [&](UserGroups groups) {
    User u;
    u.Id = 2;
    u.Type = "email";
    u.Groups = std::move(groups);
    u.CompiledGroupList = u.compileGroupListInContext(Context(), true);
    // The empty context supplies no system groups, so system::all is added by hand. A target with
    // no memberships then shares exactly that group with the session user.
    u.CompiledGroupList->push_back(all);
    return u;
  };
  const Context withSession = Context().WithValue(kSessionKey, SessionOf(session, false));

  // Without a session: the own rows, no generated rights.
  User bg = target({Member(2, shared)});
  bg.RightList = {Row(0, sessionWho, {"delete"})};
  bg.CompileRights(Context());
  EXPECT_EQ(bg.CompiledRightList.size(), 1u);
  EXPECT_FALSE(bg.GeneratedRights.has_value());

  struct Case {
    const char* name;
    User u;
    bool root;
    std::vector<std::string> want;
  } cases[] = {
      {"shares a direct group: read", target({Member(2, shared)}), false, {"read"}},
      {"shares only system::all: nothing", target({}), false, {}},
      {"an editors' row covers editors' members",
       target({Member(2, editors)}),
       false,
       {"read", "write"}},
      {"root", target({}), true, {"delete", "read", "write"}},
  };
  // Not const, because CompileRights stores its result in the user of the case.
  for (Case& c : cases) {
    c.u.CompileRights(Context().WithValue(kSessionKey, SessionOf(session, c.root)));
    EXPECT_EQ(Names(c.u.GeneratedRights), c.want) << c.name;
  }

  // The session user's own record: read, and what rows grant besides
  // (here the editors' row, the session user being an editor).
  User self = *session;
  self.CompileRights(withSession);
  EXPECT_EQ(Names(self.GeneratedRights), (std::vector<std::string>{"read", "write"}));
  auto loner = std::make_shared<User>();
  loner->Id = 3;
  User lonerSelf = *loner;
  // This user has no groups and no rows, so read can only come from the record being the session
  // user's own.
  lonerSelf.CompileRights(Context().WithValue(kSessionKey, SessionOf(loner, false)));
  EXPECT_EQ(Names(lonerSelf.GeneratedRights), std::vector<std::string>{"read"});

  // The owner, as user or through the owning group, holds all three.
  for (auto owner :
       {acl::Who::NewWhoFromId(1, std::nullopt), acl::Who::NewWhoFromId(std::nullopt, 8)}) {
    // Shares only system::all, which grants nothing by itself as shown above, so all three rights
    // must come from ownership. The second owner matches because the session user is a member of
    // group 8.
    User owned = target({});
    owned.Owner = owner;
    owned.CompileRights(withSession);
    EXPECT_EQ(Names(owned.GeneratedRights), (std::vector<std::string>{"delete", "read", "write"}))
        << owner->String();
  }

  // The editors' row of the session's own group does not reach a user
  // outside that group.
  User outsider = target({Member(2, shared)});
  outsider.CompileRights(withSession);
  EXPECT_EQ(Names(outsider.GeneratedRights), std::vector<std::string>{"read"});
}

TEST(User, Languages) {
  User u;
  EXPECT_EQ(u.CompileDatabaseLanguages(Context()), (std::vector<std::string>{"de-DE", "en-US"}));
  EXPECT_EQ(u.CompileSearchLanguages(Context()), (std::vector<std::string>{"de-DE", "en-US"}));
  // Distinct values show that a user's own list replaces the defaults instead of extending them,
  // and that neither list stands in for the other.
  u.DatabaseLanguages = {"fr-FR"};
  u.SearchLanguages = {"it-IT"};
  EXPECT_EQ(u.CompileDatabaseLanguages(Context()), std::vector<std::string>{"fr-FR"});
  EXPECT_EQ(u.CompileSearchLanguages(Context()), std::vector<std::string>{"it-IT"});
}

}  // namespace
}  // namespace vyro::user
