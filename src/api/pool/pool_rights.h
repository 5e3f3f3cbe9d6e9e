// pool rights checks: what the pool handlers run before they show, save or
// delete pools, and the ACL validation of posted and loaded pools against
// the right catalogue's pool context.
//
// Contract: the pools carry the rights compiled for the request's session
// user (pool_store.h, pool_api.h load and compile them); the checks only
// read them and the session, and throw the first refusal in list order:
// RightRequired naming the right, PoolNeedsParent (rightcheck), or
// AuthSessRequired without a session user. A save check reads of each
// posted pool its stored state (CurrentPool), its parent with its compiled
// rows, and which keys its posted record carried.
#pragma once

#include "api/pool/pool.h"
#include "core/global/context_fwd.h"

namespace vyro::pool {

// The ACL validation of every pool's own rows in the "pool" context, which
// cleans them; every pool is examined, the first fault thrown.
void CheckPoolList(const global::Context& ctx, const PoolList& pools);
// The cleaning of CheckPoolList alone, for reads: faults are logged, not thrown.
void NormalisePoolList(const global::Context& ctx, const PoolList& pools);

// Root passes; otherwise each pool passes for its owner, else needs
// "bag_read" in its compiled rows.
void CheckPoolBagReadRight(const global::Context& ctx, const PoolList& pools);
// Per pool: no parent refuses with PoolNeedsParent unless the pool is
// "system:root", a parent "system:none" refuses with "bag_create" (root
// included); root passes the rest. A new pool needs "bag_create" in the
// parent, a stored one "bag_write" in its stored state; "_acl" or
// "_private_acl" sent need "bag_acl" in the pool's own rights, and so does
// a change of owner; a move needs "bag_create" in the new parent and
// "bag_acl" in the pool. Ownership (of the parent, of the pool) stands in
// for each right.
void CheckPoolSaveRight(const global::Context& ctx, const PoolList& pools);
// A system pool in the list refuses "bag_delete" for everybody; root
// passes the rest; otherwise each pool passes for its owner, else needs
// "bag_delete".
void CheckPoolDeleteRight(const global::Context& ctx, const PoolList& pools);

}  // namespace vyro::pool
