// object loading: the one way objects come out of the database. Load
// completes a list of partly filled objects in place from their rows
// (found by row id, system object id and version, UUID, or object type and
// object id), adds ACL rows, collections, tags, system tags, publications
// and values, and loads the related objects (children, reverse-linked
// objects, parents, linked objects, versions) by calling itself, one call
// per kind and level, so that one call builds a whole tree of objects.
//
// Contract: runs in the context's transaction and issues a fixed number of
// statements per level whatever the number of objects (object rows in
// statements of at most 500 clauses). The list, its objects and the load
// tree's shared lists belong to the caller's task.
//
// Failures throw base::Error with the message of the failing step; a
// programming fault inside a call (base::Panic) is logged by the recovery
// guard and thrown as "Unable to load objects: <fault>". MaxDepth 0 and a
// Where on a non-empty list are base::Panic and reach the caller as such.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/object/load_context.h"
#include "api/object/object.h"

namespace vyro::datamodel {
class Mask;
}
namespace vyro::global {
class Context;
}

namespace vyro::object {

// The field-wanted rule of a load's include and exclude lists: lists are
// given when either is non-empty; "_generated_rights" is always wanted,
// a name of the include list is, with only an include list nothing else
// is, and otherwise everything the exclude list does not name.
struct WantedFields {
  const LoadContext& lc;
  bool include = !lc.IncludeFields.SortedKeys().empty();
  bool exclude = !lc.ExcludeFields.SortedKeys().empty();
  bool lists = include || exclude;

  bool operator()(const std::string& name) const {
    if (name == "_generated_rights") return true;
    if (include && lc.IncludeFields.Match(name)) return true;
    if (include && !exclude) return false;
    return !lc.ExcludeFields.Match(name);
  }
};

// Completes the entries of list (with lc.Where: appends the rows found).
// An entry that is not found is marked deferred when it allows it, else
// the call throws "ObjectList.Load: Object not found: <entry> with
// allow_defer: false.".
void Load(const global::Context& ctx, ObjectList& list, const LoadContext& lc);

// One page of a listing: the objects of the rows of lc.Where (with its
// arguments, on an empty list) that the session user may read through the
// mask (FilterReadRight), at most max of them in row order, loaded as lc
// says; rows tells how many rows the page had. The rows the user may not
// read are loaded only as far as the check needs (RightsOnly), unless the
// mask's table is hierarchical: there the check reads the parents' ACLs,
// and the whole page is loaded as lc says. Throws what Load throws.
ObjectList LoadReadablePage(const global::Context& ctx, const LoadContext& lc,
                            const datamodel::Mask* mask, size_t max, size_t& rows);

// The greatest number of clauses in one statement on the object rows.
inline constexpr size_t kMaxLoadClauses = 500;
// Reverse-linked objects met in this nested call or deeper are attached,
// not loaded.
inline constexpr int32_t kReverseCollectCallDepth = 20;
// The deepest link level a load reaches.
inline constexpr int32_t kMaxLinkDepth = 100;

}  // namespace vyro::object
