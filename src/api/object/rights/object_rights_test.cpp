/*
 * Checks the compiling of rights and the questions answered from them on objects built in memory,
 * without a database. Small builders make principals, rows, object types and tags, and the row ids
 * stand for the rows when lists are compared. SessionOf supplies the context of the asking user.
 * Apart from the tests of compiling, CompiledRightList is filled by hand, so a failure there
 * points at the check and not at the gathering of rows.
 */
#include "api/object/rights/object_rights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/produce_config.h"
#include "api/bestmask/bestmask.h"
#include "api/collection/collection.h"
#include "api/datamodel/test_support.h"
#include "api/group/group.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "api/tag/tag.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::object {
namespace {

using pool::testing::SessionOf;  // 1 root, 2 in group 7, others plain

// User and Group set one of the two ids each. The rows and the principals asked about both come
// from them, so the two sides match by id.
std::shared_ptr<const acl::Who> User(int64_t id) { return acl::Who::NewWhoFromId(id, {}); }
std::shared_ptr<const acl::Who> Group(int64_t id) { return acl::Who::NewWhoFromId({}, id); }

// Filled by position: {10, Group(7), {"read"}, false, true, {5}} is row 10 for group 7, not
// sticky, active, and only for objects with tag 5.
struct RowSpec {
  int64_t id;
  std::shared_ptr<const acl::Who> who;
  std::vector<std::string> rights;
  bool sticky = false;
  bool active = true;
  std::vector<int64_t> anyTag{};  // the row's tag filter: one of these tags
};

// Each right gets an item of its own without parameters, which a test can change afterwards
// without touching the row's other rights. A row without tags in anyTag has an empty filter list
// and reaches every object.
std::shared_ptr<acl::Right> Row(const RowSpec& s) {
  auto r = std::make_shared<acl::Right>();
  r->Id = s.id;
  r->Who = s.who;
  r->Active = s.active;
  r->Sticky = s.sticky;
  r->Rights = acl::AclItemRights{};
  for (const auto& name : s.rights) r->Rights->emplace(name, std::make_shared<acl::RightItemApi>());
  for (int64_t t : s.anyTag) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = t;
    f->Any = true;
    r->TagfilterList.push_back(f);
  }
  return r;
}

std::shared_ptr<objecttype::Objecttype> Type(int64_t apiId) {
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = apiId;
  return ot;
}

// Fills the loaded tag record as well as its id, because CompileRightList takes the rows from the
// record and skips a tag that has none.
std::shared_ptr<ObjectTag> TagOf(int64_t id, acl::RightList rows = {}) {
  auto t = std::make_shared<tag::Tag>();
  t->Id = id;
  t->RightList = std::move(rows);
  auto ot = std::make_shared<ObjectTag>();
  ot->TagId = id;
  ot->tag = t;
  return ot;
}

std::vector<int64_t> Ids(const acl::RightList& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r->Id);
  return out;
}

// One object of each source of rights: tag 5 with row 1; pool rows 10
// (tag 5 only) and 11 (tag 6 only) and 12; collections with row 20 and,
// marked invalid, 21; a parent with rows 30 (sticky) and 31, the object
// with a private ACL and its own row 40 (tag 6 only) and 41.
struct Sources {
  std::shared_ptr<Object> parent = std::make_shared<Object>();
  std::shared_ptr<Object> o = std::make_shared<Object>();

  Sources() {
    auto p = std::make_shared<pool::Pool>();
    p->Id = 3;
    p->CompiledRightList = {Row({10, Group(7), {"read"}, false, true, {5}}),
                            Row({11, Group(7), {"write"}, false, true, {6}}),
                            Row({12, User(3), {"read"}})};
    auto valid = std::make_shared<collection::Collection>();
    valid->CompiledRightList = {Row({20, User(4), {"read"}})};
    auto invalid = std::make_shared<collection::Collection>();
    invalid->InvalidAcl = true;
    invalid->CompiledRightList = {Row({21, User(4), {"write"}})};
    // Stickiness is what separates the two parent rows: under the object's private ACL row 30
    // survives and row 31 goes.
    parent->RightList = {Row({30, Group(7), {"read"}, true}), Row({31, User(4), {"delete"}})};
    o->Objecttype = Type(4);
    o->Pool = p;
    o->Tags = {TagOf(5, {Row({1, User(6), {"read"}})})};
    o->Collections = std::make_shared<collection::CollectionList>();
    o->Collections->push_back(valid);
    o->Collections->push_back(invalid);
    o->Parent = parent;
    // The private ACL drops inherited rows only. Row 40 is missing from the results for another
    // reason: it wants tag 6 and the object has tag 5.
    o->PrivateAcl = true;
    o->RightList = {Row({40, User(4), {"acl"}, false, true, {6}}), Row({41, User(8), {"unlink"}})};
  }
};

TEST(ObjectRights, CompileRightListCollectsEverySourceInOrder) {
  Sources s;
  // Traced: tag row 1; pool rows 10 and 12, as 11 wants tag 6; collection row 20; sticky parent
  // row 30; own row 41. User 3 only supplies a context, since the compiling does not filter by
  // principal.
  EXPECT_EQ(Ids(CompileRightList(SessionOf(3), *s.o)),
            (std::vector<int64_t>{1, 10, 12, 20, 30, 41}))
      << "tag-filtered pool and own rows, the invalid collection and the parent's non-sticky row "
         "are left out";
  // With an open ACL parent row 31 comes back, while row 40 stays out by its tag filter.
  s.o->PrivateAcl = false;
  EXPECT_EQ(Ids(CompileObjectRightList(*s.o)), (std::vector<int64_t>{30, 31, 41}));

  // Without pool the object type's rows count, by the same tag filters.
  s.o->Pool = nullptr;
  auto ot = Type(4);
  // Row 50 accepts the object's tag 5, row 51 wants tag 9 and drops out. The pool has to be null
  // for these rows to be looked at.
  ot->CompiledRightList = {Row({50, User(3), {"read"}, false, true, {5}}),
                           Row({51, User(3), {"read"}, false, true, {9}})};
  s.o->Objecttype = ot;
  s.o->Collections = nullptr;
  EXPECT_EQ(Ids(CompileRightList(SessionOf(3), *s.o)), (std::vector<int64_t>{1, 50, 30, 31, 41}));
  // The pool is already null at this point, so taking the object type away leaves no base rows and
  // the compiling panics.
  s.o->Objecttype = nullptr;
  EXPECT_THROW(CompileRightList(SessionOf(3), *s.o), base::Panic);
}

TEST(ObjectRights, AssetRightOpensTheUnmanagedVersionsToEveryone) {
  auto all = std::make_shared<group::Group>();
  all->Id = 2;
  all->Reference = "system::all";
  // The group is found by its reference, and its id 2 then becomes the principal of the generated
  // row.
  const global::Context ctx =
      SessionOf(3).WithValue(group::kGroupListKey, group::SharedGroups{all});
  const std::vector<std::string> versions = {"image.preview", "video.small"};
  EXPECT_EQ(AssetRightForVersions(ctx, {}), nullptr);
  EXPECT_EQ(AssetRightForVersions(SessionOf(3), versions), nullptr) << "no cached groups";
  auto row = AssetRightForVersions(ctx, versions);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->Active);
  EXPECT_EQ(row->Who->GroupId, 2);
  EXPECT_EQ(row->Rights->size(), 2u);
  EXPECT_EQ(*row->GetRight("asset_download")->Versions, versions);
  EXPECT_TRUE(row->GetRight("asset_show")->ColumnApiIds->empty());

  // Without a compiled produce configuration no version is known to be
  // outside rights management: no asset row is added.
  EXPECT_TRUE(UnmanagedAssetVersions(ctx).empty());
  Object o;
  o.Objecttype = Type(4);
  // The object has a type but no rows, tags or collections, so an asset row would be the only
  // thing to appear.
  EXPECT_TRUE(CompileRightList(ctx, o).empty());

  // With one, every version without the flag counts once, also when it is
  // listed once per group of source extensions; flagged ones stay out.
  auto produce = std::make_shared<baseconfig::ProduceConfig>();
  const auto version = [](const std::string& name, bool managed) {
    baseconfig::ProduceVersionConfig v;
    v.Name = name;
    v.Rightsmanagement = managed;
    return v;
  };
  // Traced: "preview" is listed twice and counts once, "full" is managed and stays out, and
  // "pages" adds "pdf.pages".
  produce->Classes["image"].Versions = {version("preview", false), version("full", true),
                                        version("preview", false)};
  produce->Classes["pdf"].Versions = {version("pages", false)};
  baseconfig::BaseConfig bc;
  bc.ProduceConfigCompiled = produce;
  const global::Context configured = ctx.WithValue(baseconfig::kBaseConfigKey, bc);
  std::vector<std::string> unmanaged = UnmanagedAssetVersions(configured);
  // Sorted so that the comparison does not depend on the order in which the classes are walked.
  std::sort(unmanaged.begin(), unmanaged.end());
  EXPECT_EQ(unmanaged, (std::vector<std::string>{"image.preview", "pdf.pages"}));
  const acl::RightList compiled = CompileRightList(configured, o);
  // The object contributes no row of its own, so the single one must be the asset row, now that
  // groups and produce configuration are both in the context.
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0]->Who->GroupId, 2);

  // This is the row made above for "image.preview" and "video.small", so the two checks below
  // differ only in whether the version is listed. User 9 reaches it through group 2.
  o.CompiledRightList = {row};
  acl::Who member;
  member.UserId = 9;
  member.UserGroupIds = base::IntArr{2};
  right::Check show;
  show.RightName = "asset_show";
  show.Version = "video.small";
  EXPECT_TRUE(HasRight(ctx, &o, &member, show));
  show.Version = "video.original";
  EXPECT_FALSE(HasRight(ctx, &o, &member, show));
}

// Asks for single rights as different principals on one object. The session belongs to user 1, so
// root comes from the session for that user and from the cached groups for the others.
TEST(ObjectRights, HasRightByPrincipal) {
  auto rootGroup = std::make_shared<group::Group>();
  rootGroup->Id = 9;
  // The presence of the key is what makes the group a root group; its value stays empty.
  rootGroup->SystemRights["system.root"] = {};
  const global::Context ctx =
      SessionOf(1).WithValue(group::kGroupListKey, group::SharedGroups{rootGroup});
  Object o;
  o.Objecttype = Type(4);
  o.Owner = User(3);
  // Row 4 is the inactive one: it names user 4 and "delete", yet must grant nothing.
  o.CompiledRightList = {Row({1, Group(7), {"read"}}), Row({2, User(5), {"write"}}),
                         Row({3, User(6), {"unlink"}}),
                         Row({4, User(4), {"delete"}, false, false})};
  acl::Who inGroup7;
  inGroup7.UserId = 2;
  inGroup7.UserGroupIds = base::IntArr{7};
  acl::Who inRootGroup;
  inRootGroup.UserId = 11;
  inRootGroup.UserGroupIds = base::IntArr{9};
  // User 1 is root by the session and group 9 by its own rights. Users 3 to 6 are in no group
  // here, so ownership or a row has to decide for them.
  const acl::Who sessionRoot = *User(1), owner = *User(3), writer = *User(5), unlinker = *User(6),
                 inactive = *User(4), group7 = *Group(7), rootGroupWho = *Group(9);
  struct Case {
    const acl::Who* who;
    const char* right;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "read", false},
      {&sessionRoot, "change_owner", true},
      {&inRootGroup, "unlink", true},
      {&rootGroupWho, "write", true},
      {&owner, "read", true},
      {&owner, "write", true},
      {&owner, "delete", true},
      {&owner, "acl", true},
      {&owner, "change_owner", false},
      {&owner, "unlink", false},
      {&inGroup7, "read", true},
      {&inGroup7, "write", false},
      {&group7, "read", true},
      {&writer, "read", true},  // write is higher on the ladder of read
      {&writer, "delete", false},
      {&unlinker, "unlink", true},
      {&unlinker, "read", false},
      {&inactive, "delete", false},
  };
  for (const Case& c : cases) {
    right::Check check;
    check.RightName = c.right;
    EXPECT_EQ(HasRight(ctx, &o, c.who, check), c.want)
        << (c.who != nullptr ? c.who->String() : "<none>") << " " << c.right;
  }
  right::Check read;
  read.RightName = "read";
  // A missing object is an error of the caller, unlike a missing principal, which the first case
  // expects to hold nothing.
  EXPECT_THROW(HasRight(ctx, nullptr, &owner, read), base::Panic);
}

// Objects 101 to 104: 101 read by user 3, 102 read by nobody, 103 read by
// user 3 with mask 7 granted, 104 owned by user 3.
ObjectList LoadedList() {
  // The objects differ in one respect each, so the kept ids show which check decided. Object 104
  // has no rows at all and can only be read through its owner.
  ObjectList list;
  for (int64_t sid : {101, 102, 103, 104}) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    o->Objecttype = Type(4);
    list.push_back(o);
  }
  list[0]->CompiledRightList = {Row({1, User(3), {"read"}})};
  auto mask = std::make_shared<acl::RightItemApi>();
  // The "mask" right counts for the masks listed here, so it answers a check for API id 7.
  mask->CompiledMaskIds = base::IntArr{7};
  auto withMask = Row({2, User(3), {"read"}});
  withMask->Rights->emplace("mask", mask);
  list[2]->CompiledRightList = {withMask};
  list[3]->Owner = User(3);
  return list;
}

TEST(ObjectRights, LoadChecksAndFiltersForTheSessionUser) {
  auto dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& t = datamodel::testing::AddTable(*dm, "book", 4);
  // The mask is a reference into the data model, so dm must live as long as the cases use it.
  const datamodel::Mask& m7 = datamodel::testing::AddMask(t, "seven", 7);
  const ObjectList list = LoadedList();
  auto sids = [](const ObjectList& l) {
    std::vector<int64_t> out;
    for (const auto& o : l) out.push_back(o->SystemObjectId);
    return out;
  };
  struct Case {
    int64_t user;
    const datamodel::Mask* mask;
    std::vector<int64_t> kept;
    const char* refused;  // the first refusal: right and object
    int64_t refusedSid;
  };
  // Traced for user 3 with mask 7: 101 can be read but has no mask right, 102 fails on "read", 103
  // passes both, and 104 can be read by its owner but has no mask right. The check stops at 101,
  // the first in list order, while the filter goes on and keeps 103.
  const Case cases[] = {
      {3, nullptr, {101, 103, 104}, "read", 102},
      {3, &m7, {103}, "mask", 101},  // the owner holds no "mask" of its own
      {1, &m7, {101, 102, 103, 104}, nullptr, 0},
      {5, nullptr, {}, "read", 101},
  };
  for (const Case& c : cases) {
    const global::Context ctx = SessionOf(c.user);
    EXPECT_EQ(sids(FilterReadRight(ctx, list, c.mask)), c.kept) << "user " << c.user;
    try {
      CheckLoadRights(ctx, list, c.mask);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refused, nullptr) << "user " << c.user << ": no refusal";
    } catch (const verrors::ObjectInsufficientRightsError& e) {
      // Has to stop the test: GetRight is compared with c.refused next, which would be null for a
      // case without a refusal.
      ASSERT_NE(c.refused, nullptr) << e.what();
      EXPECT_EQ(e.GetRight(), c.refused);
      EXPECT_EQ(e.GetSystemObjectID(), c.refusedSid);
      EXPECT_EQ(e.kDecl.status, 403);
    }
  }
  // Without a session user nothing passes.
  EXPECT_TRUE(FilterReadRight(global::Context(), list, nullptr).empty());
  // The list must not be empty for this to throw, as the check runs per object.
  EXPECT_THROW(CheckLoadRights(global::Context(), list, nullptr),
               verrors::ObjectInsufficientRightsError);
}

std::string Names(const std::optional<acl::AclItemRights>& rights) {
  if (!rights) return "<none>";
  std::string out;
  for (std::string_view name : kGeneratedRightNames) {
    auto it = rights->find(name);
    if (it == rights->end()) continue;
    out += std::string(name);
    if (it->second->Grantable) out += "+";
    out += " ";
  }
  return out;
}

TEST(ObjectRights, GeneratedRightsOfTheSessionUser) {
  Object o;
  o.Objecttype = Type(4);
  o.Owner = User(3);
  // One row gives user 5 two names: "write" directly and "read" because write ranks above it. Both
  // are answered by the same item, so both show the "+".
  auto grantableWrite = Row({1, User(5), {"write"}});
  grantableWrite->Rights->at("write")->Grantable = true;
  auto ofOtherType = Row({2, User(5), {"delete"}});
  ofOtherType->PoolId = 3;  // object type ids restrict the rows of pools
  // The object is of type 4, so a "delete" limited to type 9 must not show up for user 5.
  ofOtherType->Rights->at("delete")->ObjecttypeApiIds = base::IntArr{9};
  o.CompiledRightList = {grantableWrite, ofOtherType, Row({3, User(3), {"unlink"}}),
                         Row({4, Group(7), {"change_owner"}})};
  struct Case {
    int64_t user;
    const char* names;
  };
  // User 3 gets the owner's four names without a row and "unlink" from row 3, but not
  // "change_owner". User 2 gets "change_owner" through group 7, and user 6 has no row and ends
  // with an empty map.
  const Case cases[] = {
      {1, "read write delete acl change_owner unlink "},
      {3, "read write delete acl unlink "},
      {5, "read+ write+ "},  // delete is granted for another object type only
      {2, "change_owner "},
      {6, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(CompileGeneratedRights(SessionOf(c.user), o)), c.names) << "user " << c.user;
  }
  EXPECT_EQ(Names(CompileGeneratedRights(global::Context(), o)), "<none>");
  auto root = CompileGeneratedRights(SessionOf(1), o);
  EXPECT_FALSE(root->at("read")->Grantable.has_value()) << "root's rights carry no parameters";
}

// Walks one filter list with changing tags, pool and object type. The order of the filters is part
// of what is tested, since the first that passes wins.
TEST(ObjectRights, BestMaskIsTheFirstPassingBestFilter) {
  auto dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& book = datamodel::testing::AddTable(*dm, "book", 4);
  // These two flags switch on the pool and tag conditions for "book". "note" leaves them unset,
  // which the last check relies on.
  book.Pool = true;
  book.Tags = true;
  datamodel::Table& note = datamodel::testing::AddTable(*dm, "note", 5);
  const datamodel::Mask& a = datamodel::testing::AddMask(book, "a", 41);
  const datamodel::Mask& b = datamodel::testing::AddMask(book, "b", 42);
  const datamodel::Mask& c = datamodel::testing::AddMask(book, "c", 43);
  const datamodel::Mask& n = datamodel::testing::AddMask(note, "n", 51);
  auto pool3 = std::make_shared<pool::Pool>();
  pool3->Id = 3;
  auto pool4 = std::make_shared<pool::Pool>();
  pool4->Id = 4;
  // Builds a filter list that accepts objects with the given tag; used both as an include and as
  // an exclude.
  auto tagged = [](int64_t tag) {
    tagfilter::TagfilterList l;
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = tag;
    f->Any = true;
    l.push_back(f);
    return l;
  };
  auto filter = [](const datamodel::Mask& m, std::shared_ptr<pool::Pool> p, bool best,
                   tagfilter::TagfilterList include = {}, tagfilter::TagfilterLists ex = {}) {
    auto f = std::make_shared<bestmask::MaskFilter>();
    f->Mask = &m;
    f->Pool = std::move(p);
    f->BestMask = best;
    f->TagfilterInclude = std::move(include);
    f->TagfilterExcludes = std::move(ex);
    return f;
  };
  const tagfilter::TagfilterList t5 = tagged(5), t6 = tagged(6);
  // For a "book" object in pool 3 the first three never pass: wrong table, wrong pool, not a best
  // filter. What remains is a for tag 5, b for tag 6 without tag 5, and c for objects with neither
  // tag.
  const bestmask::BestMaskFilter filters{
      filter(n, nullptr, true),         filter(a, pool4, true),
      filter(c, pool3, false),          filter(a, pool3, true, t5),
      filter(b, pool3, true, t6, {t5}), filter(c, pool3, true, {}, {t5, t6})};
  Object o;
  o.Objecttype = Type(4);
  o.Pool = pool3;
  struct Case {
    std::vector<int64_t> tags;
    const datamodel::Mask* want;
  };
  // Traced for {5, 6}: the fourth filter accepts tag 5 and ends the search with a. For {7}, a and
  // b fail their includes, and c has an empty include and no matching exclude. An object without
  // tags reaches c the same way.
  const Case cases[] = {
      {{5}, &a},                // the first best filter of the pool that accepts tag 5
      {{5, 6}, &a},             // b accepts tag 6 but excludes tag 5
      {{6}, &b},    {{7}, &c},  // the unconditional one excludes both earlier filters
      {{}, &c},
  };
  for (const Case& cs : cases) {
    o.Tags.clear();
    for (int64_t t : cs.tags) o.Tags.push_back(TagOf(t));
    EXPECT_EQ(BestMask(o, filters), cs.want) << cs.tags.size() << " tags";
  }
  o.Tags = {TagOf(6)};
  // In pool 4 the second filter applies. It has no tag condition, so a is chosen although tag 6
  // would lead to b in pool 3.
  o.Pool = pool4;
  EXPECT_EQ(BestMask(o, filters), &a);
  auto pool5 = std::make_shared<pool::Pool>();
  pool5->Id = 5;
  o.Pool = pool5;
  EXPECT_EQ(BestMask(o, filters), nullptr) << "no filter of the pool";
  // No filter is for table 6, so the search ends empty before pool or tags are looked at.
  o.Objecttype = Type(6);
  EXPECT_EQ(BestMask(o, filters), nullptr) << "no filter of the table";
  // A table without pools and tags: its first best filter, whatever the
  // object's pool and tags.
  o.Objecttype = Type(5);
  // The object still has pool 5 and tag 6, and the filter for n names no pool. It passes because
  // "note" asks for neither.
  EXPECT_EQ(BestMask(o, filters), &n);
}

}  // namespace
}  // namespace vyro::object
