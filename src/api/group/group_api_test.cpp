/*
 * Exercises the API side of groups without sending a statement to a database: the rights a caller
 * ends up with, the JSON written for responses and for the index, and the checks on incoming
 * records. The rights test ties its helpers together through fixed ids: the group is 9 and its
 * owner is user 1, so rows and callers hit or miss by these numbers. Table cases are reduced to
 * one string each, which is compared with the expected text and reported under the case name.
 */
#include "api/group/group_api.h"

#include <gtest/gtest.h>

#include <string>

#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::group {
namespace {

// Builds an active row for group 9, the id the rights test gives its group. Each right maps to an
// empty item, so the name alone carries the grant.
std::shared_ptr<acl::Right> AclRow(std::optional<int64_t> user, std::vector<std::string> rights) {
  auto r = std::make_shared<acl::Right>();
  r->Who = acl::Who::NewWhoFromId(user, std::nullopt);
  r->GroupId = 9;
  r->Active = true;
  acl::AclItemRights items;
  for (auto& name : rights) items[name] = std::make_shared<acl::RightItemApi>();
  r->Rights = std::move(items);
  return r;
}

// Keeps two outcomes apart: rights that were not generated give "none", while a generated but
// empty set gives "". Every name is followed by a space, so a single right reads "bag_read ".
std::string Names(const std::optional<acl::AclItemRights>& rights) {
  if (!rights) return "none";
  std::string out;
  for (const auto& [name, item] : *rights) out += name + " ";
  return out;
}

// The group ids are the caller's memberships: passing {9} makes the caller a member of the tested
// group.
Requester Caller(int64_t user, std::vector<int64_t> groups, bool root = false,
                 bool customRead = false) {
  Requester r;
  r.Who.UserId = user;
  r.Who.UserGroupIds = base::IntArr(groups.begin(), groups.end());
  r.Root = root;
  r.GlobalCustomBagRead = customRead;
  return r;
}

// A row for write brings read with it but not bag_read, so that caller has read and is still
// missing from the bag_read list.
TEST(GroupRights, GeneratedPerCaller) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::shared_ptr<acl::Right>> rows;
    std::optional<Requester> caller;
    std::string want;
    bool listed;  // kept by FilterRight for "bag_read"
  } cases[] = {
      {"no session user", "ambrel", {}, std::nullopt, "none", false},
      {"root",
       "ambrel",
       {},
       Caller(2, {}, true),
       "bag_delete bag_read bag_write delete read write ",
       true},
      // The list filter knows no owner exemption; the read check does.
      {"the owner",
       "ambrel",
       {},
       Caller(1, {}),
       "bag_delete bag_read bag_write delete read write ",
       false},
      {"a member without rows", "ambrel", {}, Caller(2, {9}), "bag_read ", true},
      {"a row granting write",
       "ambrel",
       {AclRow(2, {"write"})},
       Caller(2, {}),
       "read write ",
       false},
      {"a row granting bag_write",
       "ambrel",
       {AclRow(2, {"bag_write"})},
       Caller(2, {}),
       "bag_read bag_write ",
       true},
      {"another user's row", "ambrel", {AclRow(3, {"bag_write"})}, Caller(2, {}), "", false},
      {"custom read on a custom type", "custom", {}, Caller(2, {}, false, true), "bag_read ", true},
      {"custom read on an ambrel group", "ambrel", {}, Caller(2, {}, false, true), "", false},
      {"custom read on a system group", "system", {}, Caller(2, {}, false, true), "", false},
  };
  for (const Case& c : cases) {
    // CompileRights writes its result into the group, so each case needs a fresh one.
    auto g = std::make_shared<Group>();
    g->Id = 9;
    g->Type = c.type;
    g->Owner = acl::Who::NewWhoFromId(1, std::nullopt);
    g->RightList = acl::RightList(c.rows.begin(), c.rows.end());
    GroupList list{g};
    CompileRights(list, c.caller ? &*c.caller : nullptr);
    EXPECT_EQ(Names(g->GeneratedRights), c.want) << c.name;
    EXPECT_EQ(g->RightList.size(), c.rows.size()) << c.name << ": generated rows are not stored";

    right::Check bagRead;
    bagRead.RightName = "bag_read";
    // The list holds one group, so a size of 1 means kept and 0 means filtered out.
    EXPECT_EQ(FilterRight(list, c.caller ? &*c.caller : nullptr, bagRead).size() == 1, c.listed)
        << c.name;
  }
}

TEST(GroupJson, OutputAndIndexDocument) {
  Group g;
  g.Id = 7;
  g.Version = 3;
  g.Type = "ambrel";
  g.Owner = acl::Who::NewWhoFromId(1, std::nullopt);
  // Both right fields are filled so that their absence from the index document below shows they
  // are left out, not merely empty.
  g.SystemRights["system.group"] = acl::SystemRight{};
  g.GeneratedRights = acl::AclItemRights{{"bag_read", std::make_shared<acl::RightItemApi>()}};
  const boost::json::value full = json::Encode(ObjectToApi(g));
  EXPECT_EQ(json::Write(full.at("group")),
            R"({"_id":7,"_version":3,"name":"","comment":"","displayname":{},"type":"ambrel"})");
  EXPECT_TRUE(full.as_object().contains("_generated_rights"));
  EXPECT_TRUE(full.at("_ip_subnet_filter").is_null());
  EXPECT_EQ(json::Write(full.at("_pseudonymization")),
            R"({"user":{"login":"","first_name":"","last_name":"","department":"","_emails":""}})");

  // Without a reference a lookup rendering names the group by nothing.
  const boost::json::value byRef =
      json::Encode(ObjectToApi(g, Output{.IDWithLookupReference = true}));
  EXPECT_FALSE(byRef.at("group").as_object().contains("_id"));
  EXPECT_FALSE(byRef.at("group").as_object().contains("lookup:_id"));

  const boost::json::value index = json::Encode(ObjectToApiIndex(g));
  EXPECT_EQ(index.at("group").at("_id"), 7);
  EXPECT_FALSE(index.as_object().contains("_generated_rights"));
  EXPECT_FALSE(index.as_object().contains("_system_rights"));
  // With no ACL rows on the group, the owner, user 1, is the only entry.
  EXPECT_EQ(json::Write(index.at("__who_bag_read")), R"(["user:1"])");
  EXPECT_EQ(json::Write(index.at("__who_preset")), "[]");
}

TEST(GroupJson, RecordInput) {
  struct Case {
    const char* name;
    const char* record;
    std::string want;  // "type|reference|filter" or the failure
  } cases[] = {
      {"defaults", R"({"group": {}})", "ambrel||"},
      {"trimmed reference and subnet", R"({"group": {"type": "custom", "reference": " r "},
        "_ip_subnet_filter": [" 10.0.0.0/8 ", "", "fd00::/8"]})",
       "custom|r|10.0.0.0/8 fd00::/8 "},
      {"blank reference", R"({"group": {"reference": "  "}})", "ambrel||"},
      {"bad subnet", R"({"_ip_subnet_filter": ["10.0.0.256/8"]})",
       "The subnet filter 10.0.0.256/8 is invalid"},
      {"bad rule", R"({"_auth_method_group_maps": {"sso": [{"method": "like", "value": "x"}]}})",
       R"(_auth_method_group_maps rule "like" unknown.)"},
  };
  for (const Case& c : cases) {
    std::string got;
    // Parsing, decoding and conversion share this try, so a failure in any of them becomes the
    // compared text.
    try {
      GroupApi api;
      json::Decode(json::ParseStrict(c.record), api);
      database::Tx none(global::Context(), nullptr);  // no lookups: no statement
      auto g = api.ApiToObject(none, nullptr);
      got = g->Type + "|" + g->Reference.value_or("") + "|";
      for (const auto& n : g->IPSubnetFilter) got += n + " ";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vyro::group
