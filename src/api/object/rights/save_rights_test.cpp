/*
 * Runs CheckSaveRights over objects built in memory and compares the text of what it throws. Obj
 * builds an object with at most one pool row of rights, Stored puts an earlier version beneath it,
 * and SessionOf supplies the context of the saving user. Since the two versions get separate rows,
 * a case can grant a right on one side and withhold it on the other, which shows the side a step
 * looks at. No object is given files, and the calls pass a context without a transaction.
 */
#include "api/object/rights/save_rights.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/acl/errors.h"
#include "api/datamodel/test_support.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"

namespace vyro::object {
namespace save_rights_test {

using pool::testing::SessionOf;  // 1 root, 2 in group 7, others plain

constexpr int64_t kType = 5;  // the API id of the mask's table

// An id in the first argument makes a user, one in the second a group; the other argument stays
// empty.
std::shared_ptr<const acl::Who> User(int64_t id) { return acl::Who::NewWhoFromId(id, {}); }
std::shared_ptr<const acl::Who> Group(int64_t id) { return acl::Who::NewWhoFromId({}, id); }

// A pool row of the pool for the principal with the rights, the object
// type ones limited to kType.
std::shared_ptr<acl::Right> PoolRow(int64_t poolId, std::shared_ptr<const acl::Who> who,
                                    const std::vector<std::string>& rights) {
  auto r = std::make_shared<acl::Right>();
  r->PoolId = poolId;
  r->Who = std::move(who);
  r->Active = true;
  r->Rights = acl::AclItemRights{};
  for (const auto& name : rights) {
    auto item = std::make_shared<acl::RightItemApi>();
    // The limit goes on every right of the row, including "link" and "acl", whose checks carry no
    // object type.
    item->ObjecttypeApiIds = base::IntArr{kType};
    r->Rights->emplace(name, item);
  }
  return r;
}

// The pool tree: 1 the root, 10 and 11 below it.
std::shared_ptr<pool::Pool> Pool(int64_t id) {
  auto p = std::make_shared<pool::Pool>();
  p->Id = id;
  // poolMove knows the root by its missing IdParent, so pool 1 must be left without one.
  if (id != 1) p->IdParent = 1;
  return p;
}

struct Model {
  datamodel::Datamodel dm;
  // Points into dm, and the objects take it through SetMask, so a Model has to outlive the objects
  // built from it.
  datamodel::Mask* mask = nullptr;
  Model() {
    auto& t = datamodel::testing::AddTable(dm, "book", kType);
    mask = &datamodel::testing::AddMask(t, "book__all", 50);
  }
};

// An object in pool (0: none) owned by owner whose compiled rights are the
// pool rows of the principal.
std::shared_ptr<Object> Obj(const Model& m, int64_t sid, int64_t poolId,
                            std::shared_ptr<const acl::Who> owner,
                            std::shared_ptr<const acl::Who> grantee = nullptr,
                            const std::vector<std::string>& rights = {}) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Version = 1;
  o->SetMask(m.mask);
  if (poolId != 0) o->Pool = Pool(poolId);
  o->Owner = std::move(owner);
  // Without a grantee there are no rows, and whatever passes then rests on ownership or on being
  // root.
  if (grantee != nullptr) o->CompiledRightList = {PoolRow(poolId, grantee, rights)};
  return o;
}

// A stored version under the posted object.
void Stored(const std::shared_ptr<Object>& o, std::shared_ptr<Object> current) {
  // Obj gives the stored object version 1, so the posted one becomes 2.
  o->Version = current->Version + 1;
  o->CurrentObject = std::move(current);
}

struct Case {
  const char* name;
  int64_t user;
  std::function<std::shared_ptr<Object>(const Model&)> object;
  std::string refused;  // the right named; empty when it passes
};

TEST(SaveRights, StepsInOrderByPrincipalAndPool) {
  // The lambdas below capture this by reference, so it has to live until the loop at the end has
  // called them.
  const std::vector<std::string> all = {"create", "write", "change_owner", "link", "unlink", "acl"};
  const std::vector<Case> cases = {
      {"posted creator, plain user with every right", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3), User(3), all);
         o->CreateUser = User(4);
         return o;
       },
       "system.root for _create_user"},
      {"posted creator, root", 1,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(1));
         o->CreateUser = User(4);
         return o;
       },
       ""},
      {"posted creator before the missing create", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3));
         // The saver names itself as creator and is refused all the same: the presence of a
         // creator counts, not its id. "create" is missing too and would be named if createOrWrite
         // ran first.
         o->CreateUser = User(3);
         return o;
       },
       "system.root for _create_user"},
      {"new without create", 3,
       [&](const Model& m) { return Obj(m, 100, 10, User(3), User(3), {"link"}); }, "create"},
      {"new with create and link", 3,
       [&](const Model& m) {
         return Obj(m, 100, 10, User(3), User(3), {"create", "link"});
       },
       ""},
      {"new with create for another object type", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3), User(3), {"create", "link"});
         // The row from Obj gives way to two: "link" for type 5 and "create" for type 6. The check
         // asks for "create" with type 5, so neither row grants it.
         o->CompiledRightList = {PoolRow(10, User(3), {"link"})};
         auto other = PoolRow(10, User(3), {"create"});
         other->Rights->begin()->second->ObjecttypeApiIds = base::IntArr{6};
         o->CompiledRightList.push_back(other);
         return o;
       },
       "create"},
      {"stored: write counts on the stored version, not the posted one", 3,
       [&](const Model& m) {
         // Owner 4 on both versions keeps user 3 from passing as an owner, so only the rows can
         // decide.
         auto o = Obj(m, 100, 10, User(4), User(3), all);
         Stored(o, Obj(m, 100, 10, User(4), User(3), {"link"}));
         return o;
       },
       "write"},
      {"stored owner's write", 3,
       [&](const Model& m) {
         // There are no rows on either side: "write" comes from owning the stored version.
         auto o = Obj(m, 100, 10, User(3));
         Stored(o, Obj(m, 100, 10, User(3)));
         return o;
       },
       ""},
      {"new owned by the user's group", 2,
       [&](const Model& m) {
         return Obj(m, 100, 10, Group(7), Group(7), {"create", "link"});
       },
       ""},
      {"new owned by another user", 2,
       [&](const Model& m) {
         // Owner 4 is neither user 2 nor group 7, so the owner step asks for a right that the row
         // lacks.
         return Obj(m, 100, 10, User(4), Group(7), {"create", "link"});
       },
       "change_owner"},
      {"new owned by another user, with change_owner", 2,
       [&](const Model& m) {
         return Obj(m, 100, 10, User(4), Group(7), {"create", "link", "change_owner"});
       },
       ""},
      {"stored, owner unchanged, saved by another", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(4), User(3), {"write"});
         Stored(o, Obj(m, 100, 10, User(4), User(3), {"write"}));
         return o;
       },
       ""},
      {"stored, owner changed", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(5), User(3), {"write"});
         Stored(o, Obj(m, 100, 10, User(4), User(3), {"write"}));
         return o;
       },
       "change_owner"},
      {"stored, owner given to a group", 3,
       [&](const Model& m) {
         // User 3 owns the stored version, but "change_owner" is asked on the posted object, which
         // already belongs to group 7.
         auto o = Obj(m, 100, 10, Group(7), User(3), {"write"});
         Stored(o, Obj(m, 100, 10, User(3), User(3), {"write"}));
         return o;
       },
       "change_owner"},
      {"new in the root pool, root", 1, [&](const Model& m) { return Obj(m, 100, 1, User(1)); },
       "link"},
      {"new in the root pool, every right", 3,
       [&](const Model& m) { return Obj(m, 100, 1, User(3), User(3), all); }, "link"},
      {"new in a pool without link", 3,
       [&](const Model& m) { return Obj(m, 100, 10, User(3), User(3), {"create"}); }, "link"},
      {"new without pool", 3,
       [&](const Model& m) { return Obj(m, 100, 0, User(3), User(3), {"create"}); }, ""},
      {"moved without link on the new pool", 3,
       [&](const Model& m) {
         // "link" on the stored version does not help, since the new pool is checked on the posted
         // object.
         auto o = Obj(m, 100, 11, User(3), User(3), {"unlink"});
         Stored(o, Obj(m, 100, 10, User(3), User(3), {"link", "unlink"}));
         return o;
       },
       "link"},
      {"moved without unlink on the old pool", 3,
       [&](const Model& m) {
         // The opposite case: "unlink" is held on the posted object, while the old pool is checked
         // on the stored one.
         auto o = Obj(m, 100, 11, User(3), User(3), {"link", "unlink"});
         Stored(o, Obj(m, 100, 10, User(3), User(3), {"link"}));
         return o;
       },
       "unlink"},
      {"moved with link on the new and unlink on the old pool", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 11, User(3), User(3), {"link"});
         Stored(o, Obj(m, 100, 10, User(3), User(3), {"unlink"}));
         return o;
       },
       ""},
      {"stored in the same pool needs no link", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3));
         Stored(o, Obj(m, 100, 10, User(3)));
         return o;
       },
       ""},
      {"stored without pool before needs no link", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3));
         Stored(o, Obj(m, 100, 0, User(3)));
         return o;
       },
       ""},
      {"stored moved into the root pool", 3,
       [&](const Model& m) {
         // The test for a pool without parent comes before any HasRight call in poolMove, so
         // holding every right changes nothing.
         auto o = Obj(m, 100, 1, User(3), User(3), all);
         Stored(o, Obj(m, 100, 10, User(3), User(3), all));
         return o;
       },
       "link"},
      {"ACL posted without acl on the stored version", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(4), User(3), all);
         // The stored "write" takes the object past the second step, so the refusal comes from
         // aclChange, which does not consult the "acl" of the posted row.
         o->RightListSent = true;
         Stored(o, Obj(m, 100, 10, User(4), User(3), {"write"}));
         return o;
       },
       "acl"},
      {"ACL posted by the stored owner", 3,
       [&](const Model& m) {
         auto o = Obj(m, 100, 10, User(3));
         o->RightListSent = true;
         Stored(o, Obj(m, 100, 10, User(3)));
         return o;
       },
       ""},
      {"ACL posted on a new object", 3,
       [&](const Model& m) {
         // The row holds no "acl"; with no stored version beneath it, the object passes without.
         auto o = Obj(m, 100, 10, User(3), User(3), {"create", "link"});
         o->RightListSent = true;
         return o;
       },
       ""},
  };
  Model m;
  for (const auto& c : cases) {
    ObjectList list;
    // The object is built here, so every case starts from a fresh one and shares just the Model.
    list.push_back(c.object(m));
    // A refused "create" is expected to read: The object 100 needs right "create". An empty text
    // stands for a check that threw nothing.
    const std::string want =
        c.refused.empty() ? "" : R"(The object 100 needs right ")" + c.refused + R"(")";
    EXPECT_EQ(base::test::WhatOf([&] { CheckSaveRights(SessionOf(c.user), list); }), want)
        << c.name;
  }
}

TEST(SaveRights, FirstRefusalOfTheListAndNoSession) {
  Model m;
  ObjectList list;
  list.push_back(Obj(m, 100, 10, User(3), User(3), {"create", "link"}));
  // Object 100 passes and 101 lacks "create". Object 102 would fail as well, with "link" for lying
  // in the root pool, but the check ends before reaching it.
  list.push_back(Obj(m, 101, 10, User(3), User(3), {"link"}));
  list.push_back(Obj(m, 102, 1, User(3), User(3), {"create"}));
  EXPECT_EQ(base::test::WhatOf([&] { CheckSaveRights(SessionOf(3), list); }),
            R"(The object 101 needs right "create")");
  // A context without a session throws before any object is looked at, so the refusal of 101 does
  // not show.
  EXPECT_THROW(CheckSaveRights(global::Context(), list), acl::ErrAuthSessRequiredError);
}

}  // namespace save_rights_test
}  // namespace vyro::object
