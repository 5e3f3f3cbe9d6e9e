// object dependents: the searches for the objects that depend on given
// objects through the latest, not deleted versions: their direct children
// and all their descendants in hierarchical tables (ID_PARENT values), the
// objects that link to them through a plain link column, and the objects
// whose index documents show data of changed objects (parents, children,
// linking and reverse-linked objects), which a save queues for indexing.
//
// Contract: each search runs on the caller's transaction, one statement per
// piece of ids that fits the driver's bind limit; the walks without depth
// limit are one recursive statement each that adds every object once, so
// cycles of links end. Only resolved links (a linked version) count. None
// of them leaves out objects that are themselves among the given ones: a
// caller that deletes a set of objects together drops those itself. The
// link columns come from the context's HEAD data model, else its CURRENT
// one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vyro::database {
class Tx;
}

namespace vyro::object {

class ObjectList;

// The system object ids of the direct children of the objects (values of
// type ID_PARENT with a linked version), duplicates dropped; no ids: none,
// without a query. Throws "Finding children failed: ...".
std::vector<int64_t> FindImmediateChildIds(database::Tx& tx, std::span<const int64_t> ids);

// The system object ids of all descendants of the objects, through any
// number of levels, duplicates dropped with the first occurrence kept.
// Throws "Finding children failed: ...".
std::vector<int64_t> FindChildIds(database::Tx& tx, std::span<const int64_t> ids);

// The distinct latest, not deleted versions that hold a value pointing to
// one of the objects (with a linked version) in a link column of the
// context's HEAD data model that is not reverse-editable (the columns of
// the fields of every mask, splitters skipped). Each object carries only
// SystemObjectId, Version and TableApiId. No ids or no such column: none.
// Throws "Unable to find linked object ids: ...".
ObjectList FindLinkedForwardObjects(database::Tx& tx, std::span<const int64_t> ids);

// The system object ids whose documents show data of the objects of the
// list: their old and new parents (every parent of a polyhierarchical object), the ancestors and
// reverse-link targets of them and their descendants, the objects linking to any of these (through
// any link column, then on through the link columns of standard displays), the parents of those,
// with descendants set also all their descendants, and the objects' own descendants; distinct, in
// that order. The list's own objects come in only where one of these sets holds them. An empty list
// makes no query. Throws "Finding children failed: ...", "Finding parent failed: ...", "Unable to
// find linked object ids: ...".
std::vector<int64_t> FindSystemObjectIdsToIndex(database::Tx& tx, const ObjectList& list,
                                                bool descendants);

// Queues the latest versions of the dependents of the list (descendants
// included) for indexing. Throws "failed to index dependent objects: ..."
// or "failed to update db to index dependent objects: ...".
void IndexDependentObjects(database::Tx& tx, const ObjectList& list);

}  // namespace vyro::object
