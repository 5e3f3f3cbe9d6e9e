// webdav writes: deleting a file shown in a folder, creating a folder and
// renaming a folder within its parent. Nothing else is written: folders
// are never deleted, files never moved or renamed, collections never moved
// to another parent.
//
// Contract: each call runs inside the request's write transaction, on a
// Resource resolved in it for the requester (resource.h), and changes
// nothing when it throws (the handler rolls back). Every write is checked
// for the requester before anything changes; a refusal is
// acl::ErrRightRequired (403) naming the right. The work itself runs as the
// owner user of the deepest collection (the requester for a collection
// without owner user). Failures: NotExist (errors.h) for what cannot be
// followed or is not supported, ErrResourceLocked, and the texts below.
#pragma once

#include <string_view>

namespace vyro::database {
class Tx;
}

namespace vyro::webdav {

struct Resource;
class LockHold;

// Takes the file out of the files value that holds it; the holding object
// gets a new version without it. When no preferred file is left in the
// object and its linked objects, the object and its reverse-nested objects
// are marked deleted by the owner and leave every collection. The stored
// file is not touched; the resource's lock row goes with it. Needs the
// requester's "write" on the object, and "delete" when the object goes.
// r is resolved with Reading::kWrite. The lock of r's href is read again
// under the database lock "webdav", which hold takes (declared before the
// transaction, as for TakeLock). NotExist for a missing resource,
// ErrResourceLocked unless the token matches the lock, "Unable to delete
// directories" for a folder.
void Delete(database::Tx& tx, const Resource& r, std::string_view token, LockHold& hold);

// Creates the sub-collection `name` of the containing collection C of a
// resource: type "workfolder", owned like C, children and objects allowed,
// named in the first database language of C's owner. Needs the requester's
// "bag_create" on C. NotExist without a collection path; a failed save is
// logged "Mkdir: Save collection failed" and thrown.
void Mkcol(database::Tx& tx, const Resource& r, std::string_view name);

// Renames the folder `source` to the name of `destination`, a missing name
// in the folder's parent: the text of the requester's first database
// language changes, the others stay, and the version rises by one. Needs
// the requester's "bag_write" on the folder. Anything else (a file, an
// existing destination, another parent) is NotExist.
void Move(database::Tx& tx, const Resource& source, const Resource& destination);

}  // namespace vyro::webdav
