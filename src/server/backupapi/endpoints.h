// backupapi: the database backup endpoints below "/api/v1/system/backup":
// start, list, show, delete and download.
//
// Contract: the program's route list (src/cmd) adds the routes; every
// handler first requires "system.root" of the session's user and throws its
// failures to the error writer. The start returns at once; the backup runs
// as a task of the backup package.
#pragma once

#include "http/router.h"

namespace vyro::backupapi {

// Adds PUT "/system/backup/new", GET "/system/backup/list", GET and DELETE
// "/system/backup/{id}" and GET "/system/backup/{id}/download" (ids from 1
// on, without leading zeros) to the "/api/v1" router.
void RegisterBackupRoutes(http::Router& router);

}  // namespace vyro::backupapi
