// object expansion for save: the list of objects to write, made from the
// posted objects after they were paired with their stored versions (the
// result of ObjectApiList::ApiToObject): reverse-linked objects posted
// inside them, stored reverse-linked objects that move with a group-mode
// pool change or that the client left out, the version rules, the tags,
// pools and object types read from the store, the far sides of changed
// bidirectional links, owners and pools of new objects, forbidden pools
// and read-only masks, and the effective rights.
//
// Contract: runs in the calling task inside the caller's write
// transaction; it reads, never writes. The transaction's context carries
// the session and the cached pools. Failures throw; a pool change that must
// be confirmed throws verrors::Response202.
#pragma once

#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// The save list: stored reverse-linked objects that move to a new pool or
// are removed, the accepted posted and reverse-linked objects in pairing
// order, then the objects added for bidirectional links. Throws the
// version texts ("ObjectList.Load: Object: %s Version mismatch. Received:
// %d Current: %d Expected: %d" wrapping verrors::VersionMismatch, so that
// the client sees that code; "ObjectList.Load: Version for new objects
// needs to be 1. Received: %d", "ObjectList.Load: Object not found in group
// mode: %s", "ObjectList.Load: Reverse context not allowed in group
// mode."), "Unknown reverse_pool_changed_mode %q", ErrIllegalPathForObject,
// ErrTagDuplicate, ErrPoolNotAllowed, ErrMaskHasTagfilter and the texts of
// the store reads.
ObjectList ExpandForSave(database::Tx& tx, const ObjectList& posted, const LoadContext& lc);

// The value checks of each object in order (value_check.h); the first
// failure is thrown and the objects after it are not looked at.
void Check(const global::Context& ctx, ObjectList& list);

}  // namespace vyro::object
