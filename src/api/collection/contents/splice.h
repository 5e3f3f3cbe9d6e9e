// collection member changes: appending objects (push), replacing a run of
// members at an index by new ones (splice) and taking given members out of
// one collection (remove), each keeping the positions in order, the object
// count exact, the affected objects and the collection queued for indexing
// and the collection's grant-rights validity current (validity.h).
//
// Index positions in requests count members in ascending position order
// from 0; stored positions are sort keys from 1 with gaps allowed. The
// receiver's Collection is loaded with its owner and compiled ACL (by the
// endpoints with a row lock, which serialises changes of one collection on
// PostgreSQL); its ObjectCount follows the change. Everything runs in the
// caller's write transaction, which rolls back on a throw.
#pragma once

#include <cstdint>

#include "api/collection/contents/contents.h"
#include "base/query.h"
#include "core/verrors/typed.h"

namespace vyro::database {
class Tx;
}

namespace vyro::collection::contents {

VYRO_ERR(CollectionRemoveNotAllObjectsFound, 400,
         "The collection does not contain all objects requested to remove", (Field, Text))

// The change, then the validity re-check of the collection with the query
// values (CheckCollectionValidity).
//
// The rows in co.Objects are inserted at index (in their order) after count
// members from index on were taken out; count -1 takes out every member
// from index on, an index below 0 or at or past the end appends and takes
// nothing out. Members that the new rows name again are moved, not
// doubled. Unless the session user is root or covered by the collection's
// owner, every new local row needs "link" on the collection for its
// object's type and pool, and every new foreign row "link" by its name
// alone; unless covered by the owner (root included),
// the objects taken out need "unlink" for their types and pools; either
// missing throws RightRequired naming it. A member listed twice fails the
// insert ("CollectionObjectList.InsertBulk: ...").
void SpliceObjects(database::Tx& tx, CollectionObjects& co, int64_t index, int64_t count,
                   const base::UrlValues& query);
// SpliceObjects at index -1 with count 0.
void PushObjects(database::Tx& tx, CollectionObjects& co, const base::UrlValues& query);

// The change of SpliceObjects without the re-check; linkChecked skips the
// "link" check of the new rows (the caller checked a collection right that
// admits them).
void Splice(database::Tx& tx, CollectionObjects& co, int64_t index, int64_t count,
            bool linkChecked = false);

// Takes the rows' members out. Unless skipChecks, the session user needs to
// be covered by the owner (root is not exempt) or to hold "unlink" for each
// row (for a local row with its object's type and pool), and the
// collection's validity is re-checked afterwards (it may become valid).
// Throws CollectionRemoveNotAllObjectsFound unless every row matched one
// member (a member listed twice included), RightRequired "unlink", and
// base::Panic for a row with neither object nor foreign id.
void Remove(database::Tx& tx, CollectionObjects& co, bool skipChecks);

}  // namespace vyro::collection::contents
