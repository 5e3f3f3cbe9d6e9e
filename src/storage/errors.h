// The typed errors of storage locations.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::storage {

// clang-format off
VYRO_ERR(LocationNameRequired, 400, "To store a location it needs a name")
VYRO_ERR(LocationNotFound, 401, "Location {{ .LocationID }} not found", (LocationID, Int))
// clang-format on

}  // namespace vyro::storage
