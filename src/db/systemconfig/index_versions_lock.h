// systemconfig index versions lock: the row lock under which the reindex
// and the index switch read and change the stored index versions.
#pragma once

#include "core/database/tx.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::systemconfig {

// Takes the row lock of the stored index versions for the rest of the
// caller's write transaction (on SQLite the write transaction holds the
// database already) and returns the versions as stored then. The reindex
// and the index switch change the versions only under it, each after
// reading them there, so that neither stores versions the other has
// outdated. A missing row is created with zero versions.
IndexVersions LockIndexVersions(database::Tx& tx);

}  // namespace vyro::systemconfig
