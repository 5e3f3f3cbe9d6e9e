/*
 * Checks the in-memory side of pools without a database: tree building, inheritance of settings,
 * compiled rights and the checks before saving and deleting. Most tests start from the five pools
 * of Tree, put rows, owners or tags on some of them, compile for a session and compare the result
 * as a short text. Changes to a pool made after Tree take effect when something is compiled again,
 * so the tests set up first and compile afterwards. The largest test compares compiling a whole
 * list in one pass with compiling each pool by itself.
 */
#include "api/pool/pool.h"

#include <gtest/gtest.h>

#include "api/acl/errors.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_rights.h"
#include "api/pool/pool_testing.h"
#include "api/tag/tag.h"
#include "api/user/user.h"

namespace vyro::pool {
namespace {

using global::Context;

// NewWhoFromId takes a user id and a group id; this helper and GroupWho each fill one and leave
// the other unset.
std::shared_ptr<const acl::Who> UserWho(int64_t id) {
  return acl::Who::NewWhoFromId(id, std::nullopt);
}
std::shared_ptr<const acl::Who> GroupWho(int64_t id) {
  return acl::Who::NewWhoFromId(std::nullopt, id);
}

std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who,
                                std::vector<std::string> rights, bool sticky = false) {
  // The row gets no Id, so tests that tell rows apart by id must set one themselves.
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->Sticky = sticky;
  r->Who = std::move(who);
  // Rights is optional: emplace() makes it an empty map, so the loop below can fill it and a row
  // without names still has a map.
  r->Rights.emplace();
  for (const std::string& name : rights) {
    r->Rights->emplace(name, std::make_shared<acl::RightItemApi>());
  }
  return r;
}

std::shared_ptr<Pool> NewPool(int64_t id, std::optional<int64_t> parent, std::string ref = "") {
  auto p = std::make_shared<Pool>();
  p->Id = id;
  p->IdParent = parent;
  p->Name = loca::LocaValue{{"en-US", "pool " + std::to_string(id)}};
  // A reference also makes the pool a system pool, which changes the rights that root and owners
  // get on it.
  if (!ref.empty()) {
    p->Reference = ref;
    p->IsSystemPool = true;
  }
  // User 1 owns every pool by default, so users 2 and 3 gain nothing by ownership unless a test
  // changes the owner.
  p->Owner = UserWho(1);
  return p;
}

// Session users: root (1), user 2 in group 7, user 3 alone.
Context SessionAs(int64_t id) { return testing::SessionOf(id); }

// system:root (1) with system:standard (2) and system:none (3); 10 below
// 2, 11 below 10.
PoolList Tree(const Context& ctx) {
  PoolList list{NewPool(1, std::nullopt, "system:root"), NewPool(2, 1, "system:standard"),
                NewPool(3, 1, "system:none"), NewPool(10, 2), NewPool(11, 10)};
  // Links the pools through their IdParent values; before this call they are separate objects
  // without Parent.
  list.BuildTree(ctx);
  return list;
}

std::string Names(const acl::AclItemRights& rights) {
  std::string out;
  for (const auto& [name, item] : rights) out += (out.empty() ? "" : " ") + name;
  return out;
}

TEST(PoolTree, PathsAndMissingParents) {
  PoolList list = Tree(Context());
  EXPECT_EQ(list.ById(1)->Depth(), 0);
  EXPECT_EQ(list.ById(1)->Level(), 1);
  // Level is Depth plus one and counts the pool itself: 1, 2, 10, 11 makes four.
  EXPECT_EQ(list.ById(11)->Level(), 4);
  EXPECT_EQ(list.ById(11)->Path().front()->Id, 1);
  EXPECT_TRUE(list.ById(10)->HasChildren);
  EXPECT_FALSE(list.ById(11)->HasChildren);
  // Must hold before the index below is used, hence the assertion that ends the test.
  ASSERT_EQ(list.ById(1)->ChildPools().size(), 2u);
  EXPECT_EQ(list.ById(1)->ChildPools()[1]->Id, 3) << "children keep the list order";
  EXPECT_EQ(list.ById(10)->String(), "[pool:10/2 sys:false] pool 10");
  EXPECT_EQ(list.ById(1)->String(), "[pool:1/null sys:true] pool 1");

  // Parent 10 is not in the list, so pool 11 is treated as the top of its own path and no error is
  // raised.
  PoolList orphan{NewPool(11, 10)};
  orphan.BuildTree(Context());
  EXPECT_EQ(orphan[0]->Parent, nullptr);
  EXPECT_EQ(orphan[0]->Path().size(), 1u);
}

TEST(PoolTree, InheritedWatermarkAndMappings) {
  PoolList list = Tree(Context());
  list.ById(2)->WatermarkImage = 99;
  list.ById(2)->WatermarkParams.Gravity = "se";
  list.ById(10)->WatermarkParams.Gravity = "n";  // params travel with the file only
  // Pool 11 has no file, and neither has 10, so the search goes up to pool 2 and returns its file
  // 99 along with its gravity "se". The "n" of pool 10 is passed over because that pool has no
  // file to go with it.
  auto wm = list.ById(11)->CompiledWatermark();
  ASSERT_TRUE(wm);
  EXPECT_EQ(wm->first->Id, 99);
  EXPECT_EQ(wm->second.CompileGravity(), "SouthEast");
  // Inheritance runs downwards: pool 1 does not see the file of its child.
  EXPECT_FALSE(list.ById(1)->CompiledWatermark());

  for (const auto& p : list) p->setMappings(nullptr);
  EXPECT_EQ(list.ById(1)->MappingDcExportS, "objecttype") << "an empty word at the top";
  // Pools 11, 10 and 2 have no word of their own to offer, so the answer is the one of pool 1.
  EXPECT_EQ(list.ById(11)->CompileMappingDcExport().Word, "objecttype");
  list.ById(10)->MappingDcExportS = "none";
  // The nearest explicit word wins for 11, while pool 2, which lies above the change, keeps its
  // result.
  EXPECT_EQ(list.ById(11)->CompileMappingDcExport().Word, "none");
  EXPECT_EQ(list.ById(2)->CompileMappingDcExport().Word, "objecttype");

  PoolWatermarkParams odd;
  odd.Gravity = "x";
  // A gravity that is no known short form is passed through unchanged.
  EXPECT_EQ(odd.CompileGravity(), "x");
}

// The request's tags 5 (sticky), 6 and 7, all enabled.
tag::TagList GlobalTags() {
  tag::TagList tags;
  for (int64_t id : {5, 6, 7}) {
    auto t = std::make_shared<tag::Tag>();
    t->Id = id;
    t->Enabled = true;
    t->Sticky = id == 5;
    tags.push_back(t);
  }
  return tags;
}

TEST(PoolTree, TagSettingsKeepStickyOnesThroughPrivateLevels) {
  const tag::TagList tags = GlobalTags();
  const Context ctx = Context().WithValue(tag::kTagListKey, tags);
  PoolList list = Tree(ctx);
  Pool& p10 = *list.ById(10);
  p10.PrivateTags = true;
  // Both settings leave Enabled unset, which is why tag 6 comes out disabled below.
  for (int64_t id : {5, 6}) {
    auto s = std::make_shared<privatetag::Tag>();
    s->TagId = id;
    s->IsDefault = true;
    p10.Tags.push_back(s);
  }
  std::string got;
  for (const auto& t : list.ById(11)->CompileTags(ctx)) {
    got += std::to_string(t->TagId) + ":" + t->Origin + (t->Enabled ? "+" : "-") +
           (t->IsDefault ? "d " : " ");
  }
  // Tag 5 is sticky in the request's list, so it stays enabled and ignores the default set by pool
  // 10. Tag 6 takes the setting of pool 10. Tag 7 has no setting at the private level and is added
  // as disabled.
  EXPECT_EQ(got, "5:tags+ 6:pool:10-d 7:tags-filled- ");
}

TEST(PoolRights, PrivateAclCutsAllButStickyRows) {
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "not sticky");
    PoolList list = Tree(Context());
    list.ById(2)->RightList = {Row(GroupWho(7), {"bag_read"}, sticky)};
    // Pool 10 stops inheriting here, so the row of pool 2 gets to 10 and 11 only when it is
    // sticky.
    list.ById(10)->PrivateAcl = true;
    list.CompileRights(SessionAs(2));
    // A user without rights gets an empty map and not a null pointer, which lets the next line
    // dereference it.
    ASSERT_NE(list.ById(11)->GeneratedRights, nullptr);
    EXPECT_EQ(Names(*list.ById(11)->GeneratedRights), sticky ? "bag_read" : "");
    EXPECT_EQ(list.ById(2)->CompiledRightList.size(), 1u);
    // A sticky row makes 2, 10 and 11 readable, three pools. Otherwise pool 2 alone is left; pools
    // 1 and 3 have no row at all.
    EXPECT_EQ(list.FilterReadRight(SessionAs(2)).size(), sticky ? 3u : 1u);
  }
}

TEST(PoolRights, GeneratedRightsOfRootAndOwners) {
  struct Case {
    const char* name;
    int64_t session;
    int64_t pool;
    // Names in alphabetical order. Root lacks bag_delete on both system pools shown and also
    // bag_create on system:none, while the owner of a plain pool has all five.
    const char* rights;
  } cases[] = {
      {"root on system:none", 1, 3, "bag_acl bag_read bag_write"},
      {"root on system:standard", 1, 2, "bag_acl bag_create bag_read bag_write"},
      {"owner of a plain pool", 3, 10, "bag_acl bag_create bag_delete bag_read bag_write"},
      {"neither", 2, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolList list = Tree(Context());
    list.ById(10)->Owner = UserWho(3);
    list.CompileRights(SessionAs(c.session));
    EXPECT_EQ(Names(*list.ById(c.pool)->GeneratedRights), c.rights);
  }
  PoolList list = Tree(Context());
  list.ById(10)->Owner = UserWho(3);
  // Pool 10 belongs to user 3, whose generated rights include bag_read, yet the filter goes by ACL
  // rows and there are none.
  EXPECT_TRUE(list.FilterReadRight(SessionAs(3)).empty()) << "ownership does not count for reading";
  EXPECT_EQ(list.FilterReadRight(SessionAs(1)).size(), list.size());
  // Without a session nothing is readable, and no exception is thrown.
  EXPECT_TRUE(list.FilterReadRight(Context()).empty());

  const user::User* root = user::SessionFromContext(SessionAs(1))->User.get();
  right::Check create{.RightName = "create"}, read{.RightName = "read"};
  EXPECT_FALSE(list.ById(3)->HasRight(root, create));
  EXPECT_TRUE(list.ById(3)->HasRight(root, read));
  EXPECT_TRUE(list.ById(2)->HasRight(root, create));
}

// The placeholder "standard" of a row on the top pool means each pool's own
// first preferred mask (the top pool falls back to the table's order), and
// compiling one pool leaves the shared row as it is.
TEST(PoolRights, MaskIdsAreCompiledPerPool) {
  auto model = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& t = datamodel::testing::AddTable(*model, "book", 4);
  datamodel::testing::AddMask(t, "first", 39);
  datamodel::testing::AddMask(t, "second", 40);
  datamodel::testing::AddMask(t, "third", 41);
  const Context ctx = datamodel::ContextCurrent(Context(), model);
  PoolList list = Tree(ctx);
  auto row = Row(GroupWho(7), {"mask"});
  acl::RightMaskApiIdsMap masks;
  // The placeholder is stored per object type, here type 4, and is turned into real mask ids
  // during compiling.
  masks[4].push_back(boost::json::string("standard"));
  row->Rights->at("mask")->MaskApiIds = masks;
  list.ById(1)->RightList = {row};
  // The preferences differ by level so that the result shows which pool was used: 39 comes from
  // the table's order, 40 from pool 2 and 41 from pool 10.
  list.ById(2)->StandardMasks = {{.PoolId = 2, .ObjecttypeApiId = 4, .MaskApiId = 40}};
  list.ById(10)->StandardMasks = {{.PoolId = 10, .ObjecttypeApiId = 4, .MaskApiId = 41},
                                  {.PoolId = 10, .ObjecttypeApiId = 4, .MaskApiId = 40}};
  // A pool whose own entries name no mask of the model keeps its empty list.
  list.ById(3)->StandardMasks = {{.PoolId = 3, .ObjecttypeApiId = 4, .MaskApiId = 77}};
  list.CompileRights(ctx);
  // Every pool compiles the top pool's row against the top pool.
  auto compiled = [&](int64_t id) {
    // Reads the first compiled row, which is the inherited one of pool 1. CompiledMaskIds is
    // dereferenced, so the row must have been compiled.
    return *list.ById(id)->CompiledRightList.at(0)->Rights->at("mask")->CompiledMaskIds;
  };
  EXPECT_EQ(compiled(11), base::IntArr{39});
  // Compiling works on a copy. The ids depend on the pool, so writing them into the shared row
  // would carry one pool's result to the others.
  EXPECT_FALSE(row->Rights->at("mask")->CompiledMaskIds) << "the shared row is untouched";
  EXPECT_EQ(list.ById(11)->GetStandardMaskApiId(ctx, 4), 41);
  EXPECT_EQ(list.ById(2)->GetStandardMaskApiId(ctx, 4), 40);
  EXPECT_EQ(list.ById(1)->GetStandardMaskApiId(ctx, 4), 39);
  // Mask 77 is not in the model and is dropped, and the list is then not filled from the parent or
  // from the table's order.
  EXPECT_TRUE(list.ById(3)->PreferredMasks(ctx, 4).empty());

  // A row of pool 10 itself resolves against pool 10.
  auto own = Row(GroupWho(7), {"mask"});
  own->Rights->at("mask")->MaskApiIds = masks;
  list.ById(10)->RightList = {own};
  list.CompileRights(ctx);
  // Index 1, since inherited rows come before own ones. The placeholder in this row is resolved
  // where the row sits, at pool 10, whose first preference is 41.
  EXPECT_EQ(*list.ById(11)->CompiledRightList.at(1)->Rights->at("mask")->CompiledMaskIds,
            base::IntArr{41});
}

// Writes rows in order with id, rights and compiled mask ids, as in "101[bag_read mask:40 ] ", so
// one comparison covers content and order.
std::string RowsOf(const acl::RightList& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += std::to_string(r->Id) + "[";
    for (const auto& [name, item] : r->GetRights()) {
      out += name;
      if (item != nullptr && item->CompiledMaskIds) {
        for (int64_t id : *item->CompiledMaskIds) out += ":" + std::to_string(id);
      }
      out += " ";
    }
    out += "] ";
  }
  return out;
}

std::string TagsOf(const privatetag::TagList& tags) {
  std::string out;
  for (const auto& t : tags) {
    out += std::to_string(t->TagId) + ":" + t->Origin + (t->Enabled ? "+" : "-") +
           (t->IsDefault ? "d" : "") + (t->Sticky ? "s " : " ");
  }
  return out;
}

// Shows which row granted each right, as in "bag_read<102> ". A right that comes from no row, such
// as one held by ownership, has no matched row and is shown with "-".
std::string GrantsOf(const acl::AclItemRights& rights) {
  std::string out;
  for (const auto& [name, item] : rights) {
    out += name + "<" +
           (item->RightMatched != nullptr ? std::to_string(item->RightMatched->Id) : "-") + "> ";
  }
  return out;
}

// A tree compiled in one pass gives each pool what that pool compiles on
// its own: with pools listed before their parents, private ACLs and tag
// settings on several levels, rows with mask ids, an owner, and for a
// list whose parents lie outside it (copies of cached pools).
TEST(PoolRights, OnePassCompilesWhatEachPoolCompilesAlone) {
  auto model = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& table = datamodel::testing::AddTable(*model, "book", 4);
  datamodel::testing::AddMask(table, "first", 39);
  datamodel::testing::AddMask(table, "second", 40);
  const tag::TagList tags = GlobalTags();
  const Context base = datamodel::ContextCurrent(Context(), model);

  int64_t rowId = 100;
  auto row = [&rowId](std::shared_ptr<const acl::Who> who, std::vector<std::string> rights,
                      bool sticky = false) {
    auto r = Row(std::move(who), std::move(rights), sticky);
    r->Id = ++rowId;
    return r;
  };
  auto setting = [](int64_t tag, bool sticky) {
    auto s = std::make_shared<privatetag::Tag>();
    s->TagId = tag;
    s->IsDefault = true;
    s->Sticky = sticky;
    return s;
  };
  // 1 > 2 > 10 > 20 > 21 > 22, 10 > 11 > 23, 1 > 3.
  auto tree = [&] {
    // Starting again at 100 gives the same row ids for each session, so the expected texts can
    // name them: masked is created first and gets 101, the sticky row gets 102.
    rowId = 100;
    PoolList list = Tree(Context());
    for (auto [id, parent] : {std::pair{20, 10}, {21, 20}, {22, 21}, {23, 11}}) {
      list.push_back(NewPool(id, parent));
    }
    acl::RightMaskApiIdsMap masks;
    masks[4].push_back(boost::json::string("standard"));
    // This one row is placed on pool 1 and on pool 20. Its placeholder must give 39 on the first
    // and 40, inherited from pool 10, on the second.
    auto masked = row(GroupWho(7), {"mask", "bag_read"});
    masked->Rights->at("mask")->MaskApiIds = masks;
    list.ById(1)->RightList = {row(GroupWho(7), {"bag_read"}, true), masked};
    list.ById(2)->RightList = {row(GroupWho(7), {"bag_write"})};
    // An inactive row must not grant its right; if it did, group 7 would have bag_acl on pool 10
    // and on 11 and 23 below it.
    auto inactive = row(GroupWho(7), {"bag_acl"});
    inactive->Active = false;
    list.ById(10)->RightList = {row(UserWho(3), {"bag_acl"}), inactive};
    list.ById(10)->StandardMasks = {{.PoolId = 10, .ObjecttypeApiId = 4, .MaskApiId = 40}};
    // The private ACL lies in the middle of the chain, so 21 and 22 lose the ordinary rows of 1, 2
    // and 10 but keep the sticky row 102.
    list.ById(20)->PrivateAcl = true;
    list.ById(20)->Owner = UserWho(3);
    list.ById(20)->RightList = {row(GroupWho(7), {"bag_create"}), masked};
    list.ById(21)->PrivateTags = true;
    list.ById(21)->Tags = {setting(6, false), setting(7, true)};
    list.ById(22)->PrivateTags = true;
    list.ById(22)->Tags = {setting(5, false), setting(6, true)};
    list.ById(22)->RightList = {row(GroupWho(7), {"bag_delete"}, true)};
    list.ById(23)->RightList = {row(UserWho(2), {"bag_write"})};
    // Puts children before their parents, so a single pass in list order would meet a pool whose
    // parent is not yet compiled.
    std::reverse(list.begin(), list.end());
    return list;
  };
  // Compares the fields stored by the pass with what the pool's own Compile methods return for the
  // same context. The context must therefore be the one the list was compiled with.
  auto expectAlone = [](const PoolList& list, const Context& ctx) {
    for (const auto& p : list) {
      SCOPED_TRACE("pool " + std::to_string(p->Id));
      EXPECT_EQ(RowsOf(p->CompiledRightList), RowsOf(p->CompileRightList(ctx)));
      ASSERT_NE(p->CompiledTags, nullptr);
      EXPECT_EQ(TagsOf(*p->CompiledTags), TagsOf(p->CompileTags(ctx)));
      ASSERT_NE(p->GeneratedRights, nullptr);
      EXPECT_EQ(GrantsOf(*p->GeneratedRights), GrantsOf(p->CompileGeneratedRights(ctx)));
    }
  };

  for (int64_t session : {1, 2, 3}) {
    SCOPED_TRACE("session " + std::to_string(session));
    const Context ctx = SessionAs(session).WithValuesOf(base).WithValue(tag::kTagListKey, tags);
    PoolList list = tree();
    // Links the pools added after Tree and also compiles the list: the check that follows finds
    // rights and tags in place without a call to CompileRights.
    list.BuildTree(ctx);
    expectAlone(list, ctx);
    if (session == 2) {
      // Row 102 survives the private ACL of pool 20 because it is sticky, then come the two rows
      // of pool 20, then the own row of 22. Rows 103 to 105 are cut off.
      EXPECT_EQ(RowsOf(list.ById(22)->CompiledRightList),
                "102[bag_read ] 106[bag_create ] 101[bag_read mask:40 ] 107[bag_delete ] ");
      EXPECT_EQ(GrantsOf(*list.ById(23)->GeneratedRights), "bag_read<102> bag_write<103> ")
          << "the first granting row wins, inherited before own";
    }

    // Copies of cached pools keep their parents in the cached tree.
    const std::string cached = RowsOf(list.ById(21)->CompiledRightList);
    // A different user from the first pass: 1 becomes 4, 2 becomes 3 and 3 becomes 2. Results left
    // over from the first session would show up as differences.
    const Context other = SessionAs(5 - session).WithValuesOf(base).WithValue(tag::kTagListKey, tags);
    PoolList copies;
    // The copy takes over the Parent pointer, so 22 still hangs below the cached 21. Compiling the
    // copies has to read such parents without writing the new session's results into them.
    for (int64_t id : {23, 22}) copies.push_back(std::make_shared<Pool>(*list.ById(id)));
    copies.CompileRights(other);
    expectAlone(copies, other);
    EXPECT_EQ(RowsOf(list.ById(21)->CompiledRightList), cached) << "the parent stays untouched";
  }
}

TEST(PoolChecks, SaveAndDeleteRefusals) {
  struct Case {
    const char* name;
    int64_t session;
    std::function<void(PoolList&, Pool&)> change;
    // An empty code means that the check must pass. An empty right means that the message is not
    // searched for a right's name.
    const char* code;
    const char* right;
  } cases[] = {
      {"no parent", 1, [](PoolList&, Pool& p) { p.Parent = nullptr; }, "PoolNeedsParent", ""},
      {"below system:none, root included", 1, [](PoolList& l, Pool& p) { p.Parent = l.ById(3); },
       "RightRequired", "bag_create"},
      {"new pool without bag_create", 2, [](PoolList&, Pool&) {}, "RightRequired", "bag_create"},
      {"new pool by the parent's owner", 3,
       [](PoolList& l, Pool&) { l.ById(10)->Owner = UserWho(3); }, "", ""},
      {"new pool with bag_create and an ACL", 2,
       [](PoolList& l, Pool& p) {
         // This row settles bag_create, so that the refusal can come only from the ACL in the
         // post.
         l.ById(10)->RightList = {Row(GroupWho(7), {"bag_create"})};
         // The session user is 2, so ownership of the new pool must not supply bag_acl.
         p.Owner = UserWho(1);
         auto api = std::make_shared<pool::PoolApi>();
         // An ACL that is present but empty already counts as setting one.
         api->Acl.emplace();
         p.PoolApi = api;
       },
       "RightRequired", "bag_acl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolList tree = Tree(Context());
    auto posted = NewPool(0, 10);
    posted->Version = 1;
    posted->Parent = tree.ById(10);
    posted->Owner = UserWho(c.session);
    // Has to run before the compiling below, or the rows and owners it sets would not count.
    c.change(tree, *posted);
    tree.CompileRights(SessionAs(c.session));
    // The new pool is not part of the tree, so CompileRights on the tree does not reach it and its
    // rows are compiled here through Parent.
    posted->CompiledRightList = posted->CompileRightList(SessionAs(c.session));
    try {
      CheckPoolSaveRight(SessionAs(c.session), PoolList{posted});
      // Reached when nothing was thrown, which is right just for cases with an empty code.
      EXPECT_STREQ(c.code, "");
    } catch (const verrors::ErrorGen& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << e.what();
      if (*c.right != 0) {
        EXPECT_NE(std::string(e.what()).find(c.right), std::string::npos);
      }
    }
  }

  PoolList tree = Tree(Context());
  for (int64_t session : {1, 3}) {
    try {
      // One refused pool is enough to refuse the list: root fails on system pool 2, and user 3 has
      // no right on either pool.
      CheckPoolDeleteRight(SessionAs(session), PoolList{tree.ById(10), tree.ById(2)});
      ADD_FAILURE() << "a system pool was deletable";
    } catch (const acl::ErrRightRequiredError& e) {
      EXPECT_EQ(e.GetRight(), "bag_delete");
    }
  }
  // User 3 now owns both pools of the next call, which gives bag_delete on each of them.
  tree.ById(10)->Owner = UserWho(3);
  tree.ById(11)->Owner = UserWho(3);
  EXPECT_NO_THROW(CheckPoolDeleteRight(SessionAs(3), PoolList{tree.ById(10), tree.ById(11)}));
  EXPECT_THROW(CheckPoolDeleteRight(SessionAs(2), PoolList{tree.ById(10)}),
               acl::ErrRightRequiredError);
  // A missing session is reported as its own error and not as a missing right.
  EXPECT_THROW(CheckPoolBagReadRight(Context(), PoolList{tree.ById(10)}),
               acl::ErrAuthSessRequiredError);
}

}  // namespace
}  // namespace vyro::pool
