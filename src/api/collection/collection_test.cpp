/*
 * Checks how collections arranged in a tree turn ACL rows into compiled lists and generated
 * rights, in memory and without a database. Small builders make rows, collections and a session;
 * the tests put them into a CollectionList, call BuildTree for one user and read the results from
 * the same shared collection objects. BuildTree has to run first, because the builders set no tree
 * links and no compiled rights.
 */
#include "api/collection/collection.h"

#include <gtest/gtest.h>

#include "api/user/session.h"
#include "api/user/user.h"
#include "core/global/context.h"

namespace vyro::collection {
namespace {

std::shared_ptr<acl::Right> Row(int64_t userId, const char* right, bool sticky = false) {
  auto r = std::make_shared<acl::Right>();
  r->Who = acl::Who::NewWhoFromId(userId, std::nullopt);
  r->Active = true;
  r->Sticky = sticky;
  r->Rights = acl::AclItemRights{{right, std::make_shared<acl::RightItemApi>()}};
  return r;
}

std::shared_ptr<Collection> Col(int64_t id, std::optional<int64_t> parent, int64_t owner) {
  auto c = std::make_shared<Collection>();
  c->Id = id;
  c->IdParent = parent;
  c->Owner = acl::Who::NewWhoFromId(owner, std::nullopt);
  return c;
}

global::Context As(int64_t id) {
  auto u = std::make_shared<user::User>();
  u->Id = id;
  u->Type = "ambrel";
  return user::SessionWithUser(global::Context(), u);
}

std::string Names(const std::optional<acl::AclItemRights>& rights) {
  if (!rights) return "<none>";
  std::string out;
  for (const auto& [name, _] : *rights) out += name + " ";
  return out;
}

TEST(CollectionRights, InheritanceStopsAtPrivateAclsButKeepsStickyRows) {
  auto root = Col(1, std::nullopt, 1);
  auto top = Col(2, 1, 3);
  auto priv = Col(3, 2, 3);
  top->RightList = {Row(4, "bag_write", true), Row(5, "bag_read")};
  priv->PrivateAcl = true;
  priv->RightList = {Row(6, "bag_read")};
  CollectionList list{priv, top, root, top};
  list.BuildTree(As(4));
  EXPECT_EQ(root->Children.size(), 1u) << "a member listed twice is one child";
  // Row 5 of top is not sticky and ends at the private ACL. What remains is the sticky row 4,
  // inherited and therefore first, then the collection's own row 6.
  ASSERT_EQ(priv->CompiledRightList.size(), 2u);
  EXPECT_EQ(priv->CompiledRightList[0]->Who->UserId, 4) << "the sticky row survives";
  EXPECT_EQ(priv->CompiledRightList[1]->Who->UserId, 6);
  // bag_write brings bag_read on the ladder.
  EXPECT_EQ(Names(priv->GeneratedRights), "bag_read bag_write ");

  CollectionList orphan{Col(9, 77, 3)};
  orphan.BuildTree(As(4));
  EXPECT_EQ(orphan[0]->Parent, nullptr) << "a parent outside the list stays empty";
}

TEST(CollectionRights, OwnersGetEverythingButAreNotListedByOwnershipAlone) {
  auto root = Col(1, std::nullopt, 1);
  auto mine = Col(2, 1, 3);
  auto shared = Col(3, 1, 4);
  shared->RightList = {Row(3, "bag_read")};
  shared->InvalidAcl = true;
  CollectionList list{root, mine, shared};
  const global::Context ada = As(3);
  list.BuildTree(ada);
  EXPECT_EQ(mine->GeneratedRights->size(), 8u);
  EXPECT_EQ(Names(shared->GeneratedRights), "bag_read ");
  EXPECT_TRUE(shared->CompiledObjectRightList().empty())
      << "an invalid ACL grants no object rights";
  // User 3 owns the second collection but has no row there, so it drops out; the third one stays
  // through its explicit bag_read row.
  const CollectionList readable = list.FilterReadRight(ada);
  ASSERT_EQ(readable.size(), 1u);
  EXPECT_EQ(readable[0]->Id, 3);
  list.CompileRights(global::Context());
  EXPECT_FALSE(mine->GeneratedRights.has_value()) << "no session user, no generated rights";
}

}  // namespace
}  // namespace vyro::collection
