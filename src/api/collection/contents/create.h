// creating objects in a collection: saving posted objects straight into a
// collection whose rights may allow it where the user lacks the ordinary
// save rights ("create_in_collection"), and appending saved objects to a
// collection's end.
//
// Contract: everything runs in the caller's write transaction (the saved
// versions, the new member rows, the count and the queued index rows commit
// or roll back together); the collection row is locked for update on
// PostgreSQL, so concurrent saves into one collection wait for each other.
// The ordinary save-right check of objects is handed in (SaveRightsCheck):
// it lives above this package.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/collection/collection.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {
class ObjectList;
}

namespace vyro::collection::contents {

// Checks the ordinary save rights of objects about to be saved; a missing
// object right throws verrors::ObjectInsufficientRights.
using SaveRightsCheck = std::function<void(database::Tx& tx, const object::ObjectList& objects)>;

// Saves the objects into the collection of the id and appends those that
// were posted (not added because of another object) and are not members
// yet. Unless the session user is root, the collection's owner or holds
// the right on the collection, the user needs "link" when the save rights
// pass and "create_in_collection" when they fail for missing object rights
// (verrors::CollectionInsufficientRights naming the collection and the
// right); other failures of the check pass through. New objects (version 1
// or lower) get the collection's owner; one that names an owner fails with
// "Unable to set owner %q in create_in_collection". The flags go to the
// save. A missing collection fails with "Collection not found: %d: Error:
// %s". No objects: nothing is saved.
void CreateInCollection(database::Tx& tx, object::ObjectList& objects, int64_t collectionId,
                        bool skipIndex, bool skipConstraints, const SaveRightsCheck& checkSave);

// Appends the saved objects, in order, at the end of the collection (with
// the "link" check of a push) and re-checks its validity at once, refusing
// an invalid result. No objects:
// nothing. Failures are wrapped "PushObjects failed" (a confirmation
// answer passes unwrapped, so that the client sees it).
void SaveCollectionObjects(database::Tx& tx, std::shared_ptr<collection::Collection> c,
                           const object::ObjectList& objects);

}  // namespace vyro::collection::contents
