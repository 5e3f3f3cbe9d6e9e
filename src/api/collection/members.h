// collection members seen from the collection package: what changes the
// member rows of table "collection_object" without loading the member
// objects (taking deleted objects out of every collection, the object
// count of a collection) and the index rows that such changes queue. The
// rest of the contents (pages, posted entries, push, splice, remove and the
// grant-rights validity) is the contents package (contents/).
//
// Contract: everything runs on the caller's write transaction, which also
// holds the row lock of a changed collection where the caller took one;
// failures are thrown as base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <span>

namespace vyro::database {
class Tx;
}
namespace vyro::collection {

struct Collection;

// Takes the objects of the system object ids out of every collection (as
// when they are deleted): deletes their member rows, lowers each concerned
// collection's object count by its rows, and queues an index row for each
// of those collections. A collection whose ACL is marked invalid may have
// lost its offending members, so it also gets a queued grant-rights check
// (type "system", action "collection_acl_check"). No rights are checked and
// the remaining positions stay as they are. No ids or no rows: nothing.
// Throws "Unable to load collection objects: ...", "Unable to delete
// objects from collections: ...", "Unable to update collections for object
// count: ...".
void RemoveObjectsFromCollections(database::Tx& tx, std::span<const int64_t> systemObjectIds);

// Adds delta to the collection's ObjectCount, writes its row back (exactly
// one row must change) and queues it for indexing. A delta of 0 does
// nothing.
void UpdateCollectionCount(database::Tx& tx, Collection& c, int64_t delta);

// Queues one grant-rights check of the indexer per collection id (type
// "system", action "collection_acl_check").
void QueueCollectionAclChecks(database::Tx& tx, std::span<const int64_t> collectionIds);

}  // namespace vyro::collection
