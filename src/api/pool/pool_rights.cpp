/*
 * Decides whether the session user may read, save or delete the given pools, and refuses by
 * throwing. Each of the three right checks turns the session into a caller, lets root past the
 * tests of single rights and sends the others through need, which tries ownership before the
 * compiled rights. Those must be compiled before a check runs, since holds reads them as they
 * stand. The two list functions pass the pools on to the acl code instead.
 */
#include "api/pool/pool_rights.h"

#include <string>
#include <string_view>

#include "api/acl/errors.h"
#include "api/acl/right_check.h"
#include "api/pool/pool_api.h"
#include "api/user/user.h"

namespace vyro::pool {

namespace {

struct caller {
  acl::Who who;
  bool root;
};

caller callerOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return caller{s->User->Who(), s->User->IsSystemRoot()};
}

// A null pool or one without an owner belongs to nobody, so the decision falls to the compiled
// rights.
bool owns(const caller& c, const Pool* p) {
  return p != nullptr && p->Owner != nullptr && p->Owner->MatchesWho(c.who);
}

bool holds(const caller& c, const Pool* p, std::string_view name) {
  if (p == nullptr) return false;
  right::Check check;
  check.RightName = std::string(name);
  return p->CompiledRightList.ReduceForWho(c.who).MatchesFirstRight(check) != nullptr;
}

// Ownership of p, else the right in p.
void need(const caller& c, const Pool* p, std::string_view name) {
  if (owns(c, p) || holds(c, p, name)) return;
  throw acl::ErrRightRequired().Right(std::string(name));
}

// Two missing owners count as the same, a missing and a present one as a change.
bool sameOwner(const Pool& a, const Pool& b) {
  if (a.Owner == nullptr || b.Owner == nullptr) return a.Owner == b.Owner;
  return a.Owner->Equals(b.Owner.get());
}

}  // namespace

void CheckPoolList(const global::Context& ctx, const PoolList& pools) {
  acl::CheckEachRightList(ctx, right::RightContext::kPool, pools);
}

void NormalisePoolList(const global::Context& ctx, const PoolList& pools) {
  acl::NormaliseEachRightList(ctx, right::RightContext::kPool, pools);
}

void CheckPoolBagReadRight(const global::Context& ctx, const PoolList& pools) {
  const caller c = callerOf(ctx);
  if (c.root) return;
  for (const auto& p : pools) need(c, p.get(), "bag_read");
}

void CheckPoolSaveRight(const global::Context& ctx, const PoolList& pools) {
  const caller c = callerOf(ctx);
  for (const auto& p : pools) {
    if (p->Parent == nullptr) {
      if (p->Reference != kRefRoot) throw acl::ErrPoolNeedsParent();
    } else if (p->Parent->IsSystemPool && p->Parent->Reference == kRefNone) {
      throw acl::ErrRightRequired().Right("bag_create");
    }
    if (c.root) continue;
    // A stored pool is judged by its stored owner and rights, so an owner or rows posted with the
    // save cannot themselves grant it.
    const Pool* own = p->CurrentPool != nullptr ? p->CurrentPool.get() : p.get();
    if (p->CurrentPool == nullptr) {
      // A new kRefRoot pool arrives here with a null parent, which need refuses for everyone but
      // root.
      need(c, p->Parent.get(), "bag_create");
    } else {
      need(c, own, "bag_write");
    }
    const PoolApi* api = p->PoolApi.get();
    if (api != nullptr && (api->Acl || api->PrivateAcl)) need(c, own, "bag_acl");
    if (p->CurrentPool == nullptr) continue;
    // Ownership grants every bag right, so handing it on is an ACL change.
    if (!sameOwner(*p, *p->CurrentPool)) need(c, own, "bag_acl");
    if (p->IdParent != p->CurrentPool->IdParent) {
      need(c, p->Parent.get(), "bag_create");
      need(c, own, "bag_acl");
    }
  }
}

void CheckPoolDeleteRight(const global::Context& ctx, const PoolList& pools) {
  // Runs before the session is read, so a system pool is refused even without a session user.
  for (const auto& p : pools) {
    if (p->IsSystemPool) throw acl::ErrRightRequired().Right("bag_delete");
  }
  const caller c = callerOf(ctx);
  if (c.root) return;
  for (const auto& p : pools) need(c, p.get(), "bag_delete");
}

}  // namespace vyro::pool
