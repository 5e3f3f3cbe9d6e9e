// collection rights: the checks that the collection handlers run before
// they show, delete or save collections, and the validation of the
// collections' posted ACL rows against the right catalogue.
//
// Contract: the collections carry their compiled rights (Load, ApiToObject)
// and, for stored collections being saved, their stored state
// (CurrentCol). The checks read the session user of the context (without
// one they throw AuthSessRequired) and throw the first refusal:
// RightRequired naming the bag right, CollectionNoParent,
// OwnerChangeNotPermitted, SystemCollectionCannotBeDeleted (rightcheck),
// SystemRightRequired (acl); load failures of the tree pass through. The
// save check changes the owner and version of collections whose owner it
// hands down.
#pragma once

#include "api/collection/collection.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::collection {

// Root passes; else each collection needs its owner to cover the user or
// "bag_read" in its compiled rows.
void CheckCollectionBagReadRight(const global::Context& ctx, const CollectionList& list);
// No system collection among the collections and their descendants; each
// needs root, ownership or "bag_delete".
void CheckCollectionDeleteRight(database::Tx& tx, const CollectionList& list);
// The save rules of new, changed and moved collections; returns the list to
// save: the collections, then the descendants of moved collections, which
// take the new parent's owner with a raised version.
CollectionList CheckCollectionSaveRight(database::Tx& tx, const CollectionList& list);

// The ACL validation of one collection's rows in the "collection" context,
// which cleans them.
void CheckCollection(const global::Context& ctx, Collection& c);
// CheckCollection on every collection, the first fault thrown after all
// were seen.
void CheckCollections(const global::Context& ctx, const CollectionList& list);

}  // namespace vyro::collection
