/*
 * Covers the group model in two layers. The first tests run in memory: subnet parsing and
 * containment, auth rules, pseudonymization defaults, display names and the read filter. The
 * storage tests run once per database driver against a schema set up for each test, and go through
 * real write and read transactions. There the saved objects are shared with the test, so an id
 * assigned by a save is read from the same object and used in the next step; raw SQL prepares
 * states and counts the rows left behind.
 */
#include "api/group/group.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "api/acl/preset.h"
#include "api/group/cache_load.h"
#include "base/sprintf.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::group {
namespace {

using database::testing::TestDB;
using global::Context;

global::IPAddr Addr(const std::string& text) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return global::IPAddr(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return global::IPAddr(buf, buf + 16);
  ADD_FAILURE() << "bad address " << text;
  return {};
}

// Expected values as Python's ipaddress gives them (ip_network with
// strict=False, and `in` for containment).
TEST(Network, AgreesWithPythonIpaddress) {
  struct {
    const char* cidr;
    bool valid;
  } parse[] = {
      {"10.0.0.0/8", true},    {"10.1.2.3/8", true},          {"192.168.1.0/24", true},
      {"0.0.0.0/0", true},     {"10.0.0.0/32", true},         {"10.0.0.0/33", false},
      {"10.0.0.256/8", false}, {"10.0.0/8", false},           {"010.0.0.0/8", false},
      {"10.0.0.0/", false},    {"10.0.0.0/08", true},         {"10.0.0.0/ 8", false},
      {"fd00::/8", true},      {"2001:db8::/32", true},       {"2001:db8::1/128", true},
      {"::/0", true},          {"2001:db8::/129", false},     {"fd00::/-1", false},
      {"fd00:::/8", false},    {"::ffff:10.0.0.0/104", true}, {" 10.0.0.0/8", false},
      {"10.0.0.0/8x", false},
  };
  for (const auto& c : parse) EXPECT_EQ(ParseNetwork(c.cidr).has_value(), c.valid) << c.cidr;

  struct {
    const char* cidr;
    const char* addr;
    bool inside;
  } contain[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fd00::/8", "fdff::1", true},
      {"fd00::/8", "fe00::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"2001:db8:abcd:12::/63", "2001:db8:abcd:13::1", true},
      {"2001:db8:abcd:12::/63", "2001:db8:abcd:14::1", false},
  };
  for (const auto& c : contain) {
    auto n = ParseNetwork(c.cidr);
    // The next line dereferences the result, so a failed parse has to end the test here.
    ASSERT_TRUE(n) << c.cidr;
    EXPECT_EQ(n->Contains(Addr(c.addr)), c.inside) << c.cidr << " " << c.addr;
  }
}

TEST(Network, MappedAddressesCountAsIpv4) {
  EXPECT_TRUE(ParseNetwork("10.0.0.0/8")->Contains(Addr("::ffff:10.1.1.1")));
  EXPECT_TRUE(ParseNetwork("::ffff:10.0.0.0/104")->Contains(Addr("10.1.1.1")));
  EXPECT_FALSE(ParseNetwork("::ffff:10.0.0.0/104")->Contains(Addr("11.1.1.1")));
  // A mapped network shorter than the mapping prefix stays an IPv6 one.
  EXPECT_FALSE(ParseNetwork("::ffff:0.0.0.0/90")->Contains(Addr("10.1.1.1")));
}

GroupAuthGroupRule Rule(std::string method, std::string value, std::string type = "") {
  GroupAuthGroupRule r;
  r.Method = std::move(method);
  r.Value = std::move(value);
  r.Type = std::move(type);
  return r;
}

// The pattern is compiled for regexp rules only: "(" is fine as a value for eq and refused for
// regexp. Method names are case-sensitive, so "EQ" is unknown.
TEST(AuthRules, CheckAndMatch) {
  EXPECT_EQ(base::test::WhatOf([] { GroupAuthGroupRules{Rule("EQ", "x")}.check(); }),
            "_auth_method_group_maps rule \"EQ\" unknown.");
  EXPECT_EQ(base::test::WhatOf([] { GroupAuthGroupRules{Rule("", "x")}.check(); }),
            "_auth_method_group_maps rule \"\" unknown.");
  EXPECT_EQ(base::test::WhatOf([] { GroupAuthGroupRules{Rule("eq", "(")}.check(); }), "");
  // A result of 0 from rfind with position 0 means "starts with"; the reason after the prefix is
  // left open.
  EXPECT_EQ(base::test::WhatOf([] {
              GroupAuthGroupRules{Rule("regexp", "(")}.check();
            }).rfind("Unable to compile rule regexp \"(\": ", 0),
            0u);

  // A regexp matches anywhere in the name unless it is anchored, while eq compares the whole name
  // with case. An unknown method matches nothing here, as the rules are not passed through check()
  // first.
  struct {
    GroupAuthGroupRule rule;
    const char* name;
    bool match;
  } cases[] = {
      {Rule("regexp", "staff"), "staff", true},   {Rule("regexp", "staff"), "all-staff", true},
      {Rule("regexp", "^staff$"), "staff", true}, {Rule("regexp", "^staff$"), "all-staff", false},
      {Rule("eq", "Staff"), "staff", false},      {Rule("eq", "staff"), "staff", true},
      {Rule("other", "staff"), "staff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupAuthRuleMatch(c.name)(c.rule), c.match)
        << c.rule.Method << " " << c.rule.Value << " " << c.name;
  }
}

// The rules start without a type; ApiToObject stamps it from the side they came from and puts ldap
// before sso.
TEST(AuthRules, JsonSidesKeepOrder) {
  GroupApiAuthGroups api;
  api.Ldap = {Rule("eq", "r1")};
  api.Sso = {Rule("eq", "r2"), Rule("regexp", "r3")};
  const GroupAuthGroupRules rules = api.ApiToObject();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Type + rules[0].Value, "ldapr1");
  EXPECT_EQ(rules[1].Type + rules[1].Value, "ssor2");
  EXPECT_EQ(rules[2].Type + rules[2].Value, "ssor3");

  GroupAuthGroupRules stored = rules;
  // A type that is neither side goes out with sso, after the rules already there: r2, r3, then r4.
  stored.push_back(Rule("eq", "r4", "other"));
  const GroupApiAuthGroups back = stored.ObjectToApi();
  ASSERT_TRUE(back.Ldap && back.Sso);
  EXPECT_EQ(back.Ldap->size(), 1u);
  ASSERT_EQ(back.Sso->size(), 3u);
  EXPECT_EQ((*back.Sso)[2].Value, "r4");
  // Without rules a side stays unset instead of becoming an empty list.
  EXPECT_FALSE(GroupAuthGroupRules{}.ObjectToApi().Ldap);

  // The conversion also checks the rules, so a bad pattern is refused before anything is stored.
  GroupApiAuthGroups bad;
  bad.Sso = {Rule("regexp", "(")};
  EXPECT_NE(base::test::WhatOf([&] { bad.ApiToObject(); }), "");
}

TEST(Pseudo, DefaultsAndAllowedValues) {
  GroupPseudo p;
  p.User.FirstName = "random";
  p.CheckAndSetDefault();
  // Joined in field order, so the one preset value must survive in second place while the four
  // empty ones become "keep".
  EXPECT_EQ(p.User.Login + p.User.FirstName + p.User.LastName + p.User.Department + p.User.Emails,
            "keeprandomkeepkeepkeep");

  // The allowed values depend on the field: login takes keep or random, emails takes keep or
  // clear.
  GroupPseudo login;
  login.User.Login = "clear";
  EXPECT_EQ(base::test::WhatOf([&] { login.CheckAndSetDefault(); }),
            "_pseudonymization: \"clear\" not allowed in [keep random]");
  GroupPseudo emails;
  emails.User.Emails = "random";
  EXPECT_EQ(base::test::WhatOf([&] { emails.CheckAndSetDefault(); }),
            "_pseudonymization: \"random\" not allowed in [keep clear]");
  EXPECT_EQ(emails.User.Department, "keep");  // keys before the failure are completed
}

// Each step sets a source that outranks the one before: id, reference, name, then the display
// name.
TEST(GroupRecord, Displayname) {
  Group g;
  g.Id = 7;
  EXPECT_EQ(g.CompileDisplayname(), "7");
  g.Reference = "ref";
  EXPECT_EQ(g.CompileDisplayname(), "ref");
  g.Name = "name";
  EXPECT_EQ(g.String(), "name[7]");
  // A display name with an entry wins even if its text is empty; there is no fallback to the name
  // "name".
  g.Displayname = loca::LocaValue{{"de-DE", ""}};
  EXPECT_EQ(g.CompileDisplayname(), "");
}

// Unlike a row for a fixed user, this one can name a user or a group and can be switched off. It
// carries group id 99, which a test that saves the row has to clear.
std::shared_ptr<acl::Right> Row(std::optional<int64_t> user, std::optional<int64_t> group,
                                std::vector<std::string> rights, bool active = true) {
  auto r = std::make_shared<acl::Right>();
  r->Who = acl::Who::NewWhoFromId(user, group);
  r->GroupId = 99;
  r->Active = active;
  acl::AclItemRights items;
  for (auto& name : rights) items[name] = std::make_shared<acl::RightItemApi>();
  r->Rights = std::move(items);
  return r;
}

TEST(ReadFilter, OwnerLadderPresetsAndInactiveRows) {
  Group g;
  g.Owner = acl::Who::NewWhoFromId(1, std::nullopt);
  const right::Check bagRead{.RightName = "bag_read"};

  RightFilter f = CompileRightFilter(g, bagRead);
  EXPECT_EQ(f.Right, std::vector<std::string>{"user:1"});
  EXPECT_TRUE(f.Preset.empty());

  auto preset = std::make_shared<acl::Right>();
  preset->Who = acl::Who::NewWhoFromId(std::nullopt, 5);
  preset->GroupId = 99;
  preset->Active = true;
  preset->PresetId = 12;  // grants nothing that reads: still listed
  // The filter reads the compiled list, not RightList. Asked for bag_read, it accepts group 3
  // through bag_delete, skips user 2, whose read is not enough, and skips user 4, whose row is
  // inactive. The preset row is listed apart, as the principal followed by the preset id.
  g.CompiledRightList = {Row(std::nullopt, 3, {"bag_delete"}), Row(2, std::nullopt, {"read"}),
                         Row(4, std::nullopt, {"bag_read"}, false), preset};
  f = CompileRightFilter(g, bagRead);
  EXPECT_EQ(f.Right, (std::vector<std::string>{"user:1", "group:3"}));
  EXPECT_EQ(f.Preset, std::vector<std::string>{"group:5:12"});
}

// ---- storage

class GroupStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Users 1 and 2 are created up front because the tests use them as owner, ACL principal and
  // group members.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
  }

  // Leaves the id unset so that the save assigns one; Version 1 goes with a new group, and tests
  // raise it to 2 for an update.
  static std::shared_ptr<Group> New(std::string ref, std::string type = "custom") {
    auto g = std::make_shared<Group>();
    g->Version = 1;
    g->Reference = std::move(ref);
    // Reads the reference back from the group because ref has already been moved from.
    g->Name = "n-" + *g->Reference;
    g->Type = std::move(type);
    g->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
    return g;
  }
  // The list is copied but its groups are shared pointers, so the caller's object has its id after
  // this returns.
  void Save(GroupList list) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { list.Save(tx); });
  }
  // Loads the ACL unless told otherwise. Options given by a caller replace the default as a whole,
  // so they must ask for RightList again if it is needed.
  GroupList Load(GroupList list, LoadContext options = {.RightList = true}) {
    database::ExecReadTX(Context(), [&](database::Tx& tx) { list.Load(tx, options); });
    return list;
  }
  // Makes groups that hold nothing but an id, for Load to fill in.
  static GroupList Ids(std::initializer_list<int64_t> ids) {
    GroupList list;
    for (int64_t id : ids) {
      auto g = std::make_shared<Group>();
      g->Id = id;
      list.push_back(g);
    }
    return list;
  }
  int64_t Count(const std::string& sql) {
    return database::ExecReadTX(Context(), [&](database::Tx& tx) {
      int64_t n = 0;
      tx.Query(n, sql);
      return n;
    });
  }

  std::unique_ptr<TestDB> db_;
};

TEST_P(GroupStoreTest, SaveLoadUpdateRoundTrip) {
  auto a = New("a");
  a->Displayname = loca::LocaValue{{"en-US", "Alpha"}};
  a->IPSubnetFilter = {"10.0.0.0/8"};
  a->Pseudonymization.User.FirstName = "random";
  a->AuthGroups = {Rule("eq", "staff", "ldap"), Rule("regexp", "^x", "sso")};
  a->RightList = {Row(std::nullopt, std::nullopt, {"bag_read"})};
  a->RightList[0]->Who = acl::Who::NewWhoFromId(2, std::nullopt);
  // Row set 99, which is not this group, and the real id does not exist before the save.
  a->RightList[0]->GroupId.reset();
  auto b = New("b");
  b->Owner = nullptr;
  Save({a});
  EXPECT_GT(a->Id, 0);
  // Group a can own b only once it is stored, as its id comes from the first save; hence two
  // saves.
  b->Owner = acl::Who::NewWhoFromId(std::nullopt, a->Id);
  Save({b});
  EXPECT_GT(b->Id, a->Id);

  // One id listed twice fills both entries from the one row.
  GroupList got = Load(Ids({a->Id, b->Id, a->Id}));
  for (size_t k : {0u, 2u}) {
    const Group& g = *got[k];
    EXPECT_EQ(g.Ref(), "a");
    EXPECT_EQ(g.Version, 1);
    EXPECT_EQ(*g.Displayname.Get("en-US"), "Alpha");
    EXPECT_EQ(g.IPSubnetFilter, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(g.Pseudonymization.User.FirstName, "random");
    ASSERT_EQ(g.AuthGroups.size(), 2u);
    EXPECT_EQ(g.AuthGroups[0].Type + g.AuthGroups[0].Value, "ldapstaff");
    ASSERT_EQ(g.RightList.size(), 1u);
    EXPECT_EQ(g.RightList[0]->Who->IndexValue(), "user:2");
    EXPECT_EQ(g.Owner->IndexValue(), "user:1");
  }
  EXPECT_EQ(got[1]->Owner->IndexValue(), "group:" + std::to_string(a->Id));

  // An update without rules and ACL removes the stored ones.
  auto upd = got[0];
  // This changes the loaded object itself, so the id is kept and the raised version is what gets
  // stored.
  upd->Version = 2;
  upd->Name = "renamed";
  upd->AuthGroups.clear();
  upd->RightList.clear();
  Save({upd});
  const Group& after = *Load(Ids({a->Id}))[0];
  EXPECT_EQ(after.Name, "renamed");
  EXPECT_EQ(after.Version, 2);
  EXPECT_TRUE(after.AuthGroups.empty());
  EXPECT_TRUE(after.RightList.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_auth_mapping"), 0);

  // Events of the saves were written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE basetype = 'group'"), 3);
}

// One missing id fails the whole load, an id of 0 is refused, and Where cannot be combined with
// listed ids. The save failures cover both paths: a duplicate reference is rejected on insert as
// well as on update.
TEST_P(GroupStoreTest, LoadFailures) {
  auto a = New("a");
  Save({a});
  EXPECT_EQ(base::test::WhatOf([&] {
              Load(Ids({a->Id, a->Id + 50}));
            }),
            "GroupList.Load: Not all groups found in DB.");
  EXPECT_EQ(base::test::WhatOf([&] { Load(Ids({0})); }), "Unable to load Group #0 with ID 0.");
  EXPECT_EQ(base::test::WhatOf([&] { Load(Ids({a->Id}), {.Where = "id > 0"}); }),
            "GroupList.Load: Unable to use LoadContext.Where on non-empty list");
  EXPECT_TRUE(Load({}).empty());  // no query at all

  const std::string dup = base::test::WhatOf([&] { Save({New("a")}); });
  EXPECT_EQ(dup.rfind("GroupList.InsertBulk failed", 0), 0u) << dup;
  auto b = New("b");
  Save({b});
  b->Version = 2;
  b->Reference = "a";
  const std::string upd = base::test::WhatOf([&] { Save({b}); });
  EXPECT_EQ(upd.rfind("GroupList.Update failed", 0), 0u) << upd;

  // A group without owner is refused by the check.
  auto orphan = New("c");
  orphan->Owner = nullptr;
  // The message must name the constraint, which shows that the database check did the refusing.
  EXPECT_NE(base::test::WhatOf([&] { Save({orphan}); }).find("group_c1"), std::string::npos);
}

// As an example, if first gets 1 and gone gets 2, back reuses 2, next gets 3, far asks for 4 and
// is refused, and after then receives that 4.
TEST_P(GroupStoreTest, GivenIdMustHaveBeenHandedOut) {
  auto first = New("first");
  Save({first});
  auto gone = New("gone");
  Save({gone});
  const int64_t goneId = gone->Id;
  // The table name needs quotes because GROUP is an SQL keyword.
  db_->Exec("DELETE FROM \"group\" WHERE id = " + std::to_string(goneId));

  // A deleted group's id may come back; the sequence stays where it was.
  auto back = New("back");
  back->Id = goneId;
  Save({back});
  EXPECT_EQ(back->Id, goneId);
  auto next = New("next");
  Save({next});
  EXPECT_EQ(next->Id, goneId + 1);

  auto far = New("far");
  far->Id = next->Id + 1;
  EXPECT_EQ(
      base::test::WhatOf([&] { Save({far}); }),
      base::Sprintf("Unable to use id %d for a new group: ids above %d are not handed out yet.",
                    next->Id + 1, next->Id));
  // The refused save must not use up an id, so this group gets the very one that far asked for.
  auto after = New("after");
  Save({after});
  EXPECT_EQ(after->Id, next->Id + 1);
}

TEST_P(GroupStoreTest, MembersAreQueuedOnSaveAndDelete) {
  auto a = New("a");
  Save({a});
  const std::string gid = std::to_string(a->Id);
  db_->Exec("INSERT INTO group_auth_mapping (group_id, type, method, value) VALUES (" + gid +
            ", 'sso', 'eq', 'x')");
  // User 1 belongs twice, by api and by ldap, and user 2 once. The expected 3 jobs therefore count
  // membership rows, not distinct users.
  for (const char* row : {"1, 'api'", "1, 'ldap'", "2, 'api'"}) {
    db_->Exec(
        "INSERT INTO user_group (created_at, group_id, user_id, type) VALUES "
        "(CURRENT_TIMESTAMP, " +
        gid + ", " + row + ")");
  }
  // Drops the jobs of the first save so that the counts below belong to the update alone.
  db_->Exec("DELETE FROM index_queue");
  a->Version = 2;
  Save({a});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'user' AND action = 'index'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'group' AND action = 'index'"), 1);

  db_->Exec("DELETE FROM index_queue");
  GroupList gone{a};
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { gone.Delete(tx); });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"group\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_group"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_auth_mapping"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'group' AND action = 'delete'"),
            1);
  // The memberships are gone by now, yet their users are queued, so a delete has to read them
  // before it removes the rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'user'"), 3);
}

// On PostgreSQL a failed statement blocks the rest of its transaction until a rollback, so merely
// catching the error of the event write would not let the save commit there.
TEST_P(GroupStoreTest, FailingEventsDoNotFailTheSave) {
  // Events refuse every row: the save still commits.
  db_->Exec("ALTER TABLE event RENAME TO event_gone");
  auto a = New("a");
  EXPECT_EQ(base::test::WhatOf([&] { Save({a}); }), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"group\""), 1);
  GroupList gone{a};
  EXPECT_EQ(base::test::WhatOf([&] {
              database::ExecWriteTX(Context(), [&](database::Tx& tx) { gone.Delete(tx); });
            }),
            "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"group\""), 0);
}

TEST_P(GroupStoreTest, LookupsByReference) {
  auto a = New("a");
  Save({a});
  // Two lookups for one reference must each get their callback, which is why the sum is twice the
  // id.
  GroupLookups lookups{std::make_shared<GroupLookup>("a"), std::make_shared<GroupLookup>("a")};
  int64_t seen = 0;
  for (auto& l : lookups) l->AfterLoad([&](const Group& g) { seen += g.Id; });
  database::ExecReadTX(Context(), [&](database::Tx& tx) { lookups.Find(tx); });
  EXPECT_EQ(seen, 2 * a->Id);

  // A single unknown reference fails the whole Find, and the error shows that lookup as JSON.
  GroupLookups missing{std::make_shared<GroupLookup>("a"), std::make_shared<GroupLookup>("zz")};
  EXPECT_EQ(base::test::WhatOf([&] {
              database::ExecReadTX(Context(), [&](database::Tx& tx) { missing.Find(tx); });
            }),
            "GroupLookups: Did not find lookup: {\"reference\":\"zz\"}");
}

// Of the two stored groups only the one of type "system" may be cached. The load function hands
// back a context that holds the list, and the list is looked up in that returned context.
TEST_P(GroupStoreTest, CacheLoadHoldsTheSystemGroups) {
  Save({New("system::all", "system"), New("custom")});
  const global::CacheLoad load = SystemGroupsCacheLoad();
  EXPECT_EQ(load.name, "system groups");
  const Context out =
      database::ExecReadTX(Context(), [&](database::Tx& tx) { return load.load(tx.Ctx(), tx); });
  const SharedGroups* groups = out.Find(kGroupListKey);
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0]->Ref(), "system::all");
}

// The parameter selects both the driver and its schema in SetUp, so every storage test runs on
// SQLite and on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Drivers, GroupStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::group
