// object API lists: a posted list of objects in their JSON form turned into
// the objects the save works on. Group-mode entries become one object per
// id; every entry gets its data model, mask and object type; what the
// entries refer to (lookups by field values, linked objects, parents, tags,
// pools, users and groups) is resolved in one store read per kind; new children of
// reverse-hierarchical parents are numbered behind the existing ones; and
// every object that updates a stored object is paired with that stored
// version, whose values it did not post are merged into it.
//
// Contract: runs in the calling task inside the caller's transaction, and
// only reads. The number of statements does not grow with the number of
// posted objects. Failures throw; nothing is returned
// then.
#pragma once

#include <cstddef>
#include <vector>

#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "base/list.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// Resolves the entry's data model (the context's CURRENT one), mask (by
// object type and mask name; a failure is wrapped "Append Object failed")
// and object type (the first cached one of that table name, else
// base::Error "Objecttype %q not found") into its context.
void setContextInfo(ObjectApi& api, const global::Context& ctx);

// The posted entries in posted order.
class ObjectApiList : public base::List<ObjectApi> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  size_t Count() const { return size(); }

  // One object per plain entry and per id of a group-mode entry, in
  // posted order (reverse-linked objects hang in their parents' values).
  // Throws base::Error "ObjectApiList: Datamodel from Environment must be
  // set." without a CURRENT data model, "ApiToObject: Error with object
  // #<n> <entry>: ..." for an entry that does not convert, the messages of
  // each resolving step, ErrIdsMustBePositive for a negative id or
  // version, and the merge's and update-rights check's errors unchanged.
  ObjectList ApiToObject(database::Tx& tx, LoadContext lc);
};

}  // namespace vyro::object
