// The typed errors of the search fields.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::search {

// clang-format off
VYRO_ERR(NestedQueryIn, 400,
         R"(Unable to perform an "in" query with values on an entire nested {{ .Name }})",
         (Name, Text))
// clang-format on

}  // namespace vyro::search
