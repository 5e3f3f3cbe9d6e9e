// webdav errors: the typed errors that the WebDAV resource model reports to
// clients (realm "api").
#pragma once

#include "core/verrors/typed.h"

namespace vyro::webdav {

// clang-format off
VYRO_ERR(DotFilenameNotAllowed, 400, "Filenames starting with . are not allowed")
VYRO_ERR(ResourceLocked, 423, "Resource is locked")
// The code is shared with the file delivery, whose parameter it keeps.
VYRO_ERR(ResourceNotFound, 404, "Resource not found", (Resource, Text))
// A middle segment of a path names no readable sub-collection; the
// handlers tell it by its code, also when wrapped.
VYRO_PLAIN_ERR(NotExist)
// clang-format on

}  // namespace vyro::webdav
