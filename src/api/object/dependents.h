// object dependents: the searches for the objects that depend on given
// objects through the latest, not deleted versions: their direct children
// and all their descendants in hierarchical tables (ID_PARENT values), and
// the objects that link to them through a plain link column.
//
// Contract: each search runs on the caller's transaction, one statement per
// piece of ids that fits the driver's bind limit. None of them leaves out
// objects that are themselves among the given ones: a caller that deletes
// a set of objects together drops those itself.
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

}  // namespace vyro::object
