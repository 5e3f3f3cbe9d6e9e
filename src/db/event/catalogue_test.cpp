/*
 * Checks the catalogue tables against each other and against a hand-written list of groups, type
 * counts and flags. A type added to or moved in the catalogue means changing the expected numbers
 * here as well.
 */
#include "db/event/catalogue.h"

#include <gtest/gtest.h>

#include "db/event/event.h"

namespace vyro::event {
namespace {

using Names = std::vector<std::string>;

TEST(Catalogue, NumbersAndNames) {
  EXPECT_EQ(ToString(REINDEX_INDEX_PURGED), "REINDEX_INDEX_PURGED");
  EXPECT_EQ(REINDEX_INDEX_PURGED, 25);
  // These are no type, the custom plugin number, the first number past the end, and a negative
  // one.
  for (EventType outside : {0, 1, 53, -2}) EXPECT_EQ(ToString(outside), "") << outside;
  // Every number from 2 to 52 is one type, found again by its name.
  ASSERT_EQ(TypesByNumber().size(), 51u);
  // 2 to 52 makes 51 numbers. Two types sharing a name would leave this map smaller than the one
  // by number.
  ASSERT_EQ(TypesByName().size(), 51u);
  for (EventType t = 2; t <= 52; ++t) {
    // at() throws for a missing number, so a gap in the range fails the test.
    const EventDefT& def = TypesByNumber().at(t);
    EXPECT_EQ(TypesByName().at(def.Name), def) << t;
  }
  EXPECT_EQ(TypeDef(53), EventDefT{});
}

TEST(Catalogue, GroupsAndFlags) {
  // The counts in types add up to 51 over the nine cases, so no built-in type is left out. Both
  // name lists are compared with the output of Names and must be in its byte order.
  struct Case {
    GroupType group;
    const char* name;
    size_t types;
    Names withUser;  // sorted
    Names pollable;  // sorted
  } cases[] = {
      {GROUP_ADMIN,
       "ADMIN",
       4,
       {"BACKUP_DONE", "BACKUP_FAILED", "BASE_CONFIG_ERROR", "BASE_CONFIG_UPDATE"},
       {"BACKUP_DONE", "BACKUP_FAILED", "BASE_CONFIG_UPDATE"}},
      {GROUP_DOWNLOAD,
       "DOWNLOAD",
       3,
       {"FILE_DOWNLOAD", "FILE_DOWNLOAD_ERROR", "OBJECT_DOWNLOAD"},
       {}},
      {GROUP_EXPORT,
       "EXPORT",
       7,
       {"EXPORT_FAILED", "EXPORT_FINISH", "EXPORT_FINISH_EMPTY", "EXPORT_START", "EXPORT_TRANSPORT",
        "EXPORT_TRANSPORT_FAILED", "EXPORT_TRANSPORT_FINISH"},
       {}},
      {GROUP_FRONTEND, "FRONTEND", 3, {"DETAIL_VIEW", "SEARCH"}, {}},
      {GROUP_INDEX, "INDEX", 9, {}, {}},
      {GROUP_LOGIN_LOGOUT,
       "LOGIN_LOGOUT",
       6,
       {"LDAP_DEBUG", "LDAP_ERROR", "SAML_DEBUG", "SAML_ERROR", "USER_LOGIN", "USER_LOGOUT"},
       {}},
      {GROUP_PLUGIN, "PLUGIN", 0, {}, {}},
      {GROUP_SYSTEM,
       "SYSTEM",
       16,
       {"OBJECT_DELETE", "OBJECT_INSERT", "OBJECT_UPDATE"},
       {"OBJECT_DELETE", "OBJECT_INSERT", "OBJECT_UPDATE"}},
      {GROUP_UPLOAD, "UPLOAD", 3, {"FILE_UPLOAD", "FILE_UPLOAD_ERROR", "FILE_UPLOAD_REMOTE"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupDefT g = GroupDef(c.group);
    EXPECT_EQ(g.Name, c.name);
    EXPECT_EQ(GroupsByName().at(c.name), g);
    EventDefTs types = TypesByName().ByGroup(c.group);
    EXPECT_EQ(types.size(), c.types);
    // Compares two separate routes: EventNames walks the type array and matches by group name,
    // ByGroup walks the map and matches by number.
    EXPECT_EQ(g.EventNames(), types.Names());
    EXPECT_EQ(types.Filter([](const EventDefT& d) { return d.User; }).Names(), c.withUser);
    EXPECT_EQ(types.Filter([](const EventDefT& d) { return d.Pollable; }).Names(), c.pollable);
    EXPECT_EQ(types.Filter().size(), c.types);
  }
  EXPECT_EQ(GroupDef(GROUP_ADMIN).EventNames(),
            (Names{"BACKUP_DONE", "BACKUP_FAILED", "BASE_CONFIG_ERROR", "BASE_CONFIG_UPDATE"}));

  std::vector<GroupDefT> groups = Groups();
  ASSERT_EQ(groups.size(), 9u);
  // Holds because the group numbers follow the alphabetical order of the names; a new group that
  // breaks this order fails here.
  for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].Type, GroupType(i + 1));
  EXPECT_EQ(groups.front().Name, "ADMIN");
  EXPECT_EQ(groups.back().Name, "UPLOAD");
}

TEST(Catalogue, GroupOfAnEvent) {
  // Group looks at Type alone, so TypeDB can stay empty.
  Event e;
  e.Type = OBJECT_DELETE;
  EXPECT_EQ(e.Group(), (GroupDefT{"SYSTEM", GROUP_SYSTEM}));
  e.Type = 1;  // a custom plugin type: known by name only
  EXPECT_EQ(e.Group(), GroupDefT{});
}

}  // namespace
}  // namespace vyro::event
