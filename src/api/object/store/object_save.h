// object save: writes a prepared ObjectList as new versions inside the
// caller's write transaction.
//
// Objects without a row id become new rows of "object" with their value
// rows, tags, ACL rows and custom data; the version they replace loses its
// latest mark first, so the unique indexes on latest rows hold throughout.
// Objects with a row id are rows already present (deletion marks) and are
// updated in place. Index-queue rows and events go into the same
// transaction; the caller commits or rolls back, the save never does.
//
// The objects must be prepared: a new row carries Objecttype, DatamodelId,
// TableApiId, Version, its mask, Owner, Pool where its table keeps pools,
// Record, Tags, RightList and, above version 1, CurrentObject (the stored
// version it replaces or the previous version in the same list). On success
// every object carries its row id, object id, system object id and UUID;
// those changes stay when a later step fails.
//
// Every statement naming many ids is cut into pieces that stay within the
// bind limits of the driver (PostgreSQL 65,535, SQLite 32,766 parameters),
// all in the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "api/object/model/save_context.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

class ObjectList;

// Writes the list; failures are thrown with the step's text ("ObjectList.
// Save[VALUES]: ...", "Error updating object <id>: ...", the typed errors
// of errors.h). An empty list writes nothing.
void Save(database::Tx& tx, ObjectList& list, const SaveContext& sc);

// Calls fn with consecutive pieces of ids small enough to be bound as one
// list parameter next to `reserved` other parameters.
void ForIdChunks(database::Tx& tx, std::span<const int64_t> ids,
                 const std::function<void(const std::vector<int64_t>&)>& fn, size_t reserved = 8);

}  // namespace vyro::object
