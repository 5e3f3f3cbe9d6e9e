// object bidirectional links: both sides of a bidirectional link kept in
// step when a list is prepared for saving. A table with a top-level pair of
// bidirectional link columns has, for an object linking A and B, a mirror
// object linking B and A with the same other values; a nested table with a
// bidirectional link to its owning table has, for a row of X linking Y, a
// mirror row in Y linking X.
//
// Contract: ExpandBidirectional runs in the request's write transaction
// after the posted objects, their stored versions and their link targets
// were loaded with values. It changes the other sides in place and appends
// those that must be saved too; nothing is written here. One query on the
// view value_bidi finds all stored top-level mirrors, one load reads them.
//
// Mirrors are saved beside the posted objects, but the save checks rights
// only on what was posted: a mirror with a stored version that changes
// needs "write" on that stored object for the session user (unless the
// user holds "system.root"), else verrors::ObjectInsufficientRights names
// it. Failures throw base::Error "compileBidiRecords failed: ..." for the
// query and the load; the list may then hold changed objects and the
// caller abandons the save.
#pragma once

#include "api/object/model/object.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

void ExpandBidirectional(database::Tx& tx, ObjectList& list);

}  // namespace vyro::object
