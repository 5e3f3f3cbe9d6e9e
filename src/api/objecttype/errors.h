// The typed errors of object types (realm "api"): a file-name template that
// names no field, or a field whose type holds no files.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::objecttype {

// clang-format off
VYRO_ERR(UnknownField, 400, "Unknown field {{ .Field }}", (Field, Text))
VYRO_ERR(UnsupportedFieldType, 400, "Unsupported type {{.Type }} for field {{ .Field }}",
         (Field, Text), (Type, Text))
// clang-format on

}  // namespace vyro::objecttype
