/*
 * Tests the right checks without a database, on contexts built in memory from a session, a small
 * data model, lookups and the right catalogue. Fault turns a thrown error into text, so the tables
 * compare code and message in one string. The list tests put a faulty entry before another one and
 * then look at the rows of both, which shows that the check went on after the first fault and
 * which rows it cleaned.
 */
#include "api/rightcheck/rightcheck.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/acl/errors.h"
#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/datamodel/test_support.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::rightcheck {
namespace {

using global::Context;

// Returns an empty string when nothing is thrown. Only base::Error is caught; another exception
// type escapes and fails the test.
std::string Fault(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.ErrorCode() + ": " + e.Message();
  }
  return "";
}

// A null user still yields a session, which is the "session without user" case; a context with no
// session at all is a bare Context().
Context WithUser(std::shared_ptr<user::User> u) {
  user::Session s;
  // The id must be read before the pointer is moved away in the next step.
  if (u != nullptr) s.UserId = u->Id;
  s.User = std::move(u);
  return Context().WithValue(user::kSessionKey, std::move(s));
}

// Each name becomes a system right without parameters. The group list is set but empty, so the
// user's rights come from SystemRights alone.
std::shared_ptr<user::User> UserWith(std::vector<std::string> rights) {
  auto u = std::make_shared<user::User>();
  u->Id = 4;
  u->CompiledGroupList = user::GroupList{};
  for (auto& r : rights) u->SystemRights[r] = acl::SystemRight{};
  return u;
}

// An empty list of names is tried with and without root, because it must ask for root and not let
// everyone pass.
TEST(Require, SessionAndSystemRights) {
  const std::string noSession = "AuthSessRequired: This call requires an authenticated session";
  struct Case {
    const char* name;
    Context ctx;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {"no session", Context(), {"system.group"}, noSession},
      {"a session without user", WithUser(nullptr), {}, noSession},
      {"root passes anything", WithUser(UserWith({"system.root"})), {"system.group"}, ""},
      {"root passes an empty list", WithUser(UserWith({"system.root"})), {}, ""},
      {"one of the names",
       WithUser(UserWith({"system.tagmanager"})),
       {"system.group", "system.tagmanager"},
       ""},
      {"none held: the names and root",
       WithUser(UserWith({"system.tagmanager"})),
       {"system.group", "system.user"},
       R"(SystemRightRequired: One of the system rights ["system.group, system.user, system.root"] is required.)"},
      {"an empty list asks for root",
       WithUser(UserWith({"system.group"})),
       {},
       R"(SystemRightRequired: One of the system rights ["system.root"] is required.)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = c.names;
    EXPECT_EQ(Fault([&] { Require(c.ctx, names); }), c.want) << c.name;
    // Require adds "system.root" to its own copy; the caller's list must not grow.
    EXPECT_EQ(names, c.names) << c.name;
    // RequireUser looks at no rights, so it may fail only in the cases without a session user. A
    // user who holds none of the names still passes it.
    const bool anonymous = c.want == noSession;
    EXPECT_EQ(Fault([&] { RequireUser(c.ctx); }), anonymous ? noSession : "") << c.name;
  }
}

// Sets the parameter definition, because values without one are skipped by the check and each case
// would pass.
acl::SystemRightParam Param(std::string type) {
  acl::SystemRightParam p;
  p.Param = right::Param{.Name = "p", .Type = std::move(type)};
  return p;
}

// The instance knows object type 5, column 12, pool 1 and two file versions, and each case holds
// values inside or outside that set.
TEST(CheckSystemRights, ValuesAgainstTheInstance) {
  auto dm = std::make_shared<datamodel::Datamodel>();
  datamodel::testing::AddColumn(datamodel::testing::AddTable(*dm, "book", 5), "title", "text", 12);
  auto lookups = std::make_shared<acl::CheckLookups>();
  lookups->ObjecttypeMasks = {{5, {}}};
  lookups->PoolIds = {1};
  // The flag tells whether the version is under rights management. "image.small" exists but is
  // rejected because its flag is false.
  lookups->FileVersions = {{"image.preview", true}, {"image.small", false}};
  const Context ctx =
      Context().With(datamodel::kCurrentKey, dm).With(acl::kCheckLookupsKey, lookups);

  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> texts;
    std::vector<int64_t> ids;
    std::string want;
  } cases[] = {
      {"known version", "preview-versions", {"image.preview"}, {}, ""},
      {"version without rights management",
       "preview-versions",
       {"image.small"},
       {},
       R"(SystemRightWrongValue: The system right "plugin.x.p" has a wrong value "image.small".)"},
      {"known column", "uxo-column-select", {}, {12}, ""},
      {"unknown column",
       "uxo-column-select",
       {},
       {13},
       R"(SystemRightWrongValue: The system right "plugin.x.p" has a wrong value "13".)"},
      {"object type 0",
       "objecttype-select",
       {},
       {5, 0},
       R"(SystemRightWrongValue: The system right "plugin.x.p" has a wrong value "0".)"},
      {"unknown pool",
       "pool-select",
       {},
       {1, 3},
       R"(SystemRightWrongValue: The system right "plugin.x.p" has a wrong value "3".)"},
      {"other types are not examined", "bool", {"anything"}, {99}, ""},
  };
  // Each case fills both lists, but the check reads just the one that belongs to the type. For {5,
  // 0} as object types, 5 is found and 0 is the value reported.
  for (const Case& c : cases) {
    acl::SystemRightParam p = Param(c.type);
    p.StringList = c.texts;
    p.Int64List = c.ids;
    acl::SystemRights rights;
    // The reported name is built from these two map keys, giving "plugin.x.p".
    rights["plugin.x"].Params["p"] = p;
    EXPECT_EQ(Fault([&] { checkSystemRights(ctx, rights); }), c.want) << c.name;
  }
  EXPECT_EQ(Fault([&] { checkSystemRights(ctx, acl::SystemRights{}); }), "");
}

// The lookups stay empty, so any pool id is unknown, while the right catalogue is loaded for the
// row checks.
TEST(CheckUserList, SystemRightsFirstThenRowsCleanedForEveryUser) {
  auto lookups = std::make_shared<acl::CheckLookups>();
  const Context ctx = Context()
                          .With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})))
                          .With(acl::kCheckLookupsKey, lookups);
  // Builds a user with one ACL row holding one right. "link" is not accepted in the user context,
  // so cleaning leaves that row empty.
  auto withRow = [](const char* right) {
    auto u = std::make_shared<user::User>();
    auto row = std::make_shared<acl::Right>();
    row->Rights = acl::AclItemRights{{right, std::make_shared<acl::RightItemApi>()}};
    u->RightList = {row};
    return u;
  };
  auto bad = withRow("write");
  acl::SystemRightParam pool = Param("pool-select");
  pool.Int64List = std::vector<int64_t>{7};
  bad->SystemRights["plugin.x"].Params["p"] = pool;
  auto other = withRow("link");
  // The order matters: the wrong pool value of the first user must win over the row fault of the
  // second.
  std::vector<std::shared_ptr<user::User>> users{bad, other};
  EXPECT_EQ(Fault([&] { CheckUserList(ctx, users); }),
            R"(SystemRightWrongValue: The system right "plugin.x.p" has a wrong value "7".)");
  // The first user's rows were not reached; the second's were cleaned.
  EXPECT_EQ(bad->RightList[0]->Rights->size(), 1u);
  // An empty row proves that the second user was checked although the first had already failed.
  EXPECT_TRUE(other->RightList[0]->Rights->empty());
}

// The accepted tag comes first and two faulty ones follow, so the test sees both which fault is
// kept and that the last tag is still cleaned.
TEST(CheckTagList, EveryTagCheckedInTheTagContext) {
  const Context ctx =
      Context().With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
  auto withRow = [](const char* right) {
    auto t = std::make_shared<tag::Tag>();
    auto row = std::make_shared<acl::Right>();
    row->Rights = acl::AclItemRights{{right, std::make_shared<acl::RightItemApi>()}};
    t->RightList = {row};
    return t;
  };
  // "bag_read" and "link" are group rights, unknown to tags.
  tag::TagList tags{withRow("read"), withRow("bag_read"), withRow("link")};
  EXPECT_EQ(Fault([&] { CheckTagList(ctx, tags); }),
            R"(UnknownRight: The right "bag_read" is not known in context "tag"".)");
  // An accepted right survives the cleaning.
  EXPECT_EQ(tags[0]->RightList[0]->Rights->size(), 1u);
  EXPECT_TRUE(tags[1]->RightList[0]->Rights->empty());
  EXPECT_TRUE(tags[2]->RightList[0]->Rights->empty()) << "examined after the first fault";
  EXPECT_EQ(Fault([&] { CheckTagList(ctx, tag::TagList{withRow("acl")}); }), "");
}

// Covers the defaults filled into an accepted right, a conflict inside one row, and an unknown
// right behind that conflict.
TEST(CheckObjectList, EveryObjectCheckedInTheObjectContext) {
  const Context ctx =
      Context().With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
  // Takes several rights for a single row, since the choice conflict needs both alternatives in
  // the same row.
  auto withRow = [](std::vector<const char*> rights) {
    auto o = std::make_shared<object::Object>();
    auto row = std::make_shared<acl::Right>();
    row->Rights.emplace();
    for (const char* r : rights) (*row->Rights)[r] = std::make_shared<acl::RightItemApi>();
    o->RightList = {row};
    return o;
  };
  // "read" and "write" are alternatives of one choice; "bag_read" is a pool
  // right; "asset_show" takes the grant flag and its versions.
  object::ObjectList objects{withRow({"asset_show"}), withRow({"read", "write"}),
                             withRow({"bag_read"})};
  const std::string fault = Fault([&] { CheckObjectList(ctx, objects); });
  // Either alternative may be the one named, so both texts are accepted. What counts is that the
  // conflict of the second object wins over the unknown right of the third.
  EXPECT_TRUE(fault == R"(ChoiceNotUnique: Only one right in choice "access[read]" can be set)" ||
              fault == R"(ChoiceNotUnique: Only one right in choice "access[write]" can be set)")
      << fault;
  const acl::RightItemApi& show = *objects[0]->RightList[0]->Rights->at("asset_show");
  // The posted item set neither field; the check filled in a false grant flag and an empty version
  // list.
  EXPECT_EQ(show.Grantable, std::optional<bool>(false));
  EXPECT_EQ(show.Versions, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(objects[1]->RightList[0]->Rights->size(), 2u) << "both alternatives stay";
  EXPECT_TRUE(objects[2]->RightList[0]->Rights->empty()) << "examined after the first fault";
  EXPECT_EQ(Fault([&] {
              // A null entry in the list is passed over without a fault.
              CheckObjectList(ctx, object::ObjectList{withRow({"delete"}), nullptr});
            }),
            "");
}

}  // namespace
}  // namespace vyro::rightcheck
