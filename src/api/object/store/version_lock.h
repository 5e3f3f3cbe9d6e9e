// object version locks: the stored versions that a save replaces, locked
// for the rest of the save's transaction, so that two saves of one object
// cannot both replace the same version.
//
// Contract: called by the save handler inside its write transaction after
// the expansion paired every object with its stored version
// (CurrentObject), before anything is written. On PostgreSQL the rows are
// locked in id order (a second save of the same object waits here for the
// first one's end); SQLite's write transaction holds the whole database
// already.
#pragma once

#include "api/object/model/object.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// Locks the rows of the stored versions the objects replace and checks that
// each one is still the latest version; one that another save replaced in
// the meantime throws verrors::VersionMismatch (got: the object's version,
// expected: the version after the now latest one).
void LockCurrentVersions(database::Tx& tx, const ObjectList& list);

}  // namespace vyro::object
