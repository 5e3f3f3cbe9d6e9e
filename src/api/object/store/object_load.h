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
#include <functional>
#include <string>
#include <vector>

#include "api/object/model/load_context.h"
#include "api/object/model/object.h"

namespace vyro::database {
class Tx;
}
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

// Whether a load reads the ACL rows of its objects.
inline bool ReadsAcl(const LoadContext& lc) {
  const WantedFields wanted{lc};
  return lc.RightsOnly || !wanted.lists || wanted("_acl") || lc.GenerateRights;
}

// Completes the entries of list (with lc.Where: appends the rows found).
// An entry that is not found is marked deferred when it allows it, else
// the call throws "ObjectList.Load: Object not found: <entry> with
// allow_defer: false.".
void Load(database::Tx& tx, ObjectList& list, const LoadContext& lc);

// A listing: the first limit objects that the session user may read
// through the mask (FilterReadRight), in row order, loaded as lc says (on
// an empty list, without Where). The rows come in pages of limit rows by
// where, whose arguments argsOf gives for the offset of a page; the pages
// from offset on are read until limit objects are kept or a page has fewer
// rows than limit. The rights of a page are checked on what the check
// needs (RightsOnly, by the row ids of the page) and the kept objects are
// loaded in full in one load at the end, which keeps the ACL rows and tags
// the check read, unless the mask's table is hierarchical: there the check
// reads the parents' ACLs, and each page is loaded in full. Throws what Load throws.
ObjectList LoadReadable(database::Tx& tx, const LoadContext& lc, const datamodel::Mask* mask,
                        WhereCondition where,
                        const std::function<rowsmith::Args(int64_t offset)>& argsOf, int64_t limit,
                        int64_t offset);

// Gives each object of the list its stored versions (AllVersions, oldest
// first) as far as the change log and "_created" read them: the object rows
// with their users by id, and the tags, of which the "all_versions" ones of
// the newest version join the tags of every version (TagsAllVersions), as a
// load with AllVersions gives them. Rights, collections, system tags and
// publications of the versions are not read. An object loaded as its first
// and latest version is its only version: that version is taken from its
// row and tags, and nothing is read for it. Throws "ObjectList.Load:
// Error loading versions: ...".
void LoadChangelogVersions(database::Tx& tx, const ObjectList& list);

// The greatest number of clauses in one statement on the object rows.
inline constexpr size_t kMaxLoadClauses = 500;
// Reverse-linked objects met in this nested call or deeper are attached,
// not loaded.
inline constexpr int32_t kReverseCollectCallDepth = 20;
// The deepest link level a load reaches.
inline constexpr int32_t kMaxLinkDepth = 100;

}  // namespace vyro::object
