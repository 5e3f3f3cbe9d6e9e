// object save rights: whether the session user may save a list of objects
// as posted (create or change them, give them another owner, move them
// between pools, change their ACL).
//
// Contract: called after the posted objects were paired with their stored
// versions (CurrentObject) and their rights compiled (CompiledRightList of
// the object and of the stored version), before anything is written. It
// only reads; the first refusal is thrown. Objects the save added on its
// own (parents, mirrors) are not to be passed in.
#pragma once

#include "api/object/model/object.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// Checks the objects in list order, each through these steps, the first
// failing one ending the check with verrors::ObjectInsufficientRights
// naming the object and the right:
//  1. a posted creator ("_create_user") needs "system.root"
//     ("system.root for _create_user");
//  2. "create" on a new object, "write" on the stored version, with the
//     object type (the API id of the mask's table);
//  3. "change_owner" on the object when a new object's owner is neither
//     the user nor one of its groups, or a stored object's owner changed;
//  4. with a pool: a pool without parent refuses "link" (whoever saves);
//     "link" with the new pool's id on the object when new or moved from
//     another pool, and "unlink" with the old pool's id on the stored
//     version when moved;
//  5. "acl" on the stored version when the ACL was posted;
//  6. per column whose files changed against the stored version: for a
//     removed file "asset_upload" with its class and update-and-remove;
//     a new file that is a produced version is refused ("<link version
//     not allowed>"), a produced original needs its ancestors in the same
//     value (acl::ErrProducedVersionOrphan), the saver must be allowed to
//     download it (AccessFile; "asset_download file: <id>", an error
//     counting as a denial) and hold "asset_upload" with its size and
//     class.
// Without a session user it throws acl::ErrAuthSessRequired.
void CheckSaveRights(database::Tx& tx, const ObjectList& list);
// Without a transaction: no new file passes the download check.
void CheckSaveRights(const global::Context& ctx, const ObjectList& list);

}  // namespace vyro::object
