// The directory login against the test slapd (scripts/test-servers): each
// test adds its own subtree as the directory's administrator and removes
// it afterwards, so tests may run side by side.
#include "server/oauth/ldap_login.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>

#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "server/oauth/oauth_testing.h"

namespace vyro::oauth {
namespace {

using database::testing::ScopedLogCapture;

// An unset variable gives an empty string, as a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The directory's administrator, as scripts/test-servers sets it up.
constexpr const char* kAdminDN = "cn=admin,dc=vyro,dc=test";
constexpr const char* kAdminPassword = "admin-secret";

// Adds entries for a test and takes them away again: Add remembers each DN, and the destructor
// deletes them over the same administrator connection.
class Directory {
 public:
  // Reports trouble by exception, because gtest's fatal assertions cannot be used in a
  // constructor.
  explicit Directory(const std::string& url) {
    if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap init");
    // Set before the bind, which is the first request on the handle.
    const int v3 = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v3);
    berval cred{ber_len_t(strlen(kAdminPassword)), const_cast<char*>(kAdminPassword)};
    if (ldap_sasl_bind_s(ld_, kAdminDN, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS) {
      throw std::runtime_error("ldap admin bind");
    }
  }
  ~Directory() {
    // Backwards, because LDAP deletes only entries without children: the organizational unit was
    // added first and has to go last.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
      ldap_delete_ext_s(ld_, it->c_str(), nullptr, nullptr);
    }
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  // Builds the C structures that ldap_add_ext_s takes: a null-terminated list of pointers to
  // changes, each with a null-terminated list of values. The texts themselves stay in attrs, which
  // outlives the call.
  void Add(const std::string& dn,
           const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
    // Full size from the start: ptrs points at the elements, and a vector that grew would move
    // them.
    std::vector<LDAPMod> mods(attrs.size());
    std::vector<std::vector<char*>> values(attrs.size());
    std::vector<LDAPMod*> ptrs;
    for (size_t i = 0; i < attrs.size(); ++i) {
      for (const std::string& v : attrs[i].second)
        values[i].push_back(const_cast<char*>(v.c_str()));
      values[i].push_back(nullptr);
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = const_cast<char*>(attrs[i].first.c_str());
      mods[i].mod_values = values[i].data();
      ptrs.push_back(&mods[i]);
    }
    ptrs.push_back(nullptr);
    const int rc = ldap_add_ext_s(ld_, dn.c_str(), ptrs.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw std::runtime_error("ldap add " + dn + ": " + ldap_err2string(rc));
    // Comes after the check, so an entry that was not added is not deleted later.
    added_.push_back(dn);
  }

 private:
  LDAP* ld_ = nullptr;
  std::vector<std::string> added_;
};

TEST(LDAPTemplates, Replace) {
  // The repeated g1 shows that duplicates drop out, and the two mail values clash with those of
  // memberOf.
  const LDAPSearchResult entries{
      {"uid=a,dc=x",
       {{"cn", {"Ann"}}, {"memberOf", {"g1", "g2", "g1", "g3"}}, {"mail", {"a@x", "b@x"}}}}};
  struct Case {
    const char* tmpl;
    const char* want;  // texts joined by "|", or the error
  } cases[] = {
      {"%(cn)s", "Ann"},
      {"user %(DN)s is %(cn)s.", "user uid=a,dc=x is Ann."},
      {"%(memberOf)s-%(cn)s", "g1-Ann|g2-Ann|g3-Ann"},
      {"no placeholder", "no placeholder"},
      {"%(CN)s", R"(Replacement for "CN" not found)"},
      {"%(memberOf)s %(mail)s",
       "More than one key with more than one replacement found [memberOf mail]"},
      {"%(cn)d", "%(cn)d"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      for (const std::string& s : replaceFromEntryLDAP(c.tmpl, entries, nullptr)) {
        got += (got.empty() ? "" : "|") + s;
      }
    } catch (const base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
  // Filter values are escaped, the text around them is not.
  const LDAPSearchResult creds{{"creds", {{"login", {"a*(b)\\c"}}}}};
  EXPECT_EQ(replaceFromEntryLDAP("(uid=%(login)s)", creds, EscapeLDAPFilterValue).front(),
            R"((uid=a\2a\28b\29\5cc))");
  // The explicit length 4 keeps the NUL byte, at which a plain C string would end.
  EXPECT_EQ(EscapeLDAPFilterValue(std::string("x\0\xc3\xa9", 4)), R"(x\00\c3\a9)");
  EXPECT_EQ(prettyPrintLdapEntries({{"uid=a", {{"cn", {"A", "B"}}}}, {"", {}}}),
            "DN: uid=a\n  cn: [A B]\nDN: \n");
}

// Gives each test a subtree of its own with three people and two groups, four groups in the
// database and the rules that connect them. Tests change settings_ and log in again to reach the
// other paths of the login.
class LDAPLoginDB : public testing::OauthDB {
 protected:
  void SetUp() override {
    url_ = Env("VYRO_TEST_LDAP_URL");
    ASSERT_FALSE(url_.empty()) << "VYRO_TEST_LDAP_URL is not set (scripts/test-servers start)";
    OauthDB::SetUp();
    dir_ = std::make_unique<Directory>(url_);
    base_ = "ou=t" + crypto::RandStr(10) + ",dc=vyro,dc=test";
    // The ou value has to match the entry's name: substr(3, 11) skips "ou=" and takes the "t" with
    // the ten random characters.
    dir_->Add(base_, {{"objectClass", {"organizationalUnit"}}, {"ou", {base_.substr(3, 11)}}});
    Person("bert", "Bob Builder", "bert-secret", {"staff-a", "staff-b", "guest"});
    // Carol and Dave share a cn, so a filter by cn finds two entries.
    Person("carol", "Twin", "carol-secret", {});
    Person("dave", "Twin", "dave-secret", {});
    // Bert is in both directory groups and Carol in this one; Dave is in none.
    dir_->Add("cn=editors," + base_, {{"objectClass", {"groupOfNames"}},
                                      {"cn", {"editors"}},
                                      {"member", {"uid=bert," + base_, "uid=carol," + base_}}});
    dir_->Add(
        "cn=admins," + base_,
        {{"objectClass", {"groupOfNames"}}, {"cn", {"admins"}}, {"member", {"uid=bert," + base_}}});

    AddGroup(5, "api-group");
    AddGroup(7, "editors");
    AddGroup(8, "admins");
    AddGroup(9, "staff");
    db_->Exec(setup::testing::RootCollectionRow());
    // The rule for group 5 has the other type, so an LDAP login must pass it over although its
    // value is also editors. Group 9 is reached by a regular expression, which fits two of Bert's
    // categories.
    db_->Exec(R"(INSERT INTO group_auth_mapping (group_id, type, method, value) VALUES
      (7, 'ldap', 'eq', 'editors'), (8, 'ldap', 'eq', 'admins'), (9, 'ldap', 'regexp', '^staff-'),
      (5, 'sso', 'eq', 'editors'))");

    settings_.ModuleType = "ldap";
    baseconfig::BaseConfigLDAPConnection conn;
    conn.URL = url_;
    settings_.Config.Connections = {conn};
    settings_.Config.UserBaseDN = base_;
    settings_.Config.UserFilter = "(&(objectClass=inetOrgPerson)(uid=%(login)s))";
    // Neither reference nor login is mapped, so the defaults apply: the entry's DN and the typed
    // name.
    settings_.Config.UserMapping = {{"email", "%(mail)s"}, {"displayname", "%(cn)s"}};
    settings_.Config.GroupBaseDN = base_;
    settings_.Config.GroupFilter = "(&(objectClass=groupOfNames)(member=%(DN)s))";
    settings_.Config.GroupMapping = {"%(cn)s"};
  }
  void TearDown() override {
    // Deletes the subtree now, not when the fixture object is destroyed.
    dir_.reset();
    OauthDB::TearDown();
  }

  void Person(const std::string& uid, const std::string& cn, const std::string& password,
              const std::vector<std::string>& categories) {
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs{
        {"objectClass", {"inetOrgPerson"}},
        {"uid", {uid}},
        {"cn", {cn}},
        {"sn", {uid}},
        {"mail", {uid + "@vyro.test"}},
        {"userPassword", {password}}};
    // Left out when empty, because an LDAP attribute needs at least one value.
    if (!categories.empty()) attrs.push_back({"businessCategory", categories});
    dir_->Add("uid=" + uid + "," + base_, attrs);
  }
  void AddGroup(int64_t id, const std::string& name) {
    db_->Exec(
        "INSERT INTO \"group\" (id, version, name, type, created_at, owner_user_id) VALUES (" +
        std::to_string(id) + ", 1, '" + name + "', 'custom', CURRENT_TIMESTAMP, 1)");
  }

  // The login's user, or the text of its error.
  std::pair<std::shared_ptr<user::User>, std::string> Login(const std::string& login,
                                                            const std::string& password) {
    // Each call is a write transaction of its own and reads settings_ as it is then, so a test can
    // change the settings between two logins.
    try {
      return {InWrite([&](database::Tx& tx) {
                LoginMethodLDAP m;
                return m.ldapLoginUser(login, password, tx, nullptr, settings_);
              }),
              ""};
    } catch (const base::Error& e) {
      return {nullptr, e.what()};
    }
  }
  // The group ids of the stored user's memberships of that type, in order.
  std::string Memberships(int64_t userId) {
    // Each membership gives its type and group id, as in "ldap:7 ldap:8"; no rows give an empty
    // string.
    std::vector<user::UserGroup> rows;
    InRead([&](database::Tx& tx) {
      tx.Query(rows, "SELECT * FROM user_group WHERE user_id = ? ORDER BY group_id", {userId});
      return 0;
    });
    std::string out;
    for (const auto& r : rows)
      out += (out.empty() ? "" : " ") + r.Type + ":" + std::to_string(r.GroupId);
    return out;
  }
  // The "log" facts of the stored events of the type, one text of lines
  // per event.
  std::vector<std::string> EventLogs(const std::string& type) {
    std::vector<std::string> infos;
    InRead([&](database::Tx& tx) {
      tx.Query(infos, "SELECT info FROM event WHERE type = ? ORDER BY id", {type});
      return 0;
    });
    // Each JSON text is replaced in place by its joined log lines, so the order of the events
    // stays.
    for (std::string& info : infos) {
      std::string lines;
      const boost::json::value parsed = json::ParseStrict(info);
      for (const auto& l : parsed.at("log").as_array()) {
        lines += std::string(l.as_string()) + "\n";
      }
      info = std::move(lines);
    }
    return infos;
  }

  std::string url_;
  std::string base_;
  std::unique_ptr<Directory> dir_;
  baseconfig::BaseConfigLDAP settings_;
};

TEST_P(LDAPLoginDB, SuccessMapsUserAndGroups) {
  auto [u, err] = Login("bert", "bert-secret");
  ASSERT_EQ(err, "");
  EXPECT_EQ(u->Type, "ldap");
  EXPECT_EQ(u->Reference.value_or(""), "uid=bert," + base_);
  EXPECT_EQ(u->Login.value_or(""), "bert");
  EXPECT_EQ(u->Email.value_or(""), "bert@vyro.test");
  EXPECT_EQ(u->Displayname, "Bob Builder");
  // The owner is the root user, not the new user itself.
  EXPECT_EQ(u->OwnerUserId.value_or(0), 1);
  // editors and admins from the group search; the "sso" rule does not count.
  EXPECT_EQ(Memberships(u->Id), "ldap:7 ldap:8");
  // No debug: a successful login leaves no event.
  EXPECT_TRUE(EventLogs("LDAP_DEBUG").empty());
  EXPECT_TRUE(EventLogs("LDAP_ERROR").empty());

  // The user's own top-level collection, made once.
  const std::string topLevel =
      "SELECT COUNT(*) FROM collection WHERE owner_user_id = " + std::to_string(u->Id);
  EXPECT_EQ(db_->Count(topLevel), 1);

  // The second login finds the stored user by reference.
  auto [again, err2] = Login("bert", "bert-secret");
  ASSERT_EQ(err2, "");
  EXPECT_EQ(again->Id, u->Id);
  // A new user starts at version 1, and each later login adds one.
  EXPECT_EQ(again->Version, 2);
  EXPECT_EQ(db_->Count(topLevel), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE action = 'collection_acl_check'"), 0)
      << "the same groups: nothing to check again";
}

TEST_P(LDAPLoginDB, FailuresAreRecorded) {
  struct Case {
    const char* login;
    const char* password;
    const char* want;
  } cases[] = {
      {"bert", "wrong", R"(Invalid credentials for user "bert")"},
      // An empty password would be an unauthenticated bind, which succeeds.
      {"bert", "", R"(Invalid credentials for user "bert")"},
      {"nobody", "x", R"(User "nobody" not found)"},
      // Escaped, the asterisk matches no uid; unescaped it would match all.
      {"*", "bert-secret", R"(User "*" not found)"},
      {"bert)(uid=*", "bert-secret", R"(User "bert)(uid=*" not found)"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture logs;
    EXPECT_EQ(Login(c.login, c.password).second, c.want) << c.login;
  }
  // Each failed login stores one event, and they are read by id, so logs[i] belongs to cases[i].
  // The size is asserted because the checks below index into the list.
  const std::vector<std::string> logs = EventLogs("LDAP_ERROR");
  ASSERT_EQ(logs.size(), std::size(cases));
  EXPECT_NE(logs[0].find(R"(error: Invalid credentials for user "bert")"), std::string::npos)
      << logs[0];
  // The escaped asterisk is \2a; the log prints the filter with %q, which doubles the backslash.
  EXPECT_NE(logs[3].find(R"x(and filter "(&(objectClass=inetOrgPerson)(uid=\\2a))")x"),
            std::string::npos)
      << logs[3];
  // Two of the cases typed this password, so its absence shows that the log leaves it out.
  for (const std::string& l : logs) EXPECT_EQ(l.find("bert-secret"), std::string::npos) << l;
  // None of the failed logins may leave a user row behind.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'ldap')"), 0);

  // Two entries for one login.
  settings_.Config.UserFilter = "(cn=%(login)s)";
  // The entries are counted before the bind, so the password plays no part here.
  EXPECT_EQ(Login("Twin", "x").second, "Found 2 user entries. Expected exactly 1");
}

TEST_P(LDAPLoginDB, MembershipMergeKeepsOtherTypes) {
  // Leaves the memberships ldap:7 and ldap:8, which the second login has to take away.
  auto [u, err] = Login("bert", "bert-secret");
  ASSERT_EQ(err, "");
  // An "api" membership and one with an empty type stay; a stale "ldap" one goes.
  db_->Exec(
      "INSERT INTO user_group (created_at, user_id, group_id, type) VALUES (CURRENT_TIMESTAMP, " +
      std::to_string(u->Id) + ", 5, 'api'), (CURRENT_TIMESTAMP, " + std::to_string(u->Id) +
      ", 9, 'ldap')");
  // Groups from a multi-valued attribute of the user's entry, by regexp.
  settings_.Config.GroupBaseDN.clear();
  // With both group settings empty there is no group search, and the templates read the user's
  // entry.
  settings_.Config.GroupFilter.clear();
  settings_.Config.GroupMapping = {"%(businessCategory)s"};
  settings_.Debug = true;
  auto [again, err2] = Login("bert", "bert-secret");
  ASSERT_EQ(err2, "");
  // The names staff-a and staff-b lead to group 9, and guest matches no rule. So ldap:7 and ldap:8
  // go, ldap:9 is granted and stays, and api:5 stays because it is of another type.
  EXPECT_EQ(Memberships(u->Id), "api:5 ldap:9");
  // Other groups: the user's top-level collection is checked again later.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue q JOIN collection c ON c.id = q.object_id "
                       "WHERE q.action = 'collection_acl_check' AND c.owner_user_id = " +
                       std::to_string(u->Id)),
            1);
  const std::vector<std::string> logs = EventLogs("LDAP_DEBUG");
  // The first login ran without Debug, so just the second one is stored.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(R"(groups mapped: [staff-a staff-b guest])"), std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find(R"(group ids found in vyro: [9])"), std::string::npos) << logs[0];
}

TEST_P(LDAPLoginDB, SecondConnectionAndMappingErrors) {
  // The first server does not answer: the login uses the second.
  baseconfig::BaseConfigLDAPConnection dead;
  dead.URL = "ldap://127.0.0.1:1";
  // Put in front, so the login has to fail on it before it reaches the working server.
  settings_.Config.Connections.insert(settings_.Config.Connections.begin(), dead);
  settings_.Debug = true;
  {
    ScopedLogCapture logs;
    EXPECT_EQ(Login("bert", "bert-secret").second, "");
    // One warning for the dead server; the next one answers and ends the loop.
    EXPECT_EQ(logs->Count("Connection not reachable, trying next"), 1);
  }
  // No entry has this attribute, so the login fails in the mapping, after the search and the bind
  // have succeeded.
  settings_.Config.UserMapping["reference"] = "%(employeeNumber)s";
  EXPECT_EQ(Login("bert", "bert-secret").second, R"(Replacement for "employeeNumber" not found)");
  // Taken out again so that the next error can come from the email mapping alone.
  settings_.Config.UserMapping.erase("reference");
  // Bert has three categories, and a user field takes a single value.
  settings_.Config.UserMapping["email"] = "%(businessCategory)s";
  EXPECT_EQ(Login("bert", "bert-secret").second,
            R"(Unable to map "email" to "%(businessCategory)s", cannot use multiple entries)");
  settings_.Config.Connections = {dead};
  // Looks for the wrapping text, as the cause that follows it comes from the connection attempt.
  EXPECT_NE(Login("bert", "bert-secret").second.find("Unable to connect LDAP server"),
            std::string::npos);
}

TEST_P(LDAPLoginDB, SAMLEntryNeedsReference) {
  settings_.ModuleType = "saml";
  settings_.Config.GroupBaseDN.clear();
  settings_.Config.GroupFilter.clear();
  // No connection is left: with a prepared entry and no group search the login never dials.
  settings_.Config.Connections.clear();
  settings_.Config.UserMapping = {{"displayname", "%(cn)s"}, {"login", "%(uid)s"}};
  const LDAPSearchResult entry{{"", {{"cn", {"Sam"}}, {"uid", {"sam"}}, {"groups", {"editors"}}}}};
  // Gives the user's type or the text of the error, so one comparison covers both outcomes.
  auto run = [&] {
    try {
      return InWrite([&](database::Tx& tx) {
               LoginMethodLDAP m;
               return m.ldapLoginUser("", "", tx, &entry, settings_);
             })
          ->Type;
    } catch (const base::Error& e) {
      return std::string(e.what());
    }
  };
  // A prepared entry gets no default reference, and the mapping has none yet. The display name is
  // already mapped when the check fails, so the message can name the user.
  EXPECT_EQ(run(), R"(User "Sam" needs a reference)");
  EXPECT_EQ(EventLogs("SAML_ERROR").size(), 1u);
  // The text around a placeholder is kept, so the uid sam gives the reference "saml:sam".
  settings_.Config.UserMapping["reference"] = "saml:%(uid)s";
  settings_.Config.GroupMapping = {"%(groups)s"};
  EXPECT_EQ(run(), "sso");
  // Reads one integer, here the id of the user that was just stored.
  const int64_t id =
      db_->Count(R"(SELECT id FROM "user" WHERE reference = 'saml:sam' AND type = 'sso')");
  ASSERT_GT(id, 0);
  // The "sso" rule for editors grants group 5, while the membership carries the module type
  // "saml". The "ldap" rule for the same value does not count.
  EXPECT_EQ(Memberships(id), "saml:5");
}

// Runs every test of the fixture once per database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, LDAPLoginDB, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::oauth
