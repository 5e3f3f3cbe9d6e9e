// The principal map and the group and user records of a backup, fed with
// records in the source's API form: those this system's server answers
// and those only older servers hold (archived users, users without login
// and e-mail, a membership listed twice, older password hashes); one
// object as the backup writes it; the source's database languages.
#include "cmd/whomap.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "cmd/backup_cmd.h"
#include "cmd/backup_objects.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

// Captures the process logger's lines while it lives.
class LogLines {
 public:
  LogLines() : kept_(global::G().Logger) {
    global::G().Logger =
        logging::Logger(logging::NewConsoleWriter(out_, logging::ConsoleOptions{.timeFormat = "", .noColor = true}),
                        logging::Level::kDebug);
  }
  ~LogLines() { global::G().Logger = kept_; }
  size_t Count(const std::string& text) const {
    const std::string all = out_.str();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::string All() const { return out_.str(); }

 private:
  std::ostringstream out_;
  logging::Logger kept_;
};

bj::object Obj(std::string_view json) { return bj::parse(json).as_object(); }
std::string Text(const bj::value& v) { return bj::serialize(v); }

whoMap Map() {
  whoMap m;
  m.Entries["user-5"] = whoByReference("user", "ref-u5");
  m.Entries["user-4"] = whoByReference("user", "ref-u4");
  m.Entries["group-7"] = whoByReference("group", "ref-g7");
  return m;
}

const char* kRoot = R"({"_basetype":"user","user":{"lookup:_id":{"reference":"system:root"}}})";

TEST(WhoMap, RightsListsDropWhatDoesNotMapAndWarnOnce) {
  const whoMap m = Map();
  LogLines log;
  const bj::array rights = bj::parse(R"([
    {"_id": 1, "who": {"_basetype": "user", "user": {"_id": 5}}, "rights": {"read": {}}},
    {"_id": 2, "who": {"_basetype": "user", "user": {"_id": 9, "_generated_displayname": "nine"}}},
    {"_id": 3, "who": {"_owner": true}},
    {"_id": 4}
  ])")
                               .as_array();
  for (int round = 0; round < 2; ++round) {
    const bj::array out = m.mapRightList(rights);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(
        Text(out[0]),
        R"({"_id":1,"who":{"_basetype":"user","user":{"lookup:_id":{"reference":"ref-u5"}}},"rights":{"read":{}}})");
  }
  EXPECT_EQ(log.Count("mapRightList: \"user-9\" could not be mapped, skipping, using "
                      "\"system:root\""),
            1u);
  EXPECT_EQ(log.Count("Removing entry from rights list, not found: user:nine [9]"), 2u);
  EXPECT_EQ(log.Count("Removing entry from rights list, not found: owner"), 2u);
  EXPECT_EQ(log.Count("Removing entry from rights list, not found: <nil who>"), 2u);
  EXPECT_TRUE(m.mapRightList(bj::array{}).empty());
}

TEST(WhoMap, PrincipalListsKeepLengthOwnerAndPoolContact) {
  const whoMap m = Map();
  LogLines log;
  const bj::array out = m.mapWhos(bj::parse(R"([{"_owner": true},
      {"_basetype": "group", "group": {"_id": 3}},
      {"_basetype": "user", "user": {"_id": 4}}])")
                                      .as_array());
  EXPECT_EQ(Text(out),
            std::string(R"([{"_owner":true},)") + kRoot +
                R"(,{"_basetype":"user","user":{"lookup:_id":{"reference":"ref-u4"}}}])");
  EXPECT_EQ(log.Count("\"group-3\" could not be mapped"), 1u);
  EXPECT_TRUE(m.mapWhos(bj::array{}).empty());

  const bj::object contact = Obj(R"({"_pool_contact": true})");
  EXPECT_EQ(Text(*m.mapWho(contact, false)), Text(contact));
  EXPECT_FALSE(m.mapWho(Obj(R"({"_basetype": "user", "user": {"_id": 77}})"), false));
  EXPECT_EQ(Text(*m.mapWho(Obj(R"({"_basetype": "user", "user": {"_id": 77}})"), true)), kRoot);
  EXPECT_EQ(log.Count("could not be mapped"), 2u);  // group-3 and user-77, each once
}

TEST(WhoMap, OnlyEmailActionsOfATransitionAreRebuilt) {
  const whoMap m = Map();
  LogLines log;
  bj::object t = Obj(R"({"actions": [
    {"type": "webhook", "info": {"name": "hook", "callback": "pre_save"}},
    {"type": "email", "info": {"subject": {"en-US": "S"}, "message": {"en-US": "M"},
      "batchable": true, "extra": 1,
      "recipients": [{"_basetype": "group", "group": {"_id": 7}},
                     {"_basetype": "user", "user": {"_id": 8}}]}}]})");
  mapWhoInTransition(t, m);
  const bj::array& actions = t.at("actions").as_array();
  EXPECT_EQ(Text(actions[0]), R"({"type":"webhook","info":{"name":"hook","callback":"pre_save"}})");
  EXPECT_EQ(
      Text(actions[1].at("info")),
      std::string(R"({"subject":{"en-US":"S"},"message":{"en-US":"M"},"batchable":true,)") +
          R"("recipients":[{"_basetype":"group","group":{"lookup:_id":{"reference":"ref-g7"}}},)" +
          kRoot + "]}");
}

TEST(GroupUserRecords, PasswordHashesOfOlderServers) {
  struct Case {
    const char* record;
    const char* hash;  // "" for none
  } cases[] = {
      {R"({"_password_insecure_hash": "h", "_password_insecure_hash_method": "sha-512",
           "_password_insecure_hash_salt": "s"})",
       "crypt:$6$s$h"},
      {R"({"_password_insecure_hash": "abc", "_password_insecure_hash_method": "md5"})", "md5:abc"},
      {R"({"_password_insecure_hash": "abc", "_password_insecure_hash_method": "sha1",
           "_password_hash": "kept"})",
       "kept"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    bj::object r = Obj(c.record);
    userPasswordHash(r);
    const auto* h = r.if_contains("_password_hash");
    EXPECT_EQ(h != nullptr ? std::string(h->as_string()) : std::string(), c.hash);
    EXPECT_FALSE(r.contains("_password_insecure_hash"));
  }
}

TEST(GroupUserRecords, TwoRoundsByReference) {
  LogLines log;
  GroupUserLists l;
  for (
      const char* g : {
          // rights and an owner
          R"({"_basetype":"group","group":{"_id":11,"_version":3,"name":"editors","type":"ambrel"},
               "_generated_rights":{"read":{}},
               "_acl":[{"_id":40,"who":{"_basetype":"user","user":{"_id":21}},"rights":{"read":{}}},
                       {"_id":41,"who":{"_basetype":"group","group":{"_id":13}},"rights":{"read":{}}}],
               "_owner":{"_basetype":"user","user":{"_id":22}}})",
          // neither, without reference
          R"({"_basetype":"group","group":{"_id":12,"_version":1,"name":"plain","type":"ambrel"},"_acl":[]})",
          // system groups: kept, unknown to the target, without reference
          R"({"_basetype":"group","group":{"_id":1,"_version":1,"reference":"system::all","type":"system"},
               "_acl":[{"_id":42,"who":{"_basetype":"group","group":{"_id":12}},"rights":{"read":{}}}],
               "_owner":{"_basetype":"user","user":{"_id":1}}})",
          R"({"_basetype":"group","group":{"_id":2,"_version":1,"reference":"system::custom","type":"system"},"_acl":[]})",
          R"({"_basetype":"group","group":{"_id":13,"_version":1,"type":"system"},"_acl":[]})",
      }) {
    l.addGroup(bj::parse(g));
  }
  EXPECT_EQ(log.Count("Unable to backup system group with no reference set: 13"), 1u);
  for (
      const char* u : {
          R"({"_basetype":"user","user":{"_id":1,"_version":1,"login":"root","reference":"system:root","type":"system"},
               "_acl":[],"_system_rights":{"system.root":{}},"_owner":{"_basetype":"user","user":{"_id":1}}})",
          // member of 11 twice and of the group without reference
          R"({"_basetype":"user","user":{"_id":21,"_version":2,"login":"ann","type":"ambrel"},
               "_groups":[{"_basetype":"group","group":{"_id":11}},{"_basetype":"group","group":{"_id":13}},
                          {"_basetype":"group","group":{"_id":11}}],
               "_password_insecure_hash":"h","_password_insecure_hash_method":"sha-512",
               "_password_insecure_hash_salt":"s","_acl":[]})",
          // archived: the owner of group 11
          R"({"_basetype":"user","user":{"_id":22,"_version":1,"login":"gone","type":"ambrel"},
               "_archived_at":"2025-01-01T00:00:00Z"})",
          R"({"_basetype":"user","user":{"_id":23,"_version":1,"type":"ambrel","email":""}})",
      }) {
    l.addUser({}, bj::parse(u));
  }
  EXPECT_THROW(l.addUser({}, bj::parse(R"({"_basetype":"user"})")), base::Error);

  std::vector<std::string> keys;
  for (const auto& [k, v] : l.Map.Entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"group-1", "group-11", "group-12", "group-2", "user-1",
                                            "user-21", "user-23"}));

  ASSERT_EQ(l.Groups.size(), 2u);
  EXPECT_EQ(
      Text(l.Groups[0]),
      R"({"_basetype":"group","group":{"_version":1,"name":"editors","type":"ambrel","reference":"group:11"},"_acl":[]})");
  EXPECT_EQ(Text(l.Groups[1].at("group")),
            R"({"_version":1,"name":"plain","type":"ambrel","reference":"group:12"})");

  const bj::array groupUpdates = l.GroupUpdateRecords();
  EXPECT_EQ(l.GroupUpdates.size(), 3u);  // editors, system::all, system::custom
  EXPECT_EQ(log.Count("Skip backup system group \"system::custom\", not supported by VYRO"), 1u);
  ASSERT_EQ(groupUpdates.size(), 2u);
  EXPECT_EQ(
      Text(groupUpdates[0]),
      R"({"_basetype":"group","group":{"_version":2,"name":"editors","type":"ambrel","reference":"group:11","lookup:_id":{"reference":"group:11"}},)"
      R"("_acl":[{"who":{"_basetype":"user","user":{"lookup:_id":{"reference":"user:21"}}},"rights":{"read":{}}}],)"
      R"("_owner":)" +
          std::string(kRoot) + "}");
  EXPECT_EQ(
      Text(groupUpdates[1].at("group")),
      R"({"_version":0,"reference":"system::all","type":"system","lookup:_id":{"reference":"system::all"}})");
  EXPECT_EQ(
      Text(groupUpdates[1].at("_acl")),
      R"([{"who":{"_basetype":"group","group":{"lookup:_id":{"reference":"group:12"}}},"rights":{"read":{}}}])");

  ASSERT_EQ(l.Users.size(), 2u);
  const bj::object& ann = l.Users[0];
  EXPECT_EQ(Text(ann.at("user")),
            R"({"_version":1,"login":"ann","type":"ambrel","reference":"user:21"})");
  EXPECT_EQ(Text(ann.at("_groups")),
            R"([{"_basetype":"group","group":{"lookup:_id":{"reference":"group:11"}}}])");
  EXPECT_EQ(ann.at("_password_hash"), "crypt:$6$s$h");
  EXPECT_EQ(log.Count("Membership of user 21 in group 13 dropped"), 1u);
  EXPECT_EQ(l.Users[1].at("user").at("login"), "user:23");

  const bj::array userUpdates = l.UserUpdateRecords();
  ASSERT_EQ(userUpdates.size(), 1u);
  EXPECT_EQ(
      Text(userUpdates[0]),
      R"({"_basetype":"user","user":{"_version":0,"login":"root","reference":"system:root","type":"system","lookup:_id":{"reference":"system:root"}},)"
      R"("_owner":)" +
          std::string(kRoot) + "}");
  for (const bj::value& u : userUpdates) EXPECT_FALSE(u.as_object().contains("_password_hash"));
}

// ---- one object as the backup writes it, and the database languages ----

struct Source {
  whoMap who;
  poolMap pools;
  std::set<int64_t> tags{5, 6};
  Source(bool withNone = true) {
    who.Entries["user-4"] = whoByReference("user", "ann");
    who.Entries["group-7"] = whoByReference("group", "editors");
    pools[3] = bj::parse(R"({"pool": {"reference": "p3"}})").as_object();
    if (withNone) pools[9] = bj::parse(R"({"pool": {"reference": "system:none"}})").as_object();
  }
  bj::object Prep(std::string_view json, bool allVersions = false, bool hier = false) {
    return BackupObjectPrep{who, pools, tags, "book", allVersions, hier}(
        bj::parse(json).as_object());
  }
};

std::string J(const bj::value& v) { return bj::serialize(v); }

TEST(BackupObjectPrep, PrincipalsPoolAndVersionByReference) {
  Source s;
  const bj::object o = s.Prep(R"({"_objecttype": "book", "_mask": "book_all",
    "_owner": {"_basetype": "user", "user": {"_id": 4}},
    "_create_user": {"_basetype": "user", "user": {"_id": 8}},
    "_acl": [{"_id": 11, "who": {"_basetype": "group", "group": {"_id": 7}}, "rights": {}},
             {"_id": 12, "who": {"_basetype": "user", "user": {"_id": 8}}, "rights": {}}],
    "_generated_rights": {}, "_standard": {}, "_format": "long",
    "book": {"_id": 1, "_version": 12, "_pool": {"pool": {"_id": 3}},
             "where": {"_objecttype": "place", "_mask": "place_all", "_system_object_id": 40,
                       "_global_object_id": "40@x", "place": {"_id": 2, "name": "n"}}}})");
  EXPECT_EQ(J(o.at("_owner")), R"({"_basetype":"user","user":{"lookup:_id":{"reference":"ann"}}})");
  EXPECT_EQ(J(o.at("_create_user")),
            R"({"_basetype":"user","user":{"lookup:_id":{"reference":"system:root"}}})");
  EXPECT_EQ(J(o.at("_acl")),
            R"([{"rights":{},"who":{"_basetype":"group","group":{"lookup:_id":{"reference":"editors"}}}}])");
  for (const char* gone : {"_generated_rights", "_standard", "_format", "_level"}) {
    EXPECT_FALSE(o.contains(gone)) << gone;
  }
  const bj::object& level = o.at("book").as_object();
  EXPECT_EQ(level.at("_version"), 1) << "one version unless every version is asked";
  EXPECT_EQ(J(level.at("_pool")), R"({"_basetype":"pool","pool":{"lookup:_id":{"reference":"p3"}}})");
  EXPECT_EQ(J(level.at("where")),
            R"({"_objecttype":"place","_mask":"place_all","place":{"lookup:_id":{"_system_object_id":40,"_allow_defer":true}}})");
  EXPECT_EQ(s.Prep(R"({"_objecttype": "book", "book": {"_id": 1, "_version": 12}})", true)
                .at("book")
                .at("_version"),
            12);
}

TEST(BackupObjectPrep, APoolNotInTheMapBecomesSystemNone) {
  LogLines log;
  Source with;
  const char* obj = R"({"_objecttype": "book", "book": {"_id": 31, "_pool": {"pool": {"_id": 77}}}})";
  EXPECT_EQ(J(with.Prep(obj).at("book").at("_pool")),
            R"({"_basetype":"pool","pool":{"lookup:_id":{"reference":"system:none"}}})");
  with.Prep(obj);
  EXPECT_EQ(log.Count("Could not find Pool with ID 77 for object book:31, using SYSTEM_NONE pool"),
            1u);
  // A map without that pool leaves the object without a pool.
  Source without(false);
  EXPECT_FALSE(without.Prep(obj).at("book").as_object().contains("_pool"));
}

TEST(BackupObjectPrep, DeletedAndRepeatedTagsAreDroppedWarnedOnce) {
  LogLines log;
  Source s;
  for (int sid : {501, 502, 501}) {
    const bj::object o = s.Prep(R"({"_objecttype": "book", "_system_object_id": )" +
                                std::to_string(sid) +
                                R"(, "_tags": [{"_id": 5}, {"_id": 5}, {"_id": 7}, {"_id": 0}],
                                "book": {"_id": 1}})");
    EXPECT_EQ(J(o.at("_tags")), R"([{"_id":5}])");
  }
  EXPECT_EQ(log.Count("Tag 7 deleted, skipping for import"), 1u);
  EXPECT_EQ(log.Count("Tag 0 deleted, skipping for import"), 1u);
  EXPECT_EQ(log.Count("Tag 5 is a duplicate, skipping for object #501"), 1u);
  EXPECT_EQ(log.Count("Tag 5 is a duplicate, skipping for object #502"), 1u);
}

TEST(BackupObjectPrep, LevelParentAndReverseNestedObjects) {
  Source s;
  const char* place = R"({"_objecttype": "book", "_system_object_id": 3,
    "_system_object_id_parent": 2, "_path": [{}, {}],
    "book": {"_id": 3, "_id_parent": 2, "_parent_child_idx": null,
      "_reverse_nested:note:about": [
        {"_id": 8, "_pool": {"pool": {"_id": 3}}, "_owner": {"_basetype": "user", "user": {"_id": 4}},
         "see": {"_objecttype": "place", "_mask": "m", "_system_object_id": 9, "place": {"_id": 9}}}]}})";
  const bj::object hier = s.Prep(place, false, true);
  EXPECT_EQ(hier.at("_level"), 2);
  const bj::object& level = hier.at("book").as_object();
  EXPECT_FALSE(level.contains("_id_parent"));
  EXPECT_FALSE(level.contains("_parent_child_idx"));
  EXPECT_EQ(J(level.at("lookup:_id_parent")), R"({"_system_object_id":2,"_allow_defer":true})");
  const bj::object& rev = level.at("_reverse_nested:note:about").at(0).as_object();
  EXPECT_EQ(J(rev.at("_pool")), R"({"_basetype":"pool","pool":{"lookup:_id":{"reference":"p3"}}})");
  EXPECT_EQ(J(rev.at("_owner")), R"({"_basetype":"user","user":{"lookup:_id":{"reference":"ann"}}})");
  EXPECT_EQ(J(rev.at("see")),
            R"({"_objecttype":"place","_mask":"m","place":{"lookup:_id":{"_system_object_id":9,"_allow_defer":true}}})");
  // Not hierarchical: no level, the parent ids as they came.
  const bj::object flat = s.Prep(place);
  EXPECT_FALSE(flat.contains("_level"));
  EXPECT_EQ(flat.at("book").at("_id_parent"), 2);
  EXPECT_THROW(s.Prep(R"({"_objecttype": "book", "page": {}})"), base::Error);
}

TEST(BackupDatabaseLanguages, BothFormsInOrderAndRefusals) {
  struct Case {
    std::string version, database, want;
  } cases[] = {
      {"v6.2.4", R"([{"value": "en-US", "region_format": "us"}, {"value": "de-DE"}])",
       "en-US de-DE"},
      {"v5.86.1", R"(["fr-FR", "en-US"])", "fr-FR en-US"},
      {"v6.0.0", "[]", ""},
      {"v6.0.0", R"(["en-US"])", "!Unable to read baseconfig configured database languages"},
      {"v5.1.0", R"([{"value": "en-US"}])",
       "!Unable to read baseconfig configured database languages"},
      {"v6.0.0", R"([{"value": "not a tag!"}])", "!Database language \"not a tag!\" is no language tag"},
      {"v6.0.0", "null", "!Unable to read baseconfig configured database languages from remote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.database);
    const bj::value cfg = bj::parse(R"({"system": {"config": {"languages": {"database": )" +
                                    c.database + "}}}}");
    std::string got;
    try {
      for (const std::string& l : baseConfigDatabaseLanguages(c.version, cfg)) {
        got += (got.empty() ? "" : " ") + l;
      }
    } catch (const base::Error& e) {
      got = std::string("!") + e.what();
    }
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got.find(c.want), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_THROW(baseConfigDatabaseLanguages("v6.0.0", bj::parse(R"({"system": {"config": {}}})")),
               base::Error);
}

}  // namespace
}  // namespace vyro::cmd
